"""Whatever stands at an upload journal's name, put there before the upload or
while it runs: only a journal the upload wrote itself is read or written to,
nothing outside the journal directory changes, and the upload completes with
the right bytes. The real store behind the fault proxy."""

import json
import os
import stat
import threading
import time

import pytest

from tests.workspace.test_ws_transfer_bed import PART, part_puts, project, store_is_consistent

KINDS = ["fifo", "symlink", "dangling symlink", "hard link", "directory"]
OUTSIDE_BYTES = b"someone else's file\n"


@pytest.fixture
def client(ws, bed):
    c = ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=10)
    yield c
    c.close()


def plant(kind, journal, outside):
    if kind == "fifo":
        os.mkfifo(journal)
    elif kind == "symlink":
        os.symlink(outside, journal)
    elif kind == "dangling symlink":
        os.symlink(outside.with_name("never-made"), journal)
    elif kind == "hard link":
        os.link(outside, journal)
    else:
        os.mkdir(journal)


def own_journal_lines(journal):
    """The journal's lines while a regular file of one link stands at its name, else None."""
    try:
        fd = os.open(journal, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_nlink != 1:
            return None
        return os.read(fd, 1 << 20).decode().splitlines()
    finally:
        os.close(fd)


def unblock(path):
    """Lets an open of a FIFO that waits for its other end go on."""
    try:
        os.close(os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_NOFOLLOW))
    except OSError:
        pass


@pytest.mark.parametrize("when", ["before the upload", "after the header"])
@pytest.mark.parametrize("kind", KINDS)
def test_what_stands_at_the_journal_name(ws, bed, client, tmp_path, monkeypatch, kind, when):
    # One part at a time, part 2 held back: the journal has its header and part
    # 1 while part 2 is in flight, and parts 2-4 are journaled after that.
    monkeypatch.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)
    monkeypatch.setattr(ws, "_PROACTIVE", False)
    root, built = project(ws, tmp_path, [3 * PART + 77])
    f = root / "f0.bin"
    sha = [m.sha256 for m in built.files if m.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    bed.proxy.add_rule(method="PUT", part=2, stall=2, times=1)
    journal = ws._upload_journal_dir() / (sha + ".json")
    outside = tmp_path / "outside.txt"
    outside.write_bytes(OUTSIDE_BYTES)
    if when == "before the upload":
        plant(kind, journal, outside)

    outcome = []

    def run():
        try:
            outcome.append(ws.upload_workspace("job-1", built, client))
        except BaseException as exc:  # noqa: BLE001 - checked below
            outcome.append(exc)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    seen = None
    deadline = time.monotonic() + 90  # a generous bound on the whole upload
    while t.is_alive() and time.monotonic() < deadline:
        lines = own_journal_lines(journal)
        if lines and len(lines) >= 2:  # the header and part 1, while part 2 is held
            seen = lines
            break
        time.sleep(0.01)
    if when == "after the header" and seen is not None:
        journal.unlink()
        plant(kind, journal, outside)
    t.join(max(1.0, deadline - time.monotonic()))
    if t.is_alive():
        unblock(journal)
        t.join(10)
        pytest.fail("the upload waited on what stands at the journal's name")

    assert len(outcome) == 1 and not isinstance(outcome[0], BaseException), outcome
    assert outside.read_bytes() == OUTSIDE_BYTES
    assert not outside.with_name("never-made").exists()
    # A journal of the upload's own replaced whatever stood there; it never
    # named an upload to resume.
    assert seen is not None or (kind == "directory" and when == "before the upload")
    if seen is not None:
        assert json.loads(seen[0])["part_size"] == PART and json.loads(seen[1])["part"] == 1
    assert len(bed.service.calls("mp_create")) == 1 and sorted(part_puts(bed)) == [1, 2, 3, 4]
    assert bed.service.stored_blob(sha) == f.read_bytes()
    assert store_is_consistent(bed) == 2 and bed.service.open_uploads() == []
    if kind != "directory":
        assert not os.path.lexists(journal)
