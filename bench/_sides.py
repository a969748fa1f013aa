"""What the benches that time this build against another share: each build
runs in a process of its own (a side) that answers every line it is sent
with one JSON value, and the two sides are asked in turn, alternating which
goes first every round, so that load on the machine falls on both alike."""

import json
import os
import statistics
import subprocess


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


def alternate(rounds, ours, base):
    """Medians (ratio, ours, baseline) over `rounds` rounds of `ours()` and
    `base()`, the one asked first alternating every round."""
    o_all, b_all, ratios = [], [], []
    for r in range(rounds):
        if r % 2:
            b = base()
            o = ours()
        else:
            o = ours()
            b = base()
        o_all.append(o)
        b_all.append(b)
        ratios.append(o / b)
    return statistics.median(ratios), statistics.median(o_all), statistics.median(b_all)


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
