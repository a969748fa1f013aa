"""What a program or a tool asks of a wrapped function gets the function's
answer: equality and hashing (registries, dicts, sets, weak dicts, caches),
the introspection that inspect, pydoc, doctest and TorchScript do, and what a
by-value pickler other than cloudpickle itself writes. Each program runs in a
fresh process without overflow() and under each policy; the answers must be
the same."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import cloudpickle
import pytest

POLICIES = ["off", "auto", "always"]

# Appended where a user calls overflow(): after the definitions, so what was
# filed at definition holds the plain function.
OVERFLOW_LINE = '''
import os as _os
if _os.environ.get("OVF"):
    import kestrin.overflow as _ko
    _monitor = _ko.overflow(policy=_os.environ["OVF"], verbose=False)
'''

DEFINITIONS = '''
import functools
import inspect
import json
import sys
import weakref

HANDLERS = []
BY_FN = {}
SEEN = set()
WEAK = weakref.WeakKeyDictionary()


def register(fn):
    HANDLERS.append(fn)
    return fn


@functools.lru_cache(maxsize=None)
def describe(fn):
    return fn.__name__ + "!"


@register
def heavy(values):
    """Adds the values up."""
    total = 0
    for i in range(len(values)):
        total += values[i]
    return total


class Model:
    def __init__(self):
        self.n = 0

    @register
    def fit(self, by=1):
        """Fits the model.

        >>> Model().fit(2)
        3
        """
        for _ in range(by):
            self.n += 1
        return self.n


BY_FN[heavy] = "dict"
SEEN.add(heavy)
WEAK[heavy] = "weak"
describe(heavy)
MODEL = Model()
BOUND_BEFORE = MODEL.fit
'''


def _run(tmp_path, body, policy, name="prog.py", extra_env=None):
    script = tmp_path / name
    script.write_text(body)
    env = {k: v for k, v in os.environ.items() if k != "OVF"}
    # No credentials and an address nothing listens on: an offload attempt
    # fails at once and the call runs locally.
    for key in ("KESTRIN_API_KEY", "ORRISK_API_KEY"):
        env.pop(key, None)
    env["KESTRIN_API_URL"] = "http://127.0.0.1:9/"
    if policy:
        env["OVF"] = policy
    env.update(extra_env or {})
    p = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=240)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout.strip().splitlines()[-1])


def _compare(tmp_path, body, policy, wrapped_keys):
    """The answers under `policy` against the program without the line; the
    answers under `wrapped_keys` tell whether the program held wrappers and
    must be true with the line (else the case shows nothing)."""
    plain = _run(tmp_path, body, None)
    under = _run(tmp_path, body, policy)
    for key in wrapped_keys:
        assert under.pop(key) is True, f"{key}: not wrapped under {policy}"
        plain.pop(key)
    assert under == plain


# ---------------------------------------------------------------------------
# Equality and hashing
# ---------------------------------------------------------------------------

EQUALITY_PROBE = '''
out = {
    "wrapped": bool(getattr(heavy, "_overflow_wrapped", False)),
    "bound_wrapped": type(MODEL.fit).__name__ == "_BoundOverflow",
    "in_registry": heavy in HANDLERS,
    "registry_index": HANDLERS.index(heavy),
    "registry_count": HANDLERS.count(heavy),
    "equal_filed": heavy == HANDLERS[0] and HANDLERS[0] == heavy and not (heavy != HANDLERS[0]),
    "hash_filed": hash(heavy) == hash(HANDLERS[0]),
    "dict": BY_FN.get(heavy),
    "in_dict": heavy in BY_FN,
    "set": heavy in SEEN,
    "weak": WEAK.get(heavy),
    "method_in_registry": vars(Model)["fit"] in HANDLERS,
    "method_equal": vars(Model)["fit"] == Model.fit,
    "method_hash": hash(vars(Model)["fit"]) == hash(Model.fit),
    "bound_equal": MODEL.fit == BOUND_BEFORE and BOUND_BEFORE == MODEL.fit,
    "bound_hash": hash(MODEL.fit) == hash(BOUND_BEFORE),
    "bound_in_set": MODEL.fit in {BOUND_BEFORE},
    "bound_other": MODEL.fit == Model().fit,
    "unequal": [heavy == describe, heavy == 1, MODEL.fit == heavy],
}
describe(heavy)
out["cache"] = describe.cache_info().hits
HANDLERS.remove(heavy)
out["removed"] = HANDLERS.count(heavy)
print(json.dumps(out))
'''


@pytest.mark.parametrize("policy", POLICIES)
def test_equality_and_hash_are_the_functions(tmp_path, policy):
    _compare(tmp_path, DEFINITIONS + OVERFLOW_LINE + EQUALITY_PROBE, policy, ["wrapped", "bound_wrapped"])


# ---------------------------------------------------------------------------
# Introspection
# ---------------------------------------------------------------------------

INSPECT_PROBE = '''
import doctest
import os
import pydoc
import types


def answers(obj):
    def ask(question):
        try:
            return question()
        except Exception as e:
            return "raised " + type(e).__name__
    return {
        "isfunction": inspect.isfunction(obj),
        "ismethod": inspect.ismethod(obj),
        "isroutine": inspect.isroutine(obj),
        "function_type": isinstance(obj, types.FunctionType),
        "method_type": isinstance(obj, types.MethodType),
        "getfile": ask(lambda: os.path.basename(inspect.getfile(obj))),
        "getsourcefile": ask(lambda: os.path.basename(inspect.getsourcefile(obj))),
        "getsource": ask(lambda: inspect.getsource(obj)),
        "getsourcelines": ask(lambda: inspect.getsourcelines(obj)[1]),
        "getdoc": ask(lambda: inspect.getdoc(obj)),
        "getcomments": ask(lambda: inspect.getcomments(obj)),
        "getmodule": ask(lambda: inspect.getmodule(obj).__name__),
        "fullargspec": ask(lambda: list(inspect.getfullargspec(obj))[:4]),
        "signature": ask(lambda: str(inspect.signature(obj))),
        "help": ask(lambda: pydoc.render_doc(obj, renderer=pydoc.plaintext)),
        "doc": obj.__doc__,
    }


out = {
    "wrapped": bool(getattr(heavy, "_overflow_wrapped", False)),
    "bound_wrapped": type(MODEL.fit).__name__ == "_BoundOverflow",
    "function": answers(heavy),
    "method": answers(MODEL.fit),
    "class_attribute": answers(vars(Model)["fit"]),
    "members": [name for name, _ in inspect.getmembers(sys.modules[__name__], inspect.isfunction)],
    "class_scan": [name for name, value in vars(Model).items() if inspect.isfunction(value)],
    "doctests": sorted((t.name, t.lineno, len(t.examples))
                       for t in doctest.DocTestFinder().find(sys.modules[__name__], "prog")),
}
print(json.dumps(out))
'''


@pytest.mark.parametrize("policy", POLICIES)
def test_introspection_gets_the_functions_answers(tmp_path, policy):
    _compare(tmp_path, DEFINITIONS + OVERFLOW_LINE + INSPECT_PROBE, policy, ["wrapped", "bound_wrapped"])


# ---------------------------------------------------------------------------
# TorchScript
# ---------------------------------------------------------------------------

TORCH_PROGRAM = '''
import json

import torch


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = 2

    def forward(self, x):
        total = x
        for i in range(3):
            total = total + x * self.scale
        return total


def step(x: torch.Tensor) -> torch.Tensor:
    y = x
    for i in range(3):
        y = y + x
    return y


NET = Net()
''' + OVERFLOW_LINE + '''
x = torch.tensor([1.0, 2.0])
module = torch.jit.script(NET)
function = torch.jit.script(step)
print(json.dumps({
    "wrapped": bool(getattr(step, "_overflow_wrapped", False)),
    "bound_wrapped": type(NET.forward).__name__ == "_BoundOverflow",
    "module": module(x).tolist(),
    "module_code": module.code,
    "function": function(x).tolist(),
    "function_code": function.code,
}))
'''


@pytest.mark.parametrize("policy", POLICIES)
def test_torchscript_of_a_wrapped_module_and_function(tmp_path, policy):
    pytest.importorskip("torch")
    plain = _run(tmp_path, TORCH_PROGRAM, None)
    under = _run(tmp_path, TORCH_PROGRAM, policy)
    assert under.pop("wrapped") is True and under.pop("bound_wrapped") is True
    plain.pop("wrapped"), plain.pop("bound_wrapped")
    assert under == plain


# ---------------------------------------------------------------------------
# By-value picklers
# ---------------------------------------------------------------------------

PICKLE_PROBE = '''
import os
import subprocess

import dill
from vendorpkg.externals import cloudpickle as vendored

fresh_env = {k: v for k, v in os.environ.items() if k != "OVF"}
out = {
    "wrapped": bool(getattr(heavy, "_overflow_wrapped", False)),
    "bound_wrapped": type(MODEL.fit).__name__ == "_BoundOverflow",
}
cases = {
    "dill": (lambda: dill.dumps(heavy, recurse=True), "dill.loads", "[1, 2, 3]"),
    "dill_method": (lambda: dill.dumps(MODEL.fit, recurse=True), "dill.loads", "2"),
    "dill_plain": (lambda: dill.dumps(heavy), "dill.loads", "[4, 5]"),
    "vendored": (lambda: vendored.dumps(heavy), "pickle.loads", "[1, 2, 3]"),
    "vendored_method": (lambda: vendored.dumps(MODEL.fit), "pickle.loads", "2"),
}
for name, (dump, load, arg) in cases.items():
    # Loaded and called in a fresh process, where this program's __main__
    # is not.
    code = f"import sys, pickle, dill; f = {load}(sys.stdin.buffer.read()); print(f({arg}))"
    p = subprocess.run([sys.executable, "-c", code], input=dump(), capture_output=True, env=fresh_env)
    out[name] = p.stdout.decode().strip() or p.stderr.decode().strip().splitlines()[-1]
print(json.dumps(out))
'''


@pytest.fixture
def vendored_cloudpickle(tmp_path):
    """A copy of cloudpickle inside another package, as some libraries ship it."""
    root = tmp_path / "vendor"
    externals = root / "vendorpkg" / "externals"
    shutil.copytree(pathlib.Path(cloudpickle.__file__).parent, externals / "cloudpickle",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (root / "vendorpkg" / "__init__.py").write_text("")
    (externals / "__init__.py").write_text("")
    return root


@pytest.mark.parametrize("policy", POLICIES)
def test_by_value_picklers_get_the_plain_function(tmp_path, policy, vendored_cloudpickle, monkeypatch):
    pytest.importorskip("dill")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(vendored_cloudpickle), os.environ.get("PYTHONPATH", "")]))
    _compare(tmp_path, DEFINITIONS + OVERFLOW_LINE + PICKLE_PROBE, policy, ["wrapped", "bound_wrapped"])


class _GuardedNamespace(dict):
    """A class body's namespace that refuses to be looked into."""

    def __getitem__(self, key):
        if key == "self":
            raise RuntimeError("not for looking into")
        return super().__getitem__(key)

    def values(self):
        raise RuntimeError("not for looking into")


class _GuardedMeta(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return _GuardedNamespace()

    def __new__(mcs, name, bases, ns):
        return super().__new__(mcs, name, bases, dict(ns))


def test_pickling_in_a_class_body_with_a_namespace_of_its_own():
    # Looking for the pickler that asks must not turn the program's own
    # namespace into an error of its pickling.
    import pickle

    import kestrin.overflow as ko
    from tests.overflow import userfuncs

    wrapper = ko._OverflowCallable(userfuncs.heavy_sum, None)

    class Holder(metaclass=_GuardedMeta):
        data = pickle.dumps(wrapper)
        copied = cloudpickle.loads(cloudpickle.dumps(wrapper))

    assert pickle.loads(Holder.data) is userfuncs.heavy_sum
    assert Holder.copied is userfuncs.heavy_sum
