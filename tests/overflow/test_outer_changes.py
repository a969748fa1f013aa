"""What an offloaded call changes in the caller's objects besides its arguments.

Each program runs without `overflow()` and under "always" and "auto", and must
print the same: generator objects held at module level move as a local run
moves them, module-level objects changed through any method or library
function keep the change, calls that overlap in time draw from the global
generators as local calls would, and a dict keeps the order the call left.
Calls that only read module-level objects still go out. The programs report
on stderr where each call ran (see test_writeback_reach).
"""

import copy

import numpy as np
import pytest

import kestrin.overflow as ov

from .test_writeback_reach import program_cache, run_program

GENERATORS = """
import random

import numpy as np

GEN = np.random.default_rng(0)
LEGACY = np.random.RandomState(1)
PYGEN = random.Random(2)


def simulate_walk(n):
    tag("simulate_walk")
    return np.round(np.cumsum(GEN.normal(size=n)), 6).tolist()


def simulate_legacy(n):
    tag("simulate_legacy")
    return LEGACY.randint(0, 1000, size=n).tolist() + [float(np.ones(1) @ np.ones(1))]


def simulate_pure(n):
    tag("simulate_pure")
    return [round(PYGEN.random(), 9) for _ in range(n)] + [float(np.ones(1) @ np.ones(1))]


def _main():
    for f in (simulate_walk, simulate_legacy, simulate_pure):
        print(f.__name__, [f(3) for _ in range(3)])
    print(round(float(GEN.random()), 9), int(LEGACY.randint(1000)), round(PYGEN.random(), 9))


_main()
"""

TORCH_GENERATOR = """
import torch

G = torch.Generator().manual_seed(0)


def simulate_noise(n):
    tag("simulate_noise")
    return [round(v, 6) for v in torch.randn(n, generator=G).tolist()]


def _main():
    print([simulate_noise(3) for _ in range(3)])
    print(round(float(torch.rand(1, generator=G)), 6))


_main()
"""

# Module-level objects changed without any of the usual mutating method names.
CHANGED_OUTSIDE = """
import bisect
import heapq
import random
from collections import Counter

import numpy as np


class Tracker:
    def __init__(self):
        self.history = []
        self.calls = 0
        self.last = None

    def record(self, x):
        self.history.append(x)
        self.calls += 1
        self.last = float(x)


TRACKER = Tracker()
RECORD = Tracker.__dict__["record"]
QUEUE = []
ORDERED = [1, 5]
BINS = np.zeros(4)
DECK = list(range(8))
COUNTS = Counter(a=5, b=5)
LOSSES = []
log = LOSSES.__iadd__
PAIR = ([], {"n": 0})


def compute_track(x):
    tag("compute_track")
    TRACKER.record(float(np.ones(1) @ np.ones(1)) * x)
    return x


def compute_push(x):
    tag("compute_push")
    heapq.heappush(QUEUE, (float(np.ones(1) @ np.ones(1)) * -x, str(x)))
    return len(QUEUE)


def compute_insort(x):
    tag("compute_insort")
    bisect.insort(ORDERED, int(np.ones(1) @ np.ones(1)) * x)
    return x


def compute_bins(i):
    tag("compute_bins")
    np.add.at(BINS, [i, i, 3 - i], 1.0)
    return i


def compute_shuffle(seed):
    tag("compute_shuffle")
    random.Random(seed + int(np.zeros(1) @ np.ones(1))).shuffle(DECK)
    return seed


def compute_subtract(key):
    tag("compute_subtract")
    COUNTS.subtract({key: int(np.ones(1) @ np.ones(1)) * 2})
    return key


def compute_log(x):
    tag("compute_log")
    log([float(np.ones(1) @ np.ones(1)) * x / 2])
    return x


def compute_held(x):
    tag("compute_held")
    bisect.insort(PAIR[0], int(np.ones(1) @ np.ones(1)) * x)
    return x


def _main():
    print([compute_track(x) for x in (1, 2, 3)], TRACKER.history, TRACKER.calls, TRACKER.last)
    print([compute_push(x) for x in (3, 1, 2)], QUEUE, heapq.heappop(QUEUE))
    print([compute_insort(x) for x in (4, 0, 9)], ORDERED)
    print([compute_bins(i) for i in (0, 1, 1)], BINS.tolist())
    print([compute_shuffle(s) for s in (1, 2)], DECK)
    print([compute_subtract(k) for k in "aab"], sorted(COUNTS.items()))
    print([compute_log(x) for x in (1, 2)], LOSSES, log.__self__ is LOSSES)
    print([compute_held(x) for x in (2, 1)], PAIR)
    # The class of what came back is the program's own, left as it was.
    print(Tracker.__dict__["record"] is RECORD, type(TRACKER) is Tracker)


_main()
"""

# Calls that overlap in time, each drawing from the global generators.
OVERLAPPING = """
import random
from concurrent.futures import ThreadPoolExecutor

import numpy as np

np.random.seed(0)
random.seed(0)


def simulate_draw(i):
    tag("simulate_draw")
    return float(np.random.random() + np.zeros(1) @ np.ones(1)), random.random()


def _main():
    with ThreadPoolExecutor(8) as pool:
        draws = list(pool.map(simulate_draw, range(8)))
    print(sorted(d[0] for d in draws))
    print(sorted(d[1] for d in draws))
    print(float(np.random.random()), random.random())


_main()
"""

DICT_ORDER = """
import numpy as np


def compute_reorder(table):
    tag("compute_reorder")
    table["a"] = table.pop("a") + float(np.ones(1) @ np.ones(1))
    return len(table)


def _main():
    table = {"a": 1.0, "b": 2.0, "c": 3.0}
    print(compute_reorder(table), list(table.items()))


_main()
"""

# Results that hold objects the call received.
RETURNED_SHAPES = """
import numpy as np


class Model:
    def __init__(self):
        self.w = np.zeros(2)

    def fit(self, x):
        tag("fit")
        np.add(self.w, x, out=self.w)
        return self.w


def compute_pair(a, stats):
    tag("compute_pair")
    a += 1.0
    stats["n"] = int(np.ones(1) @ np.ones(1))
    return a, stats


def compute_list(p, q):
    tag("compute_list")
    p[0] = float(np.ones(1) @ np.ones(1))
    return [p, {"q": q}]


def _main():
    a, stats = np.zeros(2), {}
    r = compute_pair(a, stats)
    r[0][1] = 5.0
    r[1]["later"] = True
    print(r[0] is a, r[1] is stats, a.tolist(), stats)
    p, q = [0.0], {"k": 1}
    got = compute_list(p, q)
    got[0].append(7.0)
    got[1]["q"]["z"] = 2
    print(got[0] is p, got[1]["q"] is q, p, q)
    m = Model()
    w = m.fit(np.ones(2))
    w[0] = 9.0
    print(w is m.w, m.w.tolist())


_main()
"""

# Heavy functions of the usual kinds, reading module-level settings,
# tables and generators: each still goes out.
TYPICAL = """
from collections import Counter

import numpy as np

CONFIG = {"lr": 0.1, "epochs": 20, "clip": 5.0}
LOOKUP = np.linspace(0.0, 1.0, 11)
VOCAB = ("a", "b", "c")
GEN = np.random.default_rng(7)
np.random.seed(3)


def compute_features(x):
    tag("compute_features")
    return np.clip(np.log1p(np.abs(x)) * LOOKUP[3], -CONFIG["clip"], CONFIG["clip"]).round(6).tolist()


def train_linear(x, y):
    tag("train_linear")
    w = np.zeros(x.shape[1])
    for _ in range(CONFIG["epochs"]):
        w -= CONFIG["lr"] * x.T @ (x @ w - y) / len(y)
    return w.round(6).tolist()


def simulate_walks(n):
    tag("simulate_walks")
    return np.cumsum(GEN.normal(size=(2, n)), axis=1)[:, -1].round(6).tolist()


def compute_bootstrap(x):
    tag("compute_bootstrap")
    idx = np.random.randint(0, len(x), size=(50, len(x)))
    return round(float(np.mean(x[idx].mean(axis=1))), 9)


def compute_distances(x):
    tag("compute_distances")
    return np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)).round(6).tolist()


def evaluate_model(w, x, y):
    tag("evaluate_model")
    return round(float(np.mean((x @ np.asarray(w) - y) ** 2)), 9)


def count_tokens(texts):
    tag("count_tokens")
    counts = Counter(t for text in texts for t in text.split() if t in VOCAB)
    return sorted(counts.items()) + [float(np.ones(1) @ np.ones(1))]


def _main():
    x = np.arange(12.0).reshape(6, 2) / 10
    y = x @ np.array([1.0, -2.0])
    print(compute_features(x))
    w = train_linear(x, y)
    print(w, evaluate_model(w, x, y))
    print([simulate_walks(5) for _ in range(2)], round(float(GEN.random()), 9))
    print(compute_bootstrap(y), round(float(np.random.random()), 9))
    print(compute_distances(x[:3]))
    print(count_tokens(["a b x", "c a"]))


_main()
"""

# Changes no write-back can carry exactly: the call runs here.
NOT_WRITABLE = """
import random
from collections import deque

import numpy as np

WINDOW = deque([1, 2, 3, 4, 5])


def compute_mix(seed):
    tag("compute_mix")
    random.Random(seed + int(np.zeros(1) @ np.ones(1))).shuffle(WINDOW)
    return seed


def _main():
    print([compute_mix(s) for s in (1, 2)], list(WINDOW))


_main()
"""

# Functions that only read module-level objects.
READS_ONLY = """
import numpy as np

CONFIG = {"scale": 2.0, "bias": [1.0, -1.0]}
LIMIT = 3
WEIGHTS = np.arange(4.0)


def compute_scaled(x):
    tag("compute_scaled")
    return float(np.sum(x * CONFIG["scale"] + WEIGHTS[:LIMIT].sum()) + CONFIG["bias"][0])


def _main():
    print([compute_scaled(np.ones(2) * i) for i in range(3)], CONFIG, WEIGHTS.tolist())


_main()
"""

PROGRAMS = {
    "generators": (GENERATORS, {"simulate_walk", "simulate_legacy", "simulate_pure"}),
    "torch-generator": (TORCH_GENERATOR, {"simulate_noise"}),
    "changed-outside": (CHANGED_OUTSIDE, {"compute_track", "compute_push", "compute_insort", "compute_bins",
                                          "compute_shuffle", "compute_subtract", "compute_log", "compute_held"}),
    "overlapping": (OVERLAPPING, set()),
    "dict-order": (DICT_ORDER, {"compute_reorder"}),
    "returned-shapes": (RETURNED_SHAPES, {"fit", "compute_pair", "compute_list"}),
    "reads-only": (READS_ONLY, {"compute_scaled"}),
    "not-writable": (NOT_WRITABLE, set()),
    "typical": (TYPICAL, {"compute_features", "train_linear", "simulate_walks", "compute_bootstrap", "compute_distances",
                          "evaluate_model", "count_tokens"}),
}


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return program_cache(tmp_path_factory.mktemp("outer"), PROGRAMS)


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(PROGRAMS))
def test_program_prints_the_same_with_overflow(programs, name, policy):
    if name == "torch-generator":
        pytest.importorskip("torch")
    path, expected = programs(name)
    out, where = run_program(path, policy)
    assert out == expected
    # Every call of these still goes out: the change comes back with it.
    for fn in PROGRAMS[name][1]:
        assert where.get(fn) == {"remote"}, (fn, where)


# ---------------------------------------------------------------------------
# The copiers of objects outside the arguments, against what was sent
# ---------------------------------------------------------------------------

class Tracker:
    def __init__(self):
        self.history = [1]
        self.calls = 1
        self.tag = "a"


def _generators():
    import random
    cases = {
        "numpy-generator": (lambda: np.random.default_rng(0), lambda g: g.random(3)),
        "numpy-randomstate": (lambda: np.random.RandomState(0), lambda g: g.random_sample(3)),
        "random": (lambda: random.Random(0), lambda g: g.random()),
    }
    try:
        import torch
    except ImportError:
        return cases
    cases["torch"] = (lambda: torch.Generator().manual_seed(0), lambda g: torch.rand(3, generator=g))
    return cases


GENERATOR_CASES = _generators()


@pytest.mark.parametrize("drawn_here", [False, True])
@pytest.mark.parametrize("kind", list(GENERATOR_CASES))
def test_generator_takes_the_remote_state_unless_drawn_here(make_monitor, kind, drawn_here):
    make, draw = GENERATOR_CASES[kind]
    m = make_monitor(policy="always")
    local, sent, remote, expected = make(), make(), make(), make()
    draw(remote)
    draw(expected)
    if drawn_here:
        draw(local)
        with pytest.raises(ov._SubmitError):
            m._apply_writeback((), {}, (), {}, outer=[(local, sent, remote)])
        # Left as the one draw here left it.
    else:
        m._apply_writeback((), {}, (), {}, outer=[(local, sent, remote)])
    assert repr(draw(local)) == repr(draw(expected))


def _instance(history, calls, tag):
    t = Tracker()
    t.history, t.calls, t.tag = history, calls, tag
    return t


def test_instance_takes_what_the_call_changed_in_place(make_monitor):
    m = make_monitor(policy="always")
    local = _instance([1], 1, "a")
    history = local.history
    sent = _instance([1], 1, "a")
    remote = _instance([1, 2], 2, "a")
    local.tag = "changed here"
    m._apply_writeback((), {}, (), {}, outer=[(local, sent, remote)])
    assert (local.history is history, local.history, local.calls, local.tag) == (True, [1, 2], 2, "changed here")


@pytest.mark.parametrize("local, remote", [
    (deque_ := __import__("collections").deque([1, 2]), __import__("collections").deque([2, 1])),
    (_instance([1], 1, object()), _instance([1], 1, object())),
], ids=["no-copier", "attribute-changed-both-sides"])
def test_a_change_that_cannot_be_written_back_exactly_is_refused_untouched(make_monitor, local, remote):
    m = make_monitor(policy="always")
    before = copy.copy(local.__dict__) if hasattr(local, "__dict__") else list(local)
    sent = copy.deepcopy(local)
    if hasattr(local, "__dict__"):
        local.tag = "changed here"
        before = copy.copy(local.__dict__)
    argument = [0]
    with pytest.raises(ov._StateSyncError):
        m._apply_writeback((argument,), {}, ([1],), {}, outer=[(local, sent, remote)])
    assert argument == [0]
    assert (copy.copy(local.__dict__) if hasattr(local, "__dict__") else list(local)) == before


@pytest.mark.parametrize("sent, remote, here, expected", [
    ({"a": 1, "b": 2}, {"b": 2, "a": 1}, {"a": 1, "b": 2}, ["b", "a"]),
    ({"a": 1, "b": 2}, {"b": 2, "a": 3}, {"a": 1, "b": 2, "z": 0}, ["b", "a", "z"]),
    ({"a": 1, "b": 2}, {"b": 2, "c": 5}, {"a": 1, "b": 2}, ["b", "c"]),
], ids=["moved", "moved-with-a-key-added-here", "deleted-and-added"])
def test_dict_keeps_the_order_the_call_left(make_monitor, sent, remote, here, expected):
    m = make_monitor(policy="always")
    m._apply_writeback((here,), {}, (remote,), {}, sent={id(here): sent})
    assert list(here) == expected
