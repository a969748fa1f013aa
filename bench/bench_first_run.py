"""The longest silence of a first setup: this checkout against an earlier one.

    python3 bench/bench_first_run.py EARLIER_CHECKOUT [rounds]

Each side (this checkout, and EARLIER_CHECKOUT, for instance `git archive
COMMIT` unpacked) is copied, its sources, scripts and build files only, into
a new temporary directory without venv or build tree, and its
scripts/setup.sh runs there with the default python3, as on a machine where
kestrin was never set up; pip's cache, though, is this machine's (warm: no
download takes long). Each line setup writes to standard error is timed as
it arrives. Prints for each side and round the longest gap between two lines
(or between the start and the first), the line before it and the whole
run's time; the sides alternate which goes first. Run it with the base
interpreter, not a venv's: it makes venvs of its own.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PARTS = ("src", "python", "scripts", "cmake", "CMakeLists.txt", "pyproject.toml", "README.md")


def copy_checkout(source, dest):
    for name in PARTS:
        if (source / name).is_dir():
            shutil.copytree(source / name, dest / name, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
        else:
            shutil.copy2(source / name, dest / name)


def first_setup(source):
    with tempfile.TemporaryDirectory(prefix="kestrin-first-run-") as work:
        copy = Path(work) / "checkout"
        copy_checkout(source, copy)
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHON", "VIRTUAL_ENV")}
        start = last = time.monotonic()
        longest, before = 0.0, "(the start)"
        gap_after = before
        proc = subprocess.Popen([str(copy / "scripts" / "setup.sh"), "python3"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        for line in proc.stderr:
            now = time.monotonic()
            if now - last > longest:
                longest, gap_after = now - last, before
            last, before = now, line.rstrip("\n")
        if proc.wait() != 0:
            raise SystemExit(f"setup of {source} failed")
        end = time.monotonic()
        if end - last > longest:
            longest, gap_after = end - last, before
        return longest, gap_after, end - start


def main(earlier, rounds=1):
    sides = [("ours", ROOT), ("earlier", Path(earlier).resolve())]
    seen = {"ours": [], "earlier": []}
    print("load:", os.getloadavg(), flush=True)
    for r in range(rounds):
        for name, source in (sides if r % 2 == 0 else sides[::-1]):
            longest, after, total = first_setup(source)
            seen[name].append(longest)
            print(f"{name}: longest silence {longest:.1f} s, after {after!r}; setup {total:.0f} s", flush=True)
    print(f"longest_silence: ours {statistics.median(seen['ours']):.1f} s, "
          f"earlier {statistics.median(seen['earlier']):.1f} s")
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:]))
