"""What an offloaded call hands back holds the caller's own objects wherever
it refers to what travelled with the call: a new object the run made (a
layer over the model's head, a hook over a list it was given), and an entry
the run left in a library's table (a registry naming the model it returns,
or a value of the program the call read).

Each case is a small program of several files (a library installed beside
it, a module of the program's), run without `overflow()` and under
"always" with the stand-in client; it must print the same, with nothing else
on stderr, and its tagged calls are seen going out ("PID <name> <pid>" on
stderr).
"""

import textwrap

import pytest

from tests.overflow.test_library_tables import _library
from tests.overflow.test_writeback_reach import TAGGING, run_by_name, with_header

# A library that keeps what it is given in a registry by name and in a list
# of what it has seen, both read by the program afterwards.
KEEPLIB = _library("keeplib", {
    "__init__.py": """
        _REGISTRY = {}
        _SEEN = []


        def register(name, obj):
            _REGISTRY[name] = obj
            _SEEN.append(obj)
            return obj


        def get(name):
            return _REGISTRY[name]
    """,
})

HEAD = """
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "libs"))
    import numpy as np
    import keeplib
    from tagging import tag
"""

PLAIN = {
    "shapes.py": """
        class Model:
            def __init__(self, w):
                self.w = [w]
    """,
}

NETS = {
    "nets.py": """
        import torch
        from torch import nn


        class Net(nn.Module):
            def __init__(self):
                super().__init__()
                self.body = nn.Linear(4, 4)
                self.head = nn.Linear(4, 1)

            def forward(self, x):
                return self.head(self.body(x))


        class Wrapper:
            def __init__(self, inner):
                self.inner = inner


        def train(params, forward, steps=3):
            opt = torch.optim.SGD(params, lr=0.1)
            for _ in range(steps):
                opt.zero_grad()
                (forward(torch.ones(2, 4)) - 1).pow(2).mean().backward()
                opt.step()


        def fingerprint(m):
            return [round(float(p.detach().sum()), 5) for p in m.parameters()]
    """,
}

TORCH_HEAD = HEAD + """
    import torch
    from torch import nn
    import nets

    torch.manual_seed(0)
"""

# name: (program's modules, the program after its head (TORCH_HEAD where it
# needs torch), {function: where its calls ran}, needs torch)
PROGRAMS = {
    # The registry's entry and the list's are the object the call returns.
    "table-entry-is-the-result": (PLAIN, """
        import shapes


        def build(name):
            tag("build")
            np.zeros(3).sum()
            return keeplib.register(name, shapes.Model(2.0))


        b = build("b")
        b.w.append(3.0)
        print(keeplib.get("b") is b, keeplib._SEEN[-1] is b, keeplib.get("b").w)
    """, {"build": ["remote"]}, False),
    # ... a value of the program the call only read.
    "table-entry-is-a-read-global": (PLAIN, """
        import shapes

        model = shapes.Model(1.0)


        def keep_model():
            tag("keep_model")
            np.zeros(3).sum()
            keeplib.register("model", model)
            return len(keeplib._SEEN)


        print(keep_model())
        model.w.append(5.0)
        print(keeplib.get("model") is model, keeplib.get("model").w)
    """, {"keep_model": ["remote"]}, False),
    # ... a view of an array the call only read, and returns too.
    "table-entry-is-a-view-of-a-read-array": ({}, """
        table = np.arange(12.0).reshape(4, 3)


        def keep_rows(k):
            tag("keep_rows")
            rows = keeplib.register("rows", table[:k])
            return rows, float(rows.sum())


        rows, total = keep_rows(2)
        table[0, 0] = 100.0
        print(total, rows is keeplib.get("rows"), keeplib.get("rows")[0].tolist(), rows[0].tolist())
    """, {"keep_rows": ["remote"]}, False),
    # A new pair the run appends to a list it was given holds the array it
    # was given (and changed): the caller's own.
    "made-in-a-list-over-an-array-argument": ({}, """
        def keep_doubled(found, arr):
            tag("keep_doubled")
            np.multiply(arr, 2, out=arr)
            found.append((arr, "doubled"))
            return len(found)


        arr, found = np.ones(3), []
        print(keep_doubled(found, arr))
        arr[0] = 7.0
        print(found[0][0] is arr, found[0][0].tolist(), arr.tolist())
    """, {"keep_doubled": ["remote"]}, False),
    # A model a helper builds and registers: training the one returned
    # trains the one the registry holds.
    "registry-names-returned-model": (NETS, """
        def build_model(name):
            tag("build_model")
            torch.ones(3).sum()
            return keeplib.register(name, nets.Net())


        m = build_model("net")
        nets.train(m.parameters(), m)
        print(keeplib.get("net") is m, nets.fingerprint(keeplib.get("net")) == nets.fingerprint(m))
    """, {"build_model": ["remote"]}, True),
    # A hook the helper registers over a list it was given, on a model it
    # was given: the forwards here append to the caller's list.
    "hook-over-list-argument": (NETS, """
        model = nets.Net()


        def collect(m, store):
            tag("collect")
            m.body.register_forward_hook(lambda mod, inp, out: store.append(out.shape[0]))
            m(torch.ones(2, 4))
            return len(store)


        store = []
        print(collect(model, store), store)
        with torch.no_grad():
            model(torch.ones(3, 4))
        print(store)
    """, {"collect": ["remote"]}, True),
    # A new layer over the model's head, the model a global the helper
    # reads, or given to it after a step it takes: training the layer trains
    # the model.
    "sequential-over-heads": (NETS, """
        model = nets.Net()


        def add_head():
            tag("add_head")
            torch.ones(3).sum()
            return nn.Sequential(model.head, nn.ReLU())


        def tune_and_add_head(m):
            tag("tune_and_add_head")
            nets.train(m.parameters(), m, steps=1)
            return nn.Sequential(m.head, nn.ReLU())


        for make in (add_head, lambda: tune_and_add_head(model)):
            seq = make()
            nets.train(seq.parameters(), lambda x: seq(model.body(x)))
            print(seq[0] is model.head, nets.fingerprint(model))
    """, {"add_head": ["remote"], "tune_and_add_head": ["remote"]}, True),
    # A new object over an instance argument, and an optimizer over the
    # parameters of a model the helper was given.
    "made-over-argument": (NETS, """
        model = nets.Net()


        def wrap(m):
            tag("wrap")
            torch.ones(3).sum()
            return nets.Wrapper(m), nets.Wrapper(m.body)


        def make_optimizer(m):
            tag("make_optimizer")
            torch.ones(3).sum()
            return torch.optim.SGD(m.parameters(), lr=0.1)


        w, b = wrap(model)
        print(w.inner is model, b.inner is model.body)
        opt = make_optimizer(model)
        for _ in range(3):
            opt.zero_grad()
            (model(torch.ones(2, 4)) - 1).pow(2).mean().backward()
            opt.step()
        print(nets.fingerprint(model))
    """, {"wrap": ["remote"], "make_optimizer": ["remote"]}, True),
    # What a helper sets on a model it was given, holding a list it was
    # given and a list of the program's it reads: the caller's own lists.
    "attributes-on-model-hold-travelled-lists": (NETS, """
        model = nets.Net()
        CALLBACKS = []


        def attach(log, m):
            tag("attach")
            torch.ones(3).sum()
            m.log = log
            m.history = [log, CALLBACKS]
            m.hooks = {"callbacks": CALLBACKS}


        log = []
        attach(log, model)
        log.append(1)
        CALLBACKS.append("cb")
        print(model.log is log, model.history[0] is log, model.history[1] is CALLBACKS)
        print(model.hooks["callbacks"] is CALLBACKS, model.log, model.history)
    """, {"attach": ["remote"]}, True),
    # A new submodule over a list the helper was given: the forwards here
    # append to the caller's list.
    "new-submodule-over-list-argument": ({**NETS, "probes.py": """
        from torch import nn


        class Probe(nn.Module):
            def __init__(self, store):
                super().__init__()
                self.store = store

            def forward(self, x):
                self.store.append(tuple(x.shape))
                return x
    """}, """
        import probes

        model = nets.Net()


        def add_probe(store, m):
            tag("add_probe")
            torch.ones(3).sum()
            m.probe = probes.Probe(store)


        store = []
        add_probe(store, model)
        model.probe(torch.ones(2, 4))
        print(store, model.probe.store is store)
    """, {"add_probe": ["remote"]}, True),
    # An optimizer a helper keeps in the model, over its parameters: the
    # steps here train the caller's model.
    "optimizer-kept-in-model": (NETS, """
        model = nets.Net()


        def prepare(lr, m):
            tag("prepare")
            torch.ones(3).sum()
            m.opt = torch.optim.SGD(m.parameters(), lr=lr)


        prepare(0.1, model)
        for _ in range(3):
            model.opt.zero_grad()
            (model(torch.ones(2, 4)) - 1).pow(2).mean().backward()
            model.opt.step()
        print(nets.fingerprint(model))
        print(all(a is b for a, b in zip(model.opt.param_groups[0]["params"], model.parameters())))
    """, {"prepare": ["remote"]}, True),
    # A new parameter group over a tensor the helper was given: the steps
    # here train the caller's tensor.
    "param-group-over-tensor-argument": (NETS, """
        model = nets.Net()
        opt = torch.optim.SGD(model.parameters(), lr=0.1)


        def add_scale(o, scale):
            tag("add_scale")
            torch.ones(3).sum()
            o.add_param_group({"params": [scale], "lr": 0.5})


        scale = torch.ones(4, requires_grad=True)
        add_scale(opt, scale)
        for _ in range(3):
            opt.zero_grad()
            (model(torch.ones(2, 4) * scale) - 1).pow(2).mean().backward()
            opt.step()
        print(nets.fingerprint(model), [round(float(v), 5) for v in scale.detach()])
        print(opt.param_groups[1]["params"][0] is scale)
    """, {"add_scale": ["remote"]}, True),
    # A frame's attributes given a new dict, and a new column of objects,
    # holding a list the helper was given and one of the program's it
    # reads: the caller's own lists.
    "frame-attrs-and-column-hold-travelled-lists": ({}, """
        import pandas as pd

        SEEN = []


        def annotate(frame, log):
            tag("annotate")
            np.zeros(3).sum()
            frame.attrs = {"log": log, "seen": SEEN}
            frame["ref"] = pd.Series([log, SEEN], index=frame.index, dtype=object)
            return len(frame)


        df, log = pd.DataFrame({"a": [1.0, 2.0]}), []
        print(annotate(df, log))
        log.append("x")
        SEEN.append("y")
        print(df.attrs["log"] is log, df.attrs["seen"] is SEEN, df["ref"][0] is log, df["ref"][1] is SEEN)
        print(df.attrs, df["ref"].tolist())
    """, {"annotate": ["remote"]}, False),
    # A view of a parameter a helper keeps on the model it was given: it
    # follows the caller's parameter as the steps here train it.
    "view-of-a-parameter-kept-on-model": (NETS, """
        model = nets.Net()


        def keep_rows(k, m):
            tag("keep_rows")
            torch.ones(3).sum()
            m.first_rows = m.body.weight.detach()[:k]


        keep_rows(2, model)
        nets.train(model.parameters(), model)
        print(torch.equal(model.first_rows, model.body.weight.detach()[:2]), nets.fingerprint(model))
    """, {"keep_rows": ["remote"]}, True),
}


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_what_comes_back_holds_the_callers_own_objects(tmp_path, name):
    modules, program, expected_where, torch_needed = PROGRAMS[name]
    if torch_needed:
        pytest.importorskip("torch")
    for rel, text in {**KEEPLIB, **modules, "tagging.py": TAGGING}.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(textwrap.dedent(text).lstrip("\n"))
    head = TORCH_HEAD if torch_needed else HEAD
    (tmp_path / "main.py").write_text(with_header(textwrap.dedent(head) + textwrap.dedent(program)))
    expected, _, expected_other = run_by_name(tmp_path, None)
    out, where, other = run_by_name(tmp_path, "always")
    assert out == expected
    assert other == expected_other
    assert where == expected_where
