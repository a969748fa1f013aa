"""Cost of an offloaded call through the stand-in worker, against an earlier build.

Prints one line per metric: `name: ratio R (ours X, baseline Y)`, times in
milliseconds per call. The two builds run side by side in two processes of
this interpreter (the baseline's package directory first on its path); each
round times the baseline's calls and then ours, and R is the median of the
rounds' ratios, X and Y the medians of the two sides, so load from other
work on the machine falls on both alike. The load average is printed first.

    scripts/run.sh bench/bench_offload.py BASELINE_SITE [rounds]

BASELINE_SITE is a directory holding an earlier build's `kestrin` package
(`pip install --no-deps --target DIR <checkout>`).

Metrics:
- offload_matmul: a 20 x 20 matmul whose function reaches nothing but numpy;
- offload_matmul_reach: the same, also reading a module-level config dict
  and drawing from a module-level generator, whose change comes back.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

# The program each side runs: the user's functions in its main module, as a
# program calling overflow() has them, and a loop timing the calls asked for.
PROGRAM = textwrap.dedent(
    """
    import sys
    import time

    import numpy as np
    from kestrin.overflow import overflow

    overflow(policy="always", verbose=False)

    CONFIG = {"scale": 1.0, "names": ["a", "b"]}
    GEN = np.random.default_rng(0)


    def compute_matmul(a, b):
        return np.matmul(a, b)


    def compute_matmul_reach(a, b):
        return np.matmul(a, b) * CONFIG["scale"] + GEN.random()


    def _main():
        a, b = np.ones((20, 20)), np.eye(20)
        fns = {"offload_matmul": compute_matmul, "offload_matmul_reach": compute_matmul_reach}
        for f in fns.values():
            f(a, b)  # the worker and the client start once
            assert type(f).__name__ == "_OverflowCallable", "not offloaded"
        for line in sys.stdin:
            name, n = line.split()
            f = fns[name]
            t = time.perf_counter()
            for _ in range(int(n)):
                f(a, b)
            print((time.perf_counter() - t) / int(n) * 1e3, flush=True)


    _main()
    """
)


def side(folder, extra_path):
    env = dict(os.environ)
    # Every call goes out: a loop of calls is not kept here for its pace.
    env["KESTRIN_OVERFLOW_LOOP_MAX"] = "1000000000"
    if extra_path:
        env["PYTHONPATH"] = os.pathsep.join([extra_path] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.Popen([sys.executable, str(folder / "program.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env, cwd=folder)


def timed(proc, name, n):
    proc.stdin.write(f"{name} {n}\n")
    proc.stdin.flush()
    return float(proc.stdout.readline())


def main():
    baseline_site = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "program.py").write_text(PROGRAM)
        base, ours = side(folder, baseline_site), side(folder, None)
        try:
            for name in ("offload_matmul", "offload_matmul_reach"):
                o, b, r = [], [], []
                for _ in range(rounds):
                    y = timed(base, name, 40)
                    x = timed(ours, name, 40)
                    o.append(x)
                    b.append(y)
                    r.append(x / y)
                print(f"{name}: ratio {statistics.median(r):.2f} (ours {statistics.median(o):.3f} ms, "
                      f"baseline {statistics.median(b):.3f} ms)")
        finally:
            for p in (base, ours):
                p.stdin.close()
                p.wait()


if __name__ == "__main__":
    main()
