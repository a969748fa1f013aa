import math

import pytest

import kestrin.overflow as ov

VAR = "KESTRIN_TEST_ENV_VALUE"


def set_var(monkeypatch, value):
    if value is None:
        monkeypatch.delenv(VAR, raising=False)
    else:
        monkeypatch.setenv(VAR, value)


@pytest.mark.parametrize(
    "value, default, expected",
    [
        (None, 1.5, 1.5),
        ("", 1.5, 1.5),
        ("word", 1.5, 1.5),
        ("nan", 1.5, 1.5),
        ("inf", 1.5, 1.5),
        ("-1e400", 1.5, 1.5),
        ("  2.5 \n", 1.5, 2.5),
        ("1_000", 1.5, 1000.0),
        ("1e3", 0.0, 1000.0),
        ("0x10", 3.0, 3.0),
    ],
)
def test_env_float(monkeypatch, value, default, expected):
    set_var(monkeypatch, value)
    got = ov._env_float(VAR, default)
    assert type(got) is float and got == expected


def test_env_float_keeps_negative_zero_and_floats_int_default(monkeypatch):
    monkeypatch.setenv(VAR, "-0")
    assert math.copysign(1.0, ov._env_float(VAR, 1.0)) == -1.0
    monkeypatch.delenv(VAR)
    got = ov._env_float(VAR, 85)
    assert type(got) is float and got == 85.0


@pytest.mark.parametrize(
    "value, default, expected",
    [
        ("7.9", 1, 7),
        ("-7.9", 1, -7),
        ("1e3", 1, 1000),
        ("0x10", 5, 5),
        ("word", 5, 5),
        ("1e400", 5, 5),
        ("9007199254740993", 0, 9007199254740992),
        (None, 2.9, 2),
        (None, True, 1),
    ],
)
def test_env_int(monkeypatch, value, default, expected):
    set_var(monkeypatch, value)
    got = ov._env_int(VAR, default)
    assert type(got) is int and got == expected


@pytest.mark.parametrize(
    "value, default, expected",
    [
        (None, True, True),
        (None, 0, False),
        ("", True, False),
        ("  ON ", False, True),
        ("Yes", False, True),
        ("1", False, True),
        ("2", True, False),
        ("enabled", True, False),
        ("y", True, False),
    ],
)
def test_env_bool(monkeypatch, value, default, expected):
    set_var(monkeypatch, value)
    assert ov._env_bool(VAR, default) is expected


# Bytes that are not UTF-8 reach os.environ as lone surrogates.
UNDECODABLE = b"on\xff".decode("utf-8", "surrogateescape")


@pytest.mark.parametrize(
    "read, default",
    [(ov._env_bool, True), (ov._env_bool, False), (ov._env_float, 1.5), (ov._env_int, 3)],
)
def test_value_that_is_not_utf8_gives_the_default(monkeypatch, read, default):
    monkeypatch.setenv(VAR, UNDECODABLE)
    assert read(VAR, default) == default


@pytest.mark.parametrize("var", ["KESTRIN_OVERFLOW_PREWARM", "KESTRIN_OVERFLOW_WRAP_METHODS"])
def test_switch_that_is_not_utf8_never_fails_overflow(monkeypatch, var):
    monkeypatch.setenv(var, UNDECODABLE)
    monkeypatch.setattr(ov, "_active_monitor", None)
    frame = type("Frame", (), {"f_globals": {}, "f_code": type("Code", (), {"co_filename": "<none>"})})()
    mon = ov.overflow(policy="off", verbose=False, _caller_frame=frame)
    try:
        assert mon._running and mon.prewarm is False and mon._wrap_methods is True
    finally:
        mon.stop()


def test_env_tokens(monkeypatch):
    base = ("a", "x")
    monkeypatch.setenv(VAR, "a, b\nc,,a")
    assert ov._env_tokens(VAR, base) == ("a", "x", "b", "c")
    monkeypatch.setenv(VAR, " ,\n , ")
    assert ov._env_tokens(VAR, base) is base
    monkeypatch.setenv(VAR, "")
    assert ov._env_tokens(VAR, base) is base
    monkeypatch.setenv(VAR, "x")
    got = ov._env_tokens(VAR, base)
    assert got == base and got is not base
    monkeypatch.setenv(VAR, "with inner blank \r\n")
    assert ov._env_tokens(VAR, base)[-1] == "with inner blank"


def test_is_finite():
    assert ov._is_finite(0.0) and ov._is_finite(-1e308) and ov._is_finite(5)
    assert not any(ov._is_finite(v) for v in (math.nan, math.inf, -math.inf))


class _Str(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ov._env_tokens("X", ["a"]), "Argument 'base' has incorrect type (expected tuple, got list)"),
        (lambda: ov._env_float(None, 1.0), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: ov._env_bool(_Str("X"), True), "Argument 'name' has incorrect type (expected str, got _Str)"),
        (lambda: ov._env_int("X", "3"), "Argument 'default' has incorrect type (expected int, got str)"),
    ],
)
def test_wrong_argument_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_names():
    assert ov._env_float(name="KESTRIN_TEST_UNSET_X", default=2) == 2.0
    assert ov._env_tokens(name="KESTRIN_TEST_UNSET_X", base=()) == ()
