"""Cost of the libraries' settings around an offloaded call, against another build.

    scripts/run.sh bench/bench_offload_libraries.py --baseline-python OTHER/.venv-3.11/bin/python [--rounds N]
    scripts/run.sh bench/bench_offload_libraries.py --baseline-python .venv-3.11/bin/python --baseline-path SITE

The call is bench_offload.py's offloaded 20 x 20 matmul. Four processes time
it: this build and the baseline build, each once with only numpy imported by
the caller and once with matplotlib, pandas and scikit-learn imported too
(their settings, a few of them changed by the caller, travel with every
call). Every round asks the four in turn, the order turned round every
round; each ratio is the median of the rounds' ratios, times the medians of
the two sides.

Metrics, one line each as `name: ratio R (X, Y)`:

matmul_20x20: this build against the baseline, without the libraries (ms).
matmul_20x20_libraries: this build against the baseline, with them (ms).
libraries_ours, libraries_baseline: with the libraries against without,
    within one build (ms).
payload_libraries: the bytes sent for the call with the libraries, this
    build against the baseline (KB).
"""

import argparse
import json
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_offload import USER_CODE  # noqa: E402

from _sides import Side, load, offloading

CALLS = 40


def side(tmp, libraries):
    import time

    import numpy as np

    if libraries:
        import matplotlib
        import pandas as pd
        import sklearn

        # A program's usual few settings of its own.
        matplotlib.rcParams["figure.figsize"] = (8.0, 5.0)
        matplotlib.rcParams["lines.linewidth"] = 2.0
        pd.set_option("display.precision", 3)
        sklearn.set_config(print_changed_only=True)

    # Every call goes out (checked below).
    sent, mod = offloading(tmp, "bench_offload_user")

    a = np.random.default_rng(0).standard_normal((20, 20))
    for _ in range(3):
        mod.train_matmul(a, a)
    assert np.array_equal(mod.train_matmul(a, a), a @ a)
    for line in sys.stdin:
        name = line.strip()
        del sent[:]
        if name == "payload":
            mod.train_matmul(a, a)
            print(json.dumps(sent[-1] / 1024.0), flush=True)
            continue
        t0 = time.perf_counter()
        for _ in range(CALLS):
            mod.train_matmul(a, a)
        took = (time.perf_counter() - t0) / CALLS * 1e3
        assert len(sent) == CALLS, "%d of %d calls went out" % (len(sent), CALLS)
        print(json.dumps(took), flush=True)



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline-python", required=True)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--baseline-path", help="PYTHONPATH of the baseline's sides (an earlier build installed with "
                    "--target, run on this interpreter when the baseline's own lacks the libraries)")
    opts = ap.parse_args()
    print("load:", load())
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "bench_offload_user.py"), "w") as f:
            f.write(USER_CODE)
        keys = [("ours", False), ("ours", True), ("base", False), ("base", True)]
        pythons = {"ours": sys.executable, "base": opts.baseline_python}
        sides = {k: Side([pythons[k[0]], __file__, "--side", tmp] + (["--libraries"] if k[1] else []),
                         path=opts.baseline_path if k[0] == "base" else None, env={"MPLBACKEND": "Agg"})
                 for k in keys}
        try:
            times = {k: [] for k in keys}
            for r in range(opts.rounds):
                for k in keys if r % 2 == 0 else keys[::-1]:
                    times[k].append(sides[k].ask("time"))
            payload = {k: sides[k].ask("payload") for k in keys}

            def line(name, a, b, unit):
                ratios = [x / y for x, y in zip(times[a], times[b])]
                print("%s: ratio %.2f (%s %.3f %s, %s %.3f %s)" % (
                    name, statistics.median(ratios), "/".join(map(str, a)), statistics.median(times[a]), unit,
                    "/".join(map(str, b)), statistics.median(times[b]), unit))

            line("matmul_20x20", ("ours", False), ("base", False), "ms")
            line("matmul_20x20_libraries", ("ours", True), ("base", True), "ms")
            line("libraries_ours", ("ours", True), ("ours", False), "ms")
            line("libraries_baseline", ("base", True), ("base", False), "ms")
            print("payload_libraries: ratio %.2f (ours %.2f KB, baseline %.2f KB; without the libraries %.2f, %.2f KB)"
                  % (payload["ours", True] / payload["base", True], payload["ours", True], payload["base", True],
                     payload["ours", False], payload["base", False]))
        finally:
            for s in sides.values():
                s.close()
    print("load:", load())


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--side":
        side(sys.argv[2], "--libraries" in sys.argv[3:])
    else:
        main()
