"""Counts what happens to the offloaded calls of the project's own programs.

The programs: every program the tests in tests/overflow start (saved once by
`collect`, from a run of those tests with KESTRIN_SAVE_PROGRAMS set; see
tests/overflow/save_programs.py) and the examples (examples/demo.py, which
starts the local stand-ins and runs the other examples). Each runs with the
python it is given, with the counting hook (bench/count_calls_hook) on its
path, under the settings its test gave it (the policy, overflow() on or off).
Per program and in total, of the calls of the program's wrapped functions:

    out       went out and came back (announced, the result taken)
    refused   went out, and the run there failed or was refused after it:
              the call ran again here (the monitor's "— running locally"
              warning, or its silent fall-back)
    again     of those, the warnings that say the call runs again from its
              start (it had shown something before it was refused)
    kept      kept here before they went out: decided local for a reason
              the call itself gives (unpicklable, too large, local files,
              side effects, a generator, live CUDA, a change that cannot
              come back)
    unsent    decided to go, then kept here by the send before anything
              left (what it reaches was found unable to come back, the
              service unavailable, its arguments in use here)
    learned   decided local because an earlier call of the function was
              refused or failed (incompatible, demoted, cooldown, unproven)
    plain     decided local by the policy: not heavy, not loaded, loop-hot,
              policy off

Use:

    # once, with the build whose tests name the programs (about 15 min at -n 4)
    python bench/count_calls.py collect --python .venv-3.12/bin/python --programs /tmp/programs
    # for each build; the same programs for both
    python bench/count_calls.py run --python .venv-3.12/bin/python --programs /tmp/programs --out main.json
    python bench/count_calls.py run --python /path/to/base/.venv-3.12/bin/python --programs /tmp/programs \\
        --out base.json
    python bench/count_calls.py compare base.json main.json

At most --jobs programs (4) run side by side; a program that runs longer
than --timeout seconds is stopped and counted as far as it got (the tests
stop some programs with a signal or a line on their input, which a run here
does not send), and compare leaves it out of its second table and of the
programs it lists. Two builds can run at once, --jobs 2 each, so both meet
the same load. `run --skip-quiet a.json b.json` leaves out the programs in
which neither build counted a call (run without overflow(), mostly);
`--programs` takes several folders (a set saved under another Python adds
the programs of the tests that needed its libraries).
"""

import argparse
import collections
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
HOOK = os.path.join(HERE, "count_calls_hook")
EXAMPLES = os.path.join(REPO, "examples")

KEPT = {"unpicklable", "too_large", "local_io", "side_effect", "generator", "live_cuda", "unsyncable_mutation",
        "self_mutation"}
LEARNED = {"incompatible", "demoted", "cooldown", "unproven"}
COLUMNS = ("out", "refused", "again", "kept", "unsent", "learned", "plain")


# ---------------------------------------------------------------------------
# The programs
# ---------------------------------------------------------------------------

def collect(args):
    os.makedirs(args.programs, exist_ok=True)
    env = dict(os.environ, KESTRIN_SAVE_PROGRAMS=os.path.abspath(args.programs))
    cmd = [args.python, "-m", "pytest", "-n", str(args.jobs), "-q", "-p", "no:cacheprovider",
           os.path.join(REPO, "tests", "overflow"), *args.pytest_args]
    print("$", " ".join(cmd), flush=True)
    # The tests' own verdicts do not matter here: only what they started.
    subprocess.run(cmd, cwd=REPO, env=env)
    print("%d programs saved in %s" % (len(programs(args.programs)), args.programs))


def programs(folder):
    """[(name, record, saved folder)] of the saved programs, then the examples."""
    found = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else ():
        path = os.path.join(folder, name)
        meta = os.path.join(path, "program.json")
        if name.startswith(".") or not os.path.isfile(meta):
            continue
        with open(meta) as fh:
            record = json.load(fh)
        # The examples run below, in place: they find the stand-ins beside them.
        if record.get("root_path") and os.path.basename(record["root_path"]) == "examples":
            continue
        found.append((name, record, path))
    demo = {"argv": [os.path.join(EXAMPLES, "demo.py")], "cwd": None, "env": {}, "dropped": [], "root": False,
            "test": "examples/demo.py", "prefix": None}
    found.append(("examples-demo", demo, None))
    return found


def _point(text, old_root, new_root, old_prefix, new_prefix):
    if not isinstance(text, str):
        return text
    text = text.replace("{ROOT}", new_root) if new_root else text
    if old_root and new_root:
        text = text.replace(old_root, new_root)
    if old_prefix and new_prefix:
        text = text.replace(old_prefix, new_prefix)
    return text


def _prepare(record, saved, work, prefix):
    """(argv after the python, cwd, env) of the program copied into `work`."""
    root = None
    if record.get("root") and saved:
        root = os.path.join(work, "files")
        shutil.copytree(os.path.join(saved, "files"), root, symlinks=True)
        old = record.get("root_path")
        if old:
            for here, _, files in os.walk(root):
                for f in files:
                    p = os.path.join(here, f)
                    if os.path.islink(p):
                        continue
                    try:
                        with open(p, encoding="utf-8") as fh:
                            text = fh.read()
                    except (UnicodeDecodeError, OSError):
                        continue
                    if old in text:
                        with open(p, "w", encoding="utf-8") as fh:
                            fh.write(text.replace(old, root))
    point = lambda t: _point(t, record.get("root_path"), root, record.get("prefix"), prefix)  # noqa: E731
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTRIN_", "OVF", "PYTEST_"))}
    env["KESTRIN_OVERFLOW_HOOK_DEADLINE"] = "3600"
    for k in record.get("dropped", ()):
        env.pop(k, None)
    env.update({k: point(v) for k, v in record.get("env", {}).items()})
    cwd = point(record["cwd"]) if record.get("cwd") else (root or work)
    if not os.path.isdir(cwd):
        cwd = root or work
    return [point(a) for a in record["argv"]], cwd, env


def run_one(python, name, record, saved, timeout, verbose):
    work = tempfile.mkdtemp(prefix="count-calls-")
    try:
        prefix = os.path.dirname(os.path.dirname(os.path.abspath(python)))
        argv, cwd, env = _prepare(record, saved, work, prefix)
        events = os.path.join(work, "events.jsonl")
        env["KESTRIN_COUNT_CALLS_OUT"] = events
        if verbose:
            env["KESTRIN_COUNT_CALLS_VERBOSE"] = "1"
        env["PYTHONPATH"] = os.pathsep.join(p for p in (HOOK, env.get("PYTHONPATH")) if p)
        stdin = os.path.join(saved, "stdin") if saved else None
        started = time.monotonic()
        with open(stdin, "rb") if stdin and os.path.exists(stdin) else open(os.devnull, "rb") as fin:
            proc = subprocess.Popen([python, *argv], cwd=cwd, env=env, stdin=fin, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True)
            try:
                out, err = proc.communicate(timeout=timeout)
                status = proc.returncode
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                out, err = proc.communicate()
                status = "timeout"
        seconds = time.monotonic() - started
        # Processes the program left behind (a worker) are its own group's.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        lines = []
        if os.path.exists(events):
            with open(events) as fh:
                for line in fh:
                    try:
                        lines.append(json.loads(line))
                    except ValueError:
                        pass
        return {"name": name, "test": record.get("test", ""), "status": status, "seconds": round(seconds, 1),
                "counts": tally(lines), "reasons": reasons(lines), "refusals": refusals(lines),
                "stderr": err.decode(errors="replace")[-1500:], "stdout": out.decode(errors="replace")[-800:]}
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------
# Counting
# ---------------------------------------------------------------------------

def tally(events):
    c = dict.fromkeys(COLUMNS, 0)
    for e in events:
        kind = e.get("kind")
        if kind == "send":
            if e.get("announced"):
                c["out" if e.get("outcome") == "back" else "refused"] += 1
            elif e.get("outcome") != "back":
                c["unsent"] += 1
        elif kind == "decide" and e.get("action") == "local":
            r = e.get("reason")
            c["kept" if r in KEPT else "learned" if r in LEARNED else "plain"] += 1
        elif kind == "warning" and "runs again from its start" in e.get("message", ""):
            c["again"] += 1
    return c


def reasons(events):
    r = collections.Counter(e.get("reason") for e in events if e.get("kind") == "decide" and e.get("action") == "local")
    r.update("sent:" + e.get("error", "")[:120] for e in events
             if e.get("kind") == "send" and not e.get("announced") and e.get("outcome") != "back")
    return dict(r)


def refusals(events):
    return [e.get("func", "?") + ": " + e.get("error", "")[:200] for e in events
            if e.get("kind") == "send" and e.get("announced") and e.get("outcome") != "back"]


def run(args):
    args.python = os.path.abspath(args.python)
    found, seen = [], set()
    for folder in args.programs:
        for p in programs(folder):
            if p[0] not in seen:
                seen.add(p[0])
                found.append(p)
    if args.skip_quiet:
        # Programs in which no wrapped function was called under any of the
        # builds of these results (those run without overflow(), mostly).
        quiet = None
        for path in args.skip_quiet:
            with open(path) as fh:
                doc = json.load(fh)
            here = {r["name"] for r in doc["results"] if not any(r["counts"].values())}
            quiet = here if quiet is None else quiet & here
        found = [p for p in found if p[0] not in quiet]
    if args.only:
        found = [p for p in found if any(s in p[0] or s in p[1].get("test", "") for s in args.only)]
    print("%d programs, %d at once, with %s" % (len(found), args.jobs, args.python), flush=True)
    results = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run_one, args.python, name, record, saved, args.timeout, not args.quiet_monitor)
                   for name, record, saved in found]
        for i, f in enumerate(concurrent.futures.as_completed(futures), 1):
            results.append(f.result())
            if i % 50 == 0 or i == len(futures):
                print("  %d/%d done" % (i, len(futures)), flush=True)
    results.sort(key=lambda r: r["name"])
    doc = {"python": args.python, "programs": args.programs, "results": results}
    with open(args.out, "w") as fh:
        json.dump(doc, fh, indent=1)
    show_totals([(os.path.basename(args.out), doc)])


def totals(doc):
    t = dict.fromkeys(COLUMNS, 0)
    for r in doc["results"]:
        for k in COLUMNS:
            t[k] += r["counts"].get(k, 0)
    t["programs"] = len(doc["results"])
    t["with calls"] = sum(1 for r in doc["results"] if any(r["counts"].values()))
    t["timeouts"] = sum(1 for r in doc["results"] if r["status"] == "timeout")
    t["nonzero exit"] = sum(1 for r in doc["results"] if r["status"] not in (0, "timeout"))
    return t


def show_totals(docs):
    head = ("build",) + COLUMNS + ("programs", "with calls", "timeouts", "nonzero exit")
    rows = [(label,) + tuple(totals(doc)[k] for k in head[1:]) for label, doc in docs]
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    for row in (head,) + tuple(rows):
        print("  ".join(str(x).rjust(w) for x, w in zip(row, widths)))


def compare(args):
    docs = []
    for path in args.results:
        with open(path) as fh:
            docs.append((os.path.splitext(os.path.basename(path))[0], json.load(fh)))
    print("all programs:")
    show_totals(docs)
    # A program stopped by the timeout (one that waits for a signal its test
    # would have sent) is counted as far as it got: its counts follow the
    # machine's load, not the build.
    common = set.intersection(*({r["name"] for r in d["results"]} for _, d in docs))
    stopped = {r["name"] for _, d in docs for r in d["results"] if r["status"] == "timeout"}
    kept = common - stopped
    print("\nthe %d programs every build ran to their end:" % len(kept))
    show_totals([(label, dict(d, results=[r for r in d["results"] if r["name"] in kept])) for label, d in docs])
    (la, a), (lb, b) = docs[0], docs[-1]
    ra = {r["name"]: r for r in a["results"]}
    rb = {r["name"]: r for r in b["results"]}
    print("\nprograms whose counts changed (%s -> %s):" % (la, lb))
    changed = 0
    for name in sorted(kept, key=lambda n: (rb[n]["test"], n)):
        ca, cb = (collections.Counter(x[name]["counts"]) for x in (ra, rb))
        if ca == cb:
            continue
        changed += 1
        diff = "  ".join("%s %d->%d" % (k, ca[k], cb[k]) for k in COLUMNS if ca[k] != cb[k])
        print("- %s [%s]\n    %s" % (rb[name]["test"] or name, name, diff))
        if args.detail:
            for label, r in ((la, ra[name]), (lb, rb[name])):
                print("    %s: status %s, local reasons %s" % (label, r["status"], r["reasons"]))
                for line in r["refusals"][:4]:
                    print("      refused: %s" % line)
    print("%d of %d programs changed" % (changed, len(kept)))
    if stopped:
        print("stopped by the timeout in some build: %s" % ", ".join(sorted(ra.get(n, rb.get(n, {})).get("test", n) or n
                                                                        for n in stopped)))
    print("\nwhy calls stayed here or were refused, in total (%s -> %s):" % (la, lb))
    why_a, why_b = why(a), why(b)
    for key in sorted(set(why_a) | set(why_b), key=lambda k: -max(why_a[k], why_b[k])):
        mark = "" if why_a[key] == why_b[key] else "  *"
        print("  %5d %5d  %s%s" % (why_a[key], why_b[key], key, mark))


def why(doc):
    """Counter of the local reasons, the sends stopped before they left, and
    the refusals after the run (by the first words of their error)."""
    c = collections.Counter()
    for r in doc["results"]:
        for reason, n in r["reasons"].items():
            c[("stopped at send: " + re.sub(r"\d+", "N", reason[5:])[:60]) if reason.startswith("sent:") else "local: %s" % reason] += n
        for line in r["refusals"]:
            c["refused: " + re.sub(r"\d+", "N", line.split(": ", 1)[-1])[:70]] += 1
    return c


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("collect", help="run tests/overflow once, saving every program it starts")
    c.add_argument("--python", default=sys.executable)
    c.add_argument("--programs", required=True)
    c.add_argument("--jobs", type=int, default=4)
    c.add_argument("pytest_args", nargs="*")
    r = sub.add_parser("run", help="run the saved programs and the examples with one python")
    r.add_argument("--python", default=sys.executable)
    r.add_argument("--programs", required=True, nargs="+", help="folders of saved programs (their union)")
    r.add_argument("--out", required=True)
    r.add_argument("--skip-quiet", nargs="*", metavar="RESULTS",
                   help="leave out the programs with no calls counted in each of these result files")
    r.add_argument("--jobs", type=int, default=4)
    r.add_argument("--timeout", type=float, default=180.0)
    r.add_argument("--only", nargs="*", help="names or test names that contain one of these")
    r.add_argument("--quiet-monitor", action="store_true", help="leave each program's verbose setting as it is")
    m = sub.add_parser("compare", help="the totals of each result file, and the programs whose counts changed")
    m.add_argument("results", nargs="+")
    m.add_argument("--detail", action="store_true")
    args = p.parse_args()
    {"collect": collect, "run": run, "compare": compare}[args.cmd](args)


if __name__ == "__main__":
    main()
