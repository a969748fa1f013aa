"""The multipart data upload against an in-process service and store."""

import hashlib
import logging
import signal
import sys
import threading
import time

import httpx
import pytest

import kestrin.argdepot as ad

from .conftest import API, assert_logged


def md5(b):
    return hashlib.md5(b).hexdigest()


class Store:
    """Answers the data endpoints of the service and the part PUTs."""

    def __init__(self, fake, etag=None, part_status=None):
        self.fake = fake
        self.parts = {}
        self.etag = etag or (lambda pn, body: '"%s"' % md5(body))
        self.part_status = part_status or (lambda pn, attempt: 200)
        self.attempts = {}
        self.active = 0
        self.peak = 0
        self.lock = threading.Lock()
        fake.route("POST", "/v1/data/upload-init-multipart",
                   httpx.Response(200, json={"data_key": "dk-m", "upload_id": "up-1"}))
        fake.route("POST", "/v1/data/upload-presign-parts", self.presign)
        fake.route("PUT", "/part/", self.put)
        fake.route("POST", "/v1/data/upload-complete-multipart", httpx.Response(200, json={"status": "stored"}))
        fake.route("POST", "/v1/data/upload-abort-multipart", httpx.Response(200, json={"status": "aborted"}))

    def presign(self, request):
        import json
        body = json.loads(request.read())
        return httpx.Response(200, json={"urls": {str(pn): "http://store/part/%d?X-Amz-Signature=sig" % pn
                                                  for pn in body["part_numbers"]}})

    def put(self, request):
        pn = int(request.url.path.rsplit("/", 1)[1])
        body = request.read()
        with self.lock:
            attempt = self.attempts.get(pn, 0)
            self.attempts[pn] = attempt + 1
            self.active += 1
            self.peak = max(self.peak, self.active)
        try:
            time.sleep(0.01)
            status = self.part_status(pn, attempt)
            if isinstance(status, BaseException):
                raise status
            if status != 200:
                return httpx.Response(status)
            self.parts[pn] = body
            etag = self.etag(pn, body)
            return httpx.Response(200, headers={} if etag is None else {"ETag": etag})
        finally:
            with self.lock:
                self.active -= 1

    def completed(self):
        (req,) = self.fake.sent(path="/v1/data/upload-complete-multipart")
        return req.json()

    def aborts(self):
        return [r.json() for r in self.fake.sent(path="/v1/data/upload-abort-multipart")]


@pytest.fixture
def small_parts(monkeypatch):
    monkeypatch.setattr(ad, "_DATA_MULTIPART_PART_SIZE", 4)


class Progress:
    def __init__(self):
        self.updates = []

    def update(self, n):
        self.updates.append(n)


def test_upload_in_parts(fake_http, offloader, small_parts, monkeypatch):
    monkeypatch.setattr(ad, "_DATA_UPLOAD_CONCURRENCY", 1)
    store = Store(fake_http)
    data = b"0123456789"
    bar = Progress()
    assert offloader._upload_multipart_to_r2(data, len(data), 300.0, bar) == "dk-m"
    assert store.parts == {1: b"0123", 2: b"4567", 3: b"89"}
    init = fake_http.sent(path="/v1/data/upload-init-multipart")[0]
    assert init.headers["authorization"] == "Bearer k" and init.body == b""
    (presign,) = fake_http.sent(path="/v1/data/upload-presign-parts")
    assert presign.json() == {"data_key": "dk-m", "upload_id": "up-1", "part_numbers": [1, 2, 3]}
    puts = fake_http.sent("PUT")
    assert all("authorization" not in p.headers for p in puts)
    assert [p.headers["content-length"] for p in puts] == ["4", "4", "2"]
    assert store.completed() == {"data_key": "dk-m", "upload_id": "up-1", "size": 10, "parts": [
        {"PartNumber": n, "ETag": md5(store.parts[n])} for n in (1, 2, 3)]}
    assert list(store.completed()) == ["data_key", "upload_id", "parts", "size"]
    assert bar.updates == [4, 8, 10]
    (client, kw), = fake_http.clients
    assert client.is_closed and kw["timeout"] == 300.0
    limits = kw["limits"]
    assert (limits.max_connections, limits.max_keepalive_connections, limits.keepalive_expiry) == (8, 8, 30.0)
    assert store.aborts() == []


@pytest.mark.parametrize("concurrency, workers, conns", [(4, 4, 8), (10, 10, 14), (0, 1, 8), (-2, 1, 8)])
def test_parts_in_flight_are_bounded(fake_http, offloader, small_parts, monkeypatch, concurrency, workers, conns):
    monkeypatch.setattr(ad, "_DATA_UPLOAD_CONCURRENCY", concurrency)
    store = Store(fake_http)
    data = bytes(range(120))
    assert offloader._upload_multipart_to_r2(data, len(data), 300.0, None) == "dk-m"
    assert b"".join(store.parts[n] for n in sorted(store.parts)) == data
    assert store.peak <= workers
    assert fake_http.clients[0][1]["limits"].max_connections == conns


def test_presign_batches_of_100(fake_http, offloader, monkeypatch):
    monkeypatch.setattr(ad, "_DATA_MULTIPART_PART_SIZE", 1)
    monkeypatch.setattr(ad, "_DATA_UPLOAD_CONCURRENCY", 16)
    Store(fake_http)
    assert offloader._upload_multipart_to_r2(bytes(250), 250, 300.0, None) == "dk-m"
    batches = [r.json()["part_numbers"] for r in fake_http.sent(path="/v1/data/upload-presign-parts")]
    assert batches == [list(range(1, 101)), list(range(101, 201)), list(range(201, 251))]
    # A batch is presigned only after every part of the one before went out.
    order = [r.path for r in fake_http.requests]
    second = [i for i, p in enumerate(order) if p == "/v1/data/upload-presign-parts"][1]
    assert sum(1 for p in order[:second] if p.startswith("/part/")) >= 100 - 16


@pytest.mark.parametrize("reply, line", [
    (httpx.Response(404), None),
    (httpx.Response(503), ("multipart init returned %d; using single-PUT", (503,))),
    (httpx.ConnectError("refused"), "multipart init failed (%s); using single-PUT path"),
    (httpx.Response(200, json={"data_key": "dk"}), None),
    (httpx.Response(200, json={"data_key": "", "upload_id": "u"}), None),
])
def test_multipart_not_offered(fake_http, offloader, caplog, reply, line):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    fake_http.route("POST", "/v1/data/upload-init-multipart", reply)
    assert offloader._upload_multipart_to_r2(b"abc", 3, 300.0, None) is None
    assert len(fake_http.requests) == 1 and fake_http.clients == []
    assert_logged(caplog, line)


def test_init_reply_not_json_raises(fake_http, offloader):
    fake_http.route("POST", "/v1/data/upload-init-multipart", httpx.Response(200, content=b"<html>"))
    with pytest.raises(ValueError):
        offloader._upload_multipart_to_r2(b"abc", 3, 300.0, None)


def test_too_many_parts_is_refused(fake_http, offloader):
    store = Store(fake_http)
    size = 10000 * 5120 * 1048576 + 1
    assert offloader._upload_multipart_to_r2(b"abc", size, 300.0, None) is None
    assert store.aborts() == [{"data_key": "dk-m", "upload_id": "up-1"}]
    assert fake_http.clients == [] and fake_http.sent(path="/v1/data/upload-presign-parts") == []


def test_largest_payload_is_cut_into_the_limit(fake_http, offloader):
    store = Store(fake_http)
    fake_http.route("POST", "/v1/data/upload-presign-parts", httpx.Response(500))
    assert offloader._upload_multipart_to_r2(b"abc", 10000 * 5120 * 1048576, 300.0, None) is None
    # Accepted by the sizing (the part client was made); the presign then failed.
    assert len(fake_http.clients) == 1 and len(store.aborts()) == 1


@pytest.mark.parametrize("part_size, size", [(4, 20), (1 << 30, 3 << 30)])
def test_size_beyond_the_payload_sends_only_its_bytes(fake_http, offloader, monkeypatch, part_size, size):
    # A part range past the end of the bytes must neither be read nor
    # declared: each part is what the payload holds of its range.
    monkeypatch.setattr(ad, "_DATA_MULTIPART_PART_SIZE", part_size)
    store = Store(fake_http)
    data = b"0123456789"
    assert offloader._upload_multipart_to_r2(data, size, 300.0, None) == "dk-m"
    puts = fake_http.sent("PUT")
    assert all(p.headers["content-length"] == str(len(p.body)) for p in puts)
    assert b"".join(store.parts[n] for n in sorted(store.parts)) == data
    assert store.aborts() == []


@pytest.mark.parametrize("statuses, waits", [
    ([503, 200], [0.25]), ([429, 200], [0.25]), ([408, 200], [0.25]), ([599, 200], [0.25]),
    ([500, 500, 500, 200], [0.25, 1.0, 1.0]),
])
def test_transient_part_failures_are_retried(fake_http, offloader, small_parts, no_sleep, statuses, waits):
    store = Store(fake_http, part_status=lambda pn, a: statuses[a] if pn == 2 else 200)
    assert offloader._upload_multipart_to_r2(b"01234567", 8, 300.0, None) == "dk-m"
    assert store.attempts[2] == len(statuses) and no_sleep == waits


@pytest.mark.parametrize("status", [403, 404, 600])
def test_permanent_part_failure_aborts(fake_http, offloader, small_parts, no_sleep, caplog, status):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    store = Store(fake_http, part_status=lambda pn, a: status if pn == 1 else 200)
    assert offloader._upload_multipart_to_r2(b"0123456789", 10, 300.0, None) is None
    assert store.attempts[1] == 1 and no_sleep == []
    # The other parts finished before the abort went out.
    assert set(store.attempts) == {1, 2, 3}
    paths = [r.path for r in fake_http.requests]
    assert paths[-1] == "/v1/data/upload-abort-multipart"
    assert fake_http.sent(path="/v1/data/upload-complete-multipart") == []
    rec = [r for r in caplog.records if r.msg.startswith("multipart data upload failed")][0]
    assert "Signature" not in rec.getMessage()
    assert fake_http.clients[0][0].is_closed


@pytest.mark.parametrize("retries, sends, waits", [(5, 5, [0.25, 1.0, 1.0, 4.0]), (1, 1, []), (0, 1, []), (-3, 1, [])])
def test_attempt_budget(fake_http, offloader, small_parts, no_sleep, monkeypatch, retries, sends, waits):
    monkeypatch.setattr(ad, "_DATA_UPLOAD_MAX_RETRIES", retries)
    store = Store(fake_http, part_status=lambda pn, a: 500)
    assert offloader._upload_multipart_to_r2(b"0123", 4, 300.0, None) is None
    assert store.attempts == {1: sends} and no_sleep == waits
    assert len(store.aborts()) == 1 and fake_http.sent(path="/v1/data/upload-complete-multipart") == []


def test_no_attempts_configured_still_sends(fake_http, offloader, small_parts, monkeypatch):
    monkeypatch.setattr(ad, "_DATA_UPLOAD_MAX_RETRIES", 0)
    store = Store(fake_http)
    assert offloader._upload_multipart_to_r2(b"01234567", 8, 300.0, None) == "dk-m"
    assert store.parts == {1: b"0123", 2: b"4567"}
    assert all(p["ETag"] for p in store.completed()["parts"])


def test_etag_forms(fake_http, offloader, small_parts, no_sleep, caplog):
    etags = {1: lambda b: md5(b).upper(), 2: lambda b: '"%s"' % md5(b), 3: lambda b: "abc-3", 4: lambda b: "xyz-4"}
    store = Store(fake_http, etag=lambda pn, body: etags[pn](body))
    data = bytes(range(16))
    assert offloader._upload_multipart_to_r2(data, 16, 300.0, None) == "dk-m"
    parts = {p["PartNumber"]: p["ETag"] for p in store.completed()["parts"]}
    assert parts == {1: md5(data[:4]).upper(), 2: md5(data[4:8]), 3: "abc-3", 4: "xyz-4"}
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].args[1] in ("abc-3", "xyz-4")
    assert no_sleep == []


def test_etag_mismatch_is_retried_then_fails(fake_http, offloader, small_parts, no_sleep, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    store = Store(fake_http, etag=lambda pn, body: "0" * 32 if pn == 2 else md5(body))
    assert offloader._upload_multipart_to_r2(b"01234567", 8, 300.0, None) is None
    assert store.attempts[2] == 5 and no_sleep == [0.25, 1.0, 1.0, 4.0]
    line = [r.getMessage() for r in caplog.records if r.msg.startswith("multipart data upload failed")][0]
    assert "part 2 ETag " + "0" * 32 + " != md5 " + md5(b"4567") in line
    assert len(store.aborts()) == 1


def test_part_reply_without_etag_is_a_failed_attempt(fake_http, offloader, small_parts, no_sleep):
    store = Store(fake_http, etag=lambda pn, body: None if store.attempts[pn] == 1 else md5(body))
    assert offloader._upload_multipart_to_r2(b"01234567", 8, 300.0, None) == "dk-m"
    assert store.attempts == {1: 2, 2: 2} and no_sleep == [0.25, 0.25]
    assert all(p["ETag"] for p in store.completed()["parts"])


def test_presign_without_a_part_url(fake_http, offloader, small_parts, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    store = Store(fake_http)
    fake_http.route("POST", "/v1/data/upload-presign-parts",
                    httpx.Response(200, json={"urls": {"1": "http://store/part/1"}}))
    assert offloader._upload_multipart_to_r2(b"01234567", 8, 300.0, None) is None
    assert store.attempts == {1: 1}
    assert fake_http.requests[-1].path == "/v1/data/upload-abort-multipart"
    assert any("KeyError" in r.getMessage() or "'2'" in r.getMessage() for r in caplog.records)


def test_complete_rejected(fake_http, offloader, small_parts):
    store = Store(fake_http)
    fake_http.route("POST", "/v1/data/upload-complete-multipart", httpx.Response(500))
    assert offloader._upload_multipart_to_r2(b"0123", 4, 300.0, None) is None
    assert len(store.aborts()) == 1


def test_interrupt_passes_through_and_closes(fake_http, offloader, small_parts):
    store = Store(fake_http, part_status=lambda pn, a: KeyboardInterrupt() if pn == 1 else 200)
    with pytest.raises(KeyboardInterrupt):
        offloader._upload_multipart_to_r2(b"01234567", 8, 300.0, None)
    assert store.aborts() == [] and fake_http.clients[0][0].is_closed


def waiting_in_shutdown(frame):
    while frame is not None:
        if frame.f_code.co_name == "shutdown":
            return True
        frame = frame.f_back
    return False


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs pthread_kill")
def test_ctrl_c_while_the_failed_upload_waits_for_its_parts(fake_http, offloader, small_parts, monkeypatch):
    # Part 1 fails for good; while the upload waits for part 2 to end, the
    # user presses Ctrl-C: the interrupt ends the upload instead of being
    # dropped in favour of the fallback.
    monkeypatch.setattr(ad, "_DATA_UPLOAD_CONCURRENCY", 2)
    failed = threading.Event()

    def status(pn, attempt):
        if pn == 1:
            failed.set()
            return 403
        failed.wait(5)
        main = threading.main_thread().ident
        deadline = time.monotonic() + 5
        while not waiting_in_shutdown(sys._current_frames().get(main)) and time.monotonic() < deadline:
            time.sleep(0.01)
        signal.pthread_kill(main, signal.SIGINT)
        time.sleep(0.3)
        return 200

    store = Store(fake_http, part_status=status)
    with pytest.raises(KeyboardInterrupt):
        offloader._upload_multipart_to_r2(b"01234567", 8, 300.0, None)
    assert store.aborts() == [] and fake_http.clients[0][0].is_closed


def test_progress_errors_are_ignored(fake_http, offloader, small_parts):
    Store(fake_http)

    class Bad:
        def update(self, n):
            raise ValueError("bar")

    assert offloader._upload_multipart_to_r2(b"01234567", 8, 300.0, Bad()) == "dk-m"


def test_abort_request(fake_http, offloader):
    fake_http.route("POST", "/v1/data/upload-abort-multipart", httpx.Response(500))
    assert offloader._abort_multipart("dk", "up", {"Authorization": "Bearer z"}) is None
    (req,) = fake_http.requests
    assert req.json() == {"data_key": "dk", "upload_id": "up"} and req.headers["authorization"] == "Bearer z"
    fake_http.route("POST", "/v1/data/upload-abort-multipart", httpx.ConnectError("refused"))
    offloader._abort_multipart("dk", "up", {})
    with pytest.raises(TypeError, match="Argument 'upload_id' has incorrect type"):
        offloader._abort_multipart("dk", 7, {})
    assert len(fake_http.requests) == 2
