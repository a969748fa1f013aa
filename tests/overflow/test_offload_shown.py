"""What an offloaded call shows reaches the caller while it runs.

Each case is one small program run as a user runs it, without `overflow()`
and with it (the helpers of test_offload_context: every call reports where it
ran, so an offload is seen, not assumed). The call's printed lines, records
and warnings reach the caller's streams, handlers and warnings machinery as
they happen; the caller's warning filters decide each warning before anything
of the remote run is applied; a warning's stacklevel counts through the
caller's frames above the call.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

from tests.conftest import program_environ

from .test_offload_context import NOISE, _program, _run, check_same

# The fallback's own line, shown when a remote run is replaced by a local one.
FALLBACK = "cloud offload of simulate() failed"


def _env(policy):
    env = program_environ("KESTRIN_", "OVF")
    if policy:
        env["OVF"] = policy
    return env


def _start(tmp_path, source, policy, flags=()):
    prog = tmp_path / "prog.py"
    prog.write_text(_program(source))
    return subprocess.Popen([sys.executable, *flags, str(prog)], cwd=tmp_path, env=_env(policy),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _lines_as_they_come(proc, until=None, limit=120.0):
    """(arrival time, line) of the program's standard output, read from its
    pipe as they come, up to the line `until` (or the end)."""
    got = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        got.append((time.monotonic(), line.rstrip("\n")))
        if line.rstrip("\n") == until:
            break
    return got


# ---------------------------------------------------------------------------
# Lines, records and warnings arrive while the call runs
# ---------------------------------------------------------------------------

PACED = """
import logging, os, sys, time, warnings
import numpy as np

log = logging.getLogger("train")

def simulate(epochs):
    for epoch in range(int(np.int64(epochs))):
        time.sleep(0.3)
        print("epoch", epoch, flush=True)
        log.warning("record %d", epoch)
        warnings.warn("epoch %d done" % epoch)
    return os.getpid()

handler = logging.StreamHandler(sys.stdout)
handler.setFormatter(logging.Formatter("[%(levelname)s] %(message)s"))
log.addHandler(handler)
where(simulate(4))
"""


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_printed_lines_arrive_as_they_are_printed(tmp_path, policy):
    # The lines of a call that prints one every 0.3 s reach the pipe spread
    # over its run as they do without overflow(), not all at its end; the
    # call still goes out, records and warnings and all.
    def spread(run_policy):
        proc = _start(tmp_path, PACED, run_policy)
        lines = _lines_as_they_come(proc)
        rest, err = proc.communicate(timeout=120)
        epochs = [t for t, line in lines if line.startswith("epoch ")]
        texts = [line for _, line in lines if not NOISE.search(line)]
        return epochs[-1] - epochs[0], texts, err

    base, base_lines, base_err = spread("")
    got, got_lines, got_err = spread(policy)
    assert base_lines[-1] == "@ local" and got_lines[-1] == "@ remote", got_lines
    assert got_lines[:-1] == base_lines[:-1] and got_err == base_err, (got_lines, got_err)
    assert base > 0.6 and got > base / 2, (got, base)


INTERRUPTED = """
import os, time
import numpy as np

def simulate(epochs):
    for epoch in range(int(np.int64(epochs))):
        print("epoch", epoch, flush=True)
        time.sleep(0.3)
    return os.getpid()

print("start", flush=True)
simulate(200)
"""


def test_an_interrupted_call_has_shown_its_lines(tmp_path):
    # Ctrl-C while the call runs: what it printed so far has reached the
    # caller, as without overflow(), and the program ends as it would.
    def interrupted(policy):
        proc = _start(tmp_path, INTERRUPTED, policy)
        seen = [line for _, line in _lines_as_they_come(proc, until="epoch 2", limit=60)]
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        return seen, seen + out.splitlines(), proc.returncode, err.splitlines()[-1:]

    base = interrupted("")
    got = interrupted("always")
    assert base[0][-1] == "epoch 2" and got[0] == base[0], got
    # at most one more line can come between the signal and the interrupt
    assert got[1][:len(base[0])] == base[0] and len(got[1]) <= len(base[0]) + 1, got
    assert got[2:] == base[2:] and base[3] == ["KeyboardInterrupt"], (got, base)


# ---------------------------------------------------------------------------
# The caller's filters decide the call's warnings before anything is applied
# ---------------------------------------------------------------------------

WARNED = """
import os, warnings
import numpy as np

class StepWarning(UserWarning):
    pass

def simulate(a, log):
    a += np.float64(1)
    log.append(len(log))
    warnings.warn("stepped", CATEGORY)
    print("after the warning")
    return os.getpid()

a, log = np.zeros(2), []
SETUP
try:
    where(simulate(a, log))
except Warning as e:
    print("raised", type(e).__name__, e)
print(a, log)
"""

# (category, setup line, interpreter flags): the program's own category made
# an error; -W error:: behind the entries numpy adds of its own categories.
MADE_ERRORS = {
    "own category": ("StepWarning", "warnings.simplefilter('error', StepWarning)", ()),
    "-W error with numpy": ("DeprecationWarning", "", ("-W", "error::DeprecationWarning")),
}


@pytest.mark.parametrize("case", list(MADE_ERRORS))
def test_a_warning_made_an_error_here_runs_the_call_here_once(tmp_path, case):
    category, setup, flags = MADE_ERRORS[case]
    source = WARNED.replace("CATEGORY", category).replace("SETUP", setup)
    base = _run(tmp_path, source, "", flags=flags)
    assert base[1] == ["raised %s stepped" % category, "[1. 1.] [0]"], base
    got = _run(tmp_path, source, "always", flags=flags)
    # The call went out, and its result was refused: the only other line is
    # the fallback's.
    fallback = [line for line in got[2] if FALLBACK in line]
    assert len(fallback) == 1 and category in fallback[0], got
    assert got[:2] == base[:2] and [line for line in got[2] if line not in fallback] == base[2], (got, base)


# ---------------------------------------------------------------------------
# A warning is shown where a local run shows it
# ---------------------------------------------------------------------------

STACKLEVEL = """
import logging, os, sys, warnings
import numpy as np

log = logging.getLogger("levels")

def simulate(n):
    n = int(np.int64(n))
    warnings.warn("for the caller", UserWarning, stacklevel=2)
    warnings.warn("old api", DeprecationWarning, stacklevel=2)
    warnings.warn("two up", UserWarning, stacklevel=3)
    log.warning("record for the caller", stacklevel=2)
    return os.getpid()

def run_all():
    for n in range(2):
        where(simulate(n))

handler = logging.StreamHandler(sys.stdout)
handler.setFormatter(logging.Formatter("%(filename)s:%(lineno)d %(funcName)s %(message)s"))
log.addHandler(handler)
run_all()
where(simulate(5))
"""


def test_stacklevel_counts_through_the_callers_frames(tmp_path):
    # Shown at the caller's lines with their source, once per location, and
    # the DeprecationWarning attributed to __main__ is shown as locally.
    base = check_same(tmp_path, STACKLEVEL, remote=True, policies=("always", "auto"))
    assert sum("DeprecationWarning: old api" in line for line in base[2]) == 2, base
