"""Cost of offloaded calls with torch objects, against an earlier build.

    scripts/run.sh bench/bench_offload_torch.py --baseline-site DIR [--rounds N]

DIR holds an earlier build's `kestrin` package (a copy of its installed
folder, or `pip install --no-deps --target DIR` of an older commit); it goes
in front of the path of the baseline side, which otherwise runs this
interpreter. Each side is a process of its own, with a user module under
`overflow(policy="always")` and its stand-in worker warmed up; every round
asks both sides to time the same calls, alternating which goes first, and
the reported ratio is the median of the rounds' ratios (times: medians of
the two sides).

Metrics, one line each as `name: ratio R (ours X ms, baseline Y ms)`:

module_eval: an offloaded call that puts a small module (8-64-64-1, with
    dropout) in eval mode and returns its output's sum; written back.
module_backward: an offloaded call that runs a backward through the same
    module, its gradients accumulating onto the caller's.
matmul_20x20: `a @ b` on two 20 x 20 numpy arrays, torch loaded but held by
    no argument.
"""

import argparse
import json
import os
import sys
import tempfile
import textwrap
import time

from _sides import Side, alternate, offloading

USER_CODE = textwrap.dedent(
    """
    import numpy as np
    import torch


    def evaluate_model(model, x):
        model.eval()
        with torch.no_grad():
            return float(model(x).sum())


    def train_backward(model, x):
        loss = torch.nn.functional.mse_loss(model(x), torch.zeros(len(x), 1))
        loss.backward()
        return loss.item()


    def train_matmul(a, b):
        return np.matmul(a, b)


    from kestrin.overflow import overflow

    overflow(policy="always", verbose=False)
    """
)

CALLS = {"module_eval": 30, "module_backward": 30, "matmul_20x20": 40}


def side(tmp):
    import numpy as np
    import torch

    # Every call goes out (checked below).
    sent, mod = offloading(tmp, "bench_offload_torch_user")

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(8, 64), torch.nn.ReLU(), torch.nn.Dropout(0.1),
                                torch.nn.Linear(64, 64), torch.nn.ReLU(), torch.nn.Linear(64, 1))
    x = torch.randn(16, 8)
    a = np.random.default_rng(0).standard_normal((20, 20))

    def evaluate():
        model.train()
        return mod.evaluate_model(model, x)

    calls = {
        "module_eval": evaluate,
        "module_backward": lambda: mod.train_backward(model, x),
        "matmul_20x20": lambda: mod.train_matmul(a, a),
    }
    for fn in calls.values():
        fn()
        fn()
    for line in sys.stdin:
        name = line.strip()
        fn, n = calls[name], CALLS[name]
        del sent[:]
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        took = (time.perf_counter() - t0) / n * 1e3
        assert len(sent) == n, "%d of %d calls went out" % (len(sent), n)
        print(json.dumps(took), flush=True)



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline-site", required=True)
    ap.add_argument("--rounds", type=int, default=15)
    opts = ap.parse_args()
    print("load:", os.getloadavg())
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "bench_offload_torch_user.py"), "w") as f:
            f.write(USER_CODE)
        args = [sys.executable, __file__, "--side", tmp]
        ours, base = Side(args), Side(args, path=opts.baseline_site)
        try:
            for name in CALLS:
                ratio, o, b = alternate(opts.rounds, lambda: ours.ask(name), lambda: base.ask(name))
                print("%s: ratio %.2f (ours %.2f ms, baseline %.2f ms)" % (name, ratio, o, b))
        finally:
            ours.close()
            base.close()
    print("load:", os.getloadavg())


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--side":
        side(sys.argv[2])
    else:
        main()
