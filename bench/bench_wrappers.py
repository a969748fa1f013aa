"""Cost of a wrapped call while no monitor runs (the bypass path).

Prints one line per metric: `name: ratio R (ours X, baseline Y)`, times in
nanoseconds per call with the empty-loop time subtracted from both sides.
"""

import functools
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


def per_call(stmt, namespace, number, repeat=7):
    best = min(timeit.repeat(stmt, globals=namespace, number=number, repeat=repeat))
    return best / number * 1e9


def main(number=2_000_000):
    ns = {
        "plain": trivial,
        "wrapped": ov._OverflowCallable(trivial, None),
        "pywrap": wraps_wrapper(trivial),
    }
    empty = per_call("pass", ns, number)
    for label, call in (("positional", "{}(1)"), ("keyword", "{}(1, b=2)")):
        plain = per_call(call.format("plain"), ns, number) - empty
        ours = per_call(call.format("wrapped"), ns, number) - empty
        pywrap = per_call(call.format("pywrap"), ns, number) - empty
        print(f"bypass_{label}_vs_plain: ratio {ours / plain:.2f} (ours {ours:.1f} ns, baseline {plain:.1f} ns)")
        print(f"bypass_{label}_vs_functools_wraps: ratio {ours / pywrap:.2f} "
              f"(ours {ours:.1f} ns, baseline {pywrap:.1f} ns)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000)
