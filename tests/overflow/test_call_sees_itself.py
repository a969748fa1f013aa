"""What an offloaded call sees of the program's own code and of the terminal
is what it sees here.

Each case is a small program run as a user runs it: without `overflow()`,
then with it under "off", "always" and the default "auto". Its output must be
the run's without (printed once, no warning of a failed offload), and each
call reports where it ran ("@ remote" / "@ local"), so that an offload is
seen, not assumed.
"""

import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import termios

import pytest

from tests.conftest import program_environ

from .test_offload_context import NOISE, _program
from .test_tools_see_the_program import check_same

POLICIES = ("off", "always", "auto")


# ---------------------------------------------------------------------------
# The program's code where the call runs: its file, its source lines
# ---------------------------------------------------------------------------

# A function of the main script goes by value; where the call runs it must
# still be the script's code: inspect finds its source (uncaught here, a
# failure there would run the call twice), the code is named by the
# script's file, a traceback printed inside the call shows the source lines,
# and the line cache has the script's lines.
SOURCE_SEEN = """
import inspect
import linecache
import os
import traceback
import numpy as np


def feature(x):
    return x * 2


class Scaler:
    def scale(self, x):
        return x * 3


def compute_seen(n):
    x = float(np.sum(np.ones((n, n))))
    print(inspect.getsource(feature), end="")
    print(inspect.getsource(Scaler.scale), end="")
    square = lambda v: v * v
    print(inspect.getsource(square).strip())
    print(feature.__code__.co_filename == __file__, compute_seen.__code__.co_filename == __file__,
          square.__code__.co_filename == __file__)
    print(inspect.getsourcelines(compute_seen)[1], linecache.getline(__file__, 9).strip())
    try:
        feature(None)
    except TypeError:
        traceback.print_exc()
    return os.getpid(), x


pid, x = compute_seen(3)
where(pid)
print(x)
"""

# A JIT that compiles a function of the script from its source, with the
# common fallback when it cannot: the call must take the same branch there.
JIT_SEEN = """
import os
import torch


def feature(x):
    return x * 2 + 1


def compute_scripted(n):
    t = torch.ones(n)
    try:
        f = torch.jit.script(feature)
        how = "scripted"
    except Exception:
        f, how = feature, "eager"
    return os.getpid(), how, float(f(t).sum())


pid, how, total = compute_scripted(4)
where(pid)
print(how, total)
"""


@pytest.mark.parametrize("source", [
    pytest.param(SOURCE_SEEN, id="inspect-traceback-linecache"),
    pytest.param(JIT_SEEN, id="torch-jit-script"),
])
def test_the_scripts_code_has_its_file_and_source_where_the_call_runs(tmp_path, source):
    if "torch" in source:
        pytest.importorskip("torch")
    base = check_same(tmp_path, source, remote=True)
    if source is SOURCE_SEEN:
        out, err = base[1], base[2]
        assert out[:2] == ["def feature(x):", "    return x * 2"], out
        assert "True True True" in out, out
        assert any(line.strip() == "return x * 2" for line in err), err
    else:
        assert base[1] == ["scripted 12.0"], base


# ---------------------------------------------------------------------------
# The terminal
# ---------------------------------------------------------------------------

# What a call sees of the terminal: a progress bar's width, the size asked
# of the standard streams' descriptors and through shutil (by name imported,
# as a library does), whether the streams are terminals.
TERMINAL = """
import os
import sys
from shutil import get_terminal_size
import numpy as np
from tqdm import tqdm


def compute_terminal(n):
    x = float(np.sum(np.ones((n, n))))
    bar = tqdm(total=1, file=sys.stdout, bar_format="{bar}", leave=False, mininterval=0)
    width = bar.ncols
    bar.close()
    print("bar", width)
    for fd in (sys.stdout.fileno(), sys.stderr.fileno()):
        try:
            print("size", tuple(os.get_terminal_size(fd)))
        except OSError as exc:
            print("no size", exc.errno)
    print("shutil", tuple(get_terminal_size()))
    print("tty", sys.stdout.isatty(), sys.stderr.isatty(), os.isatty(1))
    return os.getpid(), x


pid, x = compute_terminal(3)
where(pid)
print(x)
print("asked", tuple(os.get_terminal_size()))
"""


def _in_terminal(tmp_path, source, policy, size, extra_env):
    """Runs the program on a pseudo-terminal of `size` (columns, lines):
    (exit code, its lines, the lines that say where each call ran)."""
    prog = tmp_path / "prog.py"
    prog.write_text(_program(source))
    env = program_environ("KESTRIN_", "OVF", "COLUMNS", "LINES")
    env.update(extra_env)
    if policy:
        env["OVF"] = policy
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", size[1], size[0], 0, 0))
    try:
        p = subprocess.Popen([sys.executable, str(prog)], cwd=tmp_path, env=env, stdin=slave, stdout=slave,
                             stderr=slave, start_new_session=True)
    finally:
        os.close(slave)
    data = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 240)
            if not ready:
                p.kill()
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            data += chunk
    finally:
        os.close(master)
        p.wait(timeout=60)
    lines = [line for line in data.decode().replace("\r\n", "\n").split("\n") if not NOISE.search(line)]
    places = [line for line in lines if line.startswith("@ ")]
    return p.returncode, [line for line in lines if not line.startswith("@ ")], places


@pytest.mark.parametrize("size, extra_env", [
    pytest.param((133, 41), {}, id="133x41"),
    pytest.param((97, 30), {"COLUMNS": "60"}, id="97x30-COLUMNS=60"),
])
def test_a_call_sees_the_terminal_it_was_made_from(tmp_path, size, extra_env):
    pytest.importorskip("tqdm")
    base = _in_terminal(tmp_path, TERMINAL, "", size, extra_env)
    assert base[0] == 0, base
    assert "size (%d, %d)" % size in base[1], base
    for policy in POLICIES:
        got = _in_terminal(tmp_path, TERMINAL, policy, size, extra_env)
        assert got[:2] == base[:2], (policy, got, base)
        assert got[2] == (["@ local"] if policy == "off" else ["@ remote"]), (policy, got)


def test_a_call_without_a_terminal_sees_none(tmp_path):
    # Output and error to pipes: the size is asked in vain there as here.
    pytest.importorskip("tqdm")
    base = check_same(tmp_path, TERMINAL.replace('print("asked", tuple(os.get_terminal_size()))\n', ""),
                      remote=True)
    assert "no size 25" in base[1], base


# ---------------------------------------------------------------------------
# The frames the call runs under
# ---------------------------------------------------------------------------

# Whatever walks the frames from inside the call outwards sees the frames of
# the program it sees here (the caller's above the function, as many as
# there are, with their lines), none of the machinery's: the standard
# library's walkers, the interpreter's own (faulthandler, a warning's
# stacklevel past every frame), a generator resumed inside, an exception's
# traceback. And the call is as deep as here: a recursion inside meets the
# limit (the program's own) at the same depth.
FRAMES_SEEN = """
import faulthandler
import inspect
import os
import sys
import traceback
import warnings
import numpy as np


def listed():
    yield [f.name for f in traceback.extract_stack()]


def room(k=0):
    try:
        return room(k + 1)
    except RecursionError:
        return k


def compute_frames(n):
    x = float(np.sum(np.ones((n, n))))
    print("extract_stack", [f.name for f in traceback.extract_stack()])
    print("lines", [f.lineno for f in traceback.extract_stack()])
    print("inspect", [(fi.function, fi.lineno) for fi in inspect.stack()])
    r, w = os.pipe()
    faulthandler.dump_traceback(w, all_threads=False)
    os.close(w)
    dumped = os.read(r, 1 << 16).decode()
    os.close(r)
    print("faulthandler", [line.split(" in ")[-1] for line in dumped.splitlines() if " in " in line])
    print("generator", next(listed()))
    depth, f = 0, sys._getframe()
    while f is not None:
        depth, f = depth + 1, f.f_back
    print("depth", depth)
    print("room", room())
    warnings.warn("past every frame", UserWarning, stacklevel=depth + 1)
    warnings.warn("at the caller", UserWarning, stacklevel=2)
    try:
        int("x")
    except ValueError:
        traceback.print_exc()
    return os.getpid(), x


def run():
    return compute_frames(3)


def descend(k):
    return run() if k == 0 else descend(k - 1)

"""


# How the program reaches the call: from its top, from a descent deeper than
# any fixed number of frames, and that under a recursion limit of its own.
@pytest.mark.parametrize("reach, names", [
    ("pid, x = run()\n", ["<module>", "run", "compute_frames"]),
    ("pid, x = descend(24)\n", ["<module>"] + ["descend"] * 25 + ["run", "compute_frames"]),
    ("sys.setrecursionlimit(2500)\npid, x = descend(40)\n", ["<module>"] + ["descend"] * 41 + ["run", "compute_frames"]),
])
def test_the_call_runs_under_the_programs_frames_only(tmp_path, reach, names):
    base = check_same(tmp_path, FRAMES_SEEN + reach + "where(pid)\n", remote=True)
    out = base[1]
    assert "extract_stack %r" % names in out, out
    assert "depth %d" % len(names) in out, out
