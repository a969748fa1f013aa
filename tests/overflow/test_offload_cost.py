"""What an offloaded call costs in what it sends and keeps.

The code that the call travels in goes to each executing process once, its
digest after that; a process that does not know the digest gets the source
before anything of the call runs there.
"""

import os
import subprocess
import sys
import threading
import types

import pytest

import kestrin.client as kc
import kestrin.overflow as ko
from tests.conftest import program_environ

# A line of the envelope's source and one of the shims': a payload holding
# one carries that source.
SOURCE_MARK = b"_CARRIED_MODULES = ("
SHIMS_MARK = b"_SHIM_LOADER = ("

USER = """
import os
import numpy as np


def simulate(x):
    print("ran", np.asarray(x).sum())
    return os.getpid(), float(np.asarray(x).sum()) * 2
"""


@pytest.fixture
def started(user_module, fake_clock):
    """Starts a monitor on a user module; its clock stands still unless a
    test moves it, so calls in a loop go out as calls far apart would."""
    monitors = []

    def start(source, policy="always"):
        mod = user_module(source)
        mon = ko._OverflowMonitor(policy=policy, verbose=False)
        mon._clock = fake_clock
        frame = types.SimpleNamespace(f_globals=vars(mod), f_code=types.SimpleNamespace(co_filename=mod.__file__))
        mon.start(frame)
        monitors.append(mon)
        return mod, mon

    yield start
    for mon in monitors:
        mon.stop()


@pytest.fixture
def payloads(monkeypatch):
    """(worker pid, payload) of every request a stand-in worker was sent."""
    sent = []
    call = kc._Worker.call

    def recording(self, payload, timeout):
        sent.append((self.pid, bytes(payload)))
        return call(self, payload, timeout)

    monkeypatch.setattr(kc._Worker, "call", recording)
    return sent


def with_source(sent, mark=SOURCE_MARK):
    return [pid for pid, payload in sent if mark in payload]


def kill_idle_workers(mon):
    client = mon._orrisk
    with client._lock:
        idle, client._idle = client._idle, []
    for worker in idle:
        worker.kill()


@pytest.mark.parametrize("workers_replaced", [False, True], ids=["same-worker", "worker-replaced-between-calls"])
@pytest.mark.parametrize("shim", [False, True], ids=["number", "list-in-a-call-shim"])
def test_source_goes_once_to_each_executing_process(started, payloads, capsys, fake_clock, workers_replaced, shim):
    mod, mon = started(USER)
    pids = []
    for i in range(4):
        fake_clock.advance(30)  # clear of the loop-hot window
        pid, value = mod.simulate([i] if shim else i)
        assert pid != os.getpid() and value == 2.0 * i
        pids.append(pid)
        if workers_replaced:
            kill_idle_workers(mon)
    assert capsys.readouterr().out == "".join("ran %d\n" % i for i in range(4))  # each call ran once
    # Every process that ran a call was sent the source exactly once.
    assert sorted(with_source(payloads)) == sorted(set(pids))
    if shim:
        assert sorted(with_source(payloads, SHIMS_MARK)) == sorted(set(pids))
    assert len(set(pids)) == (4 if workers_replaced else 1)


def test_overlapping_calls_send_the_source_at_most_once_per_call(started, payloads, capsys):
    mod, mon = started(USER)
    barrier = threading.Barrier(4)
    results = {}

    def call(i):
        barrier.wait()
        results[i] = mod.simulate([i])

    threads = [threading.Thread(target=call, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(v for _, v in results.values()) == [0.0, 2.0, 4.0, 6.0]
    assert sorted(capsys.readouterr().out.splitlines()) == ["ran %d" % i for i in range(4)]
    # The calls the monitor let go out (its call-rate rule may keep one here)
    # ran in processes of their own, each of which was sent the source. A
    # call carries it at most once: with the client's first call, or again
    # after a process that had not got it refused the digest alone; the
    # client picks the process for that second try, which may be one that
    # got the source meanwhile (seen under load), so a process may be sent
    # it twice, but never more often than there were calls.
    used = {pid for pid, _ in results.values() if pid != os.getpid()}
    assert len(used) >= 2 and {pid for pid, _ in payloads} == used
    for mark in (SOURCE_MARK, SHIMS_MARK):
        sent = with_source(payloads, mark)
        assert set(sent) == used and len(sent) <= len(results), mark


# A program that makes one large array in an offloaded call and reports how
# far its resident memory rose above what it had before, in units of the
# array's size.
LARGE_RESULT = """
import os
import resource
import sys
import numpy as np

SIZE = 128 * 1024 * 1024

def simulate(n, like):
    return os.getpid(), np.full(n // 8, float(np.asarray(like).sum()))

if os.environ.get("OVF"):
    from kestrin.overflow import overflow
    overflow(policy=os.environ["OVF"], verbose=False)

simulate(8, [1.0])  # the worker started, the code that travels compiled
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
pid, out = simulate(SIZE, ARG)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
assert out.nbytes == SIZE and out[0] == 1.0
print("remote" if pid != os.getpid() else "local", "%.2f" % ((after - before) / SIZE))
"""


@pytest.mark.parametrize("arg", ["1.0", "[1.0]", "np.ones(1)"], ids=["number", "list", "array"])
def test_a_large_result_costs_the_result_and_one_transport_buffer(tmp_path, arg):
    prog = tmp_path / "prog.py"
    prog.write_text(LARGE_RESULT.replace("ARG", arg))
    env = program_environ("KESTRIN_", "OVF")
    grown = {}
    for policy in ("", "always"):
        p = subprocess.run([sys.executable, str(prog)], env=dict(env, OVF=policy), cwd=tmp_path, capture_output=True,
                           text=True, timeout=240)
        assert p.returncode == 0, p.stderr
        assert "failed" not in p.stderr, p.stderr
        where, ratio = p.stdout.split()
        assert where == ("remote" if policy else "local")
        grown[policy] = float(ratio)
    assert grown[""] < 1.2
    # The result, not what arrived for it as well: the stand-in client reads
    # the result's buffers straight into the memory the array keeps (a
    # client that holds the reply whole may add that one buffer, no more).
    assert grown["always"] < 1.3, grown
