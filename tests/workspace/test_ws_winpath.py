"""Absolute Windows paths: detection and the warning block."""

import io
import logging

import pytest

ADVICE = ("   The VM is Linux and has no 'C:' drive. Use a relative path (auto-workspace mirrors your project root "
          "and chdirs into it), or map the directory explicitly with Upload(local=..., to='/data/...') and "
          "reference the POSIX target inside your function.")


@pytest.mark.parametrize("text,expected", [
    ("C:/x", True), ("C:\\x", True), ("c:\\", True), ("C:/", True), ("é:/x", True),
    ("C:", False), ("c:x", False), ("1:/x", False), ("ab:/x", False), (" C:/x", False), ("/abs", False),
])
def test_is_windows_absolute(ws, text, expected):
    assert ws._is_windows_absolute(text) is expected


def test_is_windows_absolute_needs_text(ws):
    with pytest.raises(TypeError):
        ws._is_windows_absolute(b"C:/x")


@pytest.mark.parametrize("source,expected", [
    ('a = "C:/Users/me/data.csv"\nb = "C:/Users/me/data.csv"', ["C:/Users/me/data.csv"]),
    ('x = "C:/a(b)"; y = "C:/~x"', []),
    ("open(C:/data)", []),
    ("'C:/mixed\"", ["C:/mixed"]),
    ('"C:\\\\Users\\\\x" "D:/y"', ["C:\\\\Users\\\\x", "D:/y"]),
    ('"C:/' + "a" * 257 + '"', []),
    ('"C:/' + "a" * 256 + '"', ["C:/" + "a" * 256]),
    ("", []),
])
def test_scan_string(ws, source, expected):
    assert ws._scan_string_for_win_paths(source) == expected


def load():
    return open("C:/data/x.csv")


def test_detect_from_all_sources(ws):
    U = ws.Upload
    found = ws.detect_windows_absolute_paths(
        func=load, args=("x", "C:/data", "C:/data", ["C:/data"]), kwargs={"out": "D:/results"},
        uploads=[U("a", to="C:/data"), U("b", to="C:/data"), U("c", to=None), U("d", to=""), U("e", to="/data"),
                 U("C:/proj", to="/proj")])
    assert found == [
        ("function source (load)", "C:/data/x.csv"),
        ("args[1]", "C:/data"),
        ("args[2]", "C:/data"),
        ("kwargs['out']", "D:/results"),
        ("Upload(to='C:/data')", "C:/data"),
    ]
    assert ws.detect_windows_absolute_paths(func=len) == []
    assert ws.detect_windows_absolute_paths() == []


def test_detect_argument_errors(ws):
    with pytest.raises(TypeError, match="Argument 'args'"):
        ws.detect_windows_absolute_paths(args=["C:/x"])
    with pytest.raises(TypeError, match="Argument 'kwargs'"):
        ws.detect_windows_absolute_paths(kwargs=[("a", "C:/x")])
    with pytest.raises(TypeError):
        ws.detect_windows_absolute_paths(uploads=[ws.Upload("x", to=5)])


def test_warning_block(ws, caplog, capsys):
    with caplog.at_level(logging.WARNING, logger="kestrin.workspace"):
        ws.warn_windows_absolute_paths([("Upload(to='C:/data')", "C:/data")])
    expected = "\n".join([
        "WARNING: Detected absolute Windows path(s) that will NOT resolve inside the Linux VM:",
        "   - C:/data   (from Upload(to='C:/data'))",
        ADVICE,
    ])
    assert capsys.readouterr().err == expected + "\n"
    (record,) = caplog.records
    assert record.msg == expected and record.args == ()


def test_warning_stream_failure_and_empty(ws, caplog, capsys):
    class Broken(io.StringIO):
        def write(self, s):
            raise OSError("closed")

    with caplog.at_level(logging.WARNING, logger="kestrin.workspace"):
        ws.warn_windows_absolute_paths([], stream=Broken())
        assert caplog.records == []
        ws.warn_windows_absolute_paths([("l", "C:/%s")], stream=Broken())
    assert len(caplog.records) == 1 and "C:/%s" in caplog.records[0].getMessage()
    sink = io.StringIO()
    ws.warn_windows_absolute_paths([("l", "C:/p")], stream=sink)
    assert sink.getvalue().startswith("WARNING: Detected") and capsys.readouterr().err == ""
    with pytest.raises(ValueError):
        ws.warn_windows_absolute_paths([("only-one",)], stream=sink)
    with pytest.raises(TypeError):
        ws.warn_windows_absolute_paths((("l", "C:/p"),))
