"""Fixtures and helpers for the wrapping, lifecycle and entry tests.

User code for these tests is written as small modules into a temporary
directory (outside every excluded prefix) and imported from there, so the
monitor treats it as the user's own and can read its source.
"""

from __future__ import annotations

import importlib.util
import sys
import textwrap
import threading
import time
import uuid

import kestrin.overflow as ko

MonitorBase = ko._OverflowMonitor


def _own(name: str) -> bool:
    return name in MonitorBase.__dict__


def _heavy_by_name(func) -> bool:
    """A predictable heaviness rule for tests: the name says it."""
    return "heavy" in (getattr(func, "__name__", "") or "")


def _fill_fields(self, **kw):
    # The fields and initial values of a freshly built monitor, for builds
    # in which the constructor is not available.
    self.policy = kw.get("policy", "auto")
    self.fast = bool(kw.get("fast", False))
    self.threshold = float(kw.get("threshold", 85.0))
    gpu = kw.get("gpu_threshold")
    self.gpu_threshold = self.threshold if gpu is None else float(gpu)
    self.check_interval = float(kw.get("check_interval", 0.5))
    self.verbose = bool(kw.get("verbose", True))
    self.min_seconds = float(kw.get("min_seconds", ko._MIN_SECONDS_DEFAULT))
    self.max_payload_bytes = int(kw.get("max_payload_bytes", ko._MAX_PAYLOAD_BYTES_DEFAULT))
    self.prewarm = bool(kw.get("prewarm", False))
    self.cooldown_base = float(kw.get("cooldown_base", ko._COOLDOWN_BASE_DEFAULT))
    self.cooldown_cap = float(kw.get("cooldown_cap", ko._COOLDOWN_CAP_DEFAULT))
    self.api_key = kw.get("api_key")
    self.api_url = kw.get("api_url") or ko._DEFAULT_API_URL
    self._clock = kw.get("clock", time.monotonic)
    self._orrisk_factory = kw.get("orrisk_factory")
    self._sample_source = kw.get("sample_source")
    self._running = False
    for name in ("_predict_cache", "_src_cache", "_pickle_cache", "_offload_failures", "_relaxed_cache",
                 "_libref_cache", "_gpu_cache", "_effect_cache", "_self_mut_cache", "_wrapped_classes",
                 "_recent_calls", "_wrapped", "_warm_result", "_by_value_refs", "_filename_cache"):
        setattr(self, name, {})
    for name in ("_demoted", "_offload_incompatible", "_benefit_ok", "_wrapped_modules", "_forward_names"):
        setattr(self, name, set())
    self._wrap_methods = ko._env_bool("KESTRIN_OVERFLOW_WRAP_METHODS", True)
    self._forward_open = False
    self._scope_lock = threading.RLock()
    self._caller_globals = None
    self._caller_frame = None
    self._hook_installed = False
    self._hook_started_at = 0.0
    self._hook_calls = 0
    self._hook_fn = None
    self._original_trace = None
    self._load_gate = None
    self._orrisk = None
    self._orrisk_lock = threading.Lock()
    self._orrisk_retry_at = 0.0
    self._orrisk_backoff = self.cooldown_base
    self._prewarm_lock = threading.Lock()
    self._prewarmed = False
    self._by_value_lock = threading.Lock()
    self._tls = threading.local()
    self._atexit_registered = False
    self._exclude_prefixes = ko._compute_exclude_prefixes()


def _recording_dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
    self.dispatched.append((func, args, kwargs, sig, name, is_method))
    return thunk()


_ns = {}
if not _own("__init__"):
    _ns["__init__"] = _fill_fields
if not _own("_predict_heavy"):
    _ns["_predict_heavy"] = lambda self, func: _heavy_by_name(func)
    _ns["_relaxed_heavy"] = lambda self, func: False
if not _own("_dispatch"):
    _ns["_dispatch"] = _recording_dispatch

#: The monitor class the tests build: the real one, with stand-ins only for
#: the methods this build does not have yet.
Monitor = type("Monitor", (MonitorBase,), _ns)


def make_monitor(**kw):
    mon = Monitor(**kw)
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
