"""The stand-in client sends large arguments through the data store when it
is given an API URL."""

import hashlib

import numpy as np
import pytest

from kestrin.client import Orrisk

MiB = 1 << 20


def digest(arr, tag, *, scale=1):
    return hashlib.sha256(np.ascontiguousarray(arr).tobytes()).hexdigest(), tag, float(arr.sum()) * scale


class Bar:
    made = []

    def __init__(self, label, total):
        self.label, self.total, self.seen, self.closed = label, total, [], False
        Bar.made.append(self)

    def update(self, n):
        self.seen.append(n)

    def close(self):
        self.closed = True


@pytest.fixture
def client(bed, monkeypatch):
    monkeypatch.setattr(Orrisk, "data_threshold", MiB)
    with Orrisk(_internal=True, api_key=bed.api_key, api_url=bed.api_url, progress=False) as c:
        yield c


def test_large_argument_travels_through_the_data_store(bed, client, monkeypatch):
    Bar.made = []
    monkeypatch.setattr(Orrisk, "data_progress_factory", Bar)
    arr = np.arange(2 * MiB, dtype=np.float32)
    assert client.run(digest, arr, "t", scale=2) == digest(arr, "t", scale=2)
    (record,) = client.runs
    assert len(record.data_keys) == 1
    assert [c.endpoint for c in bed.service.calls("data_get")] == ["data_get"]
    assert bed.service.data_keys() == {}  # deleted once the call returned
    (bar,) = Bar.made
    assert bar.label == "Uploading arg #0" and bar.closed and bar.seen[-1] == bar.total


def test_small_arguments_go_inline(bed, client):
    arr = np.arange(10, dtype=np.float32)
    assert client.run(digest, arr, "s") == digest(arr, "s")
    assert client.runs[0].data_keys == [] and bed.service.log == []


def test_failed_upload_keeps_the_argument_in_the_call(bed, client):
    for endpoint in ("data_mp_init", "data_upload_init"):
        bed.service.override(endpoint, status=404)
    bed.service.override("data_upload", status=503)
    arr = np.arange(2 * MiB, dtype=np.float32)
    assert client.run(digest, arr, "f") == digest(arr, "f")
    assert client.runs[0].data_keys == []


def test_without_an_api_url_nothing_is_offloaded(monkeypatch):
    monkeypatch.setattr(Orrisk, "data_threshold", 1)
    with Orrisk(_internal=True, api_key=None, api_url=None, progress=False) as c:
        arr = np.arange(1000, dtype=np.float32)
        assert c.run(digest, arr, "n") == digest(arr, "n")
        assert c.runs[0].data_keys == [] and c._offloader is None


def test_close_deletes_what_is_left(bed, client):
    off = client._data_offloader()
    off._pending_keys.append(bed.service.put_data(b"left over"))
    client.close()
    assert bed.service.data_keys() == {}


def test_shared_content_outlives_the_first_call(bed, client):
    """Two calls in flight share one stored copy of the same array; the first
    to return must not delete it under the other."""
    from kestrin.client import RunRecord

    arr = np.arange(2 * MiB, dtype=np.float32)
    other = RunRecord("other", {})
    fn, args, kwargs = client._offload_large_args(digest, (arr, "other"), {}, other)
    assert client.run(digest, arr, "first") == digest(arr, "first")
    assert client.runs[0].data_keys == other.data_keys
    assert list(bed.service.data_keys()) == other.data_keys
    assert fn(*args, **kwargs) == digest(arr, "other")
    client._flush(other.data_keys)
    assert bed.service.data_keys() == {}
