"""What an offloaded call only reads of the program (a module-level model,
array or dataset of the main script or of a helper module, a default bound
to one) travels with it as its arguments do: a result that refers to it
holds the caller's own object, and what the run changed in it comes back
into the caller's object.

Each case is a small program of several files run without `overflow()` and
under "always" with the stand-in client; it must print the same, with
nothing else on stderr, and its tagged calls are seen going out ("PID
<name> <pid>" on stderr).
"""

import textwrap

import pytest

from tests.overflow.test_writeback_reach import TAGGING, program_folders, run_by_name, with_header

MODULES = {
    "tagging.py": TAGGING,
    "tables.py": """
        import numpy as np

        TABLE = np.arange(12.0).reshape(4, 3)
    """,
    "wiring.py": """
        import numpy as np
        from tagging import tag


        def add_logger(callbacks, log):
            tag("add_logger")
            np.zeros(3).sum()
            callbacks.append(lambda step: log.append(step))
            return {"log": log}
    """,
    "netmod.py": """
        import torch
        from torch import nn


        class Net(nn.Module):
            def __init__(self):
                super().__init__()
                self.body = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 1))

            def forward(self, x):
                return self.body(x)


        class Rows(torch.utils.data.Dataset):
            def __init__(self):
                self.augment = True
                self.x = torch.arange(8.0)

            def __len__(self):
                return 8

            def __getitem__(self, i):
                return self.x[i] + (100 if self.augment else 0)


        class TinyLM(nn.Module):
            # Caches its mask in a plain attribute, made anew when the
            # length changes.
            def __init__(self):
                super().__init__()
                self.src_mask = None
                self.lin = nn.Linear(4, 1)

            def forward(self, x):
                if self.src_mask is None or self.src_mask.size(0) != len(x):
                    self.src_mask = torch.triu(torch.ones(len(x), len(x)), 1)
                return self.lin(self.src_mask @ x)
    """,
    "helpers.py": """
        import torch
        from netmod import Net

        torch.manual_seed(1)
        GLOBAL_MODEL = Net()


        def attach(model):
            store = []
            model.body[0].register_forward_hook(lambda m, i, o: store.append(o.detach().clone()))
            return store
    """,
}

TORCH_SETUP = """
    import torch
    import helpers
    from netmod import Net, TinyLM
    from tagging import tag

    torch.manual_seed(0)
    model = Net()
    x, y = torch.randn(8, 4), torch.randn(8, 1)


    def train(m, opt, steps):
        losses = []
        for _ in range(steps):
            opt.zero_grad()
            loss = ((m(x) - y) ** 2).mean()
            loss.backward()
            opt.step()
            losses.append(round(loss.item(), 5))
        return losses
"""

# name: (the script's setup, the rest of it, the functions that must go out,
# whether it needs torch)
PROGRAMS = {
    # A view of a module-level array the call only read is a view of the
    # caller's array.
    "global-array-view": ("", """
        import numpy as np
        from tagging import tag

        table = np.arange(12.0).reshape(4, 3)


        def scaled_rows(k):
            tag("scaled_rows")
            return table[:k], float(np.linalg.norm(table[:k]))


        v, n = scaled_rows(2)
        v[0, 0] = 99.0
        print(table[0, 0], np.shares_memory(v, table), v.flags.writeable, round(n, 4))
    """, {"scaled_rows"}, False),
    # A helper given two lists appends to one a callback closing over the
    # other: the callback writes into the caller's list.
    "callback-over-argument": ("", """
        import wiring

        callbacks, log = [], []
        r = wiring.add_logger(callbacks, log)
        for cb in callbacks:
            cb(7)
        print(log, r["log"] is log, len(callbacks))
    """, {"add_logger"}, False),
    # An optimizer made over a global model's parameters (of the main
    # script, of a helper module, or bound as a default) trains that model.
    "global-model-optimizer": (TORCH_SETUP, """

        def make_optimizer(lr=0.05):
            tag("make_optimizer")
            return torch.optim.SGD(model.parameters(), lr=lr)


        def make_helper_optimizer(lr=0.05):
            tag("make_helper_optimizer")
            return torch.optim.SGD(helpers.GLOBAL_MODEL.parameters(), lr=lr)


        def make_default_optimizer(m=model, lr=0.05):
            tag("make_default_optimizer")
            return torch.optim.SGD(m.parameters(), lr=lr)


        for make, m in ((make_optimizer, model), (make_helper_optimizer, helpers.GLOBAL_MODEL),
                        (make_default_optimizer, model)):
            print(make.__name__, train(m, make(), 5))
    """, {"make_optimizer", "make_helper_optimizer", "make_default_optimizer"}, True),
    # A forward hook closing over a list, on a global model the call runs:
    # what it stored is in the caller's list.
    "global-model-hook": (TORCH_SETUP, """
        store = helpers.attach(model)


        def predict(x):
            tag("predict")
            with torch.no_grad():
                return model(x)


        out = predict(torch.ones(3, 4))
        print(len(store), [round(float(s.sum()), 4) for s in store], round(float(out.sum()), 4))
    """, {"predict"}, True),
    # A global model caching a tensor in a plain attribute, made anew when
    # the length changes: the epoch's change comes back as a rebinding, and
    # the epoch runs once.
    # A loader over a global dataset holds the caller's dataset (a later
    # change to it is seen), and freezing a global model's layer that a
    # call returned freezes the model's own.
    "global-dataset-and-layer": (TORCH_SETUP, """
        from torch.utils.data import DataLoader
        from netmod import Rows

        train_ds = Rows()


        def make_loader():
            tag("make_loader")
            return DataLoader(train_ds, batch_size=4)


        def first_layer():
            tag("first_layer")
            return model.body[0]


        loader = make_loader()
        train_ds.augment = False
        print(loader.dataset is train_ds, [b.tolist() for b in loader])
        for p in first_layer().parameters():
            p.requires_grad_(False)
        print([p.requires_grad for p in model.parameters()], train(model, torch.optim.SGD(model.parameters(), 0.1), 3))
    """, {"make_loader"}, True),
    "global-cached-mask": (TORCH_SETUP, """
        lm = TinyLM()
        lopt = torch.optim.SGD(lm.parameters(), lr=0.1)


        def train_lm(n):
            tag("train_lm")
            xs = torch.randn(n, 4)
            lopt.zero_grad()
            loss = lm(xs).pow(2).mean()
            loss.backward()
            lopt.step()
            print("epoch", n, flush=True)
            return round(loss.item(), 4)


        torch.manual_seed(3)
        old = lm.src_mask
        print(train_lm(5), train_lm(5), train_lm(6), tuple(lm.src_mask.shape))
        print(round(float(lm.lin.weight.sum()), 5))
    """, {"train_lm"}, True),
}


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    table = {name: (textwrap.dedent(setup) + textwrap.dedent(main), fns)
             for name, (setup, main, fns, _) in PROGRAMS.items()}
    return program_folders(tmp_path_factory.mktemp("globals"), MODULES, table,
                           lambda folder, name: run_by_name(folder, None))


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_what_the_call_reads_comes_back_as_the_callers(programs, name):
    if PROGRAMS[name][3]:
        pytest.importorskip("torch")
    folder, (expected, _, expected_other) = programs(name)
    out, where, other = run_by_name(folder, "always")
    assert out == expected
    assert other == expected_other
    for fn in PROGRAMS[name][2]:
        assert set(where.get(fn, ())) == {"remote"}, (fn, where)


# An installed library (a folder on the path with its distribution's
# record) whose seeding helper sets environment variables that the program
# reads after the call (as data-loader workers read the hash seed).
SEEDLIB = {
    "libs/seedlib/__init__.py": """
        import os
        import random


        def seed_everything(seed):
            os.environ["PYTHONHASHSEED"] = str(seed)
            os.environ["SEEDLIB_SEED"] = str(seed)
            os.environ.pop("SEEDLIB_OLD", None)
            random.seed(seed)
            return seed
    """,
    "libs/seedlib-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: seedlib\nVersion: 1.0\n",
    "libs/seedlib-1.0.dist-info/RECORD": "seedlib/__init__.py,,\nseedlib-1.0.dist-info/METADATA,,\n"
                                         "seedlib-1.0.dist-info/RECORD,,\n",
}

SEEDED = """
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "libs"))
    import numpy as np
    import seedlib
    from tagging import tag

    os.environ["SEEDLIB_OLD"] = "1"


    def prepare(x):
        tag("prepare")
        seedlib.seed_everything(7)
        return float(np.sum(x))


    print(prepare(np.ones(3)), os.environ.get("SEEDLIB_SEED"), os.environ.get("PYTHONHASHSEED"),
          os.environ.get("SEEDLIB_OLD"))
"""


def test_environment_a_library_sets_in_the_call_is_set_here(tmp_path):
    for rel, text in {**SEEDLIB, "tagging.py": TAGGING}.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(textwrap.dedent(text).lstrip("\n"))
    (tmp_path / "main.py").write_text(with_header(SEEDED))
    expected, _, expected_other = run_by_name(tmp_path, None)
    out, where, other = run_by_name(tmp_path, "always")
    assert out == expected
    assert other == expected_other
    assert where.get("prepare") == ["remote"], where
