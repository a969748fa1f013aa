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

user_code_beside_library: the user-code test of a new file in a PYTHONPATH
directory that also holds a distribution of 15,000 installed files, its
metadata already read, against the plain prefix test (absolute path and the
excluded prefixes) in pure Python.

library_metadata_read: reading that distribution's metadata afresh (the first
test after the directory changed), against importlib.metadata listing the
same distribution's files.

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


def write_big_distribution(entry, files=15000):
    import os

    meta = os.path.join(entry, "biglib-1.0.dist-info")
    os.makedirs(os.path.join(entry, "biglib"))
    os.makedirs(meta)
    lines = ["biglib/sub%d/mod%d.py,sha256=AAAA,10" % (i % 300, i) for i in range(files)]
    with open(os.path.join(meta, "RECORD"), "w") as f:
        f.write("\n".join(lines + ["biglib-1.0.dist-info/RECORD,,"]) + "\n")
    with open(os.path.join(meta, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: biglib\nVersion: 1.0\n")
    return meta


def bench_user_code(tmpdir):
    import importlib.metadata
    import itertools
    import os

    entry = os.path.join(tmpdir, "pylibs")
    os.makedirs(entry)
    write_big_distribution(entry)
    sys.path.insert(0, entry)
    try:
        mon = ko._OverflowMonitor(policy="off")
        names = ("%s/user%d.py" % (entry, i) for i in itertools.count())
        mon._check_user_code(next(names))  # the metadata is read once here
        prefixes = mon._exclude_prefixes

        def baseline_prefix():
            path = os.path.abspath(next(names))
            return not any(path.startswith(p) for p in prefixes)

        report("user_code_beside_library", best(lambda: mon._check_user_code(next(names)), 2000),
               best(baseline_prefix, 2000))

        stamp = itertools.count(1)

        def cold():
            # A changed directory makes the next test read the metadata again.
            t = next(stamp)
            os.utime(entry, ns=(t * 1000, t * 1000))
            mon._check_user_code(next(names))

        def metadata_files():
            [dist] = importlib.metadata.distributions(path=[entry])
            return list(dist.files)

        report("library_metadata_read", best(cold, 5), best(metadata_files, 5))
    finally:
        sys.path.remove(entry)


def main():
    import tempfile

    with tempfile.TemporaryDirectory() as tmpdir:
        bench_rescan(tmpdir)
    bench_hook()
    with tempfile.TemporaryDirectory() as tmpdir:
        bench_user_code(tmpdir)


if __name__ == "__main__":
    main()
