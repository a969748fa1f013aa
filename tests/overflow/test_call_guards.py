"""Calls that must behave as they do here, whatever overflow() decides.

Each program runs without overflow() and under "always" and "auto" with the
stand-in client; its output must be the same:

- a function that handles Ctrl-C itself (its own except clause or a helper's)
  stops early and keeps its result when the user presses Ctrl-C;
- a change the program makes to an argument while the call is out (from a
  thread beside the call, or through wrapped methods of four threads on one
  object) is never written over by what comes back;
- a call made under the user's debugger, tracer or profiler stops at its
  breakpoints and is traced or profiled.
"""

import copy
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kestrin.overflow as ov

from .test_writeback_reach import program_cache, run_program, with_header

POLICIES = ["always", "auto"]


def environment(policy):
    env = {k: v for k, v in os.environ.items() if k != "OVF"}
    if policy:
        env["OVF"] = policy
    return env


# ---------------------------------------------------------------------------
# A function's own Ctrl-C handler
# ---------------------------------------------------------------------------

# The training loop of each program, with `{catch}` the clause that stops it:
# in the function itself, or in a helper it calls.
TRAINING = """
import time
import numpy as np

Stop = KeyboardInterrupt


def _stop_type():
    return KeyboardInterrupt


def _guarded_epochs(w, epochs):
    try:
        for epoch in range(epochs):
            w = w + np.ones_like(w) * (4.0 - w)
            if epoch == 0:
                print("training", flush=True)
            time.sleep(0.01)
    {catch}
        print("stopped early", flush=True)
    return w


def train_model(w, epochs):
    tag("train_model")
    w = np.asarray(w, dtype=np.float64)
    {body}
    return w


w = np.zeros(2)
w = train_model(w, 100000)
print("w", w)
"""

OWN_HANDLER = """try:
        for epoch in range(epochs):
            w += np.ones_like(w) * (4.0 - w)
            if epoch == 0:
                print("training", flush=True)
            time.sleep(0.01)
    {catch}
        print("stopped early", flush=True)"""

CLAUSES = {
    "named": "except KeyboardInterrupt:",
    "bare": "except:",
    "base": "except BaseException:",
    "tuple": "except (ValueError, KeyboardInterrupt):",
    "alias": "except Stop:",
    # Known only as the clause runs: counts as catching the interrupt.
    "computed": "except _stop_type():",
}


def interrupted(path, policy):
    """Output of the program sent SIGINT once its loop has started."""
    proc = subprocess.Popen([sys.executable, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=environment(policy), cwd=path.parent)
    try:
        first = proc.stdout.readline()
        assert first == "training\n", (first, proc.stderr.read()[-3000:] if proc.poll() is not None else "")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return first + out, proc.returncode, err


def training_program(where, clause):
    if where == "own":
        body = OWN_HANDLER.format(catch=CLAUSES[clause])
    else:
        body = "w = _guarded_epochs(w, epochs)"
    return TRAINING.replace("{body}", body).replace("{catch}", CLAUSES[clause])


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("where,clause", [("own", c) for c in CLAUSES] + [("helper", "named")])
def test_ctrl_c_runs_the_functions_own_handler(tmp_path, where, clause, policy):
    path = tmp_path / "train.py"
    path.write_text(with_header(training_program(where, clause)))
    expected = interrupted(path, None)
    assert expected[:2] == ("training\nstopped early\nw [4. 4.]\n", 0), expected
    out, code, err = interrupted(path, policy)
    assert (out, code) == expected[:2], err[-3000:]


# A handler that cannot catch the interrupt keeps nothing here: the call
# still goes out.
NARROW_HANDLER = """
import numpy as np


def compute_safe(x):
    tag("compute_safe")
    try:
        return float(np.linalg.norm(np.linalg.inv(x)))
    except (ValueError, np.linalg.LinAlgError):
        return -1.0


print(compute_safe(np.eye(3) * 2), compute_safe(np.zeros((3, 3))))
"""


def test_a_handler_of_ordinary_errors_still_goes_out(tmp_path):
    path = tmp_path / "narrow.py"
    path.write_text(with_header(NARROW_HANDLER))
    expected, _ = run_program(path, None)
    out, where = run_program(path, "always")
    assert out == expected
    assert where.get("compute_safe") == {"remote"}, where


# ---------------------------------------------------------------------------
# Changes made here while the call is out
# ---------------------------------------------------------------------------

PROGRAMS = {
    # A thread beside the call writes the argument while the call is out;
    # the call then adds to what it finds.
    "side-thread": """
import threading
import time
import numpy as np


def compute_bump(a):
    tag("compute_bump")
    scale = float(np.linalg.norm(np.ones(4)))
    time.sleep(1.5)
    a[0] += 1
    return scale


def side(a):
    time.sleep(0.5)
    a[0] = 100


a = np.zeros(4)
t = threading.Thread(target=side, args=(a,))
t.start()
r = compute_bump(a)
t.join()
print("a", a, r)
""",
    # The same for a list an object holds, grown past what a list written
    # back is scanned for while the call is out.
    "side-thread-list": """
import threading
import time
import numpy as np


class Log:
    def __init__(self):
        self.items = []

    def record(self, v):
        tag("record")
        time.sleep(1.5)
        self.items.append(int(np.asarray(v).sum()))
        return len(self.items)


def side(log):
    time.sleep(0.5)
    log.items.extend(range(5000))


log = Log()
t = threading.Thread(target=side, args=(log,))
t.start()
log.record(-1)
t.join()
print("len", len(log.items), sorted(x for x in log.items if x < 0))
""",
    # The same grown just after the call was decided, before it goes out
    # (while the first call starts its client).
    "side-thread-list-early": """
import threading
import time
import numpy as np


class Log:
    def __init__(self):
        self.items = []

    def record(self, v):
        tag("record")
        time.sleep(1.5)
        self.items.append(int(np.asarray(v).sum()))
        return len(self.items)


def side(log, started):
    started.wait()
    time.sleep(0.05)
    log.items.extend(range(5000))


log = Log()
started = threading.Event()
t = threading.Thread(target=side, args=(log, started))
t.start()
started.set()
log.record(-1)
t.join()
print("len", len(log.items), sorted(x for x in log.items if x < 0))
""",
    # Four threads push onto one object's list through its wrapped method:
    # each thread's first value its own, then 0..1999.
    "four-threads": """
import threading
import numpy as np


class Stack:
    def __init__(self):
        self.items = []

    def push(self, v):
        self.items.append(int(np.asarray(v).sum()))
        return len(self.items)


s = Stack()


def worker(t):
    s.push(-1 - t)
    for i in range(2000):
        s.push(i)


threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("len", len(s.items), sorted(x for x in s.items if x < 0))
""",
}


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return program_cache(tmp_path_factory.mktemp("guards"), {k: (v,) for k, v in PROGRAMS.items()})


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("name", ["side-thread", "side-thread-list", "side-thread-list-early"])
def test_a_change_made_here_meanwhile_is_not_overwritten(programs, name, policy):
    path, expected = programs(name)
    out, _ = run_program(path, policy)
    assert out == expected


@pytest.mark.parametrize("policy", POLICIES)
def test_four_threads_pushing_through_a_method_lose_nothing(programs, policy):
    path, expected = programs("four-threads")
    assert expected == "len 8004 [-4, -3, -2, -1]\n"
    # The loss depends on how the threads meet: one run in three or more
    # showed it before.
    for _ in range(5 if policy == "always" else 1):
        out, _ = run_program(path, policy)
        assert out == expected


def _torch_tensor(values):
    torch = pytest.importorskip("torch")
    return torch.tensor(values, dtype=torch.float64)


def _set_item(key, value):
    def change(obj):
        obj[key] = value
    return change


# (object as sent, the call's change, the change made here meanwhile): both
# touch the same item, key, byte or element, to different values.
OVERWRITES = {
    "list-item": (lambda: [0, 1, 2], _set_item(1, 10), _set_item(1, 20)),
    "dict-key": (lambda: {"a": 1, "b": 2}, _set_item("a", 10), _set_item("a", 20)),
    "dict-key-added-both": (lambda: {"a": 1}, _set_item("n", 10), _set_item("n", 20)),
    "dict-key-deleted-by-call": (lambda: {"a": 1, "b": 2}, lambda d: d.pop("a"), _set_item("a", 20)),
    "dict-key-deleted-here": (lambda: {"a": 1, "b": 2}, _set_item("a", 10), lambda d: d.pop("a")),
    "bytearray": (lambda: bytearray(b"abc"), _set_item(0, ord("x")), _set_item(0, ord("y"))),
    "ndarray": (lambda: np.zeros(4), _set_item(0, 1.0), _set_item(0, 100.0)),
    "ndarray-2d": (lambda: np.zeros((2, 3)), _set_item((1, 2), 1.0), _set_item((1, 2), -1.0)),
    "tensor": (lambda: _torch_tensor([0.0, 0.0, 0.0]), _set_item(2, 1.0), _set_item(2, 5.0)),
}


@pytest.mark.parametrize("case", list(OVERWRITES))
def test_a_change_made_here_to_what_the_call_changed_refuses_the_result(make_monitor, case):
    make, by_call, here = OVERWRITES[case]
    local = make()
    sent, remote = copy.deepcopy(local), copy.deepcopy(local)
    by_call(remote)
    here(local)
    before = copy.deepcopy(local)
    m = make_monitor()
    with pytest.raises(ov._SubmitError):
        m._apply_writeback((local,), {}, (remote,), {}, sent={id(local): sent})
    if isinstance(local, np.ndarray):
        np.testing.assert_array_equal(local, before)
    elif hasattr(local, "tolist"):
        assert local.tolist() == before.tolist()
    else:
        assert local == before


def test_a_module_changed_here_where_the_call_changed_it_is_left_alone(make_monitor):
    torch = pytest.importorskip("torch")
    net = torch.nn.Linear(2, 1)
    with torch.no_grad():
        net.weight.zero_()
        net.bias.zero_()
    sent, remote = copy.deepcopy(net), copy.deepcopy(net)
    with torch.no_grad():
        remote.weight[0, 0] = 1.0
        remote.bias[0] = 2.0
        net.bias[0] = 3.0
    m = make_monitor()
    with pytest.raises(ov._SubmitError):
        m._apply_writeback((net,), {}, (remote,), {}, sent={id(net): sent})
    assert net.weight.tolist() == [[0.0, 0.0]] and net.bias.tolist() == [3.0]


# ---------------------------------------------------------------------------
# The user's debugger and tracers
# ---------------------------------------------------------------------------

HEAVY = """
import numpy as np


def compute_heavy(x):
    y = np.linalg.norm(np.asarray(x) @ np.asarray(x).T)
    z = float(y) * 2
    return z
"""


def test_pdb_stops_at_a_breakpoint_in_a_heavy_function(tmp_path, policy_or_none):
    path = tmp_path / "debugged.py"
    path.write_text(with_header(HEAVY + '\nprint("result", compute_heavy(np.eye(3)))\n'))
    line = next(i for i, text in enumerate(path.read_text().splitlines(), 1) if "z = float(y)" in text)
    commands = f"b {path.name}:{line}\nc\np y\nc\nq\n"

    def session(policy):
        proc = subprocess.run([sys.executable, "-m", "pdb", path.name], input=commands, capture_output=True,
                              text=True, timeout=240, env=environment(policy), cwd=tmp_path)
        return proc.stdout

    expected = session(None)
    assert "-> z = float(y) * 2" in expected and "1.732" in expected, expected
    assert session(policy_or_none) == expected


@pytest.fixture(params=POLICIES)
def policy_or_none(request):
    return request.param


# Each program prints what its tool saw of compute_heavy: the lines a tracer
# saw run, or the calls and returns a profiler saw.
TRACERS = {
    "settrace": """
lines = []


def tracer(frame, event, arg):
    if frame.f_code.co_name == "compute_heavy":
        if event == "line":
            lines.append(frame.f_lineno - frame.f_code.co_firstlineno)
        return tracer
    return None


sys.settrace(tracer)
r = compute_heavy(np.eye(3))
sys.settrace(None)
print("result", r, "lines", lines)
""",
    "monitoring": """
lines = []
TOOL = 2
sys.monitoring.use_tool_id(TOOL, "user-tool")
sys.monitoring.register_callback(
    TOOL, sys.monitoring.events.LINE,
    lambda code, line: lines.append(line - code.co_firstlineno) if code.co_name == "compute_heavy" else None)
sys.monitoring.set_events(TOOL, sys.monitoring.events.LINE)
r = compute_heavy(np.eye(3))
sys.monitoring.set_events(TOOL, 0)
sys.monitoring.free_tool_id(TOOL)
print("result", r, "lines", lines)
""",
    "setprofile": """
lines = []


def profiler(frame, event, arg):
    if frame.f_code.co_name == "compute_heavy" and event in ("call", "return"):
        lines.append(event)


sys.setprofile(profiler)
r = compute_heavy(np.eye(3))
sys.setprofile(None)
print("result", r, "lines", lines)
""",
    # A profiler that threads started from now on get (set in each of them
    # by threading, as the thread starts).
    "threading.setprofile": """
import threading

lines = []
out = []


def profiler(frame, event, arg):
    if frame.f_code.co_name == "compute_heavy" and event in ("call", "return"):
        lines.append(event)


threading.setprofile(profiler)
t = threading.Thread(target=lambda: out.append(compute_heavy(np.eye(3))))
t.start()
t.join()
threading.setprofile(None)
print("result", out[0], "lines", lines)
""",
}

TRACED = {"settrace": "lines [1, 2, 3]", "monitoring": "lines [1, 2, 3]", "setprofile": "lines ['call', 'return']",
          "threading.setprofile": "lines ['call', 'return']"}


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("tracer", list(TRACERS))
def test_a_tracer_set_after_overflow_sees_the_call(tmp_path, tracer, policy):
    if tracer == "monitoring" and sys.version_info < (3, 12):
        pytest.skip("sys.monitoring is 3.12+")
    path = tmp_path / "traced.py"
    path.write_text(with_header("import sys\n" + HEAVY + textwrap.dedent(TRACERS[tracer])))
    expected, _ = run_program(path, None)
    assert TRACED[tracer] in expected, expected
    out, _ = run_program(path, policy)
    assert out == expected


# The profile a profiler run of the whole program writes: the heavy function
# and the helper it calls, with their call counts.
PROFILED = """
import numpy as np


def helper_norm(x):
    return np.linalg.norm(x)


def compute_heavy(x):
    y = helper_norm(np.asarray(x) @ np.asarray(x).T)
    return float(y) * 2


print("result", [round(compute_heavy(np.eye(3) * k), 3) for k in range(1, 4)])
"""


@pytest.mark.parametrize("policy", [None] + POLICIES)
def test_cprofile_of_the_whole_program_sees_the_calls(tmp_path, policy):
    path = tmp_path / "profiled.py"
    path.write_text(with_header(PROFILED))
    stats = tmp_path / f"run-{policy}.prof"
    proc = subprocess.run([sys.executable, "-m", "cProfile", "-o", str(stats), path.name], capture_output=True,
                          text=True, timeout=240, env=environment(policy), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout == "result [3.464, 13.856, 31.177]\n"
    import pstats

    seen = {func[2]: row[1] for func, row in pstats.Stats(str(stats)).stats.items()
            if func[0].endswith("profiled.py") and func[2] in ("compute_heavy", "helper_norm")}
    assert seen == {"compute_heavy": 3, "helper_norm": 3}


# What the decision says of a call made under the user's tool: what would
# have to travel with it is a live object of this process.
@pytest.mark.parametrize("tool", ["settrace", "setprofile"])
def test_a_call_under_the_users_tool_is_kept_for_what_it_is(user_module, tool):
    mod = user_module("import numpy as np\n\ndef compute(a):\n    return float(np.sum(a @ a))\n")
    m = ov._OverflowMonitor(policy="always", verbose=False)
    args = (np.eye(2),)
    assert m._offload_safety(mod.compute, args, {}).reason is ov.Reason.OFFLOAD_OK
    setter = getattr(sys, tool)
    setter(lambda *a: None)
    try:
        decision = m._offload_safety(mod.compute, args, {})
    finally:
        setter(None)
    assert decision.reason is ov.Reason.UNPICKLABLE
