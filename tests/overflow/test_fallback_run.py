"""The local run that replaces a failed remote run is the user's call alone.

Each case is one small program run without `overflow()` and with it under
"always", the stand-in client failing where the case says. What the program
prints and the traceback of an exception that ends it must be those of the
run without: the user's exception has the context it has here (none, or
the caller's own handled exception), never the offload's failure.
"""

import os
import re
import subprocess
import sys
import textwrap

import pytest
from tests.conftest import program_environ

HEADER = """\
import os as _os
if _os.environ.get("OVF"):
    from kestrin.overflow import overflow as _overflow
    _overflow(policy=_os.environ["OVF"], verbose=False)
"""

# The monitor's warning that the call runs here after all: the one line the
# run with overflow() adds, and the sign that the call was offloaded.
FALLBACK = re.compile(r"cloud offload of \w+\(\) failed .* running locally|"
                      r"overflow orrisk unavailable .* retrying after cooldown")


def run_program(tmp_path, source, policy, fail=None):
    """(exit code, stdout lines, stderr lines without the fallback warning,
    whether that warning was given)"""
    source = textwrap.dedent(source)
    # overflow() where a user calls it: after the imports.
    head, _, body = source.partition("\n\n")
    prog = tmp_path / "prog.py"
    prog.write_text(head + "\n" + HEADER + "\n" + body)
    env = program_environ("KESTRIN_", "OVF")
    if policy:
        env["OVF"] = policy
    if fail:
        env["KESTRIN_STANDIN_FAIL"] = fail
    p = subprocess.run([sys.executable, str(prog)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=240)
    err = [line for line in p.stderr.splitlines() if not FALLBACK.search(line)]
    again = sum("the call runs again" in line for line in p.stderr.splitlines() if FALLBACK.search(line))
    return p.returncode, p.stdout.splitlines(), err, bool(FALLBACK.search(p.stderr)), again


def without_shown_by_failed_runs(lines, base, again):
    """`lines` less what failed remote runs showed before the local run that
    replaced them (their fallback line says the call runs again): `base` must
    be what is left, in order, and each run replaced must have shown one line."""
    left, extra = [], []
    for line in lines:
        if len(left) < len(base) and line == base[len(left)]:
            left.append(line)
        else:
            extra.append(line)
    assert len(extra) == again, extra
    return left


RAISES = """\
import numpy as np

def simulate(x):
    if x > 0:
        raise ValueError("bad x: %r" % np.asarray(x).sum())
    return x

simulate(1)
"""

RAISES_IN_HANDLER = """\
import numpy as np

def simulate(x):
    raise ValueError("bad x: %r" % np.asarray(x).sum())

try:
    {}["missing"]
except KeyError:
    simulate(1)
"""

REPORTS_CONTEXT = """\
import sys
import numpy as np

def simulate(x):
    print("handled while running:", repr(sys.exc_info()[1]))
    raise ValueError("bad x: %r" % np.asarray(x).sum())

for outer in (None, KeyError("outer")):
    try:
        if outer is None:
            simulate(1)
        else:
            try:
                raise outer
            except KeyError:
                simulate(2)
    except ValueError as e:
        print(repr(e), "context:", repr(e.__context__), "cause:", repr(e.__cause__))
"""


@pytest.mark.parametrize("source", [RAISES, RAISES_IN_HANDLER, REPORTS_CONTEXT],
                         ids=["uncaught", "raised-in-callers-handler", "context-seen-by-the-program"])
@pytest.mark.parametrize("fail", [None, "run", "init"],
                         ids=["remote-raises-the-users-error", "remote-run-fails", "no-client"])
def test_local_rerun_raises_the_users_own_exception(tmp_path, source, fail):
    base = run_program(tmp_path, source, "", fail)
    got = run_program(tmp_path, source, "always", fail)
    assert got[3], "the call did not go out"
    # A failed remote run of the program that prints has shown its line
    # (as it ran, before it failed), and the local run prints it again.
    out = without_shown_by_failed_runs(got[1], base[1], got[4])
    assert (got[0], out, got[2]) == base[:3]
