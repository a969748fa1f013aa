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
import subprocess
import sys

import pytest

from .test_offload_context import NOISE, _program


def _run(tmp_path, source, policy, env=None):
    prog = tmp_path / "prog.py"
    prog.write_text(_program(source))
    full = {k: v for k, v in os.environ.items() if not k.startswith(("KESTRIN_", "OVF"))}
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
