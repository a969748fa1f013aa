"""Output download benchmarks against the local store (no fault proxy in the way).

    scripts/run.sh bench/bench_download.py                   # 1 x 2 GiB, 8 x 256 MiB, 1,000 small files, archive
    scripts/run.sh bench/bench_download.py --huge-mib 256 --large-mib 32    # quick run
    scripts/run.sh bench/bench_download.py --only dir --rounds 5            # the directory artifact alone

Prints one line per metric, `name: ratio R (ours X, baseline Y)`, each the median
over the rounds of the per-round ratio, the sides timed in alternation (their order
swapped every round):
- huge_download_vs_boto3: download_outputs of one 2 GiB artifact (one stream, SHA-256
  checked) against boto3's download_file with its default TransferConfig (ranged
  GETs, 10 at a time, no digest), in MB/s (goal: ratio >= 1.0);
- large_download_vs_boto3: 8 x 256 MiB, download_outputs with 8 workers against
  boto3's transfer manager with the default TransferConfig (the engine of
  download_file) fetching all 8, in MB/s (goal: ratio >= 1.0);
- *_download_vs_curl: the same against parallel curl GETs (8 at a time), the ceiling;
- small_download_vs_boto3 / small_download_vs_curl: the same for 1,000 small objects;
- extract_vs_zipfile_cli: unpacking a zipped directory of 10,000 files with the checked
  extraction against `python -m zipfile -e` on the same archive, in files/s;
- dir_artifact_vs_extractall: unpacking a large directory artifact (3,000 small files and
  4 large members, about 1 GiB) with the checked extraction against
  `zipfile.ZipFile.extractall` of the same archive into a fresh directory, in MB/s.
"""

import argparse
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

MiB = 1 << 20


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def fresh(parent, name):
    d = Path(parent) / name
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir()
    return d


def offer(bed, job, count, size, prefix):
    """`count` artifacts of `size` random bytes; returns their store keys."""
    block = os.urandom(min(size, 64 * MiB))
    keys = []

    def one(i):
        data = (block * (size // len(block) + 1))[:size - 8] + i.to_bytes(8, "little")
        return bed.service.add_artifact(job, f"{prefix}{i:04d}.bin", data).key

    with ThreadPoolExecutor(8) as pool:
        keys = list(pool.map(one, range(count)))
    return keys


def bench_downloads(bed, work, label, job, keys, total_bytes, rounds):
    import boto3.s3.transfer as s3t

    import kestrin.workspace as ws

    s3 = bed.store.client()
    config = s3t.TransferConfig()  # download_file's default
    urls = [s3.generate_presigned_url("get_object", Params={"Bucket": bed.store.bucket, "Key": k}, ExpiresIn=3600)
            for k in keys]

    def ours():
        out = fresh(work, "ours")
        with ws.WorkspaceClient(bed.api_url, bed.api_key) as client:
            got = ws.download_outputs(job, client, output_dir=out, max_workers=8)
        assert len(got) == len(keys)

    def boto():
        out = fresh(work, "boto")
        if len(keys) == 1:
            s3.download_file(bed.store.bucket, keys[0], str(out / "0000.bin"), Config=config)
            return
        manager = s3t.create_transfer_manager(s3, config)
        with manager:
            futures = [manager.download(bed.store.bucket, k, str(out / f"{i:04d}.bin")) for i, k in enumerate(keys)]
            for f in futures:
                f.result()

    def curl():
        out = fresh(work, "curl")
        cfg = out / "curl.cfg"
        with open(cfg, "w") as fh:
            for i, u in enumerate(urls):
                fh.write(f'url = "{u}"\noutput = "{out}/{i:04d}.bin"\n')
        subprocess.run(["curl", "--parallel", "--parallel-max", "8", "--no-progress-meter", "-sS", "--fail", "-K", str(cfg)], check=True)

    sides = {"ours": ours, "boto3": boto, "curl": curl}
    rows = {"boto3": [], "curl": []}
    for r in range(rounds):
        order = list(sides) if r % 2 == 0 else list(reversed(sides))
        t = {}
        for name in order:
            t[name] = timed(sides[name])
            shutil.rmtree(Path(work) / {"ours": "ours", "boto3": "boto", "curl": "curl"}[name], ignore_errors=True)
        rows["boto3"].append((t["ours"], t["boto3"]))
        rows["curl"].append((t["ours"], t["curl"]))
    mb = total_bytes / 1e6
    for base, pairs in rows.items():
        ratio = statistics.median(tb / to for to, tb in pairs)
        to = statistics.median(p[0] for p in pairs)
        tb = statistics.median(p[1] for p in pairs)
        print(f"{label}_download_vs_{base}: ratio {ratio:.2f} (ours {mb / to:.1f} MB/s, baseline {mb / tb:.1f} MB/s)",
              flush=True)


def bench_extract(work, files, rounds):
    import kestrin.workspace as ws

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for i in range(files):
            zf.writestr(f"tree/d{i % 100:02d}/s{i % 7}/f{i:05d}.txt", os.urandom(512 + i % 3000))
    archive = Path(work) / "tree.zip"
    archive.write_bytes(buf.getvalue())

    def ours():
        ws._extract_output_zip(archive, fresh(work, "x_ours") / "tree")

    def cli():
        out = fresh(work, "x_cli")
        subprocess.run([sys.executable, "-m", "zipfile", "-e", str(archive), str(out)], check=True)

    pairs = []
    for r in range(rounds):
        if r % 2 == 0:
            pairs.append((timed(ours), timed(cli)))
        else:
            tb = timed(cli)
            pairs.append((timed(ours), tb))
    ratio = statistics.median(tb / to for to, tb in pairs)
    to = statistics.median(p[0] for p in pairs)
    tb = statistics.median(p[1] for p in pairs)
    print(f"extract_vs_zipfile_cli: ratio {ratio:.2f} (ours {files / to:.0f} files/s, baseline {files / tb:.0f} files/s)",
          flush=True)


def bench_dir_artifact(work, files, large, large_mib, rounds):
    """The unpacking of one large directory artifact, ours against zipfile's own extraction."""
    import kestrin.workspace as ws

    archive = Path(work) / "artifact.zip"
    block = os.urandom(MiB)
    total = 0
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        for i in range(files):
            data = os.urandom(512 + (i * 977) % 4096)
            zf.writestr(f"artifact/d{i % 40:02d}/s{i % 5}/f{i:05d}.txt", data)
            total += len(data)
        for i in range(large):
            with zf.open(f"artifact/large/m{i}.bin", "w", force_zip64=True) as fh:
                for _ in range(large_mib):
                    fh.write(block)
            total += large_mib * MiB

    def ours():
        ws._extract_output_zip(archive, fresh(work, "a_ours") / "artifact")

    def theirs():
        with zipfile.ZipFile(archive) as zf:
            zf.extractall(fresh(work, "a_zip"))  # the same tree: the archive's top folder is "artifact"

    def both_clocks(fn):
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        return time.perf_counter() - t0, time.process_time() - c0

    pairs, cpu = [], []
    for r in range(rounds):
        t = {}
        for name, fn in ((("ours", ours), ("zipfile", theirs)) if r % 2 == 0 else (("zipfile", theirs), ("ours", ours))):
            t[name] = both_clocks(fn)
            shutil.rmtree(Path(work) / ("a_ours" if name == "ours" else "a_zip"), ignore_errors=True)
        pairs.append((t["ours"][0], t["zipfile"][0]))
        cpu.append(t["zipfile"][1] / t["ours"][1])
    archive.unlink()
    ratio = statistics.median(tb / to for to, tb in pairs)
    to = statistics.median(p[0] for p in pairs)
    tb = statistics.median(p[1] for p in pairs)
    mb = total / 1e6
    # The CPU time ratio too: on a disk shared with other work the wall clock mostly measures the disk.
    print(f"dir_artifact_vs_extractall: ratio {ratio:.2f} (ours {mb / to:.1f} MB/s, baseline {mb / tb:.1f} MB/s; "
          f"{files + large} members, {mb:.0f} MB; CPU time ratio {statistics.median(cpu):.2f})", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--huge-mib", type=int, default=2048)
    ap.add_argument("--large-mib", type=int, default=256)
    ap.add_argument("--large", type=int, default=8)
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--small-kib", type=int, default=32)
    ap.add_argument("--zip-files", type=int, default=10000)
    ap.add_argument("--dir-files", type=int, default=3000)
    ap.add_argument("--dir-large", type=int, default=4)
    ap.add_argument("--dir-large-mib", type=int, default=240)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", choices=["huge", "large", "small", "extract", "dir"], action="append")
    args = ap.parse_args()

    from standin import TestBed

    only = set(args.only or ["huge", "large", "small", "extract", "dir"])
    print("load:", os.getloadavg(), flush=True)
    with tempfile.TemporaryDirectory(prefix="kestrin-bench-dl-") as work:
        if "extract" in only:
            bench_extract(work, args.zip_files, args.rounds)
        if "dir" in only:
            bench_dir_artifact(work, args.dir_files, args.dir_large, args.dir_large_mib, args.rounds)
        if not only & {"huge", "large", "small"}:
            return
        with TestBed(direct=True) as bed:
            if "huge" in only:
                keys = offer(bed, "bench-huge", 1, args.huge_mib * MiB, "huge")
                bench_downloads(bed, work, "huge", "bench-huge", keys, args.huge_mib * MiB, args.rounds)
            if "large" in only:
                keys = offer(bed, "bench-large", args.large, args.large_mib * MiB, "large")
                bench_downloads(bed, work, "large", "bench-large", keys, args.large * args.large_mib * MiB,
                                args.rounds)
            if "small" in only:
                keys = offer(bed, "bench-small", args.small, args.small_kib * 1024, "small")
                bench_downloads(bed, work, "small", "bench-small", keys, args.small * args.small_kib * 1024,
                                args.rounds)


if __name__ == "__main__":
    main()
