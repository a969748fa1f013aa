"""Trees holding things that are not regular files, and Ctrl-C during a build.

Each case runs in its own interpreter with a time limit: the fault they guard
against is a build that never returns and cannot be interrupted.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

FIFO_SCRIPT = r"""
import logging, os, socket, sys
from pathlib import Path
import kestrin.workspace as ws

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("kestrin.workspace").addHandler(Keep())

root = Path(sys.argv[1])
outside = Path(sys.argv[2])
built = ws.build_manifest(ws.Workspace(root=root, uploads=[ws.Upload(outside, to="ext", follow_symlinks=True)]))
print("files", sorted(f.relpath for f in built.files))
print("total", built.total_size_bytes)
skipped = sorted(os.path.relpath(str(r.args[0]), root.parent) for r in records
                 if r.msg == "Skipping unreadable %s: %s")
print("skipped", skipped)
print("reasons", sorted({str(r.args[1]).split(":")[0] for r in records if r.msg == "Skipping unreadable %s: %s"}))

try:
    ws._sha256_file(root / "pipe")
except OSError as e:
    print("sha256_file", type(e).__name__, e.filename == str(root / "pipe"))

records.clear()
got = ws._resolve_manifest_files([(root / "pipe", "pipe", None), (root / "a.py", "a.py", None)], None)
print("resolved", [f.relpath for f in got], len(records))
"""


def run_script(script, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def test_fifo_socket_and_links_to_them_are_skipped_with_a_warning(tmp_path):
    import socket

    root = tmp_path / "proj"
    root.mkdir()
    (root / "a.py").write_text("print(1)\n")
    os.mkfifo(root / "pipe")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(root / "sock"))
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "sub" / "b.txt").write_text("bb")
    (outside / "to_pipe").symlink_to(root / "pipe")  # followed by the upload's walk
    os.mkfifo(outside / "sub" / "deep_pipe")
    try:
        proc = run_script(FIFO_SCRIPT, root, outside, timeout=30)
    finally:
        sock.close()
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[0] == "files ['a.py', 'ext/sub/b.txt']"
    assert out[1] == "total 11"
    assert out[2] == ("skipped ['outside/sub/deep_pipe', 'outside/to_pipe', 'proj/pipe', 'proj/sock']")
    assert out[3] == "reasons ['[Errno 22] Not a regular file']"
    assert out[4] == "sha256_file OSError True"
    assert out[5] == "resolved ['a.py'] 1"


CTRL_C_SCRIPT = r"""
import sys
from pathlib import Path
import kestrin.workspace as ws
print("building", flush=True)
try:
    ws.build_manifest(ws.Workspace(root=Path(sys.argv[1]), max_size_bytes=None, ignore=sys.argv[2:]))
except KeyboardInterrupt:
    print("interrupted", flush=True)
    raise SystemExit(3)
print("finished", flush=True)
"""


def assert_interrupted_while_building(proc):
    """Ctrl-C a second into the child's build: it must end at once, interrupted."""
    try:
        assert proc.stdout.readline() == "building\n"
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out == "interrupted\n", err
    assert proc.returncode == 3


def test_ctrl_c_stays_prompt_with_a_hostile_ignore_line(tmp_path):
    # One ignore line full of stars must not make matching a long name take
    # minutes: the walk gets past it and the hash after it stops on Ctrl-C.
    root = tmp_path / "proj"
    (root / ("a" * 60)).mkdir(parents=True)
    (root / ("a" * 60) / ("a" * 80)).write_text("x")
    with open(root / "big.bin", "wb") as f:
        f.truncate(256 << 30)
    env = dict(os.environ, ORRISK_HASH_WORKERS="1", KESTRIN_CACHE_DIR=str(tmp_path / "cache"))
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C_SCRIPT, str(root), "/" + "*a" * 12 + "*b",
                             "/**/" + "*a" * 12 + "*b"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    assert_interrupted_while_building(proc)


@pytest.mark.parametrize("workers", ["1", "4"], ids=["calling-thread", "pool"])
def test_ctrl_c_ends_a_long_hash_promptly(tmp_path, workers):
    # A large sparse file reads as zeros at memory speed but still takes
    # far longer to hash than the time allowed here.
    root = tmp_path / "proj"
    root.mkdir()
    for i in range(int(workers)):
        with open(root / f"big{i}.bin", "wb") as f:
            f.truncate(256 << 30)
    env = dict(os.environ, ORRISK_HASH_WORKERS=workers, KESTRIN_CACHE_DIR=str(tmp_path / "cache"))
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C_SCRIPT, str(root)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    assert_interrupted_while_building(proc)
