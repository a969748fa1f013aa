"""What an offloaded call changes through code that runs without being named.

The program's code that a call runs is not only what its own code names: a
library calls a model's `forward` or `__call__`, a callback held in a dict or
list is called by a `fit` of another module, a hook registered on an argument
runs when the argument is called, a method's helpers set new attributes on
`self`. Each program of several files runs without `overflow()` and under
"always" and "auto" with the stand-in client and must print the same; each
reports on stderr where its calls ran (see test_program_reach), so the calls
that were right to go out are seen going out.
"""

import textwrap

import pytest

from tests.overflow.test_program_reach import run
from tests.overflow.test_writeback_reach import with_header

MODULES = {
    "model.py": """
        import numpy as np

        OUTPUTS = []


        class Model:
            forwards = 0

            def __init__(self):
                self.w = np.arange(2.0) + 1
                self.hooks = []

            def __call__(self, x):
                out = self.forward(x)
                for hook in self.hooks:
                    hook(self, out)
                return out

            def forward(self, x):
                type(self).forwards += 1
                OUTPUTS.append(round(float(x.sum()), 4))
                return float(x @ self.w)
    """,
    "hooks.py": """
        ACTIVATIONS = {}


        def get_activation(name):
            def hook(model, out):
                ACTIVATIONS[name] = round(out * 2, 4)
            return hook
    """,
    "callbacks.py": """
        CALLBACKS = {"on_epoch": []}
    """,
    "trainer.py": """
        import numpy as np

        import callbacks


        def fit(x, y, epochs):
            w = np.zeros(x.shape[1])
            for epoch in range(epochs):
                w -= 0.1 * x.T @ (x @ w - y) / len(y)
                loss = round(float(np.mean((x @ w - y) ** 2)), 6)
                for cb in callbacks.CALLBACKS["on_epoch"]:
                    cb(epoch, loss)
            return w.round(4).tolist()
    """,
    "conf.py": """
        lr_warm = 0.01
        lr_main = 0.02
    """,
    "gmm.py": """
        import numpy as np


        class GMM:
            def __init__(self, k):
                self.k = k
                self.assignments = None

            def fit_model(self, x):
                tag("fit_model")
                self._setup_input(np.asarray(x) @ np.eye(2))
                self._initialize()
                self._assign()
                return self.assignments

            def fit_quiet(self, x):
                tag("fit_quiet")
                self._setup_input(np.asarray(x) @ np.eye(2))
                self._initialize()
                self._assign()
                return self.k

            def _setup_input(self, x):
                self.X = x

            def _initialize(self):
                self.means = self.X[:self.k].copy()

            def _assign(self):
                d = ((self.X[:, None, :] - self.means[None]) ** 2).sum(-1)
                self.assignments = d.argmin(1)

            def describe(self):
                return self.X.shape, self.means.round(3).tolist(), self.assignments.tolist()


        def tag(name):
            import os, sys
            sys.stderr.write("PID %s %d\\n" % (name, os.getpid()))
            sys.stderr.flush()
    """,
    "corpus.py": """
        class Corpus:
            def __init__(self, path):
                with open(path) as fh:
                    self.words = fh.read().split()
    """,
}

DATA = """
        x = np.arange(12.0).reshape(6, 2) / 10
        y = x @ np.array([1.0, -2.0])
"""

# name: (main script, functions whose every call goes out, functions whose
# every call stays here)
PROGRAMS = {
    # A library (map) calls a model held in a registry: its forward bumps a
    # class counter and appends to its module's list.
    "called-by-library": ("""
        import numpy as np
        import model

        REGISTRY = {"m": model.Model()}


        def evaluate_model(name, rows):
            tag("evaluate_model")
            return [round(v, 4) for v in map(REGISTRY[name], np.asarray(rows) @ np.eye(2))]

        """ + DATA + """        print(evaluate_model("m", x[:3]), model.OUTPUTS, model.Model.forwards)
        print(evaluate_model("m", x[3:]), model.OUTPUTS, model.Model.forwards)
    """, {"evaluate_model"}, set()),
    # The same with the model's class in the script (sent by value).
    "script-class-called": ("""
        import numpy as np

        SEEN = []


        class Scaler:
            calls = 0

            def __call__(self, v):
                type(self).calls += 1
                SEEN.append(round(float(v.sum()), 4))
                return float(v.sum()) * 2


        REGISTRY = {"s": Scaler()}


        def transform_rows(name, rows):
            tag("transform_rows")
            return [round(v, 4) for v in map(REGISTRY[name], np.asarray(rows) @ np.eye(2))]

        """ + DATA + """        print(transform_rows("s", x[:3]), SEEN, Scaler.calls)
        print(transform_rows("s", x[3:]), SEEN, Scaler.calls)
    """, {"transform_rows"}, set()),
    # A model of a module called for every row of many in each of three
    # calls: each call's changes come back, however often the same code ran
    # in the one before.
    "hot-code-called-by-library": ("""
        import numpy as np
        import model

        REGISTRY = {"m": model.Model()}


        def evaluate_rows(name, rows):
            tag("evaluate_rows")
            return round(sum(map(REGISTRY[name], np.asarray(rows) @ np.eye(2))), 4)

        rows = np.arange(400.0).reshape(200, 2) / 10
        for part in (rows[:150], rows[150:], rows[:3]):
            print(evaluate_rows("m", part), len(model.OUTPUTS), round(sum(model.OUTPUTS), 4), model.Model.forwards)
    """, {"evaluate_rows"}, set()),
    # Hooks registered on a model before the call record into the script's
    # dict and into a helper module's dict.
    "hooks-record": ("""
        import numpy as np
        import hooks
        import model

        activation = {}
        REGISTRY = {"m": model.Model()}


        def get_activation(name):
            def hook(m, out):
                activation[name] = round(out, 4)
            return hook


        def evaluate_model(name, rows):
            tag("evaluate_model")
            m = REGISTRY[name]
            return [round(m(r), 4) for r in np.asarray(rows) @ np.eye(2)]

        """ + DATA + """        REGISTRY["m"].hooks.append(get_activation("fc1"))
        REGISTRY["m"].hooks.append(hooks.get_activation("fc2"))
        print(evaluate_model("m", x[:2]), activation, hooks.ACTIVATIONS)
    """, {"evaluate_model"}, set()),
    # Callbacks held in another module's dict, called by a fit of a third
    # (which goes out on its own).
    "callbacks-in-dict": ("""
        import numpy as np
        import callbacks
        import trainer

        HISTORY = []


        def log_fn(epoch, loss):
            HISTORY.append((epoch, loss))


        def train_model(x, y):
            tag("train_model")
            return trainer.fit(x, y, 3)

        """ + DATA + """        callbacks.CALLBACKS["on_epoch"] += [log_fn]
        print(train_model(x, y), HISTORY)
    """, set(), set()),
    # A method of another module's class whose helpers create attributes on
    # its receiver; the program uses them after the call.
    "helpers-set-attributes": ("""
        import numpy as np
        from gmm import GMM

        """ + DATA + """        h = GMM(3)
        print(h.fit_quiet(x[:4]))
        print(h.describe())
    """, {"fit_quiet"}, set()),
    # The same method returning one of them: the caller gets the run's value.
    "returns-attribute-set-by-helper": ("""
        import numpy as np
        from gmm import GMM

        """ + DATA + """        g = GMM(2)
        print(g.fit_model(x).tolist())
        print(g.describe())
    """, {"fit_model"}, set()),
    # An attribute name built at run time reads the caller's value.
    "computed-attribute": ("""
        import numpy as np
        import conf


        def train_phase(x, y, phase):
            tag("train_phase")
            lr = getattr(conf, "lr_" + phase)
            w = np.zeros(x.shape[1])
            for _ in range(20):
                w -= lr * x.T @ (x @ w - y) / len(y)
            return w.round(4).tolist()

        """ + DATA + """        conf.lr_warm = 0.5
        print(train_phase(x, y, "warm"), train_phase(x, y, "main"))
    """, {"train_phase"}, set()),
    # A function reading an object whose class's __init__ opens a file: the
    # __init__ never runs in the call, which goes out.
    "reads-object-built-from-file": ("""
        import numpy as np
        from corpus import Corpus

        with open("words.txt", "w") as fh:
            fh.write("a b c d")
        corpus = Corpus("words.txt")


        def train_lm(x):
            tag("train_lm")
            n = len(corpus.words)
            return round(float(np.sum(x @ x.T)) * n, 4)

        """ + DATA + """        print(train_lm(x), train_lm(x * 2))
    """, {"train_lm"}, set()),
}


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    root = tmp_path_factory.mktemp("code_run_by_value")
    baselines = {}

    def get(name, table):
        folder = root / name
        if name not in baselines:
            folder.mkdir()
            for fname, text in {**MODULES, **TORCH_MODULES}.items():
                (folder / fname).write_text(textwrap.dedent(text).lstrip("\n"))
            (folder / "main.py").write_text(with_header(table[name][0]))
            baselines[name] = run(folder, None)
        return folder, baselines[name]

    return get


def check(programs, table, name, policy):
    folder, (expected, _, expected_other) = programs(name, table)
    _, remote, local = table[name]
    out, where, other = run(folder, policy)
    assert out == expected
    assert other == expected_other
    for fn in remote:
        assert set(where.get(fn, ())) == {"remote"}, (fn, where)
    for fn in local:
        assert set(where.get(fn, ())) == {"local"}, (fn, where)


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(PROGRAMS))
def test_code_run_by_value_prints_the_same(programs, name, policy):
    check(programs, PROGRAMS, name, policy)


# A call that takes the interpreter's monitoring tools away from whoever
# holds them, between calls that rely on seeing the program's code start.
TOOLS_TAKEN = {
    "monitoring-tools-taken": ("""
        import sys
        import numpy as np
        import model

        REGISTRY = {"m": model.Model()}


        def evaluate_rows(name, rows):
            tag("evaluate_rows")
            return round(sum(map(REGISTRY[name], np.asarray(rows) @ np.eye(2))), 4)


        def take_tools(name, rows):
            tag("take_tools")
            mon = getattr(sys, "monitoring", None)
            for tool in range(6) if mon is not None else ():
                if mon.get_tool(tool) is not None:
                    mon.set_events(tool, 0)
                    mon.free_tool_id(tool)
            return round(sum(map(REGISTRY[name], np.asarray(rows) @ np.eye(2))), 4)

        rows = np.arange(100.0).reshape(50, 2) / 10
        for part in (rows[:30], rows[30:]):
            print(evaluate_rows("m", part), take_tools("m", part), evaluate_rows("m", part[:2]),
                  len(model.OUTPUTS), round(sum(model.OUTPUTS), 4), model.Model.forwards)
    """, {"evaluate_rows"}, set()),
}


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_a_call_that_takes_the_monitoring_tools_changes_nothing_else(programs, policy):
    """Where it ran could not see what it ran after that: it is declined
    there and runs here (a warning says so); the calls after it are seen
    there again and go out (until its run here takes this process's tools
    too)."""
    name = "monitoring-tools-taken"
    folder, (expected, _, expected_other) = programs(name, TOOLS_TAKEN)
    out, where, other = run(folder, policy)
    assert out == expected
    assert where["evaluate_rows"][:3] == ["remote"] * 3, where
    assert all("take_tools()" in line and "running locally" in line for line in other[len(expected_other):]), other


TORCH_MODULES = {
    "net.py": """
        import torch

        SEEN = []


        class Net(torch.nn.Module):
            forwards = 0

            def __init__(self):
                super().__init__()
                torch.manual_seed(0)
                self.fc1 = torch.nn.Linear(4, 3)
                self.fc2 = torch.nn.Linear(3, 1)

            def forward(self, x):
                type(self).forwards += 1
                SEEN.append(tuple(x.shape))
                return self.fc2(torch.relu(self.fc1(x)))
    """,
    "probe.py": """
        RECORDED = {}


        def record(name):
            def hook(module, inputs, output):
                RECORDED[name] = tuple(output.shape)
            return hook
    """,
}

TORCH_PROGRAMS = {
    # torch's __call__ runs the argument's forward.
    "forward-by-torch": ("""
        import torch
        import net


        def evaluate_net(model, x):
            tag("evaluate_net")
            with torch.no_grad():
                return round(float(model(x).sum()), 4)


        torch.manual_seed(1)
        X = torch.randn(5, 4)
        m = net.Net()
        print(evaluate_net(m, X), net.SEEN, net.Net.forwards)
        print(evaluate_net(m, X[:2]), net.SEEN, net.Net.forwards)
    """, {"evaluate_net"}, set()),
    # The feature-extraction recipe: forward hooks registered before the
    # call record into the script's dict and a helper module's.
    "forward-hooks": ("""
        import torch
        import net
        import probe

        activation = {}


        def get_activation(name):
            def hook(model, inputs, output):
                activation[name] = output.detach().round(decimals=3).tolist()
            return hook


        def evaluate_net(model, x):
            tag("evaluate_net")
            with torch.no_grad():
                return round(float(model(x).sum()), 4)


        torch.manual_seed(1)
        X = torch.randn(2, 4)
        m = net.Net()
        m.fc1.register_forward_hook(get_activation("fc1"))
        m.fc2.register_forward_hook(probe.record("fc2"))
        print(evaluate_net(m, X), activation, probe.RECORDED)
    """, {"evaluate_net"}, set()),
}


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(TORCH_PROGRAMS))
def test_torch_code_run_by_value_prints_the_same(programs, name, policy):
    pytest.importorskip("torch")
    check(programs, TORCH_PROGRAMS, name, policy)
