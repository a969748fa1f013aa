"""Views of an offloaded call's array arguments come back as views of the
caller's arrays, whatever the arrays hold.

Each case is a program of two files (a helper module with the work, a main
script) run without `overflow()` and with it; the outputs must match and
every call of the helper must have gone out (`where(pid)`): a view the
result holds is the caller's, so what the caller writes through it lands in
the caller's array, as after the local call.
"""

import textwrap

import pytest

from tests.overflow.test_offload_context import check_same

def _write(folder, modules):
    for name, text in modules.items():
        (folder / name).write_text(textwrap.dedent(text).lstrip("\n"))


RECORDS = """
import os
import numpy as np


def score_records(rec, n):
    for i in range(n):
        rec["w"][i] = np.sqrt(rec["x"][i])
    return os.getpid(), rec[["x", "w"]], rec[1:], rec["w"]
"""

# Views of a structured array keep its fields: a multi-field selection (with
# its gaps), a slice of records, one field.
STRUCTURED = """
import numpy as np
from records import score_records

rec = np.zeros(3, dtype=[("x", "f8"), ("w", "f4"), ("tag", "U2")])
rec["x"] = [1, 4, 9]
for n in (2, 3):
    pid, pair, tail, w = score_records(rec, n)
    where(pid)
    print(pair.dtype, tail.dtype, w.dtype)
    pair["w"][0] = -n
    tail["tag"][0] = "ok"
    w[2] += 1
    print(rec, pair, tail)
    print(np.shares_memory(pair, rec), np.shares_memory(tail, rec), np.shares_memory(w, rec))
"""


@pytest.mark.parametrize("modules, source", [
    ({"records.py": RECORDS}, STRUCTURED),
])
def test_views_of_arguments_are_the_callers(tmp_path, modules, source):
    _write(tmp_path, modules)
    check_same(tmp_path, source, remote=True, policies=("always", "auto"))


FEED = """
import os
import numpy as np


def train_steps(n, batches, w):
    for _ in range(n):
        w += np.asarray(next(batches), dtype=float).sum()
    return os.getpid()
"""

# An iterator the call takes items from is left where the local call leaves
# it, and the call is not sent to be refused and run again.
ITERATOR = """
import numpy as np
from feed import train_steps

w = np.zeros(2)
batches = iter([[1, 2], [3], [4, 5], [6], [7]])
for n in (1, 2):
    where(train_steps(n, batches, w))
    print(w, next(batches, None))
"""


@pytest.mark.parametrize("modules, source", [
    ({"feed.py": FEED}, ITERATOR),
])
def test_a_consumed_iterator_keeps_the_call_here(tmp_path, modules, source):
    _write(tmp_path, modules)
    check_same(tmp_path, source, remote=False, policies=("always", "auto"))
