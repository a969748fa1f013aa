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
