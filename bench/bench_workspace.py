"""Workspace manifest benchmarks against the tools a user would reach for.

    scripts/run.sh bench/bench_workspace.py                # all three shapes below
    scripts/run.sh bench/bench_workspace.py --shape mixed --files 5000   # quick run

Three trees, each generated under /tmp once and reused, each with the same
.gitignore of about 40 lines and committed to a git repository for the git
baseline:
- mixed: about 50,000 files (--files) of mixed sizes one to four levels deep,
  with an ignored node_modules directory and files the .gitignore excludes;
- 300x7: 30,000 small files in 300 directories of 7 subdirectories each;
- 100: 100,000 small files in 100 directories.
Every metric is printed for every shape, the shape in brackets after its name.

Prints one line per metric, `name: ratio R (ours X, baseline Y)`; the two
sides are timed in alternation in every round and R is the median of the
rounds' ratios, X and Y the median times:
- cold_hash_throughput: build_manifest with an empty hash cache against
  `find ... -print0 | xargs -0 -P N sha256sum` over the same files, in MB/s
  (N = the hash workers; goal: ratio >= 1.2);
- warm_rebuild_time: build_manifest with every file a cache hit against
  `git status`, in seconds (goal: ratio <= 2.0);
- matches_ignore_speedup: pathspec's gitignore matcher time over ours for the
  same patterns and paths (goal: ratio >= 10).
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

GITIGNORE = """\
# generated for the benchmark
*.log
!important.log
*.tmp
*.swp
*~
*.o
*.so
*.egg
*.mo
*.pot
*.manifest
*.spec
*.sqlite3
pip-log.txt
/.env
/site
build/
dist/
coverage/
.cache/
tmp/
target/
docs/_build/
.tox/
.nox/
.pyre/
.pytype/
cython_debug/
instance/
.webassets-cache
.scrapy
.ipynb_checkpoints
profile_default/
__pypackages__/
celerybeat-schedule
local_settings.py
db.sqlite3
generated/**
/scratch/
"""

SOURCE_EXT = [".py", ".js", ".ts", ".json", ".md", ".txt", ".csv", ".yaml", ".c", ".h"]
IGNORED_EXT = [".log", ".tmp", ".o", ".swp"]


def file_size(rng):
    r = rng.random()
    if r < 0.85:
        return rng.randint(64, 8 << 10)
    if r < 0.99:
        return rng.randint(8 << 10, 64 << 10)
    return rng.randint(256 << 10, 1 << 20)


def generate(root, n_files, seed=1):
    rng = random.Random(seed)
    blob = os.urandom(2 << 20)
    tmp = root.with_name(root.name + ".partial")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    (tmp / ".gitignore").write_text(GITIGNORE)
    (tmp / "pyproject.toml").write_text("[project]\nname = 'bench'\n")

    def write(path, size):
        path.parent.mkdir(parents=True, exist_ok=True)
        off = rng.randrange(0, len(blob) - size)
        with open(path, "wb") as f:
            f.write(path.name.encode() + blob[off:off + size])

    kept = int(n_files * 0.88)
    ignored_files = int(n_files * 0.02)
    module_files = n_files - kept - ignored_files
    # Project files: about 16 per directory, one to four levels deep.
    dirs = [Path(*(f"d{rng.randrange(8)}" for _ in range(rng.randint(0, 3))), f"pkg{k}")
            for k in range(max(1, kept // 16))]
    for i in range(kept):
        write(tmp / "src" / rng.choice(dirs) / f"f{i}{rng.choice(SOURCE_EXT)}", file_size(rng))
    # Files the .gitignore excludes, spread over the tree.
    for i in range(ignored_files):
        where = rng.choice(["src/d1", "src/d2/d3", "build", "generated/x", "tmp", "scratch"])
        write(tmp / where / f"junk{i}{rng.choice(IGNORED_EXT)}", rng.randint(64, 4096))
    # A node_modules-like tree, pruned by the default patterns.
    for i in range(module_files):
        write(tmp / "web" / "node_modules" / f"m{i // 50}" / "lib" / f"i{i}.js", rng.randint(64, 4096))
    git = ["git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", "-c", "commit.gpgsign=false"]
    subprocess.run(git + ["init", "-q"], cwd=tmp, check=True)
    subprocess.run(git + ["add", "-A"], cwd=tmp, check=True)
    subprocess.run(git + ["commit", "-q", "-m", "tree"], cwd=tmp, check=True)
    tmp.rename(root)


def generate_flat(root, n_files, top, sub, seed=2):
    """`n_files` small files spread evenly over `top` directories of `sub`
    subdirectories each (none when `sub` is 0)."""
    rng = random.Random(seed)
    blob = os.urandom(1 << 20)
    tmp = root.with_name(root.name + ".partial")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    (tmp / ".gitignore").write_text(GITIGNORE)
    (tmp / "pyproject.toml").write_text("[project]\nname = 'bench'\n")
    dirs = [Path(f"d{i}", f"s{j}") for i in range(top) for j in range(sub)] if sub else [Path(f"d{i}") for i in range(top)]
    for d in dirs:
        (tmp / d).mkdir(parents=True)
    for i in range(n_files):
        size = rng.randint(64, 8 << 10)
        off = rng.randrange(0, len(blob) - size)
        with open(tmp / dirs[i % len(dirs)] / f"f{i}{SOURCE_EXT[i % len(SOURCE_EXT)]}", "wb") as f:
            f.write(b"%d" % i + blob[off:off + size])
    git = ["git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", "-c", "commit.gpgsign=false"]
    subprocess.run(git + ["init", "-q"], cwd=tmp, check=True)
    subprocess.run(git + ["add", "-A"], cwd=tmp, check=True)
    subprocess.run(git + ["commit", "-q", "-m", "tree"], cwd=tmp, check=True)
    tmp.rename(root)


SHAPES = {
    "mixed": None,  # generate(), --files files
    "300x7": (30_000, 300, 7),
    "100": (100_000, 100, 0),
}


def alternate(rounds, ours, base):
    """Times the two sides in alternation, `rounds` times each; returns the
    median of the per-round ratios ours/base and the two median times."""
    t_ours, t_base, ratios = [], [], []
    for _ in range(rounds):
        t = time.perf_counter()
        ours()
        a = time.perf_counter() - t
        t = time.perf_counter()
        base()
        b = time.perf_counter() - t
        t_ours.append(a)
        t_base.append(b)
        ratios.append(a / b)
    return statistics.median(ratios), statistics.median(t_ours), statistics.median(t_base)


SHAPE = ""


def line(name, ratio, ours, base, unit):
    print(f"{name}[{SHAPE}]: ratio {ratio:.2f} (ours {ours:.3f} {unit}, baseline {base:.3f} {unit})", flush=True)


def main():
    global SHAPE
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=50_000, help="files in the mixed tree (default 50000)")
    ap.add_argument("--shape", choices=list(SHAPES), action="append", default=None,
                    help="measure this shape only (may be repeated; default: all)")
    ap.add_argument("--only", choices=["cold", "warm", "ignore"], default=None, help="run one metric only")
    ap.add_argument("--rounds", type=int, default=7, help="rounds per measurement; the median ratio is kept")
    args = ap.parse_args()
    print(f"# Python {sys.version.split()[0]}", flush=True)
    for shape in args.shape or list(SHAPES):
        SHAPE = shape
        if SHAPES[shape] is None:
            root = Path(tempfile.gettempdir()) / f"kestrin_bench_ws_{args.files}"
            make = lambda r: generate(r, args.files)
        else:
            n, top, sub = SHAPES[shape]
            root = Path(tempfile.gettempdir()) / f"kestrin_bench_ws_{shape}_{n}"
            make = lambda r: generate_flat(r, n, top, sub)
        if not root.is_dir():
            print(f"generating the {shape} tree under {root} ...", file=sys.stderr, flush=True)
            make(root)
        measure(root, args)


def measure(root, args):
    cache_base = Path(tempfile.mkdtemp(prefix="kestrin_bench_cache_"))
    os.environ["KESTRIN_CACHE_DIR"] = str(cache_base)
    import logging

    import kestrin.workspace as ws

    quiet = logging.getLogger("kestrin.workspace")  # the large-workspace warning is expected here
    quiet.addHandler(logging.NullHandler())
    quiet.propagate = False

    workers = ws.UPLOAD_HASH_WORKERS
    spec = ws.Workspace(root=root)

    # --- cold hashing throughput ------------------------------------------
    built = ws.build_manifest(spec)  # also warms the page cache
    files = [str(f.local_path) for f in built.files]
    total_bytes = sum(f.size for f in built.files)
    listing = cache_base / "files.txt"
    listing.write_bytes(b"\0".join(os.fsencode(f) for f in files) + b"\0")
    per_proc = max(1, -(-len(files) // (workers * 4)))  # keep every sha256sum process busy

    def baseline_hash():
        # exactly the files of the manifest, NUL-separated as find -print0 writes them
        subprocess.run(f"cat {listing} | xargs -0 -P {workers} -n {per_proc} sha256sum > /dev/null",
                       shell=True, check=True)

    def cold_build():
        shutil.rmtree(cache_base / "hashcache", ignore_errors=True)
        ws.build_manifest(spec)

    if args.only in (None, "cold"):
        baseline_hash()
        ratio, t_ours, t_base = alternate(args.rounds, cold_build, baseline_hash)
        mb = total_bytes / 1e6
        print(f"# {len(files)} files, {mb:.1f} MB hashed, {workers} workers", flush=True)
        # a throughput ratio: baseline time over ours
        line("cold_hash_throughput", 1 / ratio, mb / t_ours, mb / t_base, "MB/s")

    # --- warm rebuild ------------------------------------------------------
    ws.build_manifest(spec)

    def git_status():
        subprocess.run(["git", "status"], cwd=root, check=True, stdout=subprocess.DEVNULL)

    if args.only in (None, "warm"):
        git_status()
        ratio, t_ours, t_git = alternate(args.rounds + 4, lambda: ws.build_manifest(spec), git_status)
        line("warm_rebuild_time", ratio, t_ours, t_git, "s")
    if args.only not in (None, "ignore"):
        shutil.rmtree(cache_base, ignore_errors=True)
        return

    # --- matches_ignore ----------------------------------------------------
    import pathspec

    patterns = list(ws.DEFAULT_IGNORE_PATTERNS) + ws.load_gitignore(root)
    paths = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d != ".git"]
        rel = os.path.relpath(dirpath, root)
        for name in filenames:
            paths.append(name if rel == "." else f"{rel}/{name}")
    gitignore = pathspec.GitIgnoreSpec.from_lines(patterns)
    match_file = gitignore.match_file
    matches_ignore = ws.matches_ignore

    def ours():
        for p in paths:
            matches_ignore(p, patterns)

    def theirs():
        for p in paths:
            match_file(p)

    ratio, t_ours, t_theirs = alternate(args.rounds, ours, theirs)
    n = len(paths)
    print(f"# {n} paths, {len(patterns)} patterns", flush=True)
    line("matches_ignore_speedup", 1 / ratio, t_ours / n * 1e6, t_theirs / n * 1e6, "us/path")

    shutil.rmtree(cache_base, ignore_errors=True)


if __name__ == "__main__":
    main()
