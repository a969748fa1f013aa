"""Payload size estimate against pickling the same objects.

The estimate exists so the offload decision need not serialise a call's
arguments to learn their size; it must stay cheaper than doing so, and its
cost must follow the distinct objects of a structure, not its references.

Prints one line per metric: `name: ratio R (ours X, baseline Y)`, times in
seconds per call (best of several rounds).
"""
import pickle
import sys
import time

import numpy as np

import kestrin.overflow as ov


def best_time(fn, min_seconds=0.2, rounds=5):
    # Calibrate a loop count that runs long enough to time reliably.
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_seconds / rounds or n >= 1 << 20:
            break
        n *= 2
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def report(name, ours, baseline):
    print(f"{name}: ratio {ours / baseline:.4g} (ours {ours:.3e}, baseline {baseline:.3e})")


def main():
    cases = {
        "floats_10000": [float(i) * 1.5 for i in range(10_000)],
        "dict_4096": {f"key{i}": i * 7 for i in range(4096)},
        "shared_nested_4096x4096": [[0] * 4096] * 4096,
        "ndarray_10MB": np.zeros(10 * 1024 * 1024 // 8),
    }
    for name, obj in cases.items():
        ours = best_time(lambda: ov._obj_size(obj, 0))
        baseline = best_time(lambda: len(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)))
        report(f"obj_size_vs_pickle_{name}", ours, baseline)

    try:
        import torch
    except ImportError:
        torch = None
    if torch is not None:
        # A model counts the storages of its parameters and buffers.
        model = torch.nn.Sequential(*[torch.nn.Linear(512, 512) for _ in range(8)], torch.nn.BatchNorm1d(512))
        report(
            "obj_size_vs_pickle_torch_model_8MB",
            best_time(lambda: ov._obj_size(model, 0)),
            best_time(lambda: len(pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL))),
        )

    # Sharing: 4096 references to one inner list should cost about what the
    # inner list alone costs.
    inner = [0] * 4096
    shared = [inner] * 4096
    single = [inner]
    report(
        "obj_size_shared_4096_refs_vs_one_ref",
        best_time(lambda: ov._obj_size(shared, 0)),
        best_time(lambda: ov._obj_size(single, 0)),
    )
    sys.stdout.flush()


if __name__ == "__main__":
    main()
