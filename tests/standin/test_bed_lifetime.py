"""The test bed belongs to the process that started it: a child forked from
that process neither removes it nor keeps it alive, and `python -m standin`
removes what it made however it is told to stop."""

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import httpx
import pytest

from .store_sockets import leftover_sockets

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
report["sockets"] = [s for s in sockets() if any(s.endswith("-grpc-%d.sock" % (p + 10000)) for p in report["ports"])]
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
    assert not leftover_sockets(report["ports"])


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
    # nohup's way: SIGHUP ignored before the program starts; otherwise a
    # terminal's, whatever this process inherited (the suite itself may run
    # under nohup).
    prelude = "import signal; signal.signal(signal.SIGHUP, signal.%s); " % ("SIG_IGN" if ignore_hup else "SIG_DFL")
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
    assert not leftover_sockets(ports)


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


KEEPER = os.path.join(REPO, "standin", "keeper.py")
# A store whose shutdown stalls for good: it ignores SIGTERM. It serves on a
# local socket named as no pattern it was given says (the real store moves a
# port it finds taken to another).
_STALLING_STORE = ("import signal, socket, sys, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
                   "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(); "
                   "print('up', flush=True); time.sleep(600)")


@pytest.mark.parametrize("ask", ["sigterm", "starter-gone"])
def test_the_keeper_kills_a_store_that_does_not_stop_and_removes_its_files(ask, tmp_path):
    life_r, life_w = os.pipe()
    status_r, status_w = os.pipe()
    keeper = subprocess.Popen([sys.executable, "-I", KEEPER, str(life_r), str(status_w), str(tmp_path)],
                              pass_fds=(life_r, status_w), start_new_session=True)
    os.close(life_r)
    os.close(status_w)
    store = None
    # A local socket's whole path must fit in 107 bytes: not under tmp_path.
    sockets = tempfile.mkdtemp(prefix="kestrin-keeper-test-", dir="/tmp")
    # Another store's socket, live, whose name the patterns match too.
    other = socket.socket(socket.AF_UNIX)
    try:
        with os.fdopen(status_r, "rb") as status:
            scratch = json.loads(status.readline())["dir"]
            assert os.path.dirname(scratch) == str(tmp_path)
            sock = os.path.join(sockets, "seaweedfs-s3-grpc-40001.sock")
            open(sock, "w").close()
            other.bind(os.path.join(sockets, "seaweedfs-filer-grpc-40001.sock"))
            other.listen()
            moved = os.path.join(sockets, "seaweedfs-volume-grpc-40002.sock")
            spec = {"cmd": [sys.executable, "-c", _STALLING_STORE, moved],
                    "sockets": [os.path.join(sockets, "seaweedfs-*-40001.sock")]}
            os.write(life_w, json.dumps(spec).encode() + b"\n")
            assert status.read() == b"ok"
        [store] = psutil.Process(keeper.pid).children()
        log = os.path.join(scratch, "weed.log")
        for _ in range(300):  # its SIGTERM is ignored once it has said so
            if open(log).read() == "up\n":
                break
            time.sleep(0.1)
        if ask == "sigterm":
            keeper.send_signal(signal.SIGTERM)
        else:
            os.close(life_w)
            life_w = None
        assert keeper.wait(60) == 0
        psutil.wait_procs([store], timeout=10)
        assert not store.is_running()
        assert not os.path.exists(scratch)
        assert os.listdir(sockets) == ["seaweedfs-filer-grpc-40001.sock"]
    finally:
        other.close()
        shutil.rmtree(sockets, ignore_errors=True)
        if life_w is not None:
            os.close(life_w)
        if keeper.poll() is None:
            keeper.kill()  # the store dies with it
            keeper.wait()
        if store is not None and store.is_running():
            store.kill()


# Starts a command with the signals a terminal leaves at their defaults set so,
# whatever the suite inherited (nohup ignores SIGHUP, a shell's background
# job SIGINT and SIGQUIT; python itself ignores SIGPIPE and SIGXFSZ).
_AS_A_TERMINAL_STARTS = ("import os, signal, sys\n"
                         "for name in ('SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGPIPE', 'SIGXFSZ'):\n"
                         "    signal.signal(getattr(signal, name), signal.SIG_DFL)\n"
                         "os.execvp(sys.argv[1], sys.argv[1:])\n")


def _session_leader(cmd, tmp_path, **env):
    """`cmd` in a session (and process group) of its own, as a terminal runs a command."""
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHON=sys.executable, PYTHONUNBUFFERED="1", **env)
    return subprocess.Popen([sys.executable, "-c", _AS_A_TERMINAL_STARTS, *cmd], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)


def _store_dirs_go(tmp_path):
    # The keeper removes the directory once it has stopped the store.
    for _ in range(600):
        if not glob.glob(str(tmp_path / "kestrin-store-*")):
            return True
        time.sleep(0.1)
    return False


# Said in a file: what a test prints does not reach the terminal from the
# processes the suite spreads its tests over.
_WAITS_WITH_THE_BED = """
def test_waits(testbed):
    import os, time
    open(os.environ["KESTRIN_TEST_BED_UP"], "w").close()
    time.sleep(600)
"""


def _wait_for_file(path, proc):
    for _ in range(3000):
        if os.path.exists(path):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


# scripts/test.sh sets the checkout's venv up in full, holding its lock
# meanwhile: it runs in the process of the setup tests that must not meet
# that lock.
@pytest.mark.xdist_group("checkout-venv-lock")
@pytest.mark.parametrize("command, signum", [
    ("demo", signal.SIGHUP),
    ("demo", signal.SIGTERM),
    ("test", signal.SIGHUP),
], ids=lambda v: getattr(v, "name", v))
def test_a_command_ended_by_its_terminal_leaves_no_store_directory(command, signum, tmp_path):
    up = tmp_path / "bed-up"
    if command == "demo":
        cmd = [os.path.join(REPO, "scripts", "demo.sh")]
    else:
        test_file = tmp_path / "test_waits.py"
        test_file.write_text(_WAITS_WITH_THE_BED)
        cmd = [os.path.join(REPO, "scripts", "test.sh"), "-p", "tests.conftest", "-q",
               "-p", "no:cacheprovider", str(test_file)]
    proc = _session_leader(cmd, tmp_path, KESTRIN_TEST_BED_UP=str(up))
    try:
        if command == "demo":
            ready = any("kestrin overflow demo" in line for line in proc.stdout)
        else:
            ready = _wait_for_file(up, proc)
        if not ready:
            pytest.fail(f"{command} ended early: {proc.stderr.read()}")
        assert glob.glob(str(tmp_path / "kestrin-store-*"))
        os.killpg(proc.pid, signum)
        proc.wait(120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert _store_dirs_go(tmp_path), os.listdir(tmp_path)
