"""What an offloaded call carries must load where it runs, and come back as
the caller's own, or the call is drawn here before it goes.

Each program case is a small program of several files run as a user runs it:
without `overflow()`, then with it under "always". Standard output, standard
error and exit code must be those of the run without; every call reports
where it ran ("@ remote" / "@ local"), and a call that went out and was run
again here would print its own line twice and leave the fallback's warning on
standard error.
"""

import io
import os
import pickle
import subprocess
import sys
import textwrap
import zipfile

import pytest

from .test_offload_context import HEADER, NOISE, _program


def _run(tmp_path, files, policy):
    for name, text in files.items():
        path = tmp_path / name
        path.write_text(_program(text) if name == "prog.py" else textwrap.dedent(text).lstrip("\n"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTRIN_", "OVF"))}
    env["MPLBACKEND"] = "Agg"
    if policy:
        env["OVF"] = policy
    p = subprocess.run([sys.executable, str(tmp_path / "prog.py")], cwd=tmp_path, env=env, capture_output=True,
                       text=True, stdin=subprocess.DEVNULL, timeout=240)
    keep = lambda text: [line for line in text.splitlines() if not NOISE.search(line)]
    out = keep(p.stdout)
    places = [line for line in out if line.startswith("@ ")]
    return p.returncode, [line for line in out if not line.startswith("@ ")], keep(p.stderr), places


def check_same(tmp_path, files, *, remote):
    base = _run(tmp_path, files, "")
    assert base[0] == 0 and base[3] and set(base[3]) == {"@ local"}, base
    got = _run(tmp_path, files, "always")
    assert got[:3] == base[:3], (got, base)
    assert set(got[3]) == {"@ remote" if remote else "@ local"}, got


# ---------------------------------------------------------------------------
# matplotlib's drawings among what travels
# ---------------------------------------------------------------------------

PLOTTING = """
import os

import numpy as np

AXES = None


def _grid(X, clf):
    xx, yy = np.meshgrid(np.linspace(X[:, 0].min() - 1, X[:, 0].max() + 1, 40),
                         np.linspace(X[:, 1].min() - 1, X[:, 1].max() + 1, 40))
    return xx, yy, clf.predict(np.c_[xx.ravel(), yy.ravel()]).reshape(xx.shape)


def _draw(X, y, clf, ax):
    xx, yy, zz = _grid(X, clf)
    ax.contourf(xx, yy, zz, alpha=0.3)
    ax.scatter(X[:, 0], X[:, 1], c=y, s=10)
    ax.set_title("boundary")
    return float(zz.mean())


# Each function names numpy itself, as a heavy one does.
def plot_boundary(X, y, clf, ax):
    print("drawing")
    return os.getpid(), _draw(np.asarray(X), y, clf, ax)


def plot_each(X, y, clf, axes):
    print("drawing")
    return os.getpid(), sum(_draw(X, y, clf, ax) for ax in np.ravel(axes))


def plot_panel(X, y, clf, panel):
    print("drawing")
    return os.getpid(), _draw(np.asarray(X), y, clf, panel.ax)


def plot_on_figure(X, y, clf, *, figure):
    print("drawing")
    return os.getpid(), _draw(np.asarray(X), y, clf, figure.axes[0])


def plot_module_axes(X, y, clf):
    print("drawing")
    return os.getpid(), _draw(np.asarray(X), y, clf, AXES)


def plot_with(X, scatter):
    print("drawing")
    scatter(X[:, 0], np.asarray(X)[:, 1], s=10)
    return os.getpid(), 0.0


def boundary_grid(X, clf):
    print("computing")
    return os.getpid(), _grid(np.asarray(X), clf)
"""

DRAWING = """
import hashlib
import matplotlib.pyplot as plt
import numpy as np
from sklearn.linear_model import LogisticRegression

import plotting


class Panel:
    def __init__(self, ax):
        self.ax = ax
        self.label = "panel"


rng = np.random.default_rng(0)
X = rng.normal(size=(120, 2))
y = (X[:, 0] + X[:, 1] > 0).astype(int)
clf = LogisticRegression().fit(X, y)
{body}
print(plt.get_fignums(), plt.gcf() is fig, [len(a.collections) for a in fig.axes], [a.get_title() for a in fig.axes])
print([c.axes is a and c.figure is fig for a in fig.axes for c in a.collections])
plt.savefig("out.png")
print(hashlib.sha256(open("out.png", "rb").read()).hexdigest())
"""

DRAWING_CASES = {
    # (the lines that make `fig` and call the helper, whether the call goes out)
    "axes argument": ("fig, ax = plt.subplots()\npid, m = plotting.plot_boundary(X, y, clf, ax)", False),
    "array of axes": ("fig, axes = plt.subplots(1, 2)\npid, m = plotting.plot_each(X, y, clf, axes)", False),
    "figure by keyword": ("fig, ax = plt.subplots()\npid, m = plotting.plot_on_figure(X, y, clf, figure=fig)", False),
    "axes held by an object": ("fig, ax = plt.subplots()\npid, m = plotting.plot_panel(X, y, clf, Panel(ax))", False),
    "axes in the helper's module": (
        "fig, ax = plt.subplots()\nplotting.AXES = ax\npid, m = plotting.plot_module_axes(X, y, clf)", False),
    "axes a function of the script reads": (
        "fig, ax = plt.subplots()\n\n\ndef plot_here(X):\n    print('drawing')\n    import os\n"
        "    ax.scatter(X[:, 0], np.asarray(X)[:, 1], s=10)\n    return os.getpid(), 0.0\n\n\n"
        "pid, m = plot_here(X)", False),
    "a bound method of the axes": (
        "fig, ax = plt.subplots()\npid, m = plotting.plot_with(X, ax.scatter)", False),
    # nothing of the figure travels: the call goes out, the drawing is here
    "only the computation": (
        "fig, ax = plt.subplots()\npid, (xx, yy, zz) = plotting.boundary_grid(X, clf)\n"
        "ax.contourf(xx, yy, zz, alpha=0.3)\nax.scatter(X[:, 0], X[:, 1], c=y, s=10)\nm = float(zz.mean())", True),
}


@pytest.mark.parametrize("case", DRAWING_CASES)
def test_a_drawing_that_travels_is_drawn_here(tmp_path, case):
    pytest.importorskip("matplotlib")
    pytest.importorskip("sklearn")
    body, remote = DRAWING_CASES[case]
    files = {"plotting.py": PLOTTING, "prog.py": DRAWING.format(body=body + "\nwhere(pid)\nprint(round(m, 6))")}
    check_same(tmp_path, files, remote=remote)


def test_deciding_registers_no_figure(make_monitor):
    # The decision itself copies and loads nothing of a figure of pyplot's
    # (loading one registers a new figure in pyplot).
    plt = pytest.importorskip("matplotlib.pyplot")
    import kestrin.overflow as ov

    def draw(ax, fig):
        return ax, fig

    fig, ax = plt.subplots()
    try:
        before = plt.get_fignums()
        m = make_monitor(policy="always")
        for args in [(ax, fig), ([ax], {"f": fig})]:
            decision = m._offload_safety(draw, args, {}, False)
            assert decision.reason == ov.Reason.UNSYNCABLE_MUTATION
        assert plt.get_fignums() == before and plt.gcf() is fig
    finally:
        plt.close("all")


# ---------------------------------------------------------------------------
# What an object's own pickling returns
# ---------------------------------------------------------------------------

HOLDERS = """
import pickle


class Holder:
    # keeps its member as the standard pickler writes it
    def __init__(self, reg, scale):
        self.reg = reg
        self.scale = scale

    def __getstate__(self):
        return {"reg": pickle.dumps(self.reg, protocol=PROTOCOL), "scale": self.scale}

    def __setstate__(self, state):
        self.reg = pickle.loads(state["reg"])
        self.scale = state["scale"]


class Plain:
    # hands its member to the pickler as it is
    def __init__(self, reg, scale):
        self.reg = reg
        self.scale = scale

    def __getstate__(self):
        return {"reg": self.reg, "scale": self.scale}

    def __setstate__(self, state):
        self.__dict__.update(state)


def _rebuild(blob, scale):
    return Reduced(pickle.loads(blob), scale)


class Reduced:
    def __init__(self, reg, scale):
        self.reg = reg
        self.scale = scale

    def __reduce__(self):
        return _rebuild, (pickle.dumps(self.reg), self.scale)


class Reg:
    # a member class of a module, found by name where the call runs
    def __init__(self, bias):
        self.bias = bias
"""

WORK = """
import os

import numpy as np

MODEL = None


def fit_score(h, x):
    print("scoring")
    return os.getpid(), float(np.sum(x * h.scale)) + h.reg.bias


def fit_model(x):
    print("scoring")
    return os.getpid(), float(np.sum(x * MODEL.scale)) + MODEL.reg.bias
"""

CARRIED = """
import numpy as np

import holders
import work


class Reg:
    def __init__(self, bias):
        self.bias = bias


{body}
for n in (4, 5):
    pid, score = {call}
    where(pid)
    print(score)
"""

CARRIED_CASES = {
    # (holder made in the script, the call, protocol of the member's pickle, goes out)
    "argument, member pickled by __getstate__": (
        "h = holders.Holder(Reg(1.5), 2.0)", "work.fit_score(h, np.arange(float(n)))", 5, False),
    "argument, member pickled with protocol 0": (
        "h = holders.Holder(Reg(1.5), 2.0)", "work.fit_score(h, np.arange(float(n)))", 0, False),
    "argument, member pickled by __reduce__": (
        "h = holders.Reduced(Reg(1.5), 2.0)", "work.fit_score(h, np.arange(float(n)))", 5, False),
    "held by the helper's module": (
        "work.MODEL = holders.Holder(Reg(1.5), 2.0)", "work.fit_model(np.arange(float(n)))", 5, False),
    "a global of the script's function": (
        "h = holders.Holder(Reg(1.5), 2.0)\n\n\ndef fit_here(x):\n    print('scoring')\n"
        "    import os\n    return os.getpid(), float(np.sum(x * h.scale)) + h.reg.bias",
        "fit_here(np.arange(float(n)))", 5, False),
    "holder class of the script's": (
        "import pickle\n\n\nclass Keeper:\n    def __init__(self, reg):\n        self.reg = reg\n"
        "        self.scale = 2.0\n\n    def __getstate__(self):\n        return {'reg': pickle.dumps(self.reg)}\n\n"
        "    def __setstate__(self, state):\n        self.reg = pickle.loads(state['reg'])\n        self.scale = 2.0\n\n\n"
        "h = Keeper(Reg(1.5))", "work.fit_score(h, np.arange(float(n)))", 5, False),
    # the script's class handed to the pickler: it travels by value
    "member handed over as it is": (
        "h = holders.Plain(Reg(1.5), 2.0)", "work.fit_score(h, np.arange(float(n)))", 5, True),
    # a module's class pickled by name: found by name where the call runs
    "member of a module's class": (
        "h = holders.Holder(holders.Reg(1.5), 2.0)", "work.fit_score(h, np.arange(float(n)))", 5, True),
}


@pytest.mark.parametrize("case", CARRIED_CASES)
def test_what_an_object_pickles_itself_loads_where_it_runs(tmp_path, case):
    body, call, protocol, remote = CARRIED_CASES[case]
    files = {"holders.py": HOLDERS.replace("PROTOCOL", str(protocol)), "work.py": WORK,
             "prog.py": CARRIED.format(body=body, call=call)}
    check_same(tmp_path, files, remote=remote)


# The forms the standard pickler and libraries give the bytes an object keeps.
def _zip_member(data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", data)
    return buf.getvalue()


FORMS = {
    "protocol 0": (lambda r: pickle.dumps(r, 0), False),
    "protocol 2": (lambda r: pickle.dumps(r, 2), False),
    "protocol 4": (lambda r: pickle.dumps(r, 4), False),
    "protocol 5": (lambda r: pickle.dumps(r, 5), False),
    "two pickles in a row": (lambda r: pickle.dumps(1) + pickle.dumps([r, r]), False),
    "pickle in a pickle": (lambda r: pickle.dumps({"inner": pickle.dumps(r)}), False),
    "pickle in an archive": (lambda r: _zip_member(pickle.dumps(r)), False),
    "the text __main__ only": (lambda r: pickle.dumps(["__main__", "x"]), True),
    "another module's class": (lambda r: pickle.dumps(zipfile.ZipInfo("a")), True),
}


@pytest.fixture
def script_class(monkeypatch):
    """A class of the main script's, as a program defines one."""
    cls = type("_KestrinScriptReg", (), {"__module__": "__main__"})
    monkeypatch.setattr(sys.modules["__main__"], cls.__name__, cls, raising=False)
    return cls


@pytest.mark.parametrize("form", FORMS)
def test_trial_reads_what_objects_pickle_themselves(make_monitor, script_class, form):
    make, loads = FORMS[form]

    class Keeps:
        def __init__(self):
            self.blob = make(script_class())

        def __reduce__(self):
            return bytes, (self.blob,)

    m = make_monitor(policy="always")
    assert m._picklable((Keeps(),), {}) is loads


# The member the object pickles itself is the script's only after the first
# call went (the program gives it one later), and again a module's at the
# end. The call that went with the script's member fails where it runs; it
# runs here, and is no failure of the function's: the next calls are judged
# as they are, stay here while the member is the script's, and go again
# once it is not.
GIVEN_LATER = """
import numpy as np

import holders
import work


class Reg:
    def __init__(self, bias):
        self.bias = bias


h = holders.Holder(holders.Reg(1.5), 2.0)
for n in range(5):
    h.reg = Reg(1.5) if 1 <= n <= 3 else holders.Reg(1.5)
    pid, score = work.fit_score(h, np.arange(float(n + 2)))
    where(pid)
    print(score)
"""


# The same with the object held by the helper's module rather than handed to
# the call: what the function reaches is judged again after the failure.
GIVEN_LATER_HELD = GIVEN_LATER.replace("h = holders.Holder", "work.MODEL = h = holders.Holder").replace(
    "work.fit_score(h, np.arange(float(n + 2)))", "work.fit_model(np.arange(float(n + 2)))")


@pytest.mark.parametrize("held", [False, True], ids=["argument", "held-by-the-helpers-module"])
def test_a_member_of_the_scripts_given_after_the_first_call_never_stops_the_function_going_out(tmp_path, held):
    files = {"holders.py": HOLDERS.replace("PROTOCOL", "5"), "work.py": WORK,
             "prog.py": GIVEN_LATER_HELD if held else GIVEN_LATER}
    for name, text in files.items():
        (tmp_path / name).write_text(_program(text) if name == "prog.py" else textwrap.dedent(text).lstrip("\n"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTRIN_", "OVF"))}
    # Five calls in a row are not a loop too hot to send here.
    env["KESTRIN_OVERFLOW_LOOP_MAX"] = "10"

    def run(policy):
        p = subprocess.run([sys.executable, "prog.py"], cwd=tmp_path, env=dict(env, OVF=policy),
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=240)
        assert p.returncode == 0, p.stderr[-3000:]
        out = p.stdout.splitlines()
        return [line for line in out if not line.startswith("@ ")], [line for line in out if line.startswith("@ ")], \
            p.stderr

    base = run("")
    out, places, err = run("always")
    assert out == base[0], (out, base[0], err)
    # The second call went and failed there; the next two stayed here
    # before they went; the last went again.
    assert places == ["@ remote", "@ local", "@ local", "@ local", "@ remote"], (places, err)
    assert err.count("failed") == 1, err

