"""The stand-in service client: worker-process runs, run options, errors and
its failure knobs."""

import os
import pickle
import sys
import threading
import time

import cloudpickle
import numpy as np
import pytest

from kestrin.client import RUN_OPTIONS, Orrisk, RemoteError, SerializationError
from .wraphelpers import write_module


@pytest.fixture
def client():
    with Orrisk(_internal=True, api_key=None, fast=False, api_url="http://127.0.0.1:9", progress=False) as c:
        yield c


def where_and_what(*args, **kwargs):
    return os.getpid(), args, kwargs


def mutate(items, arr):
    items.append(len(items))
    arr += 1
    return items, arr


class Custom(Exception):
    pass


def fails(kind):
    if kind == "custom":
        raise Custom("custom failure")
    if kind == "unpicklable":
        err = RuntimeError("holds a lock")
        err.lock = threading.Lock()
        raise err
    if kind == "exit":
        raise SystemExit(3)
    os._exit(7)


def test_run_happens_in_a_worker_process(client):
    pid, args, kwargs = client.run(where_and_what, 1, "two", key=3)
    assert pid != os.getpid() and pid == client.last_pid
    assert (args, kwargs) == ((1, "two"), {"key": 3})
    # Workers are reused between calls.
    assert client.run(where_and_what)[0] == pid
    items, arr = client.run(mutate, [1], np.zeros(2))
    assert items == [1, 1] and arr.tolist() == [1.0, 1.0]


def test_run_options_are_separated_and_recorded(client):
    options = {name: "opt-" + name for name in sorted(RUN_OPTIONS) if name != "timeout"}
    pid, args, kwargs = client.run(where_and_what, 5, user_kw=1, **options)
    assert kwargs == {"user_kw": 1}
    assert client.runs[-1].options == options and client.runs[-1].ok is True
    assert client.runs[-1].name == "where_and_what" and client.runs[-1].pid == pid


@pytest.mark.parametrize(
    "kind, error, text",
    [
        ("custom", Custom, "custom failure"),
        ("unpicklable", RemoteError, "holds a lock"),
        ("exit", RemoteError, "SystemExit"),
        ("crash", RemoteError, "exited with code 7"),
    ],
)
def test_errors_come_back(client, kind, error, text):
    with pytest.raises(error, match=text) as info:
        client.run(fails, kind)
    if kind == "custom":
        assert any("remote traceback" in n for n in info.value.__notes__)
    assert client.runs[-1].ok in (False, None)
    # The client stays usable after a failed call, even after a crash.
    assert client.run(where_and_what)[0] != os.getpid()


def test_calls_that_cannot_travel_raise_serialization_error(client):
    lock = threading.Lock()
    with pytest.raises(SerializationError):
        client.run(where_and_what, lock)
    with pytest.raises(SerializationError, match="cannot be serialised"):
        client.run(threading.Lock)


def test_timeout_option_kills_a_stuck_call(client):
    import time

    with pytest.raises(TimeoutError):
        client.run(time.sleep, 30, timeout=0.2)
    assert client.run(where_and_what)[0] != os.getpid()


@pytest.mark.parametrize("stage", ["init", "enter", "run"])
def test_failure_knobs(monkeypatch, stage):
    monkeypatch.setattr(Orrisk, "fail_on", stage)

    def use():
        with Orrisk(_internal=True) as c:
            c.run(where_and_what)

    with pytest.raises(RemoteError, match="stand-in failure at " + stage):
        use()
    monkeypatch.setattr(Orrisk, "fail_error", SerializationError("refused"))
    with pytest.raises(SerializationError, match="refused"):
        use()
    monkeypatch.setattr(Orrisk, "fail_on", None)
    monkeypatch.setenv("KESTRIN_STANDIN_FAIL", "other," + stage)
    with pytest.raises(SerializationError):
        use()
    monkeypatch.delenv("KESTRIN_STANDIN_FAIL")
    use()


def test_tamper_changes_what_comes_back(monkeypatch, client):
    monkeypatch.setattr(Orrisk, "tamper", lambda value: ("tampered", value))
    assert client.run(len, [1, 2]) == ("tampered", 2)


def test_instances_are_recorded_and_exit_ends_the_workers(monkeypatch):
    made = []
    monkeypatch.setattr(Orrisk, "instances", made)
    c = Orrisk(_internal=True, progress=False)
    with c:
        c.run(where_and_what)
        worker = c._idle[0]
    assert made == [c] and c.closed and not worker.alive()
    with pytest.raises(RemoteError, match="closed"):
        c.run(where_and_what)


def test_user_functions_travel_by_value_to_a_reduced_path(tmp_path, monkeypatch):
    mod = write_module(tmp_path, "def triple(x):\n    return 3 * x\n")
    monkeypatch.setattr(Orrisk, "worker_sys_path", [p for p in sys.path if p and p != str(tmp_path)])
    with Orrisk(_internal=True, progress=False) as c:
        with pytest.raises(ModuleNotFoundError):
            c.run(mod.triple, 2)
        cloudpickle.register_pickle_by_value(mod)
        try:
            assert c.run(mod.triple, 2) == 6
        finally:
            cloudpickle.unregister_pickle_by_value(mod)


def test_detect_local_packages(client, tmp_path):
    mod = write_module(tmp_path, "import numpy as np\nimport json\ndef f(x):\n    return np.dot(x, x)\n")
    import inspect

    found = client._detect_local_packages(mod.f, inspect.getsource(mod.f))
    assert [r.split("==")[0].lower() for r in found] == ["numpy"]
    assert client._detect_local_packages(where_and_what, "") == []
    client._warm_session_id = "warm-1"
    assert client._warm_session_id == "warm-1"


def _made_here(kind):
    base = np.arange(24, dtype=np.float64).reshape(4, 6)
    if kind == "read-only":
        base.flags.writeable = False
    return {
        "c-order": base,
        "fortran-order": np.asfortranarray(base),
        "strided view": base[:, ::2],
        "read-only": base,
        "structured": np.zeros(3, dtype=[("a", "i4"), ("b", "f8")]),
        "zero-size": np.empty((0, 3)),
        "several in one result": [base, base.T, base[1]],
    }[kind]


@pytest.mark.parametrize("kind", ["c-order", "fortran-order", "strided view", "read-only", "structured", "zero-size",
                                  "several in one result"])
def test_arrays_come_back_as_made_where_the_call_ran(client, kind):
    # The buffers of a result travel beside its pickle; what arrives is what
    # the same pickling gives in this process.
    got = client.run(_made_here, kind)
    want = pickle.loads(pickle.dumps(_made_here(kind), protocol=5))
    for g, w in (zip(got, want) if isinstance(want, list) else [(got, want)]):
        assert g.dtype == w.dtype and g.shape == w.shape and np.array_equal(g, w)
        assert (g.flags.c_contiguous, g.flags.f_contiguous, g.flags.writeable) == \
            (w.flags.c_contiguous, w.flags.f_contiguous, w.flags.writeable)


def _sends_then_waits():
    import sys
    import time

    send = sys.modules["_orrisk_events"].send
    send(b"first")
    # Larger than the pipe: it is written while the caller reads it.
    send(b"x" * (1 << 20))
    try:
        for _ in range(3000):
            time.sleep(0.01)
    except KeyboardInterrupt:
        return "interrupted"
    return "not interrupted"


def test_an_interrupt_handed_over_while_the_worker_sends_a_message_reaches_the_call(client):
    # The interrupt comes while the worker's own code writes the call's
    # message (the caller reads none meanwhile): it is raised in the call's
    # code once that runs on.
    def take(message):
        if message == b"first":
            assert client.deliver(KeyboardInterrupt())
            time.sleep(1)

    with client.events(take):
        assert client.run(_sends_then_waits) == "interrupted"
