"""A torch module or tensor that an offloaded call changes comes back whole.

Each program runs without `overflow()` and under "always" and "auto", and must
print the same: training flags set by `eval()`, gradients left by `backward()`
(accumulated onto the caller's, or on an input that asked for them), hooks
registered and attributes set inside the call, on an argument and on a
module-level model alike. A change that no write-back can carry keeps the call
here, with the same output. The programs report on stderr where each call ran
(see test_writeback_reach).
"""

import copy

import pytest

from .test_writeback_reach import program_cache, run_program

torch = pytest.importorskip("torch")

import kestrin.overflow as ov  # noqa: E402

NET = """

class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.body = make_model()
        self.epochs_seen = 0
        self.history = []

    def forward(self, x):
        return self.body(x)

    def count_epoch(self, value):
        self.epochs_seen += 1
        self.history.append(value)

    def remember(self, rows):
        self.last_rows = {"sums": rows}
"""

MODELS = """
import torch

torch.manual_seed(0)


def make_model():
    return torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ReLU(), torch.nn.Dropout(0.5),
                               torch.nn.Linear(16, 1))

"""

EVAL_MODE = MODELS + """

MODEL = make_model()
X = torch.randn(4, 8)


def evaluate(model, x):
    tag("evaluate")
    model.eval()
    with torch.no_grad():
        return round(float(model(x).sum()), 5)


def evaluate_global(x):
    tag("evaluate_global")
    MODEL.eval()
    with torch.no_grad():
        return round(float(MODEL(x).sum()), 5)


def _main():
    model = make_model()
    print(evaluate(model, X), model.training, [m.training for m in model])
    # Later predictions: with dropout only if the model were left training.
    with torch.no_grad():
        print([round(float(model(X).sum()), 5) for _ in range(3)])
    print(evaluate_global(X), MODEL.training, [m.training for m in MODEL])
    with torch.no_grad():
        print([round(float(MODEL(X).sum()), 5) for _ in range(3)])


_main()
"""

GRADIENTS = MODELS + """

X = torch.randn(32, 8)
Y = torch.randn(32, 1)
GLOBAL = make_model()


def train_microbatch(model, xb, yb):
    tag("train_microbatch")
    loss = torch.nn.functional.mse_loss(model(xb), yb)
    loss.backward()
    return round(loss.item(), 4)


def train_global_microbatch(xb, yb):
    tag("train_global_microbatch")
    loss = torch.nn.functional.mse_loss(GLOBAL(xb), yb)
    loss.backward()
    return round(loss.item(), 4)


def _main():
    for model, step in ((make_model(), None), (GLOBAL, "global")):
        model.eval()  # no dropout: the losses depend on the weights alone
        opt = torch.optim.SGD(model.parameters(), lr=0.05)
        losses = []
        for epoch in range(4):
            total = 0.0
            for i in range(0, 32, 8):
                if step is None:
                    total += train_microbatch(model, X[i:i + 8], Y[i:i + 8])
                else:
                    total += train_global_microbatch(X[i:i + 8], Y[i:i + 8])
            opt.step()
            opt.zero_grad()
            losses.append(round(total / 4, 4))
        print("losses", losses)


_main()
"""

INPUT_GRADIENTS = MODELS + """

def compute_input_saliency(model, x):
    tag("compute_input_saliency")
    x.requires_grad_()
    model(x).sum().backward()
    return bool(torch.any(x.grad != 0))


def _main():
    x = torch.randn(3, 8)
    model = make_model().eval()
    print(compute_input_saliency(model, x), x.requires_grad, x.grad is not None)
    print(round(float(x.grad.sum()), 4), [p.grad is not None for p in model.parameters()])


_main()
"""

HOOKS_AND_ATTRIBUTES = MODELS + """

X = torch.randn(4, 8)


# A hook that changes what the module gives: registered where the call ran,
# it must be the caller's hook afterwards. (One that records into a list of
# the module would keep the call here by the name rule.)
def halve_output(module, inputs, output):
    return output * 0.5


def train_epoch(model, x):
    tag("train_epoch")
    with torch.no_grad():
        model.count_epoch(round(float(model(x).sum()), 3))
    return model.epochs_seen


def compute_with_probe(model, x):
    tag("compute_with_probe")
    model.body[0].register_forward_hook(halve_output)
    with torch.no_grad():
        return round(float(model(x).sum()), 3)


def forward_unhooked(model, x):
    tag("forward_unhooked")
    for m in model.modules():
        m._forward_hooks.clear()
    with torch.no_grad():
        return round(float(model(x).sum()), 3)


""" + NET + """

def _main():
    model = Net().eval()
    print([train_epoch(model, X) for _ in range(3)], model.epochs_seen, model.history)
    print(compute_with_probe(model, X), len(model.body[0]._forward_hooks))
    with torch.no_grad():
        print(round(float(model(X).sum()), 3))
    print(forward_unhooked(model, X), len(model.body[0]._forward_hooks))
    with torch.no_grad():
        print(round(float(model(X).sum()), 3))


_main()
"""

NOT_CARRIED = MODELS + """

X = torch.randn(4, 8)


def evaluate_keeping_rows(model, x):
    tag("evaluate_keeping_rows")
    model.eval()
    with torch.no_grad():
        out = model(x)
    # A dict holding a list: comes back as what travelled and changed.
    model.remember(out.sum(dim=1).round(decimals=3).tolist())
    return round(float(out.sum()), 3)


""" + NET + """

def _main():
    model = Net()
    print(evaluate_keeping_rows(model, X), model.training, model.last_rows)
    print(evaluate_keeping_rows(model, X), model.training, model.last_rows)


_main()
"""

HOOKED_TENSOR = MODELS + """

def train_clipped(model, x):
    tag("train_clipped")
    model(x).sum().backward()
    return round(float(torch.max(model[0].weight.grad.abs())), 4)


def _main():
    model = make_model().eval()
    # A backward hook cannot travel with its tensor: the call stays here.
    model[0].weight.register_hook(lambda g: g.clamp(-0.01, 0.01))
    print(train_clipped(model, torch.randn(4, 8)))


_main()
"""

CONVERTED = """
import torch

torch.manual_seed(0)

X = torch.randn(4, 8)
Y = torch.randn(4, 1)


def make_model():
    return torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.BatchNorm1d(16), torch.nn.ReLU(),
                               torch.nn.Linear(16, 1))


GLOBAL = make_model()


def predict64(model, x):
    tag("predict64")
    model.to(torch.float64)
    model.eval()
    with torch.no_grad():
        return round(float(model(x.double()).sum()), 5)


def predict_global_double(x):
    tag("predict_global_double")
    GLOBAL.double().eval()
    with torch.no_grad():
        return round(float(GLOBAL(x.double()).sum()), 5)


def shrink(model, x):
    tag("shrink")
    model.half().eval()
    with torch.no_grad():
        return round(float(model(x.half()).sum()), 2)


def train_double(model, opt, x, y):
    tag("train_double")
    model.double()
    for _ in range(3):
        opt.zero_grad()
        loss = torch.nn.functional.mse_loss(model(x.double()), y.double())
        loss.backward()
        opt.step()
    return round(loss.item(), 5)


def describe(model):
    return [str(v.dtype) for v in model.state_dict().values()]


def _main():
    model = make_model()
    weight, mean = model[0].weight, model[1].running_mean
    print(predict64(model, X), describe(model), model[0].weight is weight, model[1].running_mean is mean)
    # The next float64 call here takes the converted model.
    with torch.no_grad():
        print(round(float(model(X.double()).sum()), 5))
    print(predict_global_double(X), describe(GLOBAL))
    with torch.no_grad():
        print(round(float(GLOBAL(X.double()).sum()), 5))
    half = make_model()
    print(shrink(half, X), describe(half), [round(float(p.float().sum()), 2) for p in half.parameters()])
    # An optimizer over parameters that the call converted: its moments
    # follow them, and a step here goes on in float64.
    model = make_model()
    opt = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
    print(train_double(model, opt, X, Y), describe(model),
          [str(v["momentum_buffer"].dtype) for v in opt.state.values()])
    opt.zero_grad()
    loss = torch.nn.functional.mse_loss(model(X.double()), Y.double())
    loss.backward()
    opt.step()
    print(round(loss.item(), 5), round(float(sum(p.sum() for p in model.parameters())), 5))


_main()
"""

# An RNN keeps lists of its own weights and weak references to them,
# rebuilt whenever it is unpickled: changing the weights changes neither.
RECURRENT = """
import torch

torch.manual_seed(0)


class Tagger(torch.nn.Module):
    def __init__(self, cell):
        super().__init__()
        self.rnn = cell(6, 5, batch_first=True)
        self.out = torch.nn.Linear(5, 2)

    def forward(self, x):
        return self.out(self.rnn(x)[0])


def init_weights(model):
    tag("init_weights")
    for name, p in model.rnn.named_parameters():
        if "weight" in name:
            torch.nn.init.orthogonal_(p)
        else:
            torch.nn.init.zeros_(p)
    torch.nn.init.xavier_uniform_(model.out.weight)


def to_double(model):
    tag("to_double")
    model.double()
    return model.rnn.weight_ih_l0.dtype == torch.float64


def _main():
    for cell in (torch.nn.LSTM, torch.nn.GRU, torch.nn.RNN):
        model = Tagger(cell)
        init_weights(model)
        with torch.no_grad():
            print(cell.__name__, round(float(model(torch.ones(2, 3, 6)).sum()), 5))
        print(to_double(model))
        with torch.no_grad():
            print(round(float(model(torch.ones(2, 3, 6, dtype=torch.float64)).sum()), 5))


_main()
"""

# A parameter the call replaced by a new one: the caller's model holds the
# new one, and an optimizer made before holds the old one, untouched.
REPLACED = """
import torch

torch.manual_seed(0)

X = torch.randn(4, 8)


def make_model():
    return torch.nn.Sequential(torch.nn.Linear(8, 4), torch.nn.ReLU(), torch.nn.Linear(4, 1))


def reinit_first(model, x):
    tag("reinit_first")
    layer = model[0]
    layer.weight = torch.nn.Parameter(torch.full((4, 8), 0.1))
    with torch.no_grad():
        return round(float(model(x).sum()), 5)


GLOBAL = make_model()


def reinit_global(x):
    tag("reinit_global")
    return reinit_first(GLOBAL, x)


def _main():
    model = make_model()
    for call in (lambda: reinit_first(model, X), lambda: reinit_global(X)):
        old = model[0].weight
        opt = torch.optim.SGD(model.parameters(), lr=0.5)
        print(call(), model[0].weight is old, round(float(model[0].weight.sum()), 4))
        model(X).pow(2).sum().backward()
        opt.step()
        print(round(float(model[0].weight.sum()), 4), round(float(old.sum()), 4), old.grad is None)
        model = GLOBAL


_main()
"""

PROGRAMS = {
    # name: (source, functions that must run remotely, functions that must run here)
    "eval-mode": (EVAL_MODE, {"evaluate", "evaluate_global"}, set()),
    # Calls in a tight loop stay here once the loop is hot: some go out.
    "gradients": (GRADIENTS, {"train_microbatch?", "train_global_microbatch?"}, set()),
    "input-gradients": (INPUT_GRADIENTS, {"compute_input_saliency"}, set()),
    "hooks-and-attributes": (HOOKS_AND_ATTRIBUTES, {"train_epoch", "compute_with_probe", "forward_unhooked"}, set()),
    "not-carried": (NOT_CARRIED, {"evaluate_keeping_rows"}, set()),
    "hooked-tensor": (HOOKED_TENSOR, set(), {"train_clipped"}),
    # "!": sent under "always"; "auto" may keep a cheap call here.
    "converted": (CONVERTED, {"predict64", "predict_global_double", "shrink!", "train_double"}, set()),
    "recurrent": (RECURRENT, {"init_weights!", "to_double!"}, set()),
    "replaced": (REPLACED, {"reinit_first!", "reinit_global!"}, set()),
}


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return program_cache(tmp_path_factory.mktemp("torch_programs"), PROGRAMS)


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(PROGRAMS))
def test_program_prints_the_same_with_overflow(programs, name, policy):
    path, expected = programs(name)
    _, remote, local = PROGRAMS[name]
    out, where = run_program(path, policy)
    assert out == expected
    for fn in remote:
        if fn.endswith("?"):
            assert "remote" in where.get(fn[:-1], ()), (fn, where)
        elif fn.endswith("!"):
            # "auto" may judge the call too cheap to send.
            assert policy == "auto" or where.get(fn[:-1]) == {"remote"}, (fn, where)
        else:
            assert where.get(fn) == {"remote"}, (fn, where)
    for fn in local:
        assert "local" in where.get(fn, ()), (fn, where)


# ---------------------------------------------------------------------------
# The copiers, called as the write-back calls them
# ---------------------------------------------------------------------------

def _net():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Dropout(0.1))


def _remote_of(net, change):
    # What comes back: a pickled copy (gradients travel beside it), changed.
    remote = copy.deepcopy(net)
    for p, q in zip(net.parameters(), remote.parameters()):
        q.grad = None if p.grad is None else p.grad.clone()
    change(remote)
    return remote


def _backward(m):
    m(torch.ones(1, 2)).sum().backward()


@pytest.mark.parametrize("change, check", [
    (lambda m: m.eval(), lambda m, r: (m.training, m[0].training, m[1].training) == (False, False, False)),
    (_backward, lambda m, r: m[0].weight.grad is not None and torch.equal(m[0].weight.grad, r[0].weight.grad)),
    (lambda m: m[0].weight.requires_grad_(False), lambda m, r: not m[0].weight.requires_grad),
    (lambda m: setattr(m, "epochs", 3), lambda m, r: m.epochs == 3),
], ids=["training", "grad", "requires_grad", "attribute"])
def test_module_write_back_carries_more_than_its_state_dict(make_monitor, change, check):
    m = make_monitor()
    net = _net()
    sent = _remote_of(net, lambda r: None)
    remote = _remote_of(net, change)
    weight = net[0].weight
    m._apply_writeback((net,), {}, (remote,), {}, sent={id(net): sent})
    assert check(net, remote) and net[0].weight is weight


def test_a_module_change_no_copier_carries_refuses_before_touching(make_monitor):
    m = make_monitor()
    net = _net()
    items = [1, 2]
    sent_net, sent_items = _remote_of(net, lambda r: None), list(items)

    def change(r):
        r.eval()
        r.rows = {"a": [1]}
    remote = _remote_of(net, change)
    with pytest.raises(ov._StateSyncError):
        m._apply_writeback((items, net), {}, ([1, 2, 3], remote), {}, sent={id(items): sent_items, id(net): sent_net})
    assert net.training and not hasattr(net, "rows") and items == [1, 2]


def test_tensor_write_back_carries_its_gradient(make_monitor):
    m = make_monitor()
    x = torch.zeros(3)
    sent = x.clone()
    remote = x.clone().requires_grad_()
    remote.grad = torch.ones(3)
    m._apply_writeback((x,), {}, (remote,), {}, sent={id(x): sent})
    assert x.requires_grad and x.grad.tolist() == [1.0, 1.0, 1.0]


def _bn_net():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.BatchNorm1d(3))


def _reshape_weight(m):
    with torch.no_grad():
        m[0].weight.data = torch.zeros(3, 2, dtype=torch.float64)


@pytest.mark.parametrize("change", [
    lambda m: m.to(torch.float64),
    lambda m: m.double(),
    lambda m: m.half(),
    lambda m: m[1].to(torch.float64),  # buffers and parameters of one submodule
    _reshape_weight,
], ids=["to-float64", "double", "half", "submodule", "parameter-data"])
@pytest.mark.parametrize("with_sent", [True, False])
def test_a_converted_module_takes_the_run_s_tensors_whole(make_monitor, change, with_sent):
    m = make_monitor()
    net = _bn_net()
    net(torch.randn(4, 2)).sum().backward()
    params = list(net.parameters())
    expected = _remote_of(net, change)
    remote = _remote_of(net, change)
    sent = {id(net): _remote_of(net, lambda r: None)} if with_sent else None
    m._apply_writeback((net,), {}, (remote,), {}, sent=sent)
    got, want = net.state_dict(), expected.state_dict()
    assert [(k, v.dtype, tuple(v.shape)) for k, v in got.items()] == \
        [(k, v.dtype, tuple(v.shape)) for k, v in want.items()]
    assert all(torch.equal(got[k], want[k]) for k in want)
    # As a local .to() leaves it: the same parameters, their gradients
    # converted with them.
    assert list(net.parameters()) == params and all(a is b for a, b in zip(net.parameters(), params))
    for p, q in zip(net.parameters(), expected.parameters()):
        assert (p.grad is None) == (q.grad is None)
        assert p.grad is None or (p.grad.dtype == q.grad.dtype and torch.equal(p.grad, q.grad))


def test_a_converted_module_is_put_back_when_a_later_step_refuses(make_monitor):
    m = make_monitor()
    net = _bn_net()
    before = copy.deepcopy(net.state_dict())
    items = {"a": 1}
    remote = _remote_of(net, lambda r: r.double())
    with pytest.raises(ov._StateSyncError):
        m._apply_writeback((net, items), {}, (remote, [1]), {},
                           sent={id(net): _remote_of(net, lambda r: None), id(items): dict(items)})
    after = net.state_dict()
    assert [(k, v.dtype) for k, v in after.items()] == [(k, v.dtype) for k, v in before.items()]
    assert all(torch.equal(after[k], before[k]) for k in before)


@pytest.mark.parametrize("cell", [torch.nn.LSTM, torch.nn.GRU, torch.nn.RNN])
@pytest.mark.parametrize("change", [
    lambda r: [torch.nn.init.zeros_(p) for p in r.parameters()],
    lambda r: r.double(),
    lambda r: None,
], ids=["weights", "double", "nothing"])
def test_an_rnn_s_own_weight_lists_are_no_change(make_monitor, cell, change):
    m = make_monitor()
    torch.manual_seed(0)
    net = cell(3, 2)
    remote = _remote_of(net, change)
    expected = _remote_of(net, change)
    m._apply_writeback((net,), {}, (remote,), {}, sent={id(net): _remote_of(net, lambda r: None)})
    x = torch.ones(1, 1, 3, dtype=expected.weight_ih_l0.dtype)
    with torch.no_grad():
        assert torch.equal(net(x)[0], expected(x)[0])
    assert all(a is b for a, b in zip(net._flat_weights, net.parameters()))


def test_a_weight_list_holding_another_tensor_is_still_a_change(make_monitor):
    # Only the module's own tensors are their places: a list of other
    # tensors that the call changed is a change no copier carries.
    m = make_monitor()
    net = _net()
    net.extra = [torch.zeros(2)]

    def change(r):
        r.extra[0] += 1
    remote = _remote_of(net, change)
    with pytest.raises(ov._StateSyncError):
        m._apply_writeback((net,), {}, (remote,), {}, sent={id(net): _remote_of(net, lambda r: None)})
    assert net.extra[0].tolist() == [0.0, 0.0]


def _train_double(pair):
    net, opt = pair
    net.double()
    for _ in range(2):
        opt.zero_grad()
        net(torch.ones(4, 2, dtype=torch.float64)).pow(2).sum().backward()
        opt.step()


@pytest.mark.parametrize("order", ["module-first", "optimizer-first"])
def test_an_optimizer_over_converted_parameters_follows_them(make_monitor, order):
    # The module and its optimizer travel together; whichever is written
    # back first, the caller's pair is left as the run left its own.
    m = make_monitor()
    net = _bn_net()
    opt = torch.optim.SGD(net.parameters(), lr=0.1, momentum=0.9)
    sent = copy.deepcopy((net, opt))
    remote = copy.deepcopy((net, opt))
    expected = copy.deepcopy((net, opt))
    _train_double(remote)
    _train_double(expected)
    pairs = [(net, remote[0], sent[0]), (opt, remote[1], sent[1])]
    if order == "optimizer-first":
        pairs.reverse()
    m._apply_writeback(tuple(p[0] for p in pairs), {}, tuple(p[1] for p in pairs), {},
                       sent={id(p[0]): p[2] for p in pairs})
    assert all(a is b for a, b in zip(opt.param_groups[0]["params"], net.parameters()))
    for p, q in zip(net.parameters(), expected[0].parameters()):
        assert p.dtype == torch.float64 and torch.equal(p, q)
    assert [v["momentum_buffer"].dtype for v in opt.state.values()] == [torch.float64] * len(opt.state)
    # A step here goes on as it would after a local run.
    for pair in ((net, opt), expected):
        _train_double(pair)
    assert all(torch.equal(p, q) for p, q in zip(net.parameters(), expected[0].parameters()))
