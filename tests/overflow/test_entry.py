"""overflow(): argument checks, policy resolution, per-call settings and the
replacement of the active monitor."""

import logging
import sys
import warnings

import pytest

import kestrin.overflow as ko


class FakeMonitor:
    """Records how overflow() builds and drives its monitor."""

    fail_start = None
    events = None

    def __init__(self, **kw):
        self.kw = kw
        self.started_with = "never"
        self.stops = 0
        self.fail_stop = None
        FakeMonitor.events.append(("build", self))

    def start(self, caller_frame=None):
        self.started_with = caller_frame
        if self.fail_start is not None:
            raise self.fail_start

    def stop(self):
        self.stops += 1
        FakeMonitor.events.append(("stop", self))
        if self.fail_stop is not None:
            raise self.fail_stop


class FakeAtexit:
    def __init__(self):
        self.unregistered = []
        self.fail = False

    def register(self, fn):
        return fn

    def unregister(self, fn):
        self.unregistered.append(fn)
        if self.fail:
            raise RuntimeError("unregister failed")


@pytest.fixture
def entry(monkeypatch):
    for var in ("KESTRIN_OVERFLOW_POLICY", "KESTRIN_OVERFLOW_THRESHOLD", "KESTRIN_OVERFLOW_MIN_SECONDS",
                "KESTRIN_OVERFLOW_MAX_PAYLOAD_MB", "KESTRIN_OVERFLOW_PREWARM", "KESTRIN_OVERFLOW_COOLDOWN"):
        monkeypatch.delenv(var, raising=False)
    FakeMonitor.events = []
    FakeMonitor.fail_start = None
    monkeypatch.setattr(ko, "_OverflowMonitor", FakeMonitor)
    monkeypatch.setattr(ko, "_active_monitor", None)
    fake_exit = FakeAtexit()
    monkeypatch.setattr(ko, "atexit", fake_exit)
    return fake_exit


def test_defaults_and_signature():
    assert ko.overflow.__defaults__ == (False, ko._UNSET, 0.5, None, None, ko._UNSET, True, None, None, None, None)
    assert ko.overflow.__defaults__[1] is ko._UNSET and ko.overflow.__defaults__[5] is ko._UNSET
    assert ko.overflow.__module__ == "kestrin.overflow" and ko.overflow.__name__ == "overflow"
    with pytest.raises(TypeError):
        ko.overflow(*range(12))
    with pytest.raises(TypeError):
        ko.overflow(unknown=1)


def test_defaults_build_and_start_on_the_callers_frame(entry):
    mon = ko.overflow()
    here = sys._getframe()
    assert ko._active_monitor is mon and mon.started_with is here
    assert mon.kw == {
        "policy": "auto", "fast": False, "threshold": 85.0, "gpu_threshold": None, "check_interval": 0.5,
        "api_key": None, "api_url": None, "verbose": True, "min_seconds": ko._MIN_SECONDS_DEFAULT,
        "max_payload_bytes": 268435456, "prewarm": False, "cooldown_base": ko._COOLDOWN_BASE_DEFAULT,
    }
    assert list(mon.kw) == ["policy", "fast", "threshold", "gpu_threshold", "check_interval", "api_key", "api_url",
                            "verbose", "min_seconds", "max_payload_bytes", "prewarm", "cooldown_base"]
    assert type(mon.kw["max_payload_bytes"]) is int


def test_arguments_are_converted(entry):
    mon = ko.overflow("yes", "90", 2, "k", "http://x/", 50, 0, "Always")
    assert mon.kw["fast"] is True and mon.kw["verbose"] is False
    assert mon.kw["threshold"] == 90.0 and mon.kw["gpu_threshold"] == 50.0
    assert mon.kw["check_interval"] == 2.0 and type(mon.kw["check_interval"]) is float
    assert (mon.kw["api_key"], mon.kw["api_url"], mon.kw["policy"]) == ("k", "http://x/", "always")


class Text(str):
    pass


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"api_key": 5}, "api_key", "str", "int"),
        ({"api_url": b"u"}, "api_url", "str", "bytes"),
        ({"policy": b"auto"}, "policy", "str", "bytes"),
        ({"policy": Text("auto")}, "policy", "str", "Text"),
        ({"priority": 1}, "priority", "bool", "int"),
        ({"flexible": "yes"}, "flexible", "bool", "str"),
        # The first failing check wins.
        ({"api_key": 5, "policy": 7, "priority": 1}, "api_key", "str", "int"),
        ({"policy": 7, "priority": 1}, "policy", "str", "int"),
    ],
)
def test_type_checks(entry, kwargs, name, expected, got):
    previous = ko._active_monitor = FakeMonitor()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as info:
            ko.overflow(**kwargs)
    assert str(info.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
    if got == "Text":
        assert info.value.__notes__
    assert ko._active_monitor is previous and previous.stops == 0


@pytest.mark.parametrize("bad", [{"check_interval": "0.5"}, {"check_interval": None}, {"threshold": None},
                                 {"gpu_threshold": None}, {"threshold": object()}])
def test_float_conversions_refuse(entry, bad):
    previous = ko._active_monitor = FakeMonitor()
    with pytest.raises(TypeError):
        ko.overflow(**bad)
    assert ko._active_monitor is previous and previous.stops == 0


def test_threshold_text_that_is_not_a_number(entry):
    with pytest.raises(ValueError):
        ko.overflow(threshold="ninety")
    assert ko._active_monitor is None


@pytest.mark.parametrize(
    "policy, env, threshold_set, gpu_set, expected",
    [
        (None, None, False, False, "auto"),
        (None, None, True, False, "loaded"),
        (None, None, False, True, "loaded"),
        ("auto", None, True, True, "auto"),
        (" LOADED\t", "off", False, False, "loaded"),
        (None, "  OFF ", True, False, "off"),
        (None, "bogus", False, False, "auto"),
        (None, "bogus", True, False, "loaded"),
        (None, "", False, True, "loaded"),
    ],
)
def test_resolve_policy(monkeypatch, policy, env, threshold_set, gpu_set, expected):
    if env is None:
        monkeypatch.delenv("KESTRIN_OVERFLOW_POLICY", raising=False)
    else:
        monkeypatch.setenv("KESTRIN_OVERFLOW_POLICY", env)
    assert ko._resolve_policy(policy, threshold_set, gpu_set) == expected


@pytest.mark.parametrize("policy", ["", " Fast ", "sometimes"])
def test_invalid_policy_raises_before_anything_changes(entry, monkeypatch, policy):
    monkeypatch.setenv("KESTRIN_OVERFLOW_POLICY", "off")
    previous = ko._active_monitor = FakeMonitor()
    with pytest.raises(ValueError) as info:
        ko.overflow(policy=policy)
    assert str(info.value) == "overflow(policy=%r) must be one of ['always', 'auto', 'loaded', 'off']" % policy
    assert ko._active_monitor is previous and previous.stops == 0 and not entry.unregistered
    with pytest.raises(TypeError):
        ko._resolve_policy(Text("auto"), False, False)


def test_thresholds_select_policy_and_read_the_environment(entry, monkeypatch):
    monkeypatch.setenv("KESTRIN_OVERFLOW_THRESHOLD", "60")
    mon = ko.overflow(gpu_threshold=50)
    assert (mon.kw["policy"], mon.kw["threshold"], mon.kw["gpu_threshold"]) == ("loaded", 60.0, 50.0)
    monkeypatch.setenv("KESTRIN_OVERFLOW_THRESHOLD", "not a number")
    assert ko.overflow().kw["threshold"] == 85.0


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"KESTRIN_OVERFLOW_MAX_PAYLOAD_MB": "0.1"}, {"max_payload_bytes": int(0.1 * 1024 * 1024)}),
        ({"KESTRIN_OVERFLOW_MAX_PAYLOAD_MB": "-1"}, {"max_payload_bytes": -1024 * 1024}),
        ({"KESTRIN_OVERFLOW_MAX_PAYLOAD_MB": "junk"}, {"max_payload_bytes": 268435456}),
        # So large that the byte count is not finite: the default, not an error.
        ({"KESTRIN_OVERFLOW_MAX_PAYLOAD_MB": "1e308"}, {"max_payload_bytes": 268435456}),
        ({"KESTRIN_OVERFLOW_MIN_SECONDS": "0.25", "KESTRIN_OVERFLOW_COOLDOWN": "7"},
         {"min_seconds": 0.25, "cooldown_base": 7.0}),
        ({"KESTRIN_OVERFLOW_PREWARM": " Yes "}, {"prewarm": True}),
        ({"KESTRIN_OVERFLOW_PREWARM": ""}, {"prewarm": False}),
    ],
)
def test_per_call_settings(entry, monkeypatch, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    kw = ko.overflow().kw
    assert {k: kw[k] for k in expected} == expected


def test_deprecated_arguments_warn_at_the_caller(entry):
    with pytest.warns(DeprecationWarning) as record:
        line = sys._getframe().f_lineno + 1
        ko.overflow(priority=False)
    [w] = record
    assert str(w.message) == "overflow(priority=, flexible=) are not implemented and are ignored"
    assert (w.filename, w.lineno) == (__file__, line)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ko.overflow(priority=None, flexible=None)


def test_previous_monitor_is_unregistered_then_stopped(entry):
    first = ko.overflow()
    entry.fail = True  # a failing removal of the exit handler is ignored
    second = ko.overflow()
    assert entry.unregistered == [first.stop] and first.stops == 1
    assert ko._active_monitor is second and second.stops == 0
    assert [e for e, _ in FakeMonitor.events] == ["build", "stop", "build"]


def test_stop_error_of_the_previous_monitor_propagates(entry):
    first = ko.overflow()
    first.fail_stop = RuntimeError("stop failed")
    with pytest.raises(RuntimeError, match="stop failed"):
        ko.overflow()
    assert ko._active_monitor is first


@pytest.mark.parametrize("stop_error", [None, RuntimeError("stop failed too")])
def test_failed_start_is_logged_stopped_and_returned(entry, caplog, stop_error):
    FakeMonitor.fail_start = ValueError("no frame here")

    class StopFails(FakeMonitor):
        def stop(self):
            super().stop()
            if stop_error is not None:
                raise stop_error

    ko._OverflowMonitor = StopFails
    with caplog.at_level(logging.WARNING, logger="kestrin.overflow"):
        mon = ko.overflow()
    assert ko._active_monitor is mon and mon.stops == 1
    [rec] = caplog.records
    assert rec.msg == "overflow monitor failed to start (%s) — feature disabled"
    assert isinstance(rec.args[0], ValueError)


def test_interrupt_from_start_propagates_without_stop(entry):
    FakeMonitor.fail_start = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        ko.overflow()
    assert ko._active_monitor.stops == 0


def test_explicit_frame_is_used_unchanged(entry):
    marker = object()
    assert ko.overflow(_caller_frame=marker).started_with is marker


def test_integer_frame_fails_the_real_start(monkeypatch, caplog):
    monkeypatch.setattr(ko, "_active_monitor", None)
    with caplog.at_level(logging.WARNING, logger="kestrin.overflow"):
        mon = ko.overflow(policy="off", _caller_frame=5)
    assert ko._active_monitor is mon and mon._running is False and not mon._atexit_registered
    [rec] = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert isinstance(rec.args[0], AttributeError)
    again = ko.overflow(policy="off", _caller_frame=None)
    assert ko._active_monitor is again and again._running
    again.stop()


def test_overlapping_calls_leave_no_monitor_running_unrecorded(entry, monkeypatch):
    # The first call is held inside the monitor's construction while a second
    # thread calls overflow(): the two replace-and-start sequences must not
    # interleave, or a started monitor ends up unrecorded and is never stopped.
    import threading

    entered, release = threading.Event(), threading.Event()

    class SlowFirst(FakeMonitor):
        def __init__(self, **kw):
            super().__init__(**kw)
            if len(FakeMonitor.events) == 1:
                entered.set()
                release.wait(1.0)
            else:
                release.set()

    monkeypatch.setattr(ko, "_OverflowMonitor", SlowFirst)
    first = threading.Thread(target=ko.overflow)
    first.start()
    assert entered.wait(10)
    second = threading.Thread(target=ko.overflow)
    second.start()
    first.join(10)
    second.join(10)
    last = ko.overflow(policy="off")
    built = [mon for event, mon in FakeMonitor.events if event == "build"]
    assert len(built) == 3 and ko._active_monitor is last
    for mon in built[:-1]:
        assert mon.started_with != "never" and mon.stops == 1
