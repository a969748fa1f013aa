"""An offloaded call runs in the caller's context.

Each case is one small program, run as a user runs it: without `overflow()`,
then with it under "always" (and under the default "auto" where the function
is heavy by name). Its standard output, standard error and exit code must be
those of the run without. Every call the program makes reports where it ran
(a line "@ remote" or "@ local", from the pid the call saw), so an offload is
seen, not assumed: the calls that can carry their context must go out, and
those that depend on what only the caller's process has (its environment,
arguments, working directory, files written by path) must stay.
"""

import ast
import logging
import os
import re
import subprocess
import sys
import textwrap
import types

import pytest

import kestrin.overflow as ko
from tests.conftest import program_environ

HEADER = """\
import os as _os
if _os.environ.get("OVF"):
    from kestrin.overflow import overflow as _overflow
    _overflow(policy=_os.environ["OVF"], verbose=False)


def where(pid):
    print("@", "local" if pid == _os.getpid() else "remote")
"""

# The monitor's own log lines, shown when the program logs at INFO.
NOISE = re.compile(r"Offloading \w+\(\) to cloud|Overflow monitor (started|stopped)")


def _program(source):
    """The source with HEADER after its leading imports, where a user calls
    overflow()."""
    source = textwrap.dedent(source).lstrip("\n")
    tree = ast.parse(source)
    end = 0
    for node in tree.body:
        if not isinstance(node, (ast.Import, ast.ImportFrom)):
            break
        end = node.end_lineno
    lines = source.splitlines(keepends=True)
    return "".join(lines[:end]) + HEADER + "".join(lines[end:])


def _run(tmp_path, source, policy, args=(), cwd=None, flags=()):
    prog = tmp_path / "prog.py"
    prog.write_text(_program(source))
    env = program_environ("KESTRIN_", "OVF")
    if policy:
        env["OVF"] = policy
    p = subprocess.run([sys.executable, *flags, str(prog), *args], cwd=cwd or tmp_path, env=env, capture_output=True,
                       text=True, timeout=240)
    keep = lambda text: [line for line in text.splitlines() if not NOISE.search(line)]
    out = keep(p.stdout)
    places = [line for line in out if line.startswith("@ ")]
    return p.returncode, [line for line in out if not line.startswith("@ ")], keep(p.stderr), places


def check_same(tmp_path, source, *, remote, policies=("always",), args=(), fresh=None):
    """Runs `source` without overflow() and under each policy; the outputs
    must match, and every call must have run remotely (`remote` true) or
    locally. `fresh(tmp_path)` resets files the program writes between runs."""
    if fresh:
        fresh(tmp_path)
    base = _run(tmp_path, source, "", args)
    assert base[3] and set(base[3]) == {"@ local"}, base
    for policy in policies:
        if fresh:
            fresh(tmp_path)
        got = _run(tmp_path, source, policy, args)
        assert got[:3] == base[:3], (policy, got, base)
        assert set(got[3]) == {"@ remote" if remote else "@ local"}, (policy, got[3], got[2])
    return base


def _torch():
    return pytest.importorskip("torch")


# ---------------------------------------------------------------------------
# Global random states travel with the call and come back
# ---------------------------------------------------------------------------

RANDOM = """
import os, random
import numpy as np

def simulate(n):
    return os.getpid(), [random.random() for _ in range(n)], np.random.rand(n).tolist(), random.getrandbits(8)

random.seed(5)
np.random.seed(42)
for _ in range(3):
    pid, a, b, bits = simulate(3)
    where(pid)
    print(a, b, bits)
print("next", random.random(), np.random.rand())
"""

# The call seeds the generators itself: the caller's next draws follow from
# those seeds, as after the local call.
RESEED = """
import os, random
import numpy as np

def simulate(seed):
    random.seed(seed)
    np.random.seed(seed)
    return os.getpid(), np.random.randint(0, 1000, 3).tolist()

for seed in (1, 2):
    pid, drawn = simulate(seed)
    where(pid)
    print(drawn, random.random(), np.random.rand())
"""

# A state put back keeps its gaussian where the generator's words are those
# of a state read before without one: the call draws the kept gaussian.
GAUSS = """
import os
import numpy as np

def sample(k):
    return os.getpid(), np.random.standard_normal(k).tolist()

def nothing(x):
    return os.getpid(), float(np.add(x, 1.0))

np.random.seed(3)
np.random.standard_normal()
saved = np.random.get_state()
np.random.standard_normal()
for k in (1, 2):
    pid, v = nothing(k)
    where(pid)
    np.random.set_state(saved)
    pid, drawn = sample(k)
    where(pid)
    print(v, drawn, np.random.get_state()[2:])
"""

# The global functions drawing from another bit generator than numpy's
# legacy one: its state travels in its own form, and the call draws from a
# generator of its kind.
OTHER_BITS = """
import os
import numpy as np

def sample(k):
    return os.getpid(), np.random.rand(k).tolist()

np.random.set_bit_generator(np.random.PCG64(7))
for k in (1, 2):
    pid, drawn = sample(k)
    where(pid)
    print(drawn, np.random.rand(), type(np.random.get_bit_generator()).__name__)
"""

TORCH_RANDOM = """
import os
import torch

def simulate(x):
    dropped = torch.nn.functional.dropout(x, 0.3, training=True)
    return os.getpid(), dropped.tolist(), torch.rand(2).tolist()

torch.manual_seed(0)
for _ in range(3):
    pid, dropped, drawn = simulate(torch.ones(2, 3))
    where(pid)
    print(dropped, drawn)
print("next", torch.rand(2).tolist())
"""


# What comes back draws as it is loaded here (a layer built again draws its
# starting weights before its saved ones replace them), after an array of
# the result is loaded: the caller's generators stay as the local call
# leaves them.
LOADING_DRAWS = """
import os, random
import numpy as np
from layers import Layer

def build(n):
    return os.getpid(), (np.full(3, float(n)), Layer(n))

random.seed(1)
np.random.seed(1)
for n in (2, 3):
    pid, (filled, layer) = build(n)
    where(pid)
    print(filled.tolist(), layer.w, random.random(), np.random.rand())
"""

LAYERS = """
import random
import numpy as np


class Layer:
    def __init__(self, n):
        self.w = [random.random() for _ in range(n)]

    def __setstate__(self, state):
        self.w = [random.random() for _ in state["w"]]
        self.noise = np.random.rand(2)
        self.__dict__.update(state)
        del self.noise
"""


def _layers(tmp_path):
    (tmp_path / "layers.py").write_text(LAYERS)


@pytest.mark.parametrize("source, policies, files", [
    (RANDOM, ("always", "auto"), None),
    (RESEED, ("always",), None),
    (GAUSS, ("always",), None),
    (OTHER_BITS, ("always",), None),
    (LOADING_DRAWS, ("always",), _layers),
])
def test_random_states_travel_and_come_back(tmp_path, source, policies, files):
    check_same(tmp_path, source, remote=True, policies=policies, fresh=files)


def test_torch_default_generator_travels_and_comes_back(tmp_path):
    _torch()
    check_same(tmp_path, TORCH_RANDOM, remote=True, policies=("always", "auto"))


# ---------------------------------------------------------------------------
# Log records are handled by the caller's loggers, in order with the text
# ---------------------------------------------------------------------------

LOGGING = """
import logging, os, sys
import numpy as np

log = logging.getLogger("app.sim")

def simulate(n):
    n = int(np.int64(n))
    log.debug("debug %d", n)
    print("computing", n)
    log.info("info %d", n)
    logging.getLogger("app").warning("parent %s", n)
    try:
        1 / 0
    except ZeroDivisionError:
        log.exception("failed %d", n)
    logging.getLogger("elsewhere").warning("no handler of its own %d", n)
    return os.getpid()

logging.getLogger("app").setLevel(logging.DEBUG)
handler = logging.FileHandler("app.log", mode="w")
handler.setFormatter(logging.Formatter("%(levelname)s %(name)s %(filename)s:%(lineno)d %(funcName)s %(message)s"))
logging.getLogger("app").addHandler(handler)
out = logging.StreamHandler(sys.stdout)
out.setFormatter(logging.Formatter("[%(levelname)s] %(message)s"))
logging.getLogger("app").addHandler(out)
for n in range(2):
    where(simulate(n))
handler.close()
with open("app.log") as f:
    print(f.read().replace(os.getcwd(), "."))
"""


def test_log_records_reach_the_callers_handlers(tmp_path):
    base = check_same(tmp_path, LOGGING, remote=True)
    # two calls, each with its debug, info and exception record in the file
    assert sum("app.sim" in line for line in base[1]) == 6 and sum("Traceback" in line for line in base[1]) == 4


# ---------------------------------------------------------------------------
# Warnings go through the caller's warnings machinery
# ---------------------------------------------------------------------------

WARNS = """
import os, warnings
import numpy as np

class StepWarning(UserWarning):
    pass

def simulate(n):
    n = int(np.int64(n))
    warnings.warn("careful %d" % (n % 2), UserWarning)
    warnings.warn("old api", DeprecationWarning)
    warnings.warn("own kind", StepWarning)
    return os.getpid()
"""

WARN_CASES = {
    # shown once per location (the module's registry), at the function's own
    # file and line with its source line
    "once": "for n in range(3):\n    where(simulate(n))\n",
    "ignore": "warnings.simplefilter('ignore')\nfor n in range(2):\n    where(simulate(n))\n",
    "always": "warnings.simplefilter('always')\nfor n in range(2):\n    where(simulate(n))\n",
    "record": (
        "with warnings.catch_warnings(record=True) as seen:\n"
        "    warnings.simplefilter('always')\n"
        "    where(simulate(1))\n"
        "print([(w.category.__name__, str(w.message), os.path.basename(w.filename), w.lineno) for w in seen])\n"
    ),
    "category filter": "warnings.filterwarnings('ignore', category=StepWarning)\nwhere(simulate(0))\n",
    "pytest.warns": (
        "import pytest\n"
        "with pytest.warns(StepWarning, match='own kind'):\n"
        "    where(simulate(0))\n"
        "print('warned')\n"
    ),
}


@pytest.mark.parametrize("case", list(WARN_CASES))
def test_warnings_go_through_the_callers_filters(tmp_path, case):
    check_same(tmp_path, WARNS + WARN_CASES[case], remote=True)


# A warning turned into an error raises where the call runs, and the call is
# made again here, where it raises as it would have.
RAISING_WARNINGS = {
    "simplefilter error": ("warnings.simplefilter('error')\n", ()),
    "-W error::DeprecationWarning": ("", ("-W", "error::DeprecationWarning")),
}


@pytest.mark.parametrize("case", list(RAISING_WARNINGS))
def test_warning_turned_into_an_error_raises(tmp_path, case):
    setup, flags = RAISING_WARNINGS[case]
    source = WARNS.replace("warnings.warn(\"careful", "# warnings.warn(\"careful") + setup + (
        "try:\n"
        "    simulate(0)\n"
        "except Warning as e:\n"
        "    print('raised', type(e).__name__, e)\n"
        "where(_os.getpid())\n"
    )
    for policy in ("", "always"):
        p = _run(tmp_path, source, policy, flags=flags)
        assert p[0] == 0 and "raised DeprecationWarning old api" in p[1], (policy, p)


# ---------------------------------------------------------------------------
# Text goes to the caller's current streams
# ---------------------------------------------------------------------------

STREAMS = """
import contextlib, io, os, sys
import numpy as np

def simulate(n):
    n = int(np.int64(n))
    print("out", n)
    print("err", n, file=sys.stderr)
    sys.stdout.write("written %d\\n" % n)
    return os.getpid()

out, err = io.StringIO(), io.StringIO()
with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
    pid = simulate(1)
where(pid)
print("captured", repr(out.getvalue()), repr(err.getvalue()))
where(simulate(2))
print("after")
"""


def test_text_goes_to_the_callers_current_streams(tmp_path):
    check_same(tmp_path, STREAMS, remote=True)


CAPSYS_SOURCE = """
import logging
import os
import sys

import numpy as np


def simulate(n):
    n = int(np.int64(n))
    print("printed", n)
    print("to stderr", n, file=sys.stderr)
    logging.getLogger("capsys.case").warning("logged %d", n)
    return os.getpid(), n * 2
"""


@pytest.fixture
def started(tmp_path, user_module):
    monitors = []

    def start(source, policy="always"):
        mod = user_module(source)
        mon = ko._OverflowMonitor(policy=policy, verbose=False)
        frame = types.SimpleNamespace(f_globals=vars(mod), f_code=types.SimpleNamespace(co_filename=mod.__file__))
        mon.start(frame)
        monitors.append(mon)
        return mod

    yield start
    for mon in monitors:
        mon.stop()


def test_capsys_and_caplog_see_an_offloaded_call(started, capsys, caplog):
    mod = started(CAPSYS_SOURCE)
    caplog.set_level(logging.WARNING)
    pid, doubled = mod.simulate(4)
    assert pid != os.getpid() and doubled == 8
    captured = capsys.readouterr()
    assert captured.out == "printed 4\n" and captured.err == "to stderr 4\n"
    records = [r for r in caplog.records if r.name == "capsys.case"]
    assert [(r.msg, r.args, r.levelno, r.process) for r in records] == [("logged %d", (4,), logging.WARNING, os.getpid())]
    assert records[0].pathname == mod.__file__ and records[0].funcName == "simulate"


# ---------------------------------------------------------------------------
# numpy's error state, torch's and decimal's settings, context variables
# ---------------------------------------------------------------------------

NUMPY_ERRORS = """
import os
import numpy as np

def simulate(x):
    return os.getpid(), np.divide(1.0, x).tolist()

where(simulate(np.ones(2))[0])
with np.errstate(divide="ignore"):
    pid, r = simulate(np.zeros(2))
    where(pid)
    print(r)
pid, r = simulate(np.zeros(2))  # the default: a warning, once
where(pid)
pid, r = simulate(np.zeros(2))
print(r)
np.seterr(all="raise")
try:
    print(simulate(np.zeros(2))[1])
except FloatingPointError as e:
    print("raised", e)
"""

NUMPY_PRINT = """
import os
import numpy as np

def simulate(x):
    print(np.divide(x, 3))
    return os.getpid()

np.set_printoptions(precision=2, suppress=True)
where(simulate(np.arange(4.0)))
"""

DECIMAL = """
import decimal, os
import numpy as np

def simulate(a, b):
    a, b = int(np.int64(a)), int(np.int64(b))
    return os.getpid(), str(decimal.Decimal(a) / decimal.Decimal(b))

decimal.getcontext().prec = 5
pid, q = simulate(1, 7)
where(pid)
print(q, decimal.getcontext().flags[decimal.Inexact], decimal.getcontext().flags[decimal.Rounded])
"""

CONTEXT_VAR = """
import contextvars, os
import numpy as np

scale = contextvars.ContextVar("scale", default=1)

def simulate(x):
    return os.getpid(), int(np.int64(x)) * scale.get()

scale.set(3)
pid, r = simulate(2)
where(pid)
print(r)
"""


@pytest.mark.parametrize("source, remote", [
    (NUMPY_ERRORS, True),
    (NUMPY_PRINT, True),
    (DECIMAL, True),
    (CONTEXT_VAR, False),
], ids=["numpy error state", "numpy print options", "decimal context", "context variable"])
def test_library_state_applies_where_the_call_runs(tmp_path, source, remote):
    check_same(tmp_path, source, remote=remote)


TORCH_STATE = """
import os
import torch

def simulate():
    x = torch.zeros(2) + torch.tensor([0.1, 0.2])
    return os.getpid(), str(x.dtype), x.tolist(), torch.get_num_threads(), torch.are_deterministic_algorithms_enabled()

torch.set_default_dtype(torch.float64)
torch.set_num_threads(2)
torch.use_deterministic_algorithms(True)
pid, *rest = simulate()
where(pid)
print(rest)
with torch.autocast("cpu", dtype=torch.bfloat16):
    pid, *rest = simulate()
    where(pid)
    print(rest, torch.is_autocast_enabled("cpu"))
"""


def test_torch_settings_apply_where_the_call_runs(tmp_path):
    _torch()
    check_same(tmp_path, TORCH_STATE, remote=True)


# ---------------------------------------------------------------------------
# What only the caller's process has keeps the call local
# ---------------------------------------------------------------------------

ENVIRON = """
import os
import numpy as np

def simulate(x):
    return os.getpid(), float(np.float64(x)) * float(os.environ.get("SCALE", "1")), os.getenv("SCALE")

for s in ("1", "10", "100"):
    os.environ["SCALE"] = s
    pid, *r = simulate(2.0)
    where(pid)
    print(r)
"""

FROM_IMPORT_ENVIRON = """
from os import environ, getpid
import numpy as np

def simulate(x):
    return getpid(), float(np.float64(x)) * float(environ["SCALE"])

environ["SCALE"] = "7"
pid, r = simulate(2.0)
where(pid)
print(r)
"""

ARGV = """
import os, sys
import numpy as np

def simulate():
    return os.getpid(), sys.argv[1:] + [str(np.int64(1))]

pid, r = simulate()
where(pid)
print(r)
"""

ARGPARSE = """
import argparse, os
import numpy as np

def train():
    p = argparse.ArgumentParser()
    p.add_argument("--epochs", type=int, default=1)
    return os.getpid(), int(np.int64(p.parse_args().epochs))

pid, r = train()
where(pid)
print(r)
"""

CHDIR_TOUCH = """
import os
from pathlib import Path
import numpy as np

def simulate(name):
    Path(str(np.str_(name))).touch()
    return os.getpid()

os.makedirs("inner", exist_ok=True)
os.chdir("inner")
where(simulate("made.txt"))
os.chdir("..")
print(sorted(os.listdir(".")), sorted(os.listdir("inner")))
"""

CWD = """
import os
from pathlib import Path
import numpy as np

def simulate():
    return os.getpid(), Path.cwd().name, str(np.str_(os.path.basename(os.getcwd())))

os.makedirs("inner", exist_ok=True)
os.chdir("inner")
pid, *r = simulate()
where(pid)
print(r)
"""

WRITERS = """
import os
from pathlib import Path
import numpy as np

def simulate(a):
    np.save("a.npy", a)
    return os.getpid()

def simulate_text(a):
    Path("a.txt").write_text(str(np.sum(a)))
    return os.getpid()

def simulate_dir(name):
    Path(str(np.str_(name))).mkdir()
    return os.getpid()

def simulate_open(a):
    with open("b.txt", "w") as f:
        f.write(str(np.sum(a)))
    return os.getpid()

os.makedirs("inner", exist_ok=True)
os.chdir("inner")
a = np.arange(3.0)
for f in (simulate, simulate_text, simulate_open):
    where(f(a))
where(simulate_dir("d"))
print(sorted(os.listdir(".")))
"""


def _clean(tmp_path):
    import shutil

    shutil.rmtree(tmp_path / "inner", ignore_errors=True)
    for name in ("made.txt",):
        (tmp_path / name).unlink(missing_ok=True)


@pytest.mark.parametrize("source, args, policies", [
    (ENVIRON, (), ("always",)),
    (FROM_IMPORT_ENVIRON, (), ("always",)),
    (ARGV, ("--epochs", "3"), ("always",)),
    (ARGPARSE, ("--epochs", "3"), ("always", "auto")),
    (CHDIR_TOUCH, (), ("always",)),
    (CWD, (), ("always",)),
    (WRITERS, (), ("always",)),
], ids=["os.environ", "from os import environ", "sys.argv", "argparse", "chdir then touch", "working directory",
        "writers by path"])
def test_process_state_keeps_the_call_local(tmp_path, source, args, policies):
    check_same(tmp_path, source, remote=False, args=args, policies=policies, fresh=_clean)


TORCH_SAVE = """
import os
import torch

def simulate(t):
    torch.save(t, "t.pt")
    return os.getpid()

where(simulate(torch.ones(2)))
print(sorted(n for n in os.listdir(".") if n.endswith(".pt")))
"""


def test_torch_save_keeps_the_call_local(tmp_path):
    _torch()
    check_same(tmp_path, TORCH_SAVE, remote=False, fresh=lambda p: (p / "t.pt").unlink(missing_ok=True))


# ---------------------------------------------------------------------------
# A call that only computes on its arguments still goes out
# ---------------------------------------------------------------------------

PURE = """
import os
import numpy as np

def train(a, b):
    return os.getpid(), float(np.sum(a @ b))

def scale(values, factor=2.0):
    return os.getpid(), np.multiply(values, factor).tolist()

a = np.arange(6.0).reshape(2, 3)
pid, r = train(a, np.ones((3, 2)))
where(pid)
print(r)
pid, r = scale([1.0, 2.5], factor=3.0)
where(pid)
print(r)
"""


def test_a_pure_numeric_call_still_goes_out(tmp_path):
    check_same(tmp_path, PURE, remote=True, policies=("always",))
    # "auto" takes the heavy-named one
    base = _run(tmp_path, PURE, "auto")
    assert base[3][0] == "@ remote"


# A program started with standard descriptors closed (a daemon, a job
# runner's `<&-`): the descriptors the client opens for its worker take the
# free low numbers, and the worker's own standard streams must not take
# them over.
@pytest.mark.parametrize("closed", [(0,), (0, 2)], ids=["stdin", "stdin-and-stderr"])
def test_a_program_with_standard_descriptors_closed_still_sends_its_calls(tmp_path, closed):
    prog = tmp_path / "prog.py"
    prog.write_text(_program(PURE))
    outs = []
    for policy in ("", "always"):
        env = program_environ("KESTRIN_", "OVF")
        if policy:
            env["OVF"] = policy
        p = subprocess.run([sys.executable, str(prog)], cwd=tmp_path, env=env, capture_output=True, text=True,
                           timeout=240, preexec_fn=lambda: [os.close(fd) for fd in closed])
        out = p.stdout.splitlines()
        outs.append((p.returncode, [line for line in out if not line.startswith("@ ")],
                     p.stderr if 2 not in closed else "", [line for line in out if line.startswith("@ ")]))
    base, got = outs
    assert got[:3] == base[:3], got
    assert got[3] == ["@ remote"] * 2, got


# ---------------------------------------------------------------------------
# The source test by itself
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("source, reason", [
    ("def f():\n    return os.environ['A']\n", "local_io"),
    ("def f():\n    import os as o\n    return o.getenv('A')\n", "local_io"),
    ("def f(path):\n    return os.path.expanduser(path)\n", "local_io"),
    ("def f(p):\n    return p.parse_args()\n", "local_io"),
    ("def f():\n    return input()\n", "local_io"),
    ("def f(p):\n    p.touch()\n", "side_effect"),
    ("def f(p, a):\n    np.savez_compressed(p, a=a)\n", "side_effect"),
    ("def f(df, p):\n    df.to_html(p)\n", "side_effect"),
    ("def f():\n    logging.basicConfig(level=10)\n", "side_effect"),
    ("def f():\n    warnings.simplefilter('ignore')\n", "side_effect"),
    ("def f():\n    logging.disable(50)\n", "side_effect"),
    # Ctrl-C handled by the call acts on this process
    ("def f(a):\n    try:\n        return np.sum(a)\n    except KeyboardInterrupt:\n        return None\n",
     "side_effect"),
    ("def f(h):\n    import signal\n    signal.signal(signal.SIGINT, h)\n", "side_effect"),
    # what the caller hands in, or keeps to the call, is its own
    ("def f(p, argv):\n    return p.parse_args(argv), argv\n", None),
    ("def f(input):\n    return input(3)\n", None),
    ("def f(df):\n    return df.to_html()\n", None),
    ("def f():\n    with warnings.catch_warnings():\n        warnings.simplefilter('ignore')\n", None),
    ("def f(a, b):\n    return (a @ b).sum(), {'environment': 1}\n", None),
])
def test_source_test(user_module, source, reason):
    mod = user_module("import os, logging, warnings\nimport numpy as np\n\n" + source)
    m = ko._OverflowMonitor(policy="always", verbose=False)
    decision = m._offload_safety(mod.f, (), {})
    got = None if decision.action.value == "offload" else decision.reason.value
    assert got == reason


# ---------------------------------------------------------------------------
# Neighbours: the write-back shape, a failed remote run, CUDA generators
# ---------------------------------------------------------------------------

WRITEBACK = """
import os
import numpy as np

def simulate(items):
    items.append(float(np.random.rand()))
    print("appended", len(items))
    return os.getpid()

np.random.seed(3)
items = []
for _ in range(2):
    where(simulate(items))
print(items, np.random.rand())
"""


def test_context_comes_back_with_a_write_back(tmp_path):
    check_same(tmp_path, WRITEBACK, remote=True)


# The remote run fails; the local run that replaces it starts from the
# caller's own state and its draws are the only ones seen. What the remote
# run printed before it failed was shown as it happened, and the fallback's
# line says that the call runs again.
FAILING = """
import os
import numpy as np

def simulate(n):
    print("drew", np.random.rand())
    raise ValueError("boom %d" % n)

np.random.seed(4)
try:
    simulate(1)
except ValueError as e:
    print("raised", e)
print("next", np.random.rand())
where(_os.getpid())
"""


def test_a_failed_remote_run_leaves_nothing_behind(tmp_path):
    base = _run(tmp_path, FAILING, "")
    got = _run(tmp_path, FAILING, "always")
    assert got[0] == base[0] and got[1] == base[1][:1] + base[1], (got, base)
    # the only other line: the fallback's own warning
    fallback = [line for line in got[2] if "cloud offload of simulate() failed (boom 1)" in line]
    assert len(fallback) == 1 and "runs again" in fallback[0], got[2]
    assert [line for line in got[2] if line not in fallback] == base[2]


class FakeGenerators:
    """torch as far as the context reads it, with CUDA initialised: its
    generator states are plain lists."""

    def __init__(self):
        self.cpu = [1, 2, 3]
        self.gpus = [[10, 11], [20, 21]]
        self.cuda = types.SimpleNamespace(is_initialized=lambda: True,
                                          get_rng_state_all=lambda: [list(g) for g in self.gpus],
                                          set_rng_state_all=self._set_gpus)

    def _set_gpus(self, states):
        self.gpus = [list(g) for g in states]

    def get_rng_state(self):
        return list(self.cpu)

    def set_rng_state(self, state):
        self.cpu = list(state)


def test_cuda_generators_travel_and_come_back(monkeypatch):
    fake = FakeGenerators()
    monkeypatch.setitem(sys.modules, "torch", fake)
    ship, keep = ko._context_in()
    assert ship["state"]["torch.cuda.rng"] == [[10, 11], [20, 21]]

    def draw():
        # what a draw on the second device does to its generator
        states = fake.cuda.get_rng_state_all()
        states[1][1] += 1
        fake.cuda.set_rng_state_all(states)
        return "drawn"

    remote = ko._context_shim()
    result, back = remote(ship, draw)
    assert result == "drawn"
    fake.gpus = [[10, 11], [20, 21]]  # here, as before the call
    ko._context_out(ship, keep, back, draw)
    assert fake.gpus == [[10, 11], [20, 22]] and fake.cpu == [1, 2, 3]


# ---------------------------------------------------------------------------
# Calls that overlap in one executing process
# ---------------------------------------------------------------------------

def _reported(ship, envelope, *args):
    """Runs `envelope(ship, *args)` here as the executing side runs it and
    returns its result, what came back with it, and the events it reported
    (with no event channel, they come back with the result)."""
    out, back = envelope(ship, *args)
    return out, back, _events(ship, back.pop("events", ()))


def _events(ship, messages):
    import pickle
    token = ship["token"].encode()
    return [pickle.loads(m[len(token):]) for m in messages if m[:len(token)] == token]


def _process_settings():
    return (logging.Logger.__dict__.get("handle"), logging.Logger.manager.disable,
            logging.getLogger("overlap.case").level, list(__import__("warnings").filters),
            __import__("warnings").showwarning, sys.stdout, sys.stderr, __import__("decimal").getcontext().prec)


@pytest.mark.parametrize("order", ["first in, first out", "last in, first out", "one thread"])
def test_overlapping_calls_leave_the_process_as_it_was(order):
    # Each call applies its caller's settings and routes the records, warnings
    # and text of its own thread to its own events; whatever order they end
    # in, the process's own settings are back once none runs.
    import decimal
    import threading
    import warnings

    envelope = ko._context_shim()
    log = logging.getLogger("overlap.case")
    before = _process_settings()
    saved = log.level
    log.setLevel(logging.ERROR)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        decimal.getcontext().prec = 7
        try:
            ship, _ = ko._context_in()
        finally:
            decimal.getcontext().prec = before[-1]
    log.setLevel(saved)
    assert _process_settings() == before

    gates = {name: (threading.Event(), threading.Event()) for name in "ab"}
    seen = {}

    def body(name):
        entered, leave = gates[name]
        log.error("record %s", name)
        warnings.warn("warned " + name, UserWarning)
        print("text", name)
        seen[name] = (log.level, decimal.getcontext().prec)
        entered.set()
        leave.wait(10)
        return name

    results = {}
    # one token each, so that each call's report is told apart
    ships = {name: dict(ship, token=os.urandom(16).hex()) for name in "ab"}

    def run(name):
        results[name] = envelope(ships[name], body, name)

    import contextlib
    import io
    err = io.StringIO()
    if order == "one thread":
        def outer():
            gates["b"][1].set()
            inner = envelope(ships["b"], body, "b")
            gates["a"][1].set()
            return inner, body("a")

        with contextlib.redirect_stderr(err):
            (inner, name), back = envelope(ships["a"], outer)
        assert (inner[0], name) == ("b", "a")
        results.update(a=(None, back), b=inner)
    else:
        ta = threading.Thread(target=run, args=("a",))
        tb = threading.Thread(target=run, args=("b",))
        redirect = contextlib.redirect_stderr(err)
        redirect.__enter__()
        ta.start()
        assert gates["a"][0].wait(10)
        tb.start()
        assert gates["b"][0].wait(10)
        first, second = ("a", "b") if order == "first in, first out" else ("b", "a")
        gates[first][1].set()
        (ta if first == "a" else tb).join(10)
        gates[second][1].set()
        ta.join(10)
        tb.join(10)
        redirect.__exit__(None, None, None)

    assert _process_settings() == before
    assert seen == {"a": (logging.ERROR, 7), "b": (logging.ERROR, 7)}
    for name in "ab":
        kinds = [(ev[0], ev[1].getMessage() if ev[0] == "log" else str(ev[1])) for ev in _events(ships[name], results[name][1].get("events", ()))]
        assert kinds == [("log", "record " + name), ("warn", "warned " + name), ("out", f"text {name}\n")]


def test_a_call_keeps_what_its_own_threads_emit_and_no_other(caplog):
    # A thread the call starts is the call's; one that was there before keeps
    # going to this process's handlers, even while the call runs alone.
    import threading

    envelope = ko._context_shim()
    log = logging.getLogger("overlap.threads")
    ship, _ = ko._context_in()
    go, done = threading.Event(), threading.Event()

    def elsewhere():
        go.wait(10)
        log.warning("from elsewhere")
        print("text from elsewhere", file=sys.stderr)
        done.set()

    other = threading.Thread(target=elsewhere)
    other.start()

    def body():
        inner = threading.Thread(target=lambda: log.warning("from a thread of the call"))
        inner.start()
        inner.join(10)
        go.set()
        done.wait(10)
        log.warning("from the call")

    caplog.set_level(logging.WARNING)
    _, back, events = _reported(ship, envelope, body)
    other.join(10)
    assert [ev[1].getMessage() for ev in events if ev[0] == "log"] == ["from a thread of the call", "from the call"]
    assert [r.getMessage() for r in caplog.records if r.name == "overlap.threads"] == ["from elsewhere"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_inside_a_call_writes_where_the_process_writes(capfd):
    # The child sends nothing back: its text reaches the process's own
    # streams, not a list no one reads, and it can run calls of its own
    # whatever another thread held when it was forked.
    envelope = ko._context_shim()
    ship, _ = ko._context_in()
    own = sys.stdout, logging.Logger.__dict__["handle"]

    def body():
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                print("from the child", flush=True)
                _, back, events = _reported(ship, envelope, print, "inside the child's own call")
                ok = (sys.stdout, logging.Logger.__dict__["handle"]) == own and events == [
                    ("out", "inside the child's own call\n")]
                os.write(w, b"ok" if ok else b"hooks left")
            finally:
                os._exit(0)
        os.close(w)
        os.waitpid(pid, 0)
        with os.fdopen(r, "rb") as f:
            return f.read()

    capfd.readouterr()
    verdict, back, events = _reported(ship, envelope, body)
    assert verdict == b"ok"
    assert "from the child\n" in capfd.readouterr().out
    # the parent's call reports nothing of the child's (3.12 may warn there
    # that the process forks with threads running)
    assert [ev for ev in events if ev[0] != "warn"] == []


def _numpy_generator(g):
    npr = pytest.importorskip("numpy").random
    same = lambda a, b: a[0] == b[0] and a[1].tobytes() == b[1].tobytes() and a[2:] == b[2:]
    return dict(read=lambda: g["_np_rng_get"](npr), put=lambda st: g["_np_rng_set"](npr, st), get=npr.get_state,
                set=npr.set_state, seed=npr.seed, draw=npr.random_sample, gauss=npr.standard_normal,
                form=lambda st: st, same=same)


def _random_generator(g):
    import random

    pack = g["_mt_pack"]
    return dict(read=lambda: g["_mt_get"](random), put=lambda st: g["_mt_set"](random, pack(st)),
                get=random.getstate, set=random.setstate, seed=random.seed, draw=random.random, gauss=random.gauss,
                form=pack, same=lambda a, b: a == b)


@pytest.mark.parametrize("generator", [_numpy_generator, _random_generator], ids=["numpy", "random"])
def test_a_global_generators_state_reads_and_sets_as_its_own_does(generator):
    # Against the generator's own state functions, over generated sequences
    # of what a program does to it between calls: draws that keep a
    # gaussian or use it, states put back (with their gaussian), reseeds.
    hypothesis = pytest.importorskip("hypothesis")
    st = hypothesis.strategies
    gen = generator(ko._context_in.__globals__)
    was = gen["get"]()
    ops = st.lists(st.one_of(st.just(("draw",)), st.just(("gauss",)), st.just(("save",)),
                             st.tuples(st.just("restore"), st.integers(0, 7)),
                             st.tuples(st.just("put"), st.integers(0, 7)),
                             st.tuples(st.just("seed"), st.integers(0, 3)), st.just(("read",))), max_size=30)

    @hypothesis.settings(max_examples=150, deadline=None)
    @hypothesis.given(ops)
    def check(ops):
        gen["seed"](0)
        saved = [gen["get"]()]
        for op in ops:
            if op[0] in ("draw", "gauss"):
                gen[op[0]]()
            elif op[0] == "save":
                saved.append(gen["get"]())
            elif op[0] == "restore":
                gen["set"](saved[op[1] % len(saved)])
            elif op[0] == "put":
                want = saved[op[1] % len(saved)]
                gen["put"](want)
                assert gen["same"](gen["get"](), want)
            elif op[0] == "seed":
                gen["seed"](op[1])
            assert gen["same"](gen["read"](), gen["form"](gen["get"]()))

    try:
        check()
    finally:
        gen["set"](was)


# An object that pickles otherwise in another process: where the call runs,
# its copies do not number as the caller's objects, so nothing of the result
# could be named or restored. The call is declined there before it runs and
# runs here once, silently (not run there and then again here).
NUMBERED_OTHERWISE = """
import os
import numpy as np

MAIN = os.getpid()


class Shifty:
    def __init__(self):
        self.x = [1, 2]

    def __getstate__(self):
        d = dict(self.__dict__)
        if os.getpid() != MAIN:
            d["elsewhere"] = [0]
        return d


def train(log, s, x):
    print("training")
    log.append(float(np.sum(x)) + len(s.x))
    return os.getpid()


log = []
s = Shifty()
where(train(log, s, np.arange(4.0)))
print(log)
"""


def test_a_call_numbered_otherwise_where_it_runs_is_declined_before_it_runs(tmp_path):
    check_same(tmp_path, NUMBERED_OTHERWISE, remote=False)
