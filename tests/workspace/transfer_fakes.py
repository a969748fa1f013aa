"""A scripted HTTP peer for WorkspaceClient tests (httpx's mock transport)."""

import hashlib
import json
import threading

import httpx


class Peer:
    """Answers requests with `handler(request) -> httpx.Response` and records them."""

    def __init__(self, handler=None):
        self.handler = handler or (lambda req: httpx.Response(200, json={}))
        self.requests = []
        self.bodies = []
        self.lock = threading.Lock()

    def __call__(self, request):
        body = request.read()
        with self.lock:
            self.requests.append(request)
            self.bodies.append(body)
        return self.handler(request)

    def client(self):
        return httpx.Client(transport=httpx.MockTransport(self))

    def json_bodies(self):
        return [json.loads(b) if b else None for b in self.bodies]


def attach(client, api=None, storage=None):
    """Points the client's two pools at fake peers."""
    if api is not None:
        client._api_client = api.client()
    if storage is not None:
        client._transfer_client = storage.client()
    return client


def etag_of(data):
    return '"%s"' % hashlib.md5(data).hexdigest()


def sequence(*answers):
    """A handler answering with the given responses (or callables) in turn; the last one repeats."""
    answers = list(answers)
    lock = threading.Lock()

    def handler(request):
        with lock:
            a = answers.pop(0) if len(answers) > 1 else answers[0]
        return a(request) if callable(a) else a

    return handler


def store_ok(request):
    return httpx.Response(200, headers={"ETag": etag_of(request.content)})
