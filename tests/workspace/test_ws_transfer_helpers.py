"""Storage failure classification, back-off, checksum texts and the upload journal reader."""

import base64
import hashlib
import json

import httpx
import pytest


def status_error(status, body=b"", url="http://store.test/b/k?X-Amz-Signature=secret"):
    req = httpx.Request("PUT", url)
    resp = httpx.Response(status, content=body, request=req)
    return httpx.HTTPStatusError(f"status {status} for url '{url}'", request=req, response=resp)


class BrokenBody:
    status_code = 403

    @property
    def text(self):
        raise ValueError("cannot decode")


class WithResponse(Exception):
    def __init__(self, response):
        super().__init__("x")
        self.response = response


@pytest.mark.parametrize("exc,transient", [
    (status_error(408), True), (status_error(429), True), (status_error(500), True), (status_error(503), True),
    (status_error(599), True), (status_error(400), False), (status_error(403), False), (status_error(404), False),
    (status_error(416), False), (httpx.ConnectError("refused"), True), (httpx.ReadTimeout("slow"), True),
    (httpx.RemoteProtocolError("reset"), True), (ValueError("x"), False), (WithResponse(None), False),
])
def test_is_transient_http(ws, exc, transient):
    assert ws._is_transient_http(exc) is transient


@pytest.mark.parametrize("exc,expired", [
    (status_error(403, b"<Error>Request has EXPIRED</Error>"), True),
    (status_error(403, b"<Code>SignatureDoesNotMatch</Code>"), True),
    (status_error(403, b"AccessDenied"), False),
    (status_error(400, b"anything"), True),
    (status_error(401, b"expired"), False),
    (WithResponse(BrokenBody()), False),
    (httpx.ConnectError("expired"), False),
])
def test_is_expired_url(ws, exc, expired):
    assert ws._is_expired_url(exc) is expired


def test_broken_400_body_still_counts_as_expired(ws):
    class Broken400(BrokenBody):
        status_code = 400
    assert ws._is_expired_url(WithResponse(Broken400())) is True


@pytest.mark.parametrize("exc,gone", [
    (status_error(404), True), (RuntimeError("upload said NoSuchUpload"), True),
    (status_error(500), False), (status_error(403, b"NoSuchUpload"), False),
])
def test_is_no_such_upload(ws, exc, gone):
    assert ws._is_no_such_upload(exc) is gone


@pytest.mark.parametrize("fn", ["_is_transient_http", "_is_expired_url", "_is_no_such_upload"])
def test_classifiers_refuse_non_exceptions(ws, fn):
    with pytest.raises(TypeError):
        getattr(ws, fn)("not an exception")


@pytest.mark.parametrize("attempt,low,high", [(0, 0.25, 0.5), (1, 0.5, 1.0), (4, 4.0, 8.0), (6, 15.0, 30.0),
                                              (10, 15.0, 30.0), (2.9, 1.0, 2.0)])
def test_sleep_backoff_ranges(ws, monkeypatch, attempt, low, high):
    import random
    import time
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    for u in (0.0, 0.999999):
        monkeypatch.setattr(random, "random", lambda u=u: u)
        ws._sleep_backoff(attempt)
    assert low == pytest.approx(slept[0]) and slept[1] < high and slept[1] > high * 0.99


def test_sleep_backoff_refuses_text(ws):
    with pytest.raises(TypeError):
        ws._sleep_backoff("1")


def test_checksum_b64(ws):
    digest = hashlib.sha256(b"abc").hexdigest()
    expected = base64.b64encode(bytes.fromhex(digest)).decode()
    assert ws._sha256_to_checksum_b64(digest) == expected
    assert ws._sha256_to_checksum_b64(digest.upper()) == expected
    assert len(expected) == 44 and expected.endswith("=")
    for bad in ("", digest[:63], "g" * 64, "é" * 64):
        assert ws._sha256_to_checksum_b64(bad) is None
    with pytest.raises(TypeError):
        ws._sha256_to_checksum_b64(b"00" * 32)


def test_region_checksum(ws, tmp_path):
    data = bytes(range(256)) * (20 * 4096 + 3)  # about 20 MiB, over two 8 MiB reads
    f = tmp_path / "f.bin"
    f.write_bytes(data)
    b64 = lambda b: base64.b64encode(hashlib.sha256(b).digest()).decode()
    assert ws._sha256_region_b64(f, 0, len(data)) == b64(data)
    assert ws._sha256_region_b64(f, 5, 17 << 20) == b64(data[5:5 + (17 << 20)])
    assert ws._sha256_region_b64(f, len(data) - 10, 100) == b64(data[-10:])  # past the end: up to the end
    assert ws._sha256_region_b64(f, len(data) + 5, 100) == b64(b"")
    assert ws._sha256_region_b64(f, 0, 0) == b64(b"")
    with pytest.raises(FileNotFoundError):
        ws._sha256_region_b64(tmp_path / "missing", 0, 1)
    with pytest.raises(OSError):
        ws._sha256_region_b64(f, -1, 1)


# ---------------------------------------------------------------------------
# Journal directory and reader
# ---------------------------------------------------------------------------

def test_journal_dir_follows_the_environment(ws, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(tmp_path / "c1"))
    assert ws._upload_journal_dir() == tmp_path / "c1" / "uploads" and (tmp_path / "c1" / "uploads").is_dir()
    monkeypatch.setenv("KESTRIN_CACHE_DIR", "")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert ws._upload_journal_dir() == tmp_path / "home" / ".kestrin_cache" / "uploads"
    assert (tmp_path / "home" / ".kestrin_cache" / "uploads").is_dir()


HEADER = {"upload_id": "u1", "part_size": 5, "checksum_parts": False}


def lines(*docs):
    return "".join(json.dumps(d) + "\n" for d in docs)


@pytest.mark.parametrize("content,expected", [
    (None, (None, [])),
    ("   \n", (None, [])),
    (lines(HEADER), (HEADER, [])),
    (lines(HEADER, {"part": 3, "etag": "c"}, {"part": 1, "etag": "a"}, {"part": 3, "etag": "d"}),
     (HEADER, [{"part": 3, "etag": "c"}, {"part": 1, "etag": "a"}, {"part": 3, "etag": "d"}])),
    (lines(HEADER, {"part": 1, "etag": "a"}) + '{"part": 2, "et', (HEADER, [{"part": 1, "etag": "a"}])),
    ("garbage\n" + lines({"part": 1, "etag": "a"}, {"part": 2, "etag": "b"}),
     ({"part": 1, "etag": "a"}, [{"part": 2, "etag": "b"}])),
    ("null\n" + lines(HEADER, 7, {"etag": "x"}, {"part": 1, "etag": "a"}), (HEADER, [{"part": 1, "etag": "a"}])),
    (json.dumps(dict(HEADER, completed=[{"part": 1, "etag": "a"}, {"part": 2, "etag": "b"}])),
     (dict(HEADER, completed=[{"part": 1, "etag": "a"}, {"part": 2, "etag": "b"}]),
      [{"part": 1, "etag": "a"}, {"part": 2, "etag": "b"}])),
    (json.dumps(dict(HEADER, completed=None)), (dict(HEADER, completed=None), [])),
])
def test_read_journal_state(ws, tmp_path, content, expected):
    j = tmp_path / "j.json"
    if content is not None:
        j.write_text(content)
    assert ws._read_journal_state(j) == expected


def test_read_journal_old_form_returns_a_new_list(ws, tmp_path):
    j = tmp_path / "j.json"
    j.write_text(json.dumps(dict(HEADER, completed=[{"part": 1, "etag": "a"}])))
    header, recs = ws._read_journal_state(journal=j)
    assert recs == header["completed"] and recs is not header["completed"]


def test_read_journal_list_header_raises(ws, tmp_path):
    j = tmp_path / "j.json"
    j.write_text("[1, 2]\n" + lines({"part": 1, "etag": "a"}))
    with pytest.raises(TypeError, match="Expected dict, got list"):
        ws._read_journal_state(j)


def test_read_journal_unreadable(ws, tmp_path):
    j = tmp_path / "j.json"
    j.write_bytes(b"\xff\xfe\x00garbage")
    assert ws._read_journal_state(j) == (None, [])
    assert ws._read_journal_state(tmp_path) == (None, [])  # a directory
