"""The serve loop, driven in-process by a scripted clock.

The stand-in for the `time` module moves its clock only when the loop sleeps
(or a handler moves it), and each sleep appends the next scripted chunk to
the input file, so every test is deterministic and instant.
"""
import base64
import json
import os
import pathlib

import pytest

from kestrin import serve


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


class ScriptedTime:
    def __init__(self, path, start=1000.0):
        self.now = start
        self.path = path
        self.chunks = []
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if len(self.sleeps) > 1000:
            raise RuntimeError("the loop did not end")
        self.now += seconds
        if self.chunks:
            chunk = self.chunks.pop(0)
            if callable(chunk):
                chunk(self.path)
                return
            if isinstance(chunk, str):
                chunk = chunk.encode("utf-8")
            with open(self.path, "ab") as f:
                f.write(chunk)


@pytest.fixture
def session(tmp_path, monkeypatch, capsys):
    """run(handler, *chunks, **kwargs) -> (result, printed lines); run.clock is the clock."""
    path = tmp_path / "input.jsonl"
    clock = ScriptedTime(path)
    monkeypatch.setattr(serve, "time", clock)

    def run(handler, *chunks, **kwargs):
        clock.chunks = list(chunks)
        kwargs.setdefault("input_path", str(path))
        kwargs.setdefault("poll_interval", 1.0)
        try:
            result = serve.serve_loop(handler, **kwargs)
        finally:
            run.lines = capsys.readouterr().out.splitlines()
        return result, run.lines

    run.path = path
    run.clock = clock
    return run


def record(**fields):
    return json.dumps(fields) + "\n"


def echo(prompt, history):
    yield "echo: "
    yield prompt


def turn_lines(turn, *pieces):
    return (
        [f"ORRISK_TURN_START {turn}"]
        + [f"ORRISK_TOKEN {turn} {b64(p)}" for p in pieces if p]
        + [f"ORRISK_TURN_END {turn}"]
    )


def test_turns_stream_tokens_and_keep_history(session):
    seen = []

    def handler(prompt, history):
        seen.append([dict(r) for r in history])
        yield "echo: "
        yield prompt

    history, lines = session(
        handler,
        record(text="héllo", turn=1) + "  plain   text  \n",
        record(text="again", turn="7"),
        "__STOP__\n",
    )
    assert lines == (
        ["ORRISK_SESSION_READY"]
        + turn_lines(1, "echo: ", "héllo")
        + turn_lines(0, "echo: ", "plain   text")
        + turn_lines(7, "echo: ", "again")
    )
    assert history == [
        {"role": "user", "content": "héllo"},
        {"role": "assistant", "content": "echo: héllo"},
        {"role": "user", "content": "plain   text"},
        {"role": "assistant", "content": "echo: plain   text"},
        {"role": "user", "content": "again"},
        {"role": "assistant", "content": "echo: again"},
    ]
    assert [list(r["content"] for r in h) for h in seen] == [
        [],
        ["héllo", "echo: héllo"],
        ["héllo", "echo: héllo", "plain   text", "echo: plain   text"],
    ]
    assert list(history[0]) == ["role", "content"]


def test_given_history_is_extended_in_place_after_the_handlers_own_records(session):
    history = [{"role": "system", "content": "be brief"}]

    def handler(prompt, hist):
        hist.append({"role": "note", "content": "added by handler"})
        return "ok"

    result, _ = session(handler, record(text="hi") + "__STOP__\n", history=history)
    assert result is history
    assert [r["role"] for r in history] == ["system", "note", "user", "assistant"]


def test_earlier_content_is_never_read(session):
    session.path.write_text("__STOP__\n" + record(text="old"))
    history, lines = session(echo, record(text="new") + "__STOP__\n")
    assert [h["content"] for h in history] == ["new", "echo: new"]


def test_input_file_emptied_while_served_is_read_again_from_its_start(session):
    # A writer that empties the file and starts again (as `: > file` does)
    # must not have its next records read from the middle.
    emptied = lambda path: os.truncate(path, 0)
    again = record(text="second prompt", turn=2) + record(text="third prompt here", turn=3)
    result, lines = session(echo, record(text="first", turn=1), emptied, again, "__STOP__\n")
    assert lines[1:] == (turn_lines(1, "echo: ", "first") + turn_lines(2, "echo: ", "second prompt")
                         + turn_lines(3, "echo: ", "third prompt here"))
    assert [r["content"] for r in result[::2]] == ["first", "second prompt", "third prompt here"]


def rewrite(content):
    """A writer that empties the file and writes `content` in one go, between two polls."""
    def write(path):
        with open(path, "wb") as f:
            f.write(content.encode("utf-8"))
    return write


def cut_and_append(keep, content):
    """A writer that cuts the file to its first `keep` bytes and appends `content`, between two polls."""
    def write(path):
        os.truncate(path, keep)
        with open(path, "ab") as f:
            f.write(content.encode("utf-8"))
    return write


FIRST = record(text="first", turn=1)
SECOND = record(text="second", turn=2)
LONG = record(text="a long record whose middle lies at the old place " * 2, turn=8)


@pytest.mark.parametrize(
    "start, chunks, served",
    [
        # emptied and written past the old place before the next poll: the
        # record across the old place is skipped, never served from its middle
        ("", [FIRST, rewrite(LONG + record(text="after", turn=9))], ["first", "after"]),
        # cut inside the second record, then written on past the old place
        ("", [FIRST + SECOND, cut_and_append(len(FIRST) + 5, LONG + record(text="after", turn=9))],
         ["first", "second", "after"]),
        # an unfinished last line when the session starts is not a record of its own
        ('{"text": "unfin', ['ished", "turn": 4}\n' + record(text="real", turn=5)], ["real"]),
        ("old\npartial", [" tail\n" + record(text="real", turn=5)], ["real"]),
        ("old\r", ["\n" + record(text="real", turn=5)], ["real"]),
    ],
    ids=["rewritten-past", "cut-inside-a-record", "unfinished-at-start", "unfinished-plain", "cr-at-start"],
)
def test_reading_resumes_only_at_a_line_start(session, start, chunks, served):
    session.path.write_text(start)
    result, lines = session(echo, *chunks, "__STOP__\n")
    assert [r["content"] for r in result[::2]] == served
    assert all(line.split()[0] in ("ORRISK_SESSION_READY", "ORRISK_TURN_START", "ORRISK_TOKEN", "ORRISK_TURN_END")
               for line in lines)


@pytest.mark.parametrize(
    "chunks, served",
    [
        # the writer ends its record with a lone CR and waits for the answer
        ([b'{"text": "hi"}\r'], ["hi"]),
        # its later LF is the second half of a CRLF: it ends nothing
        ([b'{"text": "hi"}\r', b"", b"", b'\n{"text": "two"}\r\n__STOP__\n'], ["hi", "two"]),
        # a CRLF split across two polls stays one line end
        ([b'{"text": "hi"}\r', b'\n{"text": "two"}\n__STOP__\n'], ["hi", "two"]),
        ([b'{"text": "hi"}\r{"text": "two"}\r', b"", b"", b'{"text": "three"}\r'], ["hi", "two", "three"]),
    ],
)
def test_lone_carriage_return_ends_a_record_once_the_writer_stops(session, chunks, served):
    result, lines = session(echo, *chunks, idle_timeout=6)
    assert [r["content"] for r in result[::2]] == served


def test_stop_drops_the_rest_of_its_poll(session):
    history, lines = session(echo, record(text="one") + "__STOP__\n" + record(text="two"))
    assert lines == ["ORRISK_SESSION_READY"] + turn_lines(0, "echo: ", "one")
    assert [h["content"] for h in history] == ["one", "echo: one"]


def test_split_character_and_bad_bytes_do_not_end_the_session(session):
    history, lines = session(
        lambda p: p,
        b'{"text": "caf\xc3',
        b'\xa9"}\nbad \xff byte\n',
        b"__STOP__\n",
    )
    assert [h["content"] for h in history if h["role"] == "user"] == ["café", "bad \ufffd byte"]


def boom(prompt, history):
    raise ValueError("boom: " + prompt)


def empty_error(prompt, history):
    raise ValueError()


def two_then_fail(prompt, history):
    yield "a"
    yield "b"
    raise RuntimeError("stream broke")


def generator_type_error(prompt, history):
    yield "a"
    raise TypeError("inside generator")


def bad_piece(prompt, history):
    yield "ok"
    yield "lone \ud800"


try:
    "lone \ud800".encode("utf-8")
except UnicodeEncodeError as e:
    NOT_UTF8 = str(e)


@pytest.mark.parametrize(
    "handler, line, expected, calls",
    [
        (boom, record(text="x", turn=2), ["ORRISK_TURN_START 2", f"ORRISK_TURN_ERROR 2 {b64('boom: x')}"], 1),
        (empty_error, record(text="x", turn=-1), ["ORRISK_TURN_START -1", "ORRISK_TURN_ERROR -1 "], 1),
        (
            two_then_fail,
            record(text="x", turn=4),
            ["ORRISK_TURN_START 4", f"ORRISK_TOKEN 4 {b64('a')}", f"ORRISK_TOKEN 4 {b64('b')}",
             f"ORRISK_TURN_ERROR 4 {b64('stream broke')}"],
            1,
        ),
        (
            generator_type_error,
            record(text="x"),
            ["ORRISK_TURN_START 0", f"ORRISK_TOKEN 0 {b64('a')}", f"ORRISK_TURN_ERROR 0 {b64('inside generator')}"],
            1,
        ),
        (
            echo,
            record(text=5, turn=3),
            ["ORRISK_TURN_START 3",
             f"ORRISK_TURN_ERROR 3 {b64('Argument ' + repr('prompt') + ' has incorrect type (expected str, got int)')}"],
            0,
        ),
        (
            bad_piece,
            record(text="x"),
            ["ORRISK_TURN_START 0", f"ORRISK_TOKEN 0 {b64('ok')}", f"ORRISK_TURN_ERROR 0 {b64(NOT_UTF8)}"],
            1,
        ),
    ],
    ids=["raises", "empty-text", "fails-mid-stream", "generator-type-error", "text-not-str", "piece-not-utf8"],
)
def test_failed_turn_reports_and_the_loop_goes_on(session, handler, line, expected, calls):
    seen = []

    def dispatch(prompt, history):
        seen.append(prompt)
        return "fine" if prompt == "next" else handler(prompt, history)

    history, lines = session(dispatch, line + record(text="next", turn=9) + "__STOP__\n")
    assert lines == ["ORRISK_SESSION_READY"] + expected + turn_lines(9, "fine")
    assert history == [{"role": "user", "content": "next"}, {"role": "assistant", "content": "fine"}]
    assert seen == ["x"] * calls + ["next"]  # no failure was retried


@pytest.mark.parametrize(
    "turn, message",
    [
        ("seven", "invalid literal for int() with base 10: 'seven'"),
        ("1.5", "invalid literal for int() with base 10: '1.5'"),
        (None, "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
        ([1], "int() argument must be a string, a bytes-like object or a real number, not 'list'"),
        (float("inf"), "cannot convert float infinity to integer"),
        (float("nan"), "cannot convert float NaN to integer"),
    ],
)
def test_unconvertible_turn_is_answered_and_the_loop_goes_on(session, turn, message):
    calls = []
    history, lines = session(
        lambda p: calls.append(p) or "ok",
        json.dumps({"text": "x", "turn": turn}) + "\n" + record(text="y", turn=1) + "__STOP__\n",
    )
    assert lines == ["ORRISK_SESSION_READY", f"ORRISK_TURN_ERROR 0 {b64(message)}"] + turn_lines(1, "ok")
    assert calls == ["y"]


@pytest.mark.parametrize(
    "response, pieces, answer",
    [
        ("", [], ""),
        (None, ["None"], "None"),
        (["a", 1], ["a", "1"], "a1"),
        (["", "x", ""], ["x"], "x"),
    ],
)
def test_handler_response_forms(session, response, pieces, answer):
    history, lines = session(lambda p, h: response, record(text="q") + "__STOP__\n")
    assert lines[1:] == turn_lines(0, *pieces)
    assert history[-1] == {"role": "assistant", "content": answer}


def test_one_parameter_handler(session):
    calls = []

    def handler(prompt):
        calls.append(prompt)
        return prompt[::-1]

    history, lines = session(handler, record(text="abc") + "__STOP__\n")
    assert lines[1:] == turn_lines(0, "cba")
    assert calls == ["abc"]


def test_skipped_records_do_not_postpone_the_idle_timeout(session):
    # The clock starts at 1000 and each sleep moves it by the poll interval (1 s).
    history, lines = session(
        echo,
        record(text="", turn=1) + record(turn=2) + record(text=None) + "\n  \n",
        record(text=0) + record(stop=False) + record(text=[]),
        idle_timeout=3,
    )
    assert history == [] and lines == ["ORRISK_SESSION_READY"]
    assert session.clock.now == 1004.0  # the first empty poll more than 3 s after the start


def test_idle_timeout_counts_from_the_end_of_the_last_turn(session):
    def slow(prompt, history):
        session.clock.now += 50
        return "done"

    history, lines = session(slow, record(text="x"), idle_timeout=2)
    # Prompt read at 1001, turn ends at 1051; polls find 0, 1 and 2 s of idle
    # time (2 is not past the time-out), and the poll at 1054 returns.
    assert session.clock.now == 1054.0
    assert lines == ["ORRISK_SESSION_READY"] + turn_lines(0, "done") + ["ORRISK_HEARTBEAT 1051"]


def test_heartbeats(session):
    def long_turn(prompt, history):
        session.clock.now += 40
        return "done"

    session.clock.now = 1000.5
    # Chunk i is appended by the sleep that moves the clock to 1001.5 + i.
    chunks = [b""] * 31 + [record(text="x")] + [b""] * 3 + [b"__STOP__\n"]
    history, lines = session(long_turn, *chunks)
    assert lines == [
        "ORRISK_SESSION_READY",
        "ORRISK_HEARTBEAT 1015",
        "ORRISK_HEARTBEAT 1030",
        *turn_lines(0, "done"),
        "ORRISK_HEARTBEAT 1072",  # the turn ran past the interval: due at once, after it
    ]


def test_heartbeat_interval_is_read_at_each_use(session, monkeypatch):
    monkeypatch.setattr(serve, "HEARTBEAT_INTERVAL", 2)
    history, lines = session(echo, b"", b"", b"", b"__STOP__\n")
    assert lines == ["ORRISK_SESSION_READY", "ORRISK_HEARTBEAT 1002"]


def fds_open_on(path):
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                fds.append(fd)
        except OSError:
            pass
    return fds


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_handler_ends_the_loop_and_closes_the_file(session, error):
    def handler(prompt, history):
        yield "a"
        raise error()

    with pytest.raises(error):
        session(handler, record(text="x"), "__STOP__\n")
    assert session.lines == ["ORRISK_SESSION_READY", "ORRISK_TURN_START 0", f"ORRISK_TOKEN 0 {b64('a')}"]
    assert fds_open_on(session.path) == []


def test_loop_failure_closes_the_file(session):
    with pytest.raises(RuntimeError, match="the loop did not end"):
        session(echo)
    assert fds_open_on(session.path) == []


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"idle_timeout": "5"}, TypeError, "Argument 'idle_timeout' has incorrect type (expected float, got str)"),
        ({"input_path": pathlib.Path("/tmp/x")}, TypeError,
         "Argument 'input_path' has incorrect type (expected str, got PosixPath)"),
        ({"input_path": None}, TypeError, "Argument 'input_path' has incorrect type (expected str, got NoneType)"),
        ({"poll_interval": "0.1"}, TypeError, "must be real number, not str"),
        ({"idle_timeout": 1, "bogus": 1}, TypeError, None),
    ],
)
def test_argument_errors_come_before_anything_else(session, kwargs, error, message):
    with pytest.raises(error) as err:
        session(echo, **kwargs)
    if message:
        assert str(err.value) == message
    assert session.lines == [] and session.clock.sleeps == []
    assert not session.path.exists()


def test_handler_is_required_and_alone_by_position(session):
    with pytest.raises(TypeError):
        serve.serve_loop()
    with pytest.raises(TypeError):
        serve.serve_loop(echo, [])
    assert serve.serve_loop.__doc__.startswith("serve_loop(handler")


def test_numbers_are_converted_on_entry(session):
    history, lines = session(echo, idle_timeout=True, poll_interval=2)
    assert session.clock.sleeps == [2.0] and type(session.clock.sleeps[0]) is float
    assert history == []


def test_history_that_is_not_a_list(session):
    history = ()
    with pytest.raises(TypeError) as err:
        session(echo, record(text="x") + "__STOP__\n", history=history)
    assert str(err.value) == "Expected list, got tuple"
    message = "Argument 'history' has incorrect type (expected list, got tuple)"
    assert session.lines == ["ORRISK_SESSION_READY", "ORRISK_TURN_START 0", f"ORRISK_TURN_ERROR 0 {b64(message)}"]


def test_symlink_at_the_input_path_is_refused(session, tmp_path):
    target = tmp_path / "victim.txt"
    target.write_text("secret\n")
    session.path.symlink_to(target)
    with pytest.raises(OSError, match="symbolic link") as err:
        session(echo)
    assert err.value.filename == str(session.path)
    assert session.lines == [] and target.read_text() == "secret\n"


def test_dangling_symlink_is_not_followed_to_create_a_file(session, tmp_path):
    target = tmp_path / "created-elsewhere"
    session.path.symlink_to(target)
    with pytest.raises(OSError, match="symbolic link"):
        session(echo)
    assert not target.exists()


def _fifo(path):
    os.mkfifo(path)


def _shared_file(path):
    path.write_text("")
    path.chmod(0o666)


def _foreign_file(path):
    path.write_text("")
    os.chown(path, 65534, 65534)


def _directory(path):
    path.mkdir()


@pytest.mark.timeout(20)  # a FIFO must not block the open
@pytest.mark.parametrize(
    "make, error, reason",
    [
        (_fifo, OSError, "not a regular file"),
        (_directory, IsADirectoryError, "it is a directory"),
        (_shared_file, PermissionError, "every user may write it"),
        pytest.param(_foreign_file, PermissionError, "it belongs to another user",
                     marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs to give a file away")),
    ],
    ids=["fifo", "directory", "world-writable", "other-owner"],
)
def test_input_path_others_could_write_is_refused_before_ready(session, make, error, reason):
    make(session.path)
    with pytest.raises(error) as err:
        session(echo, record(text="injected") + "\n")
    assert err.value.filename == str(session.path)
    assert str(err.value).endswith(f"Refusing the session input path: {reason}: {str(session.path)!r}")
    assert session.lines == []


def test_input_file_the_loop_creates_is_private(session):
    session(echo, "__STOP__\n")
    assert session.path.stat().st_mode & 0o777 == 0o600


def test_missing_directory_propagates(session, tmp_path):
    with pytest.raises(FileNotFoundError):
        session(echo, input_path=str(tmp_path / "no" / "such" / "file"))
    assert session.lines == []


def test_helpers_and_markers_are_looked_up_at_each_use(session, monkeypatch):
    emitted = []
    monkeypatch.setattr(serve, "_emit", emitted.append)
    monkeypatch.setattr(serve, "TURN_START", "BEGIN")
    monkeypatch.setattr(serve, "_parse_input", lambda line: {"text": line.upper(), "turn": 2})
    monkeypatch.setattr(serve, "_iter_response", lambda response: iter(["<", response, ">"]))
    history, lines = session(lambda p: p, "hi\n", "", idle_timeout=0.5)
    assert lines == []
    assert emitted == ["ORRISK_SESSION_READY", "BEGIN 2", f"ORRISK_TOKEN 2 {b64('<')}",
                       f"ORRISK_TOKEN 2 {b64('HI')}", f"ORRISK_TOKEN 2 {b64('>')}", "ORRISK_TURN_END 2"]
    assert history[-1] == {"role": "assistant", "content": "<HI>"}


def test_handler_prints_land_between_the_markers(session):
    def chatty(prompt, history):
        print("thinking")
        yield "a"
        print("still thinking")
        yield "b"

    history, lines = session(chatty, record(text="x") + "__STOP__\n")
    assert lines == ["ORRISK_SESSION_READY", "ORRISK_TURN_START 0", "thinking", f"ORRISK_TOKEN 0 {b64('a')}",
                     "still thinking", f"ORRISK_TOKEN 0 {b64('b')}", "ORRISK_TURN_END 0"]
