"""What a program's signal handler raises while a wrapped call is the
program's current work, from the wrapper's first instruction to the return
(the decision, the client's start, the sends, the run, the write-back), is
raised inside the user's code of that call as it would be in a local one:
the handler runs when the signal comes, its `finally`, `with` and `except`
run, what it did so far comes back, then the exception reaches the program;
a run that received one never runs again from its start, and a call whose
handler raised before it was sent runs here, where it lands at once.

The window before the call is sent is made long by construction: a
function whose source takes long to judge (the decision), or the stand-in's
slow package scan (the client's start), so the signal lands in it every
time. Each program is compared with itself without overflow().
"""

import signal

import pytest

from .test_while_out import CLEANUP, CLEANUPS, LOOP, run_poked, write_program

SLOW_SCAN = "3"


# ---------------------------------------------------------------------------
# A time limit, in the window before the call is sent and during the run
# ---------------------------------------------------------------------------

TIME_LIMIT = """
import signal
import time
import numpy as np


def _alarm(signum, frame):
    fired.append(time.monotonic() - set_at)
    raise TimeoutError("time is up")


def train(w, seconds):
    tag("train")
    print("training", flush=True)
    done = 0
    try:
        while done < seconds * 20:
            w += 1.0
            done += 1
            time.sleep(0.05)
    finally:
        print("saved after", "some" if done else "no", "epochs", flush=True)
    return done


fired = []
signal.signal(signal.SIGALRM, _alarm)
w = np.zeros(2)
{warm}
set_at = time.monotonic()
signal.alarm(1)
try:
    train(w, 6)
    print("finished")
except TimeoutError as exc:
    print("gave up:", exc)
print("kept", bool(w[0] > 0))
# A limit counts from its signal: the handler runs when the alarm comes,
# not once the call has been sent or has started where it runs.
print("handler on time", fired[0] < 3.0)
"""


def test_a_time_limit_ends_the_call_where_it_runs(tmp_path):
    # A first call has started the client, so the alarm comes while the
    # second one runs. (An alarm before the call is sent: the table of
    # windows below.)
    path = write_program(tmp_path, TIME_LIMIT.replace("{warm}", "train(w, 0)"))
    expected = run_poked(path, None, None)
    tail = "training\nsaved after some epochs\ngave up: time is up\nkept True\nhandler on time True\n"
    assert expected[:3] == ("training\nsaved after no epochs\n" + tail, 0, ""), expected
    got = run_poked(path, "always", None)
    assert got[:3] == expected[:3]
    assert got[3] == {"train": {"remote"}}, got


# ---------------------------------------------------------------------------
# A scheduler's SIGTERM whose handler asks the program to exit
# ---------------------------------------------------------------------------

PREEMPTED = """
import json
import signal
import sys
import time


def _preempted(signum, frame):
    sys.exit(143)


def train(history):
    tag("train")
    try:
        for epoch in range(100000):
            history.append(epoch)
            if epoch == 0:
                print("training", flush=True)
            time.sleep(0.01)
    finally:
        history.append("stopped")


signal.signal(signal.SIGTERM, _preempted)
history = []
try:
    train(history)
finally:
    with open("checkpoint.json", "w") as f:
        json.dump({"epochs": len(history) - 1, "stopped": history[-1:] == ["stopped"]}, f)
    print("checkpoint saved", flush=True)
"""


def test_an_exit_asked_by_sigterm_keeps_the_calls_work(tmp_path):
    path = write_program(tmp_path, PREEMPTED)
    checkpoint = tmp_path / "checkpoint.json"
    results = []
    for policy in (None, "always"):
        got = run_poked(path, policy, "SIGTERM")
        results.append((got, checkpoint.read_text()))
        checkpoint.unlink()
    (expected, saved), (got, saved_out) = results
    assert expected[:3] == ("training\ncheckpoint saved\n", 143, ""), expected
    assert got[:3] == expected[:3]
    assert got[3] == {"train": {"remote"}}, got
    import json
    for text in (saved, saved_out):
        data = json.loads(text)
        assert data["epochs"] > 0 and data["stopped"], text


# A function of a module of the program, called with plain values and with
# no torch loaded, goes out as it is, in no shim: the envelope alone says how
# the run ended.
PREEMPTED_PLAIN = (
    ("work.py", """
import os
import sys
import time


def train(epochs):
    sys.stderr.write("PID train %d\\n" % os.getpid())
    sys.stderr.flush()
    done = 0
    try:
        for epoch in range(epochs):
            done = epoch + 1
            if epoch == 0:
                print("training", flush=True)
            time.sleep(0.01)
    finally:
        print("stopped after", "some" if done else "no", "epochs", flush=True)
    return done
"""),
)

PREEMPTED_PLAIN_MAIN = """
import signal
import sys
from work import train


def _preempted(signum, frame):
    sys.exit(143)


signal.signal(signal.SIGTERM, _preempted)
print("done", train(100000))
"""


def test_an_exit_asked_by_sigterm_ends_a_call_sent_without_a_shim(tmp_path):
    path = write_program(tmp_path, PREEMPTED_PLAIN_MAIN, PREEMPTED_PLAIN)
    expected = run_poked(path, None, "SIGTERM")
    assert expected[:3] == ("training\nstopped after some epochs\n", 143, ""), expected
    got = run_poked(path, "always", "SIGTERM")
    assert got[:3] == expected[:3]
    assert got[3] == {"train": {"remote"}}, got


# ---------------------------------------------------------------------------
# Ctrl-C before the call is sent
# ---------------------------------------------------------------------------

# The program's own timer presses Ctrl-C half a second into the call; with
# overflow() that is while the client scans the packages, before the call is
# sent: it runs here, and the interrupt lands in it as soon as its code runs
# (so the loop prints nothing: where it lands in the loop is a matter of
# time).
CTRL_C_SOON = """
import os
import signal
import threading
""" + CLEANUP.replace("w = np.zeros(2)\n", """w = np.zeros(2)
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
print("start", flush=True)
""").replace('print("trained", bool(w[0] > 0))\n', "")


@pytest.mark.parametrize("cleanup", list(CLEANUPS))
def test_ctrl_c_before_the_call_is_sent_runs_its_cleanup_code(tmp_path, monkeypatch, cleanup):
    monkeypatch.setenv("KESTRIN_STANDIN_SCAN_DELAY", SLOW_SCAN)
    body, ending = CLEANUPS[cleanup]
    loop = LOOP.replace('print("training", flush=True)', "pass")
    path = write_program(tmp_path, CTRL_C_SOON.replace("{body}", body.replace("{loop}", loop)))
    expected = run_poked(path, None, None, first="start\n")
    assert expected[:3] == ("start\nsaved checkpoint\n%s\n" % ending, 0, ""), expected
    got = run_poked(path, "always", None, first="start\n")
    assert got[:3] == expected[:3]
    # Not sent: it runs here, and the interrupt lands in it.
    assert got[3] == {"train": {"local"}}, got


# ---------------------------------------------------------------------------
# No run again after an interrupt
# ---------------------------------------------------------------------------

# The result of the run is declined where it ran after the Ctrl-C reached it
# (the stand-in's reply tampered with): the call must not run again here,
# where its loop would go on until a second Ctrl-C.
DECLINED = CLEANUP.replace("w = np.zeros(2)\n", """w = np.zeros(2)
from kestrin.client import Orrisk
Orrisk.tamper = staticmethod(lambda value: (value[0], {"refused": "hash seed"}))
""")


def test_a_run_that_received_ctrl_c_is_not_run_again(tmp_path):
    body, _ = CLEANUPS["suppress"]
    path = write_program(tmp_path, DECLINED.replace("{body}", body.replace("{loop}", LOOP)))
    got = run_poked(path, "always", "SIGINT")
    assert got[:3] == ("training\nsaved checkpoint\ninterrupted\ntrained False\n", 0, ""), got
    assert got[3] == {"train": {"remote"}}, got



# ---------------------------------------------------------------------------
# The program reads its own handler while the call is out
# ---------------------------------------------------------------------------

READ_HANDLER = """
import signal
import threading
import time


def _on_usr1(signum, frame):
    pass


def train(seconds):
    tag("train")
    print("training", flush=True)
    done = 0
    while done < seconds * 20:
        done += 1
        time.sleep(0.05)
    return done


seen = []
signal.signal(signal.SIGUSR1, _on_usr1)
reader = threading.Timer(0.5, lambda: seen.append(signal.getsignal(signal.SIGUSR1) is _on_usr1))
reader.start()
train(1.5)
reader.join()
print("own handler", seen, signal.getsignal(signal.SIGUSR1) is _on_usr1)
"""


def test_the_program_reads_its_own_handler_while_the_call_is_out(tmp_path):
    path = write_program(tmp_path, READ_HANDLER)
    expected = run_poked(path, None, None)
    assert expected[:3] == ("training\nown handler [True] True\n", 0, ""), expected
    got = run_poked(path, "always", None)
    assert got[:3] == expected[:3]
    assert got[3] == {"train": {"remote"}}, got


# ---------------------------------------------------------------------------
# Ctrl-C landing in the service's own code where the call runs
# ---------------------------------------------------------------------------

# The worker's thread waits in its own code after each message of the call
# (its text): the interrupt forwarded then lands there, and the service
# sends it again from a thread of its own, which is not the call's doing.
SERVICE_PAUSE = "0.5"


@pytest.mark.parametrize("cleanup", list(CLEANUPS))
def test_ctrl_c_landing_in_the_services_code_reaches_the_call(tmp_path, monkeypatch, cleanup):
    monkeypatch.setenv("KESTRIN_STANDIN_EVENT_DELAY", SERVICE_PAUSE)
    body, ending = CLEANUPS[cleanup]
    path = write_program(tmp_path, CLEANUP.replace("{body}", body.replace("{loop}", LOOP)))
    expected = run_poked(path, None, "SIGINT")
    assert expected[:3] == ("training\nsaved checkpoint\n%s\ntrained True\n" % ending, 0, ""), expected
    got = run_poked(path, "always", "SIGINT", timeout=20)
    assert got[:3] == expected[:3]
    assert got[3] == {"train": {"remote"}}, got


# ---------------------------------------------------------------------------
# A call sent to a fresh worker: refused for its digest, then sent again
# ---------------------------------------------------------------------------

# A thread of the program has the warm worker busy, so the main thread's
# call goes to a worker started for it, which has not got the envelope: it
# refuses the digest and the call is sent again with the source. Ctrl-C or
# an exit asked by SIGTERM comes while that second send runs.
FRESH_WORKER = """
import signal
import sys
import threading
import time
import numpy as np


def _preempted(signum, frame):
    sys.exit(143)


def side(seconds):
    tag("side")
    np.zeros(2)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        time.sleep(0.01)
    return seconds


def train(history):
    tag("train")
    np.zeros(2)
    try:
        for epoch in range(1000):
            history.append(epoch)
            if epoch == 0:
                print("training", flush=True)
            time.sleep(0.01)
    finally:
        history.append("stopped")
    return history


signal.signal(signal.SIGTERM, _preempted)
side(0.0)
threading.Thread(target=side, args=(4.0,)).start()
time.sleep(1.0)
history = []
try:
    train(history)
except KeyboardInterrupt:
    print("interrupted")
finally:
    print("epochs", "all" if len(history) > 1000 else "some", history[-1], flush=True)
"""


@pytest.mark.parametrize("poke,status", [("SIGINT", 0), ("SIGTERM", 143)])
def test_a_signal_reaches_a_call_sent_again_to_a_fresh_worker(tmp_path, poke, status):
    path = write_program(tmp_path, FRESH_WORKER)
    expected = run_poked(path, None, poke)
    ending = "interrupted\n" if poke == "SIGINT" else ""
    assert expected[:3] == ("training\n%sepochs some stopped\n" % ending, status, ""), expected
    got = run_poked(path, "always", poke)
    assert got[:3] == expected[:3]
    # The warm worker ran both calls of `side`; `train` ran in another one.
    assert got[3] == {"side": {"remote"}, "train": {"remote"}}, got


# ---------------------------------------------------------------------------
# A signal while the first call is decided
# ---------------------------------------------------------------------------

# The function's source is long (a branch never taken holds a large
# literal), so judging it on the first call takes seconds; or the source is
# short and the client's start (its package scan) takes seconds: the alarm,
# or the Ctrl-C sent once the program says it starts the call, comes before
# the call is sent.
LONG_DECISION = """
import signal
import time
import numpy as np


def _alarm(signum, frame):
    fired.append(time.monotonic() - set_at)
    raise TimeoutError("time is up")


def train(w, seconds):
    done = 0
    try:
        tag("train")
        while done < seconds * 20:
            w += 1.0
            done += 1
            time.sleep(0.05)
    finally:
        print("cleanup ran", flush=True)
    if done < 0:
        return [
{rows}
        ]
    return done


fired = []
w = np.zeros(2)
{limit}
print("start", flush=True)
set_at = time.monotonic()
{arm}
try:
    train(w, 8)
    print("finished")
except TimeoutError as exc:
    print("gave up:", exc)
except KeyboardInterrupt:
    print("interrupted")
# The handler runs when its signal comes, not once the client's start is
# over (a long step of the decision that checks for no signal, a parse, may
# hold it as long as it takes: there only its running counts).
print("handler on time", all(t < {bound} for t in fired))
"""

ROWS = "".join("            (%d, 'row %d', %d.5),\n" % (i, i, i) for i in range(40000))

DECIDED = {
    "time-limit": ("signal.signal(signal.SIGALRM, _alarm)", "signal.setitimer(signal.ITIMER_REAL, 0.5)", None,
                   "gave up: time is up"),
    "ctrl-c": ("", "", "SIGINT", "interrupted"),
}


@pytest.mark.parametrize("window", ["decision", "client-start"])
@pytest.mark.parametrize("case", list(DECIDED))
def test_a_signal_before_the_first_call_is_sent_reaches_the_call(tmp_path, monkeypatch, case, window):
    limit, arm, poke, ending = DECIDED[case]
    bound = "1e9"
    if window == "client-start":
        # A short source, and the client's package scan outlasts the limit
        # by far, so that a loaded machine's delays cannot pass for it.
        monkeypatch.setenv("KESTRIN_STANDIN_SCAN_DELAY", "10")
        bound = "5.0"
    rows = ROWS if window == "decision" else "            0,\n"
    path = write_program(tmp_path, LONG_DECISION.replace("{rows}", rows).replace("{limit}", limit)
                         .replace("{arm}", arm).replace("{bound}", bound))
    # Ctrl-C a moment after the program said it starts the call: the call
    # is in it by then, here and with overflow() (whose window lasts
    # seconds).
    expected = run_poked(path, None, poke, first="start\n", settle=0.3)
    assert expected[:3] == ("start\ncleanup ran\n%s\nhandler on time True\n" % ending, 0, ""), expected
    got = run_poked(path, "always", poke, first="start\n", settle=0.3)
    assert got[:3] == expected[:3]
    # Never sent: it runs here, once.
    assert got[3] == {"train": {"local"}}, got


# ---------------------------------------------------------------------------
# The handler's own exception, as it raised it
# ---------------------------------------------------------------------------

OWN_EXCEPTION = """
import signal
import threading
import time
import numpy as np


class Stop(Exception):
    # Pickling makes it again as Stop(*args): one argument where __init__
    # takes two.
    def __init__(self, code, why):
        super().__init__("stop %d: %s" % (code, why))
        self.code = code


class Held(Exception):
    # Holds a lock: it cannot be pickled at all.
    pass


raised = []


def _alarm(signum, frame):
    exc = {make}
    raised.append(exc)
    raise exc


def train(history, epochs):
    tag("train")
    np.zeros(2)
    try:
        for epoch in range(epochs):
            history.append(epoch)
            if epoch == 0:
                print("training", flush=True)
            time.sleep(0.01)
    except Exception as exc:
        # The run's own `except` sees the program's class.
        history.append(type(exc).__name__)
        raise
    finally:
        history.append("stopped")
    return history


signal.signal(signal.SIGALRM, _alarm)
train([], 0)
history = []
signal.alarm(1)
try:
    train(history, 100000)
    print("finished")
except {cls} as exc:
    print("stopped by", type(exc).__name__, exc is raised[0], exc.args == raised[0].args)
print("kept", history[-2:], len(history) > 3)
"""

OWN = {
    "init-takes-other-arguments": ("Stop(3, 'out of time')", "Stop"),
    "cannot-be-pickled": ("Held(threading.Lock())", "Held"),
}


@pytest.mark.parametrize("case", list(OWN))
def test_a_handlers_own_exception_reaches_the_run_and_the_program_as_raised(tmp_path, case):
    make, cls = OWN[case]
    path = write_program(tmp_path, OWN_EXCEPTION.replace("{make}", make).replace("{cls}", cls))
    expected = run_poked(path, None, None)
    assert expected[:3] == ("training\nstopped by %s True True\nkept ['%s', 'stopped'] True\n" % (cls, cls), 0, ""), \
        expected
    got = run_poked(path, "always", None)
    assert got[:3] == expected[:3]
    assert got[3] == {"train": {"remote"}}, got
