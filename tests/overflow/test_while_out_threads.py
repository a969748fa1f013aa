"""Ctrl-C while the main thread and other threads each have a call out: it
reaches the main thread's call, as Python raises it in the main thread
there, and the other threads' calls run on and bring their work back.

The program paces its threads on its own output: a thread's call starts once
the main thread's call has printed, another one's returns while both are
out, and the test presses Ctrl-C only after that. Compared with the program
without overflow().
"""

from .test_while_out import run_poked, write_program

THREADS = """
# Not bound as `sys`: the calls' tagging names that, which the threads
# would share with them.
import sys as system
import threading
import time
import numpy as np


class Lines:
    # The program's standard output, watched for the lines that pace its
    # threads.
    def __init__(self, out, marks):
        self.out = out
        self.marks = {m: threading.Event() for m in marks}
        self.part = ""

    def write(self, text):
        self.out.write(text)
        self.out.flush()
        self.part += text
        *lines, self.part = self.part.split("\\n")
        for line in lines:
            if line in self.marks:
                self.marks[line].set()
        return len(text)

    def flush(self):
        self.out.flush()

    def wait(self, mark):
        self.marks[mark].wait()


def train(w):
    tag("train")
    try:
        for epoch in range(100000):
            w += 1.0
            if epoch == 0:
                print("training", flush=True)
            time.sleep(0.01)
    finally:
        print("saved checkpoint", flush=True)
    return w


def crunch(n):
    tag("crunch")
    print("crunching", flush=True)
    total = 0
    for i in range(n):
        total += int(np.int64(i))
        time.sleep(0.01)
    return total


def check(x):
    tag("check")
    return int(np.int64(x) + 1)


def _crunch_beside():
    out.wait("training")
    results["crunched"] = crunch(300)


def _check_beside():
    # A call that goes out and comes back while the main thread's is out.
    out.wait("crunching")
    results["checked"] = check(1)
    print("checked", flush=True)


out = system.stdout = Lines(system.stdout, ("training", "crunching"))
results = {}
helpers = [threading.Thread(target=_crunch_beside), threading.Thread(target=_check_beside)]
for t in helpers:
    t.start()
w = np.zeros(2)
try:
    train(w)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
for t in helpers:
    t.join()
print("trained", bool(w[0] > 0), sorted(results.items()))
"""


def run_pressed(path, policy, after, timeout=60):
    """The program's run, sent Ctrl-C once it has printed the lines `after`."""
    return run_poked(path, policy, "SIGINT", first=after, timeout=timeout)


def test_ctrl_c_stops_the_main_threads_call_and_the_others_run_on(tmp_path):
    path = write_program(tmp_path, THREADS)
    after = "training\ncrunching\nchecked\n"
    expected = run_pressed(path, None, after)
    assert expected[:3] == (after + "saved checkpoint\ninterrupted\n"
                            "trained True [('checked', 2), ('crunched', 44850)]\n", 0, ""), expected
    got = run_pressed(path, "always", after, timeout=30)
    assert got[:3] == expected[:3]
    assert got[3] == {"train": {"remote"}, "crunch": {"remote"}, "check": {"remote"}}, got
