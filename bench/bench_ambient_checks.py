"""Cost per call of what an offloaded call is checked for and carries beside
numpy and torch (pyplot, torch's recorders, the order of sets; matplotlib's,
pandas' and scikit-learn's settings), against an earlier build.

Each round runs one process of the earlier build and one of ours, the side
that goes first alternating; each process times every metric. Prints one
line per metric: `name: ratio R (ours X, baseline Y)` in microseconds per
call, R the median of the rounds' ratios, X and Y the medians; and the
machine's load.

    scripts/run.sh bench/bench_ambient_checks.py BASELINE_PYTHON [rounds]

BASELINE_PYTHON is the interpreter of the earlier build's environment;
matplotlib, pandas and scikit-learn come from ours where it has none.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

PROBE = textwrap.dedent(
    """
    import json, sys, timeit
    # Libraries the earlier build's environment may lack, found after its own.
    sys.path.append(sys.argv[2])
    import numpy as np
    import torch
    import matplotlib
    import matplotlib.pyplot as plt
    import pandas
    import sklearn
    import kestrin.overflow as ko
    sys.path.insert(0, sys.argv[1])
    import bench_ambient_user as u

    m = ko._OverflowMonitor(policy="always", verbose=False)
    a = np.ones((64, 64))
    words = [str(i) for i in range(100_000)]
    cases = {
        "safety check, numeric call": (u.train, (a, a), 2000),
        "safety check, 100k strings and a set of 1000 numbers": (u.train, (words, set(range(1000))), 50),
    }
    out = {}
    for name, (f, args, n) in cases.items():
        m._offload_safety(f, args, {})
        out[name] = min(timeit.repeat(lambda: m._offload_safety(f, args, {}), number=n, repeat=3)) / n * 1e6
    n = 300
    out["context read, matplotlib+pandas+sklearn loaded"] = min(timeit.repeat(ko._context_in, number=n, repeat=3)) / n * 1e6
    print(json.dumps(out))
    """
)

USER = textwrap.dedent(
    """
    import numpy as np

    def train(a, b):
        return float(np.sum(np.dot(a, b) if not isinstance(a, list) else len(a)))
    """
)


def main():
    baseline = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ours = sys.executable
    libraries = next(p for p in sys.path if p.endswith("site-packages"))
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "bench_ambient_user.py"), "w") as f:
            f.write(USER)
        probe = os.path.join(tmp, "probe.py")
        with open(probe, "w") as f:
            f.write(PROBE)

        def run(py):
            p = subprocess.run([py, probe, tmp, libraries], capture_output=True, text=True, check=True,
                               env={**os.environ, "MPLBACKEND": "Agg"})
            return json.loads(p.stdout.strip().splitlines()[-1])

        per = {}
        for r in range(rounds):
            sides = [(ours, "ours"), (baseline, "base")]
            if r % 2:
                sides.reverse()
            got = {label: run(py) for py, label in sides}
            for name in got["ours"]:
                per.setdefault(name, []).append((got["ours"][name], got["base"][name]))
    for name, pairs in per.items():
        ratio = statistics.median(o / b for o, b in pairs)
        print("%s: ratio %.2f (ours %.1f us, baseline %.1f us)" % (
            name, ratio, statistics.median(o for o, _ in pairs), statistics.median(b for _, b in pairs)))
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main()
