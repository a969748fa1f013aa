"""An offloaded call that reads a large module-level array it does not change,
against another build.

    scripts/run.sh bench/bench_reach_array.py (--baseline-python OTHER/.venv-3.11/bin/python | --baseline-site DIR) [--rounds N] [--mb M]

Each side is a program of its own (the function in its main script, under
`overflow(policy="always")`, its stand-in worker warmed up); every round asks
both sides to time the same calls, alternating which goes first. Prints
`name: ratio R (ours X, baseline Y)`, R the median of the rounds' ratios and
X, Y the medians of the two sides, and the machine's load before and after.

array_read: ms per call of a function reading one element of a module-level
    float64 array of M MB (100 by default).
array_read_worker_peak: the peak resident memory of the worker that ran the
    calls (MB), read from /proc when the last round ends.
"""

import os
import sys
import tempfile
import textwrap

from _sides import Side, alternate, baseline_options, load

PROGRAM = textwrap.dedent(
    """
    import json
    import os
    import sys
    import time

    import numpy as np
    from kestrin.overflow import overflow

    overflow(policy="always", verbose=False)

    TABLE = np.arange(int(os.environ["BENCH_MB"]) * 1024 * 1024 // 8, dtype=np.float64)


    def compute_lookup(i):
        return float(TABLE[i] * 2.0), os.getpid()


    def peak_mb(pid):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        return float("nan")


    def _main():
        value, worker = compute_lookup(3)  # the worker and the client start once
        assert worker != os.getpid(), "not offloaded"
        for line in sys.stdin:
            name, n = line.split()
            if name == "array_read_worker_peak":
                print(json.dumps(peak_mb(worker)), flush=True)
                continue
            t = time.perf_counter()
            for i in range(int(n)):
                value, where = compute_lookup(i)
                assert where == worker and value == 2.0 * i
            print(json.dumps((time.perf_counter() - t) / int(n) * 1e3), flush=True)


    _main()
    """
)



def main():
    ap = baseline_options(7)
    ap.add_argument("--mb", type=int, default=100)
    opts = ap.parse_args()
    print("load:", load())
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "program.py"), "w") as f:
            f.write(PROGRAM)
        def side(python, path=None):
            # Every call goes out: a loop of calls is not kept here for its pace.
            return Side([python, os.path.join(tmp, "program.py")], path=path, cwd=tmp,
                        env={"BENCH_MB": str(opts.mb), "KESTRIN_OVERFLOW_LOOP_MAX": "1000000000"})

        ours, base = side(sys.executable), side(opts.baseline_python or sys.executable, opts.baseline_site)
        try:
            ratio, o, b = alternate(opts.rounds, lambda: ours.ask("array_read 3"), lambda: base.ask("array_read 3"))
            print("array_read: ratio %.2f (ours %.1f ms, baseline %.1f ms)" % (ratio, o, b))
            o, b = ours.ask("array_read_worker_peak 1"), base.ask("array_read_worker_peak 1")
            print("array_read_worker_peak: ratio %.2f (ours %.0f MB, baseline %.0f MB)" % (o / b, o, b))
        finally:
            ours.close()
            base.close()
    print("load:", load())


if __name__ == "__main__":
    main()
