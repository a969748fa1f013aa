"""Cost of one offloaded call that emits nothing: a 20 x 20 matmul sent
through the stand-in client's worker under policy "always".

    python bench/bench_offload_call.py [--earlier PYTHON] [--rounds N] [--calls N]

Prints one line per metric: `name: ratio R (ours X, baseline Y)`, times in
microseconds per call. Each side runs in a process of its own that stays up
for the whole run (its worker warm); every round times the baseline and our
side one after the other, the order alternating from round to round; R is
the median of the rounds' ratios and X, Y the medians of the rounds' times.

Baselines: the same call made straight through the client's `run` (the
worker's round trip with nothing around it), and, given `--earlier`, the
same offloaded call in another interpreter that has an earlier build of
kestrin installed (for instance the main checkout's virtual environment).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r'''
import sys, time
import numpy as np
from kestrin.overflow import overflow
import kestrin.overflow as ko

overflow(policy="always", verbose=False)


def simulate(a, b):
    return np.dot(a, b)


def main():
    from kestrin.client import Orrisk
    a, b = np.random.rand(20, 20), np.random.rand(20, 20)
    bare = Orrisk(_internal=True, progress=False)
    for _ in range(20):
        simulate(a, b)
        bare.run(np.dot, a, b)
    if not ko._active_monitor._orrisk.runs:
        sys.exit("the call did not go out")
    print("ready", flush=True)
    for line in sys.stdin:
        kind, n = line.split()
        n = int(n)
        t0 = time.perf_counter()
        if kind == "offload":
            sent = len(ko._active_monitor._orrisk.runs)
            for _ in range(n):
                simulate(a, b)
            dt = time.perf_counter() - t0
            if len(ko._active_monitor._orrisk.runs) - sent != n:
                sys.exit("some calls did not go out")
        else:
            for _ in range(n):
                bare.run(np.dot, a, b)
            dt = time.perf_counter() - t0
        print(dt / n * 1e6, flush=True)


main()
'''


class Side:
    def __init__(self, python, script):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRIN_")}
        # Every call of the loop goes out: no loop-hot window.
        env["KESTRIN_OVERFLOW_LOOP_MAX"] = str(1 << 40)
        self.proc = subprocess.Popen([python, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise SystemExit("%s: side did not start (%r)" % (python, line))

    def time(self, kind, calls):
        self.proc.stdin.write("%s %d\n" % (kind, calls))
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def alternating(ours, base, rounds):
    o_times, b_times, ratios = [], [], []
    for r in range(rounds):
        if r % 2:
            b = base()
            o = ours()
        else:
            o = ours()
            b = base()
        o_times.append(o)
        b_times.append(b)
        ratios.append(o / b)
    return statistics.median(ratios), statistics.median(o_times), statistics.median(b_times)


def report(name, measured):
    ratio, ours, base = measured
    print(f"{name}: ratio {ratio:.2f} (ours {ours:.0f} us, baseline {base:.0f} us)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--earlier", help="an interpreter with an earlier build of kestrin installed")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--calls", type=int, default=100)
    o = ap.parse_args()
    print("load:", os.getloadavg())
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "offload_call.py")
        with open(script, "w") as f:
            f.write(CHILD)
        ours = Side(sys.executable, script)
        earlier = Side(o.earlier, script) if o.earlier else None
        try:
            report("offloaded 20x20 matmul vs the bare client run",
                   alternating(lambda: ours.time("offload", o.calls), lambda: ours.time("bare", o.calls), o.rounds))
            if earlier is not None:
                report("offloaded 20x20 matmul vs the earlier build",
                       alternating(lambda: ours.time("offload", o.calls), lambda: earlier.time("offload", o.calls),
                                   o.rounds))
        finally:
            ours.close()
            if earlier is not None:
                earlier.close()
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main()
