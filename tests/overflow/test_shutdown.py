"""Exiting while daemon threads are inside wrapped calls."""

import subprocess
import sys
import textwrap

import pytest

PROGRAM = textwrap.dedent(
    """
    import threading, time
    from kestrin.overflow import overflow
    overflow(policy="{policy}", verbose=False)

    def train_model(n):
        s = 0
        for i in range(n):
            s += i * i
        return s

    def worker():
        while True:
            train_model(20000)

    for _ in range(4):
        threading.Thread(target=worker, daemon=True).start()
    time.sleep(0.2)
    print("exiting")
    """
)


@pytest.mark.parametrize("policy,runs", [("off", 8), ("always", 4)])
def test_exit_with_daemon_threads_in_wrapped_calls(tmp_path, policy, runs):
    # The interpreter ends such threads by unwinding their stacks; that must
    # never crash the exiting process.
    script = tmp_path / "daemon_calls.py"
    script.write_text(PROGRAM.format(policy=policy))
    for _ in range(runs):
        proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout.strip() == "exiting"
