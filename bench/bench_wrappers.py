"""Cost of a wrapped call while no monitor runs (the bypass path).

Prints one line per metric: `name: ratio R (ours X, baseline Y)`, times in
nanoseconds per call with the empty loop's time subtracted from both sides.
Each round times the empty loop, the baseline and our side one after the
other; R is the median of the rounds' ratios and X, Y the medians of the two
sides, so load from other work on the machine falls on both alike.

    scripts/run.sh bench/bench_wrappers.py [calls per round] [rounds]
"""

import functools
import statistics
import sys
import timeit

import kestrin.overflow as ov


def trivial(a, b=0):
    return a


def wraps_wrapper(fn):
    @functools.wraps(fn)
    def inner(*args, **kwargs):
        return fn(*args, **kwargs)

    return inner


def alternating(ours_stmt, base_stmt, ns, number, rounds):
    ours, base, ratios = [], [], []
    for _ in range(rounds):
        empty = timeit.timeit("pass", globals=ns, number=number)
        b = (timeit.timeit(base_stmt, globals=ns, number=number) - empty) / number * 1e9
        o = (timeit.timeit(ours_stmt, globals=ns, number=number) - empty) / number * 1e9
        ours.append(o)
        base.append(b)
        ratios.append(o / b)
    return statistics.median(ratios), statistics.median(ours), statistics.median(base)


def main(number=500_000, rounds=15):
    ns = {
        "plain": trivial,
        "wrapped": ov._OverflowCallable(trivial, None),
        "pywrap": wraps_wrapper(trivial),
        "partial": functools.partial(trivial),
    }
    tag = sys.implementation.cache_tag
    for label, call in (("positional", "{}(1)"), ("keyword", "{}(1, b=2)")):
        for baseline, name in (("plain", "plain"), ("partial", "functools_partial"), ("pywrap", "functools_wraps")):
            ratio, ours, base = alternating(call.format("wrapped"), call.format(baseline), ns, number, rounds)
            print(f"{tag} bypass_{label}_vs_{name}: ratio {ratio:.2f} (ours {ours:.1f} ns, baseline {base:.1f} ns)")


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:]]
    main(*args)
