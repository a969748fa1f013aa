import collections
import subprocess
import sys
import textwrap

import cloudpickle
import pytest

import kestrin.overflow as ov

FACTORIES = ["_capture_shim", "_call_shim", "_sanitize_capture_shim", "_sanitize_call_shim"]


@pytest.mark.parametrize("factory", FACTORIES)
def test_factories_make_fresh_functions(factory):
    make = getattr(ov, factory)
    a, b = make(), make()
    assert a is not b
    assert a.__module__ == "kestrin.overflow"
    assert ".<locals>." in a.__qualname__
    assert a(lambda x, y=1: x + y, (1,), {"y": 2}) in (3, (3, (1,), {"y": 2}))


def test_identity():
    obj = object()
    assert ov._identity(obj) is obj
    assert ov._identity.__qualname__ == "_identity_factory.<locals>.identity"


def test_capture_returns_the_same_containers():
    def f(items, *, extra):
        items.append(1)
        extra = "rebound"  # noqa: F841
        return "done"

    lst = []
    args, kwargs = (lst,), {"extra": 0}
    result, a, k = ov._capture_shim()(f, args, kwargs)
    assert result == "done" and a is args and k is kwargs and a[0] is lst and lst == [1]
    assert kwargs == {"extra": 0}
    as_list = [lst]
    assert ov._capture_shim()(lambda x: len(x), as_list, {})[1] is as_list


def test_sanitize_leaves_containers_with_nothing_moved_as_they_are(monkeypatch):
    # A container the run left is what else it holds shares (a hook's
    # closure, another argument), and its type is the program's: it comes
    # back itself, as from a local call.
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    Point = collections.namedtuple("Point", "x y")
    marker = object()
    value = [Point(1, marker), collections.OrderedDict(a={1, 2}), "s"]
    out = ov._sanitize_call_shim()(lambda: value, (), {})
    assert out is value and type(out[0]) is Point and type(out[1]) is collections.OrderedDict
    result, a, k = ov._sanitize_capture_shim()(lambda x: x, (value,), {})
    assert a[0] is value and result is value


class _FakeTorch:
    """Enough of torch for the conversion rules: CUDA tensors and modules."""

    class Tensor:
        def __init__(self, cuda):
            self.is_cuda = cuda
            self.moved = False

        def detach(self):
            return self

        def cpu(self):
            out = _FakeTorch.Tensor(False)
            out.moved = True
            return out

    class nn:
        class Module:
            def __init__(self):
                self.on_cpu = False

            def cpu(self):
                self.on_cpu = True
                return self


class _Exploding:
    @property
    def is_cuda(self):
        raise RuntimeError("probe failed")


def test_sanitize_moves_cuda_state(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", _FakeTorch)
    cuda = _FakeTorch.Tensor(True)
    cpu = _FakeTorch.Tensor(False)
    module = _FakeTorch.nn.Module()
    nested = ({"k": [cuda]},)
    result, a, k = ov._sanitize_capture_shim()(lambda *x, **kw: nested, (cpu, module, {cuda}), {"m": module})
    assert result[0]["k"][0].moved
    assert a[0] is cpu and a[1] is module and module.on_cpu and k["m"] is module
    assert next(iter(a[2])) is cuda  # sets are left alone

    class Weird(_FakeTorch.Tensor, _Exploding):
        def __init__(self):
            pass

    weird = Weird()
    assert ov._sanitize_call_shim()(lambda: weird, (), {}) is weird


def test_sanitize_self_containing_list_raises(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        ov._sanitize_call_shim()(lambda: loop, (), {})


def test_shims_run_where_kestrin_is_absent(tmp_path):
    # Each shim travels by value and runs in an interpreter that cannot
    # import kestrin at all.
    payload = tmp_path / "payload.pkl"
    calls = []
    for factory in FACTORIES:
        calls.append((getattr(ov, factory)(), (2, 3), {}))
    calls.append((ov._identity, None, None))
    payload.write_bytes(cloudpickle.dumps(calls))
    script = textwrap.dedent(
        f"""
        import sys, pickle
        sys.modules['kestrin'] = None  # any import of kestrin now fails
        calls = pickle.loads(open({str(payload)!r}, 'rb').read())
        add = lambda a, b: a + b
        out = []
        for shim, args, kwargs in calls:
            out.append(shim(add, args, kwargs) if args is not None else shim('same'))
        print(out)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[(5, (2, 3), {}), 5, (5, (2, 3), {}), 5, 'same']"


def test_sanitize_with_real_torch():
    torch = pytest.importorskip("torch")
    t = torch.ones(2)
    m = torch.nn.Linear(1, 1)
    result, a, k = ov._sanitize_capture_shim()(lambda x, y: [x], (t, m), {})
    assert result[0] is t and a[0] is t and a[1] is m


def _graph_results(torch):
    w = torch.ones(2, requires_grad=True)
    return {
        "non-leaf": (w * 2, True),
        "nested non-leaf": ((1, [{"out": w.sum()}]), True),
        "leaf that requires grad": (w, False),
        "detached": ((w * 2).detach(), False),
        "float loss": ((w * 2).sum().item(), False),
        "non-leaf as a dict key only": ({w * 2: 1}, False),
        "module": (torch.nn.Linear(1, 1), False),
    }


@pytest.mark.parametrize("factory", FACTORIES)
def test_results_that_need_their_graph_do_not_travel(factory):
    torch = pytest.importorskip("torch")
    shim = getattr(ov, factory)()
    for label, (value, refused) in _graph_results(torch).items():
        if refused:
            with pytest.raises(Exception, match="needs its autograd graph") as err:
                shim(lambda: value, (), {})
            # named like the client's serialisation failure: never retried
            assert type(err.value).__name__ == "SerializationError", label
        else:
            out = shim(lambda: value, (), {})
            assert (out[0] if "capture" in factory else out) is not None, label


def test_graph_check_walks_cycles_and_captured_arguments():
    torch = pytest.importorskip("torch")
    loop = []
    loop.append(loop)
    assert ov._call_shim()(lambda: loop, (), {}) is loop
    w = torch.ones(2, requires_grad=True)

    def write_graph(out):
        out.copy_(w * 3)  # the argument now needs its graph, as it would locally
        return 1.0

    for factory in ("_capture_shim", "_sanitize_capture_shim"):
        with pytest.raises(Exception, match="needs its autograd graph"):
            getattr(ov, factory)()(write_graph, (torch.zeros(2),), {})
    # a call shim sends no arguments back
    assert ov._call_shim()(write_graph, (torch.zeros(2),), {}) == 1.0


@pytest.mark.parametrize("factory", FACTORIES)
@pytest.mark.parametrize("grad", [True, False])
def test_shims_run_the_call_under_the_callers_grad_mode(factory, grad):
    # Where the call runs, grad mode is the caller's: a call made under
    # no_grad builds no graph there.
    torch = pytest.importorskip("torch")
    w = torch.ones(2, requires_grad=True)

    def f(x):
        return torch.is_grad_enabled(), (w * x).sum().requires_grad

    out = getattr(ov, factory)(grad=grad)(f, (2.0,), {})
    enabled, tracked = out[0] if factory.endswith("capture_shim") else out
    assert enabled is grad and tracked is grad
    assert torch.is_grad_enabled()  # the caller's own mode is left alone


def test_numbering_what_travels_keeps_no_class_of_the_programs_alive():
    # What the numbering learns of a class (whether its objects have a
    # dictionary) must not hold the class: a program that makes classes as
    # it goes gets them collected as without kestrin.
    import gc
    import weakref

    made = type("Made", (), {"__slots__": ("x",)})
    obj = made()
    obj.x = [1]
    assert ov._travelled.map((obj,), {}) is not None
    gone = weakref.ref(made)
    del made, obj
    gc.collect()
    assert gone() is None


class Holder:
    # A plain object of the caller's that travels with a call.
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def _numbered_kinds(args):
    objs = ov._travelled.map(args, {})[0]
    return [type(o).__name__ for o in objs]


def _structures():
    from hypothesis import strategies as st

    # Texts made as a program makes them (str(i) per container, say): equal
    # ones may or may not be one object here, and pickling decides that anew.
    text = st.integers(0, 12).map(str) | st.sampled_from(["a", "training", "x" * 3])
    leaf = text | st.integers() | st.text(max_size=2).map(lambda s: s.encode()) | st.none()

    def grow(inner):
        keyed = st.dictionaries(text, inner, max_size=4)
        return (st.lists(inner, max_size=4) | keyed | st.tuples(inner, inner)
                | keyed.map(lambda d: Holder(**{"a" + k: v for k, v in d.items()})))

    return st.recursive(leaf, grow, max_leaves=25)


def test_copies_number_as_the_callers_objects():
    # Where the call runs, its copies are numbered as the caller numbered
    # what it sent: each number must stand for the same object on both sides
    # (a result names the caller's objects by them).
    from hypothesis import given, settings

    @settings(max_examples=300, deadline=None)
    @given(_structures(), _structures())
    def check(a, b):
        shared = [a, b, a]  # the same objects reached twice
        args = (shared, b)
        copy = cloudpickle.loads(cloudpickle.dumps(args))
        assert _numbered_kinds(copy) == _numbered_kinds(args)

    check()


class Drawing:
    # Built again from its pickled state, it draws its starting weights
    # before the saved ones replace them, as a library's layer does.
    def __init__(self, n):
        self.w = [0.5] * n

    def __setstate__(self, state):
        import random

        self.w = [random.random() for _ in state["w"]]
        self.__dict__.update(state)


@pytest.mark.parametrize("given", [Drawing, [Drawing]], ids=["class", "in-list"])
def test_a_reply_that_builds_a_travelled_class_leaves_the_generators(given):
    # The reply names the class by its place in what was sent (the caller's
    # own class), not by its module and name; loading it here draws, which
    # the local call never does.
    import pickle
    import random

    def build(kind, n):
        return (kind[0] if type(kind) is list else kind)(n)

    mark = b"m" * 16
    args = (given, 3)
    sent = ov._travelled.map(args, {})
    shim = getattr(ov, "_call_shim")(None, mark, ov._travelled.told(sent))
    copies = cloudpickle.loads(cloudpickle.dumps(args))
    buffers = []
    data = cloudpickle.dumps(shim(build, copies, {}), protocol=5, buffer_callback=buffers.append)
    random.seed(5)
    was = random.getstate()
    reply, _ = ov._travelled.back(pickle.loads(data, buffers=buffers), mark, sent)
    assert type(reply[0]) is Drawing and reply[0].w == [0.5] * 3
    assert random.getstate() == was
