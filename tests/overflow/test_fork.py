"""A process that forks while another thread holds part of the offload
machinery gives a child that offloads on its own.

Each case runs a program in a fresh interpreter: a second thread is stopped
inside a locked section (client creation on the call's thread or on the
prewarm thread, a wrapping pass, a by-value registration), the main thread
forks (`os.fork` or a "fork" pool worker), and the child makes an offloaded
call through its own client and stops the monitor, within a bounded time.
"""

import os
import subprocess
import sys
import textwrap

import pytest

FORKMOD = """
    def compute_square_sum(n, *, timeout=None):
        # A keyword-only parameter named like a run option: the call travels
        # in a shim, with its module registered by value.
        total = 0
        for i in range(n):
            total += i * i
        return total
    """

PROGRAM = """
    import multiprocessing
    import os
    import sys
    import threading
    import time
    import types

    import cloudpickle

    import forkmod
    import kestrin.client
    from kestrin.overflow import overflow

    moment, mechanism = sys.argv[1], sys.argv[2]
    PARENT = os.getpid()
    held = threading.Event()
    release = threading.Event()
    holders = []

    def hold_here():
        # Stops the calling thread of the parent inside the locked section.
        if os.getpid() == PARENT and not release.is_set():
            holders.append(threading.current_thread().name)
            held.set()
            release.wait(120)

    policy = "auto" if moment == "gate" else "always"
    mon = overflow(policy=policy, verbose=False)

    def _factory():
        if moment in ("call", "prewarm"):
            hold_here()
        return kestrin.client.Orrisk(_internal=True, progress=False)

    mon._orrisk_factory = _factory

    if moment == "by-value":
        original_register = cloudpickle.register_pickle_by_value

        def _slow_register(module):
            hold_here()
            return original_register(module)

        cloudpickle.register_pickle_by_value = _slow_register

    def _scanned(x):
        return x

    _real_user_code = mon._is_user_code

    def _slow_user_code(filename):
        # The scan reads nothing of the objects it looks at; the monitor's
        # own user-code test is where it can be held.
        hold_here()
        return _real_user_code(filename)

    parent_results = []
    if moment == "scope":
        mon._is_user_code = _slow_user_code
        worker = threading.Thread(target=mon._wrap_scope, args=({"scanned": _scanned},))
    elif moment == "gate":
        worker = None
        held.set()
    else:
        worker = threading.Thread(target=lambda: parent_results.append(forkmod.compute_square_sum(10, timeout=30)))
    if worker is not None:
        worker.start()
    assert held.wait(60), "the second thread never reached its locked section"

    def _child_job():
        gate = mon._load_gate
        gate_ok = gate is None or (gate._thread is not None and gate._thread.is_alive())
        prewarmed = mon._prewarmed
        value = forkmod.compute_square_sum(10, timeout=30)
        client = mon._orrisk
        remote = client is not None and bool(client.runs) and client.runs[-1].ok is True
        mon.stop()
        return value, remote, prewarmed, gate_ok

    def _report(result):
        print("child", *result, flush=True)

    if mechanism == "os.fork":
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                line = " ".join(str(v) for v in _child_job())
            except BaseException as exc:
                line = "error %r" % (exc,)
            os.write(w, line.encode())
            os._exit(0)
        os.close(w)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and os.waitpid(pid, os.WNOHANG) == (0, 0):
            time.sleep(0.05)
        else:
            if time.monotonic() >= deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        data = os.read(r, 4096).decode()
        print("child", data if data else "hung", flush=True)
    else:
        pool = multiprocessing.get_context("fork").Pool(1)
        try:
            _report(pool.apply_async(_child_job).get(timeout=60))
        except multiprocessing.TimeoutError:
            print("child hung", flush=True)
        pool.terminate()
        pool.join()

    release.set()
    if worker is not None:
        worker.join(60)
    print("parent", parent_results, "holders", holders, flush=True)
    mon.stop()
    """


# Functions defined after overflow() are private: a public one would keep
# forward discovery open, and its rescan would wait for the wrapping pass
# that the "scope" case stops on purpose.
@pytest.mark.parametrize("mechanism", ["os.fork", "pool"])
@pytest.mark.parametrize("moment", ["call", "prewarm", "scope", "by-value", "gate"])
def test_child_forked_while_another_thread_holds_the_machinery(tmp_path, moment, mechanism):
    (tmp_path / "forkmod.py").write_text(textwrap.dedent(FORKMOD))
    main = tmp_path / "main.py"
    main.write_text(textwrap.dedent(PROGRAM))
    env = dict(os.environ, PYTHONPATH=str(tmp_path), KESTRIN_API_KEY="key",
               KESTRIN_OVERFLOW_PREWARM="1" if moment == "prewarm" else "0")
    proc = subprocess.run([sys.executable, str(main), moment, mechanism], capture_output=True, text=True,
                          env=env, cwd=str(tmp_path), timeout=240)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    child = lines[0].split()
    assert child[:2] == ["child", "285"], (lines, proc.stderr)
    if moment != "gate":
        assert child[2] == "True", lines  # offloaded through the child's own client
    # The child owns no prewarm thread and no sampling thread of its parent.
    assert child[3:] == ["False", "True"], lines
    if moment in ("call", "prewarm", "by-value"):
        assert lines[1].startswith("parent [285]"), lines
    if moment == "prewarm":
        assert "'kestrin-orrisk-warm'" in lines[1], lines
