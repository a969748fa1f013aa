"""Dispatch of wrapped calls end to end, with a fake service client."""

import logging
import threading

import pytest

import kestrin.overflow as ov

USER_SOURCE = '''
import threading

BARRIER = threading.Barrier(2, timeout=10)


def train_grow(items):
    # numpy
    items.append(1)
    return len(items)


def train_pair(first, second):
    # numpy
    first.append(1)
    second.append(2)
    return len(first) + len(second)


def train_fib(n):
    # numpy
    return n if n < 2 else train_fib(n - 1) + train_fib(n - 2)


def train_wait(x):
    # numpy
    BARRIER.wait()
    return x


def train_fails(x):
    # numpy
    raise ValueError("local failure")


def train_add(x):
    # numpy
    return x + 1


class Trainer:
    def __init__(self):
        self.counts = [0]

    def step(self, n):
        # numpy
        self.counts.extend([n])
        return len(self.counts)


trainer = Trainer()
train_step = trainer.step
'''


@pytest.fixture
def mod(user_module):
    return user_module(USER_SOURCE)


def wrap(monitor, mod, *names):
    for name in names:
        setattr(mod, name, ov._OverflowCallable(getattr(mod, name), monitor))


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger="kestrin.overflow")
    return caplog


def test_local_decision_runs_and_learns(make_monitor, fake_service, mod):
    service = fake_service()
    m = make_monitor(service=service, policy="off", min_seconds=0.0)
    wrap(m, mod, "train_add")
    assert mod.train_add(1) == 2
    assert service.runs == [] and ov._sig_key(mod.train_add._original) in m._benefit_ok


def test_offload_success(make_monitor, fake_service, mod):
    service = fake_service()
    m = make_monitor(service=service, policy="always")
    wrap(m, mod, "train_grow")
    sig = mod.train_grow._sig
    m._offload_failures[sig] = 2
    items = [0]
    assert mod.train_grow(items) == 2
    assert items == [0, 1]  # written back from the remote copy
    assert len(service.runs) == 1 and sig not in m._offload_failures


def test_recursion_offloaded_only_at_outermost_call(make_monitor, fake_service, mod):
    service = fake_service(roundtrip=False)  # the "remote" run calls back into this process
    m = make_monitor(service=service, policy="always")
    wrap(m, mod, "train_fib")
    assert mod.train_fib(10) == 55
    assert len(service.runs) == 1
    assert m._executing() == set()


# Under load the second thread may decide after the first call's failed
# report (the barrier cannot be pickled) was remembered for the function,
# and then runs here: which of the two outcomes comes depends on timing.
@pytest.mark.xfail(strict=False, reason="timing: the second call may be decided after the first one's failure")
def test_two_threads_are_decided_independently(make_monitor, fake_service, mod):
    service = fake_service(roundtrip=False)
    m = make_monitor(service=service, policy="always")
    wrap(m, mod, "train_wait")
    # The barrier is shared with the "remote" runs of this in-process
    # service only; a real one could not carry it, and the call would stay.
    m._carry_cache[mod.train_wait._sig] = True
    results = []
    threads = [threading.Thread(target=lambda i=i: results.append(mod.train_wait(i))) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert sorted(results) == [0, 1] and len(service.runs) == 2


def test_failing_decision_runs_locally_untimed(make_monitor, mod, warnings_log):
    m = make_monitor(min_seconds=0.0)
    wrap(m, mod, "train_add")

    def broken(*a):
        raise RuntimeError("decision broke")

    m._should_offload = broken
    assert mod.train_add(1) == 2
    assert not m._benefit_ok and not warnings_log.records


def test_local_error_reaches_caller_untimed(make_monitor, mod):
    m = make_monitor(policy="off", min_seconds=0.0)
    wrap(m, mod, "train_fails")
    with pytest.raises(ValueError, match="local failure"):
        mod.train_fails(1)
    assert not m._benefit_ok


def corrupt_first_arg(captured):
    result, args, kwargs = captured
    return result, ({"not": "a list"},) + args[1:], kwargs


def corrupt_second_arg(captured):
    result, args, kwargs = captured
    return result, (args[0], "not a list"), kwargs


@pytest.mark.parametrize("knobs, learned", [
    ({"fail_construct": RuntimeError("no client")}, "nothing"),
    ({"fail_enter": RuntimeError("no session")}, "nothing"),
    ({"run_error": RuntimeError("remote boom")}, "failure"),
    ({"tamper": corrupt_first_arg}, "incompatible"),
    ({"tamper": corrupt_second_arg}, "incompatible"),
])
def test_every_client_failure_ends_in_a_clean_local_run(make_monitor, fake_service, mod, warnings_log, knobs, learned):
    service = fake_service(**knobs)
    m = make_monitor(service=service, policy="always")
    wrap(m, mod, "train_pair")
    sig = mod.train_pair._sig
    first, second = [0], [0]
    assert mod.train_pair(first, second) == 4
    assert (first, second) == ([0, 1], [0, 2])  # one local run from the caller's own state
    messages = [r.msg for r in warnings_log.records if r.name == "kestrin.overflow"]
    if learned == "nothing":
        assert sig not in m._offload_incompatible and sig not in m._offload_failures
        assert messages == ["overflow orrisk unavailable (%s) — retrying after cooldown"]
    elif learned == "failure":
        assert m._offload_failures[sig] == 1
        assert messages == ["cloud offload of %s() failed (%s) — running locally"]
        assert warnings_log.records[-1].args[0] == "train_pair"
    else:
        assert sig in m._offload_incompatible
        assert messages == ["overflow write-back for %s() unsafe (%s) — running locally"]


def test_serialization_error_is_permanent(make_monitor, fake_service, mod):
    SerializationError = type("SerializationError", (Exception,), {})
    m = make_monitor(service=fake_service(run_error=SerializationError("nope")), policy="always")
    wrap(m, mod, "train_add")
    assert mod.train_add(1) == 2
    sig = mod.train_add._sig
    assert sig in m._offload_incompatible and sig not in m._offload_failures


def test_three_failures_make_incompatible_and_success_resets(make_monitor, fake_service, mod):
    service = fake_service(run_error=RuntimeError("x"))
    m = make_monitor(service=service, policy="always")
    wrap(m, mod, "train_add")
    sig = mod.train_add._sig
    for _ in range(2):
        assert mod.train_add(1) == 2
        m._clock.advance(30)  # keep clear of the loop-hot window
    service.run_error = None
    assert mod.train_add(1) == 2 and sig not in m._offload_failures
    # The successful call is sent again with its source where the process
    # running it has not had it yet (the first such call in this process).
    runs = len(service.runs)
    service.run_error = RuntimeError("x")
    for _ in range(3):
        m._clock.advance(30)
        mod.train_add(1)
    assert sig in m._offload_incompatible and len(service.runs) == runs + 3


def test_interrupt_during_remote_run_has_no_local_run(make_monitor, fake_service, mod):
    m = make_monitor(service=fake_service(run_error=KeyboardInterrupt()), policy="always")
    wrap(m, mod, "train_grow")
    items = [0]
    with pytest.raises(KeyboardInterrupt):
        mod.train_grow(items)
    assert items == [0] and m._executing() == set()


def test_local_fallback_error_is_the_users_alone(make_monitor, fake_service, mod):
    remote = RuntimeError("remote")
    m = make_monitor(service=fake_service(run_error=remote), policy="always")
    wrap(m, mod, "train_fails")
    with pytest.raises(ValueError) as info:
        mod.train_fails(1)
    assert info.value.__context__ is None


def test_bound_method_in_namespace_is_a_method_call(make_monitor, fake_service, mod):
    service = fake_service()
    m = make_monitor(service=service, policy="always")
    wrap(m, mod, "train_step")
    assert mod.train_step(5) == 2
    assert mod.trainer.counts == [0, 5]  # the receiver's remote change is written back
    shim, (func, args, kwargs), _ = service.runs[0]
    assert shim.__name__ == "capture" and func.__qualname__ == "Trainer.step" and args[0] is mod.trainer


def test_bound_method_receiver_must_be_syncable(make_monitor, fake_service, mod):
    service = fake_service()
    m = make_monitor(service=service, policy="always")
    mod.trainer.handle = threading.Lock()
    wrap(m, mod, "train_step")
    assert mod.train_step(5) == 2
    assert service.runs == [] and mod.trainer.counts == [0, 5]


def test_method_wrapper_dispatches_with_receiver(make_monitor, fake_service, mod):
    service = fake_service()
    m = make_monitor(service=service, policy="always")
    mod.Trainer.step = ov._OverflowMethod(mod.Trainer.step, m, "step")
    t = mod.Trainer()
    assert t.step(7) == 2 and t.counts == [0, 7]
    assert len(service.runs) == 1


def test_patched_dispatch_is_used_by_wrappers(make_monitor, mod):
    m = make_monitor()
    seen = []
    m._dispatch = lambda func, args, kwargs, sig, name, thunk, is_method=False: seen.append(name) or "patched"
    wrap(m, mod, "train_add")
    assert mod.train_add(1) == "patched" and seen == ["train_add"]


def test_forward_rescan_window(make_monitor, mod):
    m = make_monitor(policy="off")
    calls = []
    m._caller_globals = {}
    m._wrap_scope = lambda ns: calls.append("scan")
    m._forward_pending = lambda: True
    m._forward_open = True
    m._hook_started_at = m._clock()
    wrap(m, mod, "train_add")
    mod.train_add(1)
    assert calls == ["scan"] and m._forward_open is True
    m._clock.advance(ov._HOOK_DEADLINE)
    mod.train_add(1)
    assert calls == ["scan"] and m._forward_open is False

    m._forward_open = True
    m._hook_started_at = m._clock()
    m._wrap_scope = lambda ns: 1 / 0
    assert mod.train_add(1) == 2 and m._forward_open is False


@pytest.mark.parametrize("bad", [
    {"args": [1]}, {"kwargs": ()}, {"sig": ["s"]}, {"name": b"n"},
])
def test_dispatch_argument_types(make_monitor, mod, bad):
    m = make_monitor()
    call = {"func": mod.train_add, "args": (1,), "kwargs": {}, "sig": ("s",), "name": "n", "thunk": lambda: 2}
    call.update(bad)
    with pytest.raises(TypeError):
        m._dispatch(**call)


def test_methods_patched_after_calls_take_effect(make_monitor, mod, monkeypatch):
    m = make_monitor(policy="off")
    wrap(m, mod, "train_add")
    assert mod.train_add(1) == 2  # the direct road is taken and remembered
    recorded = []
    monkeypatch.setattr(type(m), "_record_local_time",
                        lambda self, func, sig, dt, reason: recorded.append(reason))
    assert mod.train_add(1) == 2
    assert recorded == [ov.Reason.POLICY_OFF]
    m._should_offload = lambda func, args, kwargs, is_method: ov._local(ov.Reason.COOLDOWN)
    assert mod.train_add(1) == 2
    assert recorded[-1] is ov.Reason.COOLDOWN
    del m._should_offload
    monkeypatch.undo()
    assert mod.train_add(1) == 2 and len(recorded) == 2


def test_client_made_while_stop_runs_is_not_handed_out(make_monitor, fake_service, mod, warnings_log):
    # stop begins while the call's thread is creating the client: the client
    # is closed rather than used, and the call runs locally as it would with
    # no client at all, without a failure counted against the function.
    inside, release = threading.Event(), threading.Event()
    service = fake_service()
    service.run_error = RuntimeError("client already closed")

    def factory():
        inside.set()
        release.wait(10)
        return service()

    monitor = make_monitor(service=factory, policy="always")
    wrap(monitor, mod, "train_add")
    results = []
    caller = threading.Thread(target=lambda: results.append(mod.train_add(1)))
    caller.start()
    assert inside.wait(10)
    stopper = threading.Thread(target=monitor.stop)
    stopper.start()
    while monitor._running:
        threading.Event().wait(0.001)
    release.set()
    caller.join(10)
    stopper.join(10)
    assert results == [2]
    [client] = service.clients
    assert client.runs == [] and client.entered == 1 and client.exited == 1
    assert not monitor._offload_failures and not warnings_log.records
