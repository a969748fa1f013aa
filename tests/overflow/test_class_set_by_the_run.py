"""An offloaded call whose objects change class, or whose objects are of a
class the program no longer names, comes back as the local call leaves it.

Torch's lazy layers set their own class (and their parameters') at their
first forward: a helper that runs that forward out there leaves the caller's
layer a materialised one, trained on from there. A script that defines a
class again after making an instance of it (a notebook cell run twice)
still hands that instance to a helper: it comes back as the caller's own
object of its own class, and what the run made of that class is of that
class too.

Each case is a small program run without `overflow()` and under "always"
with the stand-in client; it must print the same, with nothing else on
stderr (no offload warning), and its tagged calls are seen going out, each
once ("PID <name> <pid>" on stderr).
"""

import textwrap

import pytest

pytest.importorskip("torch")

from tests.overflow.test_writeback_reach import TAGGING, program_folders, run_by_name  # noqa: E402

MODULES = {
    "tagging.py": TAGGING,
    "netmod.py": """
        from torch import nn


        class Net(nn.Module):
            def __init__(self):
                super().__init__()
                self.lin = nn.Linear(4, 1)

            def forward(self, x):
                return self.lin(x)
    """,
}

# Helpers of the programs whose model's class the program no longer names.
HELPERS = """

    def train(m, steps):
        tag("train")
        opt = torch.optim.SGD(m.parameters(), lr=0.1)
        for _ in range(steps):
            opt.zero_grad()
            loss = (m(torch.ones(2, 4)) - 1).pow(2).mean()
            loss.backward()
            opt.step()
        return round(loss.item(), 5)


    def twin(m):
        tag("twin")
        return copy.deepcopy(m), float(torch.ones(3) @ torch.ones(3))
"""

SHOW = """
    import torch
    from torch import nn
    from tagging import tag


    def show(m):
        l = m[0]
        return (type(l).__name__, type(l.weight).__name__, tuple(l.weight.shape), l.in_features,
                len(l._forward_pre_hooks), hasattr(l, "_initialize_hook"), round(float(l.weight.detach().sum()), 4))
"""

# name: (the main script's first part, the rest of it, the functions that
# must go out)
PROGRAMS = {
    # A lazy net given to a helper that runs its first forward; trained here
    # afterwards and run out there again.
    "lazy-layer-argument": (SHOW, """

        torch.manual_seed(0)
        net = nn.Sequential(nn.LazyLinear(3), nn.ReLU(), nn.Linear(3, 1))
        w0 = net[0].weight


        def warm_up(m, x):
            tag("warm_up")
            with torch.no_grad():
                return m(x)


        out = warm_up(net, torch.ones(2, 5))
        print(show(net), net[0].weight is w0, round(float(out.sum()), 4))
        opt = torch.optim.SGD(net.parameters(), lr=0.1)
        net(torch.ones(2, 5)).pow(2).mean().backward()
        opt.step()
        print(show(net), round(float(warm_up(net, torch.ones(2, 5)).sum()), 4))
        fresh = nn.Sequential(nn.LazyLinear(3), nn.ReLU(), nn.Linear(3, 1))
        fresh.load_state_dict(net.state_dict())
        print(show(fresh))
    """, {"warm_up"}),
    # A module-level lazy net (a lazy batch norm's buffers too) that the
    # call only reads, and a lazy net a helper takes its first step on with
    # an optimizer it returns.
    "lazy-layer-global-and-step": (SHOW, """

        torch.manual_seed(1)
        gnet = nn.Sequential(nn.LazyLinear(2), nn.LazyBatchNorm1d())


        def warm_global(x):
            tag("warm_global")
            return gnet(x).detach()


        def first_step(m, x):
            tag("first_step")
            opt = torch.optim.SGD(m.parameters(), lr=0.1)
            m(x).pow(2).mean().backward()
            opt.step()
            return opt


        print(round(float(warm_global(torch.randn(4, 3)).sum()), 4), show(gnet), type(gnet[1]).__name__,
              type(gnet[1].running_mean).__name__, tuple(gnet[1].running_mean.shape),
              int(gnet[1].num_batches_tracked))
        net = nn.Sequential(nn.LazyLinear(2))
        opt = first_step(net, torch.ones(3, 4))
        print(show(net), opt.param_groups[0]["params"][0] is net[0].weight)
    """, {"warm_global", "first_step"}),
    # The class of a model defined again after the model was made: trained
    # by a helper twice, and copied by another, the model stays of its own
    # class, and so does the copy.
    "class-defined-again": ("""
        import copy

        import torch
        from torch import nn
        from tagging import tag


        class Net(nn.Module):
            def __init__(self):
                super().__init__()
                self.lin = nn.Linear(4, 1)

            def forward(self, x):
                return self.lin(x)


        torch.manual_seed(0)
        net = Net()
        first = Net


        class Net(nn.Module):
            def __init__(self):
                super().__init__()
                self.lin = nn.Linear(4, 2)

            def forward(self, x):
                return -self.lin(x)
    """, HELPERS + """

    print(train(net, 3), train(net, 2), type(net) is first, isinstance(net, Net),
          round(float(net.lin.weight.detach().sum()), 5))
    t, n = twin(net)
    print(type(t) is first, t is net, round(float(t(torch.ones(1, 4)).detach().sum()), 5), n)
    """, {"train", "twin"}),
    # The module of the model's class reloaded after the model was made.
    "module-reloaded": ("""
        import copy
        import importlib

        import torch
        import netmod
        from tagging import tag

        torch.manual_seed(0)
        net = netmod.Net()
        first = netmod.Net
        importlib.reload(netmod)
    """, HELPERS + """

    print(train(net, 3), type(net) is first, isinstance(net, netmod.Net),
          round(float(net.lin.weight.detach().sum()), 5))
    t, n = twin(net)
    print(type(t) is first, t is net, n)
    """, {"train", "twin"}),
}


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    table = {name: (textwrap.dedent(setup) + textwrap.dedent(main), fns)
             for name, (setup, main, fns) in PROGRAMS.items()}
    return program_folders(tmp_path_factory.mktemp("recast"), MODULES, table,
                           lambda folder, name: run_by_name(folder, None))


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_the_class_comes_back_as_the_local_call_leaves_it(programs, name):
    folder, (expected, expected_where, expected_other) = programs(name)
    out, where, other = run_by_name(folder, "always")
    assert out == expected
    assert other == expected_other
    for fn in PROGRAMS[name][2]:
        assert where.get(fn) == ["remote"] * len(expected_where[fn]), (fn, where)
