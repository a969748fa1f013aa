"""The tools around a program see it as they see it without `overflow()`.

Each case is one small program run as a user runs it: without `overflow()`,
then with it under "off", "always" and the default "auto" (the helpers of
test_offload_context: each call the program makes reports where it ran, so an
offload is seen, not assumed). Standard output, standard error and the exit
code must be those of the run without, and each call must run where it is
meant to: out when it can travel and come back, here (without a word) when
it cannot.
"""

import os
import re
import subprocess
import sys

import pytest

from tests.conftest import program_environ

from .test_offload_context import NOISE, _program

POLICIES = ("off", "always", "auto")


def _run(tmp_path, source, policy, stdin=None):
    prog = tmp_path / "prog.py"
    prog.write_text(_program(source))
    env = program_environ("KESTRIN_", "OVF", "PYTHONBREAKPOINT")
    if policy:
        env["OVF"] = policy
    p = subprocess.run([sys.executable, str(prog)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       input=stdin, timeout=240)
    keep = lambda text: [line for line in text.splitlines() if not NOISE.search(line)]
    out = keep(p.stdout)
    places = {line for line in out if line.startswith("@ ")}
    return p.returncode, [line for line in out if not line.startswith("@ ")], keep(p.stderr), places


def check_same(tmp_path, source, *, remote=None, stdin=None):
    """Runs `source` without overflow() and under each policy: the outputs
    must match, and under "always" and "auto" every call that reports where
    it ran must have run remotely (`remote` true) or here (false)."""
    base = _run(tmp_path, source, "", stdin)
    assert base[0] == 0, base
    for policy in POLICIES:
        got = _run(tmp_path, source, policy, stdin)
        assert got[:3] == base[:3], (policy, got, base)
        if remote is not None:
            expected = {"@ remote"} if remote and policy != "off" else {"@ local"}
            assert got[3] == expected, (policy, got[3], got[2])
    return base


def _torch():
    return pytest.importorskip("torch")


# ---------------------------------------------------------------------------
# A by-value pickler imported before overflow() gets the plain function
# ---------------------------------------------------------------------------

DILL = """
import subprocess, sys
import dill
import numpy as np

def compute_a(n):
    return float(np.sum(np.arange(n) ** 2))

data = dill.dumps(compute_a, recurse=True)
loaded = subprocess.run([sys.executable, "-c", "import dill, sys; print(dill.loads(sys.stdin.buffer.read())(10))"],
                        input=data, capture_output=True)
print(loaded.returncode, loaded.stdout.decode().strip(), loaded.stderr.decode().strip()[-200:])
"""


def test_dill_imported_first_pickles_a_wrapped_function_by_value(tmp_path):
    pytest.importorskip("dill")
    base = check_same(tmp_path, DILL)
    assert base[1][0].split() == ["0", "285.0"]


# Every pickler a program may use, at every protocol, with dill loaded first
# (it puts its saver of functions into the standard pickler's table, which
# joblib's picklers copy) or not at all: a wrapped function of the script and
# one of a module of the program's, alone, twice in a list and inside a
# partial, round-trip as the plain ones do, and so do joblib's hash and its
# cache called with one as an argument.
PICKLERS = """
import functools
import io
import pickle
import sys
import tempfile
import types

import cloudpickle
import joblib
import numpy as np
import pickmod


def compute_add(x):
    return int(np.add(x, 1))


def apply(fn, x):
    return fn(x)


def joblib_file(obj, protocol):
    with tempfile.TemporaryDirectory() as d:
        joblib.dump(obj, d + "/obj.joblib", protocol=protocol)
        return joblib.load(d + "/obj.joblib")


def py_pickler(obj, protocol):
    buf = io.BytesIO()
    pickle._Pickler(buf, protocol).dump(obj)
    return pickle.loads(buf.getvalue())


picklers = {
    "pickle": lambda obj, p: pickle.loads(pickle.dumps(obj, p)),
    "pickle._Pickler": py_pickler,
    "cloudpickle": lambda obj, p: cloudpickle.loads(cloudpickle.dumps(obj, p)),
    "joblib": joblib_file,
}
if "dill" in sys.modules:
    picklers["dill"] = lambda obj, p: sys.modules["dill"].loads(sys.modules["dill"].dumps(obj, p))

for fname, fn in (("script", compute_add), ("module", pickmod.compute_double)):
    for held in ("bare", "list", "partial"):
        obj = {"bare": fn, "list": [fn, fn], "partial": functools.partial(apply, fn)}[held]
        for pname, round_trip in picklers.items():
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                try:
                    back = round_trip(obj, protocol)
                    f = back[0] if held == "list" else back.args[0] if held == "partial" else back
                    shown = (isinstance(f, types.FunctionType), f.__name__, f(3))
                    if held == "list":
                        shown += (back[0] is back[1],)
                except Exception as exc:
                    shown = type(exc).__name__
                print(fname, held, pname, protocol, shown)
    print(fname, "hash", joblib.hash(fn) == joblib.hash(fn))
    with tempfile.TemporaryDirectory() as d:
        cached = joblib.Memory(d, verbose=0).cache(apply)
        print(fname, "memory", cached(fn, 4), cached(fn, 4))
"""

PICKMOD = """
import numpy as np


def compute_double(x):
    return int(np.multiply(x, 2))
"""

# The program a user reported: a scikit-learn pipeline holding a function of
# the script, saved with joblib after something imported dill.
PIPELINE = """
import dill
import joblib
import numpy as np
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer


def add_features(X):
    return np.hstack([X, X ** 2])


X = np.arange(20, dtype=float).reshape(10, 2)
pipe = make_pipeline(FunctionTransformer(add_features), LinearRegression()).fit(X, X[:, 0] * 3 + 1)
joblib.dump(pipe, "pipe.joblib")
print("reloaded", joblib.load("pipe.joblib").predict(X[:2]).round(3).tolist())
"""


@pytest.mark.parametrize("source", [
    pytest.param("import dill\n" + PICKLERS, id="dill-first"),
    pytest.param(PICKLERS, id="no-dill"),
    pytest.param(PIPELINE, id="sklearn-pipeline"),
])
def test_wrapped_functions_pickle_as_the_plain_ones_under_every_pickler(tmp_path, source):
    pytest.importorskip("joblib")
    if "dill" in source:
        pytest.importorskip("dill")
    if "sklearn" in source:
        pytest.importorskip("sklearn")
    (tmp_path / "pickmod.py").write_text(PICKMOD)
    base = check_same(tmp_path, source)
    assert not [line for line in base[1] if line.endswith("Error")], base[1]


# What each pickler writes for a wrapped function is what it writes for the
# plain one, byte for byte: a function of a module of the program's by
# reference, one of the script by value, as the pickler itself judges (so
# joblib's hash and the keys of its cache are the same with and without
# overflow()). Each pickler is loaded before kestrin or after it.
PICKLE_BYTES = """
import functools
import hashlib
import io
import pickle
import sys

import cloudpickle
import joblib
import numpy as np
import pickmod


def compute_add(x):
    return int(np.add(x, 1)) + len(compute_add.__name__)


def apply(fn, x):
    return fn(x)


def python_pickler(obj, protocol):
    buf = io.BytesIO()
    pickle._Pickler(buf, protocol).dump(obj)
    return buf.getvalue()


writers = {
    "pickle": pickle.dumps,
    "pickle._Pickler": python_pickler,
    "cloudpickle": cloudpickle.dumps,
    "joblib.hash": lambda obj, protocol: joblib.hash(obj).encode(),
}
if "dill" in sys.modules:
    writers["dill"] = sys.modules["dill"].dumps

for fname, fn in (("script", compute_add), ("module", pickmod.compute_double)):
    for held in ("bare", "twice", "partial"):
        obj = {"bare": fn, "twice": [fn, fn], "partial": functools.partial(apply, fn)}[held]
        for wname, write in writers.items():
            for protocol in (2, 4, 5):
                try:
                    shown = hashlib.sha256(write(obj, protocol)).hexdigest()[:16]
                except Exception as exc:
                    shown = type(exc).__name__
                print(fname, held, wname, protocol, shown)
"""


@pytest.mark.parametrize("first", ["", "import dill\n", "import kestrin.overflow\nimport dill\n"],
                         ids=["no-dill", "dill-first", "dill-after-kestrin"])
def test_each_pickler_writes_the_bytes_it_writes_for_the_plain_function(tmp_path, first):
    pytest.importorskip("joblib")
    if "dill" in first:
        pytest.importorskip("dill")
    (tmp_path / "pickmod.py").write_text(PICKMOD)
    base = check_same(tmp_path, first + PICKLE_BYTES, remote=None)
    assert not [line for line in base[1] if line.endswith("Error")], base[1]


# ---------------------------------------------------------------------------
# Finding the wrappers runs none of the program's or the libraries' code
# ---------------------------------------------------------------------------

# A debugger stepping into a wrapped call meets the function itself first.
# The function reads the environment, so the call runs here under every
# policy: what is compared is what the debugger shows on its way in.
PDB_STEP = """
import os
import numpy as np

def compute_heavy(n):
    total = np.sum(np.arange(n) ** 2) + len(os.environ.get("NOT_SET_ANYWHERE", ""))
    return float(total)

def compute_more(n):
    return compute_heavy(n) + 1

breakpoint()
x = compute_more(10)
print(x)
"""

# numpy's module __getattr__ answers every name numpy lacks; counted over the
# body of a script that defines its functions after the line.
MODULE_GETATTR = """
import numpy as np

asked = []
_answer = vars(np)["__getattr__"]

def _counting(name):
    asked.append(name)
    return _answer(name)

np.__getattr__ = _counting
total = 0
for i in range(20):
    total += i

def compute_sum(n):
    return float(np.sum(np.arange(n)))

def compute_prod(n):
    return float(np.prod(np.arange(1, n)))

where(__import__("os").getpid())
print(compute_sum(10), compute_prod(5), total)
print("numpy __getattr__ asked", len(asked), sorted(set(asked)))
"""

MOCK = """
import os
from unittest import mock
import numpy as np

client = mock.MagicMock()
client.fetch.return_value = 3

def compute_stats(n):
    return os.getpid(), float(np.sum(np.arange(n)))

for i in range(3):
    pid, s = compute_stats(100)
    where(pid)
    print(s)
print(client.fetch(), client.mock_calls, sorted(client._mock_children))
"""

# A config object whose __getattr__ answers any name, its own __setstate__
# included: its copy cannot load anywhere, so a call that reads it runs here,
# without a warning of a failed offload.
CONFIG_UNLOADABLE = """
import os
import numpy as np

class Config:
    def __init__(self, **values):
        self._values = dict(values)

    def __getattr__(self, name):
        return self._values.get(name, 0.5)

CFG = Config(lr=0.1)

def compute_train(n):
    return os.getpid(), float(np.sum(np.ones(n) * CFG.lr * CFG.momentum))

for _ in range(2):
    pid, w = compute_train(100)
    where(pid)
    print(w, CFG.lr, CFG.anything)
"""

# The same kind of object that leaves the interpreter's own names alone:
# whether its copy loads is known only by asking it for __setstate__, which
# would run the program's code here, so the call runs here as well.
CONFIG_TRAVELS = """
import os
import numpy as np

class Config:
    def __init__(self, **values):
        self._values = dict(values)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self.__dict__["_values"].get(name, 0.5)

CFG = Config(lr=0.1)

def compute_train(n):
    return os.getpid(), float(np.sum(np.ones(n) * CFG.lr * CFG.momentum))

for _ in range(2):
    pid, w = compute_train(100)
    where(pid)
    print(w, CFG.lr, CFG.anything)
"""


# A config object that says on standard error each name it is asked for: the
# program never asks it for one it lacks, and neither may the check of what a
# call carries.
CONFIG_ASKED = """
import os, sys
import numpy as np

class Config:
    def __init__(self, **values):
        self.__dict__.update(values)

    def __getattr__(self, name):
        sys.stderr.write("asked %s\\n" % name)
        return 0.5

CFG = Config(lr=0.1, momentum=0.9)

def compute_train(n):
    return os.getpid(), float(np.sum(np.ones(n) * CFG.lr * CFG.momentum))

for _ in range(2):
    pid, w = compute_train(100)
    where(pid)
    print(w, CFG.lr)
"""

# One that restores itself (its class's own __setstate__) loads as it is
# wherever it goes, whatever its __getattr__ answers.
CONFIG_OWN_STATE = """
import os, sys
import numpy as np

class Config:
    def __init__(self, **values):
        self.__dict__.update(values)

    def __getattr__(self, name):
        sys.stderr.write("asked %s\\n" % name)
        return 0.5

    def __getstate__(self):
        return dict(self.__dict__)

    def __setstate__(self, state):
        self.__dict__.update(state)

CFG = Config(lr=0.1, momentum=0.9)

def compute_train(n):
    return os.getpid(), float(np.sum(np.ones(n) * CFG.lr * CFG.momentum))

for _ in range(2):
    pid, w = compute_train(100)
    where(pid)
    print(w, CFG.lr)
"""


# An argument whose class sees its own attribute reads: what the call
# returns of it is found without asking the object anything.
ARGUMENT_GETATTRIBUTE = """
import numpy as np


class Logged:
    def __init__(self):
        self.inner = [1, 2]

    def __getattribute__(self, name):
        if name == "__dict__":
            print("asked for __dict__")
        return object.__getattribute__(self, name)


def compute_pick(holder, n):
    where(_os.getpid())
    return holder.inner, float(np.sum(np.arange(n)))


h = Logged()
got, s = compute_pick(h, 10)
print(got is h.inner, s)
"""


def test_pdb_step_into_a_wrapped_call_lands_in_the_function(tmp_path):
    base = check_same(tmp_path, PDB_STEP, stdin="step\nstep\nstep\nstep\ncontinue\n")
    shown = "\n".join(base[1])
    assert "compute_more()" in shown and "compute_heavy()" in shown


@pytest.mark.parametrize("source, remote", [
    (MODULE_GETATTR, None),
    (MOCK, True),
    (CONFIG_UNLOADABLE, False),
    (CONFIG_TRAVELS, False),
    (CONFIG_ASKED, False),
    (CONFIG_OWN_STATE, True),
    (ARGUMENT_GETATTRIBUTE, None),
], ids=["module-getattr", "magicmock", "config-unloadable", "config-travels", "config-asked", "config-own-state",
        "argument-getattribute"])
def test_finding_wrappers_asks_nothing_of_the_programs_objects(tmp_path, source, remote):
    base = check_same(tmp_path, source, remote=remote)
    if source is MODULE_GETATTR:
        assert "numpy __getattr__ asked 0 []" in base[1]
    if source is CONFIG_ASKED:
        assert base[2] == []


# ---------------------------------------------------------------------------
# A call that cannot travel and come back is known before it goes
# ---------------------------------------------------------------------------

# An lru_cache helper of the script travels by value with the function (its
# cache there starts empty, and what it caches there stays there).
LRU = """
import functools, os
import numpy as np

@functools.lru_cache(maxsize=None)
def slow_sq(n):
    return n * n

@functools.cache
def slow_cube(n):
    return n * n * n

def compute_total(n):
    return os.getpid(), float(np.sum([slow_sq(i) + slow_cube(i) for i in range(n)]))

for _ in range(2):
    pid, t = compute_total(50)
    where(pid)
    print(t)
print(slow_sq(3), slow_sq.__name__, slow_sq.__wrapped__(4), slow_cube.cache_parameters())
# The program's own pickling of it is by reference, as ever.
import pickle, cloudpickle
print(pickle.loads(pickle.dumps(slow_sq)) is slow_sq, cloudpickle.loads(cloudpickle.dumps(slow_cube)) is slow_cube)
"""

# torch.backends.cudnn is an object of torch's own module type, which the
# call's pickler cannot write: the call runs here.
CUDNN = """
import os
import torch

torch.backends.cudnn.benchmark = True

def compute_flags(n):
    x = torch.ones(n).sum()
    return os.getpid(), torch.backends.cudnn.benchmark, torch.backends.cudnn.deterministic, float(x)

for _ in range(2):
    pid, *rest = compute_flags(10)
    where(pid)
    print(rest)
"""

# The scheduler wraps the optimizer's step on the instance; the optimizer's
# copy loses that wrapper, and torch would warn where the call runs that
# step "has been overridden". The call runs here.
LR_SCHEDULER = """
import os
import torch

torch.manual_seed(0)
model = torch.nn.Linear(4, 1)
opt = torch.optim.SGD(model.parameters(), lr=0.1)
sched = torch.optim.lr_scheduler.StepLR(opt, step_size=2, gamma=0.5)
X = torch.randn(16, 4)
Y = torch.randn(16, 1)

def train_step(n):
    for _ in range(n):
        opt.zero_grad()
        loss = ((model(X) - Y) ** 2).mean()
        loss.backward()
        opt.step()
    sched.step()
    return os.getpid(), round(loss.item(), 5)

for _ in range(3):
    pid, loss = train_step(5)
    where(pid)
    print(loss, sched.get_last_lr(), model.weight.detach().numpy().round(4).tolist())
"""

# An optimizer without a scheduler still travels and comes back.
OPTIMIZER = """
import os
import torch

torch.manual_seed(0)
model = torch.nn.Linear(4, 1)
opt = torch.optim.SGD(model.parameters(), lr=0.1)
X = torch.randn(16, 4)
Y = torch.randn(16, 1)

def train_step(n):
    for _ in range(n):
        opt.zero_grad()
        loss = ((model(X) - Y) ** 2).mean()
        loss.backward()
        opt.step()
    return os.getpid(), round(loss.item(), 5)

for _ in range(2):
    pid, loss = train_step(5)
    where(pid)
    print(loss, model.weight.detach().numpy().round(4).tolist())
"""


# The helper was warmed here: its cache saves the load that a run elsewhere,
# whose cache starts empty, would redo at every call. The call runs here.
LRU_WARM = """
import functools, os
import numpy as np

@functools.lru_cache(maxsize=None)
def load_table(n):
    print("loading", n)
    return np.arange(n, dtype=float)

def compute_total(n):
    t = load_table(n)
    return os.getpid(), float(np.sum(t @ t))

load_table(100)
for _ in range(2):
    pid, r = compute_total(100)
    where(pid)
    print(r)
print(load_table.cache_info())
"""


@pytest.mark.parametrize("source, remote", [(LRU, True), (LRU_WARM, False)], ids=["cold", "warmed-here"])
def test_lru_cache_helper_of_the_script_travels_by_value(tmp_path, source, remote):
    check_same(tmp_path, source, remote=remote)


# A function whose reach holds more of the program's functions than the
# monitor follows by default.
def _wide(n):
    helpers = "".join(f"def step_{i}(x):\n    return x + {i}\n\n" for i in range(n))
    total = " + ".join(f"step_{i}(x)" for i in range(n))
    return f"""
import os
import numpy as np

{helpers}def compute_wide(n):
    x = float(np.sum(np.ones((n, n)) @ np.ones((n, n))))
    return os.getpid(), {total}

for _ in range(2):
    pid, r = compute_wide(4)
    where(pid)
    print(r)
"""


REACH_LINE = re.compile(r"^overflow: compute_wide\(\) reaches more of the program's functions than "
                        r"KESTRIN_OVERFLOW_EFFECT_CAP \(100\) lets it follow; its calls run here$")


def test_a_large_reach_goes_out_and_the_cap_is_the_setting(tmp_path):
    source = _wide(300)
    check_same(tmp_path, source, remote=True)
    # Below it, the call runs here and that is said once.
    prog = tmp_path / "prog.py"
    prog.write_text(_program(source))
    env = program_environ("KESTRIN_", "OVF")
    env.update(OVF="always", KESTRIN_OVERFLOW_EFFECT_CAP="100")
    p = subprocess.run([sys.executable, str(prog)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=240)
    assert p.stdout.splitlines() == ["@ local", "64050.0", "@ local", "64050.0"], p.stderr
    assert [line for line in p.stderr.splitlines() if REACH_LINE.match(line)] == p.stderr.splitlines()
    assert len(p.stderr.splitlines()) == 1, p.stderr


@pytest.mark.parametrize("source, remote", [
    (CUDNN, False),
    (LR_SCHEDULER, False),
    (OPTIMIZER, True),
], ids=["cudnn-flags", "lr-scheduler", "optimizer"])
def test_torch_state_that_cannot_travel_keeps_the_call_here(tmp_path, source, remote):
    _torch()
    check_same(tmp_path, source, remote=remote)


# ---------------------------------------------------------------------------
# A caller with no source to scan is told so
# ---------------------------------------------------------------------------

NO_SOURCE = """
import os
import numpy as np
if os.environ.get("OVF"):
    from kestrin.overflow import overflow
    overflow(policy=os.environ["OVF"], verbose=False)

def compute(n):
    return os.getpid() == MAIN, float(np.sum(np.arange(n)))

MAIN = os.getpid()
print(compute(10))
"""

NO_SOURCE_LINE = re.compile(r"^overflow: module __main__ has no source file to scan \(<(string|stdin)>\): the "
                            r"functions it defines from now on are not wrapped, and their calls run here$")


@pytest.mark.parametrize("how", ["-c", "stdin"])
def test_a_caller_without_source_is_told_its_functions_are_not_wrapped(tmp_path, how):
    def run(policy):
        env = program_environ("KESTRIN_", "OVF")
        if policy:
            env["OVF"] = policy
        args, stdin = ([sys.executable, "-c", NO_SOURCE], None) if how == "-c" else ([sys.executable, "-"], NO_SOURCE)
        p = subprocess.run(args, cwd=tmp_path, env=env, capture_output=True, text=True, input=stdin, timeout=120)
        return p.returncode, p.stdout, p.stderr.splitlines()

    base = run("")
    assert base == (0, "(True, 45.0)\n", [])
    for policy in POLICIES:
        rc, out, err = run(policy)
        assert (rc, out) == base[:2], policy
        assert len(err) == 1 and NO_SOURCE_LINE.match(err[0]), (policy, err)


# ---------------------------------------------------------------------------
# A notebook is told what happens to its cells' functions
# ---------------------------------------------------------------------------

NOTEBOOK_CELLS = [
    "import os\nimport numpy as np\nMAIN = os.getpid()\n\n"
    "def compute_early(n):\n    return os.getpid() == MAIN, float(np.sum(np.arange(n) ** 2))",
    "from kestrin.overflow import overflow\n_monitor = overflow(policy='always', verbose=False)",
    "print(compute_early(10))",
    "def compute_later(n):\n    return os.getpid() == MAIN, float(np.sum(np.arange(n) ** 2))\n\nprint(compute_later(10))",
]

CELL_LINE = re.compile(r"^overflow: module __main__ has no source file to scan \((.+)\): the functions it defines "
                       r"from now on are not wrapped, and their calls run here$")


def test_a_notebook_is_told_what_happens_to_its_functions(tmp_path, monkeypatch):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    for name in [k for k in os.environ if k.startswith(("KESTRIN_", "OVF"))]:
        monkeypatch.delenv(name)
    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in NOTEBOOK_CELLS])
    nbclient.NotebookClient(nb, kernel_name="python3", timeout=240,
                            resources={"metadata": {"path": str(tmp_path)}}).execute()

    def shown(cell, stream):
        return "".join(o.get("text", "") for o in nb.cells[cell].outputs if o.get("name") == stream).splitlines()

    said = shown(1, "stderr")
    assert len(said) == 1 and CELL_LINE.match(said[0]), said
    # Defined before the line: wrapped, and it went out. Defined after it:
    # not wrapped, and it ran here.
    assert shown(2, "stdout") == ["(False, 285.0)"], nb.cells[2].outputs
    assert shown(3, "stdout") == ["(True, 285.0)"], nb.cells[3].outputs


# ---------------------------------------------------------------------------
# An argument with no write-back of its own that copies intact goes out
# ---------------------------------------------------------------------------

# A training function handed its config (Hydra's `train(cfg)`): the config
# has no write-back of its own, but it copies and loads intact, so the call
# goes out; the config is compared with its copy as it comes back.
DICTCONFIG = """
import os
import numpy as np
from omegaconf import OmegaConf

def train_model(n, cfg):
    w = np.ones((cfg.model.layers, n)) * cfg.lr
    return os.getpid(), float(np.sum(w @ w.T)), cfg.model.name

cfg = OmegaConf.create({"lr": 0.5, "model": {"layers": 3, "name": "mlp"}, "tags": ["a", "b"]})
for _ in range(2):
    pid, loss, name = train_model(4, cfg)
    where(pid)
    print(loss, name)
print(OmegaConf.to_yaml(cfg))
"""

def test_an_argument_that_copies_intact_goes_out(tmp_path):
    pytest.importorskip("omegaconf")
    check_same(tmp_path, DICTCONFIG, remote=True)


# A change the call makes to a config that has no write-back: the result is
# refused before anything of it is applied and the call runs here, once; the
# config holds what a local run leaves.
DICTCONFIG_CHANGED = """
import os
import numpy as np
from omegaconf import OmegaConf

def train_model(n, cfg):
    cfg.model.layers = cfg.model.layers + 1
    return os.getpid(), float(np.sum(np.ones((cfg.model.layers, n)) @ np.ones((n, 2))))

cfg = OmegaConf.create({"lr": 0.5, "model": {"layers": 3, "name": "mlp"}})
for _ in range(2):
    pid, loss = train_model(4, cfg)
    where(pid)
    print(loss)
print(OmegaConf.to_yaml(cfg))
"""


def test_a_change_to_an_argument_without_a_write_back_runs_here(tmp_path):
    pytest.importorskip("omegaconf")
    base = _run(tmp_path, DICTCONFIG_CHANGED, "")
    assert base[0] == 0, base
    got = _run(tmp_path, DICTCONFIG_CHANGED, "always")
    assert got[:2] == base[:2] and got[3] == {"@ local"}, got
    assert len(got[2]) == 1 and "write-back for train_model() unsafe" in got[2][0], got[2]
