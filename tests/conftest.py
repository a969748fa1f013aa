"""Fixtures shared by every test directory: the local test bed.

`testbed` (session): store, fault proxy and stand-in service, started on first
use and stopped at the end of the session (also after Ctrl-C).
`bed` (function): the same bed with the service state, the proxy's rules and
the proxy's log reset before the test.
"""

import os
import sys

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _ROOT not in sys.path:
    sys.path.insert(0, _ROOT)


@pytest.fixture(scope="session")
def testbed():
    from standin import TestBed

    bed = TestBed()
    try:
        bed.start()
        yield bed
    finally:
        bed.stop()


@pytest.fixture
def bed(testbed):
    testbed.reset()
    return testbed
