"""Cost, where an offloaded call runs, of the program's code it runs, against another build.

    scripts/run.sh bench/bench_watch_cost.py (--baseline-python OTHER/.venv-3.11/bin/python | --baseline-site DIR) [--rounds N]
        [--instructions [--processes P]]    (some ten minutes with --instructions)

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

The two sides' workers may run at different speeds for seconds at a time
whatever they run (this machine's virtual CPUs do, some 1.5 to 2 times
apart: the same build against itself has measured 0.62, each side's worker
on a CPU of its own all along), which no alternating undoes. So each round
also times, in each side's worker just before, a loop that calls no Python
code (which the frame hook passes once): "speed" is the median ratio of
the two sides' loops (baseline's over ours: above 1, ours ran faster), and
"at equal speed" the median ratio with each side's time divided by its
loop's, a rough correction (the loop and the workload do not slow down
alike). On a loaded machine a round's time also doubles whenever another
process takes the CPU in the middle of it; count instructions there.

--instructions counts instead, with valgrind's callgrind, the instructions
of each workload's inside part (between its two perf_counter calls) in
each side's worker, in P fresh pairs of sides: the same on a loaded
machine as on a quiet one, and per process, so that a cost that differs
from one process to the next shows as such.
"""

import glob
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import textwrap
import time

from _sides import alternate_rounds, baseline_options, offloading, script_sides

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


    def train_speed():
        # The fastest of five: a short loop is seldom interrupted.
        best = 1.0
        for _ in range(5):
            t0 = time.perf_counter()
            x = 0
            for i in range(20000):
                x += i
            best = min(best, time.perf_counter() - t0)
        return float(np.float64(best))


    from kestrin.overflow import overflow

    overflow(policy="always", verbose=False)
    """
)

WORKLOADS = ("fib22", "helper_loop", "deepcopy300", "writeback_10mb")


def callgrind_worker(out):
    """The workers started from now on run under callgrind, each cost
    between two perf_counter calls in a file of `out` of its own."""
    valgrind = shutil.which("valgrind")
    if not valgrind:
        raise SystemExit("--instructions needs valgrind")
    wrapper = os.path.join(out, "python")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec %s --tool=callgrind -q --dump-before=time_perf_counter --callgrind-out-file=%s/cg.%%p"
                " %s \"$@\"\n" % (valgrind, out, sys.executable))
    os.chmod(wrapper, 0o755)
    sys.executable = wrapper


def dumps_in(out):
    """{(pid, part): instructions} of the callgrind dumps in `out`."""
    found = {}
    for path in glob.glob(os.path.join(out, "cg.*.*")):
        pid, part = path.rsplit(".", 2)[-2:]
        with open(path) as f:
            m = re.search(r"^summary: (\d+)", f.read(), re.M)
        if m:
            found[(pid, int(part))] = int(m.group(1))
    return found


def side(tmp):
    """One side: answers each "<workload> <inside|call>" line read from
    stdin with that time of one offloaded call in ms, as a JSON line (with
    KESTRIN_BENCH_CALLGRIND, the instructions of the inside part)."""
    import numpy as np

    out = os.environ.get("KESTRIN_BENCH_CALLGRIND")
    if out:
        callgrind_worker(out)
    # Every call goes out (checked below).
    sent, mod = offloading(tmp, "bench_watch_user")

    buf = np.zeros(10 * 1024 * 1024 // 8)
    calls = {
        "fib22": mod.train_fib22,
        "helper_loop": mod.train_helper_loop,
        "deepcopy300": mod.train_deepcopy300,
        "writeback_10mb": lambda: mod.train_writeback_10mb(buf),
        "speed": mod.train_speed,
    }
    for fn in calls.values():  # start the worker, compile what is compiled once
        fn()
    before = float(buf[0])
    calls["writeback_10mb"]()
    assert float(buf[0]) == before + 1.0, "the array was not written back"
    for line in sys.stdin:
        name, which = line.split()
        before = dumps_in(out) if out else None
        del sent[:]
        t0 = time.perf_counter()
        inside = calls[name]()
        whole = time.perf_counter() - t0
        assert len(sent) == 1, "the call did not go out"
        if out:
            # Two new dumps: up to the first perf_counter call, then the
            # workload.
            new = sorted(k for k in dumps_in(out) if k not in before)
            assert len(new) == 2 and new[0][0] == new[1][0], "perf_counter was called elsewhere: %r" % new
            print(json.dumps(dumps_in(out)[new[1]]), flush=True)
            continue
        print(json.dumps((inside if which == "inside" else whole) * 1e3), flush=True)


def timed(opts):
    with script_sides(opts, __file__, "bench_watch_user", USER_CODE) as (ours, base):
        for name in WORKLOADS:
            for part in ("inside", "call"):
                line = "%s %s" % (name, part)
                # (loop, workload) of a side, its loop timed just before.
                rounds = alternate_rounds(opts.rounds, lambda: (ours.ask("speed inside"), ours.ask(line)),
                                          lambda: (base.ask("speed inside"), base.ask(line)))
                ratio = statistics.median(o[1] / b[1] for o, b in rounds)
                speed = statistics.median(b[0] / o[0] for o, b in rounds)
                equal = statistics.median((o[1] / o[0]) / (b[1] / b[0]) for o, b in rounds)
                print("%s_%s: ratio %.2f (ours %.2f ms, baseline %.2f ms); speed %.2f, at equal speed %.2f" % (
                    name, part, ratio, statistics.median(o[1] for o, _ in rounds),
                    statistics.median(b[1] for _, b in rounds), speed, equal))


def counted(opts):
    rows = {name: [] for name in WORKLOADS}
    for p in range(opts.processes):
        with tempfile.TemporaryDirectory() as o_out, tempfile.TemporaryDirectory() as b_out:
            env = ({"KESTRIN_BENCH_CALLGRIND": o_out}, {"KESTRIN_BENCH_CALLGRIND": b_out})
            with script_sides(opts, __file__, "bench_watch_user", USER_CODE, env) as (ours, base):
                for name in WORKLOADS:
                    line = "%s inside" % name
                    o = [ours.ask(line) for _ in range(opts.rounds)]
                    b = [base.ask(line) for _ in range(opts.rounds)]
                    rows[name].append((o, b))
                    print("process pair %d, %s_inside: ours %s, baseline %s (million instructions)" % (
                        p + 1, name, " ".join("%.2f" % (v / 1e6) for v in o), " ".join("%.2f" % (v / 1e6) for v in b)))
    for name in WORKLOADS:
        o = statistics.median(v for r in rows[name] for v in r[0])
        b = statistics.median(v for r in rows[name] for v in r[1])
        print("%s_inside: ratio %.3f (ours %.2f, baseline %.2f million instructions, medians over %d processes)"
              % (name, o / b, o / 1e6, b / 1e6, opts.processes))


def main():
    ap = baseline_options(None)
    ap.add_argument("--instructions", action="store_true")
    ap.add_argument("--processes", type=int, default=3)
    opts = ap.parse_args()
    if opts.rounds is None:
        # Under callgrind every workload is some fifty times slower, and
        # its count does not vary from one call to the next.
        opts.rounds = 3 if opts.instructions else 9
    if opts.instructions:
        counted(opts)
    else:
        timed(opts)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--side":
        side(sys.argv[2])
    else:
        main()
