"""Large-argument offload benchmarks.

    scripts/run.sh bench/bench_argdepot.py                 # everything (needs the test bed)
    scripts/run.sh bench/bench_argdepot.py --only estimate # no store needed
    scripts/run.sh bench/bench_argdepot.py --mib 128       # smaller upload

scripts/run.sh puts the checkout (and the test bed in standin/) on the import
path. The two sides of each metric are timed in alternation, round after
round, and the median of the per-round ratios is printed, one line per metric:
`name: ratio R (ours X, baseline Y)`.

- estimate_vs_python_<case>: estimate_arg_size against the same size rules
  written as a plain Python function, on a list of 10^6 floats, a dict of
  10^5 entries and a 100 MB ndarray; R is the baseline's time over ours
  (goal: R >= 5);
- estimate_vs_pickle_<case>: the same against len(pickle.dumps(x)); R is
  pickling's time over ours (goal: R >= 1);
- multipart_store_<N>MiB: storing an N MiB (default 512) bytes argument by the
  multipart path (serialising, hashing and the upload: DataOffloader._upload)
  against boto3's upload_fileobj of the same bytes, same part size and
  concurrency, to the same store, straight (never through the fault proxy);
  throughput in MB/s, R = ours / boto3 (goal: R >= 1.0);
- multipart_transport_<N>MiB: the multipart transport alone on the already
  serialised bytes against the same baseline.
"""

import argparse
import io
import os
import pickle
import statistics
import sys
import time
import timeit

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import kestrin.argdepot as ad  # noqa: E402
from tests.argdepot.size_rules import py_estimate  # noqa: E402


def timed(fn, n):
    # timeit runs the call inline in its own loop, without a wrapper call per
    # repetition, so a call of tens of nanoseconds is not buried in overhead.
    return timeit.Timer("fn(obj)", globals={"fn": fn[0], "obj": fn[1]}).timeit(n) / n


def calibrate(fn, seconds=0.05):
    n = 1
    while timed(fn, n) * n < seconds and n < 1 << 16:
        n *= 2
    return n


def alternate(ours, base, rounds):
    """Median ratio base/ours over rounds timed in alternation, and the medians."""
    n_o, n_b = calibrate(ours), calibrate(base)
    ratios, to, tb = [], [], []
    for _ in range(rounds):
        a = timed(ours, n_o)
        b = timed(base, n_b)
        to.append(a)
        tb.append(b)
        ratios.append(b / a)
    return statistics.median(ratios), statistics.median(to), statistics.median(tb)


def report(name, ratio, ours, base, unit="s"):
    print(f"{name}: ratio {ratio:.3g} (ours {ours:.4g} {unit}, baseline {base:.4g} {unit})", flush=True)


def pickled_size(obj):
    return len(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL))


def bench_estimate(rounds):
    cases = {
        "list_1e6_floats": [float(i) * 0.5 for i in range(10**6)],
        "dict_1e5": {f"key{i}": float(i) for i in range(10**5)},
        "ndarray_100MB": np.ones(100 * 10**6 // 8),
    }
    for name, obj in cases.items():
        assert ad.estimate_arg_size(obj) == py_estimate(obj)
        r, o, b = alternate((ad.estimate_arg_size, obj), (py_estimate, obj), rounds)
        report(f"estimate_vs_python_{name}", r, o, b)
        r, o, b = alternate((ad.estimate_arg_size, obj), (pickled_size, obj), rounds)
        report(f"estimate_vs_pickle_{name}", r, o, b)


def bench_upload(mib, rounds):
    import boto3.s3.transfer
    import cloudpickle

    from standin import TestBed

    part = ad._DATA_MULTIPART_PART_SIZE
    conc = max(1, ad._DATA_UPLOAD_CONCURRENCY)
    # The argument must take the multipart path.
    ad._DATA_MULTIPART_THRESHOLD = min(ad._DATA_MULTIPART_THRESHOLD, mib * 1048576 // 2)
    data = os.urandom(mib * 1048576)
    serialized = cloudpickle.dumps(data)
    config = boto3.s3.transfer.TransferConfig(multipart_threshold=part, multipart_chunksize=part,
                                              max_concurrency=conc, use_threads=True)
    with TestBed(direct=True) as bed:
        bed.service.set_upload_check(False)
        s3 = bed.store.client()
        results = {"store": ([], []), "transport": ([], [])}
        for i in range(rounds):
            for what in ("store", "transport"):
                off = ad.DataOffloader(bed.api_url, bed.api_key)
                t0 = time.perf_counter()
                if what == "store":
                    key = off._upload(data)
                else:
                    key = off._upload_multipart_to_r2(serialized, len(serialized), 3600.0, None)
                ours = time.perf_counter() - t0
                assert key, "the multipart upload failed"
                assert [c.endpoint for c in bed.service.log if c.endpoint == "data_mp_complete"]
                bed.service.clear_log()
                off.flush_keys([key])
                t0 = time.perf_counter()
                s3.upload_fileobj(io.BytesIO(serialized), bed.store.bucket, "bench/boto-%d" % i, Config=config)
                base = time.perf_counter() - t0
                s3.delete_object(Bucket=bed.store.bucket, Key="bench/boto-%d" % i)
                results[what][0].append(ours)
                results[what][1].append(base)
        mb = len(serialized) / 1e6
        for what, (ours, base) in results.items():
            ratios = [b / o for o, b in zip(ours, base)]
            report(f"multipart_{what}_{mib}MiB", statistics.median(ratios), mb / statistics.median(ours),
                   mb / statistics.median(base), unit="MB/s")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--only", choices=["estimate", "upload"])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--mib", type=int, default=512)
    a = p.parse_args()
    if a.only != "upload":
        bench_estimate(a.rounds)
    if a.only != "estimate":
        bench_upload(a.mib, max(3, a.rounds // 2 + 1))


if __name__ == "__main__":
    main()
