"""Fixtures of the kestrin.argdepot tests.

- `fake_http`: every httpx request of the module (the module-level
  functions and the part client) goes to an in-process handler instead of
  the network. Register replies with `fake_http.route(method, path, reply)`
  where `reply` is an `httpx.Response`, a callable `reply(request)` returning
  one, or a list of those used in turn (the last one repeats); unrouted
  requests get 404. `fake_http.requests` records (method, url, headers, body)
  of every request in order.
- `offloader`: a DataOffloader for "http://svc" with the key "k".
"""

import json
import threading

import httpx
import pytest

import kestrin.argdepot as ad

API = "http://svc"


class Sent:
    def __init__(self, request, body):
        self.method = request.method
        self.url = str(request.url)
        self.path = request.url.path
        self.headers = request.headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Sent(%s %s)" % (self.method, self.url)


class FakeHttp:
    def __init__(self):
        self.routes = {}
        self.requests = []
        self.clients = []
        self.lock = threading.Lock()

    def route(self, method, path, reply):
        replies = list(reply) if isinstance(reply, list) else [reply]
        self.routes[(method, path)] = replies

    def handler(self, request):
        body = request.read()
        with self.lock:
            self.requests.append(Sent(request, body))
            key = (request.method, request.url.path)
            replies = self.routes.get(key)
            if replies is None:
                # Part URLs are routed by prefix ("PUT", "/part/").
                for (m, p), r in self.routes.items():
                    if m == request.method and p.endswith("/") and request.url.path.startswith(p):
                        replies = r
                        break
            if not replies:
                return httpx.Response(404, json={"detail": "no route"})
            reply = replies.pop(0) if len(replies) > 1 else replies[0]
        if callable(reply) and not isinstance(reply, httpx.Response):
            reply = reply(request)
        if isinstance(reply, BaseException):
            raise reply
        return reply

    def sent(self, method=None, path=None):
        return [r for r in self.requests if (method is None or r.method == method)
                and (path is None or r.path == path or (path.endswith("/") and r.path.startswith(path)))]


@pytest.fixture
def fake_http(monkeypatch):
    fake = FakeHttp()
    transport = httpx.MockTransport(fake.handler)
    real_client = httpx.Client

    def one_off(method):
        def send(url, **kw):
            follow = kw.pop("follow_redirects", False)
            with real_client(transport=transport, follow_redirects=follow) as c:
                return c.request(method, url, **kw)
        return send

    class PartClient(real_client):
        def __init__(self, **kw):
            kw["transport"] = transport
            super().__init__(**kw)
            fake.clients.append((self, kw))

    for name in ("get", "post", "put", "delete"):
        monkeypatch.setattr(httpx, name, one_off(name.upper()))
    monkeypatch.setattr(httpx, "Client", PartClient)
    return fake


@pytest.fixture
def offloader():
    return ad.DataOffloader(API, "k")


@pytest.fixture
def no_sleep(monkeypatch):
    waits = []
    monkeypatch.setattr(ad, "_sleep", waits.append)
    return waits


@pytest.fixture(autouse=True)
def _private_tempdir(tmp_path, monkeypatch):
    # Materialised copies go under the test's own directory.
    import tempfile

    where = tmp_path / "_tmp"
    where.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(where))
    return where


def assert_logged(caplog, line):
    """`line` None: nothing logged; a (msg, args) pair: exactly that record;
    a text: exactly one record with that message (its arguments vary)."""
    records = [(r.msg, r.args) for r in caplog.records]
    if line is None:
        assert records == []
    elif isinstance(line, tuple):
        assert records == [line]
    else:
        assert [m for m, _ in records] == [line]
