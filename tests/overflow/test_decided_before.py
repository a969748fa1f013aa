"""What a call will meet where it runs is decided before it goes, where it
can be; what cannot be decided before is learnt from the first refusal.

Each case is a small program (a main script, the program's modules beside it,
and a library installed on PYTHONPATH with its own metadata, as a framework
is) run without `overflow()` and under "always" and "auto" with the stand-in
client. It must print the same and show nothing on stderr the program does
not show itself (no fallback warning, no call's output twice); each heavy
call reports where it ran ("PID <name> <pid>"): here, when what it does
there could not come back, or out, where it can.
"""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from tests.overflow.test_usercode_distributions import write_dist
from tests.overflow.test_writeback_reach import TAGGING, by_name, with_header

# A training framework, as a library ships it: its module leaves the trainer
# it is attached to out of its pickled state.
FRAME = """
    class Trainer:
        def __init__(self, max_epochs):
            self.max_epochs = max_epochs

        def fit(self, module):
            module._trainer = self
            try:
                return module.configure_optimizers()
            finally:
                module._trainer = None


    class FrameModule(BASE):
        def __init__(self):
            INIT
            self._trainer = None
            # A handle the module makes again when it is loaded.
            self._lock = threading.Lock()

        @property
        def trainer(self):
            if self._trainer is None:
                raise RuntimeError("%s is not attached to a Trainer" % type(self).__name__)
            return self._trainer

        def __getstate__(self):
            state = dict(self.__dict__)
            state["_trainer"] = None
            del state["_lock"]
            return state

        def __setstate__(self, state):
            self.__dict__.update(state)
            self._lock = threading.Lock()
"""


def frame(torch):
    head = "import threading\n" + ("import torch\n" if torch else "")
    body = textwrap.dedent(FRAME).replace("BASE", "torch.nn.Module" if torch else "object")
    return head + body.replace("INIT", "super().__init__()" if torch else "pass")


# name: (library files, program modules, main script, {function: where each call runs}, needs torch)
CASES = {
    # A method of the program's module that the trainer calls reads the
    # trainer through the framework's property.
    "receiver-drops-trainer": (
        {"frame.py": frame(torch=True)},
        {"models.py": """
            import torch
            from frame import FrameModule
            from tagging import tag


            class Model(FrameModule):
                def __init__(self):
                    super().__init__()
                    torch.manual_seed(0)
                    self.lin = torch.nn.Linear(3, 1)

                def configure_optimizers(self):
                    tag("configure_optimizers")
                    lr = 0.1 / self.trainer.max_epochs
                    return type(torch.optim.SGD(self.parameters(), lr=lr)).__name__, lr
        """},
        """
            from frame import Trainer
            from models import Model

            for epochs in (2, 4, 8):
                print(Trainer(epochs).fit(Model()))
        """,
        {"configure_optimizers": ["local"] * 3},
        True,
    ),
    # The same object handed to a helper of the program, which reads the
    # trainer through a helper of its own.
    "argument-drops-trainer": (
        {"frame.py": frame(torch=False)},
        {"models.py": """
            import numpy as np
            from frame import FrameModule


            class Model(FrameModule):
                def __init__(self):
                    super().__init__()
                    self.w = np.arange(6.0)
        """},
        """
            import numpy as np
            from frame import Trainer
            from models import Model
            from tagging import tag


            def _epochs(model):
                return model.trainer.max_epochs


            def compute_rate(model):
                tag("compute_rate")
                steps = np.linalg.norm(np.outer(model.w, model.w))
                return round(float(steps) / _epochs(model), 6)


            for epochs in (2, 4, 8):
                m = Model()
                m._trainer = Trainer(epochs)
                print(compute_rate(m))
        """,
        {"compute_rate": ["local"] * 3},
        False,
    ),
    # What the pickled state leaves out but the call does not read, and
    # what loading makes anew, do not keep the call here.
    "drops-what-it-does-not-read": (
        {"frame.py": frame(torch=False)},
        {"models.py": """
            import numpy as np
            from frame import FrameModule


            class Model(FrameModule):
                def __init__(self):
                    super().__init__()
                    self.w = np.arange(6.0)

                def norm(self):
                    with self._lock:
                        return float(np.linalg.norm(self.w))
        """},
        """
            import numpy as np
            from frame import Trainer
            from models import Model
            from tagging import tag


            def compute_norm(model):
                tag("compute_norm")
                return round(float(np.linalg.norm(np.outer(model.w, model.w))) + model.norm(), 6)


            for epochs in (2, 4, 8):
                m = Model()
                m._trainer = Trainer(epochs)
                print(compute_norm(m))
        """,
        {"compute_norm": ["remote"] * 3},
        False,
    ),
}


# A hyperparameter search, as a library ships it: the trial handed to the
# objective records what it suggests and reports, in itself and in the
# study's storage.
TUNER = """
    import abc
    import random
    import threading


    class Storage:
        def __init__(self):
            self._lock = threading.RLock()
            self.params = {}
            self.reports = {}

        def __getstate__(self):
            state = self.__dict__.copy()
            del state["_lock"]
            return state

        def __setstate__(self, state):
            self.__dict__.update(state)
            self._lock = threading.RLock()

        def set_param(self, number, name, value):
            with self._lock:
                self.params.setdefault(number, {})[name] = value


    class BaseTrial(abc.ABC):
        @abc.abstractmethod
        def suggest_float(self, name, low, high):
            raise NotImplementedError


    class Trial(BaseTrial):
        def __init__(self, study, number):
            self.study = study
            self.number = number
            self._cached = {"params": {}, "intermediate": {}}
            self._rng = random.Random(number)

        @property
        def storage(self):
            return self.study._storage

        def suggest_float(self, name, low, high):
            value = low + (high - low) * self._rng.random()
            self.storage.set_param(self.number, name, value)
            self._cached["params"][name] = value
            return value

        def report(self, value, step):
            self._cached["intermediate"][step] = value

        @property
        def params(self):
            return dict(self._cached["params"])


    class Study:
        def __init__(self):
            self._storage = Storage()
            self.trials = []

        def optimize(self, objective, n_trials):
            for number in range(n_trials):
                trial = Trial(self, number)
                value = objective(trial)
                self.trials.append((number, value, trial._cached["intermediate"]))

        @property
        def best_params(self):
            number = min(self.trials, key=lambda r: r[1])[0]
            return self._storage.params[number]
"""

CASES["trial-objective"] = (
    {"tuner.py": TUNER},
    {},
    """
        import numpy as np
        import tuner
        from tagging import tag


        def objective(trial):
            tag("objective")
            lr = trial.suggest_float("lr", 1e-3, 1.0)
            x = np.linspace(0.0, 1.0, 200)
            w = 0.0
            for step in range(3):
                w -= lr * float(np.mean(2 * (w * x - 3 * x) * x))
                trial.report(round(float(np.mean((w * x - 3 * x) ** 2)), 6), step)
            return round(float(np.mean((w * x - 3 * x) ** 2)), 6)


        study = tuner.Study()
        study.optimize(objective, n_trials=3)
        print(study.trials)
        print(study.best_params)
    """,
    {"objective": ["local"] * 3},
    False,
)

# The same trial, only read by the call (what it suggested before): the
# call still goes out.
CASES["trial-read-only"] = (
    {"tuner.py": TUNER},
    {},
    """
        import numpy as np
        import tuner
        from tagging import tag


        def compute_score(trial):
            tag("compute_score")
            lr = trial.params["lr"]
            x = np.linspace(0.0, 1.0, 200)
            return round(float(np.mean((lr * x - 3 * x) ** 2)), 6)


        study = tuner.Study()
        trial = tuner.Trial(study, 0)
        trial.suggest_float("lr", 1e-3, 1.0)
        print([compute_score(trial) for _ in range(3)])
    """,
    {"compute_score": ["remote"] * 3},
    False,
)


# Forward hooks a helper registers on the caller's model: closures, a lambda
# and a partial of the program's function, which keep writing into the
# caller's own dictionary when the model runs here afterwards.
CASES["hooks-made-in-helper"] = (
    {},
    {"probes.py": """
        import functools

        import torch
        from tagging import tag


        def _record(store, name, mod, inp, out):
            store["partial " + name] = round(float(out.detach().sum()), 4)


        def attach_probes(net, store):
            tag("attach_probes")
            for name, m in net.named_children():
                def hook(mod, inp, out, name=name):
                    store[name] = round(float(out.detach().sum()), 4)
                m.register_forward_hook(hook)
                m.register_forward_hook(lambda mod, inp, out, name=name: store.setdefault("seen", []).append(name))
                m.register_forward_hook(functools.partial(_record, store, name))
            with torch.no_grad():
                net(torch.ones(2, 3))
            return len(store)
    """},
    """
        import torch
        from probes import attach_probes

        torch.manual_seed(0)
        net = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.ReLU(), torch.nn.Linear(4, 1))
        store = {}
        print(attach_probes(net, store), store)
        store.clear()
        with torch.no_grad():
            net(torch.zeros(1, 3))
        print(store)
    """,
    {"attach_probes": ["remote"]},
    True,
)


# A library's module that pickles through the library's own saving (made
# anew where it loads, with all it holds) and keeps some of its parts in a
# plain attribute no copy of it can compare equal to another: the library's
# own list of its metric objects, which compare by identity. Nothing could
# bring that attribute back from a run that leaves it there: the call stays
# here before it goes.
EVALUATE = """
    import torch
    from tagging import tag


    def evaluate(net, x):
        tag("evaluate")
        with torch.no_grad():
            return round(float(net(x).sum()), 4)


    torch.manual_seed(0)
    net = NET
    for n in (2, 3, 4):
        print(evaluate(net, torch.linspace(0, 1, 4 * n).reshape(n, 4)))
    print(round(float(net.weight.detach().sum()), 4), getattr(net, "metric_names", list)())
"""

CASES["library-list-of-metric-objects"] = (
    {"metrickit.py": """
        import torch


        class TrackedList(list):
            pass


        class Metric:
            def __init__(self, name):
                self.name = name
                self.total = 0.0

            def __reduce__(self):
                return (_load_metric, (self.name, self.total))


        def _load_metric(name, total):
            m = Metric(name)
            m.total = total
            return m


        class MeteredLinear(torch.nn.Linear):
            def __init__(self, n, m):
                super().__init__(n, m)
                self._metrics = TrackedList([Metric("loss"), Metric("mae")])

            def __reduce__(self):
                return (_load_linear, (self.in_features, self.out_features, self.state_dict()))

            def metric_names(self):
                return [m.name for m in self._metrics]


        def _load_linear(n, m, state):
            net = MeteredLinear.__new__(MeteredLinear)
            torch.nn.Module.__init__(net)
            net.in_features, net.out_features = n, m
            net.weight = torch.nn.Parameter(state["weight"])
            net.bias = torch.nn.Parameter(state["bias"])
            net._metrics = TrackedList([Metric("loss"), Metric("mae")])
            return net
    """},
    {},
    EVALUATE.replace("NET", "__import__('metrickit').MeteredLinear(4, 2)"),
    {"evaluate": ["local"] * 3},
    True,
)

# A module whose plain attributes a copy compares equal to, or that have a
# write-back of their own, still goes out and comes back as the local run
# leaves it: a configuration object of a plain class, a dataclass, an
# enumeration's member (alone and in a list), a dtype, lists and dicts of
# numbers, a function, a cached mask and a forward hook of the program.
CASES["module-plain-attributes-come-back"] = (
    {},
    {"plainnet.py": """
        import dataclasses
        import enum

        import torch


        class Mode(enum.Enum):
            SUM = 1
            MEAN = 2


        class Config:
            def __init__(self, width):
                self.width = width


        @dataclasses.dataclass
        class Limits:
            low: float
            high: float


        def count_calls(mod, inp, out):
            mod.calls += 1


        class PlainNet(torch.nn.Module):
            def __init__(self):
                super().__init__()
                torch.manual_seed(0)
                self.lin = torch.nn.Linear(4, 1)
                self.config = Config(4)
                self.limits = Limits(-1.0, 1.0)
                self.mode = Mode.MEAN
                self.modes = [Mode.SUM, Mode.MEAN]
                self.dtype = torch.float32
                self.sizes = [4, 1]
                self.scales = {"in": 1.0, "out": 2.0}
                self.act = torch.tanh
                self.mask = torch.ones(4)
                self.calls = 0
                self.losses = []
                self.register_forward_hook(count_calls)

            def forward(self, x):
                return self.act(self.lin(x * self.mask)).clamp(self.limits.low, self.limits.high)
    """},
    """
        import torch
        from plainnet import Mode, PlainNet
        from tagging import tag


        def train_step(net, x, y):
            tag("train_step")
            opt = torch.optim.SGD(net.parameters(), lr=0.1)
            loss = ((net(x) - y) ** 2).mean() if net.mode is Mode.MEAN else ((net(x) - y) ** 2).sum()
            opt.zero_grad()
            loss.backward()
            opt.step()
            net.losses.append(round(loss.item(), 4))
            return net.losses[-1] * net.config.width


        net = PlainNet()
        x = torch.linspace(0, 1, 16).reshape(4, 4)
        for step in range(3):
            print(train_step(net, x, x.mean(1, keepdim=True)))
        print(net.losses, net.calls, net.config.width, round(float(net.lin.weight.detach().sum()), 4))
    """,
    {"train_step": ["remote"] * 3},
    True,
)


# A library that makes sure its cache folder is there at each use, as a
# compiler's cache is: the folder exists, so nothing is made.
CASES["cache-folder-there"] = (
    {"cachekit.py": """
        import os


        def cache_dir():
            path = os.path.join(os.getcwd(), "kit-cache")
            os.makedirs(path, exist_ok=True)
            return path
    """},
    {},
    """
        import os

        import cachekit
        import numpy as np
        from tagging import tag

        os.makedirs("kit-cache", exist_ok=True)


        def compute_cached(x):
            tag("compute_cached")
            return [float(np.linalg.norm(x)), cachekit.cache_dir().endswith("kit-cache")]


        print([compute_cached(np.arange(4.0) + i) for i in range(3)])
    """,
    {"compute_cached": ["remote"] * 3},
    False,
)


# A checkpoint callback, as a library ships it: it holds the folder the
# program names and writes into it at the end of each epoch; a trainer of
# the same library calls its callbacks.
CKPTKIT = {"ckptkit.py": """
    import os

    import numpy as np


    def _write_text(path, text):
        with open(path, "w") as fh:
            fh.write(text)


    class Checkpoint:
        def __init__(self, dirpath):
            self.dirpath = dirpath

        def on_epoch_end(self, epoch, w):
            os.makedirs(self.dirpath, exist_ok=True)
            np.save(os.path.join(self.dirpath, "w-%d.npy" % epoch), w)
            _write_text(os.path.join(self.dirpath, "epoch-%d.txt" % epoch), "%d %s\\n" % (epoch, w.round(4).tolist()))


    class Trainer:
        def __init__(self, callbacks):
            self.callbacks = callbacks

        def fit(self, step, w, epochs):
            for epoch in range(epochs):
                w = step(w)
                for cb in self.callbacks:
                    cb.on_epoch_end(epoch, w)
            return w
"""}

# What the program prints of the folder: every file, as the local run left it.
SHOW_FOLDER = """
        def show(folder):
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if name.endswith(".npy"):
                    print(name, np.load(path).round(4).tolist())
                elif name.endswith(".pt"):
                    print(name, torch.load(path).round(decimals=4).tolist())
                else:
                    print(name, open(path).read().strip())
"""

# The helper's own loop calls the library's callback, held by the program,
# for a folder in the machine's temporary folder (a test's tmp_path).
CASES["checkpoint-folder-in-temp"] = (
    CKPTKIT,
    {},
    """
        import os
        import sys
        import tempfile

        import numpy as np
        from ckptkit import Checkpoint
        from tagging import tag

        CALLBACKS = []


        def train_model(x, y):
            tag("train_model")
            w = np.zeros(2)
            for epoch in range(2):
                for _ in range(50):
                    w = w - 0.1 * x.T @ (x @ w - y) / len(y)
                for cb in CALLBACKS:
                    cb.on_epoch_end(epoch, w)
            return w.round(4).tolist()

        """ + SHOW_FOLDER + """
        x = np.arange(12.0).reshape(6, 2) / 10
        y = x @ np.array([1.0, -2.0])
        with tempfile.TemporaryDirectory() as top:
            for run in range(3):
                CALLBACKS[:] = [Checkpoint(os.path.join(top, "run-%d" % run))]
                print(train_model(x, y * (run + 1)))
                show(os.path.join(top, "run-%d" % run))
    """,
    {"train_model": ["local"] * 3},
    False,
)

# The library's trainer calls a callback of the program's, which saves with
# torch into a folder under the working directory.
CASES["checkpoint-folder-named-here"] = (
    CKPTKIT,
    {"saving.py": """
        import os
        import pathlib

        import torch


        class SaveEvery:
            def __init__(self, dirpath):
                self.dirpath = pathlib.Path(dirpath)

            def on_epoch_end(self, epoch, w):
                self.dirpath.mkdir(parents=True, exist_ok=True)
                torch.save(torch.as_tensor(w), os.path.join(self.dirpath, "w-%d.pt" % epoch))
    """},
    """
        import os

        import numpy as np
        import torch
        from ckptkit import Trainer
        from saving import SaveEvery
        from tagging import tag

        TRAINER = Trainer([])


        def train_model(x, y):
            tag("train_model")

            def step(w):
                for _ in range(50):
                    w = w - 0.1 * x.T @ (x @ w - y) / len(y)
                return w

            return TRAINER.fit(step, np.zeros(2), 2).round(4).tolist()

        """ + SHOW_FOLDER + """
        x = np.arange(12.0).reshape(6, 2) / 10
        y = x @ np.array([1.0, -2.0])
        for run in range(3):
            TRAINER.callbacks[:] = [SaveEvery(os.path.join("runs", "run-%d" % run))]
            print(train_model(x, y * (run + 1)))
            show(os.path.join("runs", "run-%d" % run))
    """,
    {"train_model": ["local"] * 3},
    True,
)

# An object of a library's holding a folder, whose class writes there only
# in a method the call never reaches: the call reads a file of that folder
# and goes out.
CASES["checkpoint-folder-read-only"] = (
    {"settings.py": """
        import os

        import numpy as np


        class RunFolder:
            def __init__(self, dirpath):
                self.dirpath = dirpath

            def scale(self):
                with open(os.path.join(self.dirpath, "scale.txt")) as fh:
                    return float(fh.read())

            def save(self, w):
                np.save(os.path.join(self.dirpath, "w.npy"), w)
    """},
    {},
    """
        import os

        import numpy as np
        from settings import RunFolder
        from tagging import tag

        RUNS = []


        def compute_scaled(x):
            tag("compute_scaled")
            norm = float(np.linalg.norm(x @ x.T))
            return [norm * r.scale() for r in RUNS]


        os.makedirs(os.path.join("runs", "a"), exist_ok=True)
        with open(os.path.join("runs", "a", "scale.txt"), "w") as fh:
            fh.write("2.5")
        RUNS.append(RunFolder(os.path.join("runs", "a")))
        print([compute_scaled(np.arange(6.0).reshape(3, 2) + i) for i in range(3)])
        print(sorted(os.listdir(os.path.join("runs", "a"))))
    """,
    {"compute_scaled": ["remote"] * 3},
    False,
)


# A training framework's checkpointing, as a library ships it: the trainer
# holds the folder the program names, calls its callbacks with itself, and
# the callback's saving goes through the trainer and its strategy to an
# object that holds no path and writes by the one it is handed.
FITKIT = """
    import os
    import pathlib

    import numpy as np


    class FileIO:
        def persist(self, state, path):
            WRITE


    class Strategy:
        def __init__(self):
            self.io = FileIO()

        def persist(self, state, path):
            self.io.persist(state, path)


    class Trainer:
        def __init__(self, root, callbacks):
            self.root = root
            self.callbacks = callbacks
            self.strategy = Strategy()

        def fit(self, step, w, epochs):
            for epoch in range(epochs):
                w = step(w)
                self.epoch, self.w = epoch, w
                for cb in self.callbacks:
                    cb.on_epoch_end(self)
            return w

        def persist(self, path):
            self.strategy.persist(self.w, path)


    class Checkpoint:
        def on_epoch_end(self, trainer):
            trainer.persist(self.format_name(trainer.root, trainer.epoch))

        def format_name(self, root, epoch):
            return os.path.join(root, "epoch-%d" % epoch)
"""

FIT_MAIN = """
    import os

    import numpy as np
    from fitkit import Checkpoint, Trainer
    from tagging import tag

    TRAINER = Trainer("ROOT", [Checkpoint()])


    def train_model(x, y):
        tag("train_model")

        def step(w):
            for _ in range(50):
                w = w - 0.1 * x.T @ (x @ w - y) / len(y)
            return w

        return TRAINER.fit(step, np.zeros(2), 2).round(4).tolist()


    def show(top):
        for folder, dirs, files in sorted(os.walk(top)):
            print(os.path.relpath(folder, top), sorted(dirs))
            for name in sorted(files):
                with open(os.path.join(folder, name), "rb") as fh:
                    print(name, len(fh.read()))


    x = np.arange(12.0).reshape(6, 2) / 10
    y = x @ np.array([1.0, -2.0])
    for run in range(3):
        TRAINER.root = os.path.join("ROOT", "run-%d" % run)
        os.makedirs(TRAINER.root, exist_ok=True)
        print(train_model(x, y * (run + 1)))
        show(TRAINER.root)
"""

# How the object at the end of the chain writes by the path it is handed.
FIT_WRITES = {
    "np-save": ("np.save(path + '.npy', state)", False),
    "open-write": ("with open(path + '.txt', 'w') as fh:\n                fh.write(repr(state.round(4).tolist()))",
                   False),
    "path-write-text": ("pathlib.Path(path).with_suffix('.txt').write_text(repr(state.round(4).tolist()))",
                        False),
    "makedirs": ("os.makedirs(path, exist_ok=True)", False),
    "torch-save": ("import torch\n            torch.save(torch.as_tensor(state), path + '.pt')", True),
}

for _name, (_write, _torch) in FIT_WRITES.items():
    CASES["trainer-callback-" + _name] = (
        {"fitkit.py": FITKIT.replace("WRITE", _write)}, {}, FIT_MAIN.replace("ROOT", "ckpts"),
        {"train_model": ["local"] * 3}, _torch)

# The folder is a bare name, relative to the working folder.
CASES["trainer-callback-bare-folder"] = (
    {"fitkit.py": FITKIT.replace("WRITE", "os.makedirs(path, exist_ok=True)")}, {},
    FIT_MAIN.replace('os.path.join("ROOT", "run-%d" % run)', '"ckpt-%d" % run'),
    {"train_model": ["local"] * 3}, False)

# A logger holding a bare file name, written in the working folder.
CASES["logger-bare-file-name"] = (
    {"logkit.py": """
        class CsvLogger:
            def __init__(self, log_name):
                self.log_name = log_name

            def log(self, *row):
                with open(self.log_name, "a") as fh:
                    fh.write(",".join(str(v) for v in row) + "\\n")
    """},
    {},
    """
        import numpy as np
        from logkit import CsvLogger
        from tagging import tag

        LOGGER = CsvLogger("log.csv")


        def compute_logged(x):
            tag("compute_logged")
            norm = round(float(np.linalg.norm(x @ x.T)), 4)
            LOGGER.log(x.shape[0], norm)
            return norm


        print([compute_logged(np.arange(6.0).reshape(3, 2) + i) for i in range(3)])
        print(open("log.csv").read())
    """,
    {"compute_logged": ["local"] * 3},
    False,
)

# A torch module of the library's holds the folder it saves into, and a
# logger holding its file: what it holds is behind code of its own.
CASES["torch-module-holds-folder"] = (
    {"netkit.py": """
        import os

        import torch


        class FileLog:
            def __init__(self, filename):
                self.filename = filename

            def write_line(self, text):
                with open(self.filename, "a") as fh:
                    fh.write(text + "\\n")


        class CheckpointedNet(torch.nn.Module):
            def __init__(self, ckpt_dir):
                super().__init__()
                self.ckpt_dir = ckpt_dir
                self.log = FileLog("net-log.txt")

            def end_epoch(self, epoch):
                self.log.write_line("epoch %d" % epoch)
                os.makedirs(self.ckpt_dir, exist_ok=True)
                torch.save(self.state_dict(), os.path.join(self.ckpt_dir, "e%d.pt" % epoch))
    """},
    {"models.py": """
        import torch
        from netkit import CheckpointedNet


        class Net(CheckpointedNet):
            def __init__(self, ckpt_dir):
                super().__init__(ckpt_dir)
                torch.manual_seed(0)
                self.lin = torch.nn.Linear(2, 1)
    """},
    """
        import os

        import torch
        from models import Net
        from tagging import tag


        def train_model(net, x, y):
            tag("train_model")
            opt = torch.optim.SGD(net.parameters(), lr=0.1)
            for epoch in range(2):
                for _ in range(20):
                    opt.zero_grad()
                    loss = ((net.lin(x) - y) ** 2).mean()
                    loss.backward()
                    opt.step()
                net.end_epoch(epoch)
            return round(loss.item(), 4)


        x = torch.arange(12.0).reshape(6, 2) / 10
        for run in range(3):
            print(train_model(Net(os.path.join("ckpt", "run-%d" % run)), x, x.sum(1, keepdim=True) * (run + 1)))
        print(sorted(os.listdir("ckpt")), open("net-log.txt").read())
    """,
    {"train_model": ["local"] * 3},
    True,
)

# A data frame names the file a library's exporter writes it to, in its
# attrs; the call exports through the exporter.
CASES["frame-attrs-name-the-file"] = (
    {"exportkit.py": """
        class Exporter:
            def __init__(self, digits):
                self.digits = digits

            def export(self, frame):
                frame.round(self.digits).to_csv(frame.attrs["target"])
    """},
    {},
    """
        import numpy as np
        import pandas as pd
        from exportkit import Exporter
        from tagging import tag

        EXPORTER = Exporter(3)


        def summarise(df, shift):
            tag("summarise")
            out = df.assign(norm=np.sqrt((df["a"] + shift) ** 2 + df["b"] ** 2))
            EXPORTER.export(out)
            return round(float(out["norm"].sum()), 4)


        FRAME = pd.DataFrame({"a": np.arange(4.0), "b": np.arange(4.0) * 2})
        FRAME.attrs["target"] = "summary.csv"
        print([summarise(FRAME, i) for i in range(3)])
        print(open("summary.csv").read())
    """,
    {"summarise": ["local"] * 3},
    False,
)

# The call is handed the file name itself, and a library's object writes
# by it.
CASES["file-name-argument"] = (
    {"reportkit.py": """
        class Report:
            def __init__(self, digits):
                self.digits = digits

            def write_to(self, target, values):
                with open(target, "w") as fh:
                    fh.write(" ".join(str(round(v, self.digits)) for v in values))
    """},
    {},
    """
        import numpy as np
        from reportkit import Report
        from tagging import tag

        REPORT = Report(3)


        def compute_report(x, target):
            tag("compute_report")
            values = np.linalg.svd(x @ x.T, compute_uv=False).tolist()
            REPORT.write_to(target, values)
            return round(sum(values), 4)


        for i in range(3):
            print(compute_report(np.arange(6.0).reshape(3, 2) + i, "report-%d.txt" % i), open("report-%d.txt" % i).read())
    """,
    {"compute_report": ["local"] * 3},
    False,
)

# Neighbours that only read by the paths they carry, or write to no path
# they carry: they go out.
CASES["dataset-reads-root"] = (
    {"datakit.py": """
        import os

        import numpy as np


        class FolderDataset:
            def __init__(self, root):
                self.root = root
                self.names = sorted(n for n in os.listdir(root) if n.endswith(".npy"))

            def __len__(self):
                return len(self.names)

            def __getitem__(self, i):
                return np.load(os.path.join(self.root, self.names[i]))

            def add(self, name, array):
                np.save(os.path.join(self.root, name), array)
    """},
    {},
    """
        import os

        import numpy as np
        from datakit import FolderDataset
        from tagging import tag


        DATASETS = []


        def compute_total(x):
            tag("compute_total")
            ds = DATASETS[0]
            total = float(np.linalg.norm(x @ x.T))
            for i in range(len(ds)):
                total += float(np.linalg.norm(np.outer(ds[i], ds[i])))
            return round(total, 4)


        os.makedirs("data", exist_ok=True)
        for i in range(3):
            np.save(os.path.join("data", "x%d.npy" % i), np.arange(4.0) + i)
        DATASETS.append(FolderDataset("data"))
        print([compute_total(np.arange(6.0).reshape(3, 2) + i) for i in range(3)])
    """,
    {"compute_total": ["remote"] * 3},
    False,
)

CASES["frame-column-of-paths-read"] = (
    {"readkit.py": """
        import numpy as np


        class Loader:
            def __init__(self, column):
                self.column = column

            def total(self, frame):
                return sum(float(np.load(p).sum()) for p in frame[self.column])

            def save_all(self, frame, arrays):
                for p, a in zip(frame[self.column], arrays):
                    np.save(p, a)
    """},
    {},
    """
        import os

        import numpy as np
        import pandas as pd
        from readkit import Loader
        from tagging import tag

        LOADER = Loader("path")


        def compute_total(frame):
            tag("compute_total")
            return round(LOADER.total(frame) + float(np.linalg.norm(np.outer(frame["w"], frame["w"]))), 4)


        os.makedirs("arrays", exist_ok=True)
        paths = [os.path.join("arrays", "a%d.npy" % i) for i in range(3)]
        for i, p in enumerate(paths):
            np.save(p, np.arange(3.0) * i)
        frame = pd.DataFrame({"path": paths, "w": [1.0, 2.0, 3.0]})
        frame.attrs["source"] = os.path.join("arrays", "index.csv")
        print([compute_total(frame) for _ in range(3)])
    """,
    {"compute_total": ["remote"] * 3},
    False,
)

CASES["holder-writes-to-buffer"] = (
    {"snapkit.py": """
        import io
        import os

        import numpy as np


        class Snapshots:
            def __init__(self, dirpath):
                self.dirpath = dirpath

            def snapshot(self, w):
                buf = io.BytesIO()
                np.save(buf, w)
                return len(buf.getvalue())

            def load(self, name):
                return np.load(os.path.join(self.dirpath, name))
    """},
    {},
    """
        import os

        import numpy as np
        from snapkit import Snapshots
        from tagging import tag

        SNAPS = Snapshots(os.path.join("snaps", "a"))


        def compute_sized(x):
            tag("compute_sized")
            w = np.linalg.norm(x @ x.T, axis=0)
            return [round(float(w.sum()), 4), SNAPS.snapshot(w)]


        print([compute_sized(np.arange(6.0).reshape(3, 2) + i) for i in range(3)])
    """,
    {"compute_sized": ["remote"] * 3},
    False,
)


# A vectorised environment, as a library ships it: each environment steps in
# a worker process of its own, observations come back through shared memory
# (an arena the library sizes through its descriptor, in the machine's
# shared memory or, where that is small, in multiprocessing's temporary
# folder), and a forkserver keeps its socket in that folder for the
# process's life.
VECENV = """
    import multiprocessing as mp
    import multiprocessing.heap

    import numpy as np


    def _worker(index, conn, obs, seed):
        rng = np.random.default_rng(seed)
        while True:
            cmd = conn.recv()
            if cmd is None:
                conn.close()
                return
            obs[index] = float(rng.normal() + cmd)
            conn.send(True)


    class AsyncVectorEnv:
        def __init__(self, n_envs, context, small_shm=False):
            if small_shm:
                multiprocessing.heap.Arena._dir_candidates = []
            ctx = mp.get_context(context)
            self.obs = ctx.Array("d", n_envs)
            self.pipes, self.procs = [], []
            for i in range(n_envs):
                parent, child = ctx.Pipe()
                p = ctx.Process(target=_worker, args=(i, child, self.obs, i), daemon=True)
                p.start()
                child.close()
                self.pipes.append(parent)
                self.procs.append(p)

        def step(self, action):
            for c in self.pipes:
                c.send(action)
            for c in self.pipes:
                c.recv()
            return np.frombuffer(self.obs.get_obj()).copy()

        def close(self):
            for c, p in zip(self.pipes, self.procs):
                c.send(None)
                p.join()
"""

ROLLOUT = """
    import numpy as np
    import vecenv
    from tagging import tag


    def rollout_envs(n_envs, steps):
        tag("rollout_envs")
        env = vecenv.AsyncVectorEnv(n_envs, ARGS)
        total = np.zeros(n_envs)
        for step in range(steps):
            total += env.step(step)
        env.close()
        return total.round(6).tolist()


    if __name__ == "__main__":
        for _ in range(3):
            print(rollout_envs(2, 3))
"""

for _name, _args in (("fork", '"fork"'), ("forkserver", '"forkserver"'), ("small-shm", '"fork", small_shm=True')):
    # What the library does for itself and ends, or keeps to itself, with
    # the run goes out with the call.
    CASES["vector-env-" + _name] = ({"vecenv.py": VECENV}, {}, ROLLOUT.replace("ARGS", _args),
                                    {"rollout_envs": ["remote"] * 3}, False)


# A process the program's own code starts in the call and keeps in a global
# of its module, for its later calls: it cannot come back (a process does not
# travel), so the call stays here.
CASES["process-in-program-global"] = (
    {},
    {"halver.py": """
        import sys
        from subprocess import PIPE, Popen

        import numpy as np
        from tagging import tag

        SERVE = "import sys\\nfor line in sys.stdin:\\n    print(float(line) / 2, flush=True)\\n"
        _WORKERS = []


        def compute_halved(x):
            tag("compute_halved")
            if not _WORKERS:
                _WORKERS.append(Popen([sys.executable, "-c", SERVE], stdin=PIPE, stdout=PIPE, text=True))
            worker = _WORKERS[0]
            worker.stdin.write("%r\\n" % float(np.linalg.norm(np.outer(x, x))))
            worker.stdin.flush()
            return float(worker.stdout.readline())
    """},
    """
        import numpy as np
        import halver

        for n in (4, 5, 6):
            print(halver.compute_halved(np.arange(float(n))))
        print(len(halver._WORKERS))
    """,
    {"compute_halved": ["local"] * 3},
    False,
)


def write_case(folder, name):
    library, modules, main, _, _ = CASES[name]
    folder.mkdir()
    lib = folder / "site"
    write_dist(lib, "vendored", library, top_level=[n[:-3] for n in library])
    for fname, text in dict(modules, **{"tagging.py": TAGGING}).items():
        (folder / fname).write_text(textwrap.dedent(text).lstrip("\n"))
    (folder / "main.py").write_text(with_header(main))
    return {"PYTHONPATH": str(lib)}


def run_script(folder, policy, env):
    """(stdout, [(name, "local" | "remote")] of each tagged call, the rest
    of stderr) of folder/main.py under `policy` (None: without overflow()).
    The program's process is the first that says it is MAIN: a process that
    multiprocessing starts with the "spawn" or "forkserver" method imports
    the main script again, header and all."""
    full = {k: v for k, v in os.environ.items() if k != "OVF"}
    full.update(env)
    if policy:
        full["OVF"] = policy
    proc = subprocess.run([sys.executable, "main.py"], env=full, capture_output=True, text=True, timeout=240,
                          cwd=folder, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr[-3000:]
    main_pid, where, other = None, [], []
    for line in proc.stderr.splitlines():
        parts = line.split()
        if re.fullmatch(r"[MAIN\d\s]*", line):
            # What the header prints, in pieces the processes interleave.
            main_pid = main_pid or (parts[1] if parts[:1] == ["MAIN"] and len(parts) == 2 else None)
        elif parts[:1] == ["PID"]:
            where.append((parts[1], "local" if parts[2] == main_pid else "remote"))
        else:
            other.append(line)
    return proc.stdout, where, other, None


@pytest.fixture(scope="module")
def baselines(tmp_path_factory):
    root = tmp_path_factory.mktemp("decided")
    found = {}

    def get(name):
        if name not in found:
            env = write_case(root / ("plain-" + name), name)
            out, _, other, _ = run_script(root / ("plain-" + name), None, env=env)
            found[name] = (out, other)
        return found[name]

    get.root = root
    return get


# Cases the build does not yet do right, with why: each stays a test of the
# right behaviour and is reported as soon as it passes.
KNOWN_GAPS = {}


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(CASES))
def test_what_the_call_meets_there_is_decided_before_it_goes(request, baselines, name, policy):
    if CASES[name][4]:
        pytest.importorskip("torch")
    if (name, policy) in KNOWN_GAPS:
        request.applymarker(pytest.mark.xfail(strict=True, reason=KNOWN_GAPS[name, policy]))
    expected, expected_other = baselines(name)
    folder = baselines.root / ("%s-%s" % (policy, name))
    env = write_case(folder, name)
    out, where, other, _ = run_script(folder, policy, env=env)
    assert out == expected
    assert other == expected_other
    placed = by_name(where)
    for fn, places in CASES[name][3].items():
        if policy == "auto" and "remote" in places:
            # Heaviness under "auto" is the source heuristics'; what is
            # pinned here is that nothing goes out that cannot come back.
            continue
        assert placed.get(fn) == places, placed


# A model that loads only in the process that built it (a multi-backend
# library's model, whose loading needs the backend that process set up).
UNLOADABLE = {
    "models.py": """
        import os

        import numpy as np


        class Model:
            def __init__(self, units):
                self.units = units
                self.w = np.ones(units)
                self._built_in = os.getpid()

            def __reduce__(self):
                return (_rebuild, (self.units, self.w, self._built_in))

            def value(self):
                return round(float(np.sum(self.w)), 4)


        def _rebuild(units, w, built_in):
            if built_in != os.getpid():
                raise TypeError("Model.__init__() got an unexpected keyword argument 'backend'")
            m = Model.__new__(Model)
            m.units, m.w, m._built_in = units, w, built_in
            return m
    """,
}

# A model that loads anywhere, through a classmethod of its base class bound
# to its own class (as a deep-learning library's models pickle themselves).
CLASS_LOADED = {
    "models.py": """
        import numpy as np


        class Base:
            @classmethod
            def _unpickle(cls, state):
                m = cls.__new__(cls)
                m.units, m.w = state
                return m

            def __reduce__(self):
                return (self._unpickle, ((self.units, self.w),))


        class Model(Base):
            def __init__(self, units):
                self.units = units
                self.w = np.ones(units)

            def value(self):
                return type(self).__name__, round(float(np.sum(self.w)), 4)
    """,
}

# A model that loads anywhere, built as a fresh one first (drawing from the
# global generator) and then given its saved weights.
DRAWS_ON_LOAD = {
    "models.py": """
        import random

        import numpy as np


        class Model:
            def __init__(self, units):
                self.units = units
                self.w = np.ones(units)
                self.noise = [random.random() for _ in range(units)]

            def __reduce__(self):
                return (_rebuild, (self.units, self.w))

            def value(self):
                return round(float(np.sum(self.w)), 4)


        def _rebuild(units, w):
            m = Model(units)
            m.w = w
            return m
    """,
}

BUILDS = """
    import random

    import numpy as np
    from models import Model
    from tagging import tag


    def build_model(units):
        tag("build_model")
        m = Model(units)
        m.w = m.w * np.linalg.norm(np.arange(units))
        return m


    random.seed(5)
    print([build_model(u).value() for u in (2, 3, 4, 5)])
    print(random.random())
"""


# A result that cannot load here is found only when the reply arrives: the
# first call runs again here with one warning that says why, and the
# function stays here after. One that loads comes back, each call run once
# (where the later ones of the quick loop run is the decision's), and
# loading it here leaves the program's global generator as it was.
@pytest.mark.parametrize("library, where, calls, warned", [
    (UNLOADABLE, ["remote", "local", "local", "local", "local"], 5,
     ("result cannot be loaded here", "TypeError", "backend")),
    (CLASS_LOADED, ["remote", "remote"], 4, None),
    (DRAWS_ON_LOAD, ["remote", "remote"], 4, None),
])
def test_a_result_comes_back_where_it_loads_here(tmp_path, library, where, calls, warned):
    folder = tmp_path / "models"
    folder.mkdir()
    write_dist(folder / "site", "modelkit", library, top_level=["models"])
    (folder / "tagging.py").write_text(textwrap.dedent(TAGGING).lstrip("\n"))
    (folder / "main.py").write_text(with_header(BUILDS))
    env = {"PYTHONPATH": str(folder / "site")}
    expected, _, expected_other, _ = run_script(folder, None, env)
    out, seen, other, _ = run_script(folder, "always", env)
    assert out == expected
    placed = by_name(seen)["build_model"]
    assert placed[:len(where)] == where and len(placed) == calls, (placed, other)
    extra = [line for line in other if line not in expected_other]
    if warned is None:
        assert extra == [], other
    else:
        assert len(extra) == 1, other
        assert "build_model()" in extra[0] and all(w in extra[0] for w in warned), extra


# The same with a real multi-backend deep-learning library, where it is
# installed: a model built in a helper comes back and is used here (its
# predictions, then trained here).
KERAS_BUILDS = """
    import keras
    import numpy as np
    from tagging import tag


    def build_model(width, compiled):
        tag("build_model")
        keras.utils.set_random_seed(0)
        model = keras.Sequential([keras.Input((4,)), keras.layers.Dense(width, activation="relu"),
                                  keras.layers.Dense(1)])
        if compiled:
            model.compile(optimizer="adam", loss="mse")
        return model


    x = np.linspace(0, 1, 160, dtype="float32").reshape(40, 4)
    y = x.sum(axis=1, keepdims=True)
    for width in WIDTHS:
        model = build_model(width, COMPILED)
        print(type(model).__name__, model.count_params(), model.built)
        print(np.round(model.predict(x[:4], verbose=0).ravel(), 4).tolist())
        if not COMPILED:
            model.compile(optimizer="adam", loss="mse")
        print([round(v, 4) for v in model.fit(x, y, epochs=2, batch_size=8, verbose=0).history["loss"]])
"""


@pytest.mark.parametrize("compiled, widths", [
    (False, (8,)),
    # Loading a compiled model here, the library warns that its optimizer,
    # not built in the run, has other variables than the one it builds.
    pytest.param(True, (8,), marks=pytest.mark.xfail(strict=True, reason="the library's warning on loading "
                                                                       "the compiled model here")),
    (False, (8, 4)),
])
def test_a_deep_learning_librarys_model_built_in_a_helper_comes_back(tmp_path, monkeypatch, compiled, widths):
    monkeypatch.setenv("KERAS_BACKEND", "torch")
    pytest.importorskip("torch")
    pytest.importorskip("keras")
    folder = tmp_path / "keras_models"
    folder.mkdir()
    (folder / "tagging.py").write_text(textwrap.dedent(TAGGING).lstrip("\n"))
    source = with_header(KERAS_BUILDS).replace("COMPILED", repr(compiled)).replace("WIDTHS", repr(widths))
    (folder / "main.py").write_text(source)
    env = {"KERAS_BACKEND": "torch"}
    expected, _, expected_other, _ = run_script(folder, None, env)
    out, seen, other, _ = run_script(folder, "always", env)
    assert out == expected
    assert by_name(seen)["build_model"] == ["remote"] * len(widths), other
    assert [line for line in other if line not in expected_other] == [], other


# A compiled model of that library passed to a helper that predicts with it
# or trains it, or read by a helper as the program's global: afterwards the
# caller's own model is the one used, trained as a local run trains it. The helpers name the library themselves, so that
# they are found heavy and go out.
KERAS_PASSED = """
    import keras
    import numpy as np
    from tagging import tag


    def predict(model, x):
        tag("predict")
        return keras.ops.convert_to_numpy(model.predict(x, verbose=0))


    def train(model, x, y):
        tag("train")
        keras.utils.set_random_seed(1)
        return model.fit(x, y, epochs=2, batch_size=8, verbose=0).history["loss"]


    def predict_global(x):
        tag("predict_global")
        return keras.ops.convert_to_numpy(model.predict(x, verbose=0))


    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.Input((4,)), keras.layers.Dense(8, activation="relu"), keras.layers.Dense(1)])
    model.compile(optimizer="adam", loss="mse")
    held = model
    x = np.linspace(0, 1, 160, dtype="float32").reshape(40, 4)
    y = x.sum(axis=1, keepdims=True)
    for step in range(2):
        result = HELPER
        print(np.round(np.asarray(result, dtype="float64").ravel(), 4).tolist())
        print(model is held, np.round(model.predict(x[:4], verbose=0).ravel(), 4).tolist())
    print([round(v, 4) for v in model.fit(x, y, epochs=1, batch_size=8, verbose=0).history["loss"]])
"""


# The model pickles as the library's own archive, and its layers, compiled
# loss, loss tracker, optimizer and compiled state live in plain attributes,
# not in torch's submodules or state_dict: no copy of them compares equal to
# another (the library's objects compare by identity) and none has a
# write-back, so no run could bring the model back. The call stays here,
# decided before anything of it is copied: no copy loads the archive, so
# the library does not warn about its optimizer's variables.
@pytest.mark.parametrize("helper, name", [
    ("predict(model, x[:4])", "predict"),
    ("train(model, x, y)", "train"),
    # The model read as the program's global.
    ("predict_global(x[:4])", "predict_global"),
])
def test_a_deep_learning_librarys_compiled_model_passed_to_a_helper(tmp_path, monkeypatch, helper, name):
    monkeypatch.setenv("KERAS_BACKEND", "torch")
    pytest.importorskip("torch")
    pytest.importorskip("keras")
    folder = tmp_path / "keras_passed"
    folder.mkdir()
    (folder / "tagging.py").write_text(textwrap.dedent(TAGGING).lstrip("\n"))
    (folder / "main.py").write_text(with_header(KERAS_PASSED).replace("HELPER", helper))
    env = {"KERAS_BACKEND": "torch"}
    expected, _, expected_other, _ = run_script(folder, None, env)
    out, seen, other, _ = run_script(folder, "always", env)
    assert out == expected, other
    # Each call runs once: where it went, or here, decided before it goes.
    placed = by_name(seen)[name]
    assert len(placed) == 2, (placed, other)
    assert [line for line in other if line not in expected_other] == [], other
