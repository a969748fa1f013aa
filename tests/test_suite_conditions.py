"""The suite holds under the conditions it is really run in: started under
nohup (SIGHUP ignored, and so in every process it starts unless a test says
otherwise), and on a machine so loaded that a program's imports take longer
than the window in which overflow() looks for functions. The tests that
depend on either are run here, in a pytest of their own, under each."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

# nohup's way: SIGHUP ignored, then the suite started.
UNDER_NOHUP = ("import os, signal, sys\n"
               "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
               "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])\n")

# A loaded machine, as the programs the tests start meet it: once overflow()
# ran, the first import of matplotlib takes longer than the default window
# in which functions are looked for (8 s).
SLOW_IMPORT = """\
import os, sys, time

if os.environ.get("OVF"):
    class _SlowFirstImport:
        def find_spec(self, name, path=None, target=None):
            if name == "matplotlib" and "kestrin.overflow" in sys.modules:
                sys.meta_path.remove(self)
                time.sleep(9)
            return None

    sys.meta_path.insert(0, _SlowFirstImport())
"""


def _nohup(tmp_path, env):
    return [sys.executable, "-c", UNDER_NOHUP], env


def _busy(tmp_path, env):
    site = tmp_path / "busy"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SLOW_IMPORT)
    return [sys.executable], dict(env, PYTHONPATH=os.pathsep.join(filter(None, [str(site), env.get("PYTHONPATH")])))


@pytest.mark.timeout(1200)
@pytest.mark.parametrize("condition, tests", [
    (_nohup, ["tests/standin/test_bed_lifetime.py::test_standin_stopped_by_a_signal_removes_its_store[SIGHUP]",
              "tests/standin/test_bed_lifetime.py::test_a_command_ended_by_its_terminal_leaves_no_store_directory[test-SIGHUP]"]),
    (_busy, ["tests/overflow/test_event_channel.py::test_only_the_settings_that_differ_travel",
             "tests/overflow/test_event_channel.py::test_a_process_not_fresh_as_the_callers_still_gets_the_callers_settings"]),
], ids=lambda v: v.__name__[1:] if callable(v) else None)
def test_tests_that_start_programs_hold_under(condition, tests, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "KESTRIN_"))}
    python, env = condition(tmp_path, env)
    done = subprocess.run([*python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-o", "addopts=", *tests],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=1100)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-3000:]
