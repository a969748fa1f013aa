"""Uploads against the real store, through the fault proxy, with the stand-in service.

After every scenario each object in the store must hash to its key: a wrong
blob is never stored, whatever the fault.
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import httpx
import pytest

MiB = 1 << 20
PART = 5 * MiB  # the store's smallest non-last part


@pytest.fixture
def client(ws, bed):
    # The client's own time limit: the stand-in service answers from this
    # test's process, and some of its replies take time that grows with the
    # upload (uploads/complete reads back and hashes every blob from the
    # store: some 10 s for two thousand files on two loaded cores). No test
    # here waits for this limit to pass; those that need a short one make a
    # client of their own.
    c = ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=60)
    yield c
    c.close()


def store_is_consistent(bed):
    s3 = bed.store.client()
    prefix = bed.service.blob_key("")
    listed = [obj for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bed.store.bucket, Prefix=prefix)
              for obj in page.get("Contents", [])]
    for obj in listed:
        body = s3.get_object(Bucket=bed.store.bucket, Key=obj["Key"])["Body"].read()
        assert hashlib.sha256(body).hexdigest() == obj["Key"][len(prefix):], obj["Key"]
    return len(listed)


def project(ws, tmp_path, sizes, name="proj"):
    root = tmp_path / name
    root.mkdir()
    (root / "pyproject.toml").write_text("[project]\nname = 'demo'\n")
    for i, size in enumerate(sizes):
        (root / f"f{i}.bin").write_bytes(os.urandom(size))
    return root, ws.build_manifest(ws.Workspace(root=str(root)))


def part_puts(bed):
    return [e.part for e in bed.proxy.log if e.method == "PUT" and e.part is not None]


def upload_one_large(ws, bed, client, tmp_path, size=3 * PART + 1234, checksum=True):
    root, built = project(ws, tmp_path, [size])
    bed.service.set_policy(True, threshold=PART, part_size=PART, checksum_parts=checksum)
    return built, ws.upload_workspace("job-1", built, client)


# ---------------------------------------------------------------------------
# Transient faults end in success with the documented waits
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("rule,expected_waits", [
    (dict(status=503, times=3), [0, 1, 2]),
    (dict(status=500, times=1), [0]),
    (dict(status=429, times=2), [0, 1]),
    (dict(reset="upload", reset_after=MiB, times=1), [0]),
    (dict(stall=6, stall_at="reply", times=1), [0]),
    (dict(etag='"%s"' % ("0" * 32), times=1), [0]),
])
@pytest.mark.parametrize("checksum", [False, True])
def test_part_faults_are_retried(ws, bed, tmp_path, waits, rule, expected_waits, checksum):
    # Only the stalled reply is to outlast the client's time limit: on a
    # loaded machine a short one also ends other parts' requests, each one
    # more retry than the fault's.
    c = ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=3 if "stall" in rule else 20)
    bed.proxy.add_rule(method="PUT", part=2, **rule)
    built, reply = upload_one_large(ws, bed, c, tmp_path, checksum=checksum)
    c.close()
    assert reply["status"] == "uploaded" and waits == expected_waits
    assert part_puts(bed).count(2) == 1 + len(expected_waits)
    assert store_is_consistent(bed) == 2 and bed.service.open_uploads() == []


@pytest.mark.parametrize("rule,expected_waits", [
    (dict(status=503, times=2), [0, 1]),
    (dict(reset="upload", reset_after=10, times=1), [0]),
])
@pytest.mark.parametrize("multipart", [False, True])
def test_small_file_faults_are_retried(ws, bed, client, tmp_path, waits, rule, expected_waits, multipart):
    root, built = project(ws, tmp_path, [300_000])
    if multipart:
        bed.service.set_policy(True, threshold=PART, part_size=PART)
    bed.proxy.add_rule(method="PUT", path=r"blobs/[0-9a-f]{64}$", nth=2, **rule)
    ws.upload_workspace("job-1", built, client)
    assert waits == expected_waits and store_is_consistent(bed) == 2


def test_five_failures_abort_and_drop_the_journal(ws, bed, client, tmp_path, waits):
    bed.proxy.add_rule(method="PUT", part=2, status=503)
    with pytest.raises(httpx.HTTPStatusError) as ei:
        upload_one_large(ws, bed, client, tmp_path)
    assert ei.value.response.status_code == 503 and waits == [0, 1, 2, 3]
    assert part_puts(bed).count(2) == 5
    assert len(bed.service.calls("mp_abort")) == 1 and bed.service.open_uploads() == []
    assert list(ws._upload_journal_dir().iterdir()) == []
    assert bed.service.calls("uploads_complete") == [] and store_is_consistent(bed) == 1
    assert "X-Amz-Signature" not in str(ei.value)


def test_etag_rewritten_always_fails(ws, bed, client, tmp_path, waits):
    bed.proxy.add_rule(method="PUT", part=3, etag='"%s"' % ("f" * 32))
    with pytest.raises(RuntimeError, match=r"^Part ETag f{32} != md5"):
        upload_one_large(ws, bed, client, tmp_path)
    assert len(waits) == 4 and len(bed.service.calls("mp_abort")) == 1 and store_is_consistent(bed) == 1


def test_etag_dropped_once_is_retried(ws, bed, client, tmp_path, waits):
    bed.proxy.add_rule(method="PUT", part=1, drop_etag=True, times=1)
    upload_one_large(ws, bed, client, tmp_path)
    assert waits == [0] and store_is_consistent(bed) == 2


# ---------------------------------------------------------------------------
# Expired URLs
# ---------------------------------------------------------------------------

def test_really_expired_url_is_renewed(ws, bed, client, tmp_path, waits):
    bed.service.set_url_expiry(1)
    bed.proxy.add_rule(method="PUT", part=2, stall=2.5, times=1)  # the URL expires on its way
    upload_one_large(ws, bed, client, tmp_path)
    statuses = [e.status for e in bed.proxy.log if e.part == 2]
    assert waits == [] and statuses[0] == 403 and statuses[-1] == 200
    # On a busy machine other parts may outlive their second too; each renews its own URL.
    assert len(bed.service.calls("mp_presign_parts")) >= 2 and store_is_consistent(bed) == 2


def test_small_file_expired_url_is_renewed(ws, bed, client, tmp_path, waits):
    root, built = project(ws, tmp_path, [1000])
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    bed.proxy.add_rule(method="PUT", expired=True, times=1)
    ws.upload_workspace("job-1", built, client)
    assert waits == [] and len(bed.service.calls("presign")) == 2 and store_is_consistent(bed) == 2


def test_five_expiries_raise(ws, bed, client, tmp_path, waits):
    bed.proxy.add_rule(method="PUT", part=2, expired=True)
    with pytest.raises(httpx.HTTPStatusError) as ei:
        upload_one_large(ws, bed, client, tmp_path)
    assert ei.value.response.status_code == 403 and waits == []
    assert part_puts(bed).count(2) == 5 and len(bed.service.calls("mp_abort")) == 1
    assert store_is_consistent(bed) == 1


# ---------------------------------------------------------------------------
# Interrupted, aborted and resumed uploads
# ---------------------------------------------------------------------------

KILL_SCRIPT = textwrap.dedent("""
    import sys
    import kestrin.workspace as ws
    root, api_url, api_key = sys.argv[1:4]
    built = ws.build_manifest(ws.Workspace(root=root))
    with ws.WorkspaceClient(api_url, api_key) as c:
        ws.upload_workspace("job-1", built, c)
""")


def test_sigkill_then_resume_sends_only_unfinished_parts(ws, bed, client, tmp_path, monkeypatch):
    root, built = project(ws, tmp_path, [6 * PART + 77])
    sha = [f.sha256 for f in built.files if f.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART, checksum_parts=True)
    bed.proxy.add_rule(method="PUT", part=4, stall=60)
    env = dict(os.environ, ORRISK_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL="1", ORRISK_PROACTIVE="0")
    proc = subprocess.Popen([sys.executable, "-c", KILL_SCRIPT, str(root), bed.api_url, bed.api_key], env=env)
    journal = ws._upload_journal_dir() / (sha + ".json")
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if journal.exists() and len(journal.read_text().splitlines()) == 4:  # header and parts 1-3
                break
            time.sleep(0.05)
        else:
            pytest.fail("the upload did not reach part 4")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    bed.proxy.clear_rules()
    bed.proxy.clear_log()
    ws.upload_workspace("job-1", built, client)
    assert sorted(part_puts(bed)) == [4, 5, 6, 7]
    assert len(bed.service.calls("mp_create")) == 1 and not journal.exists()
    assert store_is_consistent(bed) == 2 and bed.service.open_uploads() == []


def test_ctrl_c_stops_promptly_keeps_the_journal_and_sends_no_abort(ws, bed, client, tmp_path):
    root, built = project(ws, tmp_path, [6 * PART + 77, 100, 200, 300])
    sha = [f.sha256 for f in built.files if f.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    # Part 4 hangs for a while; the interrupted process ends once that one
    # request is over, without retrying anything.
    bed.proxy.add_rule(method="PUT", part=4, stall=5)
    env = dict(os.environ, ORRISK_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL="1", ORRISK_PROACTIVE="0")
    proc = subprocess.Popen([sys.executable, "-c", KILL_SCRIPT, str(root), bed.api_url, bed.api_key], env=env,
                            stderr=subprocess.PIPE, text=True)
    journal = ws._upload_journal_dir() / (sha + ".json")
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (journal.exists() and len(journal.read_text().splitlines()) == 4):
            time.sleep(0.05)
        time.sleep(0.3)  # part 4 is now stalled in the proxy
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode != 0 and "KeyboardInterrupt" in err
    assert [json.loads(l)["part"] for l in journal.read_text().splitlines()[1:]] == [1, 2, 3]
    assert bed.service.calls("mp_abort") == [] and len(bed.service.open_uploads()) == 1
    assert part_puts(bed) == [1, 2, 3, 4]
    bed.proxy.clear_rules()
    bed.proxy.clear_log()
    ws.upload_workspace("job-1", built, client)
    assert sorted(part_puts(bed)) == [4, 5, 6, 7] and store_is_consistent(bed) == 5


def test_upload_aborted_behind_our_back(ws, bed, client, tmp_path, monkeypatch):
    root, built = project(ws, tmp_path, [4 * PART])
    sha = [f.sha256 for f in built.files if f.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    monkeypatch.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)
    monkeypatch.setattr(ws, "_PROACTIVE", False)
    real = client._put_part_bytes
    journal = ws._upload_journal_dir() / (sha + ".json")
    aborted = []

    def put(url, data, **kw):
        if "partNumber=3" in url and not aborted:
            header = json.loads(journal.read_text().splitlines()[0])
            bed.store.client().abort_multipart_upload(Bucket=bed.store.bucket, Key=bed.service.blob_key(sha),
                                                      UploadId=header["upload_id"])
            aborted.append(header["upload_id"])
        return real(url, data, **kw)

    client._put_part_bytes = put
    ws.upload_workspace("job-1", built, client)
    assert aborted and len(bed.service.calls("mp_create")) == 2
    assert store_is_consistent(bed) == 2 and not journal.exists()


def interrupted_journal(ws, bed, client, built, monkeypatch, after_parts=2):
    """Runs the multipart upload until `after_parts` parts are stored, then interrupts it."""
    monkeypatch.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)
    monkeypatch.setattr(ws, "_PROACTIVE", False)
    real = client._put_part_bytes
    sent = []

    def put(url, data, **kw):
        if len(sent) == after_parts:
            raise KeyboardInterrupt
        sent.append(1)
        return real(url, data, **kw)

    client._put_part_bytes = put
    with pytest.raises(KeyboardInterrupt):
        ws.upload_workspace("job-1", built, client)
    del client._put_part_bytes
    assert bed.service.calls("mp_abort") == []


DAMAGE = {
    "untouched": lambda lines: lines,
    "truncated last line": lambda lines: lines[:-1] + [lines[-1][:10]],
    "garbage first line": lambda lines: ["%%%"] + lines[1:],
    "list first line": lambda lines: ["[1, 2]"] + lines[1:],
    "other part size": lambda lines: [json.dumps(dict(json.loads(lines[0]), part_size=PART + 1))] + lines[1:],
    "other checksum mode": lambda lines: [json.dumps(dict(json.loads(lines[0]), checksum_parts=True))] + lines[1:],
    "null upload_id": lambda lines: [json.dumps(dict(json.loads(lines[0]), upload_id=None))] + lines[1:],
    "bad part numbers": lambda lines: lines + ['{"part": 0, "etag": "x"}', '{"part": 99, "etag": "x"}',
                                               '{"part": "x", "etag": "y"}'],
    "null etag": lambda lines: lines[:-1] + [json.dumps(dict(json.loads(lines[-1]), etag=None))],
    "old single document": lambda lines: [json.dumps(dict(
        {k: v for k, v in json.loads(lines[0]).items() if k not in ("size", "mtime_ns")},
        completed=[json.loads(l) for l in lines[1:]]))],
    "empty file": lambda lines: [],
}


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_damaged_journals_resume_or_start_fresh(ws, bed, client, tmp_path, monkeypatch, damage):
    root, built = project(ws, tmp_path, [3 * PART + 5])
    sha = [f.sha256 for f in built.files if f.size > PART][0]
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    interrupted_journal(ws, bed, client, built, monkeypatch)
    journal = ws._upload_journal_dir() / (sha + ".json")
    lines = DAMAGE[damage](journal.read_text().splitlines())
    journal.write_text("".join(l + "\n" for l in lines))
    bed.proxy.clear_log()
    ws.upload_workspace("job-1", built, client)
    assert store_is_consistent(bed) == 2 and not journal.exists()
    assert bed.service.stored_blob(sha) == (root / "f0.bin").read_bytes()


def test_unwritable_journal_directory(ws, bed, client, tmp_path, monkeypatch):
    (tmp_path / "ro").mkdir()
    (tmp_path / "ro" / "uploads").write_text("a file where the directory should be")
    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(tmp_path / "ro"))
    upload_one_large(ws, bed, client, tmp_path)
    assert store_is_consistent(bed) == 2


# ---------------------------------------------------------------------------
# Odd service replies
# ---------------------------------------------------------------------------

def test_presign_missing_some_part_urls(ws, bed, client, tmp_path):
    def drop(call):
        status, body = call.default()
        body["urls"].pop("2", None)
        body["urls"].pop("3", None)
        return status, body
    bed.service.override("mp_presign_parts", drop, times=1)
    upload_one_large(ws, bed, client, tmp_path)
    singles = [c.json["part_numbers"] for c in bed.service.calls("mp_presign_parts")[1:]]
    assert sorted(singles) == [[2], [3]] and store_is_consistent(bed) == 2


@pytest.mark.parametrize("override,exc", [
    (dict(json={"urls": None}), RuntimeError),
    (dict(status=500), httpx.HTTPStatusError),
])
def test_presign_failures_abort(ws, bed, client, tmp_path, override, exc):
    bed.service.override("mp_presign_parts", **override)
    with pytest.raises(exc):
        upload_one_large(ws, bed, client, tmp_path)
    assert len(bed.service.calls("mp_abort")) == 1 and bed.service.open_uploads() == []
    assert store_is_consistent(bed) == 1


def test_small_presign_500(ws, bed, client, tmp_path):
    root, built = project(ws, tmp_path, [100])
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    bed.service.override("presign", status=500)
    with pytest.raises(httpx.HTTPStatusError):
        ws.upload_workspace("job-1", built, client)
    assert bed.service.calls("uploads_complete") == []


def test_create_answering_skip(ws, bed, client, tmp_path):
    bed.service.override("mp_create", json={"skip": True})
    with pytest.raises(httpx.HTTPStatusError) as ei:  # the service then finds the blob missing
        upload_one_large(ws, bed, client, tmp_path)
    assert ei.value.response.status_code == 409 and "uploads/complete" in str(ei.value)
    assert part_puts(bed) == [] and len(bed.service.calls("mp_create")) == 1


def test_create_without_upload_id(ws, bed, client, tmp_path):
    bed.service.override("mp_create", json={"skip": False})
    with pytest.raises(RuntimeError, match="upload_id"):
        upload_one_large(ws, bed, client, tmp_path)
    assert part_puts(bed) == [] and bed.service.calls("mp_abort") == []
    assert list(ws._upload_journal_dir().iterdir()) == []


# ---------------------------------------------------------------------------
# A file that changes between the manifest and the upload
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("change", ["rewrite", "truncate"])
@pytest.mark.parametrize("tier", ["whole-file", "small", "large", "large-checksum"])
def test_changed_file_is_never_stored_under_its_old_digest(ws, bed, client, tmp_path, waits, change, tier):
    size = 3 * PART + 9 if tier.startswith("large") else 1000
    root, built = project(ws, tmp_path, [size])
    if tier != "whole-file":
        bed.service.set_policy(True, threshold=PART, part_size=PART, checksum_parts=tier == "large-checksum")
    f = root / "f0.bin"
    if change == "rewrite":
        f.write_bytes(os.urandom(size))
    else:
        with open(f, "r+b") as fh:
            fh.truncate(size // 2)
    with pytest.raises((RuntimeError, httpx.HTTPStatusError)) as ei:
        ws.upload_workspace("job-1", built, client)
    if ei.type is RuntimeError:
        assert "changed during upload" in str(ei.value)
    assert store_is_consistent(bed) <= 1  # at most pyproject.toml
    assert bed.service.open_uploads() == []


# ---------------------------------------------------------------------------
# Many files at once
# ---------------------------------------------------------------------------

def test_large_and_many_small_files_at_once(ws, bed, client, tmp_path):
    root = tmp_path / "many"
    (root / "small").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[project]\nname = 'many'\n")
    for i in range(3):
        (root / f"large{i}.bin").write_bytes(os.urandom(2 * PART + i))
    for i in range(2000):
        (root / "small" / f"s{i}.txt").write_bytes(b"%d " % i * (1 + i % 50))
    built = ws.build_manifest(ws.Workspace(root=str(root)))
    bed.service.set_policy(True, threshold=PART, part_size=PART, checksum_parts=True)
    counts = []
    reply = ws.upload_workspace("job-many", built, client, on_file=lambda mf, n, t: counts.append(n))
    assert reply["status"] == "uploaded" and sorted(counts) == list(range(1, len(built.unique_blobs()) + 1))
    assert store_is_consistent(bed) == len(built.unique_blobs())
