"""What an offloaded call may change in the caller's process, and how.

Programs run with and without `overflow()` must print the same: state outside
the arguments (module-level, closed-over and default-argument objects) keeps
its call local; the write-back carries over only what the remote run changed,
after every other wrapped call on the same objects; unpickling a result leaves
the caller's classes alone; a result that is an argument is the caller's own
object. Each program reports on stderr which process ran each call
("PID <name> <pid>"), so "remote" is seen where it is meant to be.
"""

import copy
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import kestrin.overflow as ov

R = ov.Reason

# Put in front of every program, where a user calls overflow().
HEADER = """\
import os as _os, sys as _sys
if _os.environ.get("OVF"):
    from kestrin.overflow import overflow as _overflow
    _overflow(policy=_os.environ["OVF"], verbose=False)
print("MAIN", _os.getpid(), file=_sys.stderr, flush=True)


def tag(name):
    import os, sys
    # One write: lines of several worker processes share the stream.
    sys.stderr.write("PID %s %d\\n" % (name, os.getpid()))
    sys.stderr.flush()
"""

OUTER_STATE = """
import numpy as np

RESULTS = {}
SEEN = []


class Tracker:
    seen = []

    def compute_track(self, x):
        tag("compute_track")
        Tracker.seen.append(x)
        return x


def compute_score(name, values):
    tag("compute_score")
    RESULTS[name] = float(np.sum(np.asarray(values) ** 2))
    SEEN.append(name)
    return len(RESULTS)


def _make_memo():
    cache = {}

    def compute_memo(n):
        tag("compute_memo")
        if n not in cache:
            cache[n] = n * n
        return len(cache)

    return compute_memo


compute_memo = _make_memo()


def compute_embedding(n, cache={}):
    tag("compute_embedding")
    if n not in cache:
        cache[n] = float(np.sqrt(n))
    return len(cache)


def _remember(name):
    SEEN.append(name)


def compute_all(names):
    tag("compute_all")
    for n in names:
        _remember(n)
    return len(names)


def compute_norm(values):
    tag("compute_norm")
    return float(np.linalg.norm(np.asarray(values, dtype=float)))


def _main():
    print([compute_score(name, [i, i + 1]) for i, name in enumerate("abc")], sorted(RESULTS.items()), SEEN)
    print([compute_memo(n) for n in (1, 2, 3)])
    print([compute_embedding(n) for n in (4, 9, 16)])
    print(compute_all(["x", "y"]), SEEN)
    t = Tracker()
    print([t.compute_track(i) for i in range(3)], Tracker.seen)
    print(compute_norm([3, 4]))


_main()
"""

CONCURRENT = """
import asyncio
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np


def compute_slow(table, values, flags):
    tag("compute_slow")
    time.sleep(1.5)
    one = int(np.ones(2) @ np.ones(2)) - 1
    table["mine"] = one
    values[0] = float(one)
    flags[0] = one
    return 0


def compute_add(w, k):
    tag("compute_add")
    time.sleep(0.05)
    np.add(w, k, out=w)
    return float(k[0])


def compute_collect(items, x):
    tag("compute_collect")
    time.sleep(0.05 * float(np.ones(1) @ np.ones(1)))
    items.append(x * x)
    return x


def compute_pair(first, second, x):
    tag("compute_pair")
    time.sleep(0.05 * float(np.ones(1) @ np.ones(1)))
    first.append(x)
    second.append(-x)
    return x


def _main():
    # Another thread changes other items while the call is out.
    table, values, flags = {"mine": 0, "other": 0}, np.zeros(2), [0, 0]

    def meanwhile():
        time.sleep(0.3)
        table["other"] = 2
        values[1] = 2.0
        flags[1] = 2

    t = threading.Thread(target=meanwhile)
    t.start()
    compute_slow(table, values, flags)
    t.join()
    print(sorted(table.items()), values.tolist(), flags)

    # One call alone first (it goes out), then the crowd: calls that find
    # their objects in use by calls running here run here too.
    w = np.zeros(3)
    compute_add(w, np.zeros(3))

    async def accumulate():
        return await asyncio.gather(*[asyncio.to_thread(compute_add, w, np.full(3, float(i + 1))) for i in range(8)])

    asyncio.run(accumulate())
    print(w.tolist())

    items = [-1]
    compute_collect(items, 0)
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda x: compute_collect(items, x), range(16)))
    print(len(items), sorted(items))

    # Two objects shared by calls that name them in opposite orders.
    a, b = [], []
    compute_pair(a, b, 99)
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda x: compute_pair(a, b, x) if x % 2 else compute_pair(b, a, x), range(16)))
    print(len(a), len(b), sorted(a + b))


_main()
"""

CLASS_STATE = """
import threading
import time

import numpy as np


class Model:
    n_created = 0
    registry = []

    def __init__(self, size):
        Model.n_created += 1
        Model.registry.append(size)
        self.w = np.zeros(size)

    def fit(self, x):
        tag("fit")
        time.sleep(1.0)
        np.add(self.w, x, out=self.w)
        return float(self.w.sum())


def compute_make(size):
    tag("compute_make")
    made = Model.__new__(Model)
    made.w = np.ones(size) @ np.eye(size)
    return made


def _main():
    m = Model(3)
    reg = Model.registry
    fit_before = Model.__dict__["fit"]

    def others():
        time.sleep(0.3)
        for size in range(5):
            Model(size)

    t = threading.Thread(target=others)
    t.start()
    total = m.fit(np.ones(3))
    t.join()
    print(total, Model.n_created, Model.registry, reg is Model.registry, Model.__dict__["fit"] is fit_before)
    made = compute_make(2)
    Model.registry.append("later")
    print(type(made) is Model, reg is Model.registry, Model.registry, Model.__dict__["fit"] is fit_before)


_main()
"""

RETURNED_ARGUMENT = """
import numpy as np


class Model:
    def __init__(self):
        self.w = np.zeros(2)

    def fit(self, x):
        tag("fit")
        np.add(self.w, x, out=self.w)
        return self


class Scaler:
    def __init__(self):
        self.k = 2

    def transform(self, x):
        tag("transform")
        x = float(np.ones(2) @ np.ones(2)) * x
        return self


def compute_normalized(a):
    tag("compute_normalized")
    a /= np.linalg.norm(a)
    return a


def compute_into(x, out):
    tag("compute_into")
    np.multiply(x, 2.0, out=out)
    return out


def compute_first(items, extra):
    tag("compute_first")
    extra = np.ones(2) @ np.ones(2)
    return items


def _main():
    m = Model()
    m2 = m.fit(np.ones(2))
    m2.w[0] = 7.0
    print(m2 is m, m.w.tolist())
    s = Scaler()
    print(s.transform(1) is s)
    a = np.array([3.0, 4.0])
    b = compute_normalized(a)
    b[1] = 0.5
    print(b is a, a.tolist())
    out = np.zeros(2)
    r = compute_into(np.array([1.0, 2.0]), out=out)
    r[0] = -1.0
    print(r is out, out.tolist())
    items = [1, 2]
    got = compute_first(items, extra=[3])
    got.append(9)
    print(got is items, items)


_main()
"""

# One list the call is given twice takes the call's change once.
ALIASED_ARGUMENTS = """
def compute_grow(xs, ys, extra):
    "the lists grown as numpy.append would grow them"
    tag("compute_grow")
    xs.extend(extra)
    ys.append(len(ys))
    return len(xs)


xs = [1.0]
print(compute_grow(xs, xs, [2.0, 3.0]), xs)
print(compute_grow(xs, ys=xs, extra=[4.0]), xs)
"""

PROGRAMS = {
    "aliased-arguments": (ALIASED_ARGUMENTS, {"compute_grow"}, set()),
    "outer-state": (OUTER_STATE, {"compute_norm"},
                    {"compute_score", "compute_memo", "compute_embedding", "compute_all", "compute_track"}),
    # A thread of the program that reaches the objects of a call while it is
    # out keeps that call here (what it changes could not reach the run):
    # compute_slow meets such a thread; the calls after it go out. The
    # thread that builds Models while fit is out changes only the class's
    # counters, which fit (run on a Model built before) never reads: fit
    # goes out, and the counters stay the thread's.
    "concurrent": (CONCURRENT, {"compute_add?", "compute_collect?", "compute_pair?"}, {"compute_slow"}),
    "class-state": (CLASS_STATE, {"fit", "compute_make"}, set()),
    "returned-argument": (RETURNED_ARGUMENT,
                          {"fit", "transform", "compute_normalized", "compute_into", "compute_first"}, set()),
}


def run_program(path, policy):
    env = {k: v for k, v in os.environ.items() if k != "OVF"}
    if policy:
        env["OVF"] = policy
    proc = subprocess.run([sys.executable, str(path)], env=env, capture_output=True, text=True, timeout=240,
                          cwd=path.parent)
    assert proc.returncode == 0, proc.stderr[-3000:]
    main_pid, where = None, {}
    for line in proc.stderr.splitlines():
        parts = line.split()
        if parts[:1] == ["MAIN"]:
            main_pid = parts[1]
        elif parts[:1] == ["PID"]:
            where.setdefault(parts[1], set()).add("local" if parts[2] == main_pid else "remote")
    return proc.stdout, where


def run_script(folder, policy, args=(), env=None):
    """Runs folder/main.py (a program made with `with_header`) under `policy`
    (None: without overflow()); returns its standard output, where each
    tagged call ran in order ([(name, "local" | "remote")]), its other
    lines of standard error, and the stand-in's run count it printed
    ("RUNS <n>", else None)."""
    full = {k: v for k, v in os.environ.items() if k != "OVF"}
    full.update(env or {})
    if policy:
        full["OVF"] = policy
    proc = subprocess.run([sys.executable, "main.py", *args], env=full, capture_output=True, text=True,
                          timeout=240, cwd=folder, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr[-3000:]
    main_pid, where, other, runs = None, [], [], None
    for line in proc.stderr.splitlines():
        parts = line.split()
        if parts[:1] == ["MAIN"]:
            main_pid = parts[1]
        elif parts[:1] == ["PID"]:
            where.append((parts[1], "local" if parts[2] == main_pid else "remote"))
        elif parts[:1] == ["RUNS"]:
            runs = int(parts[1])
        else:
            other.append(line)
    return proc.stdout, where, other, runs


def run_by_name(folder, policy):
    """(stdout, where each tagged function ran by name, the rest of stderr)
    of the program in `folder` under `policy`."""
    stdout, where, other, _ = run_script(folder, policy)
    return stdout, by_name(where), other


# A module beside a program's main script: each call of a function that
# calls tag(name) reports the process it ran in ("PID <name> <pid>").
TAGGING = """
    import os
    import sys


    def tag(name):
        sys.stderr.write("PID %s %d\\n" % (name, os.getpid()))
        sys.stderr.flush()
"""


def by_name(where):
    """{name: [where each call ran, in order]}."""
    found = {}
    for name, place in where:
        found.setdefault(name, []).append(place)
    return found


def with_header(source):
    """The program with HEADER after its leading imports, where a user calls
    overflow() (a call before them would see the imports' own calls)."""
    lines = textwrap.dedent(source).lstrip("\n").splitlines(keepends=True)
    at = 0
    for i, line in enumerate(lines):
        if line.startswith(("import ", "from ")):
            at = i + 1
        elif line.strip():
            break
    return "".join(lines[:at]) + HEADER + "".join(lines[at:])


def program_folders(root, modules, programs, baseline):
    """`get(name)`: (the folder of program `name` of `programs`, with the
    files of `modules` beside its main.py made with `with_header`, and
    `baseline(folder, name)`, its run without overflow(), made once)."""
    made = {}

    def get(name):
        folder = root / name
        if name not in made:
            folder.mkdir()
            for fname, text in modules.items():
                (folder / fname).write_text(textwrap.dedent(text).lstrip("\n"))
            (folder / "main.py").write_text(with_header(programs[name][0]))
            made[name] = baseline(folder, name)
        return folder, made[name]

    return get


def program_cache(folder, table):
    """`get(name)`: the path of program `name` of `table` written into
    `folder` with the header, and its output without overflow(), run once."""
    baselines = {}

    def get(name):
        path = folder / f"prog_{name.replace('-', '_')}.py"
        if name not in baselines:
            path.write_text(with_header(table[name][0]))
            baselines[name] = run_program(path, None)[0]
        return path, baselines[name]

    return get


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return program_cache(tmp_path_factory.mktemp("programs"), PROGRAMS)


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(PROGRAMS))
def test_program_prints_the_same_with_overflow(programs, name, policy):
    path, expected = programs(name)
    _, remote, local = PROGRAMS[name]
    out, where = run_program(path, policy)
    assert out == expected
    for fn in remote:
        if fn.endswith("?"):  # some of its calls
            assert "remote" in where.get(fn[:-1], ()), (fn, where)
        else:
            assert where.get(fn) == {"remote"}, (fn, where)
    for fn in local:
        assert where.get(fn) == {"local"}, (fn, where)


# ---------------------------------------------------------------------------
# Which shapes keep a call local
# ---------------------------------------------------------------------------

SHAPES = """
import os
import numpy as np

TABLE = {"a": 1}
ROWS = [[1], [2]]
BUF = np.zeros(3)
LIMIT = 3
CONFIG = {"lr": 0.1}


class Holder:
    items = []
    count = 0

    def add_shared(self, x):
        self.items.append(x)
        return x

    def add_own(self, x):
        # `mine` is the instance's own; `count` an immutable class value
        self.mine.append(x)
        return x + self.count


HOLDER = Holder()


def item_assign(x):
    TABLE["k"] = x
    return x


def item_delete(x):
    del TABLE["a"]
    return x


def augmented_item(x):
    TABLE["a"] += x
    return x


def attribute_assign(x):
    HOLDER.value = x
    return x


def method_call(x):
    TABLE.setdefault("k", x)
    return x


def class_attribute(x):
    Holder.items.append(x)
    return x


def through_alias(x):
    t = TABLE
    t.update(k=x)
    return x


def loop_alias(x):
    for row in ROWS:
        row.append(x)
    return x


def out_argument(x):
    np.add(x, 1, out=BUF)
    return x


def set_attribute(x):
    setattr(HOLDER, "value", x)
    return x


def environment(x):
    os.environ.update(K=str(x))
    return x


def own_class(self, x):
    type(self).items.append(x)
    return x


def own_class_attr(self, x):
    self.__class__.items.append(x)
    return x


def default_list(x, seen=[]):
    seen.append(x)
    return x


def default_extend(x, seen=[]):
    seen += [x]
    return x


def keyword_default(x, *, memo={}):
    memo[x] = 1
    return x


def closure_cache():
    cache = {}

    def inner(x):
        cache[x] = 1
        return x

    return inner


def closure_list():
    log = []

    def inner(x):
        log.append(x)
        return x

    return inner


def _helper(x):
    TABLE[x] = x


def calls_helper(x):
    _helper(x)
    return x


def pure_math(x):
    return float(np.sort(np.asarray([x, 1.0]))[0]) + LIMIT


def reads_globals(x):
    return TABLE.get("a", 0) + len(ROWS) + CONFIG["lr"] * x


def local_container(x):
    out = []
    out.append(x)
    d = {}
    d.update(k=x)
    return out, d


def argument_append(items):
    items.append(1)
    return len(items)


def immutable_default(x, scale=2, names=("a",)):
    return x * scale


def rebinds_a_copy(x):
    lr = CONFIG["lr"]
    lr += x
    return lr


def shadowing_parameter(TABLE):
    TABLE["k"] = 1
    return TABLE


def closure_reads():
    limits = {"hi": 3}

    def inner(x):
        return min(x, limits["hi"])

    return inner
"""

KEPT_LOCAL = ["item_assign", "item_delete", "augmented_item", "attribute_assign", "method_call",
              "class_attribute", "through_alias", "loop_alias", "out_argument", "set_attribute", "environment",
              "own_class", "own_class_attr", "default_list", "default_extend", "keyword_default", "closure_cache",
              "closure_list", "calls_helper", "Holder.add_shared"]
STILL_OFFLOADED = ["pure_math", "reads_globals", "local_container", "argument_append", "immutable_default",
                   "rebinds_a_copy", "shadowing_parameter", "closure_reads", "Holder.add_own"]


@pytest.fixture
def shapes(user_module):
    return user_module(SHAPES)


def _function(mod, name):
    if name.startswith("Holder."):
        return getattr(mod.Holder, name.split(".")[1])
    fn = getattr(mod, name)
    return fn() if name.startswith("closure_") else fn


def _arguments(mod, name):
    if name.startswith(("own_class", "Holder.")):
        return (mod.Holder(), 1)
    return {"argument_append": ([0],), "shadowing_parameter": ({"a": 1},)}.get(name, (1.0,))


@pytest.mark.parametrize("name", KEPT_LOCAL)
def test_changes_outside_the_arguments_keep_the_call_local(make_monitor, shapes, name):
    m = make_monitor(policy="always")
    args = _arguments(shapes, name)
    is_method = name.startswith("Holder.")
    # The environment is the process's too: the check of what a call reads of
    # the process may keep it local first, under its own reason.
    kept = (R.SIDE_EFFECT, R.LOCAL_IO) if name == "environment" else (R.SIDE_EFFECT,)
    assert m._offload_safety(_function(shapes, name), args, {}, is_method).reason in kept


@pytest.mark.parametrize("name", STILL_OFFLOADED)
def test_functions_that_keep_to_their_arguments_still_go(make_monitor, shapes, name):
    m = make_monitor(policy="always")
    args = _arguments(shapes, name)
    is_method = name.startswith("Holder.")
    assert m._offload_safety(_function(shapes, name), args, {}, is_method) is ov._OFFLOAD


# ---------------------------------------------------------------------------
# The write-back against what was sent
# ---------------------------------------------------------------------------

def _set(obj, key, value):
    obj[key] = value


# (object as sent, what the remote run did to its copy, what another thread
# did to the caller's object meanwhile)
DIFF_CASES = {
    "list-item": ([0, 0, 0], lambda o: _set(o, 0, 1), lambda o: _set(o, 2, 3)),
    "list-append": ([0], lambda o: o.extend([1, 2]), lambda o: o.append(9)),
    "list-unchanged": ([0, 1], lambda o: None, lambda o: o.append(5)),
    "dict-key": ({"a": 0, "b": 0}, lambda o: _set(o, "a", 1), lambda o: _set(o, "b", 2)),
    "dict-new-and-deleted": ({"a": 0, "b": 0}, lambda o: (o.pop("a"), _set(o, "c", 1)), lambda o: _set(o, "d", 4)),
    "dict-type-change": ({"a": 1}, lambda o: _set(o, "a", True), lambda o: _set(o, "z", 0)),
    "set": ({1, 2}, lambda o: (o.discard(1), o.add(3)), lambda o: o.add(7)),
    "bytearray": (bytearray(b"abcd"), lambda o: _set(o, slice(0, 1), b"X"), lambda o: _set(o, 3, ord("Z"))),
    "ndarray": (np.zeros(4), lambda o: _set(o, 0, 1.0), lambda o: _set(o, 3, 2.0)),
    "ndarray-nan-and-signed-zero": (np.array([np.nan, 0.0, 1.0]), lambda o: _set(o, 1, -0.0),
                                    lambda o: _set(o, 2, 5.0)),
    "ndarray-2d": (np.zeros((2, 2), dtype=np.int32), lambda o: _set(o, (0, 1), 4), lambda o: _set(o, (1, 0), 6)),
}


@pytest.mark.parametrize("case", list(DIFF_CASES))
def test_write_back_keeps_what_others_changed_meanwhile(make_monitor, case):
    sent, remote_change, local_change = DIFF_CASES[case]
    local = copy.deepcopy(sent)
    snapshot = copy.deepcopy(sent)
    remote = copy.deepcopy(sent)
    remote_change(remote)
    local_change(local)
    # The same two changes made one after the other here.
    expected = copy.deepcopy(sent)
    local_change(expected)
    remote_change(expected)
    m = make_monitor()
    m._apply_writeback((local,), {}, (remote,), {}, sent={id(local): snapshot})
    if isinstance(expected, np.ndarray):
        np.testing.assert_array_equal(local, expected)
        assert np.signbit(local).tolist() == np.signbit(expected).tolist()
    elif isinstance(expected, list) and case == "list-append":
        assert sorted(local) == sorted(expected) and local[:1] == [0]
    else:
        assert local == expected and type(local) is type(expected)
        if isinstance(expected, dict):
            assert [type(v) for v in local.values()] == [type(v) for v in expected.values()]


def test_changes_that_cannot_both_hold_leave_the_object_alone(make_monitor):
    sent = [0, 1, 2]
    local = [0, 1, 2, 3]  # appended here meanwhile
    m = make_monitor()
    with pytest.raises(RuntimeError, match="changed its length"):
        m._apply_writeback((local,), {}, ([0],), {}, sent={id(local): list(sent)})
    assert local == [0, 1, 2, 3]


def test_a_failed_step_undoes_only_what_the_earlier_steps_changed(make_monitor):
    first, table = [0, 0], {"a": 0}
    sent = {id(first): [0, 0], id(table): {"a": 0}}
    first[1] = 5  # another thread's change, which stays
    m = make_monitor()
    with pytest.raises(ov._StateSyncError, match="dict write-back type mismatch"):
        m._apply_writeback((first, table), {}, ([1, 0], [1]), {}, sent=sent)
    assert first == [0, 5] and table == {"a": 0}


def test_tensor_and_module_write_back_only_changed_elements(make_monitor):
    torch = pytest.importorskip("torch")
    m = make_monitor()
    t = torch.zeros(3)
    sent = t.clone()
    remote = t.clone()
    remote[0] = 1.0
    t[2] = 4.0
    m._apply_writeback((t,), {}, (remote,), {}, sent={id(t): sent})
    assert t.tolist() == [1.0, 0.0, 4.0]

    net = torch.nn.Linear(2, 1)
    with torch.no_grad():
        net.weight.zero_()
        net.bias.zero_()
    sent_net = copy.deepcopy(net)
    remote_net = copy.deepcopy(net)
    with torch.no_grad():
        remote_net.weight[0, 0] = 1.0
        net.bias[0] = 3.0
    weight = net.weight
    m._apply_writeback((net,), {}, (remote_net,), {}, sent={id(net): sent_net})
    assert net.weight is weight
    assert net.weight.tolist() == [[1.0, 0.0]] and net.bias.tolist() == [3.0]


# ---------------------------------------------------------------------------
# What comes back through the shims
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("factory", ["_capture_shim", "_sanitize_capture_shim"])
@pytest.mark.parametrize("call, args, kwargs, expected", [
    (lambda a, b: b, ([1], [2]), {}, ("arg", 1)),
    (lambda a, out: out, ([1],), {"out": [2]}, ("kw", "out")),
    (lambda a: [a], ([1],), {}, None),
])
def test_capture_marks_a_result_that_is_an_argument(factory, call, args, kwargs, expected):
    mark = b"0123456789abcdef"
    result, _, _ = getattr(ov, factory)(mark=mark)(call, args, kwargs)
    if expected is None:
        assert result == [[1]]
    else:
        assert result == (mark, *expected)


# ---------------------------------------------------------------------------
# Calls that share an object with a call in flight
# ---------------------------------------------------------------------------

FLIGHT = """
def train_hold(items):
    # numpy
    items.append("remote")
    return len(items)


def train_use(items):
    # numpy
    items.append("after")
    return len(items)
"""


@pytest.fixture
def flight(user_module, make_monitor, fake_service):
    """A wrapped call `train_hold(items)` whose remote run stays out until
    `gate` is set (the service hands its result back only then), and
    `train_use` on the same list."""
    import threading

    mod = user_module(FLIGHT)
    gate = threading.Event()
    inside = []  # callables run on the holding thread while it is out

    def hold_back(result):
        while inside:
            inside.pop()()
        gate.wait(30)
        return result

    service = fake_service(tamper=hold_back)
    m = make_monitor(policy="always", service=service)
    for name in ("train_hold", "train_use"):
        setattr(mod, name, ov._OverflowCallable(getattr(mod, name), m))
    items = []
    out = {}
    holder = threading.Thread(target=lambda: out.setdefault("hold", mod.train_hold(items)))

    def start():
        holder.start()
        while not service.runs:  # out once the service was asked
            holder.join(0.01)
        return holder

    out["service"] = service
    yield mod, items, start, out, gate, inside
    gate.set()
    if holder.is_alive():
        holder.join(30)


def test_a_call_on_an_object_in_flight_runs_after_its_write_back(flight):
    import threading

    mod, items, start, out, gate, _ = flight
    holder = start()
    done = []
    user = threading.Thread(target=lambda: done.append(mod.train_use(items)))
    user.start()
    user.join(0.3)
    assert user.is_alive() and items == []  # waiting, not changing what is out
    gate.set()
    holder.join(30)
    user.join(30)
    assert items == ["remote", "after"] and out["hold"] == 1 and done == [2]


def test_the_thread_with_the_object_in_flight_does_not_wait_for_itself(flight):
    mod, items, start, out, gate, inside = flight
    gate.set()
    seen = []
    inside.append(lambda: seen.append(mod.train_use(items)))
    assert mod.train_hold(items) == 1
    assert seen == [1] and items == ["after", "remote"]


def test_waiting_for_an_object_in_flight_can_be_interrupted(flight):
    import signal
    import threading

    mod, items, start, out, gate, _ = flight
    start()
    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        mod.train_use(items)
    # Ended at the interrupt, while the other call is still out (it stays out
    # until the gate is set), not once that call's end let this one run.
    assert items == [] and out.get("hold") is None
    assert len(out["service"].runs) == 1  # interrupted while waiting, before going out
    gate.set()
    # Nothing stays marked: the next call goes through at once.
    assert mod.train_use(items) >= 1


def test_a_ctrl_c_after_a_landing_whose_signal_went_elsewhere_is_not_dropped(user_module, make_monitor):
    # The flag a landing sets before it sends its signal stays set when some
    # other handler took that signal: the program's next Ctrl-C, with no call
    # landing, must still reach it.
    import signal

    mod = user_module(FLIGHT)
    m = make_monitor(policy="off")
    mod.train_use = ov._OverflowCallable(mod.train_use, m)
    assert mod.train_use([]) == 1  # the stand goes up with the first call
    ov._LANDING[0] = True
    try:
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)
            for _ in range(100):  # the handler runs at the next check
                time.sleep(0.01)
    finally:
        ov._LANDING[0] = False


LOCAL_USE = """
def train_local(items, started, release):
    # numpy
    started.set()
    release.wait(30)
    items.append("local")
    return len(items)


def train_send(items):
    # numpy
    items.append("sent")
    return len(items)
"""


@pytest.mark.parametrize("shared_as", ["argument", "keyword"])
def test_a_call_whose_object_a_call_running_here_uses_runs_here_too(user_module, make_monitor, fake_service,
                                                                   shared_as):
    # A call run here on another thread is using the list: an offloaded copy
    # could miss its change, and waiting for it could wait for ever.
    import threading

    mod = user_module(LOCAL_USE)
    service = fake_service()
    here = make_monitor(policy="off")
    out = make_monitor(policy="always", service=service)
    local = ov._OverflowCallable(mod.train_local, here)
    send = ov._OverflowCallable(mod.train_send, out)
    items, started, release = [], threading.Event(), threading.Event()
    kwargs = {"items": items} if shared_as == "keyword" else {}
    args = () if kwargs else (items,)
    runner = threading.Thread(target=lambda: local(*args, started=started, release=release, **kwargs))
    runner.start()
    try:
        assert started.wait(30)
        assert send(items) == 1 and service.runs == []
        # Another object goes out as before. (A client may send a call again,
        # with what the process it reached lacked: count the calls sent.)
        assert send([]) == 1 and service.runs
        sent = len(service.runs)
    finally:
        release.set()
        runner.join(30)
    assert items == ["sent", "local"]
    # Once that call has ended, the list goes out again.
    assert send(items) == 3 and len(service.runs) > sent
    assert all(run[1][1] == (["sent", "local", "sent"],) for run in service.runs[sent:])


def test_a_forked_child_is_not_held_by_the_parents_calls_running_here(user_module, make_monitor, fake_service):
    # The thread running the call here does not exist in the child: there
    # the object is nobody's, and the call goes out.
    import threading
    import warnings

    mod = user_module(LOCAL_USE)
    service = fake_service()
    here = make_monitor(policy="off")
    out = make_monitor(policy="always", service=service)
    local = ov._OverflowCallable(mod.train_local, here)
    send = ov._OverflowCallable(mod.train_send, out)
    items, started, release = [], threading.Event(), threading.Event()
    runner = threading.Thread(target=lambda: local(items, started, release))
    runner.start()
    try:
        assert started.wait(30)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = 0 if send(items) == 1 and len(service.runs) == 1 else 3
            finally:
                os._exit(code)
        assert os.waitpid(pid, 0)[1] == 0
    finally:
        release.set()
        runner.join(30)
    assert items == ["local"]


# The reference for a write-back against what was sent: the remote run's
# changes and another thread's changes to other items, made one after the
# other here.
from hypothesis import given, settings, strategies as st  # noqa: E402

_atoms = st.one_of(st.integers(-3, 3), st.booleans(), st.floats(allow_nan=True), st.text(max_size=2), st.none())


@settings(max_examples=150, deadline=None)
@given(st.dictionaries(st.text(max_size=2), _atoms, max_size=6), st.data())
def test_dict_write_back_matches_both_changes_made_here(sent, data):
    keys = sorted(sent)
    mine = data.draw(st.sets(st.sampled_from(keys)) if keys else st.just(set()))
    remote_new = data.draw(st.dictionaries(st.text(max_size=2).filter(lambda k: k not in sent), _atoms, max_size=2))
    remote_set = {k: data.draw(_atoms) for k in keys if k not in mine and data.draw(st.booleans())}
    remote_del = {k for k in keys if k not in mine and k not in remote_set and data.draw(st.booleans())}
    local_set = {k: data.draw(_atoms) for k in mine}

    def remote_change(d):
        d.update(remote_set)
        for k in remote_del:
            del d[k]
        d.update(remote_new)

    def local_change(d):
        d.update(local_set)

    local, remote, expected = dict(sent), dict(sent), dict(sent)
    remote_change(remote)
    local_change(local)
    local_change(expected)
    remote_change(expected)
    monitor = ov._OverflowMonitor(policy="off", verbose=False)
    monitor._apply_writeback((local,), {}, (remote,), {}, sent={id(local): dict(sent)})
    assert set(local) == set(expected)
    for k in expected:
        a, b = local[k], expected[k]
        assert type(a) is type(b) and (a == b or (a != a and b != b))


@settings(max_examples=100, deadline=None)
@given(st.integers(1, 12), st.data())
def test_array_write_back_matches_both_changes_made_here(n, data):
    sent = np.array(data.draw(st.lists(st.floats(allow_nan=True, width=32), min_size=n, max_size=n)), dtype=np.float32)
    theirs = data.draw(st.sets(st.integers(0, n - 1)))
    ours = {i: data.draw(st.floats(allow_nan=True, width=32)) for i in range(n)
            if i not in theirs and data.draw(st.booleans())}
    theirs = {i: data.draw(st.floats(allow_nan=True, width=32)) for i in theirs}
    local, remote, expected = sent.copy(), sent.copy(), sent.copy()
    for i, v in ours.items():
        remote[i] = v
        expected[i] = v
    for i, v in theirs.items():
        local[i] = v
        expected[i] = v
    monitor = ov._OverflowMonitor(policy="off", verbose=False)
    monitor._apply_writeback((local,), {}, (remote,), {}, sent={id(local): sent.copy()})
    assert local.tobytes() == expected.tobytes()
