"""The fault proxy passes traffic through untouched and injects each fault as asked."""

import hashlib
import os
import socket
import sys
import threading
import time
import uuid

import httpx
import pytest

from standin.proxy import FaultProxy, Rule

MiB = 1024 * 1024


def _key():
    return f"p/{uuid.uuid4().hex}"


@pytest.fixture
def s3(s3store, proxy):
    """Presigns for the proxy's address and checks the store directly."""

    class S3:
        bucket = s3store.bucket
        signer = s3store.client(proxy.url)
        direct = s3store.client()

        def url(self, op, key, **params):
            return self.signer.generate_presigned_url(
                op, Params={"Bucket": self.bucket, "Key": key, **params})

        def put(self, key, data):
            self.direct.put_object(Bucket=self.bucket, Key=key, Body=data)

        def get(self, key):
            try:
                return self.direct.get_object(Bucket=self.bucket, Key=key)["Body"].read()
            except self.direct.exceptions.NoSuchKey:
                return None

        def upload(self, key):
            return self.direct.create_multipart_upload(Bucket=self.bucket, Key=key)["UploadId"]

        def part_url(self, key, upload, n):
            return self.url("upload_part", key, UploadId=upload, PartNumber=n)

    return S3()


@pytest.fixture
def client():
    with httpx.Client(timeout=30) as c:
        yield c


def _last(proxy, method=None):
    return [r for r in proxy.log if method is None or r.method == method][-1]


# -- passing through ----------------------------------------------------------


def test_passes_traffic_through_on_one_connection(proxy, s3, client):
    key = _key()
    data = os.urandom(3 * MiB + 17)
    r = client.put(s3.url("put_object", key), content=data)
    assert r.status_code == 200, r.text
    assert r.headers["etag"] == '"%s"' % hashlib.md5(data).hexdigest()

    url = s3.url("get_object", key)
    assert client.get(url).content == data
    r = client.get(url, headers={"Range": "bytes=100-"})
    assert (r.status_code, r.content) == (206, data[100:])
    r = client.get(url, headers={"Range": f"bytes={len(data)}-"})
    assert (r.status_code, r.headers["content-range"]) == (416, f"bytes */{len(data)}")
    r = client.head(s3.url("head_object", key))
    assert (r.status_code, r.headers["content-length"]) == (200, str(len(data)))

    log = proxy.log
    assert [(e.method, e.status) for e in log] == [
        ("PUT", 200), ("GET", 200), ("GET", 206), ("GET", 416), ("HEAD", 200)]
    assert log[0].bytes_in == len(data)
    assert [e.bytes_out for e in log[1:3]] == [len(data), len(data) - 100]
    assert log[-1].bytes_out == 0
    assert all(e.fault is None and e.path == f"/{s3.bucket}/{key}" for e in log)


def _raw_put(proxy, url, headers, body=b""):
    """One PUT over a plain socket, for framings httpx will not produce;
    returns the whole reply (the proxy is asked to close afterwards)."""
    target = url[len(proxy.url):]
    head = [f"PUT {target} HTTP/1.1", f"Host: {proxy.url[len('http://'):]}", *headers]
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as sock:
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    return reply.decode("latin-1")


@pytest.mark.parametrize("framing", ["chunked", "chunked, expecting 100-continue", "no length at all"])
@pytest.mark.parametrize("target", ["object", "part"])
def test_put_without_content_length_is_refused_411(proxy, s3, client, framing, target):
    # The store itself would store such a body; object storage does not.
    key = _key()
    upload = s3.upload(key) if target == "part" else None
    url = s3.part_url(key, upload, 1) if upload else s3.url("put_object", key)
    data = os.urandom(100_000)
    rule = proxy.add_rule(method="PUT", status=503)
    if framing == "chunked":
        r = client.put(url, content=iter([data[:50_000], data[50_000:]]))
        assert r.request.headers["transfer-encoding"] == "chunked"
        status, text = r.status_code, r.text
        # The body was read to its end: the connection serves the next request.
        s3.put(key + "-other", b"x")
        assert client.get(s3.url("get_object", key + "-other")).content == b"x"
    elif framing == "no length at all":
        text = _raw_put(proxy, url, ["Connection: close"])
        status = int(text.split(" ", 2)[1])
    else:
        text = _raw_put(proxy, url, ["Transfer-Encoding: chunked", "Expect: 100-continue"])
        assert "100 Continue" not in text
        status = int(text.split(" ", 2)[1])
    assert status == 411 and "<Code>MissingContentLength</Code>" in text
    assert s3.get(key) is None
    if upload:
        assert s3.direct.list_parts(Bucket=s3.bucket, Key=key, UploadId=upload).get("Parts", []) == []
        s3.direct.abort_multipart_upload(Bucket=s3.bucket, Key=key, UploadId=upload)
    assert (rule.seen, rule.fired) == (0, 0)
    assert (proxy.log[0].status, proxy.log[0].fault) == (411, None)


def test_the_store_checks_the_host_that_was_signed(proxy, s3store, client):
    # The proxy forwards Host unchanged: a URL signed for the proxy passes,
    # one signed for the store's own address and sent via the proxy does not.
    key = _key()
    for_store = s3store.client().generate_presigned_url(
        "put_object", Params={"Bucket": s3store.bucket, "Key": key})
    via_proxy = for_store.replace(s3store.endpoint, proxy.url)
    r = client.put(via_proxy, content=b"x")
    assert r.status_code == 403 and "SignatureDoesNotMatch" in r.text


def test_boto3_through_the_proxy(proxy, s3store):
    # botocore asks for 100-continue on bodies; the proxy answers that itself.
    via = s3store.client(proxy.url)
    data = os.urandom(2 * MiB)
    key = _key()
    via.put_object(Bucket=s3store.bucket, Key=key, Body=data)
    assert via.get_object(Bucket=s3store.bucket, Key=key)["Body"].read() == data
    assert [e.status for e in proxy.log] == [200, 200]


def test_large_bodies_stream_through(proxy, s3, client):
    import psutil

    size = 256 * MiB
    block = os.urandom(MiB)
    key = _key()
    rss = psutil.Process().memory_info().rss
    peak = [rss]
    done = threading.Event()

    def watch():
        while not done.wait(0.05):
            peak[0] = max(peak[0], psutil.Process().memory_info().rss)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        md5 = hashlib.md5()

        def body():
            for _ in range(size // MiB):
                md5.update(block)
                yield block

        r = client.put(s3.url("put_object", key), content=body(), headers={"Content-Length": str(size)},
                       timeout=120)
        assert r.status_code == 200, r.text
        assert r.headers["etag"] == '"%s"' % md5.hexdigest()
        got = hashlib.md5()
        with client.stream("GET", s3.url("get_object", key), timeout=120) as r:
            for chunk in r.iter_bytes():
                got.update(chunk)
        assert got.hexdigest() == md5.hexdigest()
    finally:
        done.set()
        watcher.join()
        s3.direct.delete_object(Bucket=s3.bucket, Key=key)
    # Neither direction was held whole in memory.
    assert peak[0] - rss < size // 4
    assert [(e.bytes_in, e.bytes_out) for e in proxy.log] == [(size, 0), (0, size)]


# -- answering at the HTTP layer ------------------------------------------------


@pytest.mark.parametrize("rule, status, text, header", [
    (dict(status=503), 503, "SlowDown", None),
    (dict(status=500), 500, "InternalError", None),
    (dict(status=429, headers={"Retry-After": "1"}), 429, "SlowDown", ("retry-after", "1")),
    (dict(status=502, body="upstream gone"), 502, "upstream gone", None),
    (dict(expired=True), 403, "Request has expired", None),
    (dict(no_such_upload=True), 404, "NoSuchUpload", None),
])
def test_status_replies_never_reach_the_store(proxy, s3, client, rule, status, text, header):
    key = _key()
    url = s3.url("put_object", key)
    proxy.add_rule(method="PUT", times=1, **rule)
    r = client.put(url, content=b"z" * 100_000)
    assert r.status_code == status
    assert text in r.text
    if header:
        assert r.headers[header[0]] == header[1]
    assert s3.get(key) is None
    # The body was read off, so the same connection carries the next request.
    r = client.put(url, content=b"ok")
    assert r.status_code == 200
    assert s3.get(key) == b"ok"
    first, second = proxy.log
    assert (first.status, first.bytes_in, first.fault is not None) == (status, 100_000, True)
    assert (second.status, second.fault) == (200, None)


def test_forwarded_request_loses_its_reply(proxy, s3, client):
    key = _key()
    proxy.add_rule(method="PUT", status=500, forward=True)
    r = client.put(s3.url("put_object", key), content=b"stored anyway")
    assert r.status_code == 500
    assert s3.get(key) == b"stored anyway"


def test_store_down_is_a_bad_gateway(client):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with FaultProxy(f"http://127.0.0.1:{port}") as proxy:
        r = client.put(proxy.url + "/b/k", content=b"data")
        assert r.status_code == 502
        assert proxy.log[0].status == 502


# -- matching -------------------------------------------------------------------


def test_nth_and_times(proxy, s3, client):
    key = _key()
    s3.put(key, b"data")
    url = s3.url("get_object", key)
    rule = proxy.add_rule(method="GET", nth=2, times=2, status=503)
    assert [client.get(url).status_code for _ in range(5)] == [200, 503, 503, 200, 200]
    assert (rule.seen, rule.fired) == (5, 2)
    assert [e.rule is rule for e in proxy.log] == [False, True, True, False, False]


def test_filters_pick_the_request(proxy, s3, client):
    key = _key()
    upload = s3.upload(key)
    proxy.add_rule(method="PUT", part=2, status=500)
    proxy.add_rule(method="GET", status=500)  # another method
    proxy.add_rule(path=r"/elsewhere/", status=500)
    proxy.add_rule(method="PUT", query="^nothing", status=500)
    statuses = [client.put(s3.part_url(key, upload, n), content=b"p").status_code for n in (1, 2, 3)]
    assert statuses == [200, 500, 200]
    assert [e.part for e in proxy.log] == [1, 2, 3]
    s3.direct.abort_multipart_upload(Bucket=s3.bucket, Key=key, UploadId=upload)


def test_first_due_rule_wins_and_each_counts_its_own_matches(proxy, s3, client):
    key = _key()
    s3.put(key, b"data")
    url = s3.url("get_object", key)
    a = proxy.add_rule(method="GET", times=1, status=500)
    b = proxy.add_rule(method="GET", nth=2, times=1, status=503)
    assert [client.get(url).status_code for _ in range(3)] == [500, 503, 200]
    assert (a.seen, a.fired, b.seen, b.fired) == (3, 1, 3, 1)


@pytest.mark.parametrize("bad", [
    dict(),
    dict(status=503, nth=0),
    dict(status=503, times=0),
    dict(reset="sideways"),
    dict(stall=1, stall_at="never"),
    dict(forward=True),
    dict(status=503, cut_after=10),
    dict(etag='"x"', drop_etag=True),
    dict(expired=True, no_such_upload=True),
])
def test_bad_rules_are_refused(bad):
    with pytest.raises(ValueError):
        Rule(**bad)


def test_clear_rules_and_log(proxy, s3, client):
    key = _key()
    s3.put(key, b"data")
    proxy.add_rule(status=500)
    assert client.get(s3.url("get_object", key)).status_code == 500
    proxy.clear_rules()
    proxy.clear_log()
    assert client.get(s3.url("get_object", key)).status_code == 200
    assert len(proxy.log) == 1 and proxy.rules == []


# -- faults inside bodies ----------------------------------------------------------


def test_reset_during_upload(proxy, s3, client):
    key = _key()
    upload = s3.upload(key)
    proxy.add_rule(method="PUT", part=1, reset="upload", reset_after=MiB)
    with pytest.raises((httpx.WriteError, httpx.ReadError, httpx.RemoteProtocolError)):
        client.put(s3.part_url(key, upload, 1), content=os.urandom(8 * MiB))
    record = _last(proxy, "PUT")
    assert (record.status, record.bytes_in, record.part) == (None, MiB, 1)
    assert s3.direct.list_parts(Bucket=s3.bucket, Key=key, UploadId=upload).get("Parts", []) == []
    s3.direct.abort_multipart_upload(Bucket=s3.bucket, Key=key, UploadId=upload)


@pytest.mark.parametrize("fault, error", [
    (dict(reset="download", reset_after=MiB), httpx.ReadError),
    (dict(cut_after=MiB), httpx.RemoteProtocolError),
])
def test_download_broken_mid_body(proxy, s3, client, fault, error):
    key = _key()
    data = os.urandom(8 * MiB)
    s3.put(key, data)
    proxy.add_rule(method="GET", times=1, **fault)
    got = bytearray()
    with pytest.raises(error):
        with client.stream("GET", s3.url("get_object", key)) as r:
            assert r.status_code == 200
            for chunk in r.iter_raw():
                got += chunk
    assert len(got) <= MiB and data.startswith(bytes(got))
    record = _last(proxy)
    assert (record.status, record.bytes_out) == (200, MiB)
    # The rule fired once; the retry gets everything.
    assert client.get(s3.url("get_object", key)).content == data


@pytest.mark.parametrize("fault", [
    dict(stall_at="request"),
    dict(stall_at="upload", stall_after=1000),
    dict(stall_at="reply"),
    dict(stall_at="download", stall_after=1000),
])
def test_stall_outlasts_the_client(proxy, s3, client, fault):
    key = _key()
    s3.put(key, b"d" * 100_000)
    method, url = ("PUT", s3.url("put_object", key + "new")) if fault["stall_at"] == "upload" else (
        "GET", s3.url("get_object", key))
    proxy.add_rule(method=method, stall=5, times=1, **fault)
    with pytest.raises(httpx.TimeoutException):
        with client.stream(method, url, content=b"u" * 100_000 if method == "PUT" else None,
                           timeout=httpx.Timeout(0.5)) as r:
            r.read()


@pytest.mark.parametrize("fault", [
    dict(method="PUT", reset="upload", reset_after=4000),
    dict(method="PUT", stall=0.2, stall_at="upload", stall_after=4000),
    dict(method="GET", reset="download", reset_after=4000),
    dict(method="GET", cut_after=4000),
    dict(method="GET", stall=0.2, stall_at="download", stall_after=4000),
])
def test_a_fault_counts_only_where_its_offset_is_reached(proxy, s3, client, fault):
    short, long = os.urandom(1000), os.urandom(8000)
    key = _key()
    s3.put(key + "short", short)
    s3.put(key + "long", long)
    rule = proxy.add_rule(times=1, **fault)

    def send(body):
        if fault["method"] == "PUT":
            return client.put(s3.url("put_object", key + "up"), content=body)
        return client.get(s3.url("get_object", key + ("short" if body is short else "long")))

    # The body ends before the offset: nothing happens, nothing is claimed,
    # and the rule's one time is still there.
    r = send(short)
    assert r.status_code == 200 and (r.content if fault["method"] == "GET" else s3.get(key + "up")) == short
    assert rule.fired == 0
    assert (_last(proxy).fault, _last(proxy).rule) == (None, None)
    # The offset is reached: the fault happens once, is counted and logged.
    try:
        send(long)
    except httpx.HTTPError:
        assert "stall" not in fault
    assert rule.fired == 1
    assert (_last(proxy).fault, _last(proxy).rule) == (rule.describe(), rule)
    assert send(long).status_code == 200 and rule.fired == 1


def test_a_status_rule_counts_its_reset_as_part_of_one_firing(proxy, s3, client):
    key = _key()
    rule = proxy.add_rule(method="PUT", status=503, reset="upload", reset_after=50_000, times=1)
    assert client.put(s3.url("put_object", key), content=b"short").status_code == 503
    assert (rule.fired, _last(proxy).fault) == (1, "status 503")
    assert client.put(s3.url("put_object", key), content=b"short").status_code == 200


def test_etag_rewritten_and_dropped(proxy, s3, client):
    key = _key()
    upload = s3.upload(key)
    proxy.add_rule(method="PUT", part=1, etag='"0123456789abcdef0123456789abcdef"')
    proxy.add_rule(method="PUT", part=2, drop_etag=True)
    r1 = client.put(s3.part_url(key, upload, 1), content=b"one")
    r2 = client.put(s3.part_url(key, upload, 2), content=b"two")
    r3 = client.put(s3.part_url(key, upload, 3), content=b"three")
    assert r1.headers["etag"] == '"0123456789abcdef0123456789abcdef"'
    assert "etag" not in r2.headers
    assert r3.headers["etag"] == '"%s"' % hashlib.md5(b"three").hexdigest()
    # The store itself kept the true ETags.
    parts = s3.direct.list_parts(Bucket=s3.bucket, Key=key, UploadId=upload)["Parts"]
    assert [p["ETag"] for p in parts] == ['"%s"' % hashlib.md5(d).hexdigest() for d in (b"one", b"two", b"three")]
    s3.direct.abort_multipart_upload(Bucket=s3.bucket, Key=key, UploadId=upload)


def test_range_ignored(proxy, s3, client):
    key = _key()
    data = os.urandom(1000)
    s3.put(key, data)
    proxy.add_rule(method="GET", ignore_range=True)
    r = client.get(s3.url("get_object", key), headers={"Range": "bytes=500-"})
    assert (r.status_code, r.content) == (200, data)
    record = _last(proxy)
    assert (record.range, record.status, record.bytes_out) == ("bytes=500-", 200, 1000)


def test_stop_ends_stalled_exchanges(s3store):
    proxy = FaultProxy(s3store.endpoint).start()
    proxy.add_rule(stall=60)
    failure = []

    def call():
        try:
            httpx.get(proxy.url + "/x", timeout=60)
        except httpx.HTTPError as e:
            failure.append(e)

    t = threading.Thread(target=call)
    t.start()
    while not proxy.log:
        threading.Event().wait(0.01)
    proxy.stop()
    t.join()
    assert failure
    proxy.stop()


def test_store_dropping_a_kept_connection_is_not_an_error(client):
    """A store may close a kept-alive connection just as the next request goes
    out on it; a request without a body is then sent again, not failed."""
    import socketserver

    class OneAnswerPerConnection(socketserver.BaseRequestHandler):
        def handle(self):
            buf = b""
            answered = False
            while True:
                data = self.request.recv(65536)
                if not data:
                    return
                buf += data
                if b"\r\n\r\n" not in buf:
                    continue
                if answered:
                    return  # closes without a word
                buf = b""
                answered = True
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), OneAnswerPerConnection)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with FaultProxy(f"http://127.0.0.1:{server.server_address[1]}") as proxy:
            assert [client.get(proxy.url + "/k").text for _ in range(3)] == ["ok"] * 3
            assert proxy.errors == []
    finally:
        server.shutdown()
        server.server_close()


# -- exchanges that end mid-body ------------------------------------------------


def _serve_upstream(handler):
    """A store stand-in on a loopback port: `handler(method, path, sock)` answers
    each request once its head (and a PUT's declared body) has arrived."""
    import socketserver

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            buf = b""
            while b"\r\n\r\n" not in buf:
                data = self.request.recv(65536)
                if not data:
                    return
                buf += data
            head, _, body = buf.partition(b"\r\n\r\n")
            method, path = head.split(b" ")[:2]
            length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                           if line.lower().startswith(b"content-length:")), 0)
            while len(body) < length:
                data = self.request.recv(65536)
                if not data:
                    return
                body += data
            handler(method.decode(), path.decode(), self.request)

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def _answer(method, path, sock):
    if path == "/broken":  # the store breaks off its reply
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + b"b" * 1000)
        return
    body = b"d" * 65536 if method == "GET" else b""
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def _raw_exchange(port, method, path, body=b"", declared=None, stop_after=None):
    """Sends one request (a body of `declared` bytes of which only `stop_after`
    are sent, then the connection is closed), reads what comes back."""
    declared = len(body) if declared is None else declared
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {declared}\r\n\r\n".encode()
                  + body[:stop_after])
        if stop_after is not None:
            return
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass


@pytest.mark.parametrize("rule, method, path, body, stop_after", [
    (dict(method="PUT", reset="upload", reset_after=1000), "PUT", "/k", 65536, None),
    (dict(method="PUT", status=503, reset="upload", reset_after=1000), "PUT", "/k", 65536, None),
    (dict(method="GET", reset="download", reset_after=1000), "GET", "/k", 0, None),
    (dict(method="GET", cut_after=1000), "GET", "/k", 0, None),
    (None, "GET", "/broken", 0, None),
    (None, "PUT", "/k", 65536, 1000),           # the client goes away mid-upload
    (dict(method="PUT", status=503), "PUT", "/k", 65536, 1000),
], ids=["reset-upload", "status-reset-upload", "reset-download", "cut", "store-breaks-off",
        "client-leaves", "status-client-leaves"])
def test_bodies_left_mid_way_are_closed(rule, method, path, body, stop_after, monkeypatch):
    """An exchange that ends inside a body closes its body readers at once.
    A reader left open is closed only when it is collected, which may be
    after the proxy's loop has gone: "coroutine method 'aclose' of
    '_body_pieces' was never awaited"."""
    import gc
    import types
    import warnings

    def open_readers():
        # This exchange's: other proxies of this process (a test bed that
        # other tests share) may have readers of their own open.
        return [g.__name__ for g in gc.get_objects()
                if isinstance(g, types.AsyncGeneratorType) and g.ag_frame is not None
                and g.ag_code.co_filename == proxy_module.__file__ and id(g) not in before]

    import standin.proxy as proxy_module

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(f"{u.exc_value!r} in {u.object!r}"))
    server = _serve_upstream(_answer)
    gc.collect()
    kept = [g for g in gc.get_objects() if isinstance(g, types.AsyncGeneratorType)]
    before = {id(g) for g in kept}  # kept alive, so their ids stay theirs
    # The readers of a faulted exchange sit in reference cycles (exception,
    # traceback, frame): with the collector off they stay as the exchange left them.
    gc.disable()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with FaultProxy(f"http://127.0.0.1:{server.server_address[1]}") as proxy:
                if rule is not None:
                    proxy.add_rule(**rule)
                _raw_exchange(proxy.port, method, path, b"u" * body, stop_after=stop_after)
                deadline = time.monotonic() + 10
                while not (proxy.log and (proxy.log[-1].fault or proxy.log[-1].status or stop_after)):
                    assert time.monotonic() < deadline, proxy.log
                    time.sleep(0.01)
                # The proxy's loop unwinds the exchange on its own thread,
                # which a loaded machine may run late: wait for it to get
                # there. A reader left open stays open (the collector is off).
                deadline = time.monotonic() + 10
                while (left_open := open_readers()) and time.monotonic() < deadline:
                    time.sleep(0.05)
                errors = proxy.errors
            gc.enable()
            gc.collect()
    finally:
        gc.enable()
        server.shutdown()
        server.server_close()
    assert left_open == []
    assert errors == []
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == []
    assert unraisable == []
