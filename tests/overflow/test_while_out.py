"""What the program does while an offloaded call is out reaches the call as
it reaches a call made here.

Each program runs without overflow() and with it (stand-in client); its
standard output, its exit status and its standard error (apart from the
lines telling which process ran a call) must be the same:

- a loop stopped by a flag that the program's signal handler, thread or
  timer sets stops (a hang before: the flag was set here, the loop ran
  there);
- a time limit whose alarm handler raises reaches the program at once, and
  the call does not run again here;
- Ctrl-C reaches the call's cleanup code (`finally`, `with`,
  `contextlib.suppress`), and what the call did so far is kept;
- a caller killed mid-call leaves no worker behind.

The test pokes a program (a signal, a line on its input) only once the
program has said that the call has started.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

from .test_writeback_reach import run_script, with_header


def environment(policy):
    env = {k: v for k, v in os.environ.items() if k != "OVF"}
    if policy:
        env["OVF"] = policy
    return env


def run_poked(path, policy, poke, first="training\n", timeout=60, settle=0.0):
    """(stdout, exit status, stderr without the process tags, where each
    tagged call ran) of the program, poked `settle` seconds after it printed `first`: "SIGINT"
    sends it Ctrl-C, "SIGTERM" asks it to end, "line" writes a line to its input, None does nothing.
    A program that does not end within `timeout` seconds after that fails
    the test (it hangs)."""
    # Unbuffered: the lines of `first` are read alone, the rest left in the pipe.
    proc = subprocess.Popen([sys.executable, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0, env=environment(policy), cwd=path.parent)
    try:
        got = "".join(proc.stdout.readline().decode() for _ in first.splitlines(keepends=True))
        assert got == first, (got, proc.stderr.read()[-3000:] if proc.poll() is not None else "")
        time.sleep(settle)
        if poke in ("SIGINT", "SIGTERM"):
            proc.send_signal(getattr(signal, poke))
        elif poke == "line":
            proc.stdin.write(b"stop\n")
        try:
            out, err = (b.decode() for b in proc.communicate(timeout=timeout))
        except subprocess.TimeoutExpired:
            pytest.fail("the program did not end after it was told to stop (policy %r)" % (policy,))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    kept, where = split_tags(err)
    return got + out, proc.returncode, kept, where


def split_tags(err):
    """The program's standard error without the tagging lines, and where
    each tagged function ran ("local" in the program's process, "remote"
    elsewhere)."""
    main_pid, where, kept = None, {}, []
    for line in err.splitlines(keepends=True):
        parts = line.split()
        if parts[:1] == ["MAIN"]:
            main_pid = parts[1]
        elif parts[:1] == ["PID"]:
            where.setdefault(parts[1], set()).add("local" if parts[2] == main_pid else "remote")
        else:
            kept.append(line)
    return "".join(kept), where


def write_program(tmp_path, source, files=()):
    for name, text in files:
        (tmp_path / name).write_text(text)
    path = tmp_path / "prog.py"
    path.write_text(with_header(source))
    return path


# ---------------------------------------------------------------------------
# A loop stopped by what the program sets while the call is out
# ---------------------------------------------------------------------------

FLAG_LOOP = """
import time
import numpy as np
{setup}


def train_forever(w):
    tag("train_forever")
    epoch = 0
    while not {stopped} and epoch < 60:
        w += np.ones_like(w) * 0.5
        if epoch == 0:
            print("training", flush=True)
        epoch += 1
        time.sleep(0.1)
    return epoch


w = np.zeros(3)
epochs = train_forever(w)
print("stopped early" if epochs < 60 else "ran every epoch", w[0] > 0)
"""

FLAG_SETTERS = {
    # The program's own Ctrl-C handler sets a module flag.
    "signal-handler": ("""
import signal
STOP = False


def _on_interrupt(signum, frame):
    global STOP
    STOP = True


signal.signal(signal.SIGINT, _on_interrupt)
""", "STOP", "SIGINT", ()),
    # The same flag in a helper module.
    "helper-module": ("""
import signal
import flags


def _on_interrupt(signum, frame):
    flags.STOP = True


signal.signal(signal.SIGINT, _on_interrupt)
""", "flags.STOP", "SIGINT", (("flags.py", "STOP = False\n"),)),
    # A thread of the program sets a dict's item when told to.
    "thread": ("""
import sys
import threading
state = {"stop": False}


def _watch():
    sys.stdin.readline()
    state["stop"] = True


threading.Thread(target=_watch, daemon=True).start()
""", 'state["stop"]', "line", ()),
    # A timer sets the item itself, through the dict's own method.
    "timer": ("""
import threading
state = {"stop": False}
threading.Timer(1.0, state.__setitem__, ("stop", True)).start()
""", 'state["stop"]', None, ()),
}


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("setter", list(FLAG_SETTERS))
def test_a_flag_set_while_the_call_is_out_stops_its_loop(tmp_path, setter, policy):
    setup, stopped, poke, files = FLAG_SETTERS[setter]
    path = write_program(tmp_path, FLAG_LOOP.replace("{setup}", setup).replace("{stopped}", stopped), files)
    expected = run_poked(path, None, poke)
    assert expected[:3] == ("training\nstopped early True\n", 0, ""), expected
    assert run_poked(path, policy, poke)[:3] == expected[:3]


# ---------------------------------------------------------------------------
# A time limit
# ---------------------------------------------------------------------------

TIME_LIMIT = """
import contextlib
import signal
import time
import numpy as np


@contextlib.contextmanager
def time_limit(seconds):
    def _alarm(signum, frame):
        raise TimeoutError(f"timed out after {seconds} s")
    before = signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, before)


def heavy_solve(x, seconds):
    tag("heavy_solve")
    print("starting", flush=True)
    m = np.eye(20) * 2.0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        m = m @ m
        m = m / np.linalg.norm(m)
    return x


# Once without a limit, so that the limited call does not wait for a
# worker to start.
heavy_solve({arg}, 0.0)
try:
    with time_limit(2):
        heavy_solve({arg}, 5.0)
    print("finished")
except TimeoutError as exc:
    print("gave up:", exc)
"""


# The handler touches nothing the call reads, so the call goes out; the
# alarm's error reaches the program from there.
@pytest.mark.parametrize("arg", ["7", "np.zeros(3)"])
def test_a_time_limit_reaches_the_program_at_once(tmp_path, arg):
    path = write_program(tmp_path, TIME_LIMIT.replace("{arg}", arg))
    expected = run_poked(path, None, None, first="starting\n")
    assert expected[:3] == ("starting\nstarting\ngave up: timed out after 2 s\n", 0, ""), expected
    got = run_poked(path, "always", None, first="starting\n")
    assert got[:3] == expected[:3]
    assert got[3] == {"heavy_solve": {"remote"}}, got


# ---------------------------------------------------------------------------
# Ctrl-C and the call's cleanup code
# ---------------------------------------------------------------------------

CLEANUP = """
import contextlib
import time
import numpy as np


class Checkpoint:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        print("saved checkpoint", flush=True)


def train(w):
    tag("train")
    {body}
    return w


w = np.zeros(2)
try:
    train(w)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
print("trained", bool(w[0] > 0))
"""

LOOP = """for epoch in range(100000):
            w += 1.0
            if epoch == 0:
                print("training", flush=True)
            time.sleep(0.01)"""

CLEANUPS = {
    "finally": ("""try:
        {loop}
    finally:
        print("saved checkpoint", flush=True)""", "interrupted"),
    "with": ("""with Checkpoint():
        {loop}""", "interrupted"),
    "suppress": ("""with contextlib.suppress(KeyboardInterrupt):
        {loop}
    print("saved checkpoint", flush=True)""", "returned"),
}


@pytest.mark.parametrize("cleanup", list(CLEANUPS))
def test_ctrl_c_runs_the_calls_cleanup_code(tmp_path, cleanup):
    body, ending = CLEANUPS[cleanup]
    path = write_program(tmp_path, CLEANUP.replace("{body}", body.replace("{loop}", LOOP)))
    expected = run_poked(path, None, "SIGINT")
    assert expected[:3] == ("training\nsaved checkpoint\n%s\ntrained True\n" % ending, 0, ""), expected
    got = run_poked(path, "always", "SIGINT")
    assert got[:3] == expected[:3]
    assert got[3] == {"train": {"remote"}}, got


# ---------------------------------------------------------------------------
# The traceback of what stopped the call
# ---------------------------------------------------------------------------

STOPPED_MODEL = """
import os
import sys
import time


def tag(name):
    sys.stderr.write("PID %s %d\\n" % (name, os.getpid()))
    sys.stderr.flush()


def _pause():
    time.sleep(0.01)


def train(state, epochs):
    tag("train")
    if epochs:
        print("training", flush=True)
    for epoch in range(epochs):
        _pause()
    return state
"""

STOPPED = """
import signal
import numpy as np
from model import train


class OutOfTime(Exception):
    pass


def _alarm(signum, frame):
    raise OutOfTime("time is up")


state = {arg}
train(state, 0)
{limit}
train(state, 100000)
"""

LIMIT = "signal.signal(signal.SIGALRM, _alarm)\nsignal.alarm(2)"


# Uncaught, Ctrl-C or a time limit's error prints the traceback of a local
# run: the caller's line, the call's frames down to the line it was
# stopped at, then the handler's own; nothing of the machinery's.
@pytest.mark.parametrize("arg", ["7", "np.zeros(3)"])
@pytest.mark.parametrize("poke,limit", [("SIGINT", ""), (None, LIMIT)], ids=["ctrl-c", "time-limit"])
def test_the_traceback_of_what_stopped_the_call_is_the_local_one(tmp_path, arg, poke, limit):
    path = write_program(tmp_path, STOPPED.replace("{arg}", arg).replace("{limit}", limit),
                         [("model.py", STOPPED_MODEL)])
    # Poked well into the loop: what stops it lands in `_pause`.
    expected = run_poked(path, None, poke, settle=0.5)
    assert "in _pause\n    time.sleep(0.01)\n" in expected[2], expected
    got = run_poked(path, "always", poke, settle=0.5)
    assert got[:3] == expected[:3]
    assert got[3] == {"train": {"remote"}}, got


# ---------------------------------------------------------------------------
# A caller killed mid-call
# ---------------------------------------------------------------------------

SPIN = """
import time
import numpy as np


def spin(w):
    tag("spin")
    while True:
        w = w @ w
        w = w / np.linalg.norm(w)
        time.sleep(0.01)


spin(np.eye(4))
"""


def test_a_killed_callers_worker_ends(tmp_path):
    psutil = pytest.importorskip("psutil")
    path = write_program(tmp_path, SPIN)
    proc = subprocess.Popen([sys.executable, str(path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=environment("always"), cwd=path.parent)
    worker = None
    try:
        main = None
        for line in proc.stderr:
            parts = line.split()
            if parts[:1] == ["MAIN"]:
                main = parts[1]
            elif parts[:2] == ["PID", "spin"]:
                assert parts[2] != main, "the call ran here"
                worker = psutil.Process(int(parts[2]))
                break
        assert worker is not None, "the call never started"
        proc.kill()
        proc.wait()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if worker.status() == psutil.STATUS_ZOMBIE:
                    break
            except psutil.NoSuchProcess:
                break
            time.sleep(0.1)
        else:
            pytest.fail("the worker outlived its caller")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if worker is not None:
            try:
                worker.kill()
            except psutil.NoSuchProcess:
                pass


# ---------------------------------------------------------------------------
# A program thread beside the call: what can be lost decides
# ---------------------------------------------------------------------------

# A program of two files: a config module, and a thread of the program that
# keeps reading the config (a logger, a progress line) while the main thread
# makes heavy calls that read it too.
SETTINGS = """
CONFIG = {"lr": 0.5, "steps": 3, "name": "run"}
SCALE = 2.0
"""

BESIDE_THE_CALL = """
import threading
import time
import numpy as np
import settings
from settings import CONFIG

stop = threading.Event()
seen = []


def mark(c):
    c["lr"] = 0.5


def note(c):
    seen.append((c["lr"], c.get("name")))


def watch(c=None):
    while not stop.is_set():
        {watch}
        time.sleep(0.005)


def heavy(x):
    tag("heavy")
    {heavy}
    for _ in range(CONFIG["steps"]):
        x = x @ x
        x = x / np.linalg.norm(x)
    return x * CONFIG["lr"] * settings.SCALE


t = threading.Thread(target=watch, {handed}daemon=True)
t.start()
time.sleep(0.05)
total = 0.0
for i in range(2):
    total += float(heavy(np.eye(20) + i).sum())
stop.set()
t.join()
print(round(total, 6), CONFIG["lr"], sorted(set(seen)) if seen else "nothing seen")
"""

BESIDE = {
    # Both only read: nothing the thread does can be lost, nor can it see
    # anything the call would change.
    "both-read": ('seen.append((CONFIG["lr"], settings.SCALE, CONFIG.get("name")))', "", "remote"),
    "both-read-through-the-module": ('seen.append(settings.CONFIG["lr"] * settings.SCALE)', "", "remote"),
    # The thread only reads it in ways that run no code of anyone's: in a
    # helper of the program it hands it to, formatted, iterated over, or as
    # what the thread was started with.
    "thread-hands-it-to-a-helper-that-reads": ("note(CONFIG)", "", "remote"),
    "thread-formats-and-iterates-it": ('seen.append(f"{CONFIG}"); seen.extend(k for k in CONFIG)', "", "remote"),
    "thread-handed-the-config-reads-it": ('seen.append(c["lr"])', "", "remote", "args=(CONFIG,), "),
    # The thread hands it to the interpreter's own code (built-in functions,
    # a dict's methods): what that does is not told from the code, but the
    # dict holds only plain values, so a change made here while the call is
    # out would be seen when the call is back.
    "thread-takes-its-length": ("seen.append(len(CONFIG))", "", "remote"),
    "thread-makes-a-text-of-it": ("seen.append(str(CONFIG))", "", "remote"),
    "thread-sorts-its-keys": ("seen.append(tuple(sorted(CONFIG)))", "", "remote"),
    "thread-walks-its-items": ("seen.extend(CONFIG.items())", "", "remote"),
    "thread-gets-items-by-a-name-it-holds": ('for k in ("lr", "name"): seen.append((k, CONFIG.get(k)))', "", "remote"),
    "thread-reads-it-through-the-module": ("seen.append(len(settings.CONFIG))", "", "remote"),
    # The thread changes what the call reads: the run would never see it.
    "thread-writes-an-item": ('CONFIG["lr"] = 0.5', "", "local"),
    "thread-rebinds-a-module-value": ("settings.SCALE = 2.0", "", "local"),
    # Through a method, the value it holds: nothing changed, the result holds.
    "thread-writes-what-it-holds-through-a-method": ("CONFIG.update(lr=0.5)", "", "remote"),
    "thread-hands-it-to-a-helper-that-writes": ("mark(CONFIG)", "", "local"),
    # The call changes what the thread reads: here the thread would see the
    # change while the call runs.
    "call-writes-an-item": ('seen.append(CONFIG["lr"])', 'CONFIG["name"] = "changed"', "local"),
    # The thread is handed the config and changes it.
    "thread-handed-the-config": ('c["lr"] = 0.5', "", "local", "args=(CONFIG,), "),
}


@pytest.mark.parametrize("case", list(BESIDE))
def test_a_thread_beside_the_call_keeps_it_here_only_where_something_could_be_lost(tmp_path, case):
    watch, heavy, expected_where, handed = (BESIDE[case] + ("",))[:4]
    (tmp_path / "settings.py").write_text(SETTINGS)
    (tmp_path / "main.py").write_text(with_header(
        BESIDE_THE_CALL.replace("{watch}", watch).replace("{heavy}", heavy).replace("{handed}", handed)))
    expected = run_script(tmp_path, None)
    out, where, other, _ = run_script(tmp_path, "always")
    assert out == expected[0]
    assert where == [("heavy", expected_where)] * 2, (where, other)


# The thread changes the config through a method (what that does is not told
# from the code) once the call is out: it waits until the main thread is in
# the client's code, waiting for the run's reply. The run read the config as it was
# when the call went, so its result is refused and the call runs here, with
# the config as the program holds it then. The program checks each result
# against the config it holds when it gets the result.
CHANGED_WHILE_OUT = """
import threading
import time
import numpy as np
import settings
from settings import CONFIG

stop = threading.Event()


def out():
    import sys
    frame = sys._current_frames().get(threading.main_thread().ident)
    while frame is not None:
        if frame.f_code.co_name == "_fill" and frame.f_code.co_filename.endswith("client.py"):
            return True
        frame = frame.f_back
    return False


def watch():
    while not stop.is_set():
        if out():
            CONFIG.update(lr=0.25)
            tag("CHANGED")
            return
        time.sleep(0.001)


def heavy(x):
    tag("heavy")
    for _ in range(CONFIG["steps"]):
        x = x @ x
        x = x / np.linalg.norm(x)
    return x * CONFIG["lr"]


t = threading.Thread(target=watch, daemon=True)
t.start()
for i in range(2):
    x = np.random.default_rng(i).random((250, 250))
    r = heavy(x)
    for _ in range(CONFIG["steps"]):
        x = x @ x
        x = x / np.linalg.norm(x)
    print(bool(np.allclose(r, x * CONFIG["lr"])))
stop.set()
t.join()
"""


def test_a_config_changed_here_while_the_call_is_out_refuses_its_result(tmp_path):
    (tmp_path / "settings.py").write_text(SETTINGS.replace('"steps": 3', '"steps": 30'))
    (tmp_path / "main.py").write_text(with_header(CHANGED_WHILE_OUT))
    expected = run_script(tmp_path, None)
    out, where, other, _ = run_script(tmp_path, "always")
    assert expected[0] == "True\nTrue\n"
    assert out == expected[0], (where, other)
    assert ("CHANGED", "local") in where, "the thread never saw the call out"
    # The call that was out when the config changed went, came back refused
    # and ran here; the other went and came back.
    calls = [w for w in where if w[0] == "heavy"]
    assert calls in ([("heavy", "remote"), ("heavy", "local"), ("heavy", "remote")],
                     [("heavy", "remote"), ("heavy", "remote"), ("heavy", "local")]), (where, other)
