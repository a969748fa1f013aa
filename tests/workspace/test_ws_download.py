"""Output download against an in-process service and store: the endpoints, the resumable
download's protocol, download_outputs and the unpacking of directory artifacts."""

import errno
import hashlib
import os
import pathlib
import subprocess
import sys
import threading
import time
import zipfile

import httpx
import pytest
from hypothesis import HealthCheck, event, given, settings, strategies as st

from tests.workspace.transfer_fakes import HOSTILE, Peer, attach, sequence, zip_of


def blob(n, seed=3):
    return bytes((i * 31 + seed) % 251 for i in range(n))


class Body(httpx.SyncByteStream):
    """A streamed body in pieces, as a real connection delivers it."""

    def __init__(self, data, piece=1500):
        self.data, self.piece = data, piece

    def __iter__(self):
        for i in range(0, len(self.data), self.piece):
            yield self.data[i:i + self.piece]


class Store:
    """Objects served by path, with the store's answers to Range: 206 with Content-Range, or
    416 with "bytes */size" at or past the end. `fault(request)` may answer instead."""

    def __init__(self, objects=None):
        self.objects = dict(objects or {})
        self.fault = lambda request: None
        self.ranges = []
        self.paths = []

    def __call__(self, request):
        self.ranges.append(request.headers.get("Range"))
        self.paths.append(request.url.path)
        answer = self.fault(request)
        if answer is not None:
            return answer
        data = self.objects.get(request.url.path)
        if data is None:
            return httpx.Response(404, text="NoSuchKey")
        rng = request.headers.get("Range")
        if rng:
            start = int(rng[len("bytes="):-1])
            if start >= len(data):
                return httpx.Response(416, headers={"Content-Range": f"bytes */{len(data)}"})
            return httpx.Response(206, stream=Body(data[start:]),
                                  headers={"Content-Range": f"bytes {start}-{len(data) - 1}/{len(data)}"})
        return httpx.Response(200, stream=Body(data))


class Service:
    """The output endpoints plus a store on host store.test."""

    def __init__(self, artifacts=(), store=None):
        self.artifacts = list(artifacts)
        self.store = store or Store()
        self.acks = 0
        self.manifest_status = 200
        self.manifest = None  # a reply to send instead of {"artifacts": [...]}
        self.paths = []

    def __call__(self, request):
        if request.url.host == "store.test":
            return self.store(request)
        self.paths.append(request.url.raw_path.decode())
        if request.url.path.endswith("/outputs/ack"):
            self.acks += 1
            return httpx.Response(200, json={"status": "acknowledged"})
        if self.manifest_status != 200:
            return httpx.Response(self.manifest_status, json={"detail": "x"})
        if self.manifest is not None:
            return httpx.Response(200, json=self.manifest)
        return httpx.Response(200, json={"artifacts": self.artifacts})

    def offer(self, name, data, *, is_directory=False, sha=True, **extra):
        self.store.objects["/" + name] = data
        rec = {"relpath": name, "download_url": f"http://store.test/{name}?X-Amz-Signature=s3cr3t",
               "is_directory": is_directory}
        if sha:
            rec["sha256"] = hashlib.sha256(data).hexdigest()
        rec.update(extra)
        self.artifacts.append(rec)
        return rec


@pytest.fixture
def svc():
    return Service()


@pytest.fixture
def client(ws, svc):
    c = ws.WorkspaceClient("http://api.test", "key")
    c._api_client = httpx.Client(transport=httpx.MockTransport(svc))
    c._transfer_client = httpx.Client(transport=httpx.MockTransport(svc))
    yield c
    c.close()


def tree(root):
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))


# ---------------------------------------------------------------------------
# Endpoints
# ---------------------------------------------------------------------------

def test_outputs_manifest_and_ack_requests(ws):
    peer = Peer(lambda r: httpx.Response(200, json={"artifacts": [1]}))
    c = attach(ws.WorkspaceClient("http://api.test/", "k"), api=peer)
    assert c.get_outputs_manifest("a/b ..") == {"artifacts": [1]}
    assert c.ack_outputs("..") is None
    get, ack = peer.requests
    assert (get.method, get.url.raw_path) == ("GET", b"/v1/jobs/a%2Fb%20../outputs/manifest")
    assert (ack.method, ack.url.raw_path) == ("POST", b"/v1/jobs/%2E%2E/outputs/ack")
    for r in (get, ack):
        assert r.headers["Authorization"] == "Bearer k"
        assert r.headers["Content-Type"] == "application/json"
    assert peer.bodies[1] == b""


@pytest.mark.parametrize("answer, expected", [
    (httpx.Response(404, text="no"), {"artifacts": []}),
    (httpx.Response(200, content=b"null"), None),
])
def test_outputs_manifest_replies(ws, answer, expected):
    c = attach(ws.WorkspaceClient("http://api.test", "k"), api=Peer(lambda r: answer))
    assert c.get_outputs_manifest("j") == expected


@pytest.mark.parametrize("answer, error, text", [
    (httpx.Response(500, text="x"), httpx.HTTPStatusError, "500"),
    (httpx.Response(200, json=[1]), TypeError, "Expected dict, got list"),
    (httpx.Response(200, content=b"<html>"), ValueError, ""),
])
def test_outputs_manifest_failures(ws, answer, error, text):
    c = attach(ws.WorkspaceClient("http://api.test", "k"), api=Peer(lambda r: answer))
    with pytest.raises(error, match=text or None):
        c.get_outputs_manifest("j")


@pytest.mark.parametrize("handler", [
    lambda r: httpx.Response(500),
    lambda r: (_ for _ in ()).throw(httpx.ConnectError("refused")),
])
def test_ack_never_raises_for_the_request(ws, handler):
    c = attach(ws.WorkspaceClient("http://api.test", "k"), api=Peer(handler))
    assert c.ack_outputs("j") is None


@pytest.mark.parametrize("call", [
    lambda c: c.ack_outputs(1),
    lambda c: c.get_outputs_manifest(None),
    lambda c: c.download_artifact(b"http://x"),
    lambda c: c.download_artifact_to_file(1, "dest"),
])
def test_text_arguments_are_checked_before_any_request(ws, call):
    peer = Peer()
    c = attach(ws.WorkspaceClient("http://api.test", "k"), api=peer, storage=peer)
    with pytest.raises(TypeError, match="Argument '.*' has incorrect type"):
        call(c)
    assert peer.requests == []


def test_download_artifact_whole_body_without_credentials(ws):
    peer = Peer(lambda r: httpx.Response(200, content=b"abc"))
    c = attach(ws.WorkspaceClient("http://api.test", "k"), storage=peer)
    assert c.download_artifact("http://store.test/x?sig=1") == b"abc"
    assert "Authorization" not in peer.requests[0].headers


def test_context_exit_closes_both_pools_and_propagates(ws):
    c = attach(ws.WorkspaceClient("http://api.test", "k"), api=Peer(), storage=Peer())
    pools = (c._api_client, c._transfer_client)
    with pytest.raises(KeyError):
        with c as same:
            assert same is c
            raise KeyError("inside")
    assert c._api_client is None and c._transfer_client is None
    assert all(p.is_closed for p in pools)


# ---------------------------------------------------------------------------
# Resumable download
# ---------------------------------------------------------------------------

URL = "http://store.test/obj?X-Amz-Signature=s3cr3t"
DATA = blob(5000)


@pytest.fixture
def store(svc):
    svc.store.objects["/obj"] = DATA
    return svc.store


@pytest.mark.parametrize("have, sent_range", [
    (None, None),          # no partial file
    (b"", None),           # an empty one
    (DATA[:1234], "bytes=1234-"),
    (DATA, "bytes=5000-"),  # complete: the store answers 416 */5000
])
def test_resume_from_the_partial_file(client, store, tmp_path, have, sent_range):
    dest = tmp_path / "obj.part"
    if have is not None:
        dest.write_bytes(have)
    client.download_artifact_to_file(URL, dest)
    assert dest.read_bytes() == DATA
    assert store.ranges == [sent_range]


def test_store_that_ignores_range_rewrites_from_zero(client, store, tmp_path):
    store.fault = lambda r: httpx.Response(200, stream=Body(DATA))
    dest = tmp_path / "obj.part"
    dest.write_bytes(DATA[:100])
    client.download_artifact_to_file(URL, dest)
    assert dest.read_bytes() == DATA


# The store must confirm where the partial file stands, else it is downloaded again from 0.
@pytest.mark.parametrize("have, first_answer", [
    (DATA[:100], httpx.Response(206, stream=Body(DATA[50:]), headers={"Content-Range": "bytes 50-4999/5000"})),
    (DATA[:100], httpx.Response(206, stream=Body(DATA[100:]))),  # no Content-Range at all
    (b"x" * 6000, None),  # stale larger file: 416 names 5000, not 6000
    (b"x" * 100, httpx.Response(416, headers={"Content-Range": "bytes */5000"})),
    (b"x" * 100, httpx.Response(416)),
])
def test_unconfirmed_partial_file_starts_over(client, store, tmp_path, have, first_answer):
    dest = tmp_path / "obj.part"
    dest.write_bytes(have)
    if first_answer is not None:
        store.fault = sequence(first_answer, lambda r: None)
    client.download_artifact_to_file(URL, dest)
    assert dest.read_bytes() == DATA
    assert store.ranges == [f"bytes={len(have)}-", None]


class Watched(Body):
    """A body that notes the partial file's (size, ctime) when its first piece is asked for,
    after the download made the file ready for it and before any byte is written."""

    def __init__(self, data, path, seen):
        super().__init__(data)
        self.path, self.seen = path, seen

    def __iter__(self):
        st = os.stat(self.path)
        self.seen.append((st.st_size, st.st_ctime_ns))
        yield from super().__iter__()


OBJECT = blob(20_000)


# The partial file is truncated only when it holds bytes to drop: truncating an
# empty file is no free no-op (ext4 writes a file truncated to zero and
# written again out to disk when it is closed, inside the call).
@pytest.mark.parametrize("how, have, answer, kept", [
    ("download_outputs", None, "200", "all"),      # a fresh download: the file made for it is left alone
    ("download_outputs", b"", "200", "all"),       # an empty one left before
    ("direct", b"", "200", "all"),
    ("download_outputs", OBJECT[:1234], "206", "all"),  # resumed: kept as it is
    ("direct", OBJECT[:1234], "206", "all"),
    ("download_outputs", OBJECT[:1234], "200", "nothing"),  # the store ignored the range: started over
    ("direct", OBJECT[:1234], "200", "nothing"),
    ("download_outputs", b"x" * 30_000, "416", "nothing"),  # larger than the object: started over
])
def test_the_partial_file_is_truncated_only_when_it_holds_bytes(ws, client, svc, tmp_path, how, have, answer, kept):
    svc.offer("m", OBJECT)
    out = tmp_path / "out"
    out.mkdir()
    part = out / "m.part"
    if have is not None:
        part.write_bytes(have)
    at_request, at_body = [], []

    def answer_with(request):
        st = os.stat(part)
        at_request.append((st.st_size, st.st_ctime_ns))
        # Past the granularity of the file system's clock: a change made to the
        # file from now on shows in its ctime.
        time.sleep(0.05)
        rng = request.headers.get("Range")
        if rng and answer == "206":
            start = int(rng[len("bytes="):-1])
            return httpx.Response(206, stream=Watched(OBJECT[start:], part, at_body),
                                  headers={"Content-Range": f"bytes {start}-{len(OBJECT) - 1}/{len(OBJECT)}"})
        if rng and answer == "416":
            return httpx.Response(416, headers={"Content-Range": f"bytes */{len(OBJECT)}"})
        return httpx.Response(200, stream=Watched(OBJECT, part, at_body))

    svc.store.fault = answer_with
    if how == "direct":
        client.download_artifact_to_file(svc.artifacts[0]["download_url"], part)
        assert part.read_bytes() == OBJECT
    else:
        assert ws.download_outputs("job", client, output_dir=out) == [out / "m"]
        assert (out / "m").read_bytes() == OBJECT
    before, after = at_request[-1], at_body[-1]
    if kept == "all":
        assert after == before
    else:
        assert before[0] == len(have) and after[0] == 0


def test_416_without_partial_file_is_raised_at_once(client, store, tmp_path, waits):
    store.fault = lambda r: httpx.Response(416)
    with pytest.raises(httpx.HTTPStatusError, match="416"):
        client.download_artifact_to_file(URL, tmp_path / "d")
    assert waits == [] and len(store.ranges) == 1


class CutStream(httpx.SyncByteStream):
    def __init__(self, data, cut):
        self.data, self.cut = data, cut

    def __iter__(self):
        yield self.data[:self.cut]
        raise httpx.RemoteProtocolError("peer closed connection without sending complete message body")


def test_transient_failure_mid_body_keeps_bytes_and_resumes(client, store, tmp_path, waits):
    # Every byte that arrived is kept, also the part of a chunk not yet full.
    store.fault = sequence(lambda r: httpx.Response(200, stream=CutStream(DATA, 2000)), lambda r: None)
    dest = tmp_path / "obj.part"
    client.download_artifact_to_file(URL, dest)
    assert dest.read_bytes() == DATA
    assert store.ranges == [None, "bytes=2000-"]
    assert waits == [0]


@pytest.mark.parametrize("status, tries", [(503, 5), (429, 5), (404, 1), (403, 1), (302, 1)])
def test_retries_only_transient_statuses(ws, client, store, tmp_path, waits, status, tries):
    store.fault = lambda r: httpx.Response(status, headers={"Location": "http://elsewhere.test/"})
    with pytest.raises(httpx.HTTPStatusError) as err:
        client.download_artifact_to_file(URL, tmp_path / "d")
    assert len(store.ranges) == tries
    assert waits == list(range(tries - 1))
    # The presigned URL's signature never reaches the message.
    assert "s3cr3t" not in str(err.value)


def test_attempt_budget_is_read_at_the_call(ws, client, store, tmp_path, waits, monkeypatch):
    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", 2)
    store.fault = lambda r: httpx.Response(500)
    with pytest.raises(httpx.HTTPStatusError):
        client.download_artifact_to_file(URL, tmp_path / "d")
    assert len(store.ranges) == 2


def test_progress_gets_each_chunk_and_its_failures_are_ignored(ws, client, store, tmp_path, monkeypatch):
    monkeypatch.setattr(ws, "_DOWNLOAD_CHUNK_BYTES", 1024)
    seen = []

    def progress(n):
        seen.append(n)
        raise ValueError("progress bar broke")

    dest = tmp_path / "d"
    client.download_artifact_to_file(URL, dest, on_progress=progress)
    assert dest.read_bytes() == DATA
    assert seen == [1024] * 4 + [904]


def test_interrupt_in_progress_propagates_without_retry(client, store, tmp_path, waits):
    def progress(n):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        client.download_artifact_to_file(URL, tmp_path / "d", on_progress=progress)
    assert waits == [] and len(store.ranges) == 1


def test_unwritable_destination_is_not_retried(client, store, tmp_path, waits):
    with pytest.raises(FileNotFoundError):
        client.download_artifact_to_file(URL, tmp_path / "missing" / "d")
    assert waits == []


# ---------------------------------------------------------------------------
# download_outputs
# ---------------------------------------------------------------------------

def test_places_files_and_directories_and_acknowledges(ws, client, svc, tmp_path):
    svc.offer("model.bin", blob(3000))
    svc.offer("logs/run.txt", b"log")
    svc.offer("ckpt", zip_of({"ckpt/a.bin": b"A", "ckpt/sub/b.txt": b"B"}), is_directory=True)
    svc.artifacts.append({"relpath": "skipped.txt", "download_url": ""})
    calls = []
    out = tmp_path / "out"
    paths = ws.download_outputs("job", client, output_dir=out, on_file=lambda a, n, t: calls.append((a["relpath"], t)))
    assert paths == [out / "model.bin", out / "logs/run.txt", out / "ckpt"]
    assert tree(out) == ["ckpt", "ckpt/a.bin", "ckpt/sub", "ckpt/sub/b.txt", "logs", "logs/run.txt", "model.bin"]
    assert (out / "model.bin").read_bytes() == blob(3000)
    assert sorted(calls) == [("ckpt", 4), ("logs/run.txt", 4), ("model.bin", 4)]
    assert svc.acks == 1


def test_existing_target_file_is_replaced(ws, client, svc, tmp_path):
    svc.offer("f", b"new")
    (tmp_path / "f").write_bytes(b"old contents")
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert (tmp_path / "f").read_bytes() == b"new"


def test_without_output_dir_paths_are_relative_to_the_current_directory(ws, client, svc, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    svc.offer("a/b.txt", b"x", save_to="c/d.txt")
    assert [str(p) for p in ws.download_outputs("job", client)] == ["c/d.txt"]
    assert (tmp_path / "c/d.txt").read_bytes() == b"x"


@pytest.mark.parametrize("manifest", [{"status": 404}, {"artifacts": []}, {"artifacts": None}, {}])
def test_no_artifacts_still_acknowledged(ws, client, svc, tmp_path, manifest):
    if "status" in manifest:
        svc.manifest_status = 404
    else:
        svc.manifest = manifest
    assert ws.download_outputs("job", client, output_dir=tmp_path) == []
    assert svc.acks == 1


def test_manifest_failures(ws, client, svc, tmp_path):
    svc.manifest_status = 500
    with pytest.raises(httpx.HTTPStatusError):
        ws.download_outputs("job", client, output_dir=tmp_path)
    svc.manifest_status = 200
    svc.artifacts = {"a": 1}
    with pytest.raises(TypeError, match="Expected list, got dict"):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert svc.acks == 0


@pytest.mark.parametrize("kwargs, error", [
    ({"job_id": 5}, "Argument 'job_id' has incorrect type \\(expected str, got int\\)"),
    ({"max_workers": "4"}, "Argument 'max_workers' has incorrect type \\(expected int, got str\\)"),
])
def test_argument_checks(ws, client, svc, kwargs, error):
    args = {"job_id": "job", **kwargs}
    with pytest.raises(TypeError, match=error):
        ws.download_outputs(args.pop("job_id"), client, **args)
    assert svc.paths == []


@pytest.mark.parametrize("max_workers, artifacts, workers", [
    (None, 20, 8), (0, 20, 8), (100, 3, 3), (-2, 5, 1), (2.7, 5, 2),
])
def test_worker_count(ws, client, svc, tmp_path, monkeypatch, max_workers, artifacts, workers):
    import concurrent.futures
    sizes = []
    real = concurrent.futures.ThreadPoolExecutor

    def spy(max_workers=None, **kw):
        sizes.append(max_workers)
        return real(max_workers=max_workers, **kw)

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", spy)
    for i in range(artifacts):
        svc.offer(f"f{i}", b"%d" % i)
    ws.download_outputs("job", client, output_dir=tmp_path, max_workers=max_workers)
    assert sizes == [workers]


@pytest.mark.parametrize("save_to", [
    "/abs", "\\x", "../x", "a/../../b", "a/..", ".", "./", "",
])
def test_unsafe_destinations_are_refused_before_any_request(ws, client, svc, tmp_path, save_to):
    svc.offer("ok.bin", b"fine")
    svc.offer("bad", b"evil", save_to=save_to, relpath=save_to or ".")
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(RuntimeError, match="Unsafe output path: "):
        ws.download_outputs("job", client, output_dir=out)
    assert svc.store.paths == ["/ok.bin"]
    assert tree(tmp_path) == ["out", "out/ok.bin"]
    assert svc.acks == 0


def test_unsafe_destination_message_names_it(ws, client, svc, tmp_path):
    svc.offer("bad", b"evil", save_to="../../etc/x")
    with pytest.raises(RuntimeError) as err:
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert str(err.value) == "Unsafe output path: ../../etc/x"


def test_link_inside_output_dir_leading_out_is_refused(ws, client, svc, tmp_path):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    (out / "link").symlink_to(elsewhere)
    (out / "self").symlink_to(out)
    svc.offer("a", b"x", save_to="link/a")
    svc.offer("b", b"y", save_to="self")
    with pytest.raises(RuntimeError, match="Unsafe output path: ") as err:
        ws.download_outputs("job", client, output_dir=out)
    assert list(elsewhere.iterdir()) == []
    assert (out / "self").is_symlink()
    assert svc.acks == 0


def test_output_dir_that_is_a_link_is_followed(ws, client, svc, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "out").symlink_to(real)
    svc.offer("d/f", b"x")
    assert ws.download_outputs("job", client, output_dir=tmp_path / "out") == [tmp_path / "out/d/f"]
    assert (real / "d/f").read_bytes() == b"x"


@pytest.mark.parametrize("first, second", [
    ({"relpath": "a/b"}, {"relpath": "a/b"}),
    ({"relpath": "x", "save_to": "a/b"}, {"relpath": "a//b/"}),
    ({"relpath": "a/b"}, {"relpath": "y", "save_to": "./a/b"}),
    # one artifact's destination is the other's partial file
    ({"relpath": "a.part"}, {"relpath": "a"}),
    ({"relpath": "a"}, {"relpath": "y", "save_to": "./a.part"}),
])
def test_two_artifacts_with_one_destination_are_refused_first(ws, client, svc, tmp_path, first, second):
    svc.offer("one", b"1", **first)
    svc.offer("two", b"2", **second)
    with pytest.raises(RuntimeError, match="share the destination"):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert svc.store.ranges == [] and svc.acks == 0


def test_digest_mismatch_deletes_the_part_and_acknowledges_nothing(ws, client, svc, tmp_path):
    good = blob(100)
    svc.offer("ok", good)
    svc.offer("bad", b"payload", sha256=hashlib.sha256(b"other").hexdigest())
    svc.offer("upper", b"u", sha256=hashlib.sha256(b"u").hexdigest().upper())
    with pytest.raises(RuntimeError, match=r"Checksum mismatch for output (bad|upper): expected \w{12}, got \w{12}$"):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert tree(tmp_path) == ["ok"]  # no .part left, the good artifact placed
    assert svc.acks == 0


def test_one_failing_artifact_lets_the_others_finish(ws, client, svc, tmp_path, waits):
    done = threading.Event()
    svc.offer("slow", b"s")
    svc.offer("gone", b"g")
    svc.store.objects.pop("/gone")

    def slow(request):
        if request.url.path == "/slow":
            done.wait(5)
        return None

    svc.store.fault = slow
    placed = []
    t = threading.Timer(0.3, done.set)
    t.start()
    with pytest.raises(httpx.HTTPStatusError, match="404"):
        ws.download_outputs("job", client, output_dir=tmp_path, on_file=lambda a, n, tot: placed.append(a["relpath"]))
    t.join()
    assert placed == ["slow"] and (tmp_path / "slow").exists()
    assert svc.acks == 0


def test_failed_download_keeps_the_part_and_next_call_resumes(ws, client, svc, tmp_path, waits, monkeypatch):
    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", 1)
    data = blob(4000)
    svc.offer("m.bin", data)
    svc.store.fault = sequence(lambda r: httpx.Response(200, stream=CutStream(data, 1600)), lambda r: None)
    with pytest.raises(httpx.RemoteProtocolError):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert (tmp_path / "m.bin.part").read_bytes() == data[:1600]
    assert svc.acks == 0
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert svc.store.ranges == [None, "bytes=1600-"]
    assert tree(tmp_path) == ["m.bin"] and (tmp_path / "m.bin").read_bytes() == data
    assert svc.acks == 1


def test_records_that_are_not_dicts_fail_in_their_job(ws, client, svc, tmp_path):
    svc.offer("ok", b"x")
    svc.artifacts.append(["not", "a", "dict"])
    with pytest.raises(TypeError, match="Argument 'art' has incorrect type \\(expected dict, got list\\)"):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert (tmp_path / "ok").exists()


def test_record_without_destination_is_refused(ws, client, svc, tmp_path):
    svc.artifacts.append({"download_url": "http://store.test/x"})
    with pytest.raises(RuntimeError, match="names no destination"):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert svc.store.ranges == []


def test_on_file_failures_are_swallowed(ws, client, svc, tmp_path):
    svc.offer("a", b"1")
    svc.offer("b", b"2")

    def on_file(art, count, total):
        raise ValueError("callback broke")

    assert len(ws.download_outputs("job", client, output_dir=tmp_path, on_file=on_file)) == 2
    assert svc.acks == 1


# ---------------------------------------------------------------------------
# Unpacking
# ---------------------------------------------------------------------------

def extract(ws, tmp_path, entries, target="out/model"):
    z = tmp_path / "a.zip"
    z.write_bytes(zip_of(entries) if not isinstance(entries, bytes) else entries)
    ws._extract_output_zip(z, tmp_path / target)
    return tmp_path / "out"


@pytest.mark.parametrize("entries, files", [
    ({"model/a.bin": b"a", "model/sub/b.txt": b"b"}, ["model", "model/a.bin", "model/sub", "model/sub/b.txt"]),
    ({"a.bin": b"a", "sub/b.txt": b"b"}, ["model", "model/a.bin", "model/sub", "model/sub/b.txt"]),
    ({"model/a.bin": b"a", "other.txt": b"o"}, ["model", "model/model", "model/model/a.bin", "model/other.txt"]),
    ({"d1/": b"", "d2/x/": b""}, ["model", "model/d1", "model/d2", "model/d2/x"]),
])
def test_single_top_folder_rule(ws, tmp_path, entries, files):
    assert tree(extract(ws, tmp_path, entries)) == files


@pytest.mark.parametrize("bad, entries", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_archives_are_refused_before_writing(ws, tmp_path, bad, entries):
    entries = [("ok.txt" if not str(entries[0][0]).startswith("model") else "model/ok.txt", b"fine")] + entries
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about the duplicates it writes
        data = zip_of(entries)
    with pytest.raises(RuntimeError) as err:
        extract(ws, tmp_path, data)
    assert str(err.value) == "Unsafe output zip entry: " + bad
    assert tree(tmp_path) == ["a.zip", "out", "out/model"]


def test_entry_through_an_existing_link_is_refused(ws, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    target = tmp_path / "out/model"
    target.mkdir(parents=True)
    (target / "sub").symlink_to(outside)
    (target / "f").symlink_to(outside / "f")
    for name in ("sub/x", "f"):
        z = tmp_path / "a.zip"
        z.write_bytes(zip_of({name: b"x"}))
        with pytest.raises(RuntimeError, match="Unsafe output zip entry: " + name) as err:
            ws._extract_output_zip(z, target)
        assert isinstance(err.value.__cause__, ValueError)
    assert list(outside.iterdir()) == []


def test_link_that_stays_inside_is_followed(ws, tmp_path):
    target = tmp_path / "out/model"
    (target / "real").mkdir(parents=True)
    (target / "alias").symlink_to(target / "real")
    z = tmp_path / "a.zip"
    z.write_bytes(zip_of({"alias/x": b"x", "y": b"y"}))
    ws._extract_output_zip(z, target)
    assert (target / "real/x").read_bytes() == b"x"


def unpacked(root):
    """{relative path: bytes, or None for a directory} below `root`."""
    return {p.relative_to(root).as_posix(): (None if p.is_dir() else p.read_bytes()) for p in root.rglob("*")}


_piece = st.sampled_from(["a", "b", "model", "a\\b", "x.txt"])


def _name(top, pieces, seps, is_dir):
    """pieces joined by separators zipfile reads alike ("/", "//", "/./"), under "model/" when `top`."""
    name = pieces[0] + "".join(s + p for s, p in zip(seps, pieces[1:]))
    return ("model/" if top else "") + name + ("/" if is_dir else "")


_entry_name = st.builds(_name, st.booleans(), st.lists(_piece, min_size=1, max_size=3),
                        st.lists(st.sampled_from(["/", "//", "/./"]), min_size=2, max_size=2), st.booleans())


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(entries=st.lists(st.tuples(_entry_name, st.binary(max_size=40)), min_size=1, max_size=6,
                        unique_by=lambda e: tuple(c for c in e[0].replace("\\", "/").split("/") if c not in ("", "."))))
def test_members_land_where_zipfile_puts_them(ws, tmp_path_factory, entries):
    # zipfile's own extraction of the same archive is the reference for every entry it accepts.
    tmp = tmp_path_factory.mktemp("cmp")
    archive = tmp / "a.zip"
    archive.write_bytes(zip_of(entries))
    ours, theirs = tmp / "ours/model", tmp / "theirs/model"
    files = [n for n, _ in entries if not n.endswith("/")]
    top = bool(files) and all(n.startswith("model/") for n in files)
    try:
        ws._extract_output_zip(archive, ours)
        our_error = None
    except RuntimeError as exc:
        assert str(exc).startswith("Unsafe output zip entry: ")
        event("refused")
        return  # refused before anything was written; not zipfile's business
    except OSError as exc:
        our_error = exc
    theirs.mkdir(parents=True)
    try:
        with zipfile.ZipFile(archive) as zf:
            zf.extractall(theirs.parent if top else theirs)
        their_error = None
    except OSError as exc:
        their_error = exc
    assert (our_error is None) == (their_error is None), (our_error, their_error)
    event("both failed" if our_error else "compared")
    if our_error is None:
        assert unpacked(ours) == unpacked(theirs)


def test_corrupt_archive_in_download_outputs_keeps_the_part(ws, client, svc, tmp_path):
    good = zip_of({"a.txt": b"a" * 100})
    # The central directory's signature destroyed: zipfile cannot read the archive.
    svc.offer("d", good.replace(b"PK\x05\x06", b"XX\x05\x06"), is_directory=True)
    with pytest.raises(zipfile.BadZipFile):
        ws.download_outputs("job", client, output_dir=tmp_path / "out")
    assert tree(tmp_path) == ["out", "out/d.part"]
    assert svc.acks == 0


def test_hostile_archive_in_download_outputs_keeps_the_part(ws, client, svc, tmp_path):
    svc.offer("d", zip_of({"ok": b"1", "../../evil": b"x"}), is_directory=True)
    with pytest.raises(RuntimeError, match=r"Unsafe output zip entry: \.\./\.\./evil"):
        ws.download_outputs("job", client, output_dir=tmp_path / "out")
    assert tree(tmp_path) == ["out", "out/d", "out/d.part"]
    assert svc.acks == 0


def test_content_coded_object_is_kept_as_stored(ws, client, svc, tmp_path):
    # An object stored with Content-Encoding: gzip: its digest, and every Range offset, count the
    # stored bytes, so those are what lands on disk.
    import gzip

    stored = gzip.compress(b"log line\n" * 2000)
    svc.offer("logs.gz", stored)
    svc.store.fault = lambda r: httpx.Response(200, stream=Body(stored), headers={"Content-Encoding": "gzip"})
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert (tmp_path / "logs.gz").read_bytes() == stored
    assert svc.acks == 1


def plant(kind, path, outside):
    """Puts something that is not a plain file of its own at `path`."""
    if kind == "link to a file outside":
        path.symlink_to(outside)
    elif kind == "dangling link":
        path.symlink_to(outside.parent / "not-yet")
    elif kind == "second name of a file outside":
        os.link(outside, path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
        (path / "inner").write_bytes(b"i")
    elif kind == "empty directory":
        path.mkdir()


PLANTED = ["link to a file outside", "dangling link", "second name of a file outside", "fifo", "empty directory"]


@pytest.mark.parametrize("kind", ["fifo", "empty directory"])
def test_the_download_never_writes_through_what_sits_at_its_file(client, store, tmp_path, kind):
    # Called directly, the file named is the caller's: what is no regular file
    # there is refused before a request, and nothing it leads to changes.
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"precious")
    dest = tmp_path / "obj.part"
    plant(kind, dest, outside)
    with pytest.raises(OSError):
        client.download_artifact_to_file(URL, dest)
    assert store.ranges == []
    assert outside.read_bytes() == b"precious"
    assert not (tmp_path / "not-yet").exists()


@pytest.mark.parametrize("kind, lands_in", [
    ("link to a file outside", "outside.bin"),
    ("dangling link", "not-yet"),
])
@pytest.mark.parametrize("have", [0, 1234])
def test_a_direct_download_opens_the_callers_link_as_a_file(client, store, tmp_path, kind, lands_in, have):
    # The caller's own destination may be a link it made: it is written
    # through, as opening the path for writing does (and resumed from the
    # size of what it leads to).
    outside = tmp_path / "outside.bin"
    outside.write_bytes(DATA[:have])
    dest = tmp_path / "obj.part"
    plant(kind, dest, outside)
    if kind == "dangling link" and have:
        (tmp_path / "not-yet").write_bytes(DATA[:have])
    client.download_artifact_to_file(URL, dest)
    assert dest.is_symlink() and (tmp_path / lands_in).read_bytes() == DATA
    assert store.ranges == [f"bytes={have}-" if have else None]


@pytest.mark.parametrize("kind", PLANTED + ["directory"])
def test_planted_partial_file_is_removed_and_fetched_from_zero(ws, client, svc, tmp_path, kind):
    out, outside = tmp_path / "out", tmp_path / "outside.bin"
    out.mkdir()
    outside.write_bytes(b"precious")
    data = blob(3000)
    svc.offer("m", data)
    plant(kind, out / "m.part", outside)
    if kind == "directory":
        # A directory with something in it is not removed: the download fails, nothing lost.
        with pytest.raises(OSError):
            ws.download_outputs("job", client, output_dir=out)
        assert (out / "m.part/inner").read_bytes() == b"i" and svc.store.ranges == [] and svc.acks == 0
        return
    assert ws.download_outputs("job", client, output_dir=out) == [out / "m"]
    assert svc.store.ranges == [None]
    assert not (out / "m").is_symlink() and (out / "m").read_bytes() == data
    assert tree(out) == ["m"]
    assert outside.read_bytes() == b"precious" and os.stat(outside).st_nlink == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "outside.bin"]


@pytest.mark.parametrize("kind", ["link to a file outside", "second name of a file outside", "fifo"])
@pytest.mark.parametrize("moment", ["first create", "restart from zero"])
def test_plant_at_the_part_file_while_its_request_is_out(ws, client, svc, tmp_path, kind, moment):
    # Something takes the ".part" file's name while the GET is out: on the
    # first download (no partial file yet), and on one that starts over from
    # byte 0 (the store ignores the range of a partial file left before).
    # Nothing is written into it or through it, nor placed at the destination;
    # the next call clears it and fetches the artifact.
    out, outside = tmp_path / "out", tmp_path / "outside.bin"
    out.mkdir()
    outside.write_bytes(b"precious")
    data = blob(30_000)
    svc.offer("m", data)
    if moment == "restart from zero":
        (out / "m.part").write_bytes(b"\xee" * 1000)
    planted = []

    def plant_then_answer(request):
        if not planted:
            if os.path.lexists(out / "m.part"):
                os.unlink(out / "m.part")
            plant(kind, out / "m.part", outside)
            planted.append(request.headers.get("Range"))
        return httpx.Response(200, stream=Body(data))  # the whole object, whatever the range

    svc.store.fault = plant_then_answer
    with pytest.raises(OSError):
        ws.download_outputs("job", client, output_dir=out)
    assert planted == [None if moment == "first create" else "bytes=1000-"]
    assert not os.path.lexists(out / "m") and svc.acks == 0
    assert outside.read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "outside.bin"]
    svc.store.fault = lambda request: None
    assert ws.download_outputs("job", client, output_dir=out) == [out / "m"]
    assert (out / "m").read_bytes() == data and tree(out) == ["m"]
    assert outside.read_bytes() == b"precious" and os.stat(outside).st_nlink == 1


def test_link_at_the_destination_is_replaced_not_followed(ws, client, svc, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep").write_bytes(b"kept")
    (out / "m").symlink_to(out / "keep")  # leads inside: the path check lets it through
    svc.offer("m", b"new")
    ws.download_outputs("job", client, output_dir=out)
    assert not (out / "m").is_symlink() and (out / "m").read_bytes() == b"new"
    assert (out / "keep").read_bytes() == b"kept"


def swap_during_download(client, before=None, after=None):
    """Runs `before`/`after` around the client's own download, as a racing neighbour would."""
    real = client.download_artifact_to_file

    def racing(url, dest, **kw):
        if before:
            before()
        real(url, dest, **kw)
        if after:
            after()

    client.download_artifact_to_file = racing


def test_directory_swapped_for_a_link_while_downloading_leads_nowhere_else(ws, client, svc, tmp_path):
    out, outside = tmp_path / "out", tmp_path / "outside"
    (out / "sub").mkdir(parents=True)
    outside.mkdir()
    svc.offer("sub/x", b"data")

    def swap():
        (out / "sub").rename(out / "old")
        (out / "sub").symlink_to(outside)

    swap_during_download(client, before=swap)
    ws.download_outputs("job", client, output_dir=out)
    assert list(outside.iterdir()) == []
    assert (out / "old/x").read_bytes() == b"data"


def test_link_put_at_the_destination_before_the_rename_is_replaced(ws, client, svc, tmp_path):
    out, outside = tmp_path / "out", tmp_path / "outside.bin"
    out.mkdir()
    outside.write_bytes(b"precious")
    svc.offer("m", b"data")
    swap_during_download(client, after=lambda: (out / "m").symlink_to(outside))
    ws.download_outputs("job", client, output_dir=out)
    assert outside.read_bytes() == b"precious"
    assert not (out / "m").is_symlink() and (out / "m").read_bytes() == b"data"


def test_directory_target_swapped_for_a_link_is_not_unpacked(ws, client, svc, tmp_path):
    out, outside = tmp_path / "out", tmp_path / "outside"
    (out / "d").mkdir(parents=True)
    outside.mkdir()
    svc.offer("d", zip_of({"d/a.txt": b"a"}), is_directory=True)

    def swap():
        (out / "d").rmdir()
        (out / "d").symlink_to(outside)

    swap_during_download(client, after=swap)
    with pytest.raises(RuntimeError, match="Unsafe output path: d"):
        ws.download_outputs("job", client, output_dir=out)
    assert list(outside.iterdir()) == [] and svc.acks == 0


@pytest.mark.parametrize("first, second", [
    ({"relpath": "d", "is_directory": True}, {"relpath": "d/x"}),     # inside a directory artifact
    ({"relpath": "d/x"}, {"relpath": "d", "is_directory": True}),     # the same, other order
    ({"relpath": "a"}, {"relpath": "a/b"}),                           # a file used as a directory
    ({"relpath": "a/b/c"}, {"relpath": "y", "save_to": "a"}),
    ({"relpath": "a"}, {"relpath": "a.part/x"}),                      # inside the other's partial file
    ({"relpath": "a.part/x"}, {"relpath": "a"}),
    ({"relpath": "real/x"}, {"relpath": "alias/x"}),                  # one place by two names
])
def test_overlapping_destinations_are_refused_first(ws, client, svc, tmp_path, first, second):
    (tmp_path / "real").mkdir()
    (tmp_path / "alias").symlink_to(tmp_path / "real")
    for rec in (first, second):
        data = zip_of({"f": b"1"}) if rec.get("is_directory") else b"1"
        svc.offer("obj%d" % len(svc.artifacts), data, **rec)
    shown = second.get("save_to") or second["relpath"]
    with pytest.raises(RuntimeError, match="^Two output artifacts share the destination " + shown + "$"):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert svc.store.ranges == [] and svc.acks == 0
    assert tree(tmp_path) == ["alias", "real"]


@pytest.mark.parametrize("dests", [["a", "ab"], ["a/b", "a/c"], ["a.partx", "a"], ["d/x", "d/y/z"]])
def test_neighbouring_destinations_are_not_overlaps(ws, client, svc, tmp_path, dests):
    for d in dests:
        svc.offer(d, d.encode())
    assert len(ws.download_outputs("job", client, output_dir=tmp_path)) == len(dests)


@pytest.mark.parametrize("have, fault", [
    (None, None),                                   # fresh
    (1234, None),                                   # resumed: the kept bytes, then a 206
    (4000, None),                                   # complete already: 416
    (1234, "ignore range"),                         # a 200 rewrites from byte 0
    (1234, "stale prefix"),                         # kept bytes that are not the object's
    (None, "cut"),                                  # a transient failure mid-body, then a Range
])
def test_digest_checked_is_that_of_the_finished_file(ws, client, svc, tmp_path, waits, have, fault):
    # The check's message names the digest it computed: whatever way the file came together,
    # it is the SHA-256 of the bytes the file holds in the end.
    data = blob(4000)
    svc.offer("m", data, sha256="0" * 64)
    if have is not None:
        (tmp_path / "m.part").write_bytes(b"\xee" * have if fault == "stale prefix" else data[:have])
    if fault == "ignore range":
        svc.store.fault = lambda r: httpx.Response(200, stream=Body(data))
    elif fault == "cut":
        svc.store.fault = sequence(lambda r: httpx.Response(200, stream=CutStream(data, 1500)), lambda r: None)
    with pytest.raises(RuntimeError) as err:
        ws.download_outputs("job", client, output_dir=tmp_path)
    on_disk = data if fault != "stale prefix" else b"\xee" * have + data[have:]
    assert str(err.value) == ("Checksum mismatch for output m: expected 000000000000, got "
                              + hashlib.sha256(on_disk).hexdigest()[:12])


def test_rebound_digest_function_is_used(ws, client, svc, tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(ws, "_sha256_file", lambda p: seen.append(p) or ("f" * 64, 0))
    svc.offer("m", b"data", sha256="f" * 64)
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert seen == [tmp_path / "m.part"] and (tmp_path / "m").read_bytes() == b"data"


def test_ctrl_c_also_ends_a_worker_waiting_out_its_back_off(ws, client, svc, tmp_path, monkeypatch):
    import signal
    import time

    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", 12)
    svc.offer("m", b"data")
    seen = []
    ctrl_c = threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))

    def unavailable(request):
        seen.append(request)
        if len(seen) == 5:  # the worker now waits 4 to 8 seconds before the next attempt
            ctrl_c.start()
        return httpx.Response(503)

    svc.store.fault = unavailable
    try:
        with pytest.raises(KeyboardInterrupt):
            ws.download_outputs("job", client, output_dir=tmp_path)
    finally:
        ctrl_c.cancel()
    t0 = time.monotonic()
    for t in threading.enumerate():
        if t.name.startswith("kestrin-download"):
            t.join(30)
    assert time.monotonic() - t0 < 3, "a worker slept out its back-off after Ctrl-C"
    assert len(seen) == 5 and svc.acks == 0


# ---------------------------------------------------------------------------
# Two downloads of one job into one directory at once
# ---------------------------------------------------------------------------

class MeetingBody(Body):
    """A body that, before its first byte, waits (at most `wait` seconds) until
    `meeting_place` holds two entries: two downloads at once both have their
    replies in hand before either writes."""

    def __init__(self, data, meeting_place, wait=2.0):
        super().__init__(data)
        self.meeting_place, self.wait = meeting_place, wait

    def __iter__(self):
        deadline = time.monotonic() + self.wait
        while len(os.listdir(self.meeting_place)) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        yield from super().__iter__()


def meet_in_download(svc, meeting_place):
    """Each GET of the store of `svc` leaves an entry in `meeting_place`, and
    its body waits for another GET, as two racing downloads would meet."""
    store = svc.store

    def meeting(request):
        data = store.objects.get(request.url.path)
        if data is None or request.headers.get("Range"):
            return None
        (meeting_place / f"{os.getpid()}-{threading.get_ident()}-{len(store.paths)}").touch()
        return httpx.Response(200, stream=MeetingBody(data, meeting_place))

    store.fault = meeting


TWO_AT_ONCE = {
    "file": ({"sub/m.bin": blob(300_000)}, False, "sub/m.bin", ["sub", "sub/m.bin"]),
    "directory": ({"ckpt": zip_of({"ckpt/a.bin": blob(5000), "ckpt/s/b": b"B"})}, True, "ckpt",
                  ["ckpt", "ckpt/a.bin", "ckpt/s", "ckpt/s/b"]),
}


@pytest.mark.parametrize("kind", TWO_AT_ONCE)
def test_two_threads_download_one_job_into_one_directory(ws, client, svc, tmp_path, kind):
    objects, is_directory, placed, files = TWO_AT_ONCE[kind]
    for name, data in objects.items():
        svc.offer(name, data, is_directory=is_directory)
    out, meeting_place = tmp_path / "out", tmp_path / "met"
    meeting_place.mkdir()
    meet_in_download(svc, meeting_place)
    results, errors = [None, None], []

    def one(i):
        try:
            results[i] = ws.download_outputs("job", client, output_dir=out)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert results == [[out / placed]] * 2
    assert tree(out) == files
    if is_directory:
        assert (out / "ckpt/a.bin").read_bytes() == blob(5000)
    else:
        assert (out / placed).read_bytes() == objects[placed]
    assert svc.acks == 2  # once by each call


CHILD = """
import pathlib, sys
import httpx
import kestrin.workspace as ws
from tests.workspace.test_ws_download import Service, meet_in_download, TWO_AT_ONCE
objects, is_directory, placed, files = TWO_AT_ONCE[sys.argv[1]]
svc = Service()
for name, data in objects.items():
    svc.offer(name, data, is_directory=is_directory)
c = ws.WorkspaceClient("http://api.test", "key")
c._api_client = httpx.Client(transport=httpx.MockTransport(svc))
c._transfer_client = httpx.Client(transport=httpx.MockTransport(svc))
meet_in_download(svc, pathlib.Path(sys.argv[3]))
print(ws.download_outputs("job", c, output_dir=pathlib.Path(sys.argv[2])), svc.acks)
"""


@pytest.mark.parametrize("kind", TWO_AT_ONCE)
def test_two_processes_download_one_job_into_one_directory(tmp_path, kind):
    objects, is_directory, placed, files = TWO_AT_ONCE[kind]
    out, meeting_place = tmp_path / "out", tmp_path / "met"
    meeting_place.mkdir()
    root = pathlib.Path(__file__).resolve().parents[2]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root), os.environ.get("PYTHONPATH", "")]))
    procs = [subprocess.Popen([sys.executable, "-c", CHILD, kind, str(out), str(meeting_place)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    done = [p.communicate(timeout=120) + (p.returncode,) for p in procs]
    for stdout, stderr, code in done:
        assert code == 0, stderr
        assert stdout == f"[{out / placed!r}] 1\n"
    assert tree(out) == files
    if is_directory:
        assert (out / "ckpt/a.bin").read_bytes() == blob(5000)
    else:
        assert (out / placed).read_bytes() == objects[placed]
