"""Large arguments through the stand-in service and the real store, behind the
fault proxy: every fallback of the upload cascade, part retries and aborts,
and the restoring wrapper run in a fresh interpreter."""

import hashlib
import importlib
import os
import socket
import subprocess
import sys

import cloudpickle
import pytest

import kestrin.argdepot as ad

# The tests share one copied site folder: with the suite spread over several
# processes they all run in the same one.
pytestmark = pytest.mark.xdist_group('test_bed')

MiB = 1 << 20


@pytest.fixture
def parts(monkeypatch):
    """Payloads above 6 MiB go multipart, in parts of 5 MiB (the store's minimum)."""
    monkeypatch.setattr(ad, "_DATA_MULTIPART_THRESHOLD", 6 * MiB)
    monkeypatch.setattr(ad, "_DATA_MULTIPART_PART_SIZE", 5 * MiB)
    monkeypatch.setattr(ad, "_DATA_UPLOAD_MAX_RETRIES", 3)
    monkeypatch.setattr(ad, "_sleep", lambda s: None)


def payload(n, seed=b"x"):
    block = hashlib.sha256(seed).digest() * 2048
    return (block * (n // len(block) + 1))[:n]


def work(blob, meta, *, extra=b""):
    return (hashlib.sha256(blob).hexdigest(), meta, len(extra))


def offload(bed, *args, **kwargs):
    off = ad.DataOffloader(bed.api_url, bed.api_key, size_threshold=MiB)
    wrapper, a, k, keys = off.offload_large_args(work, args, kwargs)
    return off, wrapper, a, k, keys


def endpoints(bed):
    return [c.endpoint for c in bed.service.log if c.endpoint and c.endpoint.startswith("data_")]


def stored(bed, key):
    return bed.service.stored_data(key)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# -- the cascade --------------------------------------------------------------


def test_multipart_upload(bed, parts):
    blob = payload(11 * MiB)
    off, wrapper, a, k, keys = offload(bed, blob, "m")
    assert a == (None, "m") and len(keys) == 1
    assert endpoints(bed) == ["data_mp_init", "data_mp_presign", "data_mp_complete"]
    assert sorted(r.part for r in bed.proxy.log if r.method == "PUT") == [1, 2, 3]
    assert cloudpickle.loads(stored(bed, keys[0])) == blob
    assert wrapper(*a, **k) == work(blob, "m")


def _refuse_parts(port):
    def reply(call):
        status, body = call.default()
        body["urls"] = {n: "http://127.0.0.1:%d/refused?sig=1" % port for n in body["urls"]}
        return status, body
    return reply


@pytest.mark.parametrize("fault", ["404", "500", "refused"])
def test_multipart_unavailable_goes_on_to_direct(bed, parts, fault):
    if fault == "refused":
        bed.service.override("data_mp_presign", _refuse_parts(closed_port()))
    else:
        bed.service.override("data_mp_init", status=int(fault))
    blob = payload(11 * MiB)
    off, wrapper, a, k, keys = offload(bed, blob, 1)
    assert len(keys) == 1 and a == (None, 1)
    assert endpoints(bed)[-2:] == ["data_upload_init", "data_upload_complete"]
    if fault == "refused":
        assert "data_mp_abort" in endpoints(bed)
    assert bed.service.open_uploads() == []
    assert wrapper(*a, **k) == work(blob, 1)


@pytest.mark.parametrize("fault", ["init 404", "PUT 403"])
def test_direct_unavailable_goes_on_to_legacy(bed, fault):
    if fault == "init 404":
        bed.service.override("data_upload_init", status=404)
    else:
        bed.proxy.add_rule(method="PUT", status=403, expired=True)
    blob = payload(2 * MiB)
    off, wrapper, a, k, keys = offload(bed, blob, 2)
    assert endpoints(bed)[-1] == "data_upload" and len(keys) == 1
    assert cloudpickle.loads(stored(bed, keys[0])) == blob
    assert wrapper(*a, **k) == work(blob, 2)


@pytest.mark.parametrize("status", [500, 201])
def test_legacy_refused_leaves_the_argument_inline(bed, caplog, status):
    bed.service.override("data_upload_init", status=404)
    bed.service.override("data_upload", status=status, json={"data_key": "dk-bogus"})
    blob = payload(2 * MiB)
    off, func, a, k, keys = offload(bed, blob, 3)
    assert func is work and a[0] is blob and keys == []
    assert any(r.msg == "Data upload failed: %d %s" for r in caplog.records)
    assert func(*a, **k) == work(blob, 3)


def test_transient_part_failures_within_the_budget(bed, parts):
    bed.proxy.add_rule(method="PUT", part=2, times=2, status=503)
    bed.proxy.add_rule(method="PUT", part=3, times=1, reset="upload", reset_after=1000)
    bed.proxy.add_rule(method="PUT", part=1, times=1, etag='"%s"' % ("0" * 32))
    blob = payload(11 * MiB)
    off, wrapper, a, k, keys = offload(bed, blob, 4)
    tries = [r.part for r in bed.proxy.log if r.method == "PUT"]
    assert tries.count(1) == 2 and tries.count(2) == 3 and tries.count(3) == 2
    assert "data_mp_abort" not in endpoints(bed) and len(keys) == 1
    assert wrapper(*a, **k) == work(blob, 4)


@pytest.mark.parametrize("fault", [dict(status=500), dict(drop_etag=True), dict(reset="upload")])
def test_part_failures_beyond_the_budget_abort(bed, parts, fault):
    bed.proxy.add_rule(method="PUT", part=2, **fault)
    blob = payload(11 * MiB)
    off, wrapper, a, k, keys = offload(bed, blob, 5)
    assert [r.part for r in bed.proxy.log if r.method == "PUT"].count(2) == 3
    assert "data_mp_abort" in endpoints(bed) and endpoints(bed)[-2:] == ["data_upload_init", "data_upload_complete"]
    assert bed.service.open_uploads() == []
    uploads = bed.store.client().list_multipart_uploads(Bucket=bed.store.bucket).get("Uploads", [])
    assert [u for u in uploads if u["Key"].startswith(bed.service.prefix)] == []
    assert wrapper(*a, **k) == work(blob, 5)


# -- the round trip in a fresh interpreter --------------------------------------


@pytest.fixture(scope="module")
def restricted_site(tmp_path_factory):
    """A directory holding only kestrin, cloudpickle, httpx and what httpx needs."""
    site = tmp_path_factory.mktemp("site")
    import kestrin.argdepot  # noqa: F401

    names = ["kestrin", "cloudpickle", "httpx"]
    # What httpx needs, as far as this interpreter has it.
    for dep in ("httpcore", "h11", "anyio", "sniffio", "idna", "certifi", "typing_extensions", "exceptiongroup"):
        try:
            importlib.import_module(dep)
            names.append(dep)
        except ImportError:
            pass
    for name in names:
        mod = importlib.import_module(name)
        src = mod.__file__
        if os.path.basename(src) == "__init__.py":
            src = os.path.dirname(src)
        os.symlink(src, site / os.path.basename(src))
    return site


_CHILD = r"""
import sys
sys.path.append(sys.argv[1])
try:
    import numpy
except ImportError:
    pass
else:
    raise SystemExit("numpy must not be importable here")
import cloudpickle
wrapper, args, kwargs = cloudpickle.loads(sys.stdin.buffer.read())
try:
    out = ("ok", wrapper(*args, **kwargs))
except Exception as exc:
    out = ("error", type(exc).__name__, str(exc))
sys.stdout.buffer.write(cloudpickle.dumps(out))
"""


def run_fresh(site, wrapper, args, kwargs):
    # The test's own functions travel by value, as a user's would.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        sent = cloudpickle.dumps((wrapper, args, kwargs))
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    # No site directory: the standard library and `site` are all there is.
    proc = subprocess.run([sys.executable, "-S", "-E", "-c", _CHILD, str(site)], input=sent,
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    return cloudpickle.loads(proc.stdout)


@pytest.mark.parametrize("redirect", [False, True])
def test_round_trip_in_a_fresh_interpreter(bed, parts, restricted_site, redirect):
    bed.service.set_data_redirect(redirect)
    big, small = payload(11 * MiB, b"a"), payload(2 * MiB, b"b")
    off, wrapper, a, k, keys = offload(bed, big, {"n": 1}, extra=small)
    assert len(keys) == 2
    bed.proxy.clear_log()
    assert run_fresh(restricted_site, wrapper, a, k) == ("ok", work(big, {"n": 1}, extra=small))
    gets = bed.service.calls("data_get")
    assert len(gets) == 2 and all(g.authorization is None for g in gets)
    store_gets = [r for r in bed.proxy.log if r.method == "GET"]
    if redirect:
        assert len(store_gets) == 2 and all(r.status == 200 and "X-Amz-Signature" in r.query for r in store_gets)
    else:
        assert store_gets == []


def test_flushed_key_where_the_call_runs(bed, restricted_site):
    blob = payload(2 * MiB)
    off, wrapper, a, k, keys = offload(bed, blob, 6)
    off.flush_keys(keys)
    assert bed.service.data_keys() == {}
    result = run_fresh(restricted_site, wrapper, a, k)
    assert result[:2] == ("error", "HTTPStatusError") and "404" in result[2]
    # Uploading the same content again stores it afresh under a new key.
    off2_wrapper, a2, k2, keys2 = off.offload_large_args(work, (blob, 6), {})
    assert keys2 and keys2 != keys and stored(bed, keys2[0]) is not None
    assert run_fresh(restricted_site, off2_wrapper, a2, k2) == ("ok", work(blob, 6))


class Marker:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def upload_then_forget(self, arg, label="Uploading data"):
    """An `_upload` that stores through the module's own and keeps no cache entry."""
    key = ad.DataOffloader._upload(self, arg, label=label)
    self._upload_cache.clear()
    return key


def upload_by_itself(self, arg, label="Uploading data"):
    """An `_upload` of its own: the module never saw the digest of what it stored."""
    data = cloudpickle.dumps(arg)
    return self._upload_direct_to_r2(data, len(data), 300.0, None)


@pytest.mark.parametrize("replacement", [upload_then_forget, upload_by_itself])
def test_replaced_upload_round_trip(bed, restricted_site, caplog, replacement):
    import logging

    class Offloader(ad.DataOffloader):
        _upload = replacement

    blob = payload(2 * MiB)
    off = Offloader(bed.api_url, bed.api_key, size_threshold=MiB)
    with caplog.at_level(logging.DEBUG, logger="kestrin.argdepot"):
        wrapper, a, k, keys = off.offload_large_args(work, (blob, 5), {})
    assert a == (None, 5) and len(keys) == 1 and stored(bed, keys[0]) is not None
    assert not [r for r in caplog.records if "flushed" in r.getMessage()]
    assert run_fresh(restricted_site, wrapper, a, k) == ("ok", work(blob, 5))


@pytest.mark.parametrize("replacement", [None, upload_then_forget])
def test_tampered_payload_is_refused_before_unpickling(bed, restricted_site, tmp_path, replacement):
    blob = payload(2 * MiB)
    if replacement is None:
        off, wrapper, a, k, keys = offload(bed, blob, 7)
    else:
        off = ad.DataOffloader(bed.api_url, bed.api_key, size_threshold=MiB)
        off._upload = replacement.__get__(off)
        wrapper, a, k, keys = off.offload_large_args(work, (blob, 7), {})
    marker = tmp_path / "unpickled"
    bed.store.client().put_object(Bucket=bed.store.bucket, Key=bed.service.data_object_key(keys[0]),
                                  Body=cloudpickle.dumps(Marker(str(marker))))
    result = run_fresh(restricted_site, wrapper, a, k)
    assert result[:2] == ("error", "RuntimeError") and keys[0] in result[2]
    assert not marker.exists()
