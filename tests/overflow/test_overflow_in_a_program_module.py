"""overflow() called by a module of the program rather than by the main script.

Where an offloaded call runs, that module is imported again when the call
needs it (here: a module of the package that takes a function from the
package's `__init__`, which calls overflow() as it is imported). There
overflow() must start nothing: the call's functions run as they are, and
nothing is sent out of the run (a client started there is a process started
by the call, refused after the whole run, which then ran again here).
"""

import pytest

from tests.overflow.test_writeback_reach import run_script

INIT = """
import os, sys
import numpy as np
from kestrin.overflow import overflow
overflow(policy=os.environ.get("OVF") or "off", verbose=False)


def tag(name):
    sys.stderr.write("PID %s %d\\n" % (name, os.getpid()))
    sys.stderr.flush()


def inner(x):
    tag("inner")
    return x @ x


def heavy(x):
    tag("heavy")
    from . import work
    for _ in range(3):
        x = work.step(x)
        x = x / np.linalg.norm(x)
    return x * 2
"""

WORK = """
from app import inner


def step(x):
    return inner(x)
"""

MAIN = """
import os, sys
import numpy as np
import app
print("MAIN", os.getpid(), file=sys.stderr, flush=True)
total = 0.0
for i in range(2):
    total += float(app.heavy(np.eye(20) + i).sum())
print(round(total, 6))
"""


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_a_call_goes_out_once_when_a_program_module_calls_overflow(tmp_path, policy):
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "__init__.py").write_text(INIT)
    (tmp_path / "app" / "work.py").write_text(WORK)
    (tmp_path / "main.py").write_text(MAIN)
    expected = run_script(tmp_path, None)
    out, where, other, _ = run_script(tmp_path, policy)
    assert out == expected[0]
    # Each call went out once, and what it called ran inside its run.
    assert where == ([("heavy", "remote")] + [("inner", "remote")] * 3) * 2, (where, other)
    assert not any("offload" in line for line in other), other
