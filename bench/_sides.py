"""What the benches that time this build against another share: each build
runs in a process of its own (a side) that answers every line it is sent
with one JSON value, and the two sides are asked in turn, alternating which
goes first every round, so that load on the machine falls on both alike."""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile


class Side:
    """A process started with `args` that answers each line with a JSON line.
    `path`: its PYTHONPATH (a build installed with --target), else none."""

    def __init__(self, args, path=None, env=None, cwd=None):
        full = dict(os.environ)
        full.pop("PYTHONPATH", None)
        if path:
            full["PYTHONPATH"] = path
        full.update(env or {})
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=full,
                                     cwd=cwd)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise SystemExit("a side ended early: %s" % self.proc.wait())
        return json.loads(answer)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def alternate_rounds(rounds, ours, base):
    """[(ours(), base())] of `rounds` rounds, the one asked first
    alternating every round."""
    out = []
    for r in range(rounds):
        if r % 2:
            b = base()
            o = ours()
        else:
            o = ours()
            b = base()
        out.append((o, b))
    return out


def alternate(rounds, ours, base):
    """Medians (ratio, ours, baseline) over `rounds` rounds of `ours()` and
    `base()`, the one asked first alternating every round."""
    pairs = alternate_rounds(rounds, ours, base)
    return (statistics.median(o / b for o, b in pairs), statistics.median(o for o, _ in pairs),
            statistics.median(b for _, b in pairs))


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def offloading(tmp, user_module):
    """Sets up a side that offloads: every call goes out (the loop-hot rule,
    which keeps the calls of a tight loop here, is lifted) and the size of
    each payload sent to a worker is appended to the list returned with
    the user module, imported from `tmp`."""
    import importlib
    import sys

    import kestrin.client as kc
    import kestrin.overflow as ko

    sent = []
    call = kc._Worker.call

    def counting(self, payload, timeout):
        sent.append(len(payload))
        return call(self, payload, timeout)

    kc._Worker.call = counting
    ko._LOOP_HOT_MAX = 10**9
    sys.path.insert(0, tmp)
    return sent, importlib.import_module(user_module)


def baseline_options(rounds):
    """The command line of a bench timed against a baseline: another
    interpreter with its build (--baseline-python), or a build installed
    with --target that this interpreter runs (--baseline-site); and how many
    rounds. Returns the parser, for options of the bench's own."""
    ap = argparse.ArgumentParser()
    which = ap.add_mutually_exclusive_group(required=True)
    which.add_argument("--baseline-python")
    which.add_argument("--baseline-site")
    ap.add_argument("--rounds", type=int, default=rounds)
    return ap


@contextlib.contextmanager
def script_sides(opts, script, user_module, user_code, env=(None, None)):
    """(ours, baseline): `script --side TMP` run by this interpreter and by
    the baseline, TMP a folder holding `user_code` as `user_module`, each
    with its variables of `env` added; both closed at the end, the
    machine's load printed before and after."""
    print("load:", load())
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, user_module + ".py"), "w") as f:
            f.write(user_code)
        ours = Side([sys.executable, script, "--side", tmp], env=env[0])
        base = Side([opts.baseline_python or sys.executable, script, "--side", tmp], path=opts.baseline_site,
                    env=env[1])
        try:
            yield ours, base
        finally:
            ours.close()
            base.close()
    print("load:", load())
