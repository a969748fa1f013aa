"""A scripted HTTP peer for WorkspaceClient tests (httpx's mock transport)."""

import hashlib
import io
import json
import stat
import threading
import zipfile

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


class FakeBed:
    """An in-process service and store: the workspace endpoints, presigning, parts and completion.

    Hosts: "api.test" answers the service calls, "store.test" the presigned PUTs. URLs carry a
    query ("?sig=...") as presigned URLs do. Tests change `fail` (a function of the request that
    may return a response to send instead) and read `log` (method, path, part number).
    """

    def __init__(self):
        self.lock = threading.Lock()
        self.uploads = {}      # upload id -> {part number: bytes}
        self.objects = {}      # sha -> bytes
        self.aborted = []
        self.completed = []
        self.log = []
        self.fail = lambda request: None
        self.create_reply = None   # a dict to answer create with instead of a new upload
        self.presign_drop = set()  # part numbers left out of batch presign replies
        self.presign_null = False
        self.manifest_reply = {}
        self.next_id = 0
        self.api_bodies = []

    def __call__(self, request):
        body = request.read()
        with self.lock:
            pn = request.url.params.get("part")
            self.log.append((request.method, request.url.raw_path.decode().split("?")[0], int(pn) if pn else None))
        override = self.fail(request)
        if override is not None:
            return override
        if request.url.host == "store.test":
            return self.store(request, body)
        data = json.loads(body) if body else None
        with self.lock:
            self.api_bodies.append((request.url.path, data))
        return self.api(request.url.path, data)

    def client(self):
        return httpx.Client(transport=httpx.MockTransport(self))

    def attach(self, ws_client):
        ws_client._api_client = self.client()
        ws_client._transfer_client = self.client()
        return ws_client

    # -- service -------------------------------------------------------------
    def api(self, path, data):
        if path.endswith("/workspace/manifest"):
            return httpx.Response(200, content=json.dumps(self.manifest_reply).encode())
        if path.endswith("/workspace/uploads/complete"):
            return httpx.Response(200, json={"done": True})
        if path == "/mp/create":
            if self.create_reply is not None:
                return httpx.Response(200, json=self.create_reply)
            with self.lock:
                self.next_id += 1
                uid = f"up{self.next_id}"
                self.uploads[uid] = {}
            return httpx.Response(200, json={"upload_id": uid})
        if path == "/mp/presign":
            uid = data["upload_id"]
            if self.presign_null:
                return httpx.Response(200, json={"urls": None})
            single = len(data["part_numbers"]) == 1
            urls = {str(n): f"http://store.test/{uid}/{data['sha']}?part={n}&sig=s3cr3t"
                    for n in data["part_numbers"] if single or n not in self.presign_drop}
            return httpx.Response(200, json={"urls": urls})
        if path == "/mp/complete":
            return self.complete(data)
        if path == "/mp/abort":
            with self.lock:
                self.aborted.append(data["upload_id"])
                self.uploads.pop(data["upload_id"], None)
            return httpx.Response(200, json={})
        if path == "/blobs/presign":
            return httpx.Response(200, json={"urls": {s: f"http://store.test/blob/{s}?sig=s3cr3t" for s in data["shas"]}})
        return httpx.Response(404, json={"detail": "no route " + path})

    def complete(self, data):
        with self.lock:
            parts = self.uploads.get(data["upload_id"])
            if parts is None:
                return httpx.Response(404, text="NoSuchUpload")
            numbers = [p["PartNumber"] for p in data["parts"]]
            if numbers != list(range(1, len(numbers) + 1)):
                return httpx.Response(400, text="InvalidPartOrder")
            for p in data["parts"]:
                stored = parts.get(p["PartNumber"])
                if stored is None or hashlib.md5(stored).hexdigest() != p["ETag"]:
                    return httpx.Response(400, text="InvalidPart")
            self.objects[data["sha"]] = b"".join(parts[n] for n in numbers)
            self.completed.append(data)
            del self.uploads[data["upload_id"]]
        return httpx.Response(200, json={})

    # -- store ---------------------------------------------------------------
    def store(self, request, body):
        segs = request.url.path.strip("/").split("/")
        if segs[0] == "blob":
            with self.lock:
                self.objects[segs[1]] = body
            return httpx.Response(200, headers={"ETag": etag_of(body)})
        uid, pn = segs[0], int(request.url.params["part"])
        with self.lock:
            if uid not in self.uploads:
                return httpx.Response(404, text="<Error><Code>NoSuchUpload</Code></Error>")
            self.uploads[uid][pn] = body
        return httpx.Response(200, headers={"ETag": etag_of(body)})

    def parts_put(self):
        return [pn for (m, p, pn) in self.log if m == "PUT" and pn is not None]


ENDPOINTS = {"create_endpoint": "/mp/create", "presign_parts_endpoint": "/mp/presign",
             "complete_endpoint": "/mp/complete", "abort_endpoint": "/mp/abort"}


# -- output archives ----------------------------------------------------------

def zip_of(entries):
    """A zip archive of {name: bytes}, or of (ZipInfo or name, bytes) pairs, as raw bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in (entries.items() if isinstance(entries, dict) else entries):
            zf.writestr(name, data)
    return buf.getvalue()


def symlink_entry(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return (info, target)


# Archives no unpacking may write: (the entry refused, the entries after a harmless first one).
HOSTILE = [
    ("../evil", [("../evil", b"x")]),
    ("/abs", [("/abs", b"x")]),
    ("a/../../b", [("a/../../b", b"x")]),
    ("\\x", [("\\x", b"x")]),
    ("a\\..\\..\\b", [("a\\..\\..\\b", b"x")]),
    ("C:/win", [("C:/win", b"x")]),
    ("c:x", [("c:x", b"x")]),
    ("link", [symlink_entry("link", b"/etc/passwd")]),
    ("model/link", [("model/a", b"x"), symlink_entry("model/link", b"../../..")]),
    ("dup.txt", [("dup.txt", b"1"), ("dup.txt", b"2")]),
    ("d/./f", [("d/f", b"1"), ("d/./f", b"2")]),
    ("x/", [("x", b"file"), ("x/", b"")]),
    ("other/", [("model/a", b"x"), ("other/", b"")]),  # beside the top folder
    (".", [("./", b""), (".", b"x")]),  # a file entry naming the target itself
]


def swap_when_read(monkeypatch, member, swap):
    """Runs `swap` at the first read of `member`'s stream: while the unpacking is writing that member, on
    every run, whatever the unpacker does between members."""
    real_open = zipfile.ZipFile.open

    def opening(self, name, *args, **kwargs):
        stream = real_open(self, name, *args, **kwargs)
        if getattr(name, "filename", name) != member:
            return stream
        real_read = stream.read

        def read(*a):
            if swap:
                swap.pop()()
            return real_read(*a)

        stream.read = read
        return stream

    swap = [swap]
    monkeypatch.setattr(zipfile.ZipFile, "open", opening)


def acks(bed, job):
    """How many times the job's outputs were acknowledged."""
    return bed.service.job_state(job)["acks"]


def listing(root):
    """Every path below `root`, relative and sorted."""
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))
