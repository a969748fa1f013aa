"""Resuming from a journal left by a process that ended mid-upload, when the journal is not what this
code would have written (a record's ETag names other bytes stored for its part) or is no longer trusted
(the file changed since): the object stored is the file's bytes and no upload stays open in the store.
The real store behind the fault proxy; every object in it is hashed against its key."""

import base64
import hashlib
import json
import os
import subprocess
import sys

import pytest

from tests.workspace.test_ws_transfer_bed import PART, part_puts, project, store_is_consistent
from tests.workspace.test_ws_upload_integrity import EXIT_SCRIPT


@pytest.fixture
def client(ws, bed):
    c = ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=10)
    yield c
    c.close()


def left_journal(ws, bed, tmp_path, checksum):
    """A project of one 7-part file whose upload a process left open with parts 1 and 2 journaled."""
    root, built = project(ws, tmp_path, [6 * PART + 77])
    sha = [m.sha256 for m in built.files if m.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART, checksum_parts=checksum)
    bed.proxy.add_rule(method="PUT", part=3, stall=2, times=1)
    journal = ws._upload_journal_dir() / (sha + ".json")
    env = dict(os.environ, ORRISK_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL="1", ORRISK_PROACTIVE="0")
    r = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(root), bed.api_url, bed.api_key, str(journal)],
                       env=env, capture_output=True, text=True, timeout=120)
    assert journal.exists(), r.stderr
    lines = [json.loads(line) for line in journal.read_text().splitlines()]
    assert [rec["part"] for rec in lines[1:]][:2] == [1, 2] and len(bed.service.open_uploads()) == 1
    bed.proxy.clear_rules()
    bed.proxy.clear_log()
    return root / "f0.bin", built, sha, journal, lines


@pytest.mark.parametrize("checksum, spelled", [(False, str.lower), (True, str.lower), (False, str.upper)],
                         ids=["md5", "checksum", "md5 upper-case etag"])
def test_a_record_whose_etag_names_other_bytes_is_sent_again(ws, bed, client, tmp_path, checksum, spelled):
    # Other bytes are stored as part 1 of the open upload, and part 1's record names their ETag (as the
    # store spells it, or upper-case) while its md5 (and checksum) still name the file's bytes: part 1
    # counts as not sent.
    f, built, sha, journal, lines = left_journal(ws, bed, tmp_path, checksum)
    bed.service.set_upload_check(False)  # the stored objects are hashed here instead
    other = os.urandom(PART)
    extra = {"ChecksumAlgorithm": "SHA256"} if checksum else {}
    stored = bed.store.client().upload_part(Bucket=bed.store.bucket, Key=bed.service.blob_key(sha),
                                            UploadId=lines[0]["upload_id"], PartNumber=1, Body=other, **extra)
    assert stored["ETag"].strip('"') == hashlib.md5(other).hexdigest()
    first = f.read_bytes()[:PART]
    assert lines[1]["md5"] == hashlib.md5(first).hexdigest()
    if checksum:
        assert lines[1]["checksum"] == base64.b64encode(hashlib.sha256(first).digest()).decode()
    lines[1]["etag"] = spelled(stored["ETag"].strip('"'))
    journal.write_text("".join(json.dumps(rec) + "\n" for rec in lines))

    ws.upload_workspace("job-1", built, client)
    assert bed.service.stored_blob(sha) == f.read_bytes()
    assert store_is_consistent(bed) == 2
    assert 1 in part_puts(bed) and 2 not in part_puts(bed)
    assert len(bed.service.calls("mp_create")) == 1 and bed.service.open_uploads() == []
    assert not journal.exists()


@pytest.mark.parametrize("change", ["ctime moved", "file replaced by a copy"])
def test_a_discarded_journal_leaves_no_open_upload(ws, bed, client, tmp_path, change):
    # The file is no longer the one the journal was written for: its upload is aborted, a fresh one sends
    # every part, and the store keeps no open upload.
    f, built, sha, journal, lines = left_journal(ws, bed, tmp_path, False)
    st = f.stat()
    if change == "ctime moved":
        os.chmod(f, st.st_mode)
    else:
        copy = f.with_name("copy")
        copy.write_bytes(f.read_bytes())
        os.utime(copy, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.replace(copy, f)
    ws.upload_workspace("job-1", built, client)
    assert [c.json.get("upload_id") for c in bed.service.calls("mp_abort")] == [lines[0]["upload_id"]]
    assert len(bed.service.calls("mp_create")) == 2 and sorted(part_puts(bed)) == [1, 2, 3, 4, 5, 6, 7]
    assert bed.service.stored_blob(sha) == f.read_bytes()
    assert store_is_consistent(bed) == 2 and bed.service.open_uploads() == []
    assert not journal.exists()
