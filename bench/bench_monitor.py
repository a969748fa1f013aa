"""Cost of a locally decided wrapped call against the plain call.

Prints one line per metric: `name: ratio R (ours X, baseline Y)`, times in
nanoseconds per call (best of several rounds).

    python bench/bench_monitor.py
"""

import importlib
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

ROUNDS = 7
NUMBER = 200_000


def best_ns(stmt, env):
    times = timeit.repeat(stmt, globals=env, number=NUMBER, repeat=ROUNDS)
    return min(times) / NUMBER * 1e9


def running_monitor(policy):
    if not hasattr(ov, "_compute_exclude_prefixes"):
        ov._compute_exclude_prefixes = lambda: ()
    mon = ov._OverflowMonitor(policy=policy, verbose=False)
    # Running without a caller namespace: nothing is scanned, only the
    # wrappers made below dispatch.
    if hasattr(mon, "start") and policy == "off":
        mon.start(None)
    else:
        mon._running = True
    return mon


def report(name, ours, base):
    print(f"{name}: ratio {ours / base:.1f} (ours {ours:.0f} ns, baseline {base:.0f} ns)")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        Path(tmp, "bench_user_mod.py").write_text(USER_CODE)
        sys.path.insert(0, tmp)
        try:
            mod = importlib.import_module("bench_user_mod")
        finally:
            sys.path.remove(tmp)

        plain = best_ns("f(1)", {"f": mod.trivial})

        off = running_monitor("off")
        wrapped = ov._OverflowCallable(mod.trivial, off)
        report("wrapped call, policy off", best_ns("f(1)", {"f": wrapped}), plain)

        auto = running_monitor("auto")
        assert not auto._predict_heavy(mod.trivial) and not auto._relaxed_heavy(mod.trivial)
        wrapped = ov._OverflowCallable(mod.trivial, auto)
        report("wrapped call, policy auto, not heavy", best_ns("f(1)", {"f": wrapped}), plain)

        model = mod.Model()
        plain_method = best_ns("m.plain(1)", {"m": model})
        assert off._predict_heavy(mod.Model.fit)
        mod.Model.fit = ov._OverflowMethod(mod.Model.fit, off, "fit")
        assert type(model.fit).__name__ == "_BoundOverflow"
        report("method lookup and call, policy off", best_ns("m.fit(1)", {"m": model}), plain_method)

        for mon in (off, auto):
            if hasattr(mon, "stop"):
                mon.stop()


if __name__ == "__main__":
    main()
