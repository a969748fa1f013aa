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
