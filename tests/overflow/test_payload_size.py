"""Payload size estimate: results against a plain reading of the rules, the
cost of shared and self-referencing containers, and deep nesting."""
import sys
import types

import numpy as np
import pytest

import kestrin.overflow as ov


def reference_size(obj, depth):
    """The estimate written plainly, without any shortcut."""
    if isinstance(obj, (bytes, bytearray, str)):
        return len(obj)
    np_ = sys.modules.get("numpy")
    if np_ is not None and isinstance(obj, np_.ndarray):
        return int(obj.nbytes)
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(obj, torch.Tensor):
        return int(obj.element_size() * obj.nelement())
    if depth < ov._SIZE_DEPTH and isinstance(obj, (list, tuple, set)):
        return reference_sampled(list(obj), depth)
    if depth < ov._SIZE_DEPTH and isinstance(obj, dict):
        return reference_sampled(list(obj.values()), depth)
    try:
        return int(sys.getsizeof(obj))
    except Exception:
        return 512


def reference_sampled(seq, depth):
    sample = seq[: ov._CONTAINER_SCAN_CAP]
    total = sum(reference_size(e, depth + 1) for e in sample)
    if sample and len(seq) > len(sample):
        total = int(total * len(seq) / len(sample))
    return total


class NoSize:
    def __sizeof__(self):
        raise RuntimeError("no size")


class Sized:
    def __init__(self, n):
        self.n = n

    def __sizeof__(self):
        return self.n


class MyTuple(tuple):
    pass


class MyDict(dict):
    pass


def nested(levels):
    x = [1, 2]
    for _ in range(levels - 1):
        x = [x]
    return x


SHARED = [1.5, "abc"]
CASES = [
    b"x" * 1000,
    bytearray(12),
    "héllo",
    1.5,
    10**30,
    -(2**63),
    2**63,
    True,
    False,
    None,
    3j,
    frozenset({1, 2}),
    [],
    (),
    set(),
    {},
    {"k" * 500: 1},
    [1, 2.5, "ab", None, True, -7, 2**40],
    {"a": [1, 2], "b": (3, {"c": b"zz"})},
    MyTuple((1, 2)),
    MyDict(a=b"123"),
    {1, 2, 3},
    [SHARED, SHARED, (SHARED, [SHARED])],
    nested(5),
    nested(7),
    [NoSize(), Sized(77)],
    [np.zeros(4), [np.zeros((2, 2), dtype=np.int8)]],
    list(range(5000)),
    [[float(i)] * 3 for i in range(5000)],
]


@pytest.mark.parametrize("obj", CASES, ids=lambda o: type(o).__name__)
@pytest.mark.parametrize("depth", [0, 2, 5, -3])
def test_matches_plain_reading(obj, depth):
    assert ov._obj_size(obj, depth) == reference_size(obj, depth)


@pytest.mark.parametrize("cap, size_depth", [(2, 4), (0, 4), (1, 0), (-2, 4), (3, 2)])
def test_matches_plain_reading_with_settings(monkeypatch, cap, size_depth):
    monkeypatch.setattr(ov, "_CONTAINER_SCAN_CAP", cap)
    monkeypatch.setattr(ov, "_SIZE_DEPTH", size_depth)
    for obj in CASES:
        assert ov._obj_size(obj, 0) == reference_size(obj, 0)


def test_sampling_examples(monkeypatch):
    monkeypatch.setattr(ov, "_CONTAINER_SCAN_CAP", 2)
    assert ov._sampled_size([b"x" * n for n in (10, 20, 30, 40, 50)], 0) == 75
    assert ov._sampled_size([b"x" * n for n in (10, 15, 20)], 0) == 37
    monkeypatch.setattr(ov, "_CONTAINER_SCAN_CAP", 0)
    assert ov._obj_size([b"x" * 10] * 3, 0) == 0


def test_depth_limit_and_leaves():
    assert ov._obj_size(nested(5), 0) == 2 * 0 + sys.getsizeof(nested(1))
    assert ov._obj_size([b"x" * 1000], 99) == sys.getsizeof([b"x" * 1000])
    assert ov._obj_size(b"x" * 1000, 99) == 1000
    assert ov._obj_size({"k" * 10**6: b"v"}, 0) == 1
    assert ov._obj_size(NoSize(), 0) == 512


def test_array_and_tensor_sizes():
    assert ov._obj_size(np.zeros((10, 10)), 0) == 800

    class BrokenArray(np.ndarray):
        @property
        def nbytes(self):
            raise ValueError("no")

    assert ov._obj_size(np.zeros(3).view(BrokenArray), 0) == 0


def test_tensor_sizes():
    torch = pytest.importorskip("torch")
    assert ov._obj_size(torch.zeros(3, 4), 0) == 48
    assert ov._obj_size([torch.nn.Parameter(torch.zeros(2, dtype=torch.float64))], 0) == 16


def test_libraries_never_imported(monkeypatch):
    monkeypatch.delitem(sys.modules, "numpy")
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    arr = np.zeros(1000)
    assert ov._obj_size(arr, 0) == sys.getsizeof(arr)
    assert "numpy" not in sys.modules and "torch" not in sys.modules


def test_class_hooks_are_honoured(monkeypatch):
    class Meta(type):
        def __instancecheck__(cls, obj):
            return isinstance(obj, float)

    class FakeArray(metaclass=Meta):
        pass

    monkeypatch.setitem(sys.modules, "numpy", types.SimpleNamespace(ndarray=FakeArray))
    # every float is now an "array" whose byte count cannot be read
    assert ov._obj_size([1.5, 2.5, 7], 0) == sys.getsizeof(7)


def test_arguments():
    with pytest.raises(TypeError, match=r"^Argument 'depth' has incorrect type \(expected int, got str\)$"):
        ov._obj_size([], "0")
    assert ov._obj_size([b"ab"], 0.9) == 2
    with pytest.raises(TypeError, match=r"^Argument 'seq' has incorrect type \(expected list, got tuple\)$"):
        ov._sampled_size((1,), 0)


def test_shared_references_cost_one_pass():
    inner = [0] * 4096
    assert ov._obj_size([inner] * 4096, 0) == 4096 * 4096 * sys.getsizeof(0)


def test_self_reference_finishes_with_the_defined_result():
    lst = []
    lst.extend([lst] * 4096)
    assert ov._obj_size(lst, 0) == 4096**4 * sys.getsizeof(lst)


def test_self_reference_matches_plain_reading_on_a_small_cap(monkeypatch):
    lst = []
    lst.extend([lst] * 10)
    d = {}
    d["me"] = d
    d["list"] = [d, lst]
    monkeypatch.setattr(ov, "_CONTAINER_SCAN_CAP", 3)
    for obj in (lst, d):
        assert ov._obj_size(obj, 0) == reference_size(obj, 0)


def test_settings_followed_at_each_call(monkeypatch):
    obj = [[b"abc"]]
    assert ov._obj_size(obj, 0) == 3
    monkeypatch.setattr(ov, "_SIZE_DEPTH", 1)
    assert ov._obj_size(obj, 0) == sys.getsizeof([b"abc"])


def test_deep_nesting_raises_recursion_error(monkeypatch):
    deep = []
    for _ in range(100_000):
        deep = [deep]
    monkeypatch.setattr(ov, "_SIZE_DEPTH", 10**9)
    with pytest.raises(RecursionError):
        ov._obj_size(deep, 0)
    lst = []
    lst.append(lst)
    with pytest.raises(RecursionError):
        ov._obj_size(lst, 0)


def test_interrupts_pass_through():
    class Stop:
        def __sizeof__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ov._obj_size([Stop()], 0)


def test_torch_modules_count_their_tensors():
    torch = pytest.importorskip("torch")
    assert ov._obj_size(torch.nn.Linear(100, 50), 0) == (100 * 50 + 50) * 4
    # parameters and buffers (running statistics and the int64 batch count)
    assert ov._obj_size(torch.nn.BatchNorm1d(8), 0) == 4 * 8 * 4 + 8
    # a tied weight and a buffer that views a parameter travel once
    emb = torch.nn.Embedding(10, 4)
    head = torch.nn.Linear(4, 10, bias=False)
    head.weight = emb.weight
    tied = torch.nn.Sequential(emb, head)
    tied.register_buffer("row", emb.weight.detach()[0])
    assert ov._obj_size(tied, 0) == 10 * 4 * 4
    assert ov._obj_size([torch.nn.Linear(2, 2)] * 3, 0) == 3 * 24  # each element on its own
    assert ov._obj_size(torch.nn.Linear(100, 50, device="meta"), 0) == 0  # shapes only


def test_optimizers_count_their_state_tensors():
    torch = pytest.importorskip("torch")
    model = torch.nn.Linear(10, 10)
    opt = torch.optim.Adam(model.parameters())
    assert ov._obj_size(opt, 0) == 0  # no state before the first step
    model(torch.ones(1, 10)).sum().backward()
    opt.step()
    # two moments per parameter and a float32 step count each
    assert ov._obj_size(opt, 0) == (100 + 10) * 4 * 2 + 2 * 4


def test_payload_cap_refuses_a_large_model(make_monitor):
    torch = pytest.importorskip("torch")
    m = make_monitor(max_payload_bytes=1 << 20)
    model = torch.nn.Linear(1024, 1024)  # 4 MiB of weights
    assert m._cheap_size((model,), {}) > m.max_payload_bytes
    assert m._cheap_size((torch.nn.Linear(16, 16),), {}) <= m.max_payload_bytes
