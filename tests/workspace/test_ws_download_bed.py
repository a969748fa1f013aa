"""download_outputs against the stand-in service and the real store, through the fault proxy."""

import hashlib
import os
import warnings

import httpx
import pytest

from tests.workspace.transfer_fakes import HOSTILE, acks, listing, zip_of

MiB = 1 << 20


@pytest.fixture
def client(ws, bed):
    with ws.WorkspaceClient(bed.api_url, bed.api_key) as c:
        yield c


def gets(bed, key):
    """(Range header, status) of every GET of the object `key` that went through the proxy."""
    return [(r.range, r.status) for r in bed.proxy.log if r.method == "GET" and r.path.endswith(key)]


def test_file_and_directory_arrive_verified_and_acknowledged(ws, bed, client, tmp_path):
    data = os.urandom(3 * MiB + 17)
    bed.service.add_artifact("job", "model.bin", data)
    bed.service.add_artifact("job", "ckpt", files={"ckpt/a.txt": b"a", "ckpt/sub/b.txt": b"b"})
    out = tmp_path / "out"
    assert ws.download_outputs("job", client, output_dir=out) == [out / "model.bin", out / "ckpt"]
    assert (out / "model.bin").read_bytes() == data
    assert listing(out) == ["ckpt", "ckpt/a.txt", "ckpt/sub", "ckpt/sub/b.txt", "model.bin"]
    assert acks(bed, "job") == 1


def test_job_id_is_one_encoded_segment_in_both_paths(ws, bed, client, tmp_path):
    job = "team/run 7?x=1#.."
    bed.service.add_artifact(job, "f", b"x")
    ws.download_outputs(job, client, output_dir=tmp_path)
    paths = [r.path for r in bed.service.log]
    assert paths == ["/v1/jobs/team%2Frun%207%3Fx%3D1%23../outputs/manifest",
                     "/v1/jobs/team%2Frun%207%3Fx%3D1%23../outputs/ack"]
    assert acks(bed, job) == 1


def test_body_cut_at_40_percent_resumes_with_a_range_on_the_next_call(ws, bed, client, tmp_path, monkeypatch):
    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", 1)
    data = os.urandom(10 * MiB)
    art = bed.service.add_artifact("job", "big.bin", data)
    bed.proxy.add_rule(method="GET", path=art.key, cut_after=4 * MiB, times=1)
    with pytest.raises(httpx.TransportError):
        ws.download_outputs("job", client, output_dir=tmp_path)
    kept = (tmp_path / "big.bin.part").stat().st_size
    assert kept == 4 * MiB
    assert acks(bed, "job") == 0

    ws.download_outputs("job", client, output_dir=tmp_path)
    assert gets(bed, art.key) == [(None, 200), (f"bytes={kept}-", 206)]
    assert hashlib.sha256((tmp_path / "big.bin").read_bytes()).hexdigest() == art.sha256
    assert listing(tmp_path) == ["big.bin"]
    assert acks(bed, "job") == 1


def test_transient_errors_are_retried_within_one_call(ws, bed, client, tmp_path, waits):
    data = os.urandom(3 * MiB)
    art = bed.service.add_artifact("job", "f", data)
    bed.proxy.add_rule(method="GET", path=art.key, times=1, status=503)
    bed.proxy.add_rule(method="GET", path=art.key, times=1, cut_after=MiB + 5)
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert gets(bed, art.key) == [(None, 503), (None, 200), (f"bytes={MiB + 5}-", 206)]
    assert waits == [0, 1]
    assert (tmp_path / "f").read_bytes() == data


def test_expired_url_is_raised_at_once(ws, bed, client, tmp_path, waits):
    art = bed.service.add_artifact("job", "f", b"x")
    bed.proxy.add_rule(method="GET", path=art.key, expired=True)
    with pytest.raises(httpx.HTTPStatusError, match="403") as err:
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert "Signature=" not in str(err.value)
    assert waits == [] and acks(bed, "job") == 0


def test_store_ignoring_range_rewrites_from_zero(ws, bed, client, tmp_path):
    data = os.urandom(MiB)
    art = bed.service.add_artifact("job", "f", data)
    (tmp_path / "f.part").write_bytes(b"\0" * 1000)
    bed.proxy.add_rule(method="GET", path=art.key, ignore_range=True)
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert gets(bed, art.key) == [("bytes=1000-", 200)]
    assert (tmp_path / "f").read_bytes() == data


def test_complete_part_is_finished_by_416(ws, bed, client, tmp_path):
    data = os.urandom(MiB)
    art = bed.service.add_artifact("job", "f", data)
    (tmp_path / "f.part").write_bytes(data)
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert gets(bed, art.key) == [(f"bytes={len(data)}-", 416)]
    assert (tmp_path / "f").read_bytes() == data and acks(bed, "job") == 1


def test_stale_larger_part_of_another_object_is_replaced(ws, bed, client, tmp_path):
    data = os.urandom(MiB)
    art = bed.service.add_artifact("job", "f", data, sha256=False)
    (tmp_path / "f.part").write_bytes(os.urandom(MiB + 500))
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert gets(bed, art.key) == [(f"bytes={MiB + 500}-", 416), (None, 200)]
    assert (tmp_path / "f").read_bytes() == data


def test_stale_smaller_part_is_caught_by_the_digest(ws, bed, client, tmp_path):
    data = os.urandom(MiB)
    art = bed.service.add_artifact("job", "f", data)
    (tmp_path / "f.part").write_bytes(b"\xff" * 4096)
    with pytest.raises(RuntimeError, match="Checksum mismatch for output f: expected " + art.sha256[:12]):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert listing(tmp_path) == [] and acks(bed, "job") == 0
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert gets(bed, art.key) == [("bytes=4096-", 206), (None, 200)]
    assert (tmp_path / "f").read_bytes() == data and acks(bed, "job") == 1


def test_one_bad_artifact_lets_the_others_finish_and_acknowledges_nothing(ws, bed, client, tmp_path):
    good = os.urandom(2 * MiB)
    bed.service.add_artifact("job", "good.bin", good)
    bed.service.add_artifact("job", "bad.bin", b"payload", sha256="0" * 64)
    with pytest.raises(RuntimeError, match="Checksum mismatch for output bad.bin: expected 000000000000, got "):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert listing(tmp_path) == ["good.bin"] and (tmp_path / "good.bin").read_bytes() == good
    assert acks(bed, "job") == 0


@pytest.mark.parametrize("bad, entries", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_archives_write_nothing_outside(ws, bed, client, tmp_path, bad, entries):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        payload = zip_of([("model/ok.txt", b"fine")] + entries)
    bed.service.add_artifact("job", "model", payload, extra={"is_directory": True})
    out = tmp_path / "out"
    with pytest.raises(RuntimeError) as err:
        ws.download_outputs("job", client, output_dir=out)
    assert str(err.value) == "Unsafe output zip entry: " + bad
    # Only the (empty) target and the kept archive exist, all below the output directory.
    assert listing(tmp_path) == ["out", "out/model", "out/model.part"]
    assert acks(bed, "job") == 0


def test_damaged_archive_keeps_the_part(ws, bed, client, tmp_path):
    import zipfile

    payload = zip_of({"a.txt": b"a" * 1000})
    bed.service.add_artifact("job", "d", payload[: len(payload) // 2], extra={"is_directory": True})
    with pytest.raises(zipfile.BadZipFile):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert listing(tmp_path) == ["d.part"] and acks(bed, "job") == 0


@pytest.mark.parametrize("save_to, relpath", [(".", "x"), ("./", "x"), ("", "."), ("a/..", "x"), ("../up", "x")])
def test_destinations_without_a_place_below_the_output_dir(ws, bed, client, tmp_path, save_to, relpath):
    out = tmp_path / "out"
    out.mkdir()
    art = bed.service.add_artifact("job", relpath, b"data", save_to=save_to)
    with pytest.raises(RuntimeError, match="Unsafe output path: "):
        ws.download_outputs("job", client, output_dir=out)
    assert gets(bed, art.key) == []
    assert listing(tmp_path) == ["out"] and acks(bed, "job") == 0


def test_output_dir_that_is_a_link(ws, bed, client, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "out").symlink_to(real)
    bed.service.add_artifact("job", "d/f", b"x")
    bed.service.add_artifact("job", "pkg", files={"pkg/m.py": b"m"})
    ws.download_outputs("job", client, output_dir=tmp_path / "out")
    assert listing(real) == ["d", "d/f", "pkg", "pkg/m.py"]


def test_link_below_output_dir_that_leads_out_is_refused(ws, bed, client, tmp_path):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    (out / "data").symlink_to(elsewhere)
    art = bed.service.add_artifact("job", "data/f", b"x")
    with pytest.raises(RuntimeError, match="Unsafe output path: data/f"):
        ws.download_outputs("job", client, output_dir=out)
    assert gets(bed, art.key) == [] and list(elsewhere.iterdir()) == []


def test_shared_destination_refused_before_any_download(ws, bed, client, tmp_path):
    a = bed.service.add_artifact("job", "x/y", b"1")
    b = bed.service.add_artifact("job", "z", b"2", save_to="x//y")
    with pytest.raises(RuntimeError, match="share the destination x//y"):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert gets(bed, a.key) == gets(bed, b.key) == []
    assert listing(tmp_path) == [] and acks(bed, "job") == 0


def test_object_stored_with_a_content_coding_resumes_on_stored_bytes(ws, bed, client, tmp_path):
    import gzip

    stored = gzip.compress(os.urandom(MiB))
    art = bed.service.add_artifact("job", "logs.gz", stored)
    bed.store.client().put_object(Bucket=bed.store.bucket, Key=art.key, Body=stored, ContentEncoding="gzip")
    (tmp_path / "logs.gz.part").write_bytes(stored[:1000])
    ws.download_outputs("job", client, output_dir=tmp_path)
    assert gets(bed, art.key) == [("bytes=1000-", 206)]
    assert (tmp_path / "logs.gz").read_bytes() == stored


def test_interrupt_stops_the_workers_and_keeps_what_arrived(ws, bed, client, tmp_path):
    import signal
    import threading

    data = os.urandom(4 * MiB)
    for i in range(3):
        bed.service.add_artifact("job", f"f{i}", data)
    bed.proxy.add_rule(method="GET", stall=2.0, stall_at="download", stall_after=MiB)
    # Ctrl-C: SIGINT delivered to the main thread, which waits for the workers.
    timer = threading.Timer(0.7, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            ws.download_outputs("job", client, output_dir=tmp_path)
    finally:
        timer.cancel()
    # The workers stop at their next piece of body instead of finishing.
    for t in threading.enumerate():
        if t.name.startswith("kestrin-download"):
            t.join(10)
    assert not [t for t in threading.enumerate() if t.name.startswith("kestrin-download") and t.is_alive()]
    names = listing(tmp_path)
    assert names and all(n.endswith(".part") for n in names)
    assert all(0 < (tmp_path / n).stat().st_size < len(data) for n in names)
    assert acks(bed, "job") == 0


@pytest.mark.parametrize("planted", ["link to a file outside", "dangling link"])
def test_planted_partial_file_link_changes_nothing_outside(ws, bed, client, tmp_path, planted):
    out, outside = tmp_path / "out", tmp_path / "outside.bin"
    out.mkdir()
    outside.write_bytes(b"precious" * 1000)
    data = os.urandom(2 * MiB)
    art = bed.service.add_artifact("job", "m", data)
    (out / "m.part").symlink_to(outside if planted == "link to a file outside" else tmp_path / "nowhere")
    assert ws.download_outputs("job", client, output_dir=out) == [out / "m"]
    # Fetched from byte 0 into a file of its own; the link itself is gone.
    assert gets(bed, art.key) == [(None, 200)]
    assert not (out / "m").is_symlink() and (out / "m").read_bytes() == data
    assert listing(out) == ["m"]
    assert outside.read_bytes() == b"precious" * 1000
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "outside.bin"]
    assert acks(bed, "job") == 1


def test_overlapping_artifacts_refused_before_any_request(ws, bed, client, tmp_path):
    d = bed.service.add_artifact("job", "ckpt", files={"ckpt/a.txt": b"a"})
    f = bed.service.add_artifact("job", "ckpt/a.txt", b"other")
    with pytest.raises(RuntimeError, match="^Two output artifacts share the destination ckpt/a.txt$"):
        ws.download_outputs("job", client, output_dir=tmp_path)
    assert [r for r in bed.proxy.log if r.method == "GET"] == []
    assert gets(bed, d.key) == gets(bed, f.key) == []
    assert listing(tmp_path) == [] and acks(bed, "job") == 0


def kept_and_resumed(ws, bed, client, out, stall_at, keys, data):
    """After a download ended while stalled: every ".part" keeps what arrived, nothing is acknowledged, and a
    second call resumes each from its size."""
    kept = {p.name: p.stat().st_size for p in out.glob("*.part")} if out.exists() else {}
    if stall_at == "download":
        assert sorted(kept) == ["f0.part", "f1.part", "f2.part"] and all(n >= MiB for n in kept.values())
    assert acks(bed, "job") == 0
    bed.proxy.clear_rules()
    bed.proxy.clear_log()
    assert ws.download_outputs("job", client, output_dir=out) == [out / "f0", out / "f1", out / "f2"]
    for i, key in enumerate(keys):
        n = kept.get(f"f{i}.part", 0)
        assert gets(bed, key) == [(f"bytes={n}-" if n else None, 206 if n else 200)]
        assert (out / f"f{i}").read_bytes() == data
    assert listing(out) == ["f0", "f1", "f2"]


_INTERRUPTED_DOWNLOAD = """
import sys
from pathlib import Path
import kestrin.workspace as ws
with ws.WorkspaceClient(sys.argv[1], sys.argv[2]) as client:
    ws.download_outputs("job", client, output_dir=Path(sys.argv[3]))
"""


@pytest.mark.parametrize("stall_at", ["download", "reply"])
def test_ctrl_c_ends_a_download_stalled_in_a_read_promptly(ws, bed, client, tmp_path, stall_at):
    import signal
    import subprocess
    import sys
    import time

    data = os.urandom(4 * MiB)
    keys = [bed.service.add_artifact("job", f"f{i}", data).key for i in range(3)]
    # Every GET stalls for a minute: as long as the client's own time-out.
    bed.proxy.add_rule(method="GET", stall=60.0, stall_at=stall_at, stall_after=MiB)
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_DOWNLOAD, bed.api_url, bed.api_key, str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        # The store has answered all three; the proxy holds them back (the log says no more).
        while len([r for r in bed.proxy.log if r.method == "GET" and r.status is not None]) < 3:
            assert time.monotonic() < deadline and child.poll() is None, child.stderr.read()
            time.sleep(0.05)
        time.sleep(1.0)  # what the proxy let through has reached the workers
        t0 = time.monotonic()
        child.send_signal(signal.SIGINT)
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the interrupted download still runs 30 s after Ctrl-C")
        took = time.monotonic() - t0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    err = child.stderr.read().decode()
    assert "KeyboardInterrupt" in err
    assert took < 10, f"the process took {took:.1f} s to end after Ctrl-C"
    kept_and_resumed(ws, bed, client, out, stall_at, keys, data)


_DAEMON_DOWNLOAD_AT_EXIT = """
import sys, threading, time
from pathlib import Path
import kestrin.workspace as ws
client = ws.WorkspaceClient(sys.argv[1], sys.argv[2])
threading.Thread(target=ws.download_outputs, args=("job", client), kwargs={"output_dir": Path(sys.argv[3])},
                 daemon=True).start()
deadline = time.monotonic() + (60 if sys.argv[4] == "download" else 2)  # a stalled reply leaves no file
while time.monotonic() < deadline and len(list(Path(sys.argv[3]).glob("*.part"))) < 3:
    time.sleep(0.05)
time.sleep(1.0)  # what the proxy let through has reached the files; the main thread now ends
"""


@pytest.mark.parametrize("stall_at", ["download", "reply"])
def test_interpreter_exit_ends_a_stalled_download_promptly(ws, bed, client, tmp_path, stall_at):
    # A download on a daemon thread when the main thread ends: the interpreter
    # joins the download's worker threads, which must not wait out a stalled read.
    import subprocess
    import sys
    import time

    data = os.urandom(4 * MiB)
    keys = [bed.service.add_artifact("job", f"f{i}", data).key for i in range(3)]
    bed.proxy.add_rule(method="GET", stall=60.0, stall_at=stall_at, stall_after=MiB)
    out = tmp_path / "out"
    out.mkdir()
    t0 = time.monotonic()
    r = subprocess.run([sys.executable, "-c", _DAEMON_DOWNLOAD_AT_EXIT, bed.api_url, bed.api_key, str(out), stall_at],
                       capture_output=True, text=True, timeout=120)
    took = time.monotonic() - t0
    assert "Fatal Python error" not in r.stderr, r.stderr
    assert took < 40, f"the process took {took:.1f} s to end"
    kept_and_resumed(ws, bed, client, out, stall_at, keys, data)


def test_interrupted_download_leaves_another_calls_connections_alone(ws, bed, tmp_path, waits):
    # One client, an upload on a thread of its own and a download on the main
    # thread, both stalled in the proxy; Ctrl-C ends the download only: the
    # upload's requests are not cut (nothing to retry) and it completes.
    import signal
    import threading

    from tests.workspace.test_ws_transfer_bed import PART, project, store_is_consistent

    root, built = project(ws, tmp_path, [6 * PART + 77, 1000])
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    data = os.urandom(4 * MiB)
    for i in range(3):
        bed.service.add_artifact("job", f"f{i}", data)
    bed.proxy.add_rule(method="GET", stall=3.0, stall_at="download", stall_after=MiB)
    bed.proxy.add_rule(method="PUT", stall=3.0, stall_at="upload", stall_after=MiB)
    outcome = []
    with ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=30) as shared:
        def upload():
            try:
                outcome.append(ws.upload_workspace("job-1", built, shared))
            except BaseException as exc:  # noqa: BLE001 - checked below
                outcome.append(exc)

        t = threading.Thread(target=upload)
        t.start()
        timer = threading.Timer(1.5, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                ws.download_outputs("job", shared, output_dir=tmp_path / "out")
        finally:
            timer.cancel()
            t.join(120)
    assert len(outcome) == 1 and not isinstance(outcome[0], BaseException), outcome
    # Seven parts and two small files, each sent once.
    assert [e.status for e in bed.proxy.log if e.method == "PUT"] == [200] * 9 and waits == []
    assert store_is_consistent(bed) == 3 and acks(bed, "job") == 0
