"""Client session with cooldown, announcement, GPU request, call layout and
the remote call shapes."""

import io
import logging
import sys
import threading
import types

import pytest

import kestrin.overflow as ov

USER_SOURCE = '''
def train(a, b=2, timeout=3):
    # numpy
    return a + b + timeout


def train_kw(x, *, timeout=1):
    return x + timeout


def train_var(x, **kw):
    return x


def only_x(x):
    return x


def train_gpu(x):
    return x.to('cuda')


def grow(items):
    items.append(len(items))
    return len(items)
'''


@pytest.fixture
def mod(user_module):
    return user_module(USER_SOURCE)


# ---------------------------------------------------------------------------
# Client with cooldown
# ---------------------------------------------------------------------------

def test_cooldown_schedule(make_monitor, fake_service, caplog):
    service = fake_service(fail_construct=RuntimeError("down"))
    m = make_monitor(service=service)
    waits = []
    caplog.set_level(logging.WARNING, logger="kestrin.overflow")
    for _ in range(7):
        before = m._clock()
        assert m._get_orrisk() is None
        waits.append(m._orrisk_retry_at - before)
        m._clock.advance(waits[-1] - 0.1)
        assert m._get_orrisk() is None  # still cooling down: no attempt
        m._clock.advance(0.1)
    assert waits == [30, 60, 120, 240, 480, 600, 600]
    assert service.constructed == 7
    record = caplog.records[0]
    assert record.msg == "overflow orrisk unavailable (%s) — retrying after cooldown"
    assert str(record.args[0]) == "down"


def test_cooldown_base_above_cap(make_monitor, fake_service):
    m = make_monitor(service=fake_service(fail_construct=RuntimeError()), cooldown_base=1000, cooldown_cap=600)
    waits = []
    for _ in range(3):
        start = m._clock()
        m._get_orrisk()
        waits.append(m._orrisk_retry_at - start)
        m._clock.advance(waits[-1])
    assert waits == [1000, 600, 600]


def test_client_created_once_and_backoff_reset(make_monitor, fake_service):
    service = fake_service(fail_enter=RuntimeError("no"))
    m = make_monitor(service=service)
    assert m._get_orrisk() is None
    assert m._orrisk_backoff == 60.0
    assert service.clients[0].exited == 0  # dropped without exit
    service.fail_enter = None
    m._clock.advance(30)
    client = m._get_orrisk()
    assert client is service.clients[1] and client.entered == 1
    assert m._get_orrisk() is client and service.constructed == 2
    assert m._orrisk_backoff == m.cooldown_base


def test_stopped_monitor_creates_no_client(make_monitor, fake_service):
    service = fake_service()
    m = make_monitor(service=service)
    m._running = False
    assert m._get_orrisk() is None
    assert service.constructed == 0
    m._warm_orrisk()
    assert service.constructed == 0 and m._orrisk is None


def test_make_orrisk_without_factory_imports_client(make_monitor, monkeypatch):
    created = {}

    class Orrisk:
        def __init__(self, **kw):
            created.update(kw)

    fake_client_module = type(sys)("kestrin.client")
    fake_client_module.Orrisk = Orrisk
    monkeypatch.setitem(sys.modules, "kestrin.client", fake_client_module)
    m = make_monitor(api_key="k", api_url="http://u/", fast=True)
    m._orrisk_factory = None
    assert isinstance(m._make_orrisk(), Orrisk)
    assert list(created.items()) == [("_internal", True), ("api_key", "k"), ("fast", True),
                                     ("api_url", "http://u/"), ("progress", False)]


def test_prewarm_starts_one_named_thread(make_monitor, fake_service, monkeypatch):
    started = []
    real_start = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda self: started.append(self.name) or real_start(self))
    service = fake_service()
    m = make_monitor(service=service, prewarm=True, api_key="k")
    m._maybe_prewarm()
    m._maybe_prewarm()
    assert started == ["kestrin-orrisk-warm"]
    for t in threading.enumerate():
        if t.name == "kestrin-orrisk-warm":
            t.join(5)
    assert m._orrisk is service.clients[0]

    for kw in ({"prewarm": False, "api_key": "k"}, {"prewarm": True, "api_key": ""}):
        other = make_monitor(**kw)
        other._maybe_prewarm()
        assert other._prewarmed is False
    assert started == ["kestrin-orrisk-warm"]


# ---------------------------------------------------------------------------
# Announcement, packages, warm session
# ---------------------------------------------------------------------------

def test_announcement(make_monitor, mod, caplog, capsys):
    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    make_monitor(verbose=True)._announce_offload(mod.train)
    assert capsys.readouterr().out == "\n  ↑ Overflow → Cloud: train()\n\n"
    assert caplog.records[-1].getMessage() == "Offloading train() to cloud"
    make_monitor(verbose=False)._announce_offload(object())
    assert capsys.readouterr().out == ""
    assert caplog.records[-1].getMessage() == "Offloading func() to cloud"


def test_announcement_on_a_stream_that_cannot_encode(make_monitor, monkeypatch):
    raw = io.BytesIO()
    stream = io.TextIOWrapper(raw, encoding="ascii")
    monkeypatch.setattr(sys, "stdout", stream)

    def трен():
        pass

    make_monitor(verbose=True)._announce_offload(трен)
    stream.flush()
    assert raw.getvalue().decode("ascii") == "\n  ? Overflow ? Cloud: ????()\n\n"


def test_announcement_never_fails_the_call(make_monitor, fake_service, mod, monkeypatch, caplog):
    # Printing to a closed stream raises; the call is offloaded all the same
    # and returns the remote result.
    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    stream = io.StringIO()
    stream.close()
    monkeypatch.setattr(sys, "stdout", stream)
    service = fake_service()
    monitor = make_monitor(verbose=True, policy="always", service=service)
    assert ov._OverflowCallable(mod.train, monitor)(1) == 6
    assert len(service.runs) == 1
    messages = [r.getMessage() for r in caplog.records]
    assert "Offloading train() to cloud" in messages and not monitor._offload_failures
    assert not any("running locally" in m for m in messages)


# A call is told as going out only when it does: a check made once the
# decision said "offload" that keeps it here (the client cooling down, an
# iterator whose moves cannot come back) leaves neither the log line nor the
# announcement; the call that does go out has both.
KEPT_HERE_SOURCE = """
import itertools

_ids = itertools.count()


def numbered(x):
    return x + next(_ids)


def plain(x):
    return x + 1
"""


@pytest.mark.parametrize("case, goes_out", [
    ("client-cooling-down", False),
    ("reaches-an-iterator", False),
    ("goes-out", True),
])
def test_only_a_call_that_goes_out_is_announced(make_monitor, fake_service, user_module, capsys, caplog, case,
                                                goes_out):
    caplog.set_level(logging.INFO, logger="kestrin.overflow")
    m = user_module(KEPT_HERE_SOURCE)
    service = fake_service(fail_enter=RuntimeError("down") if case == "client-cooling-down" else None)
    monitor = make_monitor(verbose=True, policy="always", service=service)
    fn = m.numbered if case == "reaches-an-iterator" else m.plain
    expected = 1 if fn is m.plain else 0
    assert ov._OverflowCallable(fn, monitor)(0) == expected
    assert len(service.runs) == (1 if goes_out else 0)
    out = capsys.readouterr().out
    offloading = [r for r in caplog.records if r.getMessage().startswith("Offloading")]
    if goes_out:
        assert out == "\n  ↑ Overflow → Cloud: %s()\n\n" % fn.__name__
        assert [r.getMessage() for r in offloading] == ["Offloading %s() to cloud" % fn.__name__]
    else:
        assert "Overflow → Cloud" not in out
        assert offloading == []


def test_an_announcement_that_raises_reaches_the_caller(make_monitor, fake_service, mod):
    # Its error is the caller's, as before: the call neither went out nor
    # runs here in its place.
    service = fake_service()
    monitor = make_monitor(policy="always", service=service)
    wrapped = ov._OverflowCallable(mod.grow, monitor)

    def failing(func):
        raise LookupError("announce")

    monitor._announce_offload = failing
    items = []
    with pytest.raises(LookupError, match="announce"):
        wrapped(items)
    assert items == [] and service.runs == [] and not monitor._offload_failures


class PkgClient:
    def __init__(self, answer):
        self.answer = answer

    def _detect_local_packages(self, func, src):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.mark.parametrize("answer, expected", [
    (None, None), ([], None), ((), None), (("a", "b"), ["a", "b"]), (RuntimeError("x"), None),
    ((x for x in ()), []),
])
def test_infer_pip(make_monitor, mod, answer, expected):
    assert make_monitor()._infer_pip(PkgClient(answer), mod.train) == expected


@pytest.mark.parametrize("record, expected", [
    ({}, None),
    ({"warm_session_id": "w1", "status": "ready"}, "w1"),
    ({"warm_session_id": "w1", "status": "warming"}, "w1"),
    ({"warm_session_id": "w1", "status": "cold"}, None),
    ({"warm_session_id": "", "status": "ready"}, None),
])
def test_apply_warm_session(make_monitor, record, expected):
    m = make_monitor()
    m._warm_result.update(record)
    client = type("C", (), {})()
    m._apply_warm_session(client)
    assert getattr(client, "_warm_session_id", None) == expected


# ---------------------------------------------------------------------------
# Call layout and GPU request
# ---------------------------------------------------------------------------

def test_partition_without_reserved_keeps_objects(make_monitor, mod):
    args, kwargs = (1,), {"b": 5}
    mode, a, k = make_monitor()._partition_call(mod.train, args, kwargs)
    assert mode == "raw" and a is args and k is kwargs


@pytest.mark.parametrize("name, args, kwargs, expected", [
    ("train", (1,), {"timeout": 4}, ("raw", (1, 2, 4), {})),
    ("train_kw", (1,), {"timeout": 5}, ("shim", (1,), {"timeout": 5})),
    ("train_var", (1,), {"gpu": True}, ("shim", (1,), {"gpu": True})),
    ("only_x", (1,), {"gpu": 2}, ("shim", (1,), {"gpu": 2})),
])
def test_partition_call(make_monitor, mod, name, args, kwargs, expected):
    assert make_monitor()._partition_call(getattr(mod, name), args, kwargs) == expected


@pytest.mark.parametrize("gpu, count, expected", [
    (None, None, {"gpu": "A100", "gpu_count": 1}),
    ("  h100 ", "2.9", {"gpu": "h100", "gpu_count": 2}),
    ("T4", "0.5", {"gpu": "T4", "gpu_count": 1}),
    ("T4", "abc", {"gpu": "T4", "gpu_count": 1}),
    ("T4", "-2", {"gpu": "T4", "gpu_count": -2}),
    ("CPU", None, {}),
    ("None", None, {}),
    ("0", None, {}),
    ("   ", None, {}),
])
def test_gpu_pin_settings(make_monitor, mod, monkeypatch, gpu, count, expected):
    for var, value in (("KESTRIN_OVERFLOW_GPU", gpu), ("KESTRIN_OVERFLOW_GPU_COUNT", count)):
        if value is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, value)
    m = make_monitor()
    assert m._gpu_pin(mod.train, True) == expected
    assert m._gpu_cache == {}  # pressure alone asks for a GPU


def test_gpu_wanted_by_source_scanned_once(make_monitor, mod, monkeypatch):
    monkeypatch.delenv("KESTRIN_OVERFLOW_GPU", raising=False)
    m = make_monitor()
    assert m._gpu_pin(mod.train) == {}
    assert m._gpu_pin(mod.train_gpu)["gpu"] == "A100"
    m._get_src = None  # a second scan would fail
    assert m._needs_gpu(mod.train_gpu) is True


def test_module_arguments_want_a_gpu(make_monitor, monkeypatch):
    torch = pytest.importorskip("torch")
    m = make_monitor()
    layer = torch.nn.Linear(1, 1)
    assert m._args_need_gpu((layer,), {}) is True
    assert m._args_need_gpu(([layer],), {}) is False
    monkeypatch.setattr(ov, "_torch", lambda: None)
    assert m._args_need_gpu((layer,), {}) is False


# ---------------------------------------------------------------------------
# Remote call shapes
# ---------------------------------------------------------------------------

def test_no_client_raises_submit_error(make_monitor, fake_service, mod):
    service = fake_service(fail_construct=RuntimeError())
    m = make_monitor(service=service)
    m._get_orrisk()
    m._gpu_pin = None
    with pytest.raises(ov._SubmitError, match="orrisk unavailable \\(cooldown\\)"):
        m._cloud_execute(mod.train, (1,), {}, False)
    assert service.runs == []


def test_raw_shape(make_monitor, fake_service, mod, monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    service = fake_service(packages=["numpy"])
    m = make_monitor(service=service)
    assert m._cloud_execute(mod.train, (1,), {"b": 5}, False) == 9
    fn, args, options = service.runs[0]
    assert fn is mod.train and args == (1,) and options == {"b": 5}
    assert service.detect_calls == [] and m._by_value_refs == {}


def test_raw_call_goes_in_a_shim_while_torch_is_loaded(make_monitor, fake_service, mod, monkeypatch):
    # only a shim can refuse to send back a result that needs its graph
    monkeypatch.setitem(sys.modules, "torch", types.ModuleType("torch"))
    service = fake_service()
    m = make_monitor(service=service)
    assert m._cloud_execute(mod.train, (1,), {"b": 5}, False) == 9
    shim, args, options = service.runs[0]
    assert shim.__code__ is ov._call_shim().__code__ and args == (mod.train, (1,), {"b": 5}) and options == {}


def test_shim_shape_for_reserved_keyword(make_monitor, fake_service, mod):
    service = fake_service(packages=("numpy",))
    m = make_monitor(service=service)
    assert m._cloud_execute(mod.train_kw, (1,), {"timeout": 5}, False) == 6
    shim, args, options = service.runs[0]
    assert shim.__name__ == "call" and args == (mod.train_kw, (1,), {"timeout": 5})
    assert options == {"pip_packages": ["numpy"]}
    assert m._by_value_refs == {}  # released after the run


def test_pinned_call_uses_sanitising_shim(make_monitor, fake_service, mod, monkeypatch):
    monkeypatch.setenv("KESTRIN_OVERFLOW_GPU", "L4")
    service = fake_service()
    m = make_monitor(service=service)
    assert m._cloud_execute(mod.only_x, (3,), {}, True) == 3
    shim, args, options = service.runs[0]
    assert shim.__code__ is ov._sanitize_call_shim().__code__
    assert options == {"gpu": "L4", "gpu_count": 1}


def test_writeback_shape(make_monitor, fake_service, mod):
    service = fake_service()
    m = make_monitor(service=service)
    items = [0]
    assert m._cloud_execute(mod.grow, (items,), {}, False) == 2
    assert items == [0, 1]
    assert service.runs[0][0].__name__ == "capture"


def test_capture_result_of_wrong_length(make_monitor, fake_service, mod):
    service = fake_service(tamper=lambda captured: captured[:2])
    m = make_monitor(service=service)
    registered = []
    m._unregister_by_value = registered.append
    items = [0]
    with pytest.raises(ValueError):
        m._cloud_execute(mod.grow, (items,), {}, False)
    assert items == [0] and len(registered) == 1


def test_run_error_releases_registration(make_monitor, fake_service, mod):
    service = fake_service(run_error=RuntimeError("boom"))
    m = make_monitor(service=service)
    with pytest.raises(RuntimeError, match="boom"):
        m._cloud_execute(mod.train_kw, (1,), {"timeout": 2}, False)
    assert m._by_value_refs == {}


def test_by_value_registration_is_counted(make_monitor, mod):
    cloudpickle = pytest.importorskip("cloudpickle")
    m = make_monitor()
    first = m._register_by_value(mod.train)
    second = m._register_by_value(mod.train)
    assert first is second is mod
    assert m._by_value_refs == {id(mod): 2}
    assert mod.__name__ in cloudpickle.cloudpickle._PICKLE_BY_VALUE_MODULES
    m._unregister_by_value(first)
    assert m._by_value_refs == {id(mod): 1}
    m._unregister_by_value(second)
    assert m._by_value_refs == {}
    assert mod.__name__ not in cloudpickle.cloudpickle._PICKLE_BY_VALUE_MODULES
    m._unregister_by_value(None)


def test_by_value_skips_main_and_library_code(make_monitor):
    m = make_monitor()

    def local():
        pass

    local.__module__ = "__main__"
    assert m._register_by_value(local) is None
    assert m._register_by_value(threading.Thread.run) is None
    assert m._by_value_refs == {}


class LateRunClient:
    """A client whose `run` is read as an attribute when it is called."""

    def __init__(self, events):
        self.events = events

    def __enter__(self):
        return self

    def _detect_local_packages(self, func, source):
        self.events.append("packages")
        return ["numpy"]

    @property
    def run(self):
        self.events.append("run")

        def run(fn, *args, **options):
            own = {k: v for k, v in options.items() if k not in ov._RESERVED}
            return fn(*args, **own)

        return run


@pytest.mark.parametrize("name, args, kwargs, expected", [
    ("grow", ([0],), {}, ["writeback", "packages", "run"]),
    ("train_kw", (1,), {"timeout": 5}, ["writeback", "layout", "packages", "run"]),
    ("train", (1,), {}, ["writeback", "layout", "run"]),
])
def test_run_is_read_from_the_client_when_the_call_goes_out(make_monitor, mod, name, args, kwargs, expected,
                                                           monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)  # a raw call stays raw
    events = []
    m = make_monitor(service=lambda: LateRunClient(events))

    def logged(event, method):
        def call(*a):
            events.append(event)
            return method(*a)
        return call

    m._needs_writeback = logged("writeback", m._needs_writeback)
    m._partition_call = logged("layout", m._partition_call)
    m._cloud_execute(getattr(mod, name), args, kwargs, False)
    assert events == expected


class CountingIterator:
    def __init__(self, items):
        self.items = list(items)
        self.taken = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.taken == len(self.items):
            raise StopIteration
        self.taken += 1
        return self.items[self.taken - 1]


@pytest.mark.parametrize("captured, error, text, taken", [
    (5, TypeError, "cannot unpack non-iterable int object", None),
    (CountingIterator([1, (), {}, 4, 5, 6]), ValueError, "too many values to unpack (expected 3)", 4),
    (CountingIterator([1, ()]), ValueError, "not enough values to unpack (expected 3, got 2)", 2),
])
def test_capture_result_unpacked_like_the_host(make_monitor, fake_service, mod, captured, error, text, taken):
    m = make_monitor(service=fake_service(tamper=lambda result: captured))
    items = [0]
    with pytest.raises(error) as info:
        m._cloud_execute(mod.grow, (items,), {}, False)
    assert str(info.value) == text
    assert items == [0] and m._by_value_refs == {}
    if taken is not None:
        assert captured.taken == taken  # no item read past the one that proves too many
