"""A locally decided wrapped call: this build against an earlier one.

    scripts/run.sh bench/bench_builds.py EARLIER_SITE [rounds]

EARLIER_SITE is a directory holding an earlier build of kestrin (for
instance `pip install --no-deps --target DIR` of an older commit). Every
round runs `bench/bench_monitor.py --raw` once in a fresh interpreter for
each build, alternating which goes first, so load from other work on the
machine falls on both alike. Prints one line per metric,
`name: ratio R (ours X ns, earlier Y ns)`, R the median of the rounds'
ratios and X, Y the medians of the two sides, then the machine's load.
"""

import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def one_run(site):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if site:
        env["PYTHONPATH"] = site
    out = subprocess.run([sys.executable, str(HERE / "bench_monitor.py"), "--raw", "5"], env=env, check=True,
                         capture_output=True, text=True, cwd=str(HERE)).stdout
    return {row["name"]: row["ns"] for row in map(json.loads, out.splitlines())}


def main(earlier, rounds=7):
    ours, base = {}, {}
    for r in range(rounds):
        sides = [("ours", None), ("earlier", earlier)]
        if r % 2:
            sides.reverse()
        for side, site in sides:
            for name, ns in one_run(site).items():
                (ours if side == "ours" else base).setdefault(name, []).append(ns)
    for name in ours:
        if name not in base:
            continue
        ratios = [o / b for o, b in zip(ours[name], base[name])]
        print(f"{name}: ratio {statistics.median(ratios):.2f} (ours {statistics.median(ours[name]):.0f} ns, "
              f"earlier {statistics.median(base[name]):.0f} ns)")
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:]))
