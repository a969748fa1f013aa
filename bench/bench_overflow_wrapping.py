"""Costs of the monitor's wrapping machinery.

rescan_wrapped_namespace: one rescan (`_wrap_scope`) of a namespace whose 300
bindings were all handled by an earlier scan (100 wrapped heavy functions,
100 plain light ones, 100 data values), against the cheapest pure-Python pass
that looks at the same bindings (underscore test, marker read, callable and
`__code__` tests). Rescans repeat on every forward-discovery event, so they
must stay near that floor.

first_sight_hook_call: a call of a trivial function on a thread whose trace
function is the first-sight hook (no previous tracer to chain to), against
the same call under the smallest Python trace function (one that returns
None); both include the interpreter's own tracing overhead.

Prints one line per metric: `name: ratio R (ours X, baseline Y)`, times in
microseconds.
"""

import sys
import timeit

import kestrin.overflow as ko


def build_namespace():
    src = []
    for i in range(100):
        src.append("def heavy_%d(x):\n    return np.dot(x, x)\n" % i)
        src.append("def light_%d(x):\n    return x + %d\n" % (i, i))
        src.append("DATA_%d = [%d]\n" % (i, i))
    return "import numpy as np\n" + "".join(src)


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def report(name, ours, baseline):
    print("%s: ratio %.2f (ours %.3f us, baseline %.3f us)" % (name, ours / baseline, ours, baseline))


def bench_rescan(tmpdir):
    import importlib.util
    import os

    path = os.path.join(tmpdir, "bench_user_module.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(build_namespace())
    spec = importlib.util.spec_from_file_location("bench_user_module", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    ns = vars(mod)

    mon = ko._OverflowMonitor(policy="off")
    mon._running = True
    mon._wrap_scope(ns)
    assert len(mon._wrapped) == 100, len(mon._wrapped)

    def baseline():
        for name, value in list(ns.items()):
            if name.startswith("_") or getattr(value, "_overflow_wrapped", False):
                continue
            if isinstance(value, type) or not callable(value) or not hasattr(value, "__code__"):
                continue

    report("rescan_wrapped_namespace", best(lambda: mon._wrap_scope(ns), 200), best(baseline, 200))
    mon._running = False
    mon._unwrap_all()


def bench_hook():
    def trivial():
        return None

    def loop(n=20000):
        for _ in range(n):
            trivial()

    def suspended():
        yield

    gen = suspended()
    next(gen)
    mon = ko._OverflowMonitor(policy="off")
    mon._running = True
    mon._caller_frame = gen.gi_frame  # a frame that sees no events meanwhile
    mon._caller_globals = {}
    mon._forward_names = {"never_defined"}
    saved = ko._HOOK_CALL_CAP, ko._HOOK_DEADLINE
    ko._HOOK_CALL_CAP, ko._HOOK_DEADLINE = 10**12, 1e9
    try:

        def ours():
            mon._install_hook()
            try:
                loop()
            finally:
                mon._uninstall_hook()

        def minimal(frame, event, arg):
            return None

        def baseline():
            sys.settrace(minimal)
            try:
                loop()
            finally:
                sys.settrace(None)

        report("first_sight_hook_call", best(ours, 1, 5) / 20000, best(baseline, 1, 5) / 20000)
    finally:
        ko._HOOK_CALL_CAP, ko._HOOK_DEADLINE = saved
        mon._running = False


def main():
    import tempfile

    with tempfile.TemporaryDirectory() as tmpdir:
        bench_rescan(tmpdir)
    bench_hook()


if __name__ == "__main__":
    main()
