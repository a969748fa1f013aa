"""Namespace, class and module wrapping, restoration and stale wrappers."""

import logging
import types

import pytest

import kestrin.overflow as ko
from .wraphelpers import make_monitor, predict_by_name, record_dispatch, write_module

USER_SOURCE = """
def heavy_a(x):
    return x * 2

def light(x):
    return x + 1

def heavy_b(x, y=1):
    return x + y

alias_a = heavy_a
_private_heavy = heavy_b
DATA = [1, 2, 3]
"""


@pytest.fixture
def mon():
    m = record_dispatch(predict_by_name(make_monitor(policy="always")))
    m._running = True
    yield m
    m._running = False


@pytest.fixture
def user(tmp_path):
    return write_module(tmp_path, USER_SOURCE)


def is_wrapper(obj):
    return getattr(obj, "_overflow_wrapped", False) is True


def test_scan_wraps_heavy_public_functions_only(mon, user):
    ns = vars(user)
    plain_a, plain_b, plain_light = user.heavy_a, user.heavy_b, user.light
    mon._wrap_scope(ns)

    assert isinstance(ns["heavy_a"], ko._OverflowCallable) and ns["heavy_a"]._original is plain_a
    assert isinstance(ns["heavy_b"], ko._OverflowCallable)
    # One function object is replaced in one place only: the first binding.
    assert ns["alias_a"] is plain_a
    assert ns["_private_heavy"] is plain_b
    assert ns["light"] is plain_light and ns["DATA"] == [1, 2, 3]
    assert [(rec[0], rec[1]) for rec in mon._wrapped.values()] == [(plain_a, "heavy_a"), (plain_b, "heavy_b")]
    assert all(rec[2] is ns for rec in mon._wrapped.values())

    # Calls go through the monitor while it runs.
    assert user.heavy_a(5) == 10
    assert mon.dispatched[-1][0] is plain_a and mon.dispatched[-1][1] == (5,)

    before = dict(ns)
    mon._wrap_scope(ns)
    assert dict(ns) == before and len(mon._wrapped) == 2


def test_scan_needs_exact_dict_and_a_running_monitor(mon, user):
    ns = vars(user)
    with pytest.raises(TypeError):
        mon._wrap_scope(types.MappingProxyType(ns))
    assert not mon._wrapped
    # A pass that starts after the monitor stopped wraps nothing.
    mon._running = False
    mon._wrap_scope(ns)
    assert not mon._wrapped and not is_wrapper(ns["heavy_a"])


def test_library_and_pseudo_file_functions_are_not_wrapped(mon, tmp_path):
    import json

    ns = {"heavy_lib": json.dumps}  # a builtin-free library function lives under the stdlib prefix
    exec(compile("def heavy_generated(x):\n    return x\n", "<generated>", "exec"), ns)
    ns["heavy_json"] = json.JSONEncoder().encode  # bound method of library code
    mon._wrap_scope(ns)
    assert not mon._wrapped
    assert not any(is_wrapper(v) for v in ns.values())


def test_bad_binding_is_skipped_and_later_ones_still_wrapped(mon, user):
    class Exploding:
        def __getattr__(self, name):
            raise RuntimeError("boom on " + name)

    ns = {"aaa_bad": Exploding(), 42: "not a text name"}
    ns.update(vars(user))
    mon._wrap_scope(ns)
    assert is_wrapper(ns["heavy_a"]) and is_wrapper(ns["heavy_b"])


def test_interrupt_in_a_binding_propagates_and_releases_the_lock(mon, user):
    def interrupting(name, obj, ns):
        raise KeyboardInterrupt

    mon._wrap_one = interrupting
    with pytest.raises(KeyboardInterrupt):
        mon._wrap_scope(vars(user))
    assert mon._scope_lock.acquire(blocking=False)
    mon._scope_lock.release()


CLASS_SOURCE = """
import abc, enum

class Model:
    def heavy_fit(self, x):
        return x * 3
    def light(self):
        return 1
    def _heavy_private(self):
        return 2
    @staticmethod
    def heavy_static():
        return 3
    @classmethod
    def heavy_cls(cls):
        return 4
    @property
    def heavy_prop(self):
        return 5

class Sub(Model):
    pass

class Abstract(abc.ABC):
    def heavy_run(self):
        return 6

class Boom(Exception):
    def heavy_explain(self):
        return 7

class Colour(enum.Enum):
    RED = 1
    def heavy_shade(self):
        return 8
"""


def test_class_wrapping(mon, tmp_path):
    mod = write_module(tmp_path, CLASS_SOURCE)
    ns = vars(mod)
    fit, run = mod.Model.__dict__["heavy_fit"], mod.Abstract.__dict__["heavy_run"]
    mon._wrap_scope(ns)

    own = mod.Model.__dict__
    for name in ("heavy_fit", "light"):
        assert isinstance(own[name], ko._OverflowMethod)  # no heaviness test at install time
    for name in ("_heavy_private", "heavy_static", "heavy_cls", "heavy_prop"):
        assert not isinstance(own[name], ko._OverflowMethod)
    assert "heavy_fit" not in mod.Sub.__dict__ and id(mod.Sub) not in mon._wrapped_classes
    assert isinstance(mod.Abstract.__dict__["heavy_run"], ko._OverflowMethod)
    assert not any(isinstance(v, ko._OverflowMethod) for v in vars(mod.Boom).values())
    assert not any(isinstance(v, ko._OverflowMethod) for v in vars(mod.Colour).values())

    cls_rec = mon._wrapped_classes[id(mod.Model)]
    assert cls_rec[0] is mod.Model and cls_rec[1] == [("heavy_fit", fit), ("light", own["light"]._func)]
    assert mon._wrapped_classes[id(mod.Abstract)][1] == [("heavy_run", run)]

    m = mod.Model()
    assert m.heavy_fit(2) == 6
    assert mon.dispatched[-1][1] == (m, 2) and mon.dispatched[-1][5] is True
    n = len(mon.dispatched)
    assert m.light() == 1 and len(mon.dispatched) == n  # not heavy: the plain bound method
    assert mod.Sub().heavy_fit(1) == 3  # inherited lookups reach the descriptor too


def test_class_wrapping_off_leaves_classes_alone(mon, tmp_path):
    mod = write_module(tmp_path, CLASS_SOURCE)
    mon._wrap_methods = False
    mon._wrap_scope(vars(mod))
    assert not mon._wrapped_classes
    assert not isinstance(mod.Model.__dict__["heavy_fit"], ko._OverflowMethod)
    assert not is_wrapper(mod.Model)


def test_library_classes_are_untouched(mon):
    import fractions

    ns = {"Fraction": fractions.Fraction, "OrderedDict": __import__("collections").OrderedDict, "int": int}
    mon._wrap_scope(ns)
    assert not mon._wrapped_classes


def test_user_modules_are_scanned_once(mon, tmp_path, monkeypatch):
    a = write_module(tmp_path, "def heavy_in_a():\n    return 'a'\n", name="wrap_mod_a")
    b = write_module(tmp_path, "import wrap_mod_a\ndef heavy_in_b():\n    return 'b'\n", name="wrap_mod_b")
    a.other = b  # the two modules refer to each other
    plain = write_module(tmp_path, "def heavy_in_c():\n    return 'c'\n")
    # Put back afterwards: a module left in sys.modules without a file
    # breaks inspect's search of all modules (torch's import makes one).
    monkeypatch.setattr(plain, "__file__", "")
    ns = {"first": a, "second": b, "again": a, "nofile": plain, "json": __import__("json")}
    scans = []
    real_scope = mon._wrap_scope

    def counting(namespace):
        scans.append(namespace.get("__name__"))
        return real_scope(namespace)

    mon._wrap_scope = counting
    counting(ns)
    assert sorted(s for s in scans if s) == ["wrap_mod_a", "wrap_mod_b"]
    assert is_wrapper(vars(a)["heavy_in_a"]) and is_wrapper(vars(b)["heavy_in_b"])
    assert not is_wrapper(vars(plain)["heavy_in_c"])
    assert mon._wrapped_modules == {id(a), id(b)}


def test_unwrap_all_restores_what_still_holds_a_wrapper(mon, user, tmp_path, caplog):
    mod = write_module(tmp_path, CLASS_SOURCE)
    ns = vars(user)
    plain_a, plain_b = user.heavy_a, user.heavy_b
    fit = mod.Model.__dict__["heavy_fit"]
    mon._wrap_scope(ns)
    mon._wrap_scope(vars(mod))
    assert is_wrapper(ns["heavy_a"]) and isinstance(mod.Model.__dict__["heavy_fit"], ko._OverflowMethod)

    ns["heavy_b"] = "rebound by the user"
    mod.Model.light = lambda self: "mine"
    with caplog.at_level(logging.ERROR, logger="kestrin.overflow"):
        mon._unwrap_all()
    assert ns["heavy_a"] is plain_a
    assert ns["heavy_b"] == "rebound by the user"
    assert mod.Model.__dict__["heavy_fit"] is fit
    assert mod.Model().light() == "mine"
    assert not mon._wrapped and not mon._wrapped_classes and not mon._wrapped_modules
    assert not caplog.records

    # The next scan wraps from scratch.
    del ns["heavy_b"]
    mon._wrap_scope(ns)
    assert is_wrapper(ns["heavy_a"]) and "heavy_b" not in ns
    assert plain_b is not None


def test_restore_runs_no_code_of_what_the_program_rebound(mon, user, caplog):
    # Only the wrappers' own types count as wrappers: an object the program
    # put under a wrapped name stays, and nothing of it is read.
    ns = vars(user)
    plain_b = user.heavy_b
    mon._wrap_scope(ns)

    class BadMarker:
        @property
        def _overflow_wrapped(self):
            raise RuntimeError("marker unreadable")

    rebound = ns["heavy_a"] = BadMarker()
    with caplog.at_level(logging.DEBUG, logger="kestrin.overflow"):
        mon._unwrap_all()
    assert ns["heavy_b"] is plain_b
    assert ns["heavy_a"] is rebound
    assert not caplog.records


BOUND_SOURCE = """
class Trainer:
    def __init__(self):
        self.steps = []
    def heavy_train(self, n, scale=1):
        self.steps.append(n * scale)
        return len(self.steps)

trainer = Trainer()
train = trainer.heavy_train
"""


def test_bound_method_in_a_namespace_is_dispatched_as_a_method(mon, tmp_path):
    mod = write_module(tmp_path, BOUND_SOURCE)
    mon._wrap_methods = False  # only the namespace binding is under test
    ns = vars(mod)
    original = ns["train"]
    mon._wrap_scope(ns)

    wrapper = ns["train"]
    assert is_wrapper(wrapper) and wrapper is not original
    assert wrapper.__func__ is mod.Trainer.__dict__["heavy_train"] and wrapper.__self__ is mod.trainer
    assert mod.train(3, scale=2) == 1
    func, args, kwargs, sig, name, is_method = mon.dispatched[-1]
    assert func is mod.Trainer.__dict__["heavy_train"]
    assert args == (mod.trainer, 3) and kwargs == {"scale": 2} and is_method is True
    assert sig == ko._sig_key(func) and name == "heavy_train"
    assert mod.trainer.steps == [6]

    mon._wrap_scope(ns)  # already wrapped: unchanged
    assert ns["train"] is wrapper and len(mon._wrapped) == 1
    mon._unwrap_all()
    assert ns["train"] is original


def test_stale_wrappers_of_a_stopped_monitor_are_replaced(user, tmp_path):
    mod = write_module(tmp_path, CLASS_SOURCE)
    ns = vars(user)
    plain_a, plain_light = user.heavy_a, user.light
    fit = mod.Model.__dict__["heavy_fit"]

    old = predict_by_name(make_monitor(policy="always"))
    old._running = True
    old._wrap_scope(ns)
    old._wrap_scope(vars(mod))
    # A wrapper around a function the new monitor does not call heavy.
    ns["light"] = ko._OverflowCallable(plain_light, old)
    old._running = False  # stopped without its restore having run

    new = record_dispatch(predict_by_name(make_monitor(policy="always")))
    new._running = True
    new._wrap_scope(ns)
    new._wrap_scope(vars(mod))
    assert ns["heavy_a"]._monitor is new and ns["heavy_a"]._original is plain_a
    assert ns["light"] is plain_light
    desc = mod.Model.__dict__["heavy_fit"]
    assert desc._monitor is new and desc._func is fit
    assert mon_records(new) == {"heavy_a", "heavy_b"}
    assert mod.Model().heavy_fit(1) == 3 and new.dispatched

    new._unwrap_all()
    assert ns["heavy_a"] is plain_a and mod.Model.__dict__["heavy_fit"] is fit


def test_wrappers_of_a_running_monitor_are_left_alone(mon, user):
    other = predict_by_name(make_monitor(policy="always"))
    other._running = True
    other._wrap_scope(vars(user))
    mon._wrap_scope(vars(user))
    assert user.heavy_a._monitor is other and user.heavy_b._monitor is other
    # Only the alias, which the first monitor left plain, is this monitor's.
    assert mon_records(mon) == {"alias_a"}
    other._running = False


def mon_records(m):
    return {rec[1] for rec in m._wrapped.values()}
