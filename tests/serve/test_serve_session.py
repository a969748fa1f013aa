"""A whole session: the loop in its own process, a writer appending records
and a reader parsing the marker lines."""
import base64
import json
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

LAUNCHER = pathlib.Path(__file__).with_name("serve_launcher.py")


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


class Session:
    def __init__(self, tmp_path, speed=100.0, idle_timeout=600.0, poll_interval=0.01):
        self.path = tmp_path / "session_input.jsonl"
        self.proc = subprocess.Popen(
            [sys.executable, str(LAUNCHER), str(self.path), str(speed), str(idle_timeout), str(poll_interval)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=tmp_path,
        )
        self.lines = queue.Queue()
        self.heartbeats = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8").rstrip("\n"))
        self.lines.put(None)

    def write(self, data):
        with open(self.path, "ab") as f:
            f.write(data)

    def until(self, last, timeout=30):
        """The lines read up to and including the first that starts with `last`, heartbeats left out."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if line is None:
                raise AssertionError(f"output ended before {last!r}; got {got}")
            if line.startswith("ORRISK_HEARTBEAT"):
                self.heartbeats.append(line)
                continue
            got.append(line)
            if line.startswith(last):
                return got

    def rest(self):
        """Every line still to come until the output ends."""
        lines = []
        while (line := self.lines.get(timeout=30)) is not None:
            (self.heartbeats if line.startswith("ORRISK_HEARTBEAT") else lines).append(line)
        return lines


@pytest.fixture
def session(tmp_path):
    s = Session(tmp_path)
    yield s
    if s.proc.poll() is None:
        s.proc.kill()
    s.proc.wait()


def test_session_end_to_end(session):
    assert session.until("ORRISK_SESSION_READY") == ["ORRISK_SESSION_READY"]

    session.write(b'{"text": "hello", "turn": 1}\n')
    assert session.until("ORRISK_TURN_END") == [
        "ORRISK_TURN_START 1",
        "handler sees 0 records",
        f"ORRISK_TOKEN 1 {b64('you said: ')}",
        f"ORRISK_TOKEN 1 {b64('hello')}",
        "ORRISK_TURN_END 1",
    ]

    session.write(b"  just some text  \n")
    assert session.until("ORRISK_TURN_END") == [
        "ORRISK_TURN_START 0",
        "handler sees 2 records",
        f"ORRISK_TOKEN 0 {b64('you said: ')}",
        f"ORRISK_TOKEN 0 {b64('just some text')}",
        "ORRISK_TURN_END 0",
    ]

    session.write(b'{"text": "boom", "turn": 3}\n')
    assert session.until("ORRISK_TURN_ERROR") == ["ORRISK_TURN_START 3", f"ORRISK_TURN_ERROR 3 {b64('the handler failed')}"]

    # A character split across two writes, with the loop polling in between.
    data = '{"text": "naïve €", "turn": 4}\n'.encode("utf-8")
    cut = data.index("€".encode("utf-8")) + 1
    session.write(data[:cut])
    time.sleep(0.3)
    session.write(data[cut:])
    assert session.until("ORRISK_TURN_END") == [
        "ORRISK_TURN_START 4",
        "handler sees 4 records",
        f"ORRISK_TOKEN 4 {b64('you said: ')}",
        f"ORRISK_TOKEN 4 {b64('naïve €')}",
        "ORRISK_TURN_END 4",
    ]

    session.write(b'{"text": "hello", "turn": "five"}\n')
    assert session.until("ORRISK_TURN_ERROR") == [
        f"ORRISK_TURN_ERROR 0 {b64(chr(39).join(['invalid literal for int() with base 10: ', 'five', '']))}"
    ]

    # The session clock runs 100 times faster: idle, heartbeats come at once.
    time.sleep(0.5)
    session.write(b"__STOP__\n")
    assert session.proc.wait(timeout=30) == 0
    assert session.rest() == []
    assert len(session.heartbeats) >= 2
    seconds = [int(line.split()[1]) for line in session.heartbeats]
    assert seconds == sorted(seconds) and all(b - a >= 15 for a, b in zip(seconds, seconds[1:]))

    history = json.loads(session.proc.stderr.read())
    assert [h["content"] for h in history if h["role"] == "user"] == ["hello", "just some text", "naïve €"]


def test_session_ends_after_idle_timeout(tmp_path):
    s = Session(tmp_path, speed=1.0, idle_timeout=0.3, poll_interval=0.02)
    try:
        assert s.proc.wait(timeout=30) == 0
        assert s.rest() == ["ORRISK_SESSION_READY"]
        assert json.loads(s.proc.stderr.read()) == []
    finally:
        if s.proc.poll() is None:
            s.proc.kill()


def test_ctrl_c_during_the_idle_sleep_ends_the_session(tmp_path):
    s = Session(tmp_path, speed=1.0, idle_timeout=600.0, poll_interval=5.0)
    try:
        assert s.until("ORRISK_SESSION_READY") == ["ORRISK_SESSION_READY"]
        time.sleep(0.2)  # well inside the first 5 s sleep
        s.proc.send_signal(signal.SIGINT)
        assert s.proc.wait(timeout=3) != 0
        assert "KeyboardInterrupt" in s.proc.stderr.read().decode()
    finally:
        if s.proc.poll() is None:
            s.proc.kill()
