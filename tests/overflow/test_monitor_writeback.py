"""Write-back of remote argument state: all or nothing."""

import pytest

import kestrin.overflow as ov


@pytest.fixture
def wb(make_monitor):
    return make_monitor()._apply_writeback


class Box:
    def __init__(self, data=b"ab", label="x"):
        self.data = bytearray(data)
        self.label = label


class NoCopy(list):
    """A syncable list whose deep copy fails."""

    def __deepcopy__(self, memo):
        raise RuntimeError("cannot copy")


def test_nothing_to_write(wb):
    assert wb((1, "a"), {"k": (1,)}, (2, "b"), {"k": (2,)}) is None


def test_lists_dicts_sets_updated_in_place(wb):
    items, table, seen = [1, 2], {"a": 1}, {1}
    wb((items,), {"t": table, "s": seen}, ([1, 2, 3],), {"t": {"b": 2}, "s": frozenset({5})})
    assert items == [1, 2, 3] and table == {"b": 2} and seen == {5}


@pytest.mark.parametrize("post_args, post_kwargs, expected_a, expected_k", [
    (([9],), {"k": [8]}, [9], [8]),
    (([9], [7], [6]), {}, [9], [0]),        # extra post items ignored, missing keyword left alone
    ((), {"k": [8], "other": [1]}, [0], [8]),  # shorter post_args: trailing not written
])
def test_pairs_taken_where_both_sides_exist(wb, post_args, post_kwargs, expected_a, expected_k):
    a, k = [0], [0]
    wb((a,), {"k": k}, post_args, post_kwargs)
    assert (a, k) == (expected_a, expected_k)


def test_attribute_steps(wb):
    local = Box(b"ab", "keep")
    remote = Box(b"xyz", "changed")
    data = local.data
    wb((local,), {}, (remote,), {})
    assert local.data is data and data == bytearray(b"xyz")
    assert local.label == "keep"  # atoms are not attributes with a write-back function
    del remote.data
    wb((local,), {}, (remote,), {})
    assert local.data == bytearray(b"xyz")
    wb((local,), {}, ("no dict",), {})
    assert local.data == bytearray(b"xyz")


def test_mismatch_rolls_back_applied_steps(wb):
    first, second, table = [1], [2], {"a": 1}
    with pytest.raises(ov._StateSyncError, match="dict write-back type mismatch") as info:
        wb((first, second, table), {}, ([10], [20], [30]), {})
    assert (first, second, table) == ([1], [2], {"a": 1})
    assert isinstance(info.value, ov._StateSyncError)


def test_any_step_error_rolls_back_and_reraises_the_same_object(wb, monkeypatch):
    boom = RuntimeError("boom")
    real = ov._sync_list

    def flaky(local, remote):
        if remote == ["fail"]:
            local.append("half")  # a step that changed its object before failing
            raise boom
        real(local, remote)

    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: flaky if isinstance(obj, list) else None)
    a, b = [1], [2]
    with pytest.raises(RuntimeError) as info:
        wb((a, b), {}, ([10], ["fail"]), {})
    assert info.value is boom
    assert (a, b) == ([1], [2])


def test_snapshot_failure_applies_nothing(wb):
    a, b = [1], NoCopy([2])
    with pytest.raises(ov._StateSyncError, match="write-back snapshot failed: cannot copy") as info:
        wb((a, b), {}, ([10], [20]), {})
    assert a == [1] and b == [2]
    assert isinstance(info.value.__cause__, RuntimeError)


def test_same_object_twice(wb):
    shared = [1]
    with pytest.raises(ov._StateSyncError):
        wb((shared, shared, {"x": 1}), {}, ([2], [3], 4), {})
    assert shared == [1]
    wb((shared, shared), {}, ([2], [3]), {})
    assert shared == [3]


@pytest.mark.parametrize("args", [
    ((), {}, [], {}),
    ((), {}, (), None),
    ([], {}, (), {}),
    ((), {}, (), type("D", (dict,), {})()),
])
def test_argument_types(wb, args):
    with pytest.raises(TypeError):
        wb(*args)


def test_interrupt_is_not_rolled_back(wb, monkeypatch):
    def interrupted(local, remote):
        raise KeyboardInterrupt

    monkeypatch.setattr(ov, "_roundtrippable", lambda obj: interrupted)
    with pytest.raises(KeyboardInterrupt):
        wb(([1],), {}, ([2],), {})
