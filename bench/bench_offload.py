"""Cost of an offloaded call through the stand-in client, against another build.

    scripts/run.sh bench/bench_offload.py (--baseline-python OTHER/.venv-3.11/bin/python | --baseline-site DIR) [--rounds N]

The baseline is another build of kestrin (say the one before a change, built
in its own worktree), given by the interpreter of its virtual environment.
Each side is a process of its own, with a user module under
`overflow(policy="always")` and its stand-in worker warmed up; every round
asks both sides to time the same calls, alternating which goes first, and
the reported ratio is the median of the rounds' ratios (times: medians of
the two sides). The machine's load is printed first: other work running at
the same time falls on both sides alike, but it widens the spread.

Metrics, one line each as `name: ratio R (ours X, baseline Y)`:

matmul_20x20: one offloaded call of `a @ b` on two 20 x 20 float64 arrays,
    the result sent back (ms per call).
matmul_20x20_deep60: the same call made from 60 frames deep (a test
    suite's or a trainer's stack), which it runs under where it goes (ms).
matmul_20x20_payload: the bytes the client sends to the worker for that
    call (KB).
writeback_10mb_all: one offloaded call that adds 1 to every element of a
    10 MB float64 array argument, written back into the caller's array (ms).
writeback_10mb_one: the same array with one element changed by the call (ms).
"""

import json
import os
import sys
import textwrap
import time

from _sides import alternate, baseline_options, offloading, script_sides

USER_CODE = textwrap.dedent(
    """
    import numpy as np


    def train_matmul(a, b):
        return np.matmul(a, b)


    def train_update_all(buf):
        np.add(buf, 1.0, out=buf)


    def train_update_one(buf):
        buf[0] += np.float64(1.0)


    from kestrin.overflow import overflow

    overflow(policy="always", verbose=False)
    """
)

CALLS = {"matmul_20x20": 40, "matmul_20x20_deep60": 40, "writeback_10mb_all": 6, "writeback_10mb_one": 6}


def side(tmp):
    """One side: answers each metric name read from stdin with the time of
    one call in ms (or the payload in KB), as a JSON line."""
    import numpy as np

    # Every call goes out (checked below).
    sent, mod = offloading(tmp, "bench_offload_user")

    a = np.random.default_rng(0).standard_normal((20, 20))
    buf = np.zeros(10 * 1024 * 1024 // 8)
    def deep(k, fn):
        return fn() if k == 0 else deep(k - 1, fn)

    calls = {
        "matmul_20x20": lambda: mod.train_matmul(a, a),
        "matmul_20x20_deep60": lambda: deep(60, lambda: mod.train_matmul(a, a)),
        "writeback_10mb_all": lambda: mod.train_update_all(buf),
        "writeback_10mb_one": lambda: mod.train_update_one(buf),
    }
    for fn in calls.values():  # start the worker, compile what is compiled once
        fn()
        fn()
    pid = os.getpid()
    expected = a @ a
    assert np.array_equal(calls["matmul_20x20"](), expected)
    for line in sys.stdin:
        name = line.strip()
        if name == "matmul_20x20_payload":
            del sent[:]
            calls["matmul_20x20"]()
            print(json.dumps(sent[-1] / 1024.0), flush=True)
            continue
        fn = calls[name]
        n = CALLS[name]
        del sent[:]
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        took = (time.perf_counter() - t0) / n * 1e3
        assert len(sent) == n, "%d of %d calls went out" % (len(sent), n)
        print(json.dumps(took), flush=True)
    assert os.getpid() == pid



def main():
    opts = baseline_options(15).parse_args()
    with script_sides(opts, __file__, "bench_offload_user", USER_CODE) as (ours, base):
        for name, unit in (("matmul_20x20", "ms"), ("matmul_20x20_deep60", "ms"), ("matmul_20x20_payload", "KB"), ("writeback_10mb_all", "ms"),
                           ("writeback_10mb_one", "ms")):
            ratio, o, b = alternate(opts.rounds, lambda: ours.ask(name), lambda: base.ask(name))
            print("%s: ratio %.2f (ours %.2f %s, baseline %.2f %s)" % (name, ratio, o, unit, b, unit))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--side":
        side(sys.argv[2])
    else:
        main()
