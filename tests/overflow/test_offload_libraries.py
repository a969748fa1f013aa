"""What the libraries of a data-science program keep process-wide, around an
offloaded call.

Each case is one small program run as a user runs it: without `overflow()`,
then with it (under "always", and the default "auto" where the function is
heavy by name); standard output, standard error and exit code must be those
of the run without. Calls report where they ran ("@ remote" / "@ local"), so
that a call that can carry what it uses is seen going out, and one that uses
what only the caller's process has is seen staying.
"""

import os
import pickle
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrin.overflow as ko

from tests.conftest import program_environ

from .test_offload_context import NOISE, _program


def _run(tmp_path, source, policy, env=None):
    prog = tmp_path / "prog.py"
    prog.write_text(_program(source))
    full = program_environ("KESTRIN_", "OVF")
    full["MPLBACKEND"] = "Agg"
    full.update(env or {})
    if policy:
        full["OVF"] = policy
    # No terminal and nothing to read: a debugger started by the call ends
    # at once, in both runs alike.
    p = subprocess.run([sys.executable, str(prog)], cwd=tmp_path, env=full, capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=240)
    # The profiler's own start and stop lines carry the time and pid.
    keep = lambda text: [line for line in text.splitlines() if not NOISE.search(line) and not line.startswith("USDT:")]
    out = keep(p.stdout)
    places = [line for line in out if line.startswith("@ ")]
    return p.returncode, [line for line in out if not line.startswith("@ ")], keep(p.stderr), places


def check_same(tmp_path, source, *, remote, policies=("always",), env=None):
    """`source` without overflow() and under each policy: the same output,
    and every call where `remote` says (True: there, False: here, None: not
    asked)."""
    base = _run(tmp_path, source, "", env)
    assert set(base[3]) <= {"@ local"}, base
    for policy in policies:
        got = _run(tmp_path, source, policy, env)
        assert got[:3] == base[:3], (policy, got, base)
        if remote is not None:
            assert set(got[3]) == {"@ remote" if remote else "@ local"}, (policy, got[3], got[2])
    return base


def _need(*names):
    for name in names:
        pytest.importorskip(name)


# ---------------------------------------------------------------------------
# pyplot's current figure is the caller's: a call drawing on it runs here
# ---------------------------------------------------------------------------

PYPLOT = """
import hashlib
import os
import matplotlib
{imports}
import numpy as np

{helper}
def fit_model(x, epochs):
    losses = [float(np.mean((x * (0.5 ** e)) ** 2)) for e in range(epochs)]
{body}
    return os.getpid(), losses[-1]

pid, last = fit_model(np.arange(4.0), 5)
where(pid)
print(last)
import matplotlib.pyplot as _plt
ax = _plt.gca()
print(len(_plt.get_fignums()), [list(line.get_ydata()) for line in ax.lines], repr(ax.get_title()))
_plt.savefig("loss.png")
print(hashlib.sha256(open("loss.png", "rb").read()).hexdigest())
"""

PYPLOT_CASES = {
    "module alias": ("import matplotlib.pyplot as plt", "", "    plt.plot(losses)\n    plt.title('loss')"),
    "from matplotlib import pyplot": ("from matplotlib import pyplot as p", "", "    p.plot(losses)"),
    "functions imported by name": ("from matplotlib.pyplot import plot as draw, title", "",
                                   "    draw(losses)\n    title('fit')"),
    "imported inside the call": ("", "", "    import matplotlib.pyplot\n    matplotlib.pyplot.plot(losses)"),
    "through the package": ("import matplotlib.pyplot", "", "    mpl = matplotlib\n    mpl.pyplot.plot(losses)"),
    "in a user function it calls": ("import matplotlib.pyplot as plt",
                                    "def draw_curve(values):\n    plt.plot(values)\n    plt.title('curve')\n",
                                    "    draw_curve(losses)"),
}


@pytest.mark.parametrize("case", PYPLOT_CASES)
def test_drawing_on_the_current_figure_runs_here(tmp_path, case):
    _need("matplotlib")
    imports, helper, body = PYPLOT_CASES[case]
    source = PYPLOT.format(imports=imports, helper=helper, body=body)
    check_same(tmp_path, source, remote=False, policies=("always", "auto"))


# pyplot reached only inside a library: seen where the call ran, which
# declines it before anything comes back.
LIBRARY_PLOT = """
import hashlib
import os
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

def fit_model(x, epochs):
    losses = pd.Series([float(np.mean((x * (0.5 ** e)) ** 2)) for e in range(epochs)])
    losses.plot(title="loss")
    return os.getpid(), float(losses.iloc[-1])

for epochs in (4, 5):
    pid, last = fit_model(np.arange(4.0), epochs)
    where(pid)
    print(last)
print(len(plt.get_fignums()), [list(line.get_ydata()) for line in plt.gca().lines])
plt.savefig("loss.png")
print(hashlib.sha256(open("loss.png", "rb").read()).hexdigest())
"""


def test_drawing_through_a_library_runs_here(tmp_path):
    _need("matplotlib", "pandas")
    check_same(tmp_path, LIBRARY_PLOT, remote=False, policies=("always", "auto"))


# A figure of its own, made and rendered inside the call, needs nothing of
# pyplot's: the call still goes out.
OWN_FIGURE = """
import hashlib
import os
import matplotlib
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
import numpy as np

def fit_model(x):
    fig = Figure()
    fig.add_subplot().plot(np.square(x))
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    return os.getpid(), hashlib.sha256(bytes(canvas.buffer_rgba())).hexdigest()

pid, digest = fit_model(np.arange(4.0))
where(pid)
print(digest)
"""


def test_a_figure_of_its_own_still_goes_out(tmp_path):
    _need("matplotlib")
    check_same(tmp_path, OWN_FIGURE, remote=True, policies=("always", "auto"))


# ---------------------------------------------------------------------------
# rcParams, pandas' options and scikit-learn's configuration travel there and
# back
# ---------------------------------------------------------------------------

RCPARAMS = """
import os
import matplotlib
from matplotlib.figure import Figure
import numpy as np

def simulate(x):
    fig = Figure()
    return os.getpid(), list(fig.get_size_inches()), fig.dpi, matplotlib.rcParams["lines.linewidth"], float(np.sum(x))

def restyle(width):
    matplotlib.rc("lines", linewidth=float(np.float64(width)))
    return os.getpid()

matplotlib.rcParams["figure.figsize"] = (3.0, 2.0)
matplotlib.rcParams["figure.dpi"] = 50
pid, *r = simulate(np.ones(2))
where(pid)
print(r)
where(restyle(4.5))
print(matplotlib.rcParams["lines.linewidth"], matplotlib.rcParams["backend"])
pid, *r = simulate(np.ones(2))
where(pid)
print(r)
"""

PANDAS = """
import os
import numpy as np
import pandas as pd

def simulate(x):
    df = pd.DataFrame({c: x * i / 7.0 for i, c in enumerate("abcdef")})
    return os.getpid(), str(df), pd.get_option("display.precision")

def widen(n):
    pd.set_option("display.max_columns", int(np.int64(n)))
    return os.getpid()

pd.set_option("display.precision", 2)
pd.set_option("display.max_columns", 3)
pid, text, precision = simulate(np.arange(3.0))
where(pid)
print(text, precision)
where(widen(10))
print(pd.get_option("display.max_columns"))
"""

SKLEARN = """
import os
import numpy as np
import sklearn
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import StandardScaler

def simulate(x):
    scaled = StandardScaler().fit_transform(x)
    return os.getpid(), type(scaled).__name__, repr(LogisticRegression(C=2.0))

def quiet(flag):
    sklearn.set_config(assume_finite=bool(np.bool_(flag)))
    return os.getpid()

sklearn.set_config(transform_output="pandas", print_changed_only=False)
pid, kind, text = simulate(np.arange(6.0).reshape(3, 2))
where(pid)
print(kind, text)
where(quiet(True))
print(sklearn.get_config()["assume_finite"])
"""


@pytest.mark.parametrize("source, libraries", [
    (RCPARAMS, ("matplotlib",)),
    (PANDAS, ("pandas",)),
    (SKLEARN, ("sklearn", "pandas")),
], ids=["matplotlib rcParams", "pandas options", "scikit-learn configuration"])
def test_library_settings_travel_there_and_back(tmp_path, source, libraries):
    _need(*libraries)
    check_same(tmp_path, source, remote=True)


# ---------------------------------------------------------------------------
# A call made while torch records on the calling thread runs here
# ---------------------------------------------------------------------------

TORCH_RECORDING = """
import os
import torch

class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(3, 2)

    def forward(self, x):
        return torch.relu(self.lin(x))

def predict_batch(x):
    return torch.tanh(x).sum() * 2.0

PLACES = []

def export_model(model, x):
    traced = torch.jit.trace(model, x)
    return os.getpid(), [n.kind() for n in traced.graph.nodes()], traced(x + 1.0).tolist()

torch.manual_seed(0)
model = Net()
x = torch.ones(2, 3)
{body}
"""

TORCH_CASES = {
    "jit.trace from a user function": """
pid, kinds, out = export_model(model, x)
where(pid)
print(kinds, [[round(v, 4) for v in row] for row in out])
""",
    "jit.trace of a user function": """
def scaled(x):
    return predict_batch(x) + 1.0
traced = torch.jit.trace(scaled, x)
where(os.getpid())
print([n.kind() for n in traced.graph.nodes()], traced(x * 2.0).item())
""",
    "torch.func transform": """
from torch.func import grad, vmap
where(os.getpid())
print(vmap(predict_batch)(x * 0.5).tolist(), grad(predict_batch)(x[0]).tolist())
""",
    "profiler": """
with torch.profiler.profile() as prof:
    value = predict_batch(x)
where(os.getpid())
print(round(value.item(), 4), sorted(e.key for e in prof.key_averages() if e.key.startswith("aten::tanh")))
""",
}


@pytest.mark.parametrize("case", TORCH_CASES)
def test_a_call_while_torch_records_runs_here(tmp_path, case):
    _need("torch")
    source = TORCH_RECORDING.format(body=TORCH_CASES[case])
    check_same(tmp_path, source, remote=None, policies=("always", "auto"))


# ---------------------------------------------------------------------------
# A set whose order follows the hash seed keeps it only where the seed is the
# caller's
# ---------------------------------------------------------------------------

HASH_ORDER = """
import os
import numpy as np

# Processes started from here on (those the calls go to) have the seed 0.
os.environ["PYTHONHASHSEED"] = "0"

def build_features(columns, w):
    return os.getpid(), [c for c in columns], float(np.sum(w))

def group_features(groups, w):
    return os.getpid(), [list(g) for g in groups["groups"]], float(np.sum(w))

def count_bins(bins, w):
    return os.getpid(), list(bins), float(np.sum(w))

w = np.ones(3)
columns = {"age", "income", "height", "weight", "score", "city", "zip", "tenure"}
pid, order, total = build_features(columns, w)
where(pid)
print(order == list(columns), order, total)
groups = {"groups": [frozenset({b"north", b"south", b"east"}), {("a", 1), ("b", 2), ("c", 3)}]}
pid, order, total = group_features(groups, w)
where(pid)
print(order == [list(g) for g in groups["groups"]], order, total)
# Integers hash alike everywhere; but a set whose items collide iterates in
# the order they were added, which its copy does not repeat.
for bins in ({1, 2, 3, 40}, {1024, 7, 3, 99, 12}):
    pid, order, total = count_bins(bins, w)
    where(pid)
    print(order == list(bins), order, total)
"""


@pytest.mark.parametrize("seed", ["1", "2", "3", "4"])
def test_a_hash_ordered_set_keeps_the_callers_order(tmp_path, seed):
    """The caller's seed is not the executing process's: sets of text stay
    (decided here, or declined there before anything ran), so do sets whose
    copy would iterate in another order; other sets go out."""
    base = check_same(tmp_path, HASH_ORDER, remote=None, env={"PYTHONHASHSEED": seed})
    assert all(line.startswith("True") for line in base[1]), base
    got = _run(tmp_path, HASH_ORDER, "always", {"PYTHONHASHSEED": seed})
    assert got[3] == ["@ local", "@ local", "@ remote", "@ local"], got


def test_a_hash_ordered_set_goes_out_where_the_seed_is_the_callers(tmp_path):
    got = check_same(tmp_path, HASH_ORDER, remote=None, env={"PYTHONHASHSEED": "0"})
    places = _run(tmp_path, HASH_ORDER, "always", {"PYTHONHASHSEED": "0"})[3]
    assert places[0] == "@ remote" and places[2] == "@ remote", (places, got)


def takes_features(columns):
    return len(columns)


_ITEMS = st.one_of(st.integers(-2 ** 70, 2 ** 70), st.floats(allow_nan=False), st.text(max_size=4),
                   st.binary(max_size=4), st.tuples(st.integers(-50, 50), st.text(max_size=2)))


@settings(max_examples=300, deadline=None)
@given(st.lists(_ITEMS, max_size=40), st.lists(st.integers(0, 39), max_size=10), st.booleans(), st.booleans())
def test_a_set_goes_out_only_when_its_copy_iterates_in_its_order(items, dropped, frozen, nested):
    """The interpreter is the reference: the copy the executing process makes
    (with this process's seed) is the one pickle makes here. A set that goes
    out must iterate there as here; one of numbers that would, goes out."""
    s = set(items)
    for i in dropped:  # a history of removals leaves its mark on the order
        if i < len(items):
            s.discard(items[i])
    if frozen:
        s = frozenset(s)
    shape = (lambda v: ({"cols": (v,)},)) if nested else (lambda v: (v,))
    m = ko._OverflowMonitor(policy="always", verbose=False)
    out = m._offload_safety(takes_features, shape(s), {}) is ko._OFFLOAD
    copy = pickle.loads(pickle.dumps(s))
    kept = list(copy) == list(s)
    if out:
        assert kept
    # Whether the call would go out with a set of one number in that place.
    plain = m._offload_safety(takes_features, shape(type(s)({1})), {}) is ko._OFFLOAD
    if plain and kept and all(type(x) in (int, float) for x in s):
        assert out


# ---------------------------------------------------------------------------
# A call that starts a debugger runs here, once
# ---------------------------------------------------------------------------

DEBUGGER = """
import os
import numpy as np

{helper}
def train_model(x):
    print("epoch start", flush=True)
{body}
    return os.getpid(), float(np.sum(x))

try:
    pid, r = train_model(np.ones(3))
    where(pid)
    print(r)
except BaseException as exc:
    print("stopped:", type(exc).__name__)
"""

DEBUGGER_CASES = {
    "breakpoint()": ("", "    breakpoint()"),
    "pdb.set_trace": ("", "    import pdb\n    pdb.set_trace()"),
    "in a user function it calls": ("def check(x):\n    breakpoint()\n    return x\n", "    x = check(x)"),
}


@pytest.mark.parametrize("case", DEBUGGER_CASES)
def test_a_call_starting_a_debugger_runs_here_once(tmp_path, case):
    helper, body = DEBUGGER_CASES[case]
    source = DEBUGGER.format(helper=helper, body=body)
    base = check_same(tmp_path, source, remote=None, policies=("always", "auto"))
    assert [line for line in base[1] if "epoch start" in line] == ["epoch start"], base
