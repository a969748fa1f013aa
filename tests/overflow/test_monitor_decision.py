"""Heaviness, the offload decision with its safety checks, and learning."""

import io
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import kestrin.overflow as ov

R = ov.Reason

USER_SOURCE = '''
import threading

LIMIT = 3


def train_ok(x):
    # numpy
    return x * 2


def train_reads(path):
    # numpy
    return open(path)


def train_writes(frame):
    # numpy
    frame.to_csv("out.csv")


def train_mutates(model):
    # numpy
    model.weights = 1


def helper_writes(x):
    global LIMIT
    LIMIT = x


def helper_pure(x):
    return x + 1


def train_indirect(x):
    # numpy
    return helper_pure(x) + helper_writes(x)


def train_calls_pure(x):
    # numpy
    return helper_pure(x)


def train_gen(x):
    # numpy
    yield x


async def train_async(x):
    # numpy
    return x


def make_locked():
    lock = threading.Lock()

    def train_locked(x):
        # numpy
        return (lock, x)[1]

    return train_locked


def plain_step(x):
    # numpy
    return x


def simulate_loop(n):
    for i in range(n):
        pass
    return n


def add(a, b):
    return a + b


class Model:
    def fit(self, x):
        # numpy
        return x
'''


@pytest.fixture
def mod(user_module):
    return user_module(USER_SOURCE)


class FakeGate:
    def __init__(self, overloaded=False, gpu=False):
        self.overloaded = overloaded
        self.gpu = gpu

    def sustained_overloaded(self):
        return self.overloaded

    def gpu_pressure(self):
        return self.gpu


def decide(monitor, func, args=(), kwargs=None, is_method=False):
    return monitor._should_offload(func, args, kwargs or {}, is_method)


# ---------------------------------------------------------------------------
# Heaviness
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, strict, relaxed", [
    ("train_ok", True, True),        # library and a name word
    ("plain_step", False, True),     # library only
    ("simulate_loop", False, True),  # loop and name word, no library
    ("add", False, False),
])
def test_heaviness(make_monitor, mod, name, strict, relaxed):
    m = make_monitor()
    func = getattr(mod, name)
    assert m._predict_heavy(func) is strict
    assert m._relaxed_heavy(func) is relaxed
    key = ov._sig_key(func)
    assert m._predict_cache[key] is strict and m._relaxed_cache[key] is relaxed
    assert key in m._src_cache


def test_library_reference_scan_runs_once(make_monitor, user_module, monkeypatch):
    mod = user_module("import numpy as xp\n\ndef crunch(a):\n    return xp.sum(a)\n")
    m = make_monitor()
    calls = []
    real = ov._refs_heavy_lib
    monkeypatch.setattr(ov, "_refs_heavy_lib", lambda f: calls.append(f) or real(f))
    assert m._lib_hit(mod.crunch, m._get_src(mod.crunch)) is True
    assert m._relaxed_heavy(mod.crunch) is True
    assert len(calls) == 1


def test_cached_verdicts_stand_and_src_must_be_text(make_monitor, mod, monkeypatch):
    m = make_monitor()
    assert m._predict_heavy(mod.add) is False
    monkeypatch.setattr(ov, "_safe_getsource", lambda f: "import numpy\nfor i in range(3): train()")
    assert m._predict_heavy(mod.add) is False
    with pytest.raises(TypeError):
        m._lib_hit(mod.add, None)


# Not "<string>", exec's default: from 3.13 on, the text of a program started
# with `python -c` (a pytest-xdist worker is) is that name's source.
NO_SOURCE = "<no source>"


def test_source_less_callable_is_not_heavy(make_monitor):
    m = make_monitor()
    ns = {}
    exec(compile("def train_model(x):\n    return x\n", NO_SOURCE, "exec"), ns)
    assert m._get_src(ns["train_model"]) == ""
    assert m._predict_heavy(ns["train_model"]) is False
    assert m._predict_heavy(len) is False


# ---------------------------------------------------------------------------
# Decision: the steps before the safety checks
# ---------------------------------------------------------------------------

def test_policy_off_computes_nothing(make_monitor, mod):
    m = make_monitor(policy="off")
    m._predict_heavy = m._relaxed_heavy = None  # would fail if called
    d = decide(m, mod.train_ok)
    assert (d.action, d.reason) == (ov.Action.LOCAL, R.POLICY_OFF)
    assert m._recent_calls == {}


def test_loaded_without_gate_is_not_overloaded(make_monitor, mod):
    m = make_monitor(policy="loaded")
    assert decide(m, mod.train_ok).reason is R.NOT_OVERLOADED
    assert m._predict_cache == {}


def test_auto_without_pressure_skips_relaxed(make_monitor, mod):
    m = make_monitor(policy="auto")
    assert decide(m, mod.plain_step).reason is R.NOT_HEAVY
    assert m._relaxed_cache == {}


def setup_demoted(m, mod):
    m._demoted.add(ov._sig_key(mod.train_ok))


def setup_incompatible(m, mod):
    m._offload_incompatible.add(ov._sig_key(mod.train_ok))


def setup_cooldown(m, mod):
    m._orrisk_retry_at = m._clock() + 1


def setup_loop_hot(m, mod):
    for _ in range(3):
        assert decide(m, mod.train_ok, (1,)).reason is R.OFFLOAD_OK


@pytest.mark.parametrize("setup, reason", [
    (setup_demoted, R.DEMOTED),
    (setup_incompatible, R.INCOMPATIBLE),
    (setup_cooldown, R.COOLDOWN),
    (setup_loop_hot, R.LOOP_HOT),
])
def test_refusals_before_safety(make_monitor, mod, setup, reason):
    m = make_monitor()
    setup(m, mod)
    d = decide(m, mod.train_ok, (1,))
    assert (d.action, d.reason) == (ov.Action.LOCAL, reason)


def test_relaxed_only_needs_proof_under_pressure(make_monitor, mod):
    m = make_monitor(policy="auto")
    m._load_gate = FakeGate(overloaded=True)
    assert decide(m, mod.plain_step, (1,)).reason is R.UNPROVEN
    m._benefit_ok.add(ov._sig_key(mod.plain_step))
    assert decide(m, mod.plain_step, (1,)).reason is R.OFFLOAD_OK


def test_always_skips_prediction_and_proof(make_monitor, mod):
    m = make_monitor(policy="always")
    assert decide(m, mod.add, (1, 2)).reason is R.OFFLOAD_OK
    assert m._predict_cache == {}


def test_loop_hot_window_with_clock(make_monitor, mod):
    m = make_monitor()
    reasons = []
    for _ in range(6):
        reasons.append(decide(m, mod.train_ok, (1,)).reason)
        m._clock.advance(5)
    assert reasons[:3] == [R.OFFLOAD_OK] * 3 and set(reasons[3:]) == {R.LOOP_HOT}

    slow = make_monitor()
    for _ in range(6):
        assert decide(slow, mod.train_ok, (1,)).reason is R.OFFLOAD_OK
        slow._clock.advance(7)


def loop_hot_by_the_rule(gaps, window, cap):
    """The window as the rule states it: every decision time kept, oldest
    first, trimmed from the front; hot when more than `cap` remain."""
    now, times, hot = 1000.0, [], []
    for gap in gaps:
        now += gap
        times.append(now)
        while times and times[0] < now - window:
            del times[0]
        hot.append(len(times) > cap)
    return hot


def _random_gaps(seed):
    rng = random.Random(seed)
    return [rng.choice([0.0, 0.0, 0.5, 1.0, 5.0, 6.5, 19.5, 20.0, 20.5, 45.0]) for _ in range(80)]


@pytest.mark.parametrize("gaps, window, cap", [
    ([0.0] * 12, 20.0, 3),  # a tight loop
    ([5.0] * 10, 20.0, 3),  # hot from the fourth decision on
    ([7.0] * 10, 20.0, 3),  # never hot
    ([0.0, 0.0, 0.0, 20.0, 0.0, 0.0, 20.5, 0.0], 20.0, 3),  # a time exactly the window old stays
    ([0.0] * 6 + [25.0] + [0.0] * 6, 20.0, 3),  # a pause empties the window
    ([0.3, 0.3, 0.6, 0.1, 0.1, 1.2, 0.0], 1.0, 1),
    ([0.0, 2.0, 0.0, 0.0], 1.0, 0),  # every decision is hot
    ([1.0] * 8, 20.0, 0),
    ([0.0] * 5, 20.0, -2),
    ([1.0] * 12, 20.0, 3.5),  # a float bound
    ([0.1] * 30, 20.0, 25),
] + [(_random_gaps(seed), 20.0, cap) for seed, cap in [(1, 3), (2, 3), (3, 1), (4, 6)]])
def test_loop_hot_decisions_follow_the_rule_with_bounded_memory(make_monitor, mod, monkeypatch, gaps, window, cap):
    monkeypatch.setattr(ov, "_LOOP_HOT_WINDOW", window)
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", cap)
    m = make_monitor()
    sig = ov._sig_key(mod.train_ok)
    hot = []
    for gap in gaps:
        m._clock.advance(gap)
        hot.append(decide(m, mod.train_ok, (1,)).reason is R.LOOP_HOT)
        # Only the newest cap + 1 times can decide the test; no more are kept.
        assert len(m._recent_calls[sig]) <= max(int(cap) + 1, 0)
    assert hot == loop_hot_by_the_rule(gaps, window, cap)


HOT_LOOP_PROGRAM = textwrap.dedent(
    """
    import json, os, sys, time
    from kestrin.overflow import overflow
    overflow(policy="always", verbose=False)

    WINDOW = float(os.environ["KESTRIN_OVERFLOW_LOOP_WINDOW"])


    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


    def train_step(x):
        # numpy
        total = 0
        for i in range(1):
            total += x
        if x < 0:
            open(os.devnull).close()
        return total


    start = rss()
    rows = []
    for window in range(4):
        calls, begin = 0, time.perf_counter()
        while time.perf_counter() < begin + WINDOW:
            for _ in range(100):
                train_step(1)
            calls += 100
        rows.append([(time.perf_counter() - begin) / calls, rss() - start])
    print(json.dumps({"wrapped": type(train_step).__name__, "rows": rows}))
    """
)


def test_a_tight_loop_keeps_its_pace_and_memory_over_several_windows(tmp_path):
    # A wrapped heavy function called as fast as it returns: every call is
    # decided (the first few are refused by the safety checks, the rest as
    # loop-hot), and the window must not grow with the number of calls.
    script = tmp_path / "hot_loop.py"
    script.write_text(HOT_LOOP_PROGRAM)
    env = dict(os.environ, KESTRIN_OVERFLOW_LOOP_WINDOW="1.5")
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-2000:]
    report = json.loads(proc.stdout)
    assert report["wrapped"] == "_OverflowCallable"
    (first_call, _), *later = report["rows"]
    for per_call, grown in later:
        # Generous bounds: a window that kept every time grew by tens of MB
        # in the first window and then slowed each call a hundredfold.
        assert per_call < 20 * first_call + 20e-6
        assert grown < 32 * 2**20


def test_refused_before_window_leaves_no_time(make_monitor, mod):
    m = make_monitor()
    setup_incompatible(m, mod)
    decide(m, mod.train_ok)
    assert m._recent_calls == {}


# ---------------------------------------------------------------------------
# Safety checks, in order, one small case each
# ---------------------------------------------------------------------------

class Unpicklable:
    def __reduce__(self):
        raise TypeError("not today")


class FileLike(io.BytesIO):
    pass


def no_source():
    ns = {}
    exec(compile("def train_x(x):\n    return x\n", NO_SOURCE, "exec"), ns)
    return ns["train_x"]


@pytest.mark.parametrize("case, reason", [
    (lambda mod: (mod.train_gen, (1,), False), R.GENERATOR),
    (lambda mod: (mod.train_async, (1,), False), R.GENERATOR),
    (lambda mod: (no_source(), (1,), False), R.INCOMPATIBLE),
    (lambda mod: (mod.train_reads, ("p",), False), R.LOCAL_IO),
    (lambda mod: (mod.train_writes, (1,), False), R.SIDE_EFFECT),
    (lambda mod: (mod.train_mutates, (1,), False), R.SELF_MUTATION),
    (lambda mod: (mod.train_indirect, (1,), False), R.SIDE_EFFECT),
    # neither written back nor copied intact
    (lambda mod: (mod.train_ok, (Unpicklable(),), False), R.UNSYNCABLE_MUTATION),
    # no write-back, but its copy loads intact: what the run changes in it
    # is found when it comes back
    (lambda mod: (mod.train_ok, (object(),), False), R.OFFLOAD_OK),
    (lambda mod: (mod.Model.fit, (FileLike(), 1), True), R.UNPICKLABLE),
    (lambda mod: (mod.Model.fit, (Unpicklable(), 1), True), R.UNPICKLABLE),
    (lambda mod: (mod.train_ok, ([1, 2], {"a": 1}), False), R.OFFLOAD_OK),
])
def test_safety_checks(make_monitor, mod, case, reason):
    m = make_monitor(policy="always")
    func, args, is_method = case(mod)
    assert decide(m, func, args, is_method=is_method).reason is reason
    assert not m._offload_incompatible


@pytest.mark.parametrize("probe", ["_has_live_cuda_tensor", "_closure_has_live_cuda"])
def test_live_cuda_probes(make_monitor, mod, monkeypatch, probe):
    m = make_monitor(policy="always")
    monkeypatch.setattr(ov, probe, lambda *a: True)
    assert decide(m, mod.train_ok, (1,)).reason is R.LIVE_CUDA


def test_closure_with_lock_becomes_incompatible(make_monitor, mod):
    m = make_monitor(policy="always")
    locked = mod.make_locked()
    assert decide(m, locked, (1,)).reason is R.UNPICKLABLE
    assert ov._sig_key(locked) in m._offload_incompatible
    assert decide(m, locked, (1,)).reason is R.INCOMPATIBLE


def test_payload_cap_is_inclusive(make_monitor, mod):
    m = make_monitor(policy="always", max_payload_bytes=10)
    assert decide(m, mod.train_ok, (b"x" * 10,)).reason is R.OFFLOAD_OK
    assert decide(m, mod.train_ok, (b"x" * 11,)).reason is R.TOO_LARGE


def test_receiver_must_be_fully_syncable_only_for_methods(make_monitor):
    class Items(list):
        pass

    receiver = Items([1, 2])
    receiver.handle = object()  # not writable back
    m = make_monitor(policy="always")
    assert m._state_transfer_ok((receiver,), {}, True) is False
    assert m._state_transfer_ok((receiver,), {}, False) is True  # a list of atoms as a plain argument
    assert m._state_transfer_ok(([1],), {"k": Unpicklable()}, False) is False


class _Holder:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def _locked(a):
    a.flags.writeable = False
    return a


def _array_calls():
    import numpy as np

    a, b = np.zeros((2, 3)), np.zeros((2, 3))
    return {
        "array and its column": ((a, a[:, 1]), False),
        "array and an interleaved view": ((a[:, ::2], a[:, 1::2]), False),
        "array twice": ((a, a), True),
        "two arrays": ((a, b), True),
        "array and a copy of its column": ((a, a[:, 1].copy()), True),
        # the run may write the base, then read the view's separate copy
        "array and a read-only view of it": ((a, _locked(a[:, 1])), False),
        "two read-only views, nothing written": ((_locked(a[0]), _locked(a[:, 1])), True),
        "empty views": ((a[:0], a[:0, 1]), True),
    }


def _tensor_calls():
    torch = pytest.importorskip("torch")
    t, model = torch.zeros(2, 3), torch.nn.Linear(3, 2)
    return {
        "tensor and its column": ((t, t[:, 1]), False),
        "two views of one storage": ((t[0], t[1]), False),
        "tensor and a clone": ((t, t.clone()), True),
        "tensor and its numpy array": ((t, t.numpy()), False),
        "model and its own weight": ((model, model.weight), True),
        "model and a view of its weight": ((model, model.weight[0]), False),
        "model and its optimizer": ((model, torch.optim.SGD(model.parameters(), lr=0.1)), True),
    }


@pytest.mark.parametrize("calls", [_array_calls, _tensor_calls], ids=["arrays", "tensors"])
def test_arguments_written_back_must_not_share_memory(make_monitor, calls):
    # Each comes back as its own copy, so a view's stale copy would
    # overwrite what the run wrote through its base.
    m = make_monitor(policy="always")
    for label, (args, ok) in calls().items():
        assert m._state_transfer_ok(args, {}, False) is ok, label
        kwargs = {f"k{i}": v for i, v in enumerate(args)}
        assert m._state_transfer_ok((), kwargs, False) is ok, label
    # a method's receiver and its attributes count like any other argument
    a = __import__("numpy").zeros(4)
    assert m._state_transfer_ok((_Holder(data=a), a[1:]), {}, True) is False
    assert m._state_transfer_ok((_Holder(data=a, head=a[:2]),), {}, True) is False
    assert m._state_transfer_ok((_Holder(data=a, copy=a.copy()),), {}, True) is True
    assert m._state_transfer_ok((_Holder(data=a, seen=_locked(a[:2])),), {}, True) is False


def test_trial_verdict_cached_by_type_names(make_monitor):
    m = make_monitor()
    assert m._picklable((3, "a"), {"scale": 2.0}) is True
    assert m._pickle_cache == {("int", "str", ("scale", "float")): True}
    assert m._picklable((), {}) is True and () in m._pickle_cache


def test_needs_writeback(make_monitor):
    class Box:
        def __init__(self):
            self.data = bytearray(b"ab")

    m = make_monitor()
    assert m._needs_writeback((1, "a"), {"k": (1, 2)}) is False
    assert m._needs_writeback((1,), {"k": [1]}) is True
    assert m._needs_writeback((Box(),), {}) is True


def test_safety_errors_propagate(make_monitor, mod, monkeypatch):
    m = make_monitor(policy="always")
    monkeypatch.setattr(ov, "_obj_size", lambda *a: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        decide(m, mod.train_ok, (1,))


# ---------------------------------------------------------------------------
# Transitive walk
# ---------------------------------------------------------------------------

def test_transitive_walk(make_monitor, mod, monkeypatch):
    m = make_monitor()
    assert m._transitive_effect(mod.train_calls_pure) is False
    assert m._transitive_effect(mod.train_indirect) is True
    assert m._effect_cache == {ov._sig_key(mod.train_calls_pure): False, ov._sig_key(mod.train_indirect): True}
    # The callee is found through a wrapper installed in its place.
    mod.helper_writes = ov._OverflowCallable(mod.helper_writes, m)
    assert m._transitive_full(mod.train_indirect) is True
    monkeypatch.setattr(ov, "_EFFECT_VISIT_CAP", 0)
    assert m._transitive_full(mod.train_calls_pure) is True


# ---------------------------------------------------------------------------
# Learning
# ---------------------------------------------------------------------------

def test_learning_from_local_runs(make_monitor, mod):
    m = make_monitor(min_seconds=2.0)
    sig = ov._sig_key(mod.plain_step)
    m._relaxed_cache[sig] = True
    m._record_local_time(mod.plain_step, sig, 1.0, R.NOT_HEAVY)
    assert not m._demoted
    m._record_local_time(mod.plain_step, sig, 1.0, R.UNPROVEN)
    assert sig in m._demoted
    m._record_local_time(mod.plain_step, sig, 2.0, R.POLICY_OFF)
    assert sig in m._benefit_ok and sig not in m._demoted
    m._record_local_time(mod.plain_step, sig, 0.1, R.UNPROVEN)
    assert sig not in m._demoted
    with pytest.raises(TypeError):
        m._record_local_time(mod.plain_step, list(sig), 1.0, R.UNPROVEN)


def test_failure_count_makes_incompatible(make_monitor, monkeypatch):
    m = make_monitor()
    sig = ("f", "g", 1)
    m._note_offload_failure(sig)
    m._note_offload_failure(sig)
    assert m._offload_failures[sig] == 2 and not m._offload_incompatible
    m._note_offload_failure(sig)
    assert sig in m._offload_incompatible
    with pytest.raises(TypeError):
        m._note_offload_failure(["f"])


def test_pressure_and_cooldown_queries(make_monitor):
    m = make_monitor()
    assert m._under_pressure() is False and m._under_gpu_pressure() is False
    m._load_gate = FakeGate(overloaded=True, gpu=True)
    assert m._under_pressure() is True and m._under_gpu_pressure() is True
    m._orrisk_retry_at = m._clock() + 1
    assert m._in_cooldown() is True
    m._clock.advance(1)
    assert m._in_cooldown() is False
    m._orrisk_retry_at = m._clock() + 5
    m._orrisk = object()
    assert m._in_cooldown() is False


def test_patched_methods_are_used(make_monitor, mod):
    m = make_monitor()
    m._predict_heavy = lambda func: True
    m._offload_safety = lambda func, args, kwargs, is_method: ov._local(R.TOO_LARGE)
    assert decide(m, mod.add, (1, 2)).reason is R.TOO_LARGE
