"""Unpacking a directory artifact next to hostile neighbours, against the stand-in service and the real
store through the fault proxy: whatever sits at a member's place, or takes a directory's place while the
archive is unpacked, never makes the download write outside the output directory, hang, or ignore Ctrl-C."""

import os
import stat
import sys
import threading
import time

import pytest

from tests.workspace.transfer_fakes import acks, listing, swap_when_read, zip_of

MiB = 1 << 20


@pytest.fixture
def client(ws, bed):
    with ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=30) as c:
        yield c


def offer_dir(bed, entries, name="d"):
    bed.service.add_artifact("job", name, zip_of(entries), extra={"is_directory": True})


MEMBERS = {"d/a.txt": b"member a", "d/sub/b.txt": b"member b", "d/sub/deep/c.txt": b"member c"}
UNPACKED = ["d", "d/a.txt", "d/sub", "d/sub/b.txt", "d/sub/deep", "d/sub/deep/c.txt"]
# A file member's place at the top of the artifact and below it; a directory's place likewise.
FILE_PLACES = {"top": "a.txt", "nested": "sub/b.txt"}
DIR_PLACES = {"top": "sub", "nested": "sub/deep"}


@pytest.fixture
def fifo_watchdog():
    """Opens, after a while, the reading end of every FIFO handed to it: a download stuck opening one for
    writing then goes on instead of hanging the test run. Reports whether it had to."""
    held, fired = [], []

    def release(paths):
        for p in paths:
            try:
                held.append(os.open(p, os.O_RDONLY | os.O_NONBLOCK))
                fired.append(p)
            except OSError:
                pass

    timers = []

    def watch(*paths):
        t = threading.Timer(5.0, release, (paths,))
        t.daemon = True
        t.start()
        timers.append(t)

    yield watch, fired
    for t in timers:
        t.cancel()
    for fd in held:
        os.close(fd)


@pytest.mark.parametrize("where", ["top", "nested"])
@pytest.mark.parametrize("kind", [
    "hard link to a file outside", "link to a file inside", "fifo",   # replaced by the member
    "link to a file outside", "directory", "file where a directory goes",  # refused; what sits there stays
])
def test_what_sits_at_a_members_place(ws, bed, client, tmp_path, fifo_watchdog, kind, where):
    out, outside = tmp_path / "out", tmp_path / "outside.bin"
    (out / "d/sub/deep").mkdir(parents=True)
    outside.write_bytes(b"precious")
    (out / "d/keep").write_bytes(b"kept")  # inside the artifact's directory, no member of it
    offer_dir(bed, MEMBERS)
    rel = (DIR_PLACES if kind == "file where a directory goes" else FILE_PLACES)[where]
    place = out / "d" / rel
    if place.is_dir():
        for p in sorted(place.rglob("*"), reverse=True):
            p.rmdir()
        place.rmdir()
    watch, waited = fifo_watchdog
    if kind == "hard link to a file outside":
        os.link(outside, place)
    elif kind == "link to a file inside":
        place.symlink_to(out / "d/keep")
    elif kind == "link to a file outside":
        place.symlink_to(outside)
    elif kind == "fifo":
        os.mkfifo(place)
        watch(place)
    elif kind == "directory":
        (place / "inner").mkdir(parents=True)
    else:
        place.write_bytes(b"planted")

    if kind in ("hard link to a file outside", "link to a file inside", "fifo"):
        assert ws.download_outputs("job", client, output_dir=out) == [out / "d"]
        assert waited == [], "the unpacking waited for a reader of the FIFO"
        assert not place.is_symlink() and stat.S_ISREG(place.lstat().st_mode)
        assert place.read_bytes() == MEMBERS["d/" + rel] and place.stat().st_nlink == 1
        assert listing(out) == sorted(UNPACKED + ["d/keep"])
        assert acks(bed, "job") == 1
    else:
        error = RuntimeError if kind == "link to a file outside" else OSError
        with pytest.raises(error):
            ws.download_outputs("job", client, output_dir=out)
        assert acks(bed, "job") == 0
        if kind == "link to a file outside":
            assert os.readlink(place) == str(outside)
        elif kind == "directory":
            assert listing(place) == ["inner"]
        else:
            assert place.read_bytes() == b"planted"
        # The archive is kept for the next call; nothing half-written is left behind.
        assert (out / "d.part").is_file()
        assert [p for p in listing(out) if ".kestrin-" in p] == []
    assert outside.read_bytes() == b"precious" and outside.stat().st_nlink == 1
    assert (out / "d/keep").read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "outside.bin"]


@pytest.mark.parametrize("big", ["d/big.bin", "d/sub/big.bin"], ids=["beside the directory", "inside it"])
def test_directory_swapped_for_a_link_while_unpacking_leads_nowhere_else(ws, bed, client, tmp_path, monkeypatch,
                                                                          big):
    # A plain directory planted where the archive puts members, renamed away and replaced by a link to
    # outside while an earlier member is being written: the later member "d/sub/x" must not follow it.
    out, outside = tmp_path / "out", tmp_path / "outside"
    (out / "d/sub").mkdir(parents=True)
    outside.mkdir()
    offer_dir(bed, [(big, os.urandom(2 * MiB)), ("d/sub/x", b"late")])

    def swap():
        (out / "d/sub").rename(out / "d/old")
        (out / "d/sub").symlink_to(outside)

    swap_when_read(monkeypatch, big, swap)
    if big == "d/sub/big.bin":
        # The directory was open when it was moved: its members follow it to its new place, inside.
        assert ws.download_outputs("job", client, output_dir=out) == [out / "d"]
        assert listing(out / "d/old") == ["big.bin", "x"] and (out / "d/old/x").read_bytes() == b"late"
        assert acks(bed, "job") == 1
    else:
        with pytest.raises(RuntimeError, match="Unsafe output zip entry: d/sub/x"):
            ws.download_outputs("job", client, output_dir=out)
        assert acks(bed, "job") == 0
    assert list(outside.iterdir()) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "outside"]


_UNPACK_WITH_A_FIFO = """
import sys, threading, time, zipfile
from pathlib import Path
import kestrin.workspace as ws

api_url, api_key, out, marker, how = sys.argv[1:6]
real_read = zipfile.ZipExtFile.read

def slow_read(self, *a):
    # The large member comes slowly, so the signal finds the unpacking under way.
    if self.name == "d/big.bin":
        Path(marker).touch()
        time.sleep(0.1)
    return real_read(self, *a)

zipfile.ZipExtFile.read = slow_read
client = ws.WorkspaceClient(api_url, api_key)
if how == "ctrl-c":
    ws.download_outputs("job", client, output_dir=Path(out))
else:
    threading.Thread(target=ws.download_outputs, args=("job", client), kwargs={"output_dir": Path(out)},
                     daemon=True).start()
    while not Path(marker).exists():
        time.sleep(0.02)
    time.sleep(0.3)  # the main thread ends while the member is being written
"""


@pytest.mark.parametrize("how", ["ctrl-c", "exit"])
def test_unpacking_ends_promptly_with_a_fifo_at_a_members_place(ws, bed, tmp_path, how):
    import signal
    import subprocess

    out = tmp_path / "out"
    (out / "d").mkdir(parents=True)
    os.mkfifo(out / "d/p")  # a member's place, after the large member
    offer_dir(bed, [("d/big.bin", bytes(64 * MiB)), ("d/p", b"p")])
    marker = tmp_path / "unpacking"
    child = subprocess.Popen([sys.executable, "-c", _UNPACK_WITH_A_FIFO, bed.api_url, bed.api_key, str(out),
                              str(marker), how], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not marker.exists():
            assert time.monotonic() < deadline and child.poll() is None, child.stderr.read()
            time.sleep(0.02)
        time.sleep(0.3)
        t0 = time.monotonic()
        if how == "ctrl-c":
            child.send_signal(signal.SIGINT)
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the unpacking still runs 30 s after {how}")
        took = time.monotonic() - t0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    err = child.stderr.read().decode()
    assert "Fatal Python error" not in err, err
    if how == "ctrl-c":
        assert "KeyboardInterrupt" in err, err
    assert took < 10, f"the process took {took:.1f} s to end"
    assert stat.S_ISFIFO((out / "d/p").lstat().st_mode)  # never reached, never opened
    assert [p for p in listing(out) if ".kestrin-" in p] == []
    assert acks(bed, "job") == 0
