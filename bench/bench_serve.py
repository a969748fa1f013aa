"""Session serve loop benchmarks.

    scripts/run.sh bench/bench_serve.py [--turns N] [--pieces N] [--poll SECONDS] [--repeat N]

turn_start_latency_p50 / _p99: time from appending a prompt to the input file
until its "ORRISK_TURN_START" line is read, over --turns turns (default 1000)
with a poll interval of --poll seconds (default 0.05); the ratio is to the
poll interval (goal: p99 at most the poll interval plus 10 ms). Each prompt is
appended at a random moment of the poll cycle.

token_throughput: token lines per second for a handler yielding --pieces small
pieces (default 100,000), against a plain Python loop printing the same marker
lines (goal: at least 0.8x). Both run in a child process whose standard output
is a pipe drained by this process; each side's best of --repeat runs counts.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The same generator handler on both sides; it times itself from its first
# piece until the loop asks for the piece after its last one.
HANDLER = """
import sys, time
N = int(sys.argv[-1])
def handler(prompt, history=None):
    start = time.perf_counter()
    for i in range(N):
        yield "w%d " % (i % 1000)
    sys.stderr.write("%r\\n" % (time.perf_counter() - start))
"""

OURS_LATENCY = """
import sys
from kestrin import serve
serve.serve_loop(lambda prompt: "ok", poll_interval=float(sys.argv[2]), input_path=sys.argv[1])
"""

OURS_THROUGHPUT = HANDLER + """
from kestrin import serve
serve.serve_loop(handler, poll_interval=0.01, input_path=sys.argv[1])
"""

BASELINE_THROUGHPUT = HANDLER + """
import base64
turn = 1
print("ORRISK_SESSION_READY", flush=True)
prompt = sys.stdin.readline().strip()
print(f"ORRISK_TURN_START {turn}", flush=True)
for piece in handler(prompt, []):
    print(f"ORRISK_TOKEN {turn} {base64.b64encode(piece.encode('utf-8')).decode('ascii')}", flush=True)
print(f"ORRISK_TURN_END {turn}", flush=True)
"""


def child(code, *args, stdin=None):
    return subprocess.Popen(
        [sys.executable, "-c", code, *map(str, args)],
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def read_until(stream, marker):
    while True:
        line = stream.readline()
        if not line:
            raise RuntimeError(f"output ended before {marker}")
        if line.startswith(marker):
            return line


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def latency(turns, poll):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "input.jsonl")
        proc = child(OURS_LATENCY, path, poll)
        try:
            read_until(proc.stdout, b"ORRISK_SESSION_READY")
            samples = []
            for turn in range(1, turns + 1):
                time.sleep(random.uniform(0, poll))
                start = time.perf_counter()
                append(path, json.dumps({"text": "ping", "turn": turn}).encode() + b"\n")
                read_until(proc.stdout, b"ORRISK_TURN_START")
                samples.append(time.perf_counter() - start)
                read_until(proc.stdout, b"ORRISK_TURN_END")
            append(path, b"__STOP__\n")
            if proc.wait(timeout=60) != 0:
                raise RuntimeError(proc.stderr.read().decode())
        finally:
            if proc.poll() is None:
                proc.kill()
    samples.sort()
    p50 = statistics.median(samples)
    p99 = samples[min(len(samples) - 1, int(round(0.99 * (len(samples) - 1))))]
    return p50, p99


def drain_count(stream, counts):
    n = 0
    for line in stream:
        if line.startswith(b"ORRISK_TOKEN "):
            n += 1
    counts.append(n)


def throughput_ours(n):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "input.jsonl")
        proc = child(OURS_THROUGHPUT, path, n)
        read_until(proc.stdout, b"ORRISK_SESSION_READY")
        append(path, b'{"text": "go", "turn": 1}\n')
        read_until(proc.stdout, b"ORRISK_TURN_START")
        counts = []
        reader = threading.Thread(target=drain_count, args=(proc.stdout, counts))
        reader.start()
        elapsed = float(proc.stderr.readline())
        append(path, b"__STOP__\n")
        proc.wait(timeout=120)
        reader.join()
    if counts != [n]:
        raise RuntimeError(f"expected {n} token lines, read {counts}")
    return n / elapsed


def throughput_baseline(n):
    proc = child(BASELINE_THROUGHPUT, n, stdin=subprocess.PIPE)
    read_until(proc.stdout, b"ORRISK_SESSION_READY")
    proc.stdin.write(b"go\n")
    proc.stdin.close()
    read_until(proc.stdout, b"ORRISK_TURN_START")
    counts = []
    reader = threading.Thread(target=drain_count, args=(proc.stdout, counts))
    reader.start()
    elapsed = float(proc.stderr.readline())
    proc.wait(timeout=120)
    reader.join()
    if counts != [n]:
        raise RuntimeError(f"expected {n} token lines, read {counts}")
    return n / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turns", type=int, default=1000)
    parser.add_argument("--pieces", type=int, default=100_000)
    parser.add_argument("--poll", type=float, default=0.05)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    ours = max(throughput_ours(args.pieces) for _ in range(args.repeat))
    base = max(throughput_baseline(args.pieces) for _ in range(args.repeat))
    print(f"token_throughput: ratio {ours / base:.2f} (ours {ours:,.0f} lines/s, baseline {base:,.0f} lines/s)")

    p50, p99 = latency(args.turns, args.poll)
    poll_ms = args.poll * 1000
    for name, value in (("p50", p50), ("p99", p99)):
        print(
            f"turn_start_latency_{name}: ratio {value / args.poll:.2f} "
            f"(ours {value * 1000:.1f} ms, baseline {poll_ms:.1f} ms poll interval)"
        )


if __name__ == "__main__":
    main()
