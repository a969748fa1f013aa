"""Cost, where an offloaded call runs, of the program's code it runs, against another build.

    scripts/run.sh bench/bench_watch_cost.py (--baseline-python OTHER/.venv-3.11/bin/python | --baseline-site DIR) [--rounds N]

The baseline is another build of kestrin (say b419b10, from before the
program's code was watched where the call runs), given by the interpreter of
its virtual environment or as a directory it was installed into with
`pip install --no-deps --target DIR`. Each side is a process of its own with
a user module under `overflow(policy="always")` and its stand-in worker
warmed up; every round asks both sides for the same metric, alternating
which goes first, and the reported ratio is the median of the rounds' ratios
(times: medians of the two sides). The machine's load is printed first and
last.

Each workload is timed twice: inside the function where it runs (`*_inside`)
and as the whole offloaded call seen by the caller (`*_call`), in ms:

fib22: a recursive `fib(22)` of the program's (28 657 calls of its code).
helper_loop: a loop making 1.5 million calls of a small helper of the
    program's.
deepcopy300: `copy.deepcopy` of a nested dict, 300 times (library code only).
writeback_10mb: `np.add(buf, 1.0, out=buf)` on a 10 MB float64 array
    argument, written back into the caller's array.
"""

import json
import sys
import textwrap
import time

from _sides import alternate, baseline_options, offloading, script_sides

USER_CODE = textwrap.dedent(
    """
    import copy
    import time

    import numpy as np

    CONFIG = {"layers": [{"units": i, "act": "relu", "drop": [0.1] * 4} for i in range(40)],
              "names": {str(i): (i, str(i)) for i in range(60)}}


    def step(s):
        return s + 1


    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)


    def train_fib22():
        t0 = time.perf_counter()
        fib(22)
        # (a numpy call makes it heavy enough to be wrapped)
        return float(np.float64(time.perf_counter() - t0))


    def train_helper_loop():
        t0 = time.perf_counter()
        s = 0
        for _ in range(1500000):
            s = step(s)
        return time.perf_counter() - t0


    def train_deepcopy300():
        t0 = time.perf_counter()
        for _ in range(300):
            copy.deepcopy(CONFIG)
        return time.perf_counter() - t0


    def train_writeback_10mb(buf):
        t0 = time.perf_counter()
        np.add(buf, 1.0, out=buf)
        return time.perf_counter() - t0


    from kestrin.overflow import overflow

    overflow(policy="always", verbose=False)
    """
)

WORKLOADS = ("fib22", "helper_loop", "deepcopy300", "writeback_10mb")


def side(tmp):
    """One side: answers each "<workload> <inside|call>" line read from
    stdin with that time of one offloaded call in ms, as a JSON line."""
    import numpy as np

    # Every call goes out (checked below).
    sent, mod = offloading(tmp, "bench_watch_user")

    buf = np.zeros(10 * 1024 * 1024 // 8)
    calls = {
        "fib22": mod.train_fib22,
        "helper_loop": mod.train_helper_loop,
        "deepcopy300": mod.train_deepcopy300,
        "writeback_10mb": lambda: mod.train_writeback_10mb(buf),
    }
    for fn in calls.values():  # start the worker, compile what is compiled once
        fn()
    before = float(buf[0])
    calls["writeback_10mb"]()
    assert float(buf[0]) == before + 1.0, "the array was not written back"
    for line in sys.stdin:
        name, which = line.split()
        del sent[:]
        t0 = time.perf_counter()
        inside = calls[name]()
        whole = time.perf_counter() - t0
        assert len(sent) == 1, "the call did not go out"
        print(json.dumps((inside if which == "inside" else whole) * 1e3), flush=True)


def main():
    opts = baseline_options(9).parse_args()
    with script_sides(opts, __file__, "bench_watch_user", USER_CODE) as (ours, base):
        for name in WORKLOADS:
            for part in ("inside", "call"):
                line = "%s %s" % (name, part)
                ratio, o, b = alternate(opts.rounds, lambda: ours.ask(line), lambda: base.ask(line))
                print("%s_%s: ratio %.2f (ours %.2f ms, baseline %.2f ms)" % (name, part, ratio, o, b))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--side":
        side(sys.argv[2])
    else:
        main()
