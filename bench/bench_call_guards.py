"""What the call guards add to one offloaded call, against another build.

    scripts/run.sh bench/bench_call_guards.py EARLIER_SITE [rounds]

EARLIER_SITE is a directory holding an earlier build of kestrin (for
instance `pip install --no-deps --target DIR` of an older commit). The parts
of an offloaded call that the guards touch are timed in this process's
interpreter, in a fresh process per build and round, alternating which goes
first; the ratio is the median of the rounds' ratios (times: medians).

Metrics, one line each as `name: ratio R (ours X us, earlier Y us)`:

safety_checks: `_offload_safety` of a small function that passes every
    check (its verdicts cached, as from the second call on).
writeback_20x20: `_apply_writeback` of a 20 x 20 float64 array argument whose
    copy as sent is given, one element changed by the call.
writeback_10mb_one / writeback_10mb_all: the same for a 10 MB array, one
    element or every element changed by the call.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

MEASURE = textwrap.dedent(
    """
    import json, sys, timeit
    import numpy as np
    import kestrin.overflow as ov

    sys.path.insert(0, sys.argv[1])
    import bench_guards_user as user

    m = ov._OverflowMonitor(policy="always", verbose=False, orrisk_factory=lambda: None)
    m._running = True
    out = {}
    args = (np.ones(3),)
    m._offload_safety(user.compute_norm, args, {})
    n = 2000
    out["safety_checks"] = timeit.timeit(lambda: m._offload_safety(user.compute_norm, args, {}), number=n) / n * 1e6

    def writeback(shape, every):
        local = np.zeros(shape)
        sent = local.copy()
        remote = local.copy()
        if every:
            remote += 1.0
        else:
            remote.flat[0] = 1.0
        def once():
            local[...] = 0.0
            m._apply_writeback((local,), {}, (remote,), {}, sent={id(local): sent})
        once()
        k = 200 if local.size < 10000 else 10
        return timeit.timeit(once, number=k) / k * 1e6

    out["writeback_20x20"] = writeback((20, 20), False)
    out["writeback_10mb_one"] = writeback((1250, 1000), False)
    out["writeback_10mb_all"] = writeback((1250, 1000), True)
    m._running = False
    print(json.dumps(out))
    """
)

USER = textwrap.dedent(
    """
    import numpy as np


    def compute_norm(x):
        try:
            return float(np.linalg.norm(x))
        except ValueError:
            return -1.0
    """
)


def one_run(site, folder):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if site:
        env["PYTHONPATH"] = site
    out = subprocess.run([sys.executable, "-c", MEASURE, folder], env=env, check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.splitlines()[-1])


def main(earlier, rounds=9):
    ours, base = {}, {}
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "bench_guards_user.py"), "w") as f:
            f.write(USER)
        for r in range(rounds):
            sides = [("ours", None), ("earlier", earlier)]
            if r % 2:
                sides.reverse()
            for side, site in sides:
                for name, us in one_run(site, folder).items():
                    (ours if side == "ours" else base).setdefault(name, []).append(us)
    for name in ours:
        ratios = [o / b for o, b in zip(ours[name], base[name])]
        print(f"{name}: ratio {statistics.median(ratios):.2f} (ours {statistics.median(ours[name]):.1f} us, "
              f"earlier {statistics.median(base[name]):.1f} us)")
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:]))
