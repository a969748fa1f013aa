"""kestrin's own Python is a library's code, not the program's.

The Python kestrin carries as source (the envelope, the shims, the load
gate's sampling, ...) is compiled under the name of its file inside the
installed package: a program measured by coverage reports its own files only,
whatever the policy and wherever kestrin was built, and a traceback through
that code shows its lines, also where the call runs and the file is not.
"""

import json
import os
import subprocess
import sys
import traceback

import pytest

import kestrin
import kestrin.overflow as ko
from tests.conftest import program_environ

PROGRAM = """
import os
import numpy as np
from kestrin.overflow import overflow

overflow(policy=POLICY, verbose=False)


def simulate(n):
    return os.getpid(), int(np.arange(n).sum())


pid, total = simulate(10)
print(total)
"""


# A recording tracer keeps the calls here under every policy; what kestrin
# compiles, and runs when a call is decided, is the same under all of them.
@pytest.mark.parametrize("policy", ["off", "always"])
def test_a_coverage_report_lists_the_programs_files_only(tmp_path, policy):
    prog = tmp_path / "prog.py"
    prog.write_text(PROGRAM.replace("POLICY", repr(policy)))
    data = str(tmp_path / ".coverage")
    env = program_environ("KESTRIN_", "COVERAGE_")
    run = subprocess.run([sys.executable, "-m", "coverage", "run", "--data-file", data, str(prog)], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["45"], run.stdout
    report = subprocess.run([sys.executable, "-m", "coverage", "json", "--data-file", data, "-o",
                             str(tmp_path / "cov.json")], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=120)
    assert report.returncode == 0, report.stdout + report.stderr
    files = json.loads((tmp_path / "cov.json").read_text())["files"]
    assert list(files) == ["prog.py"], list(files)


def _embedded_code():
    # The code objects of functions kestrin compiled from its embedded files.
    import kestrin.argdepot as ka
    return [f.__code__ for f in (ko._context_shim, ko._context_end, ko._identity_factory, ka._stream_bytes)]


def test_embedded_code_is_compiled_from_the_installed_package():
    # Not from the tree kestrin was built in, which a wheel made elsewhere or
    # a moved checkout does not have.
    package = os.path.dirname(os.path.abspath(kestrin.__file__)) + os.sep
    for code in _embedded_code():
        assert code.co_filename.startswith(package), code.co_filename
        assert os.path.isfile(code.co_filename), code.co_filename


def _raise_through(module):
    # A call of the envelope's own code that fails inside it.
    try:
        module._context_end(None, False)
    except AttributeError:
        return traceback.format_exc()
    raise AssertionError("no error")


def test_a_traceback_through_embedded_code_shows_its_lines(tmp_path):
    text = _raise_through(ko)
    assert "channel, keep.channel = keep.channel, None" in text, text
    # Where the call runs, the envelope is compiled from the source that came
    # with it, under its name in the caller's kestrin: there may be no file.
    key, files = ko._context_shim.__globals__["_ENVELOPE_SOURCE"]
    gone = tmp_path / "gone"
    moved = tuple((src, str(gone / os.path.basename(name))) for src, name in files)
    loader = eval(ko._context_shim.__globals__["_LOADER"])
    loader(key + "_moved", moved)
    try:
        text = _raise_through(sys.modules[key + "_moved"])
    finally:
        del sys.modules[key + "_moved"]
    assert str(gone / "events.py") in text, text
    assert "channel, keep.channel = keep.channel, None" in text, text
