"""Upload benchmarks against boto3 and curl on the same local store.

    scripts/run.sh bench/bench_upload.py                    # 1 GiB file, 5,000 small files, 3 rounds
    scripts/run.sh bench/bench_upload.py --size-mib 256 --small-files 1000 --rounds 1   # quick run
    scripts/run.sh bench/bench_upload.py --only latency --rounds 5    # the latency shape alone

Needs the test bed (standin/ at the top of the repository, the store from the
test extras). URLs are presigned for the store itself (no fault proxy hop).
Every side runs in a fresh child process that times only its upload and
reports its CPU time and peak RSS; the order of the sides is reversed every
other round and the median ratio over the rounds is printed, one line per
metric: `name: ratio R (ours X, baseline Y)`.

- multipart_vs_boto3_c10 / _c64 (and _checksum_*): one file by multipart with
  16 MiB parts, MB/s, against boto3's upload_file (transfer manager, same part
  size, concurrency 10 and 64); goal ratio >= 1.0;
- multipart_vs_curl (and _checksum_): against parallel curl PUTs of the same
  parts (16 at a time, the store's ceiling); goal ratio >= 0.8;
- small_files_vs_boto3: 8 KiB files by presigned PUT, files/s, against boto3
  put_object on a 64-thread pool; goal ratio >= 1.0;
- cpu_s_per_gb_vs_boto3_default (and _checksum_), with mb_s_ and peak_rss_
  beside it: client CPU seconds per GB against boto3's upload_file with
  TransferConfig defaults, printed as ours over boto3's (a cost ratio); goal
  ratio <= 1.4 at an mb_s_ ratio >= 1.0;
- client_cpu_s_per_gb, peak_rss_mb: ours against boto3 (c10), printed for the
  record; peak RSS must stay within the memory budget plus 100 MB.
- latency_rtt20ms_vs_boto3_c10 / _rtt80ms_ (latency shape): a 256 MiB file
  (--latency-size-mib) through a relay of this script's own in front of the
  store and of the service, which delays every chunk by 10 or 40 ms in each
  direction (the round trip gains 20 or 80 ms), against boto3's upload_file at
  max_concurrency 10 through the same relay; goal ratio >= 1.0.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

MiB = 1 << 20
PART = 16 * MiB

# Each child prints one JSON line: seconds of the upload alone, CPU seconds
# and peak RSS of the child process.
# (ru_maxrss would carry the parent's peak across exec; VmHWM is this process's own.)
MEASURE = textwrap.dedent("""
    import json, resource, sys, time
    def report(seconds):
        ru = resource.getrusage(resource.RUSAGE_SELF)
        with open("/proc/self/status") as fh:
            hwm = [int(l.split()[1]) for l in fh if l.startswith("VmHWM:")][0]
        print(json.dumps({"seconds": seconds, "cpu": ru.ru_utime + ru.ru_stime, "rss_mb": hwm / 1024}))
""")

# Ours is timed from the call to the last blob stored: the manifest post and
# every presign request count, the service's bookkeeping at completion does not.
OURS = MEASURE + textwrap.dedent("""
    import kestrin.workspace as ws
    root, api_url, api_key, job = sys.argv[1:5]
    built = ws.build_manifest(ws.Workspace(root=root))
    last = [0.0]
    def on_file(mf, n, total):
        last[0] = time.perf_counter()
    with ws.WorkspaceClient(api_url, api_key) as client:
        t = time.perf_counter()
        ws.upload_workspace(job, built, client, on_file=on_file)
        report(last[0] - t)
""")

BOTO_FILE = MEASURE + textwrap.dedent("""
    import boto3, botocore.config
    from boto3.s3.transfer import TransferConfig
    path, endpoint, access, secret, region, bucket, key, conc = sys.argv[1:9]
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=access, aws_secret_access_key=secret,
                      region_name=region, config=botocore.config.Config(max_pool_connections=int(conc) + 8,
                                                                        s3={"addressing_style": "path"}))
    cfg = TransferConfig(multipart_threshold=16 << 20, multipart_chunksize=16 << 20, max_concurrency=int(conc))
    t = time.perf_counter()
    s3.upload_file(path, bucket, key, Config=cfg)
    report(time.perf_counter() - t)
""")

# boto3's upload_file as a user calls it: TransferConfig defaults (8 MiB parts,
# 10 threads) and the client's default connection pool.
BOTO_DEFAULT = MEASURE + textwrap.dedent("""
    import boto3, botocore.config
    path, endpoint, access, secret, region, bucket, key = sys.argv[1:8]
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=access, aws_secret_access_key=secret,
                      region_name=region, config=botocore.config.Config(s3={"addressing_style": "path"}))
    t = time.perf_counter()
    s3.upload_file(path, bucket, key)
    report(time.perf_counter() - t)
""")

BOTO_SMALL = MEASURE + textwrap.dedent("""
    import os, boto3, botocore.config
    from concurrent.futures import ThreadPoolExecutor
    folder, endpoint, access, secret, region, bucket, prefix = sys.argv[1:8]
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=access, aws_secret_access_key=secret,
                      region_name=region, config=botocore.config.Config(max_pool_connections=72,
                                                                        s3={"addressing_style": "path"}))
    names = sorted(os.listdir(folder))
    def put(name):
        with open(os.path.join(folder, name), "rb") as fh:
            s3.put_object(Bucket=bucket, Key=prefix + name, Body=fh.read())
    t = time.perf_counter()
    with ThreadPoolExecutor(64) as pool:
        list(pool.map(put, names))
    report(time.perf_counter() - t)
""")


# A TCP relay on a loopback port in front of one address: every chunk read on
# either side is written to the other side `delay` seconds after it was read,
# in order, so each round trip through it gains twice the delay while the
# bytes in flight are not limited by it (up to 64 chunks queued per direction
# and connection). It prints its port, then runs until stdin closes.
RELAY = textwrap.dedent("""
    import asyncio, os, sys
    host, port, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

    async def pipe(reader, writer):
        loop = asyncio.get_running_loop()
        q = asyncio.Queue(maxsize=64)

        async def take():
            while True:
                try:
                    data = await reader.read(1 << 20)
                except OSError:
                    data = b""
                await q.put((loop.time() + delay, data))
                if not data:
                    return

        async def give():
            try:
                while True:
                    due, data = await q.get()
                    if due > loop.time():
                        await asyncio.sleep(due - loop.time())
                    if not data:
                        if writer.can_write_eof():
                            writer.write_eof()
                        return
                    writer.write(data)
                    await writer.drain()
            except OSError:
                pass

        await asyncio.gather(take(), give())

    async def handle(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(host, port)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer), return_exceptions=True)
        for w in (writer, up_writer):
            w.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, limit=1 << 20)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        os._exit(0)  # connections still open go with the process

    asyncio.run(main())
""")


def write_random(path, mib):
    with open(path, "wb") as fh:
        for _ in range(mib):
            fh.write(os.urandom(MiB))


class Relay:
    """The delaying relay in a process of its own, in front of `url` (http://host:port)."""

    def __init__(self, url, delay):
        from urllib.parse import urlsplit
        u = urlsplit(url)
        self.proc = subprocess.Popen([sys.executable, "-c", RELAY, u.hostname, str(u.port), str(delay)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def child(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"child failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def curl_parts(bed, path, size, concurrency=16):
    """PUTs of the file's parts with curl, `concurrency` at a time, to presigned part URLs."""
    s3 = bed.store.client()
    key = bed.service.prefix + "curl/" + str(time.monotonic_ns())
    uid = s3.create_multipart_upload(Bucket=bed.store.bucket, Key=key)["UploadId"]
    parts_dir = Path(tempfile.mkdtemp(prefix="kestrin-bench-parts-"))
    try:
        n = (size + PART - 1) // PART
        with open(path, "rb") as fh:
            for i in range(n):
                (parts_dir / f"p{i + 1}").write_bytes(fh.read(PART))
        jobs = []
        for i in range(1, n + 1):
            url = s3.generate_presigned_url("upload_part", Params={"Bucket": bed.store.bucket, "Key": key,
                                                                   "UploadId": uid, "PartNumber": i})
            jobs.append(f"{parts_dir / f'p{i}'}\n{url}\n")
        t = time.perf_counter()
        subprocess.run(["xargs", "-P", str(concurrency), "-L", "2", "sh", "-c",
                        'curl -s -f -o /dev/null -T "$0" "$1"'], input="".join(jobs), text=True, check=True)
        seconds = time.perf_counter() - t
    finally:
        s3.abort_multipart_upload(Bucket=bed.store.bucket, Key=key, UploadId=uid)
        for p in parts_dir.iterdir():
            p.unlink()
        parts_dir.rmdir()
    return {"seconds": seconds}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--small-files", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--latency-size-mib", type=int, default=256)
    ap.add_argument("--verbose", action="store_true", help="print every round's figures too")
    ap.add_argument("--rtts", default="20,80", help="milliseconds the relay adds to each round trip")
    ap.add_argument("--only", choices=("large", "small", "latency"), default=None, help="run one shape of the bench")
    args = ap.parse_args()
    rtts = [int(v) for v in args.rtts.split(",")]

    from standin import TestBed

    def _stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, _stop)  # a killed bench still stops the bed and removes its files
    work = Path(tempfile.mkdtemp(prefix="kestrin-bench-upload-"))
    bed = TestBed(direct=True).start()
    try:
        large = args.only in (None, "large")
        small_on = args.only in (None, "small")
        latency_on = args.only in (None, "latency")
        size = args.size_mib * MiB
        big = work / "big"
        big.mkdir()
        (big / "pyproject.toml").write_text("[project]\nname = 'bench'\n")
        if large:
            write_random(big / "data.bin", args.size_mib)
        small = work / "small"
        (small / "files").mkdir(parents=True)
        (small / "pyproject.toml").write_text("[project]\nname = 'bench-small'\n")
        for i in range(args.small_files if small_on else 0):
            (small / "files" / f"f{i:05d}.bin").write_bytes(os.urandom(8192))
        lat_size = args.latency_size_mib * MiB
        lat = work / "latency"
        lat.mkdir()
        (lat / "pyproject.toml").write_text("[project]\nname = 'bench-latency'\n")
        if latency_on:
            write_random(lat / "data.bin", args.latency_size_mib)
        env_cache = {"KESTRIN_CACHE_DIR": str(work / "cache")}
        os.environ.update(env_cache)
        store = bed.store

        def fresh(checksum=False):
            bed.reset()
            bed.service.set_upload_check(False)
            bed.service.set_policy(True, threshold=8 * MiB, part_size=PART, checksum_parts=checksum)

        results = {}

        def add(name, value):
            results.setdefault(name, []).append(value)

        def ours_large(r, checksum):
            tag = "checksum_" if checksum else ""
            fresh(checksum)
            ours = child(OURS, big, bed.api_url, bed.api_key, f"bench-{r}-{tag}")
            add(f"ours_{tag}mb_s", size / MiB / ours["seconds"])
            add(f"ours_{tag}cpu_per_gb", ours["cpu"] / (size / (1 << 30)))
            add(f"ours_{tag}rss", ours["rss_mb"])

        def boto_default():
            fresh()
            boto = child(BOTO_DEFAULT, big / "data.bin", store.endpoint, store.access_key, store.secret_key,
                         store.region, store.bucket, bed.service.prefix + "boto-default")
            add("botodef_mb_s", size / MiB / boto["seconds"])
            add("botodef_cpu_per_gb", boto["cpu"] / (size / (1 << 30)))
            add("botodef_rss", boto["rss_mb"])

        def boto_conc(conc):
            fresh()
            boto = child(BOTO_FILE, big / "data.bin", store.endpoint, store.access_key, store.secret_key,
                         store.region, store.bucket, bed.service.prefix + f"boto{conc}", conc)
            add(f"boto{conc}_mb_s", size / MiB / boto["seconds"])
            add(f"boto{conc}_cpu_per_gb", boto["cpu"] / (size / (1 << 30)))
            add(f"boto{conc}_rss", boto["rss_mb"])

        def curl():
            fresh()
            add("curl_mb_s", size / MiB / curl_parts(bed, big / "data.bin", size)["seconds"])

        def ours_small(r):
            fresh()
            ours = child(OURS, small, bed.api_url, bed.api_key, f"bench-small-{r}")
            add("ours_files_s", args.small_files / ours["seconds"])

        def boto_small():
            fresh()
            boto = child(BOTO_SMALL, small / "files", store.endpoint, store.access_key, store.secret_key,
                         store.region, store.bucket, bed.service.prefix + "small/")
            add("boto_files_s", args.small_files / boto["seconds"])

        # Both sides of the latency shape go through one pair of relays (the
        # store's and the service's); URLs are presigned for the store's relay.
        def ours_latency(r, rtt, store_relay, api_relay):
            fresh()
            bed.service.sign_endpoint = store_relay.url
            try:
                ours = child(OURS, lat, api_relay.url, bed.api_key, f"bench-latency-{rtt}-{r}")
            finally:
                bed.service.sign_endpoint = store.endpoint
            add(f"ours_rtt{rtt}_mb_s", lat_size / MiB / ours["seconds"])

        def boto_latency(rtt, store_relay):
            fresh()
            boto = child(BOTO_FILE, lat / "data.bin", store_relay.url, store.access_key, store.secret_key,
                         store.region, store.bucket, bed.service.prefix + f"boto-latency-{rtt}", 10)
            add(f"boto10_rtt{rtt}_mb_s", lat_size / MiB / boto["seconds"])

        for r in range(args.rounds):
            sides = []
            if large:
                sides += [lambda: ours_large(r, False), lambda: ours_large(r, True), boto_default,
                          lambda: boto_conc(10), lambda: boto_conc(64), curl]
            if small_on:
                sides += [lambda: ours_small(r), boto_small]
            for side in (sides if r % 2 == 0 else sides[::-1]):
                side()
            for rtt in (rtts if latency_on else ()):
                store_relay = Relay(store.endpoint, rtt / 2000)
                api_relay = Relay(bed.api_url, rtt / 2000)
                try:
                    pair = [lambda: ours_latency(r, rtt, store_relay, api_relay), lambda: boto_latency(rtt, store_relay)]
                    for side in (pair if r % 2 == 0 else pair[::-1]):
                        side()
                finally:
                    store_relay.stop()
                    api_relay.stop()

        def ratio_line(name, ours_key, base_key, unit, higher=True):
            if ours_key not in results:
                return
            ratios = [(o / b if higher else b / o) for o, b in zip(results[ours_key], results[base_key])]
            r = statistics.median(ratios)
            o, b = statistics.median(results[ours_key]), statistics.median(results[base_key])
            print(f"{name}: ratio {r:.2f} (ours {o:.1f} {unit}, baseline {b:.1f} {unit})", flush=True)
            if args.verbose:
                print("    rounds: " + ", ".join(f"{o:.1f}/{b:.1f}" for o, b in zip(results[ours_key], results[base_key])))

        for tag in ("", "checksum_"):
            ratio_line(f"multipart_{tag}vs_boto3_c10", f"ours_{tag}mb_s", "boto10_mb_s", "MB/s")
            ratio_line(f"multipart_{tag}vs_boto3_c64", f"ours_{tag}mb_s", "boto64_mb_s", "MB/s")
            ratio_line(f"multipart_{tag}vs_curl", f"ours_{tag}mb_s", "curl_mb_s", "MB/s")
        # The CPU goal: at most 1.4 times boto3's upload_file with its defaults.
        for tag in ("", "checksum_"):
            # Cost ratios, ours over boto3's: CPU goal <= 1.4.
            ratio_line(f"cpu_s_per_gb_{tag}vs_boto3_default", f"ours_{tag}cpu_per_gb", "botodef_cpu_per_gb", "s/GB")
            ratio_line(f"mb_s_{tag}vs_boto3_default", f"ours_{tag}mb_s", "botodef_mb_s", "MB/s")
            ratio_line(f"peak_rss_{tag}vs_boto3_default", f"ours_{tag}rss", "botodef_rss", "MB")
        ratio_line("small_files_vs_boto3", "ours_files_s", "boto_files_s", "files/s")
        for rtt in rtts:
            ratio_line(f"latency_rtt{rtt}ms_vs_boto3_c10", f"ours_rtt{rtt}_mb_s", f"boto10_rtt{rtt}_mb_s", "MB/s")
        ratio_line("client_cpu_s_per_gb", "ours_cpu_per_gb", "boto10_cpu_per_gb", "s/GB", higher=False)
        ratio_line("client_cpu_s_per_gb_checksum", "ours_checksum_cpu_per_gb", "boto10_cpu_per_gb", "s/GB",
                   higher=False)
        ratio_line("peak_rss_mb", "ours_rss", "boto10_rss", "MB", higher=False)
        budget_mb = 1024 + 100
        if large:
            print(f"peak_rss_within_budget: {max(results['ours_rss'] + results['ours_checksum_rss']):.0f} MB "
                  f"(limit {budget_mb} MB)")
    finally:
        bed.stop()
        for p in sorted(work.rglob("*"), key=lambda p: len(p.parts), reverse=True):
            p.unlink() if p.is_file() or p.is_symlink() else p.rmdir()
        work.rmdir()


if __name__ == "__main__":
    main()
