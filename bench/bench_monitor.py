"""Cost of a locally decided wrapped call against the plain call.

Prints one line per metric: `name: ratio R (ours X, baseline Y)`, times in
nanoseconds per call. Each round times the baseline and our side one after
the other; R is the median of the rounds' ratios and X, Y the medians of the
two sides, so load from other work on the machine falls on both alike.

    scripts/run.sh bench/bench_monitor.py [--raw] [rounds]

With --raw it prints each metric's time of our side as a JSON line, for
bench/bench_builds.py.
"""

import importlib
import json
import statistics
import sys
import tempfile
import textwrap
import timeit
from pathlib import Path

import kestrin.overflow as ov

USER_CODE = textwrap.dedent(
    """
    def trivial(x):
        return x


    class Model:
        def plain(self, x):
            return x

        def fit(self, x):
            # numpy-backed training step
            return x
    """
)

NUMBER = 100_000
RAW = False


def alternating(ours_stmt, base_stmt, env, rounds):
    ours, base, ratios = [], [], []
    for _ in range(rounds):
        b = timeit.timeit(base_stmt, globals=env, number=NUMBER) / NUMBER * 1e9
        o = timeit.timeit(ours_stmt, globals=env, number=NUMBER) / NUMBER * 1e9
        ours.append(o)
        base.append(b)
        ratios.append(o / b)
    return statistics.median(ratios), statistics.median(ours), statistics.median(base)


def running_monitor(policy):
    mon = ov._OverflowMonitor(policy=policy, verbose=False)
    # Running without a caller namespace: nothing is scanned, only the
    # wrappers made below dispatch.
    if policy == "off":
        mon.start(None)
    else:
        mon._running = True
    return mon


def report(name, measured):
    ratio, ours, base = measured
    if RAW:
        # One line per metric for bench/bench_builds.py: our side alone.
        print(json.dumps({"name": name.split(" ", 1)[1], "ns": ours}))
        return
    print(f"{name}: ratio {ratio:.1f} (ours {ours:.0f} ns, baseline {base:.0f} ns)")


def main(rounds=15):
    with tempfile.TemporaryDirectory() as tmp:
        Path(tmp, "bench_user_mod.py").write_text(USER_CODE)
        sys.path.insert(0, tmp)
        try:
            mod = importlib.import_module("bench_user_mod")
        finally:
            sys.path.remove(tmp)

        off = running_monitor("off")
        auto = running_monitor("auto")
        assert not auto._predict_heavy(mod.trivial) and not auto._relaxed_heavy(mod.trivial)
        env = {"f": mod.trivial, "w_off": ov._OverflowCallable(mod.trivial, off),
               "w_auto": ov._OverflowCallable(mod.trivial, auto), "m": mod.Model(), "items": [1, 2, 3]}
        report(f"{sys.implementation.cache_tag} wrapped call, policy off", alternating("w_off(1)", "f(1)", env, rounds))
        report(f"{sys.implementation.cache_tag} wrapped call with a list argument, policy off",
               alternating("w_off(items)", "f(items)", env, rounds))
        report(f"{sys.implementation.cache_tag} wrapped call, policy auto, not heavy",
               alternating("w_auto(1)", "f(1)", env, rounds))

        assert off._predict_heavy(mod.Model.fit)
        mod.Model.fit = ov._OverflowMethod(mod.Model.fit, off, "fit")
        assert type(env["m"].fit).__name__ == "_BoundOverflow"
        report(f"{sys.implementation.cache_tag} method lookup and call, policy off",
               alternating("m.fit(1)", "m.plain(1)", env, rounds))

        for mon in (off, auto):
            mon.stop()


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--raw"]:
        RAW = True
        args = args[1:]
    main(int(args[0]) if args else 15)
