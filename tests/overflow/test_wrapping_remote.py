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
