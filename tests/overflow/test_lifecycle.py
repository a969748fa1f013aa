"""Monitor start and stop, forward discovery and the first-sight trace hook."""

import logging
import os
import sys
import threading
import time
import types
import uuid

import pytest

import kestrin.overflow as ko
from .wraphelpers import FakeGate, make_monitor, predict_by_name, write_module


@pytest.fixture
def gate(monkeypatch):
    FakeGate.built = []
    monkeypatch.setattr(ko, "_LoadGate", FakeGate, raising=False)
    return FakeGate


class FakeAtexit:
    def __init__(self):
        self.registered = []
        self.fail_unregister = False

    def register(self, fn):
        self.registered.append(fn)
        return fn

    def unregister(self, fn):
        if self.fail_unregister:
            raise RuntimeError("unregister failed")
        self.registered = [f for f in self.registered if f != fn]


@pytest.fixture
def exits(monkeypatch):
    fake = FakeAtexit()
    monkeypatch.setattr(ko, "atexit", fake)
    return fake


def lifecycle_logs(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "kestrin.overflow"]


@pytest.mark.parametrize(
    "policy, threshold, expect_gate, cpu_on, cpu_off",
    [
        ("auto", 85.0, True, 90.0, 70.0),
        ("loaded", 10.0, True, 15.0, 0.0),
        ("off", 85.0, False, None, None),
        ("always", 85.0, False, None, None),
    ],
)
def test_start_and_stop(gate, exits, caplog, policy, threshold, expect_gate, cpu_on, cpu_off):
    mon = make_monitor(policy=policy, threshold=threshold, fast=True)
    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    mon.start()
    assert mon._running is True
    if expect_gate:
        [g] = gate.built
        assert list(g.kw) == ["clock", "sample_source", "cpu_on", "cpu_off", "on_sample"]
        assert g.kw["clock"] is mon._clock and g.kw["sample_source"] is mon._sample_source
        assert (g.kw["cpu_on"], g.kw["cpu_off"]) == (cpu_on, cpu_off)
        assert g.kw["on_sample"] == mon._periodic_rescan and g.started == 1
        assert mon._load_gate is g
    else:
        assert not gate.built and mon._load_gate is None
    assert exits.registered == [mon.stop] and mon._atexit_registered

    mon.start()  # already running: nothing more
    assert len(gate.built) == (1 if expect_gate else 0) and len(exits.registered) == 1

    mon.stop()
    mon.stop()
    assert mon._running is False and mon._load_gate is None and mon._caller_frame is None
    if expect_gate:
        assert gate.built[0].stopped == 1
    assert exits.registered == [] and not mon._atexit_registered
    assert lifecycle_logs(caplog) == [
        "Overflow monitor started  policy=%s  fast=True" % policy,
        "Overflow monitor stopped.",
    ]

    # A stopped monitor can start again, with a new gate and registration.
    mon.start()
    assert exits.registered == [mon.stop]
    mon.stop()


def test_stop_before_start_does_nothing(exits, caplog):
    mon = make_monitor(policy="off")
    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    mon.stop()
    assert not caplog.records and not exits.registered


class FakeClient:
    def __init__(self, fail=False):
        self.fail = fail
        self.progress = True
        self.exits = []

    def __exit__(self, *exc):
        self.exits.append((exc, self.progress))
        if self.fail:
            raise RuntimeError("close failed")


@pytest.mark.parametrize("fail", [False, True])
def test_stop_closes_the_client(exits, fail):
    mon = make_monitor(policy="off")
    mon.start()
    client = mon._orrisk = FakeClient(fail)
    exits.fail_unregister = fail
    mon.stop()
    assert client.exits == [((None, None, None), False)]
    assert mon._orrisk is None and not mon._atexit_registered
    assert not mon._orrisk_lock.locked()


@pytest.mark.parametrize("outcome", ["succeeds", "fails"])
@pytest.mark.parametrize("restart", [False, True], ids=["stopped", "started-again"])
@pytest.mark.parametrize("stage", ["init", "enter"])
def test_stop_does_not_wait_for_a_client_being_created(exits, caplog, stage, restart, outcome):
    # The first client's constructor or __enter__ stalls on another thread.
    # stop returns at once; when the creation ends, its thread exits that
    # client as stop would and stores it nowhere, not even in the session a
    # second start began meanwhile. A creation that fails that late leaves
    # no warning and no cooldown behind.
    inside, release = threading.Event(), threading.Event()
    made, got = [], []

    class SlowClient(FakeClient):
        def __init__(self):
            super().__init__()
            self.entered = 0
            made.append(self)
            if stage == "init" and len(made) == 1:
                inside.set()
                release.wait(30)
                if outcome == "fails":
                    raise RuntimeError("service unreachable")

        def __enter__(self):
            if stage == "enter" and len(made) == 1:
                inside.set()
                release.wait(30)
                if outcome == "fails":
                    raise RuntimeError("service unreachable")
            self.entered += 1
            return self

    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    mon = make_monitor(policy="off", orrisk_factory=SlowClient)
    mon.start()
    getter = threading.Thread(target=lambda: got.append(mon._get_orrisk()))
    getter.start()
    try:
        assert inside.wait(10)
        stopper = threading.Thread(target=mon.stop, daemon=True)
        stopper.start()
        stopper.join(10)
        assert not stopper.is_alive(), "stop waited for the client's creation"
        assert getter.is_alive()
        if restart:
            mon.start()
    finally:
        release.set()
        getter.join(10)
    [late] = made[:1]
    assert got == [None]
    closed_late = [((None, None, None), False)] if outcome == "succeeds" else []
    assert late.exits == closed_late
    assert mon._orrisk is None
    assert mon._orrisk_retry_at == 0.0 and mon._orrisk_backoff == mon.cooldown_base
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    if restart:
        # The new session makes a client of its own.
        fresh = mon._get_orrisk()
        assert fresh is made[1] and fresh.entered == 1 and mon._orrisk is fresh
        mon.stop()
        assert fresh.exits == [((None, None, None), False)]
    else:
        # Once stopped, nothing creates a client any more.
        assert mon._get_orrisk() is None and len(made) == 1
    assert late.exits == closed_late


def test_failed_wrapping_pass_leaves_start_half_done(gate, exits, caplog, tmp_path):
    mod = write_module(tmp_path, "def heavy_x():\n    return 1\n")
    mon = make_monitor(policy="auto")

    def broken(ns):
        raise RuntimeError("scan failed")

    mon._wrap_scope = broken
    frame = types.SimpleNamespace(f_globals=vars(mod), f_code=types.SimpleNamespace(co_filename=mod.__file__))
    with pytest.raises(RuntimeError):
        mon.start(frame)
    assert mon._running and gate.built[0].started == 1 and not exits.registered
    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    mon.stop()
    assert gate.built[0].stopped == 1
    assert lifecycle_logs(caplog) == ["Overflow monitor stopped."]


# ---------------------------------------------------------------------------
# Forward discovery: source scan and pending test
# ---------------------------------------------------------------------------

FORWARD_SOURCE = """
import contextlib
def top(): pass
async def atop(): pass
def _private(): pass
if True:
    def in_if(): pass
elif False:
    def in_elif(): pass
else:
    def in_else(): pass
try:
    def in_try(): pass
except Exception:
    def in_handler(): pass
else:
    def in_try_else(): pass
finally:
    def in_finally(): pass
with contextlib.suppress():
    def in_with(): pass
async def outer():
    async with x:
        def not_top(): pass
class C:
    def in_class(self): pass
for i in range(1):
    def in_for(): pass
while False:
    def in_while(): pass
match 1:
    case 1:
        def in_match(): pass
try:
    pass
except* ValueError:
    def in_trystar(): pass
"""


def fake_frame(path, f_globals=None):
    return types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename=str(path)), f_globals=f_globals)


def test_forward_scan_collects_public_top_level_functions(tmp_path):
    path = tmp_path / "fw.py"
    path.write_text(FORWARD_SOURCE, encoding="utf-8")
    mon = make_monitor(policy="off")
    mon._forward_scan(fake_frame(path))
    assert mon._forward_names == {
        "top", "atop", "outer", "in_if", "in_elif", "in_else", "in_try", "in_handler", "in_try_else",
        "in_finally", "in_with",
    }


@pytest.mark.parametrize(
    "content, name",
    [
        (b"def top(:\n", "broken.py"),
        (b"def top():\n    return '\xff\xfe'\n", "latin.py"),
        (None, "missing.py"),
    ],
)
def test_forward_scan_tolerates_unusable_source(tmp_path, content, name):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    mon = make_monitor(policy="off")
    mon._forward_scan(fake_frame(path))
    assert mon._forward_names == set()


@pytest.mark.parametrize("filename", ["", "<stdin>", "<string>"])
def test_forward_scan_ignores_pseudo_files(filename):
    mon = make_monitor(policy="off")
    mon._forward_scan(fake_frame(filename))
    assert mon._forward_names == set()


def test_collect_top_defs_needs_a_list():
    mon = make_monitor(policy="off")
    with pytest.raises(TypeError):
        mon._collect_top_defs(())


def test_forward_pending():
    mon = make_monitor(policy="off")
    assert mon._forward_pending() is False
    mon._caller_globals = {"a": 1}
    mon._forward_names = {"a"}
    assert mon._forward_pending() is False
    mon._forward_names.add("b")
    assert mon._forward_pending() is True
    mon._caller_globals["b"] = "bound by an assignment counts"
    assert mon._forward_pending() is False


def test_periodic_rescan(tmp_path):
    mod = write_module(tmp_path, "def heavy_now():\n    return 1\n")
    ns = vars(mod)
    now = [100.0]
    mon = predict_by_name(make_monitor(policy="off", clock=lambda: now[0]))
    mon._running = True
    mon._caller_globals = ns
    mon._forward_names = {"heavy_now", "heavy_later"}
    mon._forward_open = True
    mon._hook_started_at = 100.0

    mon._periodic_rescan()
    assert isinstance(ns["heavy_now"], ko._OverflowCallable) and mon._forward_open is True

    exec("def heavy_later():\n    return 2\n", ns)
    now[0] = 100.0 + ko._HOOK_DEADLINE  # the window is over at the deadline itself
    mon._periodic_rescan()
    assert mon._forward_open is False and not isinstance(ns["heavy_later"], ko._OverflowCallable)

    mon._forward_open = True
    now[0] = 101.0
    mon._running = False
    mon._periodic_rescan()
    assert not isinstance(ns["heavy_later"], ko._OverflowCallable) and mon._forward_open is True


@pytest.mark.parametrize("defined_later, note", [
    (False, "heavy_later"),  # the window closes with it missing: the log names it
    (True, None),            # nothing missing: nothing to say
])
def test_periodic_rescan_names_what_is_missing_when_the_window_closes(tmp_path, caplog, defined_later, note):
    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    mod = write_module(tmp_path, "def heavy_now():\n    return 1\n")
    ns = vars(mod)
    mon = predict_by_name(make_monitor(policy="off", clock=lambda: 100.0 + ko._HOOK_DEADLINE))
    mon._running = True
    mon._caller_globals = ns
    mon._forward_names = {"heavy_now", "heavy_later"}
    mon._forward_open = True
    mon._hook_started_at = 100.0
    if defined_later:
        exec("def heavy_later():\n    return 2\n", ns)
    mon._periodic_rescan()
    assert mon._forward_open is False
    notes = [r for r in lifecycle_logs(caplog) if "discovery" in r]
    if note is None:
        assert notes == []
    else:
        [text] = notes
        assert note in text and "heavy_now" not in text


def test_end_of_module_names_the_functions_it_never_defined(tmp_path, overflow_env, caplog):
    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    import_user(tmp_path, "if False:\n    def never_defined():\n        pass\n")
    [note] = [r for r in caplog.records if r.name == "kestrin.overflow" and "never_defined" in r.getMessage()]
    assert note.levelno == logging.INFO and "heavy_late" not in note.getMessage()


def test_scan_that_waited_for_stop_wraps_nothing(tmp_path, exits):
    mod = write_module(tmp_path, "def heavy_x():\n    return 1\n")
    ns = vars(mod)
    mon = predict_by_name(make_monitor(policy="off"))
    mon.start(None)
    mon._scope_lock.acquire()
    waiting = threading.Thread(target=mon._wrap_scope, args=(ns,))
    waiting.start()
    time.sleep(0.05)  # let the scan block on the scope lock
    stopper = threading.Thread(target=mon.stop)
    stopper.start()
    while mon._running:
        time.sleep(0.001)
    mon._scope_lock.release()
    waiting.join(10)
    stopper.join(10)
    assert not isinstance(ns["heavy_x"], ko._OverflowCallable) and not mon._wrapped
    assert mon._forward_open is False


# ---------------------------------------------------------------------------
# The first-sight hook, driven by real module top-level code
# ---------------------------------------------------------------------------

HOOK_SOURCE = """
import sys
import numpy as np
import kestrin.overflow as ko

def heavy_early(x):
    return np.dot(x, x)

monitor = ko.overflow(policy="off")
early_wrapped = isinstance(heavy_early, ko._OverflowCallable)

def heavy_late(x):
    return np.dot(x, x) + 1

late_wrapped_at_once = isinstance(heavy_late, ko._OverflowCallable)
late_result = heavy_late(np.arange(3.0))
PENDING_TAIL
"""


class Recording(ko._OverflowMonitor):
    def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
        self.dispatched.append(name)
        return thunk()

    def start(self, caller_frame=None):
        self.dispatched = []
        return super().start(caller_frame)


@pytest.fixture
def overflow_env(monkeypatch, exits):
    monkeypatch.setattr(ko, "_OverflowMonitor", Recording)
    monkeypatch.setattr(ko, "_active_monitor", None)
    yield
    mon = ko._active_monitor
    if mon is not None:
        mon.stop()


def import_user(tmp_path, tail=""):
    return write_module(tmp_path, HOOK_SOURCE.replace("PENDING_TAIL", tail))


def test_hook_wraps_functions_defined_after_overflow(tmp_path, overflow_env):
    before = sys.gettrace()
    mod = import_user(tmp_path)
    mon = mod.monitor
    assert sys.gettrace() is before
    assert mod.early_wrapped and mod.late_wrapped_at_once
    assert mod.late_result == 6.0 and mon.dispatched == ["heavy_late"]
    assert mon._hook_installed is False and mon._hook_fn is None
    assert mon._forward_names == {"heavy_early", "heavy_late"}
    mon.stop()
    assert not isinstance(mod.heavy_late, ko._OverflowCallable)


@pytest.mark.parametrize("reinstalls", [False, True])
def test_hook_chains_to_the_previous_tracer(tmp_path, overflow_env, reinstalls):
    seen = []
    path_part = str(tmp_path)

    def tracer(frame, event, arg):
        if frame.f_code.co_filename.startswith(path_part):
            seen.append((frame.f_code.co_name, event, frame.f_lineno))
        if reinstalls and event == "call":
            # A tracer that makes itself the thread's trace function again.
            sys.settrace(tracer)
        return tracer

    sys.settrace(tracer)
    try:
        mod = import_user(tmp_path)
        after = sys.gettrace()
    finally:
        sys.settrace(None)
    assert after is tracer
    assert mod.late_wrapped_at_once and mod.monitor.dispatched == ["heavy_late"]
    top_lines = {line for name, event, line in seen if name == "<module>" and event == "line"}
    # Every top-level line after overflow() still reached the previous tracer.
    assert {10, 12, 15, 16} <= top_lines
    # So did the frames called from there (the wrapped function's body).
    assert ("heavy_late", "call", 12) in seen and ("heavy_late", "return", 13) in seen


@pytest.mark.parametrize("debugging", [False, True])
def test_hook_leaves_a_debuggers_settrace_alone(tmp_path, overflow_env, monkeypatch, debugging):
    # A debugger replaces sys.settrace with a function that warns about every
    # other caller before it passes the call on; the hook must not set it
    # off, whether the debugger's tracer is on this thread yet or not.
    interpreter_settrace = sys.settrace
    before = sys.gettrace()
    others, seen = [], []

    def debuggers_settrace(fn):
        others.append(fn)
        interpreter_settrace(fn)

    def tracer(frame, event, arg):
        if frame.f_code.co_filename.startswith(str(tmp_path)):
            seen.append((frame.f_code.co_name, event))
        return tracer

    monkeypatch.setattr(sys, "settrace", debuggers_settrace)
    if debugging:
        interpreter_settrace(tracer)
    try:
        mod = import_user(tmp_path)
        after = sys.gettrace()
    finally:
        interpreter_settrace(before)
    assert others == []
    assert mod.late_wrapped_at_once and mod.monitor._hook_installed is False
    assert after is (tracer if debugging else before)
    if debugging:
        assert ("<module>", "line") in seen and ("heavy_late", "call") in seen


def test_hook_that_hits_its_call_cap_hands_back_the_tracer(tmp_path, overflow_env, monkeypatch):
    monkeypatch.setattr(ko, "_HOOK_CALL_CAP", 1)
    before = sys.gettrace()
    mod = import_user(tmp_path)
    assert sys.gettrace() is before
    assert mod.late_wrapped_at_once is False  # the hook was gone before the def
    assert mod.monitor._hook_installed is False


OFFLOAD_SOURCE = """
import numpy as np
import kestrin.overflow as ko
from kestrin_hook_support import service

monitor = ko.overflow(policy="always", verbose=False)
monitor._orrisk_factory = service

def heavy_first(x):
    return float(np.dot(np.ones(3), np.ones(3))) + x

first_result = heavy_first(1)

def heavy_later(x):
    return float(np.dot(np.ones(3), np.ones(3))) + x

later_wrapped = isinstance(heavy_later, ko._OverflowCallable)
"""


def test_offloaded_call_does_not_spend_the_hooks_call_cap(tmp_path, exits, monkeypatch, fake_service):
    # Creating the client, reading the source, pickling: an offload runs far
    # more Python calls than a module's top level. They are the monitor's own,
    # so a function defined after the first offloaded call is still wrapped.
    service = fake_service()
    monkeypatch.setitem(sys.modules, "kestrin_hook_support", types.SimpleNamespace(service=service))
    monkeypatch.setattr(ko, "_active_monitor", None)
    monkeypatch.setattr(ko, "_HOOK_CALL_CAP", 100)
    mod = write_module(tmp_path, OFFLOAD_SOURCE)
    try:
        assert mod.first_result == 4.0 and len(service.runs) == 1
        assert mod.later_wrapped
    finally:
        mod.monitor.stop()


def test_hook_removes_itself_after_the_deadline(tmp_path, overflow_env, monkeypatch):
    monkeypatch.setattr(ko, "_HOOK_DEADLINE", -1.0)
    mod = import_user(tmp_path)
    assert mod.late_wrapped_at_once is False and mod.monitor._hook_installed is False


BUSY_LIBRARY = """
def tick(i):
    return i + 1

def spin(n):
    total = 0
    for i in range(n):
        total = tick(total)
    return total

AT_IMPORT = spin(SPIN)
"""

AFTER_BUSY_SOURCE = """
import numpy as np
import kestrin.overflow as ko

monitor = ko.overflow(policy=POLICY)
BETWEEN

def heavy_after(x):
    return np.dot(x, x)

after_wrapped = isinstance(heavy_after, ko._OverflowCallable)
"""


@pytest.mark.parametrize("policy", ["off", "auto", "always"])
@pytest.mark.parametrize("between, spin_at_import", [
    ("import {lib}", 2000),                                          # a heavy import
    ("import {lib}\n{lib}.spin(2000)", 0),                           # library code called from the top
    ("import {lib}\ntotal = sum(map({lib}.tick, range(2000)))", 0),  # ... and called back from C
])
def test_hook_call_cap_counts_only_the_modules_own_code(tmp_path, overflow_env, monkeypatch, policy, between,
                                                        spin_at_import):
    # Many times the cap in calls of other code between overflow() and the
    # def: only the module's own top-level events count against it.
    monkeypatch.setattr(ko, "_HOOK_CALL_CAP", 50)
    lib = "busy_" + uuid.uuid4().hex[:10]
    (tmp_path / (lib + ".py")).write_text(BUSY_LIBRARY.replace("SPIN", str(spin_at_import)), encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    source = AFTER_BUSY_SOURCE.replace("BETWEEN", between.format(lib=lib)).replace("POLICY", repr(policy))
    try:
        mod = write_module(tmp_path, source)
    finally:
        sys.modules.pop(lib, None)
    assert mod.after_wrapped
    assert mod.monitor._hook_installed is False


def long_body(count):
    defs = "".join("def heavy_%03d(x):\n    return np.dot(x, x)\n\n" % i for i in range(count))
    return "import numpy as np\nimport kestrin.overflow as ko\nmonitor = ko.overflow(policy=POLICY)\n\n" + defs


SLOW_DECORATOR_BODY = """
import time
import numpy as np
import kestrin.overflow as ko

monitor = ko.overflow(policy=POLICY)

def slow(fn):
    time.sleep(0.6)
    return fn

@slow
def heavy_000(x):
    return np.dot(x, x)

def heavy_001(x):
    return np.dot(x, x)
"""


@pytest.mark.parametrize("policy", ["off", "always"])
@pytest.mark.parametrize("limit, value, source, names", [
    # The cap ends the hook in the middle of a long module body.
    ("_HOOK_CALL_CAP", 40, long_body(120), ["heavy_%03d" % i for i in range(120)]),
    # The deadline passes while a decorator runs, before its function is
    # bound: both are defined after the hook ended.
    ("_HOOK_DEADLINE", 0.3, SLOW_DECORATOR_BODY, ["heavy_000", "heavy_001"]),
])
def test_hook_ending_at_a_limit_leaves_no_function_silently_plain(tmp_path, overflow_env, monkeypatch, caplog,
                                                                  policy, limit, value, source, names):
    monkeypatch.setattr(ko, limit, value)
    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    mod = write_module(tmp_path, source.replace("POLICY", repr(policy)))
    wrapped = [n for n in names if isinstance(vars(mod)[n], ko._OverflowCallable)]
    [note] = [r for r in caplog.records if r.name == "kestrin.overflow" and "unwrapped" in r.getMessage()]
    assert note.levelno == logging.WARNING
    named = [n for n in names if n in note.getMessage()]
    # Every function defined before the hook ended is wrapped; every later
    # one is named in the log.
    assert named and wrapped + named == names
    assert mod.monitor._hook_installed is False


def test_hook_gives_the_thread_back_at_its_deadline_while_other_code_runs(tmp_path, overflow_env, monkeypatch):
    # The module's code is away in a long call with a name still pending:
    # past the deadline that call runs untraced, with the thread's tracer
    # as it was.
    monkeypatch.setattr(ko, "_HOOK_DEADLINE", 0.2)
    before = sys.gettrace()
    tail = (
        "import time\n"
        "def _busy():\n"
        "    end = time.monotonic() + 0.6\n"
        "    while time.monotonic() < end:\n"
        "        _step()\n"
        "    return sys.gettrace()\n"
        "def _step():\n"
        "    pass\n"
        "trace_late_in_the_call = _busy()\n"
        "if False:\n"
        "    def never_defined():\n"
        "        pass\n"
    )
    mod = import_user(tmp_path, tail)
    assert mod.trace_late_in_the_call is before
    assert sys.gettrace() is before and mod.monitor._hook_installed is False


def test_end_of_module_closes_discovery_with_names_pending(tmp_path, overflow_env):
    before = sys.gettrace()
    mod = import_user(tmp_path, "if False:\n    def never_defined():\n        pass\n")
    mon = mod.monitor
    assert "never_defined" in mon._forward_names
    assert mon._forward_open is False and mon._hook_installed is False
    assert sys.gettrace() is before


def test_second_overflow_leaves_no_stale_wrapper(tmp_path, overflow_env):
    mod = import_user(tmp_path, "first = monitor\nmonitor = ko.overflow(policy='off')\n")
    first, second = mod.first, mod.monitor
    assert first is not second and ko._active_monitor is second
    assert not first._running and not first._wrapped
    for name in ("heavy_early", "heavy_late"):
        wrapper = vars(mod)[name]
        assert isinstance(wrapper, ko._OverflowCallable) and wrapper._monitor is second
    second.stop()
    assert not any(isinstance(v, ko._OverflowCallable) for v in vars(mod).values())


def test_stop_on_the_hook_thread_restores_the_trace_function(tmp_path, overflow_env):
    before = sys.gettrace()
    tail = "hooked = monitor._hook_installed\nmonitor.stop()\ntrace_after_stop = sys.gettrace()\ndef later():\n    pass\n"
    mod = import_user(tmp_path, tail)
    assert mod.hooked is True
    assert mod.trace_after_stop is before and sys.gettrace() is before
    assert mod.monitor._hook_installed is False and mod.monitor._forward_open is False


COVERAGE_SCRIPT = """
import sys
import numpy as np
import kestrin.overflow as ko

monitor = ko.overflow(policy="off")

def helper():
    return 1

helper()

def heavy_late(x):
    return np.dot(x, x)

print("late wrapped:", isinstance(heavy_late, ko._OverflowCallable))
monitor.stop()
"""


def test_hook_keeps_working_under_coverage(tmp_path):
    """coverage's C tracer takes the thread back at every call it is handed;
    the hook must survive that and coverage must still see every line."""
    import json
    import subprocess

    script = tmp_path / "covered.py"
    script.write_text(COVERAGE_SCRIPT, encoding="utf-8")
    run = subprocess.run([sys.executable, "-m", "coverage", "run", "--data-file", str(tmp_path / ".cov"),
                          str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "late wrapped: True" in run.stdout
    subprocess.run([sys.executable, "-m", "coverage", "json", "--data-file", str(tmp_path / ".cov"), "-o",
                    str(tmp_path / "cov.json")], cwd=tmp_path, check=True, capture_output=True, timeout=120)
    files = json.loads((tmp_path / "cov.json").read_text())["files"]
    [entry] = [v for k, v in files.items() if k.endswith("covered.py")]
    # Only the body of the function that is never called is missing.
    body_line = COVERAGE_SCRIPT.splitlines().index("    return np.dot(x, x)") + 1
    assert entry["missing_lines"] == [body_line]


ZIPAPP_MAIN = """
import numpy as np
import kestrin.overflow as ko

monitor = ko.overflow(policy=POLICY, verbose=False)

def heavy_late(x):
    return float(np.dot(x, x))

print("late wrapped:", isinstance(heavy_late, ko._OverflowCallable))
monitor.stop()
"""


@pytest.mark.parametrize("policy", ["off", "auto", "always"])
def test_zipapp_main_is_the_callers_module_like_a_script(tmp_path, policy):
    # Its __main__ is no file of its own: the source comes from the archive.
    import subprocess
    import zipapp

    app = tmp_path / "app"
    app.mkdir()
    (app / "__main__.py").write_text(ZIPAPP_MAIN.replace("POLICY", repr(policy)), encoding="utf-8")
    zipapp.create_archive(app, tmp_path / "app.pyz")
    for target in (app / "__main__.py", tmp_path / "app.pyz"):
        run = subprocess.run([sys.executable, str(target)], cwd=tmp_path, capture_output=True, text=True,
                             timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout == "late wrapped: True\n", target
