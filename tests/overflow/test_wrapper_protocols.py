"""A module that calls overflow() keeps working with everything that handles
its functions and methods: the standard pickler and process pools, attributes
that decorators and test runners set, typing, weak references, inspect and
asyncio, and deep recursion. Each protocol runs on a real module under each
policy and is compared with what the plain function gives."""

import asyncio
import concurrent.futures
import copy
import functools
import importlib
import inspect
import multiprocessing
import os
import pickle
import subprocess
import sys
import types
import typing
import uuid
import warnings
import weakref

import cloudpickle
import pytest

import kestrin.overflow as ko

POLICIES = ["off", "auto", "always"]

USER_SOURCE = '''
import kestrin.overflow as ko


def compute_total(values: list, scale: int = 1, *, offset: int = 0) -> int:
    """Adds the values up."""
    total = 0
    for i in range(len(values)):
        total += values[i]
    return total * scale + offset


compute_total.tag = "set before"


async def compute_later(x):
    for _ in range(1):
        pass
    return x


def compute_steps(n):
    for i in range(n):
        yield i


class Model:
    def __init__(self):
        self.n = 0

    def fit(self, by: int = 1) -> int:
        for _ in range(by):
            self.n += 1
        return self.n


monitor = ko.overflow(policy=POLICY, verbose=False)
'''


@pytest.fixture
def quiet_env(monkeypatch):
    # No credentials and an address nothing listens on: an offload attempt
    # fails at once and the call runs locally.
    for name in ("KESTRIN_API_KEY", "ORRISK_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KESTRIN_API_URL", "http://127.0.0.1:9/")


@pytest.fixture(params=POLICIES)
def user(request, tmp_path, monkeypatch, quiet_env):
    """A user module importable by name (process pools import it again),
    with overflow() called at its end under the policy of the case."""
    name = f"protousr_{request.param}_{uuid.uuid4().hex[:8]}"
    (tmp_path / f"{name}.py").write_text(USER_SOURCE.replace("POLICY", repr(request.param)))
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(ko, "_active_monitor", None)
    mod = importlib.import_module(name)
    try:
        assert isinstance(mod.compute_total, ko._OverflowCallable)
        assert type(mod.Model().fit) is ko._BoundOverflow
        yield mod
    finally:
        mod.monitor.stop()
        sys.modules.pop(name, None)


# ---------------------------------------------------------------------------
# The wrapped function
# ---------------------------------------------------------------------------


def _pickle_round_trip(mod):
    f = mod.compute_total
    # What stands under the function's name comes back.
    assert pickle.loads(pickle.dumps(f)) is f
    assert pickle.loads(pickle.dumps(f, protocol=0)) is f
    assert copy.copy(f) is f and copy.deepcopy([f])[0] is f


def _pickle_after_stop(mod):
    kept = mod.compute_total
    mod.monitor.stop()
    plain = mod.compute_total
    assert plain is kept.__wrapped__
    # The name holds the plain function again: that is what comes back.
    assert pickle.loads(pickle.dumps(kept)) is plain
    assert pickle.loads(pickle.dumps(mod.Model.fit)) is mod.Model.fit
    # Where the name holds something else, the plain function would not
    # pickle either, and neither does its wrapper.
    mod.compute_total = lambda values: 0
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(kept)


def _partial_of_it(mod):
    p = pickle.loads(pickle.dumps(functools.partial(mod.compute_total, [1, 2])))
    assert p(scale=2) == 6 and p.func is mod.compute_total


def _object_holding_it(mod):
    held = {"callback": mod.compute_total, "others": [mod.compute_total]}
    back = pickle.loads(pickle.dumps(held))
    assert back["callback"] is mod.compute_total and back["others"][0] is mod.compute_total


def _spawn_pool_map(mod):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.map(mod.compute_total, [[1], [2, 3]]) == [1, 5]


def _fork_pool_map(mod):
    with warnings.catch_warnings():
        # The load gate's thread under "auto": fork warns of any thread.
        warnings.simplefilter("ignore", DeprecationWarning)
        with multiprocessing.get_context("fork").Pool(1) as pool:
            assert pool.map(functools.partial(mod.compute_total, scale=3), [[1], [2, 3]]) == [3, 15]


def _process_pool_executor(mod):
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=ctx) as ex:
        assert ex.submit(mod.compute_total, [4, 5], offset=1).result() == 10


def _user_attributes(mod):
    f = mod.compute_total
    plain = f.__wrapped__
    assert f.tag == "set before"
    f.calls = 0
    f.calls += 1
    assert plain.calls == 1 and f.__dict__ is plain.__dict__
    plain.later = "set on the function"
    assert f.later == "set on the function"
    del f.calls
    assert not hasattr(plain, "calls")
    # The wrapper's own markers stay out of the function's dictionary.
    assert set(vars(plain)) == {"tag", "later"}


def _type_hints(mod):
    f = mod.compute_total
    assert typing.get_type_hints(f) == typing.get_type_hints(f.__wrapped__)
    assert f.__annotations__ is f.__wrapped__.__annotations__
    if sys.version_info >= (3, 12):
        assert f.__type_params__ == f.__wrapped__.__type_params__


def _function_attributes(mod):
    f = mod.compute_total
    plain = f.__wrapped__
    assert f.__defaults__ == (1,) and f.__kwdefaults__ == {"offset": 0}
    assert f.__code__ is plain.__code__ and f.__globals__ is plain.__globals__
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        "compute_total", "compute_total", mod.__name__, "Adds the values up.")
    assert inspect.signature(f) == inspect.signature(plain)


def _weak_reference(mod):
    f = mod.compute_total
    assert weakref.ref(f)() is f
    registry = weakref.WeakSet([f])
    assert f in registry


def _coroutine_and_generator(mod):
    for fn, coro, gen in ((mod.compute_later, True, False), (mod.compute_steps, False, True)):
        assert inspect.iscoroutinefunction(fn) is coro
        assert asyncio.iscoroutinefunction(fn) is coro
        assert inspect.isgeneratorfunction(fn) is gen
    assert asyncio.run(mod.compute_later(3)) == 3
    assert list(mod.compute_steps(3)) == [0, 1, 2]


def _cloudpickle_writes_it_as_the_plain_function(mod):
    # A function of an importable module is written by reference, as
    # cloudpickle writes the plain one: what stands under its name comes back.
    f = mod.compute_total
    assert cloudpickle.loads(cloudpickle.dumps(f)) is f
    held = cloudpickle.loads(cloudpickle.dumps({"f": f, "g": f}))
    assert held["f"] is f and held["g"] is f
    # Where the name holds something else, cloudpickle writes the plain
    # function by value, as it would without the monitor.
    mod.compute_total = lambda values: 0
    try:
        back = cloudpickle.loads(cloudpickle.dumps(f))
    finally:
        mod.compute_total = f
    assert type(back) is types.FunctionType and back([1, 2], offset=1) == 4


FUNCTION_PROTOCOLS = [
    _pickle_round_trip,
    _pickle_after_stop,
    _partial_of_it,
    _object_holding_it,
    _spawn_pool_map,
    _fork_pool_map,
    _process_pool_executor,
    _user_attributes,
    _type_hints,
    _function_attributes,
    _weak_reference,
    _coroutine_and_generator,
    _cloudpickle_writes_it_as_the_plain_function,
]


@pytest.mark.parametrize("protocol", FUNCTION_PROTOCOLS, ids=lambda p: p.__name__.strip("_"))
def test_wrapped_function_protocols(user, protocol):
    protocol(user)


# ---------------------------------------------------------------------------
# The wrapped method
# ---------------------------------------------------------------------------


def _method_weak_method(mod):
    obj = mod.Model()
    wm = weakref.WeakMethod(obj.fit)
    rebuilt = wm()
    assert rebuilt == obj.fit and rebuilt(2) == 2 and obj.n == 2
    del obj, rebuilt
    assert wm() is None


def _method_weak_reference(mod):
    obj = mod.Model()
    bound = obj.fit
    assert weakref.ref(bound)() is bound
    assert weakref.ref(mod.Model.__dict__["fit"])() is mod.Model.__dict__["fit"]


def _method_signature(mod):
    obj = mod.Model()
    plain = types.MethodType(mod.Model.fit, obj)
    assert inspect.signature(obj.fit) == inspect.signature(plain)
    assert str(inspect.signature(obj.fit)) == "(by: int = 1) -> int"


def _method_names(mod):
    bound = mod.Model().fit
    assert (bound.__module__, bound.__qualname__, bound.__name__) == (mod.__name__, "Model.fit", "fit")


def _method_attributes(mod):
    mod.Model.fit.marker = "on the function"
    try:
        bound = mod.Model().fit
        assert bound.marker == "on the function"
        assert bound.__defaults__ == (1,) and bound.__code__ is mod.Model.fit.__code__
        assert bound.__annotations__ is mod.Model.fit.__annotations__
        assert typing.get_type_hints(bound) == {"by": int, "return": int}
    finally:
        del mod.Model.fit.marker


def _method_pickle(mod):
    obj = mod.Model()
    obj.n = 5
    back = pickle.loads(pickle.dumps(obj.fit))
    assert back() == 6 and obj.n == 5
    # The descriptor itself, as the function it stands for.
    descriptor = mod.Model.__dict__["fit"]
    assert pickle.loads(pickle.dumps(descriptor)) is mod.Model.fit
    assert cloudpickle.loads(cloudpickle.dumps(descriptor))(obj) == 6


METHOD_PROTOCOLS = [
    _method_weak_method,
    _method_weak_reference,
    _method_signature,
    _method_names,
    _method_attributes,
    _method_pickle,
]


@pytest.mark.parametrize("protocol", METHOD_PROTOCOLS, ids=lambda p: p.__name__.strip("_"))
def test_wrapped_method_protocols(user, protocol):
    protocol(user)


# ---------------------------------------------------------------------------
# A test module that calls overflow(), run by pytest
# ---------------------------------------------------------------------------

TEST_MODULE = '''
import os
import unittest

import pytest


@pytest.mark.parametrize("n", [1, 2])
def test_compute_param(n):
    assert sum(1 for _ in range(n)) in (1, 2)


@pytest.mark.skip(reason="not today")
def test_compute_skipped():
    for _ in range(1):
        raise AssertionError


@pytest.mark.skipif(True, reason="never")
def test_compute_skipif():
    for _ in range(1):
        raise AssertionError


@pytest.mark.xfail(strict=True)
def test_compute_xfail():
    for _ in range(1):
        raise AssertionError


def test_compute_counter():
    for _ in range(1):
        test_compute_counter.calls = getattr(test_compute_counter, "calls", 0) + 1
    assert test_compute_counter.calls == 1


class TestCompute:
    @pytest.mark.parametrize("k", [3])
    def test_compute_method(self, k):
        assert [k for _ in range(1)] == [3]


class TestUnit(unittest.TestCase):
    @unittest.expectedFailure
    def test_compute_expected(self):
        for _ in range(1):
            self.assertEqual(1, 2)


# Last, so that the classes above are wrapped before pytest collects them.
if os.environ.get("OVF"):
    import kestrin.overflow as ko

    ko.overflow(policy=os.environ["OVF"], verbose=False)
'''


@pytest.mark.parametrize("policy", [""] + POLICIES)
def test_pytest_module_keeps_its_marks(tmp_path, quiet_env, policy):
    path = tmp_path / "test_marked.py"
    path.write_text(TEST_MODULE)
    env = dict(os.environ, OVF=policy)
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-o", "addopts=", str(path)],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=240,
    )
    tail = proc.stdout.strip().splitlines()[-1]
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert tail.startswith("4 passed, 2 skipped, 2 xfailed"), proc.stdout


# ---------------------------------------------------------------------------
# Deep recursion
# ---------------------------------------------------------------------------

RECURSION_SCRIPT = '''
import functools
import sys
import threading

import kestrin.overflow as ko

KIND, WHERE, POLICY, LIMIT = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sys.setrecursionlimit(LIMIT + 1000)
deepest = 0


def compute_down(n):
    global deepest
    deepest += 1
    while n == 0:
        return 0
    return compute_down(n - 1) + 1


if KIND == "partial":
    # The same recursion through the cheapest C-level callable there is.
    compute_down = functools.partial(compute_down)
elif KIND == "wrapped":
    monitor = ko.overflow(policy="off" if POLICY == "stopped" else POLICY, verbose=False)
    wrapper = compute_down
    assert isinstance(wrapper, ko._OverflowCallable)
    if POLICY == "stopped":
        # A wrapper kept past the monitor's stop calls the function directly.
        monitor.stop()
        compute_down = wrapper


def run():
    global outcome
    try:
        outcome = compute_down(LIMIT)
    except RecursionError:
        outcome = "RecursionError"


outcome = None
if WHERE == "thread":
    # A thread stack far smaller than the main one: the stop must come in time there too.
    threading.stack_size(2 * 1024 * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
print(outcome, deepest, flush=True)
'''

DEPTH = 50_000


def _recurse(tmp_path, kind, where, policy="off"):
    script = tmp_path / "recurse.py"
    script.write_text(RECURSION_SCRIPT)
    proc = subprocess.run(
        [sys.executable, str(script), kind, where, policy, str(DEPTH)],
        capture_output=True, text=True, cwd=tmp_path, timeout=240,
    )
    return proc


@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("policy", POLICIES + ["stopped"])
def test_deep_recursion_through_a_wrapper_never_crashes(tmp_path, quiet_env, where, policy):
    proc = _recurse(tmp_path, "wrapped", where, policy)
    assert proc.returncode == 0, f"rc {proc.returncode}: {proc.stderr[-2000:]}"
    outcome, deepest = proc.stdout.split()
    assert outcome in (str(DEPTH), "RecursionError")
    reference = _recurse(tmp_path, "partial", where)
    if reference.returncode == 0:
        # Where the interpreter itself stops C-level recursion in time, a
        # wrapper reaches as deep as the cheapest C-level callable does.
        assert int(deepest) >= 0.95 * int(reference.stdout.split()[1]), (deepest, reference.stdout)
