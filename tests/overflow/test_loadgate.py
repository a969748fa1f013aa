"""The load gate: hysteresis, its sampling thread, process-tree sampling with
a fake psutil and GPU pressure with a fake NVML binding."""
import logging
import math
import os
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import kestrin.overflow as ov

HOT = (95.0, 10.0)
COOL = (50.0, 10.0)
NEITHER = (80.0, 10.0)


def make_gate(**kw):
    return ov._LoadGate(time.monotonic, **kw)


# ---------------------------------------------------------------- fakes ----


class FakeNVML(types.ModuleType):
    """Stand-in NVML binding: devices are (total, free, [(pid, used), ...])
    tuples; `fail` names the operations that raise."""

    def __init__(self, devices=(), fail=()):
        super().__init__("pynvml")
        self.devices = list(devices)
        self.fail = set(fail)
        self.calls = []

    def _op(self, name):
        self.calls.append(name)
        if name in self.fail:
            raise RuntimeError(f"{name} failed")

    def nvmlInit(self):
        self._op("nvmlInit")

    def nvmlShutdown(self):
        self._op("nvmlShutdown")

    def nvmlDeviceGetCount(self):
        self._op("nvmlDeviceGetCount")
        return len(self.devices)

    def nvmlDeviceGetHandleByIndex(self, i):
        self._op("nvmlDeviceGetHandleByIndex")
        return i

    def nvmlDeviceGetMemoryInfo(self, handle):
        self._op("nvmlDeviceGetMemoryInfo")
        total, free, _ = self.devices[handle]
        return types.SimpleNamespace(total=total, free=free)

    def nvmlDeviceGetComputeRunningProcesses(self, handle):
        self._op("nvmlDeviceGetComputeRunningProcesses")
        out = []
        for pid, used in self.devices[handle][2]:
            rec = types.SimpleNamespace(pid=pid)
            if used is not _NO_FIGURE:
                rec.usedGpuMemory = used
            out.append(rec)
        return out


_NO_FIGURE = object()


class FakeProc:
    def __init__(self, pid, cpu=0.0, rss=0, children=(), fail_cpu=False):
        self.pid = pid
        self.cpu = cpu
        self.rss = rss
        self._children = list(children)
        self.fail_cpu = fail_cpu
        self.readings = 0

    def cpu_percent(self, interval):
        assert interval is None  # never a blocking reading
        self.readings += 1
        if self.fail_cpu:
            raise RuntimeError("access denied")
        return self.cpu

    def children(self, recursive=False):
        assert recursive is True
        return list(self._children)

    def memory_info(self):
        return types.SimpleNamespace(rss=self.rss)


def fake_psutil(own, ncpu=8, total=100, available=5):
    mod = types.ModuleType("psutil")
    mod.Process = lambda: own
    mod.cpu_count = lambda logical=True: ncpu
    mod.virtual_memory = lambda: types.SimpleNamespace(total=total, available=available)
    return mod


class NoThread:
    """Replaces threading.Thread where a test drives the gate by hand."""

    made = []

    def __init__(self, target=None, daemon=None, name=None):
        self.target, self.daemon, self.name = target, daemon, name
        NoThread.made.append(self)

    def start(self):
        pass


@pytest.fixture
def no_thread(monkeypatch):
    NoThread.made = []
    monkeypatch.setattr(threading, "Thread", NoThread)
    return NoThread


@pytest.fixture
def clean_gpu_env(monkeypatch):
    for var in ("CUDA_VISIBLE_DEVICES", "KESTRIN_OVERFLOW_GPU_FREE_MIN", "KESTRIN_OVERFLOW_GPU_OTHERS_MIN"):
        monkeypatch.delenv(var, raising=False)


# ------------------------------------------------------------ construction --


def test_defaults_and_fields():
    g = make_gate()
    assert (g._sample_interval, g._n_on, g._n_off) == (0.25, 4, 4)
    assert (g._cpu_on, g._cpu_off, g._mem_on, g._mem_off) == (90.0, 70.0, 90.0, 80.0)
    assert g._overloaded is False and g._running is False and g._thread is None
    assert g._ncpu == 1 and g._children == {} and g._gpu_handles == []
    assert g.sustained_overloaded() is False and g.gpu_pressure() is False
    assert type(g).__bases__ == (object,) and "step" in type(g).__dict__


@pytest.mark.parametrize(
    "kw, field, value",
    [
        ({"n_on": 2.7}, "_n_on", 2),
        ({"n_off": True}, "_n_off", 1),
        ({"cpu_on": 80}, "_cpu_on", 80.0),
        ({"sample_interval": 1}, "_sample_interval", 1.0),
    ],
)
def test_constructor_conversions(kw, field, value):
    g = make_gate(**kw)
    assert getattr(g, field) == value and type(getattr(g, field)) is type(value)


@pytest.mark.parametrize("bad", ["3", None])
def test_streak_length_refused_with_fixed_text(bad):
    with pytest.raises(TypeError) as err:
        make_gate(n_on=bad)
    assert str(err.value) == (
        f"Argument 'n_on' has incorrect type (expected int, got {type(bad).__name__})"
    )


def test_float_parameter_refused_before_any_field():
    with pytest.raises(TypeError):
        ov._LoadGate(time.monotonic, None, 0.25, 4, 4, "90")
    with pytest.raises(TypeError):
        make_gate().step("95", 10.0)


def test_constructor_defaults_copied_at_load(monkeypatch):
    monkeypatch.setattr(ov, "_SAMPLE_INTERVAL", 5.0)
    monkeypatch.setattr(ov, "_HYST_ON", 9)
    g = make_gate()
    assert g._sample_interval == 0.25 and g._n_on == 4


def test_defaults_follow_environment_at_import():
    env = dict(os.environ, KESTRIN_OVERFLOW_SAMPLE_INTERVAL="0.005", KESTRIN_OVERFLOW_HYSTERESIS_ON="2.9",
               KESTRIN_OVERFLOW_MEM_OFF="70")
    code = "import time, kestrin.overflow as o; g = o._LoadGate(time.monotonic); " \
           "print(g._sample_interval, g._n_on, g._mem_off)"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["0.01", "2", "70.0"]


# -------------------------------------------------------------- hysteresis --


def run_steps(gate, samples):
    flags = []
    for s in samples:
        gate.step(*s)
        flags.append(gate.sustained_overloaded())
    return flags


@pytest.mark.parametrize(
    "samples, flags",
    [
        ([HOT] * 3 + [NEITHER] + [HOT] * 3, [False] * 7),
        ([HOT] * 4, [False, False, False, True]),
        ([HOT] * 4 + [COOL] * 3 + [NEITHER] + [COOL] * 4, [False] * 3 + [True] * 8 + [False]),
        # exactly at a threshold is neither hot nor cool
        ([(90.0, 10.0)] * 5, [False] * 5),
        ([HOT] * 4 + [(70.0, 10.0)] * 5, [False] * 3 + [True] * 6),
        # NaN compares false both ways: not hot, not cool
        ([(math.nan, 10.0)] * 4, [False] * 4),
        ([(10.0, 95.0)] * 4, [False] * 3 + [True]),
    ],
)
def test_hysteresis_table(samples, flags):
    assert run_steps(make_gate(), samples) == flags


def test_gpu_verdict_only_while_overloaded():
    g = make_gate()
    for _ in range(3):
        g.step(10.0, 10.0, True)
        assert g.gpu_pressure() is False
    g.step(10.0, 10.0, True)
    assert g.sustained_overloaded() and g.gpu_pressure()
    g.step(10.0, 10.0)  # no GPU pressure now: reported at once, flag stays up
    assert g.gpu_pressure() is False and g.sustained_overloaded()


@pytest.mark.parametrize("n_on", [0, 1])
def test_short_streak_rises_on_first_hot(n_on):
    assert run_steps(make_gate(n_on=n_on), [HOT]) == [True]


def test_streak_counter_that_caused_change_is_kept():
    g = make_gate()
    run_steps(g, [HOT] * 4)
    assert (g._on_streak, g._off_streak) == (4, 0)
    run_steps(g, [COOL] * 4)
    assert (g._overloaded, g._on_streak, g._off_streak) == (False, 0, 4)


# --------------------------------------------------------- sampling thread --


class Script:
    """A sample source that plays a list of samples, then signals `done`."""

    def __init__(self, samples):
        self.samples = list(samples)
        self.done = threading.Event()

    def __call__(self):
        if not self.samples:
            self.done.set()
            raise LookupError("script exhausted")
        return self.samples.pop(0)


def test_scripted_source_drives_hysteresis_on_the_thread():
    script = Script([HOT] * 4 + [COOL] * 4)
    seen = []
    gate = make_gate(sample_source=script, sample_interval=0.001)
    gate._on_sample = lambda: seen.append(gate._overloaded)
    gate.start()
    thread = gate._thread
    try:
        assert thread.name == "kestrin-overflow-load" and thread.daemon
        assert thread in threading.enumerate()
        assert script.done.wait(10)
    finally:
        gate.stop()
    thread.join(10)
    assert seen == [False, False, False, True, True, True, True, False]


@pytest.mark.parametrize(
    "result, overloaded",
    [
        ((50.0, 10.0, "x"), True),  # truthy third element
        ((50.0, 10.0, 0), False),
        ((50.0, 10.0, []), False),  # empty device list: no pressure
        ((50.0, 10.0, [{"free_pct": 1.0, "others_pct": 90.0, "attrib_ok": True}]), True),
    ],
)
def test_third_element_of_a_sample(result, overloaded):
    gate = make_gate(sample_source=lambda: result, n_on=1, sample_interval=0.0)
    gate._running = True
    gate._on_sample = lambda: setattr(gate, "_running", False)
    gate._loop()
    assert gate.sustained_overloaded() is overloaded


@pytest.mark.parametrize("result", [[95.0, 10.0], (95.0, 10.0, True, 1), None, ("a", 10.0), (1.0,)])
def test_bad_sample_skips_step_and_callback(result, caplog, monkeypatch):
    calls = []
    gate = make_gate(sample_source=lambda: result, n_on=1, sample_interval=0.0)
    gate._on_sample = lambda: calls.append(1)
    gate._running = True
    # The sleep ends the loop after one cycle.
    monkeypatch.setattr(time, "sleep", lambda seconds: setattr(gate, "_running", False))
    with caplog.at_level(logging.DEBUG, logger="kestrin.overflow"):
        gate._loop()
    assert calls == [] and gate._overloaded is False
    rec = [r for r in caplog.records if r.msg == "load-gate sampling failed: %s"]
    assert len(rec) == 1 and isinstance(rec[0].args[0], Exception)


def test_sample_source_result_must_be_exact_tuple():
    class T(tuple):
        pass

    for bad, name in (([1.0, 2.0], "list"), (T((1.0, 2.0)), "T")):
        with pytest.raises(TypeError, match=rf"^Expected tuple, got {name}$"):
            make_gate(sample_source=lambda: bad)._sample()
    assert make_gate(sample_source=lambda: None)._sample() is None


def test_failing_callback_keeps_the_step(caplog):
    def boom():
        gate._running = False
        raise ValueError("callback")

    gate = make_gate(sample_source=lambda: HOT, n_on=1, sample_interval=0.0, on_sample=boom)
    gate._running = True
    with caplog.at_level(logging.DEBUG, logger="kestrin.overflow"):
        gate._loop()
    assert gate.sustained_overloaded()
    assert any(r.args and isinstance(r.args[0], ValueError) for r in caplog.records)


def test_replaced_methods_are_used_by_the_loop():
    gate = make_gate(sample_interval=0.0)
    steps = []
    gate._sample = lambda: (1.0, 2.0)

    def step(cpu, mem, gpu_bad):
        steps.append((cpu, mem, gpu_bad))
        gate._running = False

    gate.step = step
    gate._running = True
    gate._loop()
    assert steps == [(1.0, 2.0, False)]


@pytest.mark.parametrize("interval", [-1.0, math.nan, math.inf, 1e300, "soon"])
def test_refused_interval_is_clamped_not_fatal(interval, monkeypatch):
    slept = []
    gate = make_gate(sample_source=lambda: COOL)
    gate._sample_interval = interval
    gate._running = True

    def fake_sleep(seconds):
        if not (isinstance(seconds, float) and 0 <= seconds < 1e9):
            raise ValueError("sleep length refused")
        slept.append(seconds)
        if len(slept) == 3:
            gate._running = False

    monkeypatch.setattr(time, "sleep", fake_sleep)
    gate._loop()
    assert slept == [0.01] * 3


def test_exit_request_from_callback_ends_thread_only():
    def leave():
        raise SystemExit

    gate = make_gate(sample_source=lambda: COOL, on_sample=leave)
    gate._running = True
    with pytest.raises(SystemExit):
        gate._loop()
    assert gate._running is True


def test_start_twice_one_thread_and_stop_is_idempotent():
    gate = make_gate(sample_source=lambda: COOL, sample_interval=0.01)
    gate.stop()  # before start: harmless
    gate.start()
    first = gate._thread
    gate.start()
    assert gate._thread is first
    gate.stop()
    gate.stop()
    assert gate._thread is None and gate._running is False
    first.join(10)
    assert not first.is_alive()


def test_without_psutil_nothing_runs_and_queries_stay_false(monkeypatch, caplog, clean_gpu_env):
    monkeypatch.setitem(sys.modules, "psutil", None)
    monkeypatch.setitem(sys.modules, "pynvml", None)
    calls = []
    gate = make_gate(sample_interval=0.001, on_sample=lambda: calls.append(1))
    with caplog.at_level(logging.DEBUG, logger="kestrin.overflow"):
        gate.start()
        assert gate._proc is None and gate._thread.is_alive()
        deadline = time.monotonic() + 10
        while not [r for r in caplog.records if r.msg == "load-gate sampling failed: %s"]:
            assert time.monotonic() < deadline
            time.sleep(0.005)
        gate.stop()
    assert calls == [] and not gate.sustained_overloaded() and not gate.gpu_pressure()
    rec = next(r for r in caplog.records if r.msg == "load-gate sampling failed: %s")
    assert isinstance(rec.args[0], ImportError)


def test_stop_returns_during_slow_callback_and_shuts_nvml_once(monkeypatch, clean_gpu_env):
    own = FakeProc(os.getpid(), cpu=10.0, rss=1)
    monkeypatch.setitem(sys.modules, "psutil", fake_psutil(own))
    nvml = FakeNVML([(100, 50, [])])
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    entered, release, finished = threading.Event(), threading.Event(), threading.Event()

    def slow():
        entered.set()
        release.wait(10)
        finished.set()

    gate = make_gate(sample_interval=0.01, on_sample=slow)
    gate.start()
    thread = gate._thread
    assert entered.wait(10)
    gate.stop()
    # stop() came back while the callback is still blocked inside the thread
    assert not finished.is_set() and thread.is_alive() and gate._thread is None
    assert nvml.calls.count("nvmlShutdown") == 1
    assert (gate._nvml_inited, gate._gpu_ready, gate._gpu_handles) == (False, False, [])
    gate.stop()
    assert nvml.calls.count("nvmlShutdown") == 1
    release.set()
    thread.join(10)
    assert finished.is_set() and not thread.is_alive()


def test_interpreter_exits_cleanly_while_gates_sample():
    # The interpreter ends daemon threads that wake up after it began to
    # finalize; nothing the sampling thread runs may then touch objects
    # without the GIL. The built-in sampler spends most of its time in
    # psutil readings with the GIL released, the worst case.
    pytest.importorskip("psutil")
    code = textwrap.dedent(
        """
        import time, kestrin.overflow as o
        gates = [o._LoadGate(time.monotonic, sample_interval=0.001, on_sample=lambda: None) for _ in range(4)]
        gates.append(o._LoadGate(time.monotonic, sample_source=lambda: (95.0, 10.0, [{"free_pct": 1.0}]),
                                 sample_interval=0.0, on_sample=lambda: [str(x) for x in range(50)]))
        for g in gates:
            g.start()
        time.sleep(0.05)
        gates[0].stop()
        """
    )
    for _ in range(4):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr


# ------------------------------------------------------- built-in sampler --


def test_sample_tuple_from_fake_psutil_and_nvml(monkeypatch, no_thread, clean_gpu_env):
    kids = [FakeProc(101, cpu=100.0, rss=10), FakeProc(102, cpu=100.0, rss=10)]
    own = FakeProc(os.getpid(), cpu=200.0, rss=10, children=kids)
    monkeypatch.setitem(sys.modules, "psutil", fake_psutil(own, ncpu=8, total=100, available=5))
    # other programs hold 70 of 100, our child 101 holds 20; 5 free
    nvml = FakeNVML([(100, 5, [(999, 70), (101, 20)])])
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    gate = make_gate()
    gate.start()
    assert no_thread.made[0].name == "kestrin-overflow-load" and no_thread.made[0].daemon is True
    assert gate._proc is own and gate._ncpu == 8 and set(gate._children) == {101, 102}
    # start() takes the baseline readings: own once, each child primed and read
    assert own.readings == 1 and all(k.readings == 2 for k in kids)
    assert gate._sample() == (50.0, 91.0, True)
    assert gate._gpu_devices() == [{"free_pct": 5.0, "others_pct": 70.0, "attrib_ok": True}]
    gate.stop()
    assert nvml.calls.count("nvmlShutdown") == 1


@pytest.mark.parametrize(
    "available, rss, expected",
    [
        (5, 30, 91.0),  # system 95 % used, tree 30 %
        (5, 20, 0.0),  # tree too small: someone else's pressure
        (15, 30, 0.0),  # system at 85 %
        (10, 30, 0.0),  # exactly at mem_on
        (5, 25, 0.0),  # exactly at _PROC_RSS_MIN
    ],
)
def test_memory_signal(monkeypatch, no_thread, available, rss, expected):
    own = FakeProc(os.getpid(), rss=rss)
    monkeypatch.setitem(sys.modules, "psutil", fake_psutil(own, total=100, available=available))
    monkeypatch.setitem(sys.modules, "pynvml", None)
    gate = make_gate()
    gate.start()
    assert gate._sample()[1] == expected


def test_children_come_and_go(monkeypatch, no_thread):
    kid, grandkid, stubborn = FakeProc(11, cpu=40.0), FakeProc(12, cpu=40.0), FakeProc(13, fail_cpu=True)
    own = FakeProc(os.getpid(), children=[kid])
    monkeypatch.setitem(sys.modules, "psutil", fake_psutil(own, ncpu=1, total=0, available=0))
    monkeypatch.setitem(sys.modules, "pynvml", None)
    gate = make_gate()
    gate.start()
    assert list(gate._children) == [11]
    own._children = [grandkid, stubborn]
    assert gate._refresh_children() == 40.0
    # the exited child is gone, the refusing one dropped, the new one primed
    assert list(gate._children) == [12]
    assert grandkid.readings == 2 and stubborn.readings == 2
    own._children = []
    assert gate._refresh_children() == 0.0 and gate._children == {}


def test_failed_process_query_at_start(monkeypatch, no_thread, clean_gpu_env):
    psutil = types.ModuleType("psutil")

    def refuse():
        raise PermissionError("no")

    psutil.Process = refuse
    monkeypatch.setitem(sys.modules, "psutil", psutil)
    nvml = FakeNVML([(100, 50, [])])
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    gate = make_gate()
    gate.start()
    assert gate._proc is None and gate._running is True
    assert "nvmlInit" in nvml.calls  # GPU sampling still set up
    psutil.virtual_memory = lambda: types.SimpleNamespace(total=100, available=1)
    assert gate._sample() == (0.0, 0.0, False)


def test_start_with_sample_source_touches_neither_library(monkeypatch, no_thread):
    nvml = FakeNVML([(100, 50, [])])
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    monkeypatch.setitem(sys.modules, "psutil", None)
    gate = make_gate(sample_source=lambda: COOL)
    gate.start()
    assert nvml.calls == [] and gate._proc is None


# ---------------------------------------------------------------- the GPU --


@pytest.mark.parametrize("visible", ["", "   "])
def test_blank_cuda_visible_devices_never_initialises(monkeypatch, no_thread, visible):
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", visible)
    nvml = FakeNVML([(100, 1, [(999, 90)])])
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    monkeypatch.setitem(sys.modules, "psutil", None)
    gate = make_gate()
    gate.start()
    assert gate._gpu_devices() == []
    gate.stop()
    assert nvml.calls == []


def test_visible_devices_do_not_restrict_sampling(monkeypatch, clean_gpu_env):
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", "0")
    nvml = FakeNVML([(100, 50, []), (100, 40, [])])
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    gate = make_gate()
    gate._init_gpu()
    assert gate._gpu_handles == [0, 1] and gate._gpu_ready
    assert [d["free_pct"] for d in gate._gpu_devices()] == [50.0, 40.0]


@pytest.mark.parametrize(
    "fail, inited, ready",
    [
        ({"nvmlInit"}, False, False),
        ({"nvmlDeviceGetCount"}, True, False),
        ({"nvmlDeviceGetHandleByIndex"}, True, False),
    ],
)
def test_nvml_initialisation_failures(monkeypatch, clean_gpu_env, fail, inited, ready):
    nvml = FakeNVML([(100, 50, [])], fail=fail)
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    gate = make_gate()
    gate._init_gpu()
    assert (gate._nvml_inited, gate._gpu_ready, gate._gpu_handles) == (inited, ready, [])
    assert gate._gpu_devices() == []
    gate.stop()
    assert nvml.calls.count("nvmlShutdown") == (1 if inited else 0)


def test_failed_shutdown_still_clears(monkeypatch, clean_gpu_env):
    nvml = FakeNVML([(100, 50, [])], fail={"nvmlShutdown"})
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    gate = make_gate()
    gate._init_gpu()
    gate.stop()
    assert (gate._nvml_inited, gate._gpu_ready, gate._gpu_handles) == (False, False, [])


def test_binding_import_is_quiet_and_not_cached(monkeypatch):
    monkeypatch.setitem(sys.modules, "pynvml", None)
    assert ov._pynvml() is None
    nvml = FakeNVML()
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    assert ov._pynvml() is nvml


def test_binding_import_ignores_its_warnings(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "pynvml", None)
    monkeypatch.delitem(sys.modules, "pynvml")
    (tmp_path / "pynvml.py").write_text("import warnings\nwarnings.warn('deprecated binding', FutureWarning)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with __import__("warnings").catch_warnings():
        __import__("warnings").simplefilter("error")
        mod = ov._pynvml()
    assert mod is not None and mod.__name__ == "pynvml"


def gate_with_devices(monkeypatch, devices, fail=(), children=()):
    nvml = FakeNVML(devices, fail=fail)
    monkeypatch.setitem(sys.modules, "pynvml", nvml)
    gate = make_gate()
    gate._init_gpu()
    gate._children = {pid: object() for pid in children}
    return gate, nvml


@pytest.mark.parametrize(
    "device, record",
    [
        ((200, 50, [(999, 100)]), {"free_pct": 25.0, "others_pct": 50.0, "attrib_ok": True}),
        # our own process and a tracked child are not "others"
        ((100, 5, [(os.getpid(), 50), (77, 40)]), {"free_pct": 5.0, "others_pct": 0.0, "attrib_ok": True}),
        # a process without a memory figure spoils attribution, ours included
        ((100, 5, [(os.getpid(), _NO_FIGURE), (999, 70)]), {"free_pct": 5.0, "others_pct": 70.0, "attrib_ok": False}),
        ((100, 5, [(999, None)]), {"free_pct": 5.0, "others_pct": 0.0, "attrib_ok": False}),
        # a total of 0 counts as 1
        ((0, 3, [(999, 2)]), {"free_pct": 300.0, "others_pct": 200.0, "attrib_ok": True}),
    ],
)
def test_device_records(monkeypatch, clean_gpu_env, device, record):
    gate, _ = gate_with_devices(monkeypatch, [device], children=[77])
    recs = gate._gpu_devices()
    assert recs == [record] and list(recs[0]) == ["free_pct", "others_pct", "attrib_ok"]


def test_device_query_failures(monkeypatch, clean_gpu_env):
    gate, _ = gate_with_devices(monkeypatch, [(100, 5, [(999, 70)])], fail={"nvmlDeviceGetComputeRunningProcesses"})
    assert gate._gpu_devices() == [{"free_pct": 5.0, "others_pct": 0.0, "attrib_ok": False}]
    gate, _ = gate_with_devices(monkeypatch, [(100, 5, [])], fail={"nvmlDeviceGetMemoryInfo"})
    assert gate._gpu_devices() == []


P = {"free_pct": 5.0, "others_pct": 70.0, "attrib_ok": True}


@pytest.mark.parametrize(
    "devices, verdict",
    [
        ([], False),
        ([P], True),
        ([dict(P, free_pct=8.0)], False),  # strictly below
        ([dict(P, others_pct=60.0)], True),  # at or above
        ([P, dict(P, free_pct=50.0)], False),
        ([dict(P, attrib_ok=False)], False),
        ([{"others_pct": 70.0, "attrib_ok": True}], False),  # missing free_pct: 100
        ([{"free_pct": 1.0, "attrib_ok": True}], False),  # missing others_pct: 0
        ([{"free_pct": 1.0, "others_pct": 70.0}], False),  # missing attrib_ok
    ],
)
def test_reduce_gpu_pressure(clean_gpu_env, devices, verdict):
    assert ov._reduce_gpu_pressure(devices) is verdict


def test_gpu_thresholds_read_at_each_verdict(monkeypatch, clean_gpu_env):
    rec = dict(P, free_pct=20.0)
    assert ov._reduce_gpu_pressure([rec]) is False
    monkeypatch.setenv("KESTRIN_OVERFLOW_GPU_FREE_MIN", "50")
    assert ov._reduce_gpu_pressure([rec]) is True
    monkeypatch.setenv("KESTRIN_OVERFLOW_GPU_FREE_MIN", "abc")
    assert ov._reduce_gpu_pressure([rec]) is False
    monkeypatch.setattr(ov, "_GPU_OTHERS_MIN", 80.0)
    monkeypatch.setenv("KESTRIN_OVERFLOW_GPU_FREE_MIN", "50")
    assert ov._reduce_gpu_pressure([rec]) is False


def test_loaded_binding_leaves_warning_filters_alone(monkeypatch):
    # The gate asks for the binding at every sample; swapping the global
    # filters each time would race with threads that set their own.
    import warnings

    nvml = FakeNVML()
    monkeypatch.setitem(sys.modules, "pynvml", nvml)

    def no_swapping(*a, **k):
        raise AssertionError("warning filters swapped")

    monkeypatch.setattr(warnings, "catch_warnings", no_swapping)
    assert ov._pynvml() is nvml
