"""The offload feature used as a program would use it, with the real CPU
torch and numpy: calls travel through the stand-in client's worker process
and their effects are compared with a plain local run."""

import hashlib
import os
import types

import numpy as np
import pytest

import kestrin.overflow as ko
from kestrin.client import Orrisk

from .wraphelpers import write_module


def _torch():
    return pytest.importorskip("torch")


@pytest.fixture
def clients(monkeypatch):
    """Every stand-in client the monitors build, to read their runs."""
    made = []
    monkeypatch.setattr(Orrisk, "instances", made)
    return made


def _runs(clients):
    return [run for client in clients for run in client.runs]


@pytest.fixture
def monitored(tmp_path):
    """start(source, policy) -> (module, monitor): the module's functions and
    classes wrapped by a running monitor that offloads through the stand-in
    client; stopped again after the test."""
    started = []

    def start(source, policy="always"):
        mod = write_module(tmp_path, source)
        mon = ko._OverflowMonitor(policy=policy, verbose=False)
        frame = types.SimpleNamespace(f_globals=vars(mod), f_code=types.SimpleNamespace(co_filename=mod.__file__))
        mon.start(frame)
        started.append(mon)
        return mod, mon

    yield start
    for mon in started:
        mon.stop()


def _digest(value, h=None):
    """SHA-256 over a state dict's structure and every tensor's bytes."""
    torch = _torch()
    top = h is None
    h = h or hashlib.sha256()
    if isinstance(value, torch.Tensor):
        t = value.detach().cpu().contiguous()
        h.update(repr((str(t.dtype), tuple(t.shape))).encode())
        h.update(t.numpy().tobytes())
    elif isinstance(value, dict):
        for key in sorted(value, key=repr):
            h.update(repr(key).encode())
            _digest(value[key], h)
    elif isinstance(value, (list, tuple)):
        h.update(b"[%d" % len(value))
        for item in value:
            _digest(item, h)
    else:
        h.update(repr(value).encode())
    return h.hexdigest() if top else None


def _batches(torch, n=3):
    g = torch.Generator().manual_seed(7)
    return [(torch.randn(8, 4, generator=g), torch.randn(8, 1, generator=g)) for _ in range(n)]


# ---------------------------------------------------------------------------
# Training steps that run their own backward and optimizer step remotely
# ---------------------------------------------------------------------------

TRAINING = """
import torch
import torch.nn.functional as F


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = torch.nn.Linear(4, 8)
        self.bn = torch.nn.BatchNorm1d(8)
        self.fc2 = torch.nn.Linear(8, 1)

    def forward(self, x):
        return self.fc2(torch.relu(self.bn(self.fc1(x))))


def train_step(model, optimizer, x, y):
    optimizer.zero_grad()
    loss = F.mse_loss(model(x), y)
    loss.backward()
    optimizer.step()
    return loss.item()


class Trainer:
    def __init__(self, seed):
        torch.manual_seed(seed)
        self.model = Net()
        self.optimizer = torch.optim.Adam(self.model.parameters(), lr=0.01)
        self.history = []

    def train_batch(self, x, y):
        self.optimizer.zero_grad()
        loss = F.mse_loss(self.model(x), y)
        loss.backward()
        self.optimizer.step()
        self.history.append(loss.item())
        return loss.item()
"""


def _local_function_steps(mod, torch, batches):
    torch.manual_seed(3)
    model = mod.Net()
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    losses = [mod.train_step(model, optimizer, x, y) for x, y in batches]
    return losses, _digest(model.state_dict()), _digest(optimizer.state_dict())


def test_training_step_in_function_form_matches_a_local_run(monitored, clients, tmp_path):
    torch = _torch()
    batches = _batches(torch)
    plain = write_module(tmp_path, TRAINING)
    expected = _local_function_steps(plain, torch, batches)

    mod, mon = monitored(TRAINING)
    torch.manual_seed(3)
    model = mod.Net()
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    weight = model.fc1.weight
    losses = [mod.train_step(model, optimizer, x, y) for x, y in batches]

    assert [r.name for r in _runs(clients)] == ["envelope"] * 3 and all(r.ok for r in _runs(clients))
    assert (losses, _digest(model.state_dict()), _digest(optimizer.state_dict())) == expected
    assert model.fc1.weight is weight  # written back in place
    assert int(model.bn.num_batches_tracked) == 3


def test_training_step_in_method_form_matches_a_local_run(monitored, clients, tmp_path):
    # The optimizer and the loss history live on the receiver. (Until a
    # method stays wrapped across a round trip, only the first call of an
    # instance is sure to travel; the state must match either way.)
    torch = _torch()
    batches = _batches(torch)
    plain = write_module(tmp_path, TRAINING)
    local = plain.Trainer(seed=5)
    expected = [local.train_batch(x, y) for x, y in batches]

    mod, mon = monitored(TRAINING)
    trainer = mod.Trainer(seed=5)
    history = trainer.history
    losses = [trainer.train_batch(x, y) for x, y in batches]

    assert _runs(clients) and all(r.ok for r in _runs(clients))
    assert losses == expected and trainer.history is history and history == local.history
    assert _digest(trainer.model.state_dict()) == _digest(local.model.state_dict())
    assert _digest(trainer.optimizer.state_dict()) == _digest(local.optimizer.state_dict())


# ---------------------------------------------------------------------------
# A forward whose output needs its autograd graph
# ---------------------------------------------------------------------------

def _train_locally(torch, model, batches):
    """An ordinary training loop; the weights after each step."""
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
    states = []
    for x, y in batches:
        optimizer.zero_grad()
        loss = torch.nn.functional.mse_loss(model(x), y)
        loss.backward()
        optimizer.step()
        states.append(_digest(model.state_dict()))
    return states


@pytest.mark.parametrize("policy", ["off", "auto", "always"])
def test_forward_called_by_a_local_training_loop_keeps_its_graph(monitored, clients, tmp_path, policy):
    # With grad mode on and parameters that require grad, the caller wants
    # forward's graph: such a call is never sent, and the weights come out as
    # a plain local run leaves them.
    torch = _torch()
    batches = _batches(torch)
    plain = write_module(tmp_path, TRAINING)
    torch.manual_seed(11)
    expected = _train_locally(torch, plain.Net(), batches)

    mod, mon = monitored(TRAINING, policy=policy)
    torch.manual_seed(11)
    model = mod.Net()
    assert _train_locally(torch, model, batches) == expected
    assert _runs(clients) == []
    # Refused per call, not given up: forward stays offloadable.
    assert ko._sig_key(mod.Net.__dict__["forward"]._func) not in mon._offload_incompatible


@pytest.mark.parametrize("policy", ["auto", "always"])
def test_forward_under_no_grad_is_offloaded_without_a_graph(monitored, clients, tmp_path, policy):
    torch = _torch()
    (x, _), = _batches(torch, 1)
    plain = write_module(tmp_path, TRAINING)
    torch.manual_seed(11)
    reference = plain.Net().eval()
    with torch.no_grad():
        expected = reference(x)

    mod, mon = monitored(TRAINING, policy=policy)
    torch.manual_seed(11)
    model = mod.Net().eval()
    with torch.no_grad():
        out = model(x)
    runs = _runs(clients)
    assert [r.ok for r in runs] == [True]
    assert not out.requires_grad and out.grad_fn is None
    assert torch.equal(out, expected)
    # With grad mode back on, the next forward stays here again.
    model(x).sum().backward()
    assert len(_runs(clients)) == 1 and model.fc1.weight.grad is not None


# ---------------------------------------------------------------------------
# Read-only arrays
# ---------------------------------------------------------------------------

READ_ONLY = """
import os
import numpy as np


def summarise_scores(values, seen):
    seen.append(os.getpid())
    return float(np.sum(values @ np.ones(values.shape[-1])))
"""


@pytest.mark.parametrize("make", [
    lambda tmp: np.frombuffer(np.arange(6.0).tobytes()).reshape(2, 3),
    lambda tmp: np.broadcast_to(np.arange(3.0), (2, 3)),
    lambda tmp: (np.save(tmp / "v.npy", np.arange(6.0).reshape(2, 3)), np.load(tmp / "v.npy", mmap_mode="r"))[1],
], ids=["frombuffer", "broadcast_to", "mmap"])
def test_read_only_array_runs_once_remotely(monitored, clients, tmp_path, make):
    mod, mon = monitored(READ_ONLY)
    values, seen = make(tmp_path), []
    expected = float(np.sum(values @ np.ones(3)))
    for _ in range(2):
        assert mod.summarise_scores(values, seen) == expected
    runs = _runs(clients)
    # each call ran once, in the worker, and its list came back
    assert [r.ok for r in runs] == [True, True] and seen == [r.pid for r in runs]
    assert os.getpid() not in seen and not mon._offload_incompatible


# ---------------------------------------------------------------------------
# Arguments that share memory
# ---------------------------------------------------------------------------

ALIASED_ARRAYS = """
import numpy as np


def fill_grid(grid, column):
    np.copyto(grid, 5.0)
    return float(column.sum())


class Holder:
    def __init__(self, grid):
        self.grid = grid
        self.column = grid[:, 1]

    def fill(self):
        np.copyto(self.grid, 5.0)
        return float(self.column.sum())
"""

ALIASED_TENSORS = """
import torch


def fill_grid(grid, column):
    grid.fill_(5.0)
    return float(torch.sum(column))


class Holder:
    def __init__(self, grid):
        self.grid = grid
        self.column = grid[:, 1]

    def fill(self):
        self.grid.fill_(5.0)
        return float(torch.sum(self.column))
"""


def _zeros_array():
    return np.zeros((2, 3))


def _zeros_tensor():
    return _torch().zeros(2, 3)


@pytest.mark.parametrize("source, zeros", [(ALIASED_ARRAYS, _zeros_array), (ALIASED_TENSORS, _zeros_tensor)],
                         ids=["arrays", "tensors"])
@pytest.mark.parametrize("form", ["arguments", "receiver"])
def test_base_and_view_are_not_offloaded(monitored, clients, source, zeros, form):
    grid = zeros()  # skips first where torch is absent
    mod, mon = monitored(source)
    if form == "arguments":
        call, plain, args = (lambda: mod.fill_grid(grid, grid[:, 1])), mod.fill_grid._original, (grid, grid[:, 1])
    else:
        holder = mod.Holder(grid)  # base and view as two attributes
        call, plain, args = holder.fill, mod.Holder.__dict__["fill"]._func, (holder,)
    decision = mon._offload_safety(plain, args, {}, form == "receiver")
    assert decision.reason is ko.Reason.UNSYNCABLE_MUTATION
    assert call() == 10.0  # the view saw the base's update, as locally
    assert np.asarray(grid).tolist() == [[5.0] * 3] * 2
    assert _runs(clients) == []


# Models whose forward needs its graph though parameters() alone does not show
# it, and receivers whose reads run code of their own.
GRAD_HOLDERS = """
import torch


class PlainWeight(torch.nn.Module):
    # A tensor attribute that requires grad, not registered as a parameter.
    def __init__(self):
        super().__init__()
        self.w = torch.randn(4, 1, requires_grad=True)

    def forward(self, x):
        s = x
        for _ in range(3):
            s = torch.tanh(s)
        return s @ self.w


class GradBuffer(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("w", torch.randn(4, 1).requires_grad_())

    def forward(self, x):
        s = x
        for _ in range(3):
            s = torch.tanh(s)
        return s @ self.w


class Nested(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.inner = torch.nn.Sequential(PlainWeight())

    def forward(self, x):
        s = x
        for _ in range(3):
            s = torch.tanh(s)
        return self.inner(s)


class RaisingReads(torch.nn.Module):
    # The check's reads of the model fail; the call must still run as usual.
    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(4, 1)

    def parameters(self, recurse=True):
        raise RuntimeError("parameters() is not for you")

    def modules(self):
        raise RuntimeError("modules() is not for you")

    def __call__(self, x):
        return self.forward(x)

    def forward(self, x):
        s = x
        for _ in range(3):
            s = torch.tanh(s)
        return self.fc(s)


class Stateless(torch.nn.Module):
    def forward(self, x):
        s = x
        for _ in range(3):
            s = torch.tanh(s)
        return s.sum(dim=1, keepdim=True)
"""


def _graph_loop(torch, model, batches, input_grad):
    """Forward, then backward through its output; the outputs and whether each had a graph."""
    outs = []
    for x, _ in batches:
        out = model(x.clone().requires_grad_(input_grad))
        out.sum().backward()
        outs.append((out.detach().clone(), out.grad_fn is not None))
    return outs


@pytest.mark.parametrize("policy", ["auto", "always"])
@pytest.mark.parametrize("name", ["PlainWeight", "GradBuffer", "Nested", "RaisingReads", "Stateless"])
def test_forward_whose_graph_is_not_in_its_parameters_stays_local(monitored, clients, tmp_path, name, policy):
    # The graph the caller runs backward through may start at a plain tensor
    # attribute, a buffer that requires grad, or (for a model without
    # parameters) the input alone; a model whose reads fail is left alone.
    torch = _torch()
    batches = _batches(torch)
    input_grad = name == "Stateless"
    plain = write_module(tmp_path, GRAD_HOLDERS)
    torch.manual_seed(2)
    expected = _graph_loop(torch, getattr(plain, name)(), batches, input_grad)

    mod, mon = monitored(GRAD_HOLDERS, policy=policy)
    torch.manual_seed(2)
    outs = _graph_loop(torch, getattr(mod, name)(), batches, input_grad)
    assert _runs(clients) == []
    assert [g for _, g in outs] == [True] * 3
    assert all(torch.equal(a, b) for (a, _), (b, _) in zip(outs, expected))


NUMERIC = """
import numpy as np


def column_norms(m):
    total = np.zeros(m.shape[1])
    for row in m:
        total += row * row
    return np.sqrt(total)
"""


@pytest.mark.parametrize("grad", [True, False])
def test_call_unrelated_to_torch_travels_under_either_grad_mode(monitored, clients, tmp_path, grad):
    # torch is loaded by the program, so the call carries its grad mode; a
    # function that never touches torch runs and comes back as before.
    torch = _torch()
    m = np.arange(12.0).reshape(4, 3)
    expected = write_module(tmp_path, NUMERIC).column_norms(m)
    mod, _ = monitored(NUMERIC)
    with torch.set_grad_enabled(grad):
        out = mod.column_norms(m)
    assert [r.ok for r in _runs(clients)] == [True]
    assert np.array_equal(out, expected) and torch.is_grad_enabled()
