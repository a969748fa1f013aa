"""Fixtures shared by every test directory: the local test bed.

`testbed` (session): store, fault proxy and stand-in service, started on first
use and stopped at the end of the session (also after Ctrl-C).
`bed` (function): the same bed with the service state, the proxy's rules and
the proxy's log reset before the test.
"""

import os
import signal
import sys
import threading

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _ROOT not in sys.path:
    sys.path.insert(0, _ROOT)

# A shell starts background jobs with Ctrl-C ignored, and an ignored signal
# stays ignored across exec: the interpreters the Ctrl-C tests start would
# then never see it. A handler of our own is reset to the default at exec.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


# Functions are looked for for a few seconds after overflow() (a setting);
# on a loaded machine a program's own imports (torch, scikit-learn) can take
# longer than that, and its functions would then run unwrapped. The programs
# the suite runs get a window that outlasts any import, unless a test sets
# it; the window's own tests set it short.
HOOK_DEADLINE = {"KESTRIN_OVERFLOW_HOOK_DEADLINE": "3600"}
os.environ.update({k: v for k, v in HOOK_DEADLINE.items() if k not in os.environ})


def program_environ(*dropped):
    """This process's environment for a program a test runs, without the
    variables whose names start with one of `dropped` (the test's own
    settings), but with the window in which functions are looked for."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(dropped)}
    env.update(HOOK_DEADLINE)
    return env


def pytest_collection_modifyitems(config, items):
    # Spread over several processes, the tests that must run in one (they
    # share a costly module fixture: a build, a wheel) go first, so that the
    # longest share of one process is not the last one to start.
    if getattr(config.option, "dist", "no") != "no":
        items.sort(key=lambda item: item.get_closest_marker("xdist_group") is None)


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt


@pytest.fixture(scope="session")
def testbed():
    from standin import TestBed

    # A run ended by SIGTERM unwinds like Ctrl-C, so the bed is stopped and
    # its temporary files removed rather than left behind.
    restore = None
    if threading.current_thread() is threading.main_thread() and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        restore = signal.signal(signal.SIGTERM, _raise_interrupt)
    bed = TestBed()
    try:
        bed.start()
        yield bed
    finally:
        try:
            bed.stop()
        finally:
            if restore is not None:
                signal.signal(signal.SIGTERM, restore)


@pytest.fixture
def bed(testbed):
    testbed.reset()
    return testbed
