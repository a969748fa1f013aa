import functools
import sys
import types

import pytest

import kestrin.overflow as ov


def _factory():
    def inner():
        return 1
    return inner


def test_sig_key_shapes():
    assert ov._sig_key(len) == (repr(len), "len", 0)
    a, b = _factory(), _factory()
    assert a is not b and ov._sig_key(a) == ov._sig_key(b)
    code = _factory.__code__
    assert ov._sig_key(_factory) == (code.co_filename, "_factory", code.co_firstlineno)
    assert ov._sig_key(a)[1] == "_factory.<locals>.inner"

    class NoName:
        def __call__(self):
            pass

    obj = NoName()
    assert ov._sig_key(obj) == (repr(obj), "?", 0)
    part = functools.partial(_factory)
    assert ov._sig_key(part)[1:] == ("?", 0)


def test_safe_getsource():
    assert ov._safe_getsource(_factory).startswith("def _factory():")
    assert ov._safe_getsource(len) == ""
    ns = {}
    exec(compile("def gone():\n    return 1\n", "/nonexistent/file.py", "exec"), ns)
    assert ov._safe_getsource(ns["gone"]) == ""


class _Weird:
    @property
    def __module__(self):
        raise RuntimeError("boom")


def test_module_root_heavy():
    import numpy as np
    import numpy.linalg

    assert ov._module_root_heavy(np)
    assert ov._module_root_heavy(numpy.linalg)
    assert ov._module_root_heavy(np.zeros)
    assert not ov._module_root_heavy(types.ModuleType("Torch"))

    class Mine:
        pass

    assert not ov._module_root_heavy(Mine())
    none_mod = types.SimpleNamespace(__module__=None)
    assert not ov._module_root_heavy(none_mod)
    with pytest.raises(RuntimeError):
        ov._module_root_heavy(_Weird())


def test_module_root_of_an_instance_is_its_class_module():
    # a C type's instances have no __module__ of their own
    import numpy as np

    for value in (np.zeros(2), np.float64(1.0), np.random.default_rng(0)):
        assert ov._module_root_heavy(value), type(value)
    ns = _make("def score(x):\n    return WEIGHTS @ x\n", {"WEIGHTS": np.ones((2, 2))})
    assert ov._refs_heavy_lib(ns["score"])


def _make(src, globals_extra=None):
    ns = dict(globals_extra or {})
    exec(compile(src, "<heavy>", "exec"), ns)
    return ns


def test_refs_heavy_lib_globals_and_closures():
    import numpy as np

    ns = _make("def f():\n    return np.zeros(3)\n", {"np": np})
    assert ov._refs_heavy_lib(ns["f"])
    ns = _make("def f():\n    def g():\n        return np.zeros(3)\n    return g\n", {"np": np})
    assert not ov._refs_heavy_lib(ns["f"])  # nested bodies are not scanned
    closure = ns["f"]()
    assert ov._refs_heavy_lib(closure)  # np is one of g's own globals
    ns = _make("def outer(mod):\n    def g():\n        return mod\n    return g\n")
    assert ov._refs_heavy_lib(ns["outer"](np))
    assert not ov._refs_heavy_lib(ns["outer"](sys))
    assert not ov._refs_heavy_lib(len)


def test_refs_heavy_lib_budget(monkeypatch):
    import numpy as np

    ns = _make("def f():\n    return (a, b, np)\n", {"a": None, "b": 1, "np": np})
    assert ov._refs_heavy_lib(ns["f"])
    monkeypatch.setattr(ov, "_GLOBAL_SCAN_CAP", 2)
    assert not ov._refs_heavy_lib(ns["f"])
    monkeypatch.setattr(ov, "_GLOBAL_SCAN_CAP", 0)
    assert not ov._refs_heavy_lib(ns["f"])


def test_refs_heavy_lib_skips_failing_values():
    import numpy as np

    ns = _make("def f():\n    return (w, np)\n", {"w": _Weird(), "np": np})
    assert ov._refs_heavy_lib(ns["f"])


def test_loaded_libraries(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    assert ov._torch() is None
    fake = types.ModuleType("torch")
    monkeypatch.setitem(sys.modules, "torch", fake)
    assert ov._torch() is fake
    import numpy

    assert ov._numpy() is numpy
