"""Live-CUDA probes (with a fake torch: there is no GPU here), self-mutation
detection and the unpicklable-type tuple."""
import socket
import sys
import textwrap
import threading
import types

import pytest

import kestrin.overflow as ov


class Tensor:
    def __init__(self, cuda=False):
        self._cuda = cuda

    @property
    def is_cuda(self):
        if self._cuda == "raise":
            raise RuntimeError("driver gone")
        return self._cuda


class Module:
    def __init__(self, params=(), buffers=()):
        self._params, self._buffers = list(params), list(buffers)

    def parameters(self):
        return iter(self._params)

    def buffers(self):
        return iter(self._buffers)


@pytest.fixture
def torch(monkeypatch):
    fake = types.ModuleType("torch")
    fake.Tensor = Tensor
    fake.nn = types.SimpleNamespace(Module=Module)
    monkeypatch.setitem(sys.modules, "torch", fake)
    return fake


CUDA = Tensor(cuda=True)
CPU = Tensor()


@pytest.mark.parametrize(
    "args, kwargs, live",
    [
        ((CUDA,), {}, True),
        ((), {"x": CUDA}, True),
        ((CPU, 1, "a"), {"y": CPU}, False),
        ((Module([CPU], [CUDA]),), {}, True),  # CUDA buffer only
        ((Module([CPU], [CPU]),), {}, False),
        (([CPU] * 4095 + [CUDA],), {}, True),  # index 4095: within the cap
        (([CPU] * 4096 + [CUDA],), {}, False),  # index 4096: beyond it
        (([[CUDA]],), {}, False),  # one level only
        (({"k": CUDA},), {}, True),
        (({CUDA: 1},), {}, False),  # keys are not looked at
        ((frozenset({CUDA}),), {}, False),
        (({CUDA},), {}, True),
        ((types.SimpleNamespace(t=CUDA),), {}, False),
        ((Tensor("raise"), CUDA), {}, True),  # a broken probe counts as not live
    ],
)
def test_argument_probe(torch, args, kwargs, live):
    assert ov._has_live_cuda_tensor(args, kwargs) is live


def test_zero_cap_tests_only_the_arguments(torch, monkeypatch):
    monkeypatch.setattr(ov, "_CONTAINER_SCAN_CAP", 0)
    assert not ov._has_live_cuda_tensor(([CUDA],), {})
    assert ov._has_live_cuda_tensor((CUDA,), {})


def test_without_torch_everything_is_false(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    assert not ov._has_live_cuda_tensor((CUDA,), {})
    assert not ov._obj_has_live_cuda(CUDA)
    assert "torch" not in sys.modules


def test_opening_a_broken_container_propagates(torch):
    class BadList(list):
        def __iter__(self):
            raise KeyError("iter")

    with pytest.raises(KeyError):
        ov._has_live_cuda_tensor((BadList([1]),), {})


GLOBAL_HOLDER = [CUDA]
UNSEEN = CUDA


def uses_global():
    return GLOBAL_HOLDER


def ignores_unseen():
    return 1


def test_closure_probe(torch):
    model = Module([CUDA])

    def closes_over():
        return model

    assert ov._closure_has_live_cuda(closes_over)
    assert ov._closure_has_live_cuda(uses_global)
    assert not ov._closure_has_live_cuda(ignores_unseen)
    assert not ov._closure_has_live_cuda(len)  # builtin: refused by inspect
    assert not ov._closure_has_live_cuda(types.SimpleNamespace())


def test_single_object_probe(torch):
    assert ov._obj_has_live_cuda(CUDA) and ov._obj_has_live_cuda(Module([], [CUDA]))
    assert not ov._obj_has_live_cuda([CUDA]) and not ov._obj_has_live_cuda(Tensor("raise"))


# ------------------------------------------------------------ self-mutation --

MUTATING = [
    "self.x = 1",
    "self.x += 1",
    "self.x: int = 0",
    "self.x: int",
    "del self.x",
    "self.items[0] = v",
    "self.a.b = 1",
    "a, self.b = pair",
    "x[self.i] = 1",
    "self.x = self.y = 0",
    "def inner():\n    self.z = 1",
    "[*self.rest] = v",
]

NOT_MUTATING = [
    "self[0] = 1",
    "self = other",
    "self.x.append(1)",
    "setattr(self, 'x', 1)",
    "for self.i in range(3):\n    pass",
    "with open(p) as self.f:\n    pass",
    "other.x = 1",
    "(y := self.x)",
]


@pytest.mark.parametrize("body", MUTATING)
def test_mutating_methods(body):
    src = "class C:\n    def m(self, other=None, v=None, pair=(1, 2), x=None):\n" + textwrap.indent(body, " " * 8)
    # the method as inspect gives it: indented inside its class
    method_src = "\n".join(src.splitlines()[1:]) + "\n"
    assert ov._self_mutates(method_src) is True


@pytest.mark.parametrize("body", NOT_MUTATING)
def test_non_mutating_methods(body):
    src = "def m(self, other=None, p=None):\n" + textwrap.indent(body, "    ") + "\n"
    assert ov._self_mutates(src) is False


@pytest.mark.parametrize(
    "src, verdict",
    [
        ("def f(model, x):\n    model.weight = x\n", True),
        ("def f(cls):\n    cls.count += 1\n", True),
        ("async def f(s, /, t):\n    s.v = 1\n", True),
        ("def f(*args):\n    args.x = 1\n", False),
        ("def f(*, self):\n    self.x = 1\n", False),
        ("", False),
        ("def f(self):\n  self.x = (\n", False),
        ("lambda self: setattr(self, 'x', 1)\n", False),
        ("def f(self):\n    pass\n\ndef g(self):\n    self.x = 1\n", False),
        ("x = 1\ndef g(self):\n    self.x = 1\n", True),
        ("@deco\ndef g(self):\n    self.x = 1\n", True),
    ],
)
def test_self_mutation_table(src, verdict):
    assert ov._self_mutates(src) is verdict


@pytest.mark.parametrize("bad", [None, b"def f(self): self.x = 1"])
def test_self_mutates_needs_text(bad):
    with pytest.raises(TypeError):
        ov._self_mutates(bad)


# -------------------------------------------------------- unpicklable types --


@pytest.fixture
def fresh_types(monkeypatch):
    monkeypatch.setattr(ov, "_UNPICKLABLE_TYPES", None)


def test_unpicklable_types_built_once(fresh_types):
    import io
    import sqlite3

    types_ = ov._unpicklable_types()
    assert types_ == (io.IOBase, socket.socket, sqlite3.Connection, type(threading.Lock()), type(threading.RLock()))
    assert ov._unpicklable_types() is types_ and ov._UNPICKLABLE_TYPES is types_
    assert isinstance(threading.Lock(), types_) and not isinstance(1, types_)


def test_missing_member_is_left_out(fresh_types, monkeypatch):
    monkeypatch.setitem(sys.modules, "sqlite3", None)
    types_ = ov._unpicklable_types()
    assert len(types_) == 4 and types_[-2:] == (type(threading.Lock()), type(threading.RLock()))


class _FailsOnce:
    """A module whose `socket` attribute raises once, as an import stopped by
    a signal handler's exception (a time limit) would."""

    def __init__(self, real):
        self.real, self.failed = real, False

    def __getattr__(self, name):
        if name == "socket" and not self.failed:
            self.failed = True
            raise TimeoutError("time is up")
        return getattr(self.real, name)


def test_a_member_stopped_by_an_error_is_found_at_the_next_call(fresh_types, monkeypatch):
    monkeypatch.setitem(sys.modules, "socket", _FailsOnce(socket))
    first = ov._unpicklable_types()
    assert socket.socket not in first
    assert socket.socket in ov._unpicklable_types()
    assert ov._UNPICKLABLE_TYPES[1] is socket.socket


def test_patched_accessor_honoured_from_the_first_call():
    import subprocess

    code = textwrap.dedent(
        """
        import types, kestrin.overflow as o
        class T:
            is_cuda = True
        o._torch = lambda: types.SimpleNamespace(Tensor=T, nn=types.SimpleNamespace(Module=type("M", (), {})))
        print(o._obj_has_live_cuda(T()), o._has_live_cuda_tensor((T(),), {}))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "True"]
