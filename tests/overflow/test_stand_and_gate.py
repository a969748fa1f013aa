"""The caller's stand (in front of the program's handlers while a call is
the main thread's work) and a run's gate (in front of them where a call is
loaded) both go up in one process when a call is loaded here, in any order,
and either may be taken down or forgotten between calls. Whatever the order,
a Ctrl-C reaches the program's own handler once (it went round between the
two without end, or into an emptied table, where it was dropped).
"""

import signal
import sys
import threading

import pytest

import kestrin.overflow as ov

CALLS = """
def work(items):
    # numpy
    items.append(1)
    return len(items)
"""


@pytest.fixture
def envelope():
    # A second copy of the envelope, as loading a call in this process makes.
    env = ov._context_shim.__globals__
    key = env["_ENVELOPE_SOURCE"][0]
    eval(env["_LOADER"])(*env["_ENVELOPE_SOURCE"])
    mod = sys.modules[key]
    yield mod
    mod._GATE[0] = None


STEPS = {
    "stand-gate": ["call", "gate"],
    "gate-stand": ["gate", "call"],
    "stand-gate-stop": ["call", "gate", "stop"],
    "stand-gate-stop-stand": ["call", "gate", "stop", "call"],
    "gate-forgotten": ["call", "gate", "gate-from-thread", "stop", "call"],
    "gate-forgotten-again": ["call", "gate", "gate-from-thread", "stop", "call", "gate", "stop"],
    "gate-stand-stop-gate-stand": ["gate", "call", "stop", "gate", "call"],
    "two-gates": ["call", "gate", "gate", "stop", "call", "gate"],
}


@pytest.mark.parametrize("steps", list(STEPS.values()), ids=list(STEPS))
def test_ctrl_c_reaches_the_programs_handler_once_whatever_went_up(steps, envelope, user_module, make_monitor):
    import _signal

    seen = []

    def program_handler(signum, frame):
        seen.append(signum)
        raise KeyboardInterrupt("the program's")

    _signal.signal(signal.SIGINT, program_handler)
    monitors = []
    try:
        mod = user_module(CALLS)
        for step in steps:
            if step == "call":
                m = make_monitor(policy="off")
                monitors.append(m)
                assert ov._OverflowCallable(mod.work, m)([]) == 1
            elif step == "stop":
                for m in monitors:
                    m.stop()
                monitors.clear()
            elif step == "gate":
                envelope._gate_arm()
                # As a run left it: over, its signals the process's own.
                if envelope._GATE[0] is not None:
                    envelope._GATE[0].state = 2
            elif step == "gate-from-thread":
                t = threading.Thread(target=envelope._gate_arm)
                t.start()
                t.join()
        with pytest.raises(KeyboardInterrupt, match="the program's"):
            signal.raise_signal(signal.SIGINT)
        assert seen == [signal.SIGINT]
    finally:
        for m in monitors:
            m.stop()
        _signal.signal(signal.SIGINT, signal.default_int_handler)
