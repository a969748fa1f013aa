"""A no-op `scripts/run.sh -c pass`: this checkout against an earlier one,
and against the venv's python importing kestrin's modules.

    scripts/run.sh bench/bench_setup.py EARLIER_CHECKOUT [rounds]

EARLIER_CHECKOUT is a checkout of an earlier commit (`git archive COMMIT`
unpacked will do) whose venv for this interpreter's version is set up: its
scripts/setup.sh ran once (a venv copied from this one, `cp -al` for its
lib/, saves installing the dependencies again). Both sides run with the
default `python3` and nothing changed since their last setup. Every round
times, each in a fresh process and in an order that alternates between
rounds, this checkout's run.sh, the earlier one's and the import of
kestrin's modules by this venv's python. Prints
`run_sh_noop_vs_earlier: ratio R (ours X s, earlier Y s)` and
`run_sh_noop_vs_import: ratio R (ours X s, import Y s)`, R the median of
the rounds' time ratios (below 1: ours takes less) and X, Y the medians of
the sides, then the machine's load. Then `run_sh_noop_vs_import_overflow`
the same against importing kestrin.overflow alone, and
`run_sh_8_at_once_vs_alone_<side>`: each round starts eight no-op runs of
one side at once and times the slowest against one run of that side alone
(sides alternating), R the median of those ratios.
"""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VENV_PY = ROOT / (".venv-%d.%d" % sys.version_info[:2]) / "bin" / "python"
MODULES = "import kestrin, kestrin.overflow, kestrin._proact, kestrin.workspace, kestrin.argdepot, " \
          "kestrin.pool, kestrin.serve, kestrin.client"


def timed(argv):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHON")}
    t0 = time.perf_counter()
    done = subprocess.run(argv, env=env, capture_output=True, text=True)
    took = time.perf_counter() - t0
    if done.returncode != 0:
        raise SystemExit(f"{argv} failed: {done.stderr}")
    return took, done.stderr


def at_once(argv, n=8):
    """The time of the slowest of `n` runs of `argv` started at once."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHON")}
    t0 = time.perf_counter()
    procs = [subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(n)]
    for proc in procs:
        proc.communicate()
        if proc.returncode != 0:
            raise SystemExit(f"{argv} failed")
    return time.perf_counter() - t0


def main(earlier, rounds=15):
    sides = {
        "ours": [str(ROOT / "scripts" / "run.sh"), "-c", "pass"],
        "earlier": [str(Path(earlier).resolve() / "scripts" / "run.sh"), "-c", "pass"],
        "import": [str(VENV_PY), "-c", MODULES],
        "import_overflow": [str(VENV_PY), "-c", "import kestrin.overflow"],
    }
    # Once each, untimed: whatever is left to set up is done, and said.
    for name, argv in sides.items():
        _, said = timed(argv)
        if said:
            print(f"{name}, first run: {said.strip()}", flush=True)
    times = {name: [] for name in sides}
    order = list(sides)
    for r in range(rounds):
        for name in (order if r % 2 == 0 else order[::-1]):
            took, said = timed(sides[name])
            if said:
                raise SystemExit(f"{name} was not a no-op: {said}")
            times[name].append(took)
    ours = times["ours"]
    for base in ("earlier", "import", "import_overflow"):
        ratio = statistics.median(o / b for o, b in zip(ours, times[base]))
        print(f"run_sh_noop_vs_{base}: ratio {ratio:.2f} (ours {statistics.median(ours):.3f} s, "
              f"{base} {statistics.median(times[base]):.3f} s; {rounds} rounds)")
    print("load:", os.getloadavg(), flush=True)
    crowd = {"ours": [], "earlier": []}
    for r in range(rounds):
        for name in (["ours", "earlier"] if r % 2 == 0 else ["earlier", "ours"]):
            alone = timed(sides[name])[0]
            crowd[name].append((at_once(sides[name]), alone))
    for name, pairs in crowd.items():
        ratio = statistics.median(c / a for c, a in pairs)
        print(f"run_sh_8_at_once_vs_alone_{name}: ratio {ratio:.2f} (slowest of 8 "
              f"{statistics.median(c for c, _ in pairs):.3f} s, alone {statistics.median(a for _, a in pairs):.3f} s; "
              f"{rounds} rounds)")
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:]))
