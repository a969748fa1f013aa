"""An offloaded training step of a small torch model that the function reads
as a module-level global, against another build.

    scripts/run.sh bench/bench_global_model.py (--baseline-python OTHER/.venv-3.11/bin/python | --baseline-site DIR) [--rounds N]

Each side is a program of its own (the model, its optimizer and the step in
its main script, under `overflow(policy="always")`, its stand-in worker
warmed up); every round asks both sides to time the same calls, alternating
which goes first. Prints `name: ratio R (ours X, baseline Y)`, R the median
of the rounds' ratios and X, Y the medians of the two sides, and the
machine's load before and after.

global_train_step: ms per call of a function that runs one SGD step of an
    8-64-64-1 model and its optimizer, both module-level globals, on a batch
    of 32, the step's change written back into the caller's model.
"""

import os
import sys
import tempfile
import textwrap

from _sides import Side, alternate, baseline_options, load

PROGRAM = textwrap.dedent(
    """
    import json
    import os
    import sys
    import time

    import torch
    from kestrin.overflow import overflow

    torch.manual_seed(0)
    MODEL = torch.nn.Sequential(torch.nn.Linear(8, 64), torch.nn.ReLU(), torch.nn.Linear(64, 64), torch.nn.ReLU(),
                                torch.nn.Linear(64, 1))
    OPT = torch.optim.SGD(MODEL.parameters(), lr=0.01)
    X, Y = torch.randn(32, 8), torch.randn(32, 1)


    def train_step(i):
        OPT.zero_grad()
        loss = ((MODEL(X) - Y) ** 2).mean()
        loss.backward()
        OPT.step()
        return loss.item(), os.getpid()


    def _main():
        # Called once the step is defined: a loaded machine can outlast the
        # window in which functions defined later are found.
        overflow(policy="always", verbose=False)
        _, worker = train_step(0)  # the worker and the client start once
        assert worker != os.getpid(), "not offloaded"
        for line in sys.stdin:
            name, n = line.split()
            t = time.perf_counter()
            for i in range(int(n)):
                loss, where = train_step(i)
                assert where == worker
            print(json.dumps((time.perf_counter() - t) / int(n) * 1e3), flush=True)


    _main()
    """
)


def main():
    opts = baseline_options(9).parse_args()
    print("load:", load())
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "program.py"), "w") as f:
            f.write(PROGRAM)

        def side(python, path=None):
            # Every call goes out: a loop of calls is not kept here for its pace.
            return Side([python, os.path.join(tmp, "program.py")], path=path, cwd=tmp,
                        env={"KESTRIN_OVERFLOW_LOOP_MAX": "1000000000"})

        ours, base = side(sys.executable), side(opts.baseline_python or sys.executable, opts.baseline_site)
        try:
            ratio, o, b = alternate(opts.rounds, lambda: ours.ask("global_train_step 3"),
                                    lambda: base.ask("global_train_step 3"))
            print("global_train_step: ratio %.2f (ours %.1f ms, baseline %.1f ms)" % (ratio, o, b))
        finally:
            ours.close()
            base.close()
    print("load:", load())


if __name__ == "__main__":
    main()
