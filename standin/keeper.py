"""Runs the object store as its own child and ends it when the process that
started the store is gone, however that process ended and whichever of its
threads started the store.

    python keeper.py LIFELINE_FD STATUS_FD COMMAND...

LIFELINE_FD is the read end of a pipe whose write end only the starting
process holds: the kernel closes it when that process dies, even by SIGKILL,
and the keeper then sees end of file and stops the store.  (A parent-death
signal would not do: it follows the thread that forked, not the process.)
STATUS_FD receives "ok" once the store runs, or why it could not be run.
SIGTERM to the keeper is passed on to the store; the keeper exits with the
store's status.  Only the standard library is used: it runs isolated (-I).
"""

import ctypes
import os
import signal
import subprocess
import sys
import threading

# How long the store may take to stop on SIGTERM before it is killed.
STOP_GRACE = 5.0


def _die_with_keeper():
    """A pre-exec hook: the store gets SIGKILL if the keeper itself is killed
    (Linux; the keeper's main thread lives as long as the keeper)."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None

    def hook():
        prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG

    return hook


def _stop(proc, grace):
    try:
        proc.terminate()
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
    except OSError:
        pass


def main(argv):
    lifeline, status, cmd = int(argv[1]), int(argv[2]), argv[3:]
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, preexec_fn=_die_with_keeper())
    except OSError as exc:
        os.write(status, str(exc).encode("utf-8", "replace"))
        os.close(status)
        return 127
    os.write(status, b"ok")
    os.close(status)

    # The handler only signals: the main thread stays in proc.wait().
    signal.signal(signal.SIGTERM, lambda signum, frame: os.kill(proc.pid, signal.SIGTERM))
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    def watch():
        while True:
            try:
                if not os.read(lifeline, 64):
                    break
            except InterruptedError:
                continue
            except OSError:
                break
        _stop(proc, STOP_GRACE)

    threading.Thread(target=watch, daemon=True).start()
    code = proc.wait()
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
