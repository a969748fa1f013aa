"""Wrapped calls that really travel: through the stand-in client's worker
process and back, with the caller's objects updated in place."""

import os
import types

import pytest

import kestrin.overflow as ko

from .wraphelpers import write_module


SOURCE = """
import os
import numpy as np

class Trainer:
    def __init__(self):
        self.history = []

    def train(self, epochs):
        for epoch in range(epochs):
            self.history.append(float(np.sum(np.ones(3) @ np.eye(3))) + epoch)
        return os.getpid()

trainer = Trainer()
train = trainer.train
"""


@pytest.fixture
def started(tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRIN_OVERFLOW_WRAP_METHODS", "0")  # only the namespace binding is under test
    mod = write_module(tmp_path, SOURCE)
    mon = ko._OverflowMonitor(policy="always", verbose=False)
    frame = types.SimpleNamespace(f_globals=vars(mod), f_code=types.SimpleNamespace(co_filename=mod.__file__))
    mon.start(frame)
    yield mod, mon
    mon.stop()


def test_bound_method_in_a_namespace_writes_its_receiver_back(started):
    mod, mon = started
    original = mon._wrapped and next(iter(mon._wrapped.values()))[0]
    history = mod.trainer.history
    pid = mod.train(2)
    assert pid != os.getpid()
    assert mod.trainer.history is history and history == [3.0, 4.0]
    mon.stop()
    assert mod.train is original and mod.train.__self__ is mod.trainer


KNOB_SOURCE = """
import os
import numpy as np

def compute_scores(scores, weights):
    weights += np.ones_like(weights) @ np.eye(weights.size)
    scores.append(os.getpid())
    return len(scores)
"""


def _reshaped(value):
    import numpy as np

    result, args, kwargs = value
    return result, (args[0], np.zeros(7)), kwargs


@pytest.mark.parametrize(
    "knob",
    [
        {"fail_on": "init"},
        {"fail_on": "enter"},
        {"fail_on": "run"},
        {"tamper": _reshaped},
    ],
    ids=["init", "enter", "run", "tamper-array"],
)
def test_every_stand_in_failure_ends_in_one_local_run(tmp_path, monkeypatch, knob):
    # The real stand-in client fails at each stage in turn (or hands back
    # state that cannot be written back): the call runs once, locally, on the
    # caller's untouched objects.
    from kestrin.client import Orrisk
    import numpy as np

    for name, value in knob.items():
        monkeypatch.setattr(Orrisk, name, value)
    mod = write_module(tmp_path, KNOB_SOURCE)
    mon = ko._OverflowMonitor(policy="always", verbose=False)
    frame = types.SimpleNamespace(f_globals=vars(mod), f_code=types.SimpleNamespace(co_filename=mod.__file__))
    mon.start(frame)
    try:
        scores, weights = [], np.zeros(3)
        assert mod.compute_scores(scores, weights) == 1
        assert scores == [os.getpid()]  # only the local run touched the list
        assert weights.tolist() == [1.0, 1.0, 1.0]  # one update, not a remote one plus a local one
    finally:
        mon.stop()


MODEL_SOURCE = """
import os
import numpy as np

class Model:
    def __init__(self):
        self.losses = []

    def fit(self, steps):
        for step in range(steps):
            self.losses.append(float(np.sum(np.ones(3) @ np.eye(3))) + step)
        return os.getpid()

    def evaluate(self, scale):
        self.losses.append(float(np.sum(np.ones(2) @ np.eye(2))) * scale)
        return os.getpid()
"""


def test_class_wrappers_survive_round_trips_of_their_instances(tmp_path, monkeypatch):
    # The receiver travels by value and comes back through cloudpickle, which
    # sets the class's attributes again on the very class object: the
    # wrappers must still stand afterwards, so later calls are decided and
    # offloaded too.
    monkeypatch.setenv("KESTRIN_OVERFLOW_WRAP_METHODS", "1")
    mod = write_module(tmp_path, MODEL_SOURCE)
    fit, evaluate = vars(mod.Model)["fit"], vars(mod.Model)["evaluate"]
    mon = ko._OverflowMonitor(policy="always", verbose=False)
    frame = types.SimpleNamespace(f_globals=vars(mod), f_code=types.SimpleNamespace(co_filename=mod.__file__))
    mon.start(frame)
    try:
        first, second = mod.Model(), mod.Model()
        losses = first.losses
        # Each method is looked up just before its call, after the round trip
        # of the call before it.
        for instance, name, arg in [(first, "fit", 2), (first, "evaluate", 3), (first, "fit", 1), (second, "evaluate", 2)]:
            assert getattr(instance, name)(arg) != os.getpid()
            assert type(vars(mod.Model)["fit"]) is ko._OverflowMethod
            assert type(vars(mod.Model)["evaluate"]) is ko._OverflowMethod
        assert first.losses is losses and losses == [3.0, 4.0, 6.0, 3.0]
        assert second.losses == [4.0]
        assert not mon._offload_failures and not mon._offload_incompatible
    finally:
        mon.stop()
    assert vars(mod.Model)["fit"] is fit and vars(mod.Model)["evaluate"] is evaluate
