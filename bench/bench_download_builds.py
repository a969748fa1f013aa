"""A fresh download of one large artifact: this build against an earlier one.

    scripts/run.sh bench/bench_download_builds.py EARLIER_SITE [--mib 1024] [--rounds 12]

EARLIER_SITE is a directory holding an earlier build of kestrin (for
instance `pip install --no-deps --no-build-isolation --target DIR` of an
older commit). The artifact sits in the local store (no fault proxy in the
way). Every round downloads it once with each build, each in a fresh
interpreter, with download_outputs into a new directory (SHA-256 checked),
alternating which build goes first; the file system's dirty pages are
written out before each side, so neither pays for the other's. Only the
call is timed. Prints `fresh_download: ratio R (ours X s, earlier Y s)`, R the
median of the rounds' earlier/ours time ratios (above 1: ours is faster)
and X, Y the medians of the two sides, then the machine's load.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

MiB = 1 << 20

CHILD = r"""
import json, sys, time
import kestrin, kestrin.workspace as ws
url, key, job, out = sys.argv[1:5]
with ws.WorkspaceClient(url, key) as client:
    t0 = time.perf_counter()
    paths = ws.download_outputs(job, client, output_dir=out)
    took = time.perf_counter() - t0
assert len(paths) == 1
print(json.dumps({"s": took, "from": kestrin.__file__}))
"""


def one_run(site, bed, job, out):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if site:
        env["PYTHONPATH"] = site
    os.sync()
    done = subprocess.run([sys.executable, "-c", CHILD, bed.api_url, bed.api_key, job, str(out)], env=env,
                          check=True, capture_output=True, text=True)
    row = json.loads(done.stdout)
    want = Path(site).resolve() if site else Path(sys.prefix).resolve()
    assert Path(row["from"]).resolve().is_relative_to(want), row["from"]
    shutil.rmtree(out)
    return row["s"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("earlier")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=12)
    args = ap.parse_args()

    from standin import TestBed

    print("load:", os.getloadavg(), flush=True)
    ours, base = [], []
    with tempfile.TemporaryDirectory(prefix="kestrin-bench-dlb-") as work, TestBed(direct=True) as bed:
        block = os.urandom(64 * MiB)
        data = (block * (args.mib // 64 + 1))[:args.mib * MiB]
        bed.service.add_artifact("bench-fresh", "artifact.bin", data)
        del data, block
        for r in range(args.rounds):
            sides = [("ours", None), ("earlier", args.earlier)]
            if r % 2:
                sides.reverse()
            for side, site in sides:
                took = one_run(site, bed, "bench-fresh", Path(work) / side)
                (ours if side == "ours" else base).append(took)
    ratios = [b / o for o, b in zip(ours, base)]
    print(f"fresh_download ({args.mib} MiB): ratio {statistics.median(ratios):.2f} "
          f"(ours {statistics.median(ours):.2f} s, earlier {statistics.median(base):.2f} s; {args.rounds} rounds)")
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main()
