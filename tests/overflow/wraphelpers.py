"""Fixtures and helpers for the wrapping, lifecycle and entry tests.

User code for these tests is written as small modules into a temporary
directory (outside every excluded prefix) and imported from there, so the
monitor treats it as the user's own and can read its source.
"""

from __future__ import annotations

import importlib.util
import sys
import textwrap
import uuid

import kestrin.overflow as ko



def _heavy_by_name(func) -> bool:
    """A predictable heaviness rule for tests: the name says it."""
    return "heavy" in (getattr(func, "__name__", "") or "")


def make_monitor(**kw):
    """A monitor as overflow() would build it, not started."""
    mon = ko._OverflowMonitor(**kw)
    mon.dispatched = []
    return mon


def predict_by_name(mon):
    """Makes `mon` judge heaviness by name only (deterministic in tests)."""
    mon._predict_heavy = _heavy_by_name
    mon._relaxed_heavy = lambda func: False
    return mon


def record_dispatch(mon):
    """Makes `mon` record every dispatched call and run it locally."""
    mon.dispatched = []

    def dispatch(func, args, kwargs, sig, name, thunk, is_method=False):
        mon.dispatched.append((func, args, kwargs, sig, name, is_method))
        return thunk()

    mon._dispatch = dispatch
    return mon


def write_module(directory, source: str, name: str | None = None, register: bool = True):
    """Writes `source` as a module file into `directory` and imports it."""
    name = name or "usermod_" + uuid.uuid4().hex[:10]
    path = directory / (name + ".py")
    path.write_text(textwrap.dedent(source), encoding="utf-8")
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    if register:
        sys.modules[name] = mod
    try:
        spec.loader.exec_module(mod)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    return mod


class FakeGate:
    """Stands in for the load gate: records how it was built and driven."""

    built = []

    def __init__(self, **kw):
        self.kw = kw
        self.started = 0
        self.stopped = 0
        FakeGate.built.append(self)

    def start(self):
        self.started += 1

    def stop(self):
        self.stopped += 1

    def sustained_overloaded(self):
        return False

    def gpu_pressure(self):
        return False
