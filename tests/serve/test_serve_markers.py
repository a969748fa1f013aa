"""Marker lines and how they are printed."""
import base64
import builtins

import pytest

from kestrin import serve


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


@pytest.mark.parametrize(
    "turn, chunk, expected_turn",
    [
        (3, "héllo wörld ✓", "3"),
        (-12, "a", "-12"),
        (10**30, "ab", str(10**30)),
        (3.9, "abc", "3"),
        (-3.9, "abcd", "-3"),
        (True, "x", "1"),
    ],
)
def test_token_line(capsys, turn, chunk, expected_turn):
    serve._emit_token(turn, chunk)
    assert capsys.readouterr().out == f"ORRISK_TOKEN {expected_turn} {b64(chunk)}\n"


def test_empty_piece_prints_nothing(capsys):
    serve._emit_token(1, "")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "turn, chunk, message",
    [
        ("1", "x", "Argument 'turn' has incorrect type (expected int, got str)"),
        (None, "x", "Argument 'turn' has incorrect type (expected int, got NoneType)"),
        (1, None, "Argument 'chunk' has incorrect type (expected str, got NoneType)"),
        (1, b"x", "Argument 'chunk' has incorrect type (expected str, got bytes)"),
    ],
)
def test_emit_token_argument_errors(capsys, turn, chunk, message):
    with pytest.raises(TypeError) as err:
        serve._emit_token(turn, chunk)
    assert str(err.value) == message
    assert capsys.readouterr().out == ""


def test_piece_that_is_not_utf8_raises(capsys):
    with pytest.raises(UnicodeEncodeError):
        serve._emit_token(1, "lone \ud800")
    assert capsys.readouterr().out == ""


def test_emit_prints_through_print_and_flushes(monkeypatch):
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *a, **kw: calls.append((a, kw)))
    serve._emit("ORRISK_SESSION_READY")
    serve._emit_token(2, "hi")
    assert calls == [
        (("ORRISK_SESSION_READY",), {"flush": True}),
        ((f"ORRISK_TOKEN 2 {b64('hi')}",), {"flush": True}),
    ]


def test_emit_takes_exactly_str():
    with pytest.raises(TypeError, match=r"Argument 'line' has incorrect type \(expected str, got int\)"):
        serve._emit(1)


def test_marker_text_and_emit_are_looked_up_at_each_use(monkeypatch):
    lines = []
    monkeypatch.setattr(serve, "TURN_TOKEN", "TOKEN→")
    monkeypatch.setattr(serve, "_emit", lines.append)
    serve._emit_token(5, "x")
    assert lines == [f"TOKEN→ 5 {b64('x')}"]


def test_constants():
    assert (serve.INPUT_PATH, serve.TURN_START, serve.TURN_TOKEN, serve.TURN_END) == (
        "/tmp/qz_session_input.jsonl",
        "ORRISK_TURN_START",
        "ORRISK_TOKEN",
        "ORRISK_TURN_END",
    )
    assert (serve.TURN_ERROR, serve.SESSION_READY, serve.HEARTBEAT, serve.STOP_LINE) == (
        "ORRISK_TURN_ERROR",
        "ORRISK_SESSION_READY",
        "ORRISK_HEARTBEAT",
        "__STOP__",
    )
    assert serve.HEARTBEAT_INTERVAL == 15.0 and type(serve.HEARTBEAT_INTERVAL) is float
