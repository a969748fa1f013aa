"""Argument state classification and the in-place write-back functions."""
import copy
import sys
import types

import numpy as np
import pytest

import kestrin.overflow as ov


class Plain:
    pass


class Slotted:
    __slots__ = ("a",)


class MyList(list):
    pass


class MyDict(dict):
    pass


def obj_with(**attrs):
    o = Plain()
    o.__dict__.update(attrs)
    return o


# ---------------------------------------------------------- classification --


@pytest.mark.parametrize(
    "value, cls",
    [
        (True, "immutable"),
        (0, "immutable"),
        (2.5, "immutable"),
        (1j, "immutable"),
        ("", "immutable"),
        (b"", "immutable"),
        (None, "immutable"),
        ((), "immutable"),
        (frozenset(), "immutable"),
        ((1, ("a", None)), "immutable"),
        (frozenset({1, 2}), "immutable"),
        ((0,) * 4096, "immutable"),
        ((0,) * 4097, "unsyncable"),
        (([1],), "unsyncable"),
        (bytearray(), "sync"),
        ([1, "a", None], "sync"),
        ([[1]], "unsyncable"),
        ([0] * 4097, "unsyncable"),
        ({"a": 1.5}, "sync"),
        ({(1, "x"): 2}, "sync"),
        ({"a": [1]}, "unsyncable"),
        ({1, 2}, "sync"),
        (MyList([1, 2]), "sync"),
        (np.zeros(3), "sync"),
        (len, "unsyncable"),
        (Plain, "unsyncable"),
        (sys, "unsyncable"),
        (Plain(), "unsyncable"),
    ],
)
def test_arg_state_class(value, cls):
    assert ov._arg_state_class(value) == cls


@pytest.mark.parametrize(
    "value, fn",
    [
        (bytearray(b"x"), "_sync_bytearray"),
        (np.zeros(2), "_sync_ndarray"),
        ([1, 2], "_sync_list"),
        (MyList(), "_sync_list"),
        ({"a": 1}, "_sync_dict"),
        (MyDict(a=1), "_sync_dict"),
        ({1}, "_sync_set"),
        (frozenset({1}), None),
        ((1, 2), None),
        ([(1, [2])], None),
    ],
)
def test_roundtrippable_returns_the_module_function(value, fn):
    got = ov._roundtrippable(value)
    assert got is (getattr(ov, fn) if fn else None)


def test_zero_cap_admits_only_empty_containers(monkeypatch):
    monkeypatch.setattr(ov, "_CONTAINER_SCAN_CAP", 0)
    assert ov._is_immutable_atom(()) and not ov._is_immutable_atom((1,))
    assert ov._roundtrippable([]) is ov._sync_list and ov._roundtrippable([1]) is None
    assert ov._roundtrippable({}) is ov._sync_dict and ov._roundtrippable(set()) is ov._sync_set


def test_atoms_only_container_needs_a_length():
    assert ov._atoms_only_container({"k": (1, 2)}) and not ov._atoms_only_container((1, 2))
    with pytest.raises(TypeError):
        ov._atoms_only_container(5)


def test_attr_syncs_and_full_receiver():
    o = obj_with(n=1, xs=[1, 2])
    assert ov._object_attr_syncs(o) == {"xs": ov._sync_list}
    assert ov._fully_syncable(o)
    o._hidden = {"k": [1]}
    assert not ov._fully_syncable(o)


def test_receiver_with_own_writeback_tolerates_private_attrs():
    class Buf(bytearray):
        pass

    b = Buf(b"ab")
    b._hidden = {"k": [1]}
    assert ov._fully_syncable(b)
    b.visible = {"k": [1]}
    assert not ov._fully_syncable(b)


def test_slotted_objects_and_atoms():
    s = Slotted()
    s.a = [1]
    assert ov._object_attr_syncs(s) == {} and not ov._fully_syncable(s)
    assert ov._fully_syncable(5) and ov._object_attr_syncs([1]) == {}
    assert ov._object_attr_syncs(np.zeros(2)) == {}


def _locked(a):
    a.flags.writeable = False
    return a


READ_ONLY_ARRAYS = {
    "frombuffer": lambda tmp: np.frombuffer(b"\0" * 16),
    "broadcast_to": lambda tmp: np.broadcast_to(np.arange(3.0), (2, 3)),
    "mmap r": lambda tmp: (np.save(tmp / "a.npy", np.arange(4)), np.load(tmp / "a.npy", mmap_mode="r"))[1],
    "writeable unset": lambda tmp: _locked(np.ones(2)),
}


@pytest.mark.parametrize("make", READ_ONLY_ARRAYS.values(), ids=READ_ONLY_ARRAYS.keys())
def test_read_only_arrays_are_immutable(make, tmp_path):
    # A correct run cannot have changed one, so nothing is carried back.
    a = make(tmp_path)
    assert ov._arg_state_class(a) == "immutable" and ov._is_immutable_atom((1, a))
    assert ov._roundtrippable(a) is None
    holder = obj_with(a=a, xs=[1])
    assert ov._object_attr_syncs(holder) == {"xs": ov._sync_list} and ov._fully_syncable(holder)


def test_read_only_object_array_stays_unsyncable():
    # its element objects can still change in place
    a = _locked(np.array([[1], [2]], dtype=object))
    assert ov._arg_state_class(a) == "unsyncable" and ov._roundtrippable(a) is None
    assert ov._arg_state_class(np.array([[1]], dtype=object)) == "sync"


def test_attribute_cap(monkeypatch):
    o = obj_with(**{f"a{i}": [i] for i in range(4097)})
    syncs = ov._object_attr_syncs(o)
    assert len(syncs) == 4096 and "a4096" not in syncs and list(syncs)[0] == "a0"
    assert not ov._fully_syncable(o)
    monkeypatch.setattr(ov, "_CONTAINER_SCAN_CAP", 5000)
    assert len(ov._object_attr_syncs(o)) == 4097 and ov._fully_syncable(o)


def test_calls_go_through_module_globals(monkeypatch):
    # a patched atom test is seen by its callers, and its recursion
    monkeypatch.setattr(ov, "_is_immutable_atom", lambda obj: obj == "only")
    assert ov._arg_state_class("only") == "immutable"
    assert ov._arg_state_class(1) == "unsyncable"
    assert ov._roundtrippable(["only"]) is ov._sync_list


def test_writeback_functions_chosen_by_global_name(monkeypatch):
    def mine(local, remote):
        pass

    monkeypatch.setattr(ov, "_sync_list", mine)
    assert ov._roundtrippable([1]) is mine
    assert ov._object_attr_syncs(obj_with(xs=[1])) == {"xs": mine}


def test_loaded_libraries_follow_the_module_table(monkeypatch):
    monkeypatch.delitem(sys.modules, "numpy")
    assert ov._roundtrippable(np.zeros(2)) is None
    with pytest.raises(ov._StateSyncError, match="^ndarray write-back type mismatch$"):
        ov._sync_ndarray(np.zeros(2), np.zeros(2))


def test_instance_check_hooks_are_honoured():
    class Meta(type):
        def __instancecheck__(cls, obj):
            return obj == "pretend"

    fake_np = types.SimpleNamespace(ndarray=Meta("ndarray", (), {}))
    orig = ov._numpy
    ov._numpy = lambda: fake_np
    try:
        assert ov._roundtrippable("pretend") is ov._sync_ndarray
    finally:
        ov._numpy = orig


def test_shared_nested_tuples_scan_once(monkeypatch):
    # 4096 references at each of four levels: 2.8e14 element tests without
    # remembering verdicts by identity.
    t = (0,) * 4096
    for _ in range(3):
        t = (t,) * 4096
    assert ov._is_immutable_atom(t)
    assert ov._arg_state_class([t] * 4096) == "sync"
    assert ov._fully_syncable(obj_with(**{f"a{i}": t for i in range(100)}))


def test_deep_tuple_nesting_raises_recursion_error():
    t = ()
    for _ in range(100_000):
        t = (t,)
    with pytest.raises(RecursionError):
        ov._is_immutable_atom(t)
    with pytest.raises(RecursionError):
        ov._arg_state_class([t])


def test_object_errors_propagate():
    class BadLen(list):
        def __len__(self):
            raise KeyError("len")

    with pytest.raises(KeyError):
        ov._arg_state_class(BadLen([1]))


# -------------------------------------------------------------- write-back --


def snapshot(x):
    if isinstance(x, np.ndarray):
        return x.copy()
    return copy.deepcopy(x)


def same(a, b):
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b) and a.dtype == b.dtype
    return a == b and type(a) is type(b)


ROUNDTRIPS = [
    ("_sync_bytearray", lambda: bytearray(b"abc"), lambda: b"xy", bytearray(b"xy")),
    ("_sync_bytearray", lambda: bytearray(b"abc"), lambda: bytearray(b"longer"), bytearray(b"longer")),
    ("_sync_list", lambda: [1, 2, 3], lambda: [9], [9]),
    ("_sync_list", lambda: MyList([1, 2]), lambda: [], MyList()),
    ("_sync_dict", lambda: {"a": 1, "b": 2}, lambda: {}, {}),
    ("_sync_dict", lambda: {"a": 1}, lambda: MyDict(z=3, y=4), {"z": 3, "y": 4}),
    ("_sync_set", lambda: {1, 2}, lambda: frozenset({7}), {7}),
    ("_sync_ndarray", lambda: np.arange(6.0).reshape(2, 3), lambda: np.ones((2, 3)), np.ones((2, 3))),
]


@pytest.mark.parametrize("fn, make_local, make_remote, expected", ROUNDTRIPS)
def test_writeback_then_restore(fn, make_local, make_remote, expected):
    local = make_local()
    original = snapshot(local)
    sync = getattr(ov, fn)
    assert sync(local, make_remote()) is None
    assert same(local, expected)
    if isinstance(expected, dict):
        assert list(local) == list(expected)  # in the remote copy's order
    sync(local, snapshot(original))  # the monitor's undo
    assert same(local, original)


def test_writeback_keeps_identity():
    local = [1, 2, 3]
    alias = local
    ov._sync_list(local, [4])
    assert alias == [4] and alias is local


REFUSALS = [
    ("_sync_bytearray", bytearray(b"ab"), "text", "bytearray write-back type mismatch"),
    ("_sync_list", [1, 2], (1, 2), "list write-back type mismatch"),
    ("_sync_dict", {"a": 1}, [("a", 2)], "dict write-back type mismatch"),
    ("_sync_set", {1}, [1], "set write-back type mismatch"),
    ("_sync_ndarray", np.zeros(3), [0.0, 0.0, 0.0], "ndarray write-back type mismatch"),
    ("_sync_ndarray", np.zeros(3), np.zeros(3, dtype=np.float32), "ndarray write-back shape/dtype mismatch"),
    ("_sync_ndarray", np.zeros(3), np.zeros((1, 3)), "ndarray write-back shape/dtype mismatch"),
    ("_sync_module", object(), object(), "module write-back type mismatch"),
    ("_sync_optimizer", object(), object(), "optimizer write-back type mismatch"),
    ("_sync_tensor", object(), object(), "tensor write-back type mismatch"),
]


@pytest.mark.parametrize("fn, local, remote, text", REFUSALS)
def test_refusals_leave_local_untouched(fn, local, remote, text):
    before = snapshot(local)
    with pytest.raises(ov._StateSyncError) as err:
        getattr(ov, fn)(local, remote)
    assert str(err.value) == text
    if type(local) is not object:
        assert same(local, before)


def test_read_only_array_refused():
    local = np.zeros(3)
    local.flags.writeable = False
    with pytest.raises(ov._StateSyncError, match="^ndarray not writeable$"):
        ov._sync_ndarray(local, np.ones(3))
    assert not local.any()


# ----------------------------------------------- tensors without a GPU ------


class FakeTensor:
    def __init__(self, data, is_cuda=False, dtype="f32"):
        self.data = list(data)
        self._cuda = is_cuda
        self.dtype = dtype
        self.cuda_reads = 0

    @property
    def is_cuda(self):
        self.cuda_reads += 1
        if self._cuda == "raise":
            raise RuntimeError("device gone")
        return self._cuda

    @property
    def shape(self):
        return [len(self.data)]

    def copy_(self, other):
        if other.data == ["bad"]:
            raise RuntimeError("copy refused")
        self.data[:] = other.data


class FakeNoGrad:
    entered = exited = 0

    def __enter__(self):
        FakeNoGrad.entered += 1

    def __exit__(self, *exc):
        FakeNoGrad.exited += 1
        return False


@pytest.fixture
def fake_torch(monkeypatch):
    torch = types.ModuleType("torch")
    torch.Tensor = FakeTensor
    torch.no_grad = FakeNoGrad
    torch.nn = types.SimpleNamespace(Module=type("Module", (), {}))
    torch.optim = types.SimpleNamespace(Optimizer=type("Optimizer", (), {}))
    monkeypatch.setitem(sys.modules, "torch", torch)
    FakeNoGrad.entered = FakeNoGrad.exited = 0
    return torch


@pytest.mark.parametrize(
    "local, remote, text, remote_reads",
    [
        (FakeTensor([1], is_cuda=True), FakeTensor([2], is_cuda="raise"), "tensor write-back on cuda unsupported", 0),
        (FakeTensor([1]), FakeTensor([2], is_cuda=True), "tensor write-back on cuda unsupported", 1),
        (FakeTensor([1, 2]), FakeTensor([2]), "tensor write-back shape/dtype mismatch", 1),
        (FakeTensor([1]), FakeTensor([2], dtype="f64"), "tensor write-back shape/dtype mismatch", 1),
    ],
)
def test_tensor_refusals(fake_torch, local, remote, text, remote_reads):
    with pytest.raises(ov._StateSyncError) as err:
        ov._sync_tensor(local, remote)
    assert str(err.value) == text and remote.cuda_reads == remote_reads
    assert local.data in ([1], [1, 2]) and FakeNoGrad.entered == 0


def test_tensor_probe_and_copy_failures_are_chained(fake_torch):
    with pytest.raises(ov._StateSyncError) as err:
        ov._sync_tensor(object(), FakeTensor([1]))
    assert str(err.value).startswith("tensor device probe failed: ")
    assert isinstance(err.value.__cause__, AttributeError)
    with pytest.raises(ov._StateSyncError) as err:
        ov._sync_tensor(FakeTensor([1]), FakeTensor(["bad"]))
    assert str(err.value) == "tensor copy_ failed: copy refused"
    assert isinstance(err.value.__cause__, RuntimeError)
    assert (FakeNoGrad.entered, FakeNoGrad.exited) == (1, 1)  # context left on error


def test_tensor_copy_under_no_grad(fake_torch):
    local = FakeTensor([1, 2])
    ov._sync_tensor(local, FakeTensor([3, 4]))
    assert local.data == [3, 4] and (FakeNoGrad.entered, FakeNoGrad.exited) == (1, 1)


# ------------------------------------------------------------ real torch ----


@pytest.fixture
def torch():
    return pytest.importorskip("torch")


def test_torch_objects_classify_as_sync(torch):
    model = torch.nn.Linear(2, 2)
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    assert ov._roundtrippable(model) is ov._sync_module
    assert ov._roundtrippable(opt) is ov._sync_optimizer
    assert ov._roundtrippable(torch.zeros(2)) is ov._sync_tensor
    assert ov._roundtrippable(model.weight) is ov._sync_tensor
    assert all(ov._arg_state_class(x) == "sync" for x in (model, opt, torch.zeros(2)))


def test_torch_writeback_then_restore(torch):
    # as the monitor undoes a step: the deep copy taken before the write-back
    torch.manual_seed(0)
    model, remote_model = torch.nn.Linear(3, 2), torch.nn.Linear(3, 2)
    original = copy.deepcopy(model)
    ov._sync_module(model, remote_model)
    assert torch.equal(model.weight, remote_model.weight)
    ov._sync_module(model, original)
    assert not torch.equal(model.weight, remote_model.weight)
    assert torch.equal(model.weight, original.weight)

    t = torch.arange(4.0, requires_grad=True)  # a leaf that requires grad
    original_t = copy.deepcopy(t)
    ov._sync_tensor(t, torch.ones(4))
    assert torch.equal(t.detach(), torch.ones(4))
    ov._sync_tensor(t, original_t)
    assert torch.equal(t.detach(), torch.arange(4.0))

    opt = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
    model(torch.ones(1, 3)).sum().backward()
    opt.step()
    original_opt = copy.deepcopy(opt)
    remote_opt = copy.deepcopy(opt)
    remote_opt.param_groups[0]["lr"] = 0.5
    ov._sync_optimizer(opt, remote_opt)
    assert opt.param_groups[0]["lr"] == 0.5
    ov._sync_optimizer(opt, original_opt)
    assert opt.param_groups[0]["lr"] == 0.1
    assert opt.state_dict()["state"].keys() == original_opt.state_dict()["state"].keys()


def test_torch_failures_are_chained(torch):
    with pytest.raises(ov._StateSyncError) as err:
        ov._sync_module(torch.nn.Linear(2, 2), torch.nn.Linear(3, 2))
    assert str(err.value).startswith("module load_state_dict failed: ")
    assert err.value.__cause__ is not None and str(err.value.__cause__) in str(err.value)
    with pytest.raises(ov._StateSyncError, match="^tensor write-back shape/dtype mismatch$"):
        ov._sync_tensor(torch.zeros(2, 3), torch.zeros(3, 2))
    with pytest.raises(ov._StateSyncError, match="^tensor write-back shape/dtype mismatch$"):
        ov._sync_tensor(torch.zeros(2), torch.zeros(2, dtype=torch.float64))
    a = torch.nn.Linear(2, 2)
    opt = torch.optim.SGD(a.parameters(), lr=0.1)
    other = torch.optim.SGD([torch.zeros(1, requires_grad=True) for _ in range(3)], lr=0.1)
    with pytest.raises(ov._StateSyncError) as err:
        ov._sync_optimizer(opt, other)
    assert str(err.value).startswith("optimizer load_state_dict failed: ")
