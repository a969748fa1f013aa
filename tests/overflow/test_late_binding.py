"""What the wrappers and the dispatcher look up at each call stays looked up
at each call, also after calls that went the fast way: rebinding a field, a
method or the clock, a class-level descriptor or a class's own attribute
lookup all take effect at the next call or method lookup."""

import functools
import threading

import pytest

import kestrin.overflow as ov

USER_SOURCE = '''
def train_add(x):
    # numpy
    return x + 1


def plain_add(x):
    return x + 1


class Model:
    def fit(self, x):
        # numpy-backed training step
        return x * 2
'''


@pytest.fixture
def mod(user_module):
    return user_module(USER_SOURCE)


@pytest.fixture
def method_monitor(make_monitor, mod):
    m = make_monitor(policy="off")
    mod.Model.fit = ov._OverflowMethod(mod.Model.fit, m, "fit")
    return m


def is_dispatching(bound):
    return type(bound) is ov._BoundOverflow


class CountingClock:
    def __init__(self):
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return 5.0


def test_rebound_clock_is_read_after_calls_on_the_default_clock(make_monitor, mod):
    import time

    m = make_monitor(policy="off", clock=time.monotonic)
    f = ov._OverflowCallable(mod.plain_add, m)
    assert f(1) == 2 and f(2) == 3
    clock = CountingClock()
    m._clock = clock
    assert f(3) == 4
    assert clock.reads == 2  # start and end of the timed local run


def test_patched_predictions_take_effect_at_the_next_lookup(method_monitor, mod, monkeypatch):
    obj = mod.Model()
    assert is_dispatching(obj.fit) and obj.fit(2) == 4
    method_monitor._predict_heavy = lambda func: False
    method_monitor._relaxed_heavy = lambda func: False
    assert not is_dispatching(obj.fit)
    method_monitor._relaxed_heavy = lambda func: True
    assert is_dispatching(obj.fit)
    del method_monitor._predict_heavy, method_monitor._relaxed_heavy
    assert is_dispatching(obj.fit)
    monkeypatch.setattr(type(method_monitor), "_predict_heavy", lambda self, func: False)
    monkeypatch.setattr(type(method_monitor), "_relaxed_heavy", lambda self, func: False)
    assert not is_dispatching(obj.fit)


@pytest.mark.parametrize("change", ["add to the set", "replace the set"])
@pytest.mark.parametrize("field", ["_demoted", "_offload_incompatible"])
def test_kept_local_marks_seen_after_fast_lookups(method_monitor, mod, field, change):
    obj = mod.Model()
    assert is_dispatching(obj.fit) and is_dispatching(obj.fit)
    sig = mod.Model.__dict__["fit"]._sig
    if change == "add to the set":
        getattr(method_monitor, field).add(sig)
    else:
        setattr(method_monitor, field, {sig})
    assert not is_dispatching(obj.fit) and obj.fit(3) == 6


def test_stopping_after_fast_calls_bypasses(method_monitor, mod):
    obj = mod.Model()
    bound = obj.fit
    assert bound(1) == 2
    method_monitor._running = False
    method_monitor._dispatch = lambda *a, **k: pytest.fail("stopped monitor dispatched")
    assert bound(2) == 4 and not is_dispatching(obj.fit)


class PropertyMonitor:
    """A monitor whose fields the wrappers read are class-level descriptors."""

    def __init__(self):
        self.reads = {"_running": 0, "_demoted": 0}
        self.__dict__["_running"] = False  # shadowed by the property
        self.__dict__["_demoted"] = set()
        self._offload_incompatible = set()
        self.calls = 0

    @property
    def _running(self):
        self.reads["_running"] += 1
        return True

    @property
    def _demoted(self):
        self.reads["_demoted"] += 1
        return set()

    def _predict_heavy(self, func):
        return True

    def _relaxed_heavy(self, func):
        return True

    def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
        self.calls += 1
        return thunk()


def test_data_descriptors_of_the_monitor_class_are_honoured(mod):
    mon = PropertyMonitor()
    f = ov._OverflowCallable(mod.plain_add, mon)
    mod.Model.fit = ov._OverflowMethod(mod.Model.fit, mon, "fit")
    obj = mod.Model()
    for _ in range(3):
        assert f(1) == 2 and obj.fit(1) == 2
    assert mon.calls == 6
    assert mon.reads == {"_running": 9, "_demoted": 3}


def test_class_attribute_changes_are_followed(mod):
    class ClassLevel:
        _running = True
        _demoted = frozenset()
        _offload_incompatible = frozenset()

        def _predict_heavy(self, func):
            return True

        def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
            return ("dispatched", thunk())

    mon = ClassLevel()
    f = ov._OverflowCallable(mod.plain_add, mon)
    assert f(1) == ("dispatched", 2)
    ClassLevel._running = False
    assert f(1) == 2
    ClassLevel._running = True
    mon._running = False  # the instance dict wins over a plain class attribute
    assert f(1) == 2


def test_own_attribute_lookup_of_a_monitor_subclass_sees_every_method_lookup(make_monitor, mod):
    seen = []

    class Watched(ov._OverflowMonitor):
        def __getattribute__(self, name):
            if name.startswith("_dispatch") or name in ("_predict_heavy", "_clock"):
                seen.append(name)
            return super().__getattribute__(name)

    m = Watched(policy="off", verbose=False)
    m._running = True
    f = ov._OverflowCallable(mod.plain_add, m)
    mod.Model.fit = ov._OverflowMethod(mod.Model.fit, m, "fit")
    assert f(1) == 2 and mod.Model().fit(2) == 4
    assert seen.count("_dispatch") == 2 and seen.count("_predict_heavy") == 1
    assert "_dispatch_inner" in seen and "_clock" in seen


def test_thread_local_store_replaced_after_calls(make_monitor, mod):
    m = make_monitor(policy="off")
    f = ov._OverflowCallable(mod.plain_add, m)
    assert f(1) == 2 and m._tls.stack == set()
    m._tls = threading.local()
    assert f(1) == 2 and m._tls.stack == set()
    m._tls.stack = None
    assert f(1) == 2 and m._tls.stack == set()
    other = threading.local()
    m._tls = other
    other.stack = marked = set()
    assert f(1) == 2 and m._tls.stack is marked


def test_each_thread_keeps_its_own_running_set(make_monitor, mod):
    m = make_monitor(policy="off")
    seen = {}

    def record():
        seen[threading.get_ident()] = m._executing()
        return 1

    m.record = ov._OverflowCallable(record, m)
    assert m.record() == 1
    t = threading.Thread(target=m.record)
    t.start()
    t.join()
    main, other = seen.values()
    assert main is not other and main is m._executing()


@pytest.mark.parametrize("sig", [("file.py", "f", 1), ("file.py", 1.5, object)], ids=["plain", "other"])
def test_nested_dispatch_of_one_key_runs_directly(make_monitor, mod, sig):
    m = make_monitor(policy="off")
    decided = []
    real = type(m)._should_offload

    def deciding(func, args, kwargs, is_method=False):
        decided.append(func)
        return real(m, func, args, kwargs, is_method)

    m._should_offload = deciding

    def inner():
        return m._dispatch(mod.plain_add, (1,), {}, sig, "n", lambda: "inner ran")

    assert m._dispatch(mod.plain_add, (1,), {}, sig, "n", inner) == "inner ran"
    assert len(decided) == 1 and m._executing() == set()


class KeywordKeeper:
    """A callable without vectorcall: it receives the keyword dict itself."""

    def __init__(self):
        self.seen = []

    def __call__(self, a, **kw):
        kw["touched"] = True
        self.seen.append(kw)
        return a


def keyword_toucher(a, **kw):
    kw["touched"] = True
    return a


@pytest.mark.parametrize("make_target", [
    lambda: keyword_toucher,
    KeywordKeeper,
    lambda: functools.partial(keyword_toucher),
    lambda: dict,
], ids=["function", "callable instance", "partial", "builtin type"])
def test_thunk_keywords_stay_the_callers(make_target, make_monitor):
    target = make_target()
    got = []

    class Recorder:
        _running = True

        def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
            got.append((thunk(), thunk(), dict(kwargs), kwargs))
            return got[-1][0]

    w = ov._OverflowCallable(target, Recorder())
    if target is dict:
        assert w(b=2) == {"b": 2}
    else:
        assert w(1, b=2) == 1
    first, second, before, kwargs = got[0]
    assert kwargs == before == {"b": 2}
    if isinstance(target, KeywordKeeper):
        assert target.seen[0] is not target.seen[1] and target.seen[0] is not kwargs


def test_bound_dictionary_follows_the_function_and_instance(method_monitor, mod):
    a, b = mod.Model(), mod.Model()
    func = mod.Model.__dict__["fit"]._func
    first, second = a.fit, b.fit
    assert list(first.__dict__) == ["__func__", "__self__", "__name__"]
    assert first.__self__ is a and second.__self__ is b and first.__func__ is func
    first.__dict__["extra"] = 1
    assert "extra" not in a.fit.__dict__
    func.__name__ = "renamed"
    assert a.fit.__name__ == "renamed" and first.__name__ == "fit"


@pytest.mark.parametrize("policy, reason", [
    ("off", "POLICY_OFF"),
    ("öff", "NOT_HEAVY"),
    ("of", "NOT_HEAVY"),
    ("offf", "NOT_HEAVY"),
])
def test_policy_text_compared_by_value(make_monitor, mod, policy, reason):
    m = make_monitor()
    m.policy = "".join(policy)  # a text equal to, but not the same object as, the literal
    d = m._should_offload(mod.plain_add, (1,), {})
    assert d.reason is getattr(ov.Reason, reason)


def test_policy_of_a_text_subclass_uses_its_equality(make_monitor, mod):
    class Loose(str):
        def __eq__(self, other):
            return other == "off"

        __hash__ = str.__hash__

    m = make_monitor()
    m.policy = Loose("anything")
    assert m._should_offload(mod.plain_add, (1,), {}).reason is ov.Reason.POLICY_OFF
