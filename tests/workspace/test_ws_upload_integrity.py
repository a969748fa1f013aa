"""A file that changes, or a process that ends, while its upload runs: the real store behind the fault proxy.

Whatever happens, every object the store keeps hashes to its key.
"""

import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tests.workspace.test_ws_transfer_bed import MiB, PART, part_puts, project, store_is_consistent


@pytest.fixture
def client(ws, bed):
    c = ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=10)
    yield c
    c.close()


def replace_by_rename(f):
    # Another file of the same size takes the name, with the old times.
    st = f.stat()
    new = f.with_name(f.name + ".new")
    new.write_bytes(os.urandom(st.st_size))
    os.utime(new, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.replace(new, f)


def edit_in_place(f):
    # Bytes of a later part rewritten, the times set back.
    st = f.stat()
    with open(f, "r+b") as fh:
        fh.seek(3 * PART + 10)
        fh.write(os.urandom(1000))
    os.utime(f, ns=(st.st_atime_ns, st.st_mtime_ns))


def assert_kept_and_resumed(ws, bed, client, built, journal, parts):
    """The ended process left its upload open with no abort; a resume here sends
    exactly the parts its journal lacks. Returns the journaled part numbers."""
    journaled = [json.loads(line)["part"] for line in journal.read_text().splitlines()[1:]]
    assert bed.service.calls("mp_abort") == [] and len(bed.service.open_uploads()) == 1
    bed.proxy.clear_rules()
    bed.proxy.clear_log()
    ws.upload_workspace("job-1", built, client)
    assert sorted(part_puts(bed)) == sorted(set(range(1, parts + 1)) - set(journaled))
    assert len(bed.service.calls("mp_create")) == 1 and not journal.exists()
    assert store_is_consistent(bed) == 3 and bed.service.open_uploads() == []
    return journaled

@pytest.mark.parametrize("depth", ["one part at a time", "full depth"])
@pytest.mark.parametrize("checksum", [False, True])
@pytest.mark.parametrize("change", [replace_by_rename, edit_in_place])
def test_file_changed_while_its_parts_are_read(ws, bed, client, tmp_path, monkeypatch, change, checksum, depth):
    if depth == "one part at a time":
        monkeypatch.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)
        monkeypatch.setattr(ws, "_PROACTIVE", False)
    root, built = project(ws, tmp_path, [6 * PART + 77])
    f = root / "f0.bin"
    original = f.read_bytes()
    sha = [m.sha256 for m in built.files if m.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART, checksum_parts=checksum)
    # Part 2 stalls on its way to the store; the file changes as it leaves.
    bed.proxy.add_rule(method="PUT", part=2, stall=1, times=1)
    real, changed = client._put_part_bytes, []

    def put(url, data, **kw):
        if "partNumber=2&" in url + "&" and not changed:
            change(f)
            changed.append(True)
        return real(url, data, **kw)

    client._put_part_bytes = put
    # Renamed over, the old file loses its name and its ctime moves: the bytes
    # read may no longer be one version of one file in either case.
    with pytest.raises(RuntimeError, match=f"^Local file {re.escape(str(f))} changed during upload$"):
        ws.upload_workspace("job-1", built, client)
    assert changed and len(bed.service.calls("mp_abort")) == 1 and bed.service.calls("mp_complete") == []
    assert not (ws._upload_journal_dir() / (sha + ".json")).exists()
    assert bed.service.open_uploads() == [] and store_is_consistent(bed) == 1
    assert original != f.read_bytes()


def test_small_file_changed_after_the_manifest_fails_at_once(ws, bed, client, tmp_path, waits):
    root, built = project(ws, tmp_path, [1000])
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    f = root / "f0.bin"
    f.write_bytes(os.urandom(1000))
    with pytest.raises(RuntimeError, match=f"^Local file {re.escape(str(f))} changed during upload$"):
        ws.upload_workspace("job-1", built, client)
    # Storage refused the bytes for their checksum: no renewal, no second PUT.
    sha = next(m.sha256 for m in built.files if m.size == 1000)
    puts = [e for e in bed.proxy.log if e.method == "PUT" and sha in e.path]
    assert [e.status for e in puts] == [400]
    assert len(bed.service.calls("presign")) == 1 and waits == []
    assert store_is_consistent(bed) <= 1


EDIT_THEN_UPLOAD_SCRIPT = textwrap.dedent("""
    import os, sys
    import kestrin.workspace as ws
    root, api_url, api_key, offset = sys.argv[1:5]
    built = ws.build_manifest(ws.Workspace(root=root))
    # 500 bytes of part 2 change after the manifest was made, before the part is
    # read; the file's times are put back.
    f = os.path.join(root, "f0.bin")
    st = os.stat(f)
    with open(f, "r+b") as fh:
        fh.seek(int(offset))
        fh.write(os.urandom(500))
    os.utime(f, ns=(st.st_atime_ns, st.st_mtime_ns))
    with ws.WorkspaceClient(api_url, api_key) as c:
        ws.upload_workspace("job-1", built, c)
""")


@pytest.mark.parametrize("identity", ["as journaled", "rewritten to the file's"])
@pytest.mark.parametrize("checksum", [False, True])
def test_resume_never_completes_parts_sent_from_other_bytes(ws, bed, client, tmp_path, checksum, identity):
    # Parts 1 and 2 are stored and journaled, part 2 from edited bytes; the process
    # is killed, the edit undone and the times put back, and the upload resumes
    # with the original manifest. Undoing the edit moved the file's ctime, so the
    # journal is not trusted; with its identity rewritten to the file's (where
    # ctime tells nothing), part 2's record still names other bytes than the
    # file's, so part 2 goes out again.
    root, built = project(ws, tmp_path, [6 * PART + 77])
    f = root / "f0.bin"
    original, st0 = f.read_bytes(), f.stat()
    sha = [m.sha256 for m in built.files if m.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART, checksum_parts=checksum)
    bed.service.set_upload_check(False)  # the stored objects are hashed here instead
    bed.proxy.add_rule(method="PUT", part=3, stall=60)
    journal = ws._upload_journal_dir() / (sha + ".json")
    env = dict(os.environ, ORRISK_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL="1", ORRISK_PROACTIVE="0")
    proc = subprocess.Popen([sys.executable, "-c", EDIT_THEN_UPLOAD_SCRIPT, str(root), bed.api_url, bed.api_key,
                             str(PART + 1000)], env=env)
    try:
        deadline = time.monotonic() + 60
        while not (journal.exists() and len(journal.read_text().splitlines()) == 3):  # header, parts 1-2
            assert time.monotonic() < deadline and proc.poll() is None, "the upload did not reach part 3"
            time.sleep(0.02)
    finally:
        proc.kill()
        proc.wait()
    assert original != f.read_bytes()
    with open(f, "r+b") as fh:
        fh.seek(PART + 1000)
        fh.write(original[PART + 1000:PART + 1500])
    os.utime(f, ns=(st0.st_atime_ns, st0.st_mtime_ns))
    if identity != "as journaled":
        lines = journal.read_text().splitlines()
        st = f.stat()
        header = dict(json.loads(lines[0]), inode=st.st_ino, ctime_ns=st.st_ctime_ns, mtime_ns=st.st_mtime_ns)
        journal.write_text("".join(l + "\n" for l in [json.dumps(header)] + lines[1:]))
    bed.proxy.clear_rules()
    bed.proxy.clear_log()
    ws.upload_workspace("job-1", built, client)
    assert store_is_consistent(bed) == 2 and bed.service.stored_blob(sha) == original
    if identity == "as journaled":
        assert len(bed.service.calls("mp_create")) == 2 and sorted(part_puts(bed)) == [1, 2, 3, 4, 5, 6, 7]
    else:
        assert len(bed.service.calls("mp_create")) == 1 and sorted(part_puts(bed)) == [2, 3, 4, 5, 6, 7]
        assert bed.service.open_uploads() == []
    assert not journal.exists()


EXIT_SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import kestrin.workspace as ws
    root, api_url, api_key, journal = sys.argv[1:5]
    built = ws.build_manifest(ws.Workspace(root=root))
    client = ws.WorkspaceClient(api_url, api_key)
    threading.Thread(target=ws.upload_workspace, args=("job-1", built, client), daemon=True).start()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if len(open(journal).read().splitlines()) >= 3:  # header, parts 1 and 2
                break
        except OSError:
            pass
        time.sleep(0.02)
    time.sleep(0.3)  # part 3 is stalled in the proxy; the main thread now ends
""")


def test_interpreter_exit_keeps_the_journal_and_sends_no_abort(ws, bed, client, tmp_path):
    root, built = project(ws, tmp_path, [6 * PART + 77, 100])
    sha = [m.sha256 for m in built.files if m.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    bed.proxy.add_rule(method="PUT", part=3, stall=2, times=1)
    journal = ws._upload_journal_dir() / (sha + ".json")
    env = dict(os.environ, ORRISK_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL="1", ORRISK_PROACTIVE="0")
    r = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(root), bed.api_url, bed.api_key, str(journal)],
                       env=env, capture_output=True, text=True, timeout=120)
    assert "Fatal Python error" not in r.stderr, r.stderr
    assert journal.exists(), r.stderr
    journaled = assert_kept_and_resumed(ws, bed, client, built, journal, parts=7)
    assert {1, 2} <= set(journaled)


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_unreadable_large_file_fails_before_any_request(ws, bed, client, tmp_path, kind):
    probe = tmp_path / "probe"
    probe.mkdir()
    size = probe.stat().st_size  # a directory of the file's size passes a check of the size alone
    if size < 2:
        pytest.skip("directories here have no size")
    root, built = project(ws, tmp_path, [size])
    bed.service.set_policy(True, threshold=size - 1, part_size=PART)
    f = root / "f0.bin"
    f.unlink()
    f.mkdir() if kind == "directory" else os.mkfifo(f)
    with pytest.raises(OSError) as ei:
        ws.upload_workspace("job-1", built, client)
    assert str(ei.value.filename) == str(f)
    assert bed.service.calls("mp_create") == [] and bed.service.calls("mp_abort") == []


def test_whole_file_edited_while_it_is_sent_is_refused(ws, bed, client, tmp_path):
    # Without the multipart policy the file is hashed, then sent: what goes out
    # must be what was hashed, or storage must refuse it.
    root, built = project(ws, tmp_path, [48 << 20])
    f = root / "f0.bin"
    sha = [m.sha256 for m in built.files if m.size > PART][0]
    # The body stops after 1 MiB for a while; the rest of the file changes then
    # (once the stall has begun, not after a time: on a loaded machine the
    # hashing before the send may still be running at any fixed moment).
    rule = bed.proxy.add_rule(method="PUT", path=sha, stall=1.5, stall_at="upload", stall_after=1 << 20, times=1)

    def edit():
        deadline = time.monotonic() + 60
        while not rule.fired and time.monotonic() < deadline:
            time.sleep(0.005)
        st = f.stat()
        with open(f, "r+b") as fh:
            fh.seek(40 << 20)
            fh.write(os.urandom(1000))
        os.utime(f, ns=(st.st_atime_ns, st.st_mtime_ns))

    timer = threading.Thread(target=edit)
    timer.start()
    try:
        with pytest.raises(RuntimeError, match=f"^Local file {re.escape(str(f))} changed during upload$"):
            ws.upload_workspace("job-1", built, client)
    finally:
        timer.join()
    # Refused by storage for its MD5, or ended by the client before its last
    # byte when the file's ctime moved; never retried.
    assert [e.status for e in bed.proxy.log if e.method == "PUT" and sha in e.path] in ([None], [400])
    assert bed.service.calls("uploads_complete") == [] and store_is_consistent(bed) <= 1


STALLED_EXIT_SCRIPT = textwrap.dedent("""
    import faulthandler, sys, threading, time
    import kestrin.workspace as ws
    root, api_url, api_key, journal = sys.argv[1:5]
    faulthandler.dump_traceback_later(90, exit=True)  # where it hangs, should it hang
    built = ws.build_manifest(ws.Workspace(root=root))
    client = ws.WorkspaceClient(api_url, api_key)
    threading.Thread(target=ws.upload_workspace, args=("job-1", built, client), daemon=True).start()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if len(open(journal).read().splitlines()) >= 3:  # header and two parts
                break
        except OSError:
            pass
        time.sleep(0.02)
    time.sleep(1.0)  # the other parts in flight are stalled in the proxy; the main thread now ends
    sys.exit(7)
""")


@pytest.mark.parametrize("stall_at", ["request", "reply", "upload"])
def test_interpreter_exit_ends_a_stalled_multipart_upload_promptly(ws, bed, client, tmp_path, stall_at):
    # Several parts in flight, all but the first two stalled for a minute (before
    # the proxy forwards them, before the reply, or part-way through the body):
    # the interpreter joins the upload's workers, which must neither wait out the
    # stall nor start further parts.
    root, built = project(ws, tmp_path, [12 * PART + 77, 100])
    sha = [m.sha256 for m in built.files if m.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    bed.proxy.add_rule(method="PUT", query="partNumber", nth=3, stall=60, stall_at=stall_at,
                       stall_after=MiB if stall_at == "upload" else 0)
    journal = ws._upload_journal_dir() / (sha + ".json")
    env = dict(os.environ, ORRISK_PROACTIVE="0")
    t0 = time.monotonic()
    r = subprocess.run([sys.executable, "-c", STALLED_EXIT_SCRIPT, str(root), bed.api_url, bed.api_key, str(journal)],
                       env=env, capture_output=True, text=True, timeout=120)
    took = time.monotonic() - t0
    assert "Fatal Python error" not in r.stderr and "Timeout" not in r.stderr, r.stderr
    assert r.returncode == 7, r.stderr
    assert took < 40, f"the process took {took:.1f} s to end"
    assert journal.exists(), r.stderr
    assert not [e for e in bed.proxy.log if e.method == "DELETE"]
    journaled = assert_kept_and_resumed(ws, bed, client, built, journal, parts=13)
    assert len(journaled) >= 2


def truncate_to_half(f):
    with open(f, "r+b") as fh:
        fh.truncate(f.stat().st_size // 2)


def append_bytes(f):
    with open(f, "ab") as fh:
        fh.write(os.urandom(1000))


WHOLE = 32 * MiB + 777  # far more than the socket buffers take in while the proxy stalls


@pytest.mark.parametrize("upload_path", ["presigned", "legacy"])
@pytest.mark.parametrize("change,stall_at", [
    (truncate_to_half, "upload"),  # the body is part-way out
    (append_bytes, "upload"),
    (truncate_to_half, "reply"),  # every byte went out; the store's reply is held back
    (append_bytes, "reply"),
])
def test_whole_file_truncated_or_grown_while_it_is_sent(ws, bed, client, tmp_path, waits, upload_path, change,
                                                        stall_at):
    # Presigned: the small-file tier of the multipart policy, with its checksum
    # header. Legacy: no multipart policy, the file hashed again and sent.
    root, built = project(ws, tmp_path, [WHOLE])
    f = root / "f0.bin"
    sha = next(m.sha256 for m in built.files if m.size == WHOLE)
    if upload_path == "presigned":
        bed.service.set_policy(True, threshold=2 * WHOLE, part_size=PART)
    rule = bed.proxy.add_rule(method="PUT", path=sha, stall=2, stall_at=stall_at,
                              stall_after=MiB if stall_at == "upload" else 0, times=1)

    def change_while_stalled():
        deadline = time.monotonic() + 60
        while not rule.fired and time.monotonic() < deadline:
            time.sleep(0.01)
        change(f)

    changer = threading.Thread(target=change_while_stalled)
    changer.start()
    try:
        with pytest.raises(RuntimeError, match=f"^Local file {re.escape(str(f))} changed during upload$") as ei:
            ws.upload_workspace("job-1", built, client)
    finally:
        changer.join()
    assert rule.fired == 1
    assert "changed during upload" not in str(ei.value.__context__)  # one error, not one wrapped in another
    # One request, not tried again as a transient failure; no completion.
    assert len([e for e in bed.proxy.log if e.method == "PUT" and sha in e.path]) == 1 and waits == []
    assert bed.service.calls("uploads_complete") == []
    assert store_is_consistent(bed) <= 2
