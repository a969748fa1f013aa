"""Runs the object store as its own child, in a scratch directory of its own
making, and removes both once the process that started the store is gone,
however that process ended and whichever of its threads started the store.

    python keeper.py LIFELINE_FD STATUS_FD PARENT_DIR

The keeper makes the scratch directory (kestrin-store-* in PARENT_DIR) and
sends its path as a JSON line on STATUS_FD.  The starter then writes its
files there and sends the store's command as one JSON line on LIFELINE_FD:
{"cmd": [...], "sockets": [glob patterns of files the store leaves elsewhere]}.
STATUS_FD then receives "ok" once the store runs, or why it could not be run.

LIFELINE_FD is the read end of a pipe whose write end only the starting
process holds: the kernel closes it when that process dies, even by SIGKILL,
and the keeper then sees end of file.  (A parent-death signal would not do:
it follows the thread that forked, not the process.)  End of file or SIGTERM
to the keeper stops the store: SIGTERM first, SIGKILL if it has not gone
within STOP_GRACE seconds (its data is scratch).  Then the scratch directory
and the store's sockets are removed (those the patterns name and those it
had bound; a socket of the same name that another process serves on stays),
so nothing is left whenever the starter ends, at any moment of start-up too.  Because the keeper owns the directory
from its first instant, there is no moment at which it exists without an
owner.

A store that exits on its own while its starter lives leaves the directory
to the starter (its log tells why); the keeper then exits with the store's
status.  Only the standard library is used: it runs isolated (-I).
"""

import ctypes
import glob
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

# How long the store may take to stop on SIGTERM before it is killed.  It
# usually stops in well under a second; now and then its shutdown stalls for
# good after the filer stopped, and waiting longer only delays the caller.
STOP_GRACE = 2.0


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


def _write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def _read_line(fd):
    """One line from the lifeline, or None at end of file (the starter is gone)."""
    buf = b""
    while not buf.endswith(b"\n"):
        try:
            chunk = os.read(fd, 65536)
        except InterruptedError:
            continue
        if not chunk:
            return None
        buf += chunk
    return buf


def _starter_gone(lifeline):
    try:
        ready, _, _ = select.select([lifeline], [], [], 0)
        return bool(ready) and not os.read(lifeline, 64)
    except OSError:
        return True


def _served(path):
    """Whether a process serves on the local socket `path`: anything but a
    refusal (a full backlog too) says so; a file left behind, a socket's or
    another, refuses."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(path)
    except ConnectionRefusedError:
        return False
    except OSError:
        return True
    finally:
        s.close()
    return True


def remove_sockets(paths):
    """Removes the local socket files among `paths` (glob patterns) that
    nobody serves on.  Another store, on a port that was once this one's or
    one this one tried and found taken, makes a socket of the same name; its
    own parts dial each other through it, so it stays while it serves."""
    for pattern in paths:
        for path in glob.glob(pattern):
            if _served(path):
                continue
            try:
                os.unlink(path)
            except OSError:
                pass


def _bound_sockets(pid):
    """The paths of the local sockets process `pid` has bound, as Linux's
    /proc tells (elsewhere none)."""
    try:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
        paths = set()
        with open(f"/proc/{pid}/net/unix") as f:
            next(f, None)
            for line in f:
                # Num RefCount Protocol Flags Type St Inode Path
                fields = line.split(None, 7)
                if len(fields) == 8 and fields[6] in inodes and fields[7].startswith("/"):
                    paths.add(fields[7].rstrip("\n"))
        return sorted(paths)
    except OSError:
        return []


def _remove(scratch, sockets):
    remove_sockets(sockets)
    shutil.rmtree(scratch, ignore_errors=True)


def main(argv):
    lifeline, status, parent = int(argv[1]), int(argv[2]), argv[3]
    asked = threading.Event()  # to stop: SIGTERM, or the starter is gone
    # Installed first: a SIGTERM at any later moment stops and cleans up.
    signal.signal(signal.SIGTERM, lambda signum, frame: asked.set())
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        scratch = tempfile.mkdtemp(prefix="kestrin-store-", dir=parent)
    except OSError as exc:
        _write_all(status, f"cannot make a directory in {parent}: {exc}".encode("utf-8", "replace"))
        return 1
    sockets = []
    proc = None
    try:
        # From here on everything the store and the keeper print goes to the
        # store's log, which the starter reads when the store fails.
        log = os.open(os.path.join(scratch, "weed.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(log, 1)
        os.dup2(log, 2)
        os.close(log)
        _write_all(status, json.dumps({"dir": scratch}).encode() + b"\n")
        line = _read_line(lifeline)
        if line is None or asked.is_set():
            return 1
        spec = json.loads(line)
        sockets = [str(p) for p in spec.get("sockets", [])]
        # Its log files go to "the" temporary directory: make that the
        # scratch directory, so they go with it.
        env = dict(os.environ, TMPDIR=scratch)
        try:
            proc = subprocess.Popen(spec["cmd"], cwd=scratch, stdin=subprocess.DEVNULL, env=env,
                                    preexec_fn=_die_with_keeper())
        except OSError as exc:
            _write_all(status, str(exc).encode("utf-8", "replace"))
            return 127
        _write_all(status, b"ok")
        os.close(status)
        status = None

        def watch():
            while True:
                try:
                    if not os.read(lifeline, 64):
                        break
                except InterruptedError:
                    continue
                except OSError:
                    break
            asked.set()

        def reap():
            proc.wait()
            asked.set()

        threading.Thread(target=watch, daemon=True).start()
        threading.Thread(target=reap, daemon=True).start()
        while not asked.wait(3600):
            pass
        code = proc.poll()
        if code is not None and not _starter_gone(lifeline):
            # It ended by itself: the starter, still there, reads its log and
            # removes the directory.
            scratch = None
            return 128 - code if code < 0 else code
        if code is None:
            # What it has bound goes too: a socket named after a port it
            # found taken and moved to another is named as no pattern says.
            sockets += [glob.escape(p) for p in _bound_sockets(proc.pid)]
            proc.terminate()
            try:
                proc.wait(STOP_GRACE)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return 0
    except BaseException:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        raise
    finally:
        if status is not None:
            os.close(status)
        if scratch is not None:
            _remove(scratch, sockets)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
