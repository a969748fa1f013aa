"""The serialised upload cascade, its cache and the lifetime of data keys."""

import hashlib
import logging
import threading

import cloudpickle
import httpx
import pytest

import kestrin.argdepot as ad

from .conftest import API


class Transports:
    """Replaces the three transports on one offloader and records their calls."""

    def __init__(self, off, multipart=None, direct=None, legacy=None):
        self.calls = []
        self.results = {"multipart": multipart, "direct": direct, "legacy": legacy}
        for name, attr in (("multipart", "_upload_multipart_to_r2"), ("direct", "_upload_direct_to_r2"),
                           ("legacy", "_upload_legacy")):
            setattr(off, attr, self._make(name))

    def _make(self, name):
        def transport(serialized, size, upload_timeout, progress):
            self.calls.append((name, size, upload_timeout, progress))
            result = self.results[name]
            if isinstance(result, BaseException):
                raise result
            return result(serialized) if callable(result) else result
        return transport

    @property
    def names(self):
        return [c[0] for c in self.calls]


class Progress:
    def __init__(self, label, total, close_error=None):
        self.label, self.total, self.updates, self.closed = label, total, [], 0
        self.close_error = close_error

    def update(self, n):
        self.updates.append(n)

    def close(self):
        self.closed += 1
        if self.close_error:
            raise self.close_error


def payload_of(monkeypatch, size):
    """Makes cloudpickle give `size` bytes for any argument."""
    data = bytes(size)
    monkeypatch.setattr(cloudpickle, "dumps", lambda obj: data)
    return data


@pytest.mark.parametrize("extra, expected", [(0, ["direct"]), (1, ["multipart", "direct"])])
def test_multipart_tried_only_above_the_threshold(offloader, monkeypatch, extra, expected):
    monkeypatch.setattr(ad, "_DATA_MULTIPART_THRESHOLD", 1000)
    payload_of(monkeypatch, 1000 + extra)
    t = Transports(offloader, direct="dk-1")
    assert offloader._upload("x") == "dk-1"
    assert t.names == expected


@pytest.mark.parametrize("size, timeout", [(1 << 20, 300.0), (100 << 20, 400.0)])
def test_upload_timeout(offloader, monkeypatch, size, timeout):
    payload_of(monkeypatch, size)
    t = Transports(offloader, direct="dk")
    offloader._upload("x")
    assert t.calls[0][1:3] == (size, timeout)


@pytest.mark.parametrize("size, gets_progress", [(5242880, True), (5242879, False)])
def test_progress_only_for_large_payloads(monkeypatch, size, gets_progress):
    made = []
    off = ad.DataOffloader(API, "k", progress_factory=lambda label, total: made.append(Progress(label, total)) or made[-1])
    payload_of(monkeypatch, size)
    t = Transports(off, direct="dk")
    off._upload("x", label="Uploading arg #3")
    if gets_progress:
        assert [(p.label, p.total, p.closed) for p in made] == [("Uploading arg #3", size, 1)]
        assert t.calls[0][3] is made[0]
    else:
        assert made == [] and t.calls[0][3] is None


def test_progress_threshold_is_read_through_the_instance(monkeypatch):
    made = []
    off = ad.DataOffloader(API, "k", progress_factory=lambda label, total: made.append(total))
    off.UPLOAD_PROGRESS_THRESHOLD = 10
    payload_of(monkeypatch, 10)
    Transports(off, direct="dk")
    off._upload("x")
    assert made == [10]


def test_failing_factory_and_close(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")

    def factory(label, total):
        raise RuntimeError("no bar")

    off = ad.DataOffloader(API, "k", progress_factory=factory)
    payload_of(monkeypatch, 6 << 20)
    t = Transports(off, direct="dk-a")
    assert off._upload("x") == "dk-a" and t.calls[0][3] is None
    assert caplog.records == []

    bar = Progress("", 0, close_error=ValueError("closing"))
    off2 = ad.DataOffloader(API, "k", progress_factory=lambda l, n: bar)
    payload_of(monkeypatch, 7 << 20)
    Transports(off2, direct="dk-b")
    assert off2._upload("x") == "dk-b" and bar.closed == 1
    assert off2._pending_keys == ["dk-b"] and list(off2._upload_cache.values()) == ["dk-b"]


def test_cache_answers_identical_content(offloader, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    t = Transports(offloader, direct="dk-1")
    assert offloader._upload({"a": 1}) == "dk-1"
    assert offloader._upload({"a": 1}) == "dk-1"
    assert t.names == ["direct"] and offloader._pending_keys == ["dk-1"]
    digest = hashlib.sha256(cloudpickle.dumps({"a": 1})).hexdigest()
    assert offloader._upload_cache == {digest: "dk-1"}
    hit = [r for r in caplog.records if r.msg.startswith("Upload cache hit")]
    assert hit[0].msg == "Upload cache hit hash=%s \u2192 key=%s" and hit[0].args == (digest[:12], "dk-1")


def test_unserialisable_argument(offloader, caplog):
    t = Transports(offloader, direct="dk")
    assert offloader._upload(threading.Lock()) is None
    assert t.calls == []
    (rec,) = caplog.records
    assert rec.levelno == logging.WARNING and rec.msg == "Cannot serialise arg for offload: %s"


def test_all_transports_without_key(monkeypatch, caplog):
    bars = []
    off = ad.DataOffloader(API, "k", progress_factory=lambda l, n: bars.append(Progress(l, n)) or bars[-1])
    monkeypatch.setattr(ad, "_DATA_MULTIPART_THRESHOLD", 0)
    payload_of(monkeypatch, 6 << 20)
    t = Transports(off)
    assert off._upload("x") is None
    assert t.names == ["multipart", "direct", "legacy"]
    assert bars[0].closed == 1 and off._pending_keys == [] and off._upload_cache == {}
    assert caplog.records == []


def test_raising_transport_ends_the_cascade(monkeypatch, caplog):
    bars = []
    off = ad.DataOffloader(API, "k", progress_factory=lambda l, n: bars.append(Progress(l, n)) or bars[-1])
    payload_of(monkeypatch, 6 << 20)
    t = Transports(off, direct=TypeError("bad reply"), legacy="dk-never")
    assert off._upload("x") is None
    assert t.names == ["direct"] and bars[0].closed == 1
    (rec,) = caplog.records
    assert rec.msg == "Data upload error: %s" and rec.levelno == logging.WARNING
    assert off._pending_keys == [] and off._upload_cache == {}


def test_interrupt_still_closes_the_progress(monkeypatch):
    bars = []
    off = ad.DataOffloader(API, "k", progress_factory=lambda l, n: bars.append(Progress(l, n)) or bars[-1])
    payload_of(monkeypatch, 6 << 20)
    Transports(off, direct=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        off._upload("x")
    assert bars[0].closed == 1


@pytest.mark.parametrize("empty", ["", None])
def test_empty_key_means_not_stored(offloader, empty):
    t = Transports(offloader, direct=empty, legacy="")
    assert offloader._upload("x") is None
    assert t.names == ["direct", "legacy"]
    assert offloader._pending_keys == [] and offloader._upload_cache == {}


def test_presigned_urls_are_cut_in_log_records(offloader, caplog):
    url = "http://store/bucket/obj?X-Amz-Signature=deadbeef&X-Amz-Credential=AK"
    Transports(offloader, direct=RuntimeError("PUT %s failed ('%s')" % (url, url)))
    offloader._upload("x")
    text = caplog.records[0].getMessage()
    assert "X-Amz" not in text and "deadbeef" not in text and "http://store/bucket/obj" in text


def test_label_must_be_text(offloader):
    with pytest.raises(TypeError, match="Argument 'label' has incorrect type"):
        offloader._upload("x", label=b"lbl")


# -- flushing ---------------------------------------------------------------


def test_flush_keys(fake_http, offloader, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    fake_http.route("DELETE", "/v1/data/dk-1", httpx.Response(200, json={}))
    offloader._pending_keys[:] = ["dk-1", "dk-2", "dk-9", "dk-9"]
    offloader.flush_keys(["dk-1", "dk-2", "dk-3"])
    sent = fake_http.sent("DELETE")
    assert [r.url for r in sent] == [API + "/v1/data/dk-%d" % i for i in (1, 2, 3)]
    assert all(r.headers["authorization"] == "Bearer k" for r in sent)
    assert offloader._pending_keys == ["dk-9"]
    (rec,) = caplog.records
    assert (rec.msg, rec.args) == ("Flushed %d data key(s)", (3,))


def test_flush_keys_nothing_given(fake_http, offloader, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    offloader.flush_keys([])
    assert fake_http.requests == [] and caplog.records == []


@pytest.mark.parametrize("keys", [None, ("a",), {"a"}, type("L", (list,), {})(["a"])])
def test_flush_keys_wants_a_list(offloader, keys):
    with pytest.raises(TypeError, match="Argument 'keys' has incorrect type"):
        offloader.flush_keys(keys)


def test_failed_deletes_still_leave_the_pending_list(fake_http, offloader):
    fake_http.route("DELETE", "/v1/data/dk-1", httpx.ConnectTimeout("slow"))
    offloader._pending_keys[:] = ["dk-1"]
    offloader.flush_keys(["dk-1"])
    assert offloader._pending_keys == []


def test_flushed_key_never_answers_a_later_upload(fake_http, offloader):
    t = Transports(offloader, direct=lambda s: "dk-%d" % len(t.calls))
    assert offloader._upload("same") == "dk-1"
    offloader.flush_keys(["dk-1"])
    assert offloader._upload_cache == {}
    assert offloader._upload("same") == "dk-2"
    assert offloader._pending_keys == ["dk-2"]


def test_key_being_deleted_never_answers_an_upload(fake_http, offloader):
    # Another thread uploads the same content while the delete is on its way.
    t = Transports(offloader, direct=lambda s: "dk-%d" % len(t.calls))
    assert offloader._upload("same") == "dk-1"
    during = []
    fake_http.route("DELETE", "/v1/data/dk-1", lambda request: during.append(offloader._upload("same"))
                    or httpx.Response(200, json={}))
    offloader.flush_keys(["dk-1"])
    assert during == ["dk-2"] and offloader._upload_cache and list(offloader._upload_cache.values()) == ["dk-2"]
    assert offloader._pending_keys == ["dk-2"]


def test_flush_all(fake_http, offloader, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    t = Transports(offloader, direct=lambda s: "dk-%d" % len(t.calls))
    offloader._upload("a")
    offloader._upload("b")
    offloader.flush_all()
    assert [r.path for r in fake_http.sent("DELETE")] == ["/v1/data/dk-1", "/v1/data/dk-2"]
    assert offloader._pending_keys == [] and offloader._upload_cache == {}
    info = [r for r in caplog.records if r.levelno == logging.INFO]
    assert [(r.msg, r.args) for r in info] == [("Flushing %d remaining data key(s)\u2026", (2,))]


def test_flush_all_with_nothing_pending_clears_the_cache(fake_http, offloader, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    offloader._upload_cache["f" * 64] = "dk-old"
    offloader.flush_all()
    assert offloader._upload_cache == {} and fake_http.requests == [] and caplog.records == []


def test_threads_share_one_offloader(offloader):
    import itertools

    counter = itertools.count(1)
    Transports(offloader, direct=lambda s: "dk-%d" % next(counter))
    errors = []

    def work(t):
        try:
            for i in range(25):
                assert offloader._upload((t, i))
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert sorted(offloader._pending_keys) == sorted("dk-%d" % i for i in range(1, 201))
    assert len(offloader._upload_cache) == 200


def test_unprintable_transport_error_is_still_logged(offloader, caplog):
    class Weird(Exception):
        def __str__(self):
            raise ValueError("no text")

    Transports(offloader, direct=Weird())
    assert offloader._upload("x") is None
    assert caplog.records[0].getMessage() == "Data upload error: <unprintable Weird>"
