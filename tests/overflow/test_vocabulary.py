import enum

import pytest

import kestrin.overflow as ov

REASONS = [
    "POLICY_OFF", "NOT_HEAVY", "DEMOTED", "NOT_OVERLOADED", "LOOP_HOT", "COOLDOWN", "UNPICKLABLE", "TOO_LARGE",
    "LOCAL_IO", "SIDE_EFFECT", "GENERATOR", "LIVE_CUDA", "UNSYNCABLE_MUTATION", "INCOMPATIBLE", "UNPROVEN",
    "SELF_MUTATION", "OFFLOAD_OK",
]


def test_enumerations():
    assert issubclass(ov.Action, enum.Enum) and issubclass(ov.Reason, enum.Enum)
    assert [m.name for m in ov.Action] == ["OFFLOAD", "LOCAL"]
    assert ov.Action("local") is ov.Action.LOCAL
    assert [m.name for m in ov.Reason] == REASONS
    assert all(m.value == m.name.lower() for m in ov.Reason)
    assert ov.Reason("demoted") is ov.Reason.DEMOTED
    assert ov.Reason.__module__ == "kestrin.overflow"


def test_decision_record():
    a, b = ov._local(ov.Reason.COOLDOWN), ov._local(ov.Reason.COOLDOWN)
    assert a is not b and a != b
    assert (a.action, a.reason) == (b.action, b.reason) == (ov.Action.LOCAL, ov.Reason.COOLDOWN)
    assert ov._OFFLOAD.action is ov.Action.OFFLOAD and ov._OFFLOAD.reason is ov.Reason.OFFLOAD_OK
    with pytest.raises(AttributeError):
        a.other = 1
    assert not hasattr(a, "__dict__")
    import weakref

    with pytest.raises(TypeError):
        weakref.ref(a)
    d = ov.Decision(reason="r", action="a")
    assert (d.action, d.reason) == ("a", "r")


def test_local_follows_rebinding(monkeypatch):
    class Fake:
        def __init__(self, action, reason):
            self.pair = (action, reason)

    monkeypatch.setattr(ov, "Decision", Fake)
    assert ov._local(ov.Reason.LOOP_HOT).pair == (ov.Action.LOCAL, ov.Reason.LOOP_HOT)


@pytest.mark.parametrize("cls", ["_StateSyncError", "_SubmitError"])
def test_internal_errors(cls):
    err = getattr(ov, cls)
    assert err.__bases__ == (Exception,)
    with pytest.raises(Exception) as info:
        raise err("orrisk unavailable (cooldown)")
    assert str(info.value) == "orrisk unavailable (cooldown)"
