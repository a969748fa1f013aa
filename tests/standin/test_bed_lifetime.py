"""The test bed belongs to the process that started it: a child forked from
that process neither removes it nor keeps it alive, and `python -m standin`
removes what it made however it is told to stop."""

import glob
import json
import os
import signal
import subprocess
import sys

import httpx
import pytest

from standin.store import GRPC_OFFSET

psutil = pytest.importorskip("psutil")

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Starts a bed, reports where it lives, then forks a child in the way argv[2]
# names, on the main thread; the child ends, or lives on, as that way goes.
_FORKING_BED = r"""
import glob, json, multiprocessing, os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from standin import TestBed

how = sys.argv[2]
bed = TestBed().start()
store = bed.store
report = {"pid": os.getpid(), "tmpdir": store.tmpdir, "ports": list(store.ports.values()),
          "keeper": store._proc.pid, "endpoint": store.endpoint, "api_url": bed.api_url}


def child_exits():
    pass  # the end of the script: the interpreter's exit hooks run


def child_stops_the_bed():
    bed.stop()  # as a `with TestBed()` block would, unwinding in the child


def child_lives():
    time.sleep(600)


sockets = lambda: sorted(glob.glob("/tmp/seaweedfs-*.sock"))
report["sockets"] = [s for s in sockets() if any(s.endswith("-%d.sock" % (p + 10000)) or s.endswith("-%d.sock" % p)
                                                 for p in report["ports"])]
if how in ("exit", "stop", "lives"):
    pid = os.fork()
    if pid == 0:
        {"exit": child_exits, "stop": child_stops_the_bed, "lives": child_lives}[how]()
        sys.exit(0)
    report["child"] = pid
elif how == "multiprocessing":
    proc = multiprocessing.get_context("fork").Process(target=child_lives, daemon=False)
    proc.start()
    report["child"] = proc.pid
elif how == "subprocess":
    # A program started from it, with every inheritable descriptor passed on.
    report["child"] = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"],
                                       close_fds=False).pid
if how in ("exit", "stop"):
    _, status = os.waitpid(pid, 0)
    report["child_status"] = status
    # What the child left of the bed: the parent's own use of it.
    s3 = store.client()
    s3.put_object(Bucket=store.bucket, Key="after-the-child", Body=b"still here")
    report["read_back"] = s3.get_object(Bucket=store.bucket, Key="after-the-child")["Body"].read().decode()
    report["tmpdir_kept"] = os.path.isdir(store.tmpdir)
    report["sockets_kept"] = all(os.path.exists(s) for s in report["sockets"])
print(json.dumps(report), flush=True)
if how in ("exit", "stop"):
    bed.stop()
else:
    time.sleep(600)
"""


def _run(how, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    return subprocess.Popen([sys.executable, "-c", _FORKING_BED, REPO, how], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True)


def _sockets(ports):
    return [p for port in ports for p in glob.glob(f"/tmp/seaweedfs-*-{port + GRPC_OFFSET}.sock")]


@pytest.mark.parametrize("how", ["exit", "stop"])
def test_a_forked_child_that_ends_leaves_the_bed_alone(how, tmp_path):
    proc = _run(how, tmp_path)
    try:
        out, err = proc.communicate(timeout=180)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    report = json.loads(out.splitlines()[-1])
    assert report["child_status"] == 0, err
    assert report["read_back"] == "still here"
    assert report["sockets"] and report["tmpdir_kept"] and report["sockets_kept"]
    # The parent's own stop removed it all.
    assert not os.path.exists(report["tmpdir"])
    assert not _sockets(report["ports"])


@pytest.mark.parametrize("how", ["lives", "multiprocessing", "subprocess"])
def test_a_bed_whose_process_is_killed_ends_while_its_child_lives(how, tmp_path):
    proc = _run(how, tmp_path)
    child = None
    try:
        line = proc.stdout.readline()
        assert line, proc.stderr.read()
        report = json.loads(line)
        child = psutil.Process(report["child"])
        keeper = psutil.Process(report["keeper"])
        store_procs = [keeper] + keeper.children(recursive=True)
        assert any(os.path.basename(p.exe()) == "weed" for p in store_procs)
        assert httpx.get(report["endpoint"], timeout=10).status_code < 500
        proc.send_signal(signal.SIGKILL)
        proc.wait(30)
        gone, alive = psutil.wait_procs(store_procs, timeout=30)
        assert alive == []
        assert child.is_running(), "the child was to outlive the store"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if child is not None:
            try:
                child.kill()
                child.wait(10)
            except psutil.NoSuchProcess:
                pass
    with pytest.raises(httpx.TransportError):
        httpx.get(report["endpoint"], timeout=5)


def _start_standin(tmp_path, ignore_hup=False):
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=REPO)
    # nohup's way: SIGHUP ignored before the program starts.
    prelude = "import signal; signal.signal(signal.SIGHUP, signal.SIG_IGN); " if ignore_hup else ""
    code = prelude + "import runpy; runpy.run_module('standin', run_name='__main__', alter_sys=True)"
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, text=True, cwd=tmp_path)
    exports = dict(proc.stdout.readline().split(" ", 1)[1].strip().split("=", 1) for _ in range(2))
    assert set(exports) == {"KESTRIN_API_URL", "KESTRIN_API_KEY"}, proc.stderr.read()
    [tmpdir] = glob.glob(str(tmp_path / "kestrin-store-*"))
    with open(os.path.join(tmpdir, "owner.json")) as f:
        ports = json.load(f)["ports"]
    return proc, exports["KESTRIN_API_URL"], tmpdir, ports


@pytest.mark.parametrize("signum", [signal.SIGHUP, signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_standin_stopped_by_a_signal_removes_its_store(signum, tmp_path):
    proc, url, tmpdir, ports = _start_standin(tmp_path)
    try:
        assert httpx.get(url + "/v1/data/-", timeout=10).status_code < 500
        proc.send_signal(signum)
        assert proc.wait(60) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert not os.path.exists(tmpdir)
    assert not _sockets(ports)


def test_standin_under_nohup_outlives_a_hangup(tmp_path):
    proc, url, tmpdir, ports = _start_standin(tmp_path, ignore_hup=True)
    try:
        proc.send_signal(signal.SIGHUP)
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(2)
        assert httpx.get(url + "/v1/data/-", timeout=10).status_code < 500
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(60) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert not os.path.exists(tmpdir)
