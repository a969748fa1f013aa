"""The direct upload, the legacy upload and the chunk stream."""

import logging

import httpx
import pytest

import kestrin.argdepot as ad

from .conftest import API, assert_logged

PUT_URL = "http://store/b/obj?X-Amz-Signature=s3cr3t"


class Progress:
    def __init__(self, fail=None):
        self.updates = []
        self.fail = fail

    def update(self, n):
        self.updates.append(n)
        if self.fail:
            raise self.fail


def init_reply(**payload):
    return httpx.Response(200, json=payload or {"data_key": "dk-1", "put_url": PUT_URL})


# -- direct -----------------------------------------------------------------


def test_direct_upload(fake_http, offloader):
    fake_http.route("POST", "/v1/data/upload-init", init_reply())
    fake_http.route("PUT", "/b/obj", httpx.Response(200))
    fake_http.route("POST", "/v1/data/upload-complete", httpx.Response(200, json={}))
    bar = Progress()
    assert offloader._upload_direct_to_r2(b"abc", 3, 300.0, bar) == "dk-1"
    init, put, complete = fake_http.requests
    assert init.headers["authorization"] == "Bearer k" and init.body == b""
    assert put.url == PUT_URL and put.body == b"abc"
    assert "authorization" not in put.headers
    assert put.headers["content-type"] == "application/octet-stream" and put.headers["content-length"] == "3"
    assert complete.json() == {"data_key": "dk-1", "size": 3}
    assert bar.updates == [3]


@pytest.mark.parametrize("reply, line", [
    (httpx.Response(404), None),
    (httpx.Response(500), ("upload-init returned %d; using legacy path", (500,))),
    (httpx.ConnectError("refused"), "upload-init request failed (%s); using legacy path"),
    (init_reply(data_key="", put_url=PUT_URL), None),
    (init_reply(data_key="dk"), None),
])
def test_direct_upload_not_available(fake_http, offloader, caplog, reply, line):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    fake_http.route("POST", "/v1/data/upload-init", reply)
    assert offloader._upload_direct_to_r2(b"abc", 3, 300.0, None) is None
    assert [r.method for r in fake_http.requests] == ["POST"]
    assert_logged(caplog, line)


def test_direct_put_rejected(fake_http, offloader, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    fake_http.route("POST", "/v1/data/upload-init", init_reply())
    fake_http.route("PUT", "/b/obj", httpx.Response(403, text="expired"))
    bar = Progress()
    assert offloader._upload_direct_to_r2(b"abc", 3, 300.0, bar) is None
    assert bar.updates == [] and fake_http.sent(path="/v1/data/upload-complete") == []
    (rec,) = caplog.records
    assert rec.msg == "direct-to-R2 PUT failed (%s); falling back to legacy"
    assert "403" in rec.getMessage() and "s3cr3t" not in rec.getMessage()


@pytest.mark.parametrize("complete", [httpx.Response(500), httpx.ReadTimeout("slow")])
def test_direct_complete_failure_keeps_the_key(fake_http, offloader, complete):
    fake_http.route("POST", "/v1/data/upload-init", init_reply())
    fake_http.route("PUT", "/b/obj", httpx.Response(200))
    fake_http.route("POST", "/v1/data/upload-complete", complete)
    bar = Progress(fail=ValueError("bar broke"))
    assert offloader._upload_direct_to_r2(b"abc", 3, 300.0, bar) == "dk-1"
    assert bar.updates == [3]


def test_direct_init_not_json_raises(fake_http, offloader):
    fake_http.route("POST", "/v1/data/upload-init", httpx.Response(200, content=b"not json"))
    with pytest.raises(ValueError):
        offloader._upload_direct_to_r2(b"abc", 3, 300.0, None)


def test_non_text_key_raises_after_the_upload(fake_http, offloader):
    fake_http.route("POST", "/v1/data/upload-init", init_reply(data_key=42, put_url=PUT_URL))
    fake_http.route("PUT", "/b/obj", httpx.Response(200))
    with pytest.raises(TypeError, match="Expected str, got int"):
        offloader._upload_direct_to_r2(b"abc", 3, 300.0, None)
    assert len(fake_http.sent(path="/v1/data/upload-complete")) == 1
    fake_http.route("POST", "/v1/data/upload", httpx.Response(200, json={"data_key": 42}))
    with pytest.raises(TypeError, match="Expected str, got int"):
        offloader._upload_legacy(b"abc", 3, 300.0, None)


@pytest.mark.parametrize("method", ["_upload_direct_to_r2", "_upload_legacy", "_upload_multipart_to_r2"])
@pytest.mark.parametrize("args, name", [
    ((bytearray(b"a"), 1, 1.0, None), "serialized"),
    ((memoryview(b"a"), 1, 1.0, None), "serialized"),
    ((b"a", "1", 1.0, None), "size"),
    ((b"a", 1, "soon", None), "upload_timeout"),
])
def test_transport_argument_types(fake_http, offloader, method, args, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        getattr(offloader, method)(*args)
    assert fake_http.requests == []


# -- legacy -----------------------------------------------------------------


def test_legacy_streams_with_progress(fake_http, offloader, monkeypatch):
    # The mock transport reads the body before its handler runs, so the
    # chunks are seen on their way out of the module's stream.
    seen = []
    real = ad._stream_bytes

    def spy(data, on_progress=None, chunk_size=262144):
        for c in real(data, on_progress, chunk_size):
            seen.append(len(c))
            yield c

    monkeypatch.setattr(ad, "_stream_bytes", spy)
    data = b"x" * (2 * 262144 + 100)
    fake_http.route("POST", "/v1/data/upload", httpx.Response(200, json={"data_key": "dk-l"}))
    bar = Progress()
    assert offloader._upload_legacy(data, len(data), 300.0, bar) == "dk-l"
    (sent,) = fake_http.requests
    assert sent.body == data and sent.headers["content-length"] == str(len(data))
    assert "transfer-encoding" not in sent.headers and sent.headers["authorization"] == "Bearer k"
    assert seen == [262144, 262144, 100]
    assert bar.updates == [262144, 2 * 262144, len(data)]


def test_legacy_without_progress_sends_the_bytes(fake_http, offloader):
    fake_http.route("POST", "/v1/data/upload", httpx.Response(200, json={"data_key": ""}))
    assert offloader._upload_legacy(b"abc", 3, 300.0, None) == ""
    assert fake_http.requests[0].body == b"abc"


@pytest.mark.parametrize("reply, result", [
    (httpx.Response(201, json={"data_key": "dk"}), None),
    (httpx.Response(500, text="y" * 1000), None),
    (httpx.Response(200, json={"size": 3}), None),
])
def test_legacy_replies(fake_http, offloader, caplog, reply, result):
    fake_http.route("POST", "/v1/data/upload", reply)
    assert offloader._upload_legacy(b"abc", 3, 300.0, None) is result
    if reply.status_code != 200:
        (rec,) = caplog.records
        assert rec.msg == "Data upload failed: %d %s" and rec.args[0] == reply.status_code
        assert len(rec.args[1]) <= 200
    else:
        assert caplog.records == []


def test_legacy_transport_error_propagates(fake_http, offloader):
    fake_http.route("POST", "/v1/data/upload", httpx.ConnectError("refused"))
    with pytest.raises(httpx.ConnectError):
        offloader._upload_legacy(b"abc", 3, 300.0, None)


# -- chunk stream -------------------------------------------------------------


def test_stream_reports_after_each_chunk_is_taken():
    calls = []
    gen = ad._stream_bytes(b"abcde", on_progress=lambda s, t: calls.append((s, t)), chunk_size=2)
    assert next(gen) == b"ab" and calls == []
    assert next(gen) == b"cd" and calls == [(2, 5)]
    assert next(gen) == b"e" and calls == [(2, 5), (4, 5)]
    assert list(gen) == [] and calls == [(2, 5), (4, 5), (5, 5)]
    assert list(ad._stream_bytes(b"", on_progress=calls.append)) == [] and len(calls) == 3


def test_stream_callback_errors():
    def bad(s, t):
        raise ValueError("ignored")

    assert list(ad._stream_bytes(b"abcde", bad, 2)) == [b"ab", b"cd", b"e"]

    def stop(s, t):
        raise KeyboardInterrupt

    gen = ad._stream_bytes(b"abcde", stop, 2)
    next(gen)
    with pytest.raises(KeyboardInterrupt):
        next(gen)


def test_stream_chunk_sizes():
    gen = ad._stream_bytes(b"abc", chunk_size=0)
    with pytest.raises(ValueError, match="must not be zero"):
        next(gen)
    assert list(ad._stream_bytes(b"abc", chunk_size=-1)) == []
    assert list(ad._stream_bytes(b"abc", chunk_size=2.7)) == [b"ab", b"c"]
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        ad._stream_bytes(bytearray(b"abc"))
    with pytest.raises(TypeError, match="Argument 'chunk_size' has incorrect type"):
        ad._stream_bytes(b"abc", chunk_size="2")
