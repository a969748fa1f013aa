import copy
import pickle
import weakref

import cloudpickle
import pytest

import kestrin.overflow as ov

from . import userfuncs  # noqa: F401  (importable functions for pickling tests)


class StubMonitor:
    """The fields and operations the wrappers use of a monitor."""

    def __init__(self, running=True, heavy=True, relaxed=False):
        self._running = running
        self._demoted = set()
        self._offload_incompatible = set()
        self.heavy = heavy
        self.relaxed = relaxed
        self.calls = []
        self.predictions = []

    def _predict_heavy(self, func):
        self.predictions.append(("strict", func))
        if isinstance(self.heavy, BaseException):
            raise self.heavy
        return self.heavy

    def _relaxed_heavy(self, func):
        self.predictions.append(("relaxed", func))
        return self.relaxed

    def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
        self.calls.append((func, args, dict(kwargs), sig, name, is_method))
        return ("dispatched", thunk())


def add(a, b=2, **extra):
    extra["touched"] = True
    return a + b


class Counter:
    def __init__(self):
        self.n = 0

    def bump(self, by=1):
        self.n += by
        return self.n


@pytest.fixture
def method_class():
    class Counted(Counter):
        pass

    return Counted


def install(cls, monitor, name="bump"):
    wrapper = ov._OverflowMethod(cls.__dict__.get(name) or getattr(cls, name), monitor, name)
    setattr(cls, name, wrapper)
    return wrapper


@pytest.mark.parametrize("monitor", [None, StubMonitor(running=False)])
def test_callable_bypass(monitor):
    w = ov._OverflowCallable(add, monitor)
    assert w(1) == 3 and w(1, b=5, self="kw") == 6
    assert monitor is None or monitor.calls == []


def test_callable_dispatch():
    mon = StubMonitor()
    w = ov._OverflowCallable(add, mon)
    kwargs = {"b": 10}
    assert w(1, **kwargs) == ("dispatched", 11)
    func, args, kw, sig, name, is_method = mon.calls[0]
    assert func is add and args == (1,) and kw == {"b": 10} and sig == ov._sig_key(add)
    assert name == "add" and is_method is False
    w.__name__ = "renamed"
    w(1)
    assert mon.calls[-1][4] == "renamed"


def test_thunk_gives_fresh_keywords_each_time():
    seen = []

    class Twice(StubMonitor):
        def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
            seen.append(kwargs)
            return thunk(), thunk()

    w = ov._OverflowCallable(add, Twice())
    assert w(1, b=1) == (2, 2)
    assert seen == [{"b": 1}]  # add() wrote into its own copies only


def test_callable_attributes():
    w = ov._OverflowCallable(add, None)
    assert w.__wrapped__ is add and w.__name__ == "add" and w.__qualname__ == "add"
    assert w.__module__ == add.__module__ and w.__doc__ is None and w._overflow_wrapped is True
    assert w._original is add and w._monitor is None and w._sig == ov._sig_key(add)

    class Bare:
        def __call__(self):
            return 7

    bare = Bare()
    wb = ov._OverflowCallable(bare, None)
    assert wb.__name__ == "func" and wb.__qualname__ == "func" and wb() == 7
    assert weakref.ref(w)() is w


def test_callable_get_binds_like_the_function():
    mon = StubMonitor()

    def first(self, x):
        return (self, x)

    class Holder:
        method = ov._OverflowCallable(first, mon)

    assert Holder.method is first
    h = Holder()
    assert h.method(5) == (h, 5) and mon.calls == []


def test_method_lookup_branches(method_class):
    mon = StubMonitor(heavy=True)
    wrapper = install(method_class, mon)
    assert method_class.bump is method_class.__dict__["bump"]._func
    obj = method_class()
    bound = obj.bump
    assert type(bound) is ov._BoundOverflow
    assert bound(2) == ("dispatched", 2) and obj.n == 2
    func, args, kw, sig, name, is_method = mon.calls[0]
    assert args == (obj, 2) and name == "bump" and is_method is True and sig == wrapper._sig
    assert bound.__func__ is wrapper._func and bound.__self__ is obj

    mon.heavy, mon.relaxed = False, True
    assert type(obj.bump) is ov._BoundOverflow
    mon.relaxed = False
    assert type(obj.bump).__name__ == "method"
    mon.heavy = True
    mon._demoted.add(wrapper._sig)
    assert type(obj.bump).__name__ == "method"
    mon._demoted.clear()
    mon._offload_incompatible.add(wrapper._sig)
    assert type(obj.bump).__name__ == "method"
    mon._offload_incompatible.clear()
    mon._running = False
    assert type(obj.bump).__name__ == "method"
    # Called from the class dictionary it is the plain function: never dispatched.
    mon._running, calls = True, len(mon.calls)
    assert method_class.__dict__["bump"](obj, 2) == obj.n and len(mon.calls) == calls


def test_method_prediction_failure_gives_plain_method(method_class, caplog):
    mon = StubMonitor(heavy=ValueError("broken source"))
    install(method_class, mon)
    obj = method_class()
    with caplog.at_level("DEBUG", logger="kestrin.overflow"):
        assert obj.bump() == 1
    assert any("broken source" in r.getMessage() for r in caplog.records)
    mon.heavy = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        obj.bump


def test_bound_equality_and_hash(method_class):
    mon = StubMonitor()
    install(method_class, mon)
    a, b = method_class(), method_class()
    assert a.bump is not a.bump and a.bump == a.bump and hash(a.bump) == hash(a.bump)
    assert a.bump != b.bump
    plain = method_class.bump.__get__(a, method_class)
    # The bound method it stands for is equal to it and hashes alike.
    assert (a.bump == plain) is True and (a.bump != plain) is False and hash(a.bump) == hash(plain)
    assert a.bump != method_class.bump.__get__(b, method_class)
    assert a.bump.__eq__(object()) is False


def test_bound_bypass_after_stop(method_class):
    mon = StubMonitor()
    install(method_class, mon)
    obj = method_class()
    bound = obj.bump
    mon._running = False
    assert bound(by=3) == 3 and mon.calls == []


def test_wrapper_argument_checks():
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        ov._OverflowMethod(add, None, 1)
    with pytest.raises(TypeError, match=r"Argument 'sig' has incorrect type \(expected tuple, got list\)"):
        ov._BoundOverflow(add, object(), None, [], 1)
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got bytes\)"):
        ov._BoundOverflow(add, object(), None, (), b"x")


def test_pickling_turns_wrappers_back():
    from tests.overflow import userfuncs

    w = ov._OverflowCallable(userfuncs.heavy_sum, StubMonitor())
    assert cloudpickle.loads(cloudpickle.dumps(w)) is userfuncs.heavy_sum
    assert copy.copy(w) is userfuncs.heavy_sum and copy.deepcopy(w) is userfuncs.heavy_sum
    m = ov._OverflowMethod(userfuncs.Trainer.fit, StubMonitor(), "fit")
    assert cloudpickle.loads(cloudpickle.dumps(m)) is userfuncs.Trainer.fit


def test_pickled_bound_overflow_is_a_fresh_lookup():
    from tests.overflow import userfuncs

    trainer = userfuncs.Trainer()
    trainer.steps = 4
    bound = ov._BoundOverflow(userfuncs.Trainer.fit, trainer, StubMonitor(), ("k", "fit", 1), "fit")
    assert bound.__reduce__() == (getattr, (trainer, "fit"))
    copy_of = pickle.loads(pickle.dumps(bound))
    assert copy_of.__self__ is not trainer and copy_of.__self__.steps == 4
    assert copy_of.__func__ is userfuncs.Trainer.fit


class _Arg:
    pass


def _echo(self, x, flag=None):
    return type(x).__name__


def _first(a, **extra):
    return a


@pytest.mark.parametrize("keywords", [False, True])
def test_wrapped_calls_keep_nothing_of_theirs_alive(keywords):
    # The machinery reuses its per-call objects: once a call has returned,
    # none of them may still hold the call's arguments or instance.
    mon = ov._OverflowMonitor(policy="off", verbose=False)
    mon._running = True
    try:
        cls = type("Holder", (), {"echo": ov._OverflowMethod(_echo, mon, "echo")})
        mon._predict_heavy = lambda func: True
        func = ov._OverflowCallable(_first, mon)
        receiver, arg = cls(), _Arg()
        refs = [weakref.ref(receiver), weakref.ref(arg)]
        extra = {"flag": _Arg()} if keywords else {}
        refs += [weakref.ref(v) for v in extra.values()]
        assert receiver.echo(arg, **extra) == "_Arg"
        assert func(arg, **extra) is arg
        del receiver, arg, extra
        assert [r() for r in refs] == [None] * len(refs)
    finally:
        mon._running = False
