"""Reading the session input file and turning its lines into records."""
import io

import pytest

from kestrin import serve


@pytest.mark.parametrize(
    "line, record",
    [
        ("", None),
        (" \t\u3000 ", None),
        ("__STOP__", {"stop": True}),
        ("  __STOP__ \r", {"stop": True}),
        ("__stop__", {"text": "__stop__"}),
        ('"__STOP__"', {"text": "__STOP__"}),
        ('{"stop": false, "text": "hi", "turn": 3, "x": [1]}', {"stop": False, "text": "hi", "turn": 3, "x": [1]}),
        ('{"stop": 1}', {"stop": 1}),
        ("  hello   world  ", {"text": "hello   world"}),
        ("null", {"text": "None"}),
        ("true", {"text": "True"}),
        ("1.50", {"text": "1.5"}),
        ("NaN", {"text": "nan"}),
        ('""', {"text": ""}),
        ('[1, "a"]', {"text": "[1, 'a']"}),
        ("{not json", {"text": "{not json"}),
    ],
)
def test_parse_input(line, record):
    assert serve._parse_input(line) == record


@pytest.mark.parametrize(
    "line",
    ["[" * 100_000, "[" * 5000 + "]" * 5000, "9" * 5000, "-" + "1" * 10_000],
    ids=["unclosed-deep", "closed-deep", "long-int", "long-negative-int"],
)
def test_line_json_cannot_read_is_plain_text(line):
    # Nesting too deep or an integer too long must not end the session.
    assert serve._parse_input(line) == {"text": line}


def test_stop_line_is_read_at_each_use(monkeypatch):
    monkeypatch.setattr(serve, "STOP_LINE", "quit")
    assert serve._parse_input(" quit ") == {"stop": True}
    assert serve._parse_input("__STOP__") == {"text": "__STOP__"}


class Text(str):
    pass


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (b"x", "bytes"), (Text("x"), "Text")])
def test_parse_input_takes_exactly_str(value, type_name):
    with pytest.raises(TypeError) as err:
        serve._parse_input(value)
    assert str(err.value) == f"Argument 'line' has incorrect type (expected str, got {type_name})"


@pytest.fixture
def appended(tmp_path):
    """The input file opened for reading as the loop does, and a writer that appends to it."""
    path = tmp_path / "input.jsonl"
    path.write_bytes(b"")
    fh = open(path, "rb")

    def append(data):
        with open(path, "ab") as f:
            f.write(data)

    yield fh, append
    fh.close()


def test_line_is_taken_only_once_complete(appended):
    fh, append = appended
    append(b'{"text": "a"}\npart')
    assert serve._read_new_lines(fh) == ['{"text": "a"}']
    assert serve._read_new_lines(fh) == []
    append(b"ial\r\n")
    assert serve._read_new_lines(fh) == ["partial"]
    assert serve._read_new_lines(fh) == []


def test_character_split_across_writes(appended):
    fh, append = appended
    append("caf".encode() + "é".encode()[:1])
    assert serve._read_new_lines(fh) == []
    append("é".encode()[1:] + "€".encode()[:2])
    assert serve._read_new_lines(fh) == []
    append("€".encode()[2:] + b"\n")
    assert serve._read_new_lines(fh) == ["café€"]


@pytest.mark.parametrize(
    "data, lines",
    [
        (b"a\r\nb\n", ["a", "b"]),
        (b"a\rb\n", ["a", "b"]),  # a lone carriage return ends a line too
        (b"a\r\rb\r\n", ["a", "", "b"]),
        (b"a\rb", ["a"]),
        (b"a\r", []),  # may be the first half of a CRLF
        (b"\n\n", ["", ""]),
        (b"bad \xff\xc3 bytes\n", ["bad \ufffd\ufffd bytes"]),
    ],
)
def test_line_ends_and_bad_bytes(appended, data, lines):
    fh, append = appended
    append(data)
    assert serve._read_new_lines(fh) == lines


@pytest.mark.parametrize(
    "writes, polls",
    [
        ([b"x\r", b"\ny\n"], [[], ["x", "y"]]),  # CRLF split across two writes: one line end
        ([b"x\r", b"y\r\n"], [[], ["x", "y"]]),
        ([b"x\r", b"\r"], [[], ["x"]]),
        ([b"x\ry", b"z\r", b"\n"], [["x"], [], ["yz"]]),
    ],
)
def test_carriage_return_waits_for_the_next_byte(appended, writes, polls):
    fh, append = appended
    got = []
    for data in writes:
        append(data)
        got.append(serve._read_new_lines(fh))
    assert got == polls


def test_text_stream_is_read_the_same_way():
    fh = io.StringIO("one\ntwo\nthr")
    assert serve._read_new_lines(fh) == ["one", "two"]
    assert fh.tell() == len("one\ntwo\n")


def test_text_stream_keeping_carriage_returns():
    fh = io.StringIO("one\rtwo\r\nthree\r", newline="")
    assert serve._read_new_lines(fh) == ["one", "two"]
    assert fh.tell() == len("one\rtwo\r\n")  # "three\r" may still become "three\r\n"
    fh.seek(0, io.SEEK_END)
    fh.write("\n")
    fh.seek(len("one\rtwo\r\n"))
    assert serve._read_new_lines(fh) == ["three"]
