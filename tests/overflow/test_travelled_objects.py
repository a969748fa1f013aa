"""What travelled with an offloaded call comes back as the caller's own objects.

Each case is a small program of several files (a model module with layers in
submodules, helpers in modules of their own) run without `overflow()` and
under "always" with the stand-in client; it must print the same, and its
heavy calls are seen going out ("PID <name> <pid>" on stderr). A result that
holds objects the call only read (an optimizer over the model's parameters,
a view of an array or a tensor) holds the caller's objects, and what the run
changed in objects that travelled (a list a hook closes over) is in the
caller's objects afterwards, also where no copier of the arguments reaches
it (a model's cached mask, a hook's helper object), arrays and tensors
changed in place included; what the call only read is not refused for a
change it never made. A change that cannot be restored (the caller's array
changed or made read-only while the call was out, two views of one array
changed apart) refuses the result, and the call runs here.
"""


import textwrap

import pytest

pytest.importorskip("torch")

from tests.overflow.test_writeback_reach import TAGGING, program_folders, run_by_name  # noqa: E402

# Beside every main script.
MODULES = {
    "tagging.py": TAGGING,
    "netmod.py": """
        import torch
        from tagging import tag


        class Block(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.inner = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.ReLU())
                self.head = torch.nn.Linear(8, 1)

            def forward(self, x):
                return self.head(self.inner(x))


        class Net(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.body = Block()

            def forward(self, x):
                return self.body(x)

            def configure_optimizers(self, lr):
                tag("configure_optimizers")
                opt = torch.optim.Adam(self.parameters(), lr)
                return opt, torch.optim.lr_scheduler.StepLR(opt, step_size=2, gamma=0.5)
    """,
    "stacked.py": """
        import torch
        from tagging import tag


        class Attention(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.proj = torch.nn.Linear(4, 4)
                self.last = None

            def forward(self, x):
                y = self.proj(x)
                self.last = y.detach()
                self.calls = getattr(self, "calls", 0) + 1
                return y


        class Layer(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.inner = torch.nn.Sequential(Attention(), torch.nn.ReLU(), Attention())

            def forward(self, x):
                return self.inner(x)


        class Stack(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.layers = torch.nn.ModuleList([Layer(), Layer()])

            def forward(self, x):
                for layer in self.layers:
                    x = layer(x)
                return x


        def infer(model, x):
            tag("infer")
            with torch.no_grad():
                return float(model(x).sum())
    """,
    "training.py": """
        def fit(model, opt, sched, x, y):
            for epoch in range(4):
                opt.zero_grad()
                loss = ((model(x) - y) ** 2).mean()
                loss.backward()
                opt.step()
                if sched is not None:
                    sched.step()
                print(epoch, round(loss.item(), 5))
    """,
    "lm.py": """
        import torch


        class Attention(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.proj = torch.nn.Linear(4, 4)

            def forward(self, x):
                attn = torch.softmax(x @ x.t(), dim=-1)
                self.last_attn = attn.detach()
                return attn @ self.proj(x)


        class TinyLM(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.attn = Attention()
                self.head = torch.nn.Linear(4, 1)
                self.src_mask = None

            def forward(self, x):
                if self.src_mask is None or self.src_mask.size(0) != len(x):
                    self.src_mask = torch.triu(torch.ones(len(x), len(x)), diagonal=1)
                return self.head(self.attn(x)) + self.src_mask.sum(dim=1, keepdim=True)


        class GradSaver:
            def __init__(self):
                self.grads = None

            def save(self, module, grad_in, grad_out):
                self.grads = grad_out[0].detach()
    """,
    "helpers.py": """
        import numpy as np
        import torch
        from tagging import tag


        def make_optimizer(model, lr):
            tag("make_optimizer")
            return torch.optim.SGD(model.parameters(), lr)


        def attach_store(model):
            store = []
            model.register_forward_hook(lambda m, i, o: store.append(o.detach()))
            return store


        def get_tags(scaler):
            tag("get_tags")
            return (type(scaler).__name__, scaler.n_features_in_, float(np.round(scaler.mean_.sum(), 5)))


        def split_dataset(ds, n):
            tag("split_dataset")
            return torch.utils.data.Subset(ds, range(n)), torch.utils.data.Subset(ds, range(n, len(ds)))
    """,
    "epochs.py": """
        import torch
        from tagging import tag


        def train_epoch(model, opt, x, y):
            tag("train_epoch")
            opt.zero_grad()
            loss = torch.nn.functional.mse_loss(model(x), y)
            loss.backward()
            opt.step()
            return round(loss.item(), 5)


        def train_scheduled(model, opt, x, y, epochs):
            tag("train_scheduled")
            sched = torch.optim.lr_scheduler.StepLR(opt, step_size=1, gamma=0.5)
            for _ in range(epochs):
                opt.zero_grad()
                torch.nn.functional.mse_loss(model(x), y).backward()
                opt.step()
                sched.step()
            return sched
    """,
    # Hooks on a model holding arrays and tensors deep in what travels with
    # it: in a closure, a default, a dict or a list it closes over, an
    # object a hook's helper object holds. Their own code names no heavy
    # library, so only predict is wrapped.
    "stash.py": """
        import time

        import torch
        from tagging import tag


        def predict(model, x):
            tag("predict")
            with torch.no_grad():
                return model(x)


        def each_output(model, step):
            model.register_forward_hook(lambda m, i, o: step(o.detach()))


        def adding(acc):
            def step(out):
                nonlocal acc
                acc += float(out.sum())
            return step


        def slow_adding(acc):
            def step(out):
                time.sleep(3.0)
                acc[...] += float(out.sum())
            return step


        def counting(seen):
            def step(out, seen=seen):
                seen[0] += 1
            return step


        def scaling(cfg):
            def step(out):
                cfg["w"] *= 2
            return step


        def zeroing(bufs):
            def step(out):
                bufs[0][:] = float(out.sum())
            return step


        def bumping(cfg):
            def step(out):
                cfg.d["t"].add_(out.sum())
            return step


        def through_view(whole, view):
            def step(out):
                view[0] += 1.0
                view[1] += float(out.sum())
            return step


        def through_both(whole, view):
            def step(out):
                whole[1] += 1.0
                view[0] += 1.0
            return step


        class Stats:
            def __init__(self, mean):
                self.mean = mean


        class Recorder:
            def __init__(self, mean):
                self.stats = Stats(mean)

            def record(self, module, inputs, output):
                self.stats.mean += float(output.sum())


        class Config:
            def __init__(self, t):
                self.d = {"t": t}
    """,
    # Results over the memory of what travelled, made by torch or numpy.
    "sharing.py": """
        import numpy as np
        import torch
        from tagging import tag


        class Caching(torch.nn.Linear):
            def forward(self, x):
                self.first_row = self.weight.detach()[0]
                return super().forward(x)


        def compute_weights(model):
            tag("compute_weights")
            with torch.no_grad():
                return model.state_dict()


        def compute_detached(model):
            tag("compute_detached")
            with torch.no_grad():
                return model.head.weight.detach(), model.head.bias.data


        def compute_run(model, x):
            tag("compute_run")
            with torch.no_grad():
                return float(model(x).sum())


        def compute_tensor(a):
            tag("compute_tensor")
            return torch.from_numpy(a)


        def compute_array(t):
            tag("compute_array")
            return t.numpy()


        def compute_real(c):
            tag("compute_real")
            return torch.view_as_real(c)


        def compute_windows(a):
            tag("compute_windows")
            return np.lib.stride_tricks.sliding_window_view(a, 3)
    """,
    # Helpers that rebind what a model's own tables hold.
    "tuning.py": """
        import torch
        import torch.nn.utils.prune
        from tagging import tag


        class Net(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.a = torch.nn.Linear(3, 3)
                self.b = torch.nn.Linear(3, 3)
                self.head = torch.nn.Linear(3, 2)

            def forward(self, x):
                return self.head(self.b(self.a(x)))


        def compute_new_head(n, model):
            tag("compute_new_head")
            torch.manual_seed(1)
            model.head = torch.nn.Linear(3, n)
            return sum(p.numel() for p in model.parameters())


        def compute_other_head(seed, model):
            tag("compute_other_head")
            torch.manual_seed(seed)
            model.head = torch.nn.Sequential(torch.nn.Linear(3, 1), torch.nn.Sigmoid())
            return sum(p.numel() for p in model.parameters())


        def compute_tie(name, model):
            tag("compute_tie")
            with torch.no_grad():
                setattr(model.b, name, model.a.weight)
            return sum(p.numel() for p in model.parameters())


        def compute_untie(name, model):
            tag("compute_untie")
            setattr(model.b, name, torch.nn.Parameter(model.b.weight.detach().clone()))
            return sum(p.numel() for p in model.parameters())


        def compute_prune(model):
            tag("compute_prune")
            torch.nn.utils.prune.l1_unstructured(model.a, "weight", amount=0.5)
            return int((model.a.weight == 0).sum())
    """,
}

# Put before each program of ARRAYS and REFUSED.
ARRAY_SETUP = """
    import threading

    import numpy as np
    import torch
    import stash
    from netmod import Net

    torch.manual_seed(0)
    model = Net()
    x = torch.randn(3, 4)
"""


# name: (main script, functions whose every call goes out)
PROGRAMS = {
    # The optimizer (and its scheduler) a model method returns works on the
    # caller's parameters: the model learns.
    "configure-optimizers": ("""
        import torch
        from netmod import Net
        from training import fit

        torch.manual_seed(0)
        model = Net()
        x, y = torch.randn(16, 4), torch.randn(16, 1)
        opt, sched = model.configure_optimizers(0.05)
        fit(model, opt, sched, x, y)
        print(opt.param_groups[0]["params"][0] is model.body.inner[0].weight, sched.optimizer is opt)
    """, {"configure_optimizers"}),
    # Submodules a few levels down keep what they last saw: their
    # containers name them by texts ("0", "1") that pickling makes one
    # object where the caller has several, and the copies still number as
    # the caller's objects.
    "stacked-caches": ("""
        import torch
        from stacked import Stack, infer

        torch.manual_seed(0)
        model = Stack()
        x = torch.randn(3, 4)
        for _ in range(2):
            print(round(infer(model, x), 4))
        deep = model.layers[1].inner[2]
        print(deep.calls, round(float(deep.last.sum()), 4), model.layers[0].inner[0].calls)
    """, {"infer"}),
    # The same through a helper module's function.
    "make-optimizer": ("""
        import torch
        import helpers
        from netmod import Net
        from training import fit

        torch.manual_seed(0)
        model = Net()
        x, y = torch.randn(16, 4), torch.randn(16, 1)
        opt = helpers.make_optimizer(model, 0.1)
        fit(model, opt, None, x, y)
        print([p is q for p, q in zip(opt.param_groups[0]["params"], model.parameters())])
    """, {"make_optimizer"}),
    # An LR scheduler wraps its optimizer's step to tell whether a step came
    # before its own. The optimizer travels with that wrap, and the caller's
    # scheduler sees the step the run took (no warning that it came first).
    "scheduled-outside": ("""
        import torch
        from epochs import train_epoch
        from netmod import Net

        torch.manual_seed(0)
        model = Net()
        x, y = torch.randn(16, 4), torch.randn(16, 1)
        opt = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
        sched = torch.optim.lr_scheduler.StepLR(opt, step_size=1, gamma=0.5)
        for epoch in range(3):
            print(epoch, train_epoch(model, opt, x, y), sched.get_last_lr())
            sched.step()
        print(opt.param_groups[0]["lr"], round(model.body.head.weight.sum().item(), 5))
    """, {"train_epoch"}),
    # A scheduler made inside the call over the caller's optimizer wraps the
    # caller's step, as made here: the returned scheduler and a later one
    # made here follow the caller's steps.
    "scheduled-inside": ("""
        import torch
        from epochs import train_scheduled
        from netmod import Net

        torch.manual_seed(0)
        model = Net()
        x, y = torch.randn(16, 4), torch.randn(16, 1)
        opt = torch.optim.SGD(model.parameters(), lr=0.1)
        sched = train_scheduled(model, opt, x, y, 2)
        print(sched.optimizer is opt, sched.get_last_lr(), opt.param_groups[0]["lr"])
        opt.step()
        sched.step()
        print(sched.get_last_lr(), round(model.body.head.weight.sum().item(), 5))
        again = torch.optim.lr_scheduler.ExponentialLR(opt, gamma=0.9)
        opt.step()
        again.step()
        print(again.get_last_lr())
    """, {"train_scheduled"}),
    # A view of an argument is a view of the caller's array or tensor:
    # writes through it reach the argument.
    "view": ("""
        import numpy as np
        import torch
        import helpers


        def compute_first_rows(a):
            tag("compute_first_rows")
            return a[: np.minimum(2, len(a))]


        a = np.arange(12.0).reshape(4, 3)
        v = compute_first_rows(a)
        v[0, 0] = 99.0
        print(a[0, 0], v.shape, np.shares_memory(a, v), v.flags.writeable)
        t = torch.arange(6.0).reshape(3, 2)
        r = compute_first_rows(t)
        r[1, 1] = -1.0
        print(t.tolist(), r.shape, r.is_contiguous())
        c = torch.arange(12.0).reshape(3, 4).t()
        w = compute_first_rows(c)
        w[0, 0] = 50.0
        print(c[0, 0].item(), w.stride())
    """, {"compute_first_rows"}),
    # A result (or what the run stores) whose memory lies in what the call
    # was given is a view of the caller's own array or tensor, laid out as
    # the local call lays it out: a state dict, detached tensors, a tensor
    # over an array and the reverse, a real view of complex numbers, a
    # read-only window view; writes through it reach the caller's objects.
    "shared-memory": ("""
        import numpy as np
        import torch
        import sharing

        torch.manual_seed(0)
        model = torch.nn.Sequential()
        model.add_module("body", torch.nn.Linear(4, 3))
        model.add_module("head", sharing.Caching(3, 2))
        sd = sharing.compute_weights(model)
        sd["head.bias"].zero_()
        print(model.head.bias.tolist(), sd["body.weight"].requires_grad)
        w, b = sharing.compute_detached(model)
        w[0, 0] = 5.0
        b += 1.0
        print(model.head.weight[0, 0].item(), model.head.bias.tolist(), w.requires_grad)
        print(round(sharing.compute_run(model, torch.ones(2, 4)), 4))
        model.head.first_row[1] = 3.5
        print(model.head.weight[0, 1].item())
        a = np.arange(6.0)
        t = sharing.compute_tensor(a)
        t[1] = -1.0
        print(a.tolist(), t.dtype)
        u = torch.arange(4.0)
        n = sharing.compute_array(u)
        n[2] = 9.0
        print(u.tolist(), n.flags.writeable)
        c = torch.zeros(3, dtype=torch.complex64)
        r = sharing.compute_real(c)
        r[0, 1] = 2.0
        print(c.tolist(), r.shape, r.stride())
        v = sharing.compute_windows(a)
        print(v.shape, v.strides, v.flags.writeable, np.shares_memory(v, a))
        a[3] = 42.0
        print(v[1].tolist())
    """, {"compute_weights", "compute_detached", "compute_run", "compute_tensor", "compute_array", "compute_real",
          "compute_windows"}),
    # What the run rebound in a model's own tables is bound here as a
    # rebinding: a swapped head is a new object and the old one, shared
    # with a second model and kept in a list, stays as it was; a head of
    # another class; parameters tied (one parameter, trained as one) and
    # untied again; a layer pruned (its weight renamed, a mask buffer and a
    # forward pre-hook added).
    "rebound-tables": ("""
        import torch
        import tuning

        torch.manual_seed(0)
        model = tuning.Net()
        other = tuning.Net()
        other.head = model.head
        old = model.head
        kept = [old]
        print(tuning.compute_new_head(2, model), model.head is old, other.head is old, kept[0] is old)
        print(round(old.weight.sum().item(), 5), round(model.head.weight.sum().item(), 5))
        print(tuning.compute_new_head(1, model), tuple(model.head.weight.shape), round(old.weight.sum().item(), 5))
        print(tuning.compute_other_head(2, model), type(model.head).__name__, round(model(torch.ones(1, 3)).item(), 5))
        print(tuning.compute_tie("weight", model), model.b.weight is model.a.weight, len(list(model.parameters())))
        opt = torch.optim.SGD(model.parameters(), 0.1)
        model(torch.ones(2, 3)).sum().backward()
        opt.step()
        print(round(model.a.weight.sum().item(), 5), model.b.weight is model.a.weight)
        print(tuning.compute_untie("weight", model), model.b.weight is model.a.weight, len(list(model.parameters())))
        print(tuning.compute_prune(model), sorted(n for n, _ in model.a.named_parameters()),
              sorted(n for n, _ in model.a.named_buffers()))
        print(len(model.a._forward_pre_hooks), round(model(torch.ones(1, 3)).item(), 5))
    """, {"compute_new_head", "compute_other_head", "compute_tie", "compute_untie", "compute_prune"}),
    # A forward hook closing over a list made in a helper: what the hook
    # appended where the call ran is in the caller's list.
    "hook-closure": ("""
        import torch
        import helpers
        from netmod import Net


        def predict(model, x):
            tag("predict")
            with torch.no_grad():
                return model(x)


        torch.manual_seed(0)
        model = Net()
        store = helpers.attach_store(model)
        out = predict(model, torch.ones(3, 4))
        print(len(store), [round(float(s.sum()), 5) for s in store], round(float(out.sum()), 5))
        predict(model, torch.zeros(2, 4))
        print(len(store), [tuple(s.shape) for s in store])
    """, {"predict"}),
    # A model that caches a mask in a plain attribute set from None in
    # forward, a submodule keeping its last attention, and a backward hook
    # that is a bound method of a helper object storing on itself: each
    # change comes back, nothing is refused and run twice.
    "cached-attributes": ("""
        import torch
        from epochs import train_epoch
        from lm import GradSaver, TinyLM

        torch.manual_seed(0)
        model = TinyLM()
        saver = GradSaver()
        model.head.register_full_backward_hook(saver.save)
        opt = torch.optim.SGD(model.parameters(), 0.1)
        x, y = torch.randn(5, 4), torch.randn(5, 1)
        print(train_epoch(model, opt, x, y), train_epoch(model, opt, x, y))
        print(tuple(model.src_mask.shape), round(float(model.attn.last_attn.sum()), 4))
        print(round(float(saver.grads.sum()), 5))
    """, {"train_epoch"}),
    # A model keeping arrays of its own (normalisation statistics in a dict,
    # a plain array) that the call only reads: nothing is refused for a
    # change it never made; a call that changes them is kept right.
    "array-attributes": ("""
        import numpy as np
        import torch
        from lm import TinyLM


        def predict(model, x):
            tag("predict")
            with torch.no_grad():
                z = (x - torch.from_numpy(model.stats["mean"])) / torch.from_numpy(model.stats["std"])
                return round(float(model(z).sum()), 4)


        def recalibrate(model, x):
            tag("recalibrate")
            model.stats["mean"] = x.mean(0).numpy()
            model.bias_np += 1.0
            return round(float(model.stats["mean"].sum()), 4)


        torch.manual_seed(0)
        model = TinyLM()
        model.stats = {"mean": np.zeros(4, dtype=np.float32), "std": np.full(4, 2.0, dtype=np.float32),
                       "nan": np.array([np.nan, 1.0])}
        model.bias_np = np.arange(3.0)
        model.every_other = np.arange(8.0)[::2]
        model.names = np.array(["a", None], dtype=object)
        x = torch.randn(5, 4)
        print(predict(model, x), predict(model, x))
        print(recalibrate(model, x), model.stats["mean"].tolist() == x.mean(0).tolist(), model.bias_np.tolist())
        print(predict(model, x))
    """, {"predict"}),
    # Calls that change nothing they are given go out and come back with
    # nothing refused: a read of a fitted scaler, a split of a dataset.
    "read-only": ("""
        import numpy as np
        import torch
        from sklearn.preprocessing import StandardScaler
        import helpers

        scaler = StandardScaler().fit(np.arange(12.0).reshape(4, 3))
        print(helpers.get_tags(scaler))
        ds = torch.utils.data.TensorDataset(torch.arange(10.0).reshape(5, 2), torch.arange(5))
        train, test = helpers.split_dataset(ds, 3)
        print(len(train), len(test), train.dataset is ds, float(test[0][0].sum()))
    """, {"get_tags", "split_dataset"}),
}


# name: main script (after ARRAY_SETUP). An array or tensor the run
# changed in place, deep in what travelled with the call, is the caller's
# own, changed as the local call changes it; both calls go out.
ARRAYS = {
    # A closure over an array that `acc += ...` rebinds to itself.
    "closure-array": """
        acc = np.zeros(3)
        stash.each_output(model, stash.adding(acc))
        stash.predict(model, x)
        stash.predict(model, x * 2)
        print(acc.round(4).tolist())
    """,
    # A default of the hook.
    "default-array": """
        seen = np.zeros(1, dtype=np.int64)
        stash.each_output(model, stash.counting(seen))
        stash.predict(model, x)
        stash.predict(model, x)
        print(seen.tolist())
    """,
    # An array in a dict the hook closes over.
    "dict-of-arrays": """
        cfg = {"w": np.ones(3)}
        w = cfg["w"]
        stash.each_output(model, stash.scaling(cfg))
        stash.predict(model, x)
        stash.predict(model, x)
        print(w.tolist(), cfg["w"] is w)
    """,
    # One of a list of arrays, and the one beside it left alone.
    "list-of-arrays": """
        bufs = [np.ones(3), np.ones(2)]
        first = bufs[0]
        stash.each_output(model, stash.zeroing(bufs))
        stash.predict(model, x)
        print(first.round(4).tolist(), bufs[1].tolist(), bufs[0] is first)
    """,
    # An array an object holds that the hook's helper object holds.
    "attribute-of-attribute": """
        rec = stash.Recorder(np.zeros(2))
        mean = rec.stats.mean
        model.register_forward_hook(rec.record)
        stash.predict(model, x)
        stash.predict(model, x)
        print(mean.round(4).tolist(), rec.stats.mean is mean)
    """,
    # A tensor in a dict of a config object, changed with add_.
    "tensor-in-config": """
        cfg = stash.Config(torch.zeros(3))
        t = cfg.d["t"]
        stash.each_output(model, stash.bumping(cfg))
        stash.predict(model, x)
        stash.predict(model, x)
        print(t.round(decimals=4).tolist(), cfg.d["t"] is t)
    """,
    # A view changed, the array it views travelling too: the caller's
    # array shows the change through its view.
    "view-of-array": """
        a = np.zeros(4)
        stash.each_output(model, stash.through_view(a, a[1:3]))
        stash.predict(model, x)
        print(a.tolist())
    """,
}

# name: main script (after ARRAY_SETUP). What the run changed cannot be
# restored here: the result is refused and the call runs here again, where
# it does what it does without overflow(). The call that changes is the
# second: the first, of a model without hooks, starts the worker, so that
# the second goes out well before a timer of the program changes the
# caller's array while its run sleeps.
REFUSED = {
    # Another thread adds to the caller's array while the call is out.
    "changed-meanwhile": """
        stash.predict(Net(), x)
        acc = np.zeros(3)
        stash.each_output(model, stash.slow_adding(acc))
        timer = threading.Timer(1.0, np.add, (acc, 1.0), {"out": acc})
        timer.start()
        stash.predict(model, x)
        timer.join()
        print(acc.round(4).tolist())
    """,
    # The caller's array is made read-only while the call is out: the run
    # changed its copy, the local call fails to.
    "read-only-meanwhile": """
        stash.predict(Net(), x)
        acc = np.zeros(3)
        stash.each_output(model, stash.slow_adding(acc))
        timer = threading.Timer(1.0, acc.setflags, kwargs={"write": False})
        timer.start()
        try:
            stash.predict(model, x)
        except ValueError as e:
            print("refused:", e)
        timer.join()
        print(acc.tolist())
    """,
    # An array and a view of it travel as two copies, and the run changed
    # both: written back, one would overwrite the other.
    "views-changed-apart": """
        stash.predict(Net(), x)
        a = np.zeros(3)
        stash.each_output(model, stash.through_both(a, a[1:]))
        stash.predict(model, x)
        print(a.tolist())
    """,
}


run = run_by_name


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    table = dict(PROGRAMS)
    table.update({name: (textwrap.dedent(ARRAY_SETUP) + textwrap.dedent(main), {"predict"})
                  for name, main in {**ARRAYS, **REFUSED}.items()})
    return program_folders(tmp_path_factory.mktemp("travelled"), MODULES, table, lambda folder, name: run(folder, None))


@pytest.mark.parametrize("name", list(PROGRAMS) + list(ARRAYS))
def test_travelled_objects_come_back_as_the_callers(programs, name):
    folder, (expected, _, expected_other) = programs(name)
    out, where, other = run(folder, "always")
    assert out == expected
    # Nothing on stderr the program did not print (no fallback, no warning).
    assert other == expected_other
    for fn in PROGRAMS[name][1] if name in PROGRAMS else {"predict"}:
        assert set(where.get(fn, ())) == {"remote"}, (fn, where)


@pytest.mark.parametrize("name", list(REFUSED))
def test_a_change_that_cannot_be_restored_runs_the_call_here(programs, name):
    folder, (expected, _, _) = programs(name)
    out, where, _ = run(folder, "always")
    assert out == expected
    assert where.get("predict") == ["remote", "remote", "local"], where
