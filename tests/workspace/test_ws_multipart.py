"""Resumable multipart upload of one blob against an in-process service and store."""

import base64
import hashlib
import json
import os
import sys
import types

import httpx
import pytest

from tests.workspace.transfer_fakes import ENDPOINTS

PART = 1000


@pytest.fixture
def serial(ws, monkeypatch):
    """One part in flight and no adaptive depth: parts go out in order."""
    monkeypatch.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)
    monkeypatch.setattr(ws, "_PROACTIVE", False)


def make_file(tmp_path, size, name="big.bin", seed=1):
    f = tmp_path / name
    f.write_bytes(bytes((i * 7 + seed) % 251 for i in range(size)))
    return f, hashlib.sha256(f.read_bytes()).hexdigest()


def journal_of(ws, sha):
    return ws._upload_journal_dir() / (sha + ".json")


def b64sha(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


@pytest.mark.parametrize("size", [3500, 3000, 1, 0])
def test_upload_stores_the_exact_bytes(ws, fake_client, fake, tmp_path, size):
    f, sha = make_file(tmp_path, size)
    fake_client.upload_blob_multipart(sha, f, size, PART, dict(ENDPOINTS))
    assert fake.objects[sha] == f.read_bytes()
    parts = fake.completed[0]["parts"]
    assert [p["PartNumber"] for p in parts] == list(range(1, max(1, -(-size // PART)) + 1))
    assert all(list(p) == ["PartNumber", "ETag"] for p in parts)
    assert not journal_of(ws, sha).exists()


def test_checksum_mode_carries_each_parts_checksum(ws, fake_client, fake, tmp_path):
    f, sha = make_file(tmp_path, 2500)
    data = f.read_bytes()
    fake_client.upload_blob_multipart(sha, f, 2500, PART, dict(ENDPOINTS), checksum_parts=True)
    expected = {str(n): b64sha(data[(n - 1) * PART:n * PART]) for n in (1, 2, 3)}
    presigns = [d for (p, d) in fake.api_bodies if p == "/mp/presign"]
    assert presigns[0]["checksums"] == expected and list(presigns[0]["checksums"]) == ["1", "2", "3"]
    assert [p["ChecksumSHA256"] for p in fake.completed[0]["parts"]] == [expected[k] for k in "123"]


def test_limits_are_checked_before_anything(ws, fake_client, fake, tmp_path, monkeypatch):
    f, sha = make_file(tmp_path, 10)
    monkeypatch.setattr(ws, "MULTIPART_MAX_PARTS", 10)
    fake_client.upload_blob_multipart(sha, f, 10, 1, dict(ENDPOINTS))  # exactly at the limit
    n = len(fake.log)
    with pytest.raises(ValueError) as ei:
        fake_client.upload_blob_multipart(sha, f, 11 * 16 << 20, 16 << 20, dict(ENDPOINTS))
    assert str(ei.value).startswith("big.bin needs 11 parts at 16 MiB/part, over the 10-part limit. Raise ")
    monkeypatch.setattr(ws, "MULTIPART_MAX_PARTS", 10000)
    with pytest.raises(ValueError) as ei:
        fake_client.upload_blob_multipart(sha, f, 6 << 40, 1 << 30, dict(ENDPOINTS))
    assert str(ei.value).startswith("big.bin is 6.00 TiB, over the 4.995 TiB R2 single-object limit.")
    assert len(fake.log) == n


@pytest.mark.parametrize("sha", ["A" * 64, "a" * 63, "../" + "a" * 61, "g" * 64, "a" * 64 + "/"])
def test_digest_must_be_lower_hex(ws, fake_client, fake, tmp_path, sha):
    f, _ = make_file(tmp_path, 10)
    with pytest.raises(ValueError, match="64 lower-case hex"):
        fake_client.upload_blob_multipart(sha, f, 10, PART, dict(ENDPOINTS))
    assert fake.log == []


@pytest.mark.parametrize("call", [
    lambda c, f: c.upload_blob_multipart(None, f, 1, 1, {}),
    lambda c, f: c.upload_blob_multipart("a" * 64, f, "1", 1, {}),
    lambda c, f: c.upload_blob_multipart("a" * 64, f, 1, 1, []),
    lambda c, f: c.upload_blob_multipart("a" * 64, f, 1, 1, {}, concurrency="2"),
])
def test_argument_types(fake_client, tmp_path, call):
    with pytest.raises(TypeError):
        call(fake_client, tmp_path / "x")


def test_create_skip_does_nothing(ws, fake_client, fake, tmp_path):
    f, sha = make_file(tmp_path, 2500)
    fake.create_reply = {"skip": True}
    fake_client.upload_blob_multipart(sha, f, 2500, PART, dict(ENDPOINTS))
    assert [p for (_, p, _) in fake.log] == ["/mp/create"] and not journal_of(ws, sha).exists()


@pytest.mark.parametrize("reply", [{}, {"upload_id": None}, {"upload_id": 7}, {"upload_id": ""}, [1]])
def test_create_without_upload_id_is_a_protocol_error(ws, fake_client, fake, tmp_path, reply):
    f, sha = make_file(tmp_path, 2500)
    fake.create_reply = reply
    with pytest.raises((RuntimeError, TypeError)) as ei:
        fake_client.upload_blob_multipart(sha, f, 2500, PART, dict(ENDPOINTS))
    if not isinstance(reply, list):
        assert ei.type is RuntimeError and "upload_id" in str(ei.value)
    assert not journal_of(ws, sha).exists() and fake.aborted == []


def test_permanent_part_failure_aborts_once(ws, fake_client, fake, tmp_path, waits):
    f, sha = make_file(tmp_path, 5000)
    fake.fail = lambda r: httpx.Response(403, text="AccessDenied") if r.url.params.get("part") == "3" else None
    with pytest.raises(httpx.HTTPStatusError) as ei:
        fake_client.upload_blob_multipart(sha, f, 5000, PART, dict(ENDPOINTS))
    assert ei.value.response.status_code == 403 and "s3cr3t" not in str(ei.value)
    assert fake.aborted == ["up1"] and not journal_of(ws, sha).exists() and sha not in fake.objects
    assert sorted(set(fake.parts_put())) == [1, 2, 3, 4, 5]  # the others finished before the abort


def test_missing_abort_endpoint_never_masks_the_error(ws, fake_client, fake, tmp_path, waits):
    f, sha = make_file(tmp_path, 2000)
    fake.fail = lambda r: httpx.Response(401) if r.url.host == "store.test" else None
    eps = dict(ENDPOINTS)
    del eps["abort_endpoint"]
    with pytest.raises(httpx.HTTPStatusError):
        fake_client.upload_blob_multipart(sha, f, 2000, PART, eps)


def test_transient_part_failures_are_retried(ws, fake_client, fake, tmp_path, waits):
    f, sha = make_file(tmp_path, 3000)
    seen = []

    def flaky(r):
        if r.url.params.get("part") == "2" and len(seen) < 2:
            seen.append(1)
            return httpx.Response(503)
    fake.fail = flaky
    fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    assert fake.objects[sha] == f.read_bytes() and waits == [0, 1]


def test_no_such_upload_runs_exactly_one_fresh_attempt(ws, fake_client, fake, tmp_path, waits, serial):
    f, sha = make_file(tmp_path, 3000)

    def vanish(r):
        if r.url.params.get("part") == "2" and "up1" in fake.uploads:
            del fake.uploads["up1"]  # aborted behind the fake_client's back
        return None
    fake.fail = vanish
    fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    assert fake.objects[sha] == f.read_bytes()
    assert [p for (_, p, _) in fake.log].count("/mp/create") == 2
    # The second attempt fails too: its error carries the first as context; no third attempt.
    bed2_log = len(fake.log)
    fake.fail = lambda r: httpx.Response(404, text="NoSuchUpload") if r.url.host == "store.test" else None
    with pytest.raises(httpx.HTTPStatusError) as ei:
        fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    assert isinstance(ei.value.__context__, httpx.HTTPStatusError)
    assert [p for (_, p, _) in fake.log[bed2_log:]].count("/mp/create") == 2
    assert not journal_of(ws, sha).exists()


def test_missing_batch_urls_are_presigned_alone(ws, fake_client, fake, tmp_path):
    f, sha = make_file(tmp_path, 5000)
    fake.presign_drop = {2, 4}
    fake_client.upload_blob_multipart(sha, f, 5000, PART, dict(ENDPOINTS), checksum_parts=True)
    singles = [d for (p, d) in fake.api_bodies if p == "/mp/presign" and len(d["part_numbers"]) == 1]
    assert sorted(d["part_numbers"][0] for d in singles) == [2, 4]
    assert all(list(d["checksums"]) == [str(d["part_numbers"][0])] for d in singles)
    assert fake.objects[sha] == f.read_bytes()


def test_null_urls_fail_cleanly(ws, fake_client, fake, tmp_path):
    f, sha = make_file(tmp_path, 2000)
    fake.presign_null = True
    with pytest.raises(RuntimeError, match="no URL for part"):
        fake_client.upload_blob_multipart(sha, f, 2000, PART, dict(ENDPOINTS))
    assert fake.aborted == ["up1"] and not journal_of(ws, sha).exists()


def test_presign_failure_aborts(ws, fake_client, fake, tmp_path):
    f, sha = make_file(tmp_path, 2000)
    fake.fail = lambda r: httpx.Response(500) if r.url.path == "/mp/presign" else None
    with pytest.raises(httpx.HTTPStatusError):
        fake_client.upload_blob_multipart(sha, f, 2000, PART, dict(ENDPOINTS))
    assert fake.aborted == ["up1"] and fake.parts_put() == []


# ---------------------------------------------------------------------------
# A file that is not the blob its digest names
# ---------------------------------------------------------------------------

def test_file_changed_before_the_upload(ws, fake_client, fake, tmp_path):
    f, sha = make_file(tmp_path, 3000)
    f.write_bytes(b"X" * 3000)  # same size, other bytes
    with pytest.raises(RuntimeError, match=f"^Local file {f} changed during upload"):
        fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    assert sha not in fake.objects and fake.aborted == ["up1"] and not journal_of(ws, sha).exists()


def test_file_truncated_before_the_upload(ws, fake_client, fake, tmp_path):
    f, sha = make_file(tmp_path, 3000)
    f.write_bytes(b"X" * 2500)
    with pytest.raises(RuntimeError, match=f"^Local file {f} changed during upload"):
        fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    assert fake.log == []


def test_file_changed_during_the_upload(ws, fake_client, fake, tmp_path, serial):
    f, sha = make_file(tmp_path, 3000)

    def touch(r):
        if r.url.params.get("part") == "3":
            os.utime(f, ns=(1, 1))
    fake.fail = touch
    with pytest.raises(RuntimeError, match=f"^Local file {f} changed during upload"):
        fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    assert sha not in fake.objects and fake.aborted == ["up1"]


def test_short_read_fails_the_attempt(ws, fake_client, fake, tmp_path, serial):
    f, sha = make_file(tmp_path, 3000)

    def truncate(r):
        if r.url.params.get("part") == "1":
            with open(f, "r+b") as fh:
                fh.truncate(1500)
    fake.fail = truncate
    with pytest.raises(RuntimeError, match=r"changed during upload \(part 2 read 500 of 1000 bytes\)"):
        fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    assert fake.aborted == ["up1"] and sha not in fake.objects


# ---------------------------------------------------------------------------
# Journal and resumption
# ---------------------------------------------------------------------------

def interrupt_after(fake_client, fake, n_parts):
    """Makes the part PUT raise KeyboardInterrupt once `n_parts` parts are stored."""
    real = fake_client._put_part_bytes
    done = []

    def put(url, data, **kw):
        if len(done) >= n_parts:
            raise KeyboardInterrupt
        done.append(1)
        return real(url, data, **kw)
    fake_client._put_part_bytes = put


def test_interrupt_keeps_the_journal_and_resumes(ws, fake_client, fake, tmp_path, serial):
    f, sha = make_file(tmp_path, 5500)
    interrupt_after(fake_client, fake, 3)
    with pytest.raises(KeyboardInterrupt):
        fake_client.upload_blob_multipart(sha, f, 5500, PART, dict(ENDPOINTS))
    assert fake.aborted == [] and "up1" in fake.uploads
    lines = [json.loads(l) for l in journal_of(ws, sha).read_text().splitlines()]
    st = f.stat()
    assert lines[0] == {"upload_id": "up1", "part_size": PART, "checksum_parts": False, "size": 5500,
                        "mtime_ns": st.st_mtime_ns, "inode": st.st_ino, "ctime_ns": st.st_ctime_ns}
    data = f.read_bytes()
    assert lines[1:] == [{"part": n, "etag": hashlib.md5(data[(n - 1) * PART:n * PART]).hexdigest(), "checksum": None,
                          "md5": hashlib.md5(data[(n - 1) * PART:n * PART]).hexdigest()} for n in (1, 2, 3)]
    del fake_client._put_part_bytes
    before = len(fake.parts_put())
    fake_client.upload_blob_multipart(sha, f, 5500, PART, dict(ENDPOINTS))
    assert fake.parts_put()[before:] == [4, 5, 6]
    assert fake.objects[sha] == f.read_bytes() and not journal_of(ws, sha).exists()
    assert [p for (_, p, _) in fake.log].count("/mp/create") == 1


def test_fully_journaled_upload_only_completes(ws, fake_client, fake, tmp_path, serial):
    f, sha = make_file(tmp_path, 2000)
    interrupt_after(fake_client, fake, 2)
    # Both parts are stored; the interrupt hits completion's stat check instead.
    real_complete = fake_client.multipart_complete
    fake_client.multipart_complete = lambda *a, **k: (_ for _ in ()).throw(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        fake_client.upload_blob_multipart(sha, f, 2000, PART, dict(ENDPOINTS))
    fake_client.multipart_complete = real_complete
    del fake_client._put_part_bytes
    n = len(fake.log)
    fake_client.upload_blob_multipart(sha, f, 2000, PART, dict(ENDPOINTS))
    assert [p for (_, p, _) in fake.log[n:]] == ["/mp/complete"]
    assert fake.objects[sha] == f.read_bytes()


def write_journal(ws, sha, *lines_):
    j = journal_of(ws, sha)
    j.write_text("".join((l if isinstance(l, str) else json.dumps(l)) + "\n" for l in lines_))
    return j


def header_for(f, **over):
    st = f.stat()
    h = {"upload_id": "up1", "part_size": PART, "checksum_parts": False, "size": st.st_size,
         "mtime_ns": st.st_mtime_ns, "inode": st.st_ino, "ctime_ns": st.st_ctime_ns}
    h.update(over)
    return h


def seed_upload(fake, f, parts, stored=None):
    """The store already holds `parts` of upload up1 (as a journal would say): the file's
    bytes, or those `stored` names for a part number."""
    data = f.read_bytes()
    fake.next_id = 1
    fake.uploads["up1"] = {n: (stored or {}).get(n, data[(n - 1) * PART:n * PART]) for n in parts}
    return {n: hashlib.md5(fake.uploads["up1"][n]).hexdigest() for n in parts}


def record(n, etags, checksum=None, **over):
    """The journal line of a stored part as the upload writes it (its ETag is its MD5)."""
    return dict({"part": n, "etag": etags[n], "checksum": checksum, "md5": etags[n]}, **over)


RESUME = "resume"
FRESH = "fresh"


@pytest.mark.parametrize("case,outcome", [
    ("good", RESUME),
    ("truncated last line", RESUME),
    ("garbage first line", FRESH),
    ("list first line", FRESH),
    ("other part size", FRESH),
    ("other checksum mode", FRESH),
    ("null upload_id", FRESH),
    ("upload_id not text", FRESH),
    ("bad part numbers", RESUME),
    ("part number text", FRESH),
    ("null etag", RESUME),
    ("no md5", RESUME),
    ("old single document", FRESH),
    ("no inode and ctime", FRESH),
    ("empty file", FRESH),
    ("other size", FRESH),
    ("other mtime", FRESH),
    ("other inode", FRESH),
    ("other ctime", FRESH),
])
def test_damaged_journals(ws, fake_client, fake, tmp_path, serial, case, outcome):
    f, sha = make_file(tmp_path, 3000)
    etags = seed_upload(fake, f, [1, 2])
    h = header_for(f)
    recs = [record(1, etags), record(2, etags)]
    lines_ = {
        "good": [h, *recs],
        "truncated last line": [h, *recs, '{"part": 3, "etag": "ab'],
        "garbage first line": ["%%%", *recs],
        "list first line": ["[1]", *recs],
        "other part size": [dict(h, part_size=999), *recs],
        "other checksum mode": [dict(h, checksum_parts=True), *recs],
        "null upload_id": [dict(h, upload_id=None), *recs],
        "upload_id not text": [dict(h, upload_id=5), *recs],
        "bad part numbers": [h, *recs, {"part": 0, "etag": "x"}, {"part": 99, "etag": "x"}, {"part": -1, "etag": "x"}],
        "part number text": [h, *recs, {"part": "two", "etag": "x"}],
        "null etag": [h, recs[0], record(2, etags, etag=None)],
        "no md5": [h, recs[0], record(2, etags, md5=None)],
        # Written before journals named the file's size and mtime: not trusted.
        "old single document": [json.dumps({"upload_id": "up1", "part_size": PART, "checksum_parts": False,
                                            "completed": recs})],
        # Nor before they named its inode and ctime.
        "no inode and ctime": [{k: v for k, v in h.items() if k not in ("inode", "ctime_ns")}, *recs],
        "empty file": [],
        "other size": [dict(h, size=2999), *recs],
        "other mtime": [dict(h, mtime_ns=1), *recs],
        "other inode": [dict(h, inode=h["inode"] + 1), *recs],
        "other ctime": [dict(h, ctime_ns=h["ctime_ns"] - 1), *recs],
    }[case]
    if lines_:
        write_journal(ws, sha, *lines_)
    else:
        journal_of(ws, sha).write_text("")
    fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    assert fake.objects[sha] == f.read_bytes() and not journal_of(ws, sha).exists()
    creates = [p for (_, p, _) in fake.log].count("/mp/create")
    if outcome == RESUME:
        assert creates == 0
        expected = [2, 3] if case in ("null etag", "no md5") else [3]
        assert fake.parts_put() == expected
    else:
        assert creates == 1 and fake.parts_put() == [1, 2, 3]


def test_unwritable_journal_directory(ws, fake_client, fake, tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-dir"
    blocker.write_text("")
    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(blocker))
    f, sha = make_file(tmp_path, 2500)
    fake_client.upload_blob_multipart(sha, f, 2500, PART, dict(ENDPOINTS))
    assert fake.objects[sha] == f.read_bytes()


def test_journal_without_checksums_resumed_in_checksum_mode(ws, fake_client, fake, tmp_path, serial):
    f, sha = make_file(tmp_path, 3000)
    etags = seed_upload(fake, f, [1, 2])
    write_journal(ws, sha, header_for(f, checksum_parts=True), record(1, etags),
                  record(2, etags, b64sha(f.read_bytes()[1000:2000])))
    fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS), checksum_parts=True)
    assert fake.parts_put() == [1, 3] and fake.objects[sha] == f.read_bytes()


@pytest.mark.parametrize("checksum,differs", [(False, "bytes"), (True, "bytes"), (True, "checksum only")])
def test_journal_part_whose_bytes_differ_is_sent_again(ws, fake_client, fake, tmp_path, serial, checksum, differs):
    # The journal is of this very file (same identity), but the store holds other
    # bytes under part 2 than the file holds there now: the part counts as sent only
    # when the bytes read now have the digests its record holds.
    f, sha = make_file(tmp_path, 3000)
    data = f.read_bytes()
    other = bytes(1000) if differs == "bytes" else data[1000:2000]
    etags = seed_upload(fake, f, [1, 2], stored={2: other})
    cks = {1: b64sha(data[:1000]), 2: b64sha(bytes(1000))} if checksum else {1: None, 2: None}
    write_journal(ws, sha, header_for(f, checksum_parts=checksum), record(1, etags, cks[1]), record(2, etags, cks[2]))
    fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS), checksum_parts=checksum)
    assert fake.parts_put() == [2, 3] and fake.objects[sha] == data
    assert [p for (_, p, _) in fake.log].count("/mp/create") == 0
    if checksum:
        assert [p["ChecksumSHA256"] for p in fake.completed[0]["parts"]] == [b64sha(data[i:i + PART])
                                                                            for i in (0, 1000, 2000)]


def test_resent_journal_part_is_journaled_again(ws, fake_client, fake, tmp_path, serial):
    f, sha = make_file(tmp_path, 3000)
    data = f.read_bytes()
    etags = seed_upload(fake, f, [1, 2], stored={2: bytes(1000)})
    write_journal(ws, sha, header_for(f), record(1, etags), record(2, etags))
    interrupt_after(fake_client, fake, 1)  # part 2 goes out again, then part 3 is interrupted
    with pytest.raises(KeyboardInterrupt):
        fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    lines = [json.loads(l) for l in journal_of(ws, sha).read_text().splitlines()]
    assert [(l["part"], l["md5"]) for l in lines[1:]] == [(1, etags[1]), (2, etags[2]),
                                                          (2, hashlib.md5(data[1000:2000]).hexdigest())]
    del fake_client._put_part_bytes
    fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS))
    assert fake.parts_put() == [2, 3] and fake.objects[sha] == data


def test_journal_rewrite_orders_parts(ws, fake_client, fake, tmp_path, serial):
    f, sha = make_file(tmp_path, 4000)
    etags = seed_upload(fake, f, [1, 2, 3])
    write_journal(ws, sha, header_for(f), record(3, etags), record(1, etags), record(2, etags))
    seen = []
    real = fake_client._put_part_bytes

    def put(url, data, **kw):
        seen.append([json.loads(l)["part"] for l in journal_of(ws, sha).read_text().splitlines()[1:]])
        return real(url, data, **kw)
    fake_client._put_part_bytes = put
    fake_client.upload_blob_multipart(sha, f, 4000, PART, dict(ENDPOINTS))
    assert seen == [[1, 2, 3]]


# ---------------------------------------------------------------------------
# Depth planning and batches
# ---------------------------------------------------------------------------

@pytest.fixture
def controllers(monkeypatch):
    made = []

    class Recorder:
        def __init__(self, floor, cap, *, clock=None):
            made.append((floor, cap))
            self.floor, self.cap = floor, cap

        def target(self):
            return self.floor

        def record(self, nbytes):
            pass

    import kestrin._proact
    monkeypatch.setattr(kestrin._proact, "DepthController", Recorder)
    return made


MiB = 1 << 20


@pytest.mark.parametrize("parts,part_size,conc,proactive,expected", [
    (640, 16 * MiB, 1, True, [(16, 64)]),
    (640, 16 * MiB, 3, True, [(16, 21)]),
    (1280, 8 * MiB, 1, True, [(16, 128)]),
    (160, 64 * MiB, 1, True, []),
    (13, 16 * MiB, 1, True, []),
    (640, 16 * MiB, 1, False, []),
    (3, 512 * MiB, 3, True, []),
])
def test_depth_planning(ws, fake_client, fake, tmp_path, controllers, monkeypatch, parts, part_size, conc, proactive,
                        expected):
    monkeypatch.setattr(ws, "_PROACTIVE", proactive)
    f = tmp_path / "sparse.bin"
    with open(f, "wb") as fh:
        fh.truncate(parts * part_size)
    sha = "0" * 64
    fake.create_reply = {"skip": False, "upload_id": "u"}
    # Planning happens after creation; stop the attempt at its first presign.
    fake.fail = lambda r: httpx.Response(418) if r.url.path == "/mp/presign" else None
    with pytest.raises(httpx.HTTPStatusError):
        fake_client._multipart_attempt(sha, f, parts * part_size, part_size, dict(ENDPOINTS), tmp_path / "j.json",
                                  concurrency=conc)
    assert controllers == expected


@pytest.mark.parametrize("checksum,sizes", [(False, [100, 100, 100, 100, 100, 100, 40]),
                                            (True, [16, 100, 100, 100, 100, 100, 100, 24])])
def test_presign_batches(ws, fake_client, fake, tmp_path, monkeypatch, checksum, sizes):
    monkeypatch.setattr(ws, "_PROACTIVE", False)
    f, sha = make_file(tmp_path, 640)
    fake_client.upload_blob_multipart(sha, f, 640, 1, dict(ENDPOINTS), checksum_parts=checksum)
    assert [len(d["part_numbers"]) for (p, d) in fake.api_bodies if p == "/mp/presign"] == sizes
    assert fake.objects[sha] == f.read_bytes()


def test_adaptive_depth_records_every_part(ws, fake_client, fake, tmp_path, monkeypatch):
    recorded = []
    import kestrin._proact as proact
    real = proact.DepthController

    class Spy(real):
        def record(self, nbytes):
            recorded.append(nbytes)
            return super().record(nbytes)

    monkeypatch.setattr(proact, "DepthController", Spy)
    f, sha = make_file(tmp_path, 40 * PART + 7)
    fake_client.upload_blob_multipart(sha, f, 40 * PART + 7, PART, dict(ENDPOINTS))
    assert sorted(recorded) == [7] + [PART] * 40


def test_rebound_region_checksum_is_used(ws, fake_client, fake, tmp_path, monkeypatch):
    f, sha = make_file(tmp_path, 2500)
    seen = []
    real = ws._sha256_region_b64

    def region(path, offset, length):
        seen.append((offset, length))
        return real(path, offset, length)
    monkeypatch.setattr(ws, "_sha256_region_b64", region)
    fake_client.upload_blob_multipart(sha, f, 2500, PART, dict(ENDPOINTS), checksum_parts=True)
    assert sorted(seen) == [(0, 1000), (1000, 1000), (2000, 500)] and fake.objects[sha] == f.read_bytes()


# ---------------------------------------------------------------------------
# Storage refusing a part for its digest; files that cannot be read
# ---------------------------------------------------------------------------

DIGEST_REFUSALS = [
    "<Error><Code>BadDigest</Code><Message>The Content-MD5 you specified did not match</Message></Error>",
    "<Error><Code>XAmzContentSHA256Mismatch</Code></Error>",
    "<Error><Code>InvalidDigest</Code></Error>",
    "The SHA256 you specified did not match the calculated checksum.",
]


@pytest.mark.parametrize("body", DIGEST_REFUSALS)
@pytest.mark.parametrize("checksum", [False, True])
def test_part_refused_for_its_digest_fails_at_once(ws, fake_client, fake, tmp_path, waits, body, checksum):
    f, sha = make_file(tmp_path, 3000)
    fake.fail = lambda r: httpx.Response(400, text=body) if r.url.params.get("part") == "2" else None
    with pytest.raises(RuntimeError, match=f"^Local file {f} changed during upload$") as ei:
        fake_client.upload_blob_multipart(sha, f, 3000, PART, dict(ENDPOINTS), checksum_parts=checksum)
    assert isinstance(ei.value.__context__, httpx.HTTPStatusError)
    # No renewal and no second try of the part.
    assert fake.parts_put().count(2) == 1 and waits == []
    assert [len(d["part_numbers"]) for (p, d) in fake.api_bodies if p == "/mp/presign"] == [3]
    assert fake.aborted == ["up1"] and not journal_of(ws, sha).exists()


@pytest.mark.parametrize("kind", ["directory", "fifo", "missing"])
def test_unreadable_file_fails_before_any_request(ws, fake_client, fake, tmp_path, kind):
    f = tmp_path / "big.bin"
    if kind == "directory":
        f.mkdir()
    elif kind == "fifo":
        os.mkfifo(f)
    # The size the manifest gave matches what a check of the size alone sees.
    size = f.stat().st_size if f.exists() else 10
    with pytest.raises(OSError) as ei:
        fake_client.upload_blob_multipart("a" * 64, f, size, PART, dict(ENDPOINTS))
    assert str(ei.value.filename) == str(f) and fake.log == []


# ---------------------------------------------------------------------------
# The bytes of the file held in memory, against the budget
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("checksum", [False, True])
@pytest.mark.parametrize("concurrency", [1, 3])
def test_file_bytes_held_stay_within_the_budget(ws, fake_client, fake, tmp_path, monkeypatch, checksum, concurrency):
    part = 1 << 20
    budget = 4 * part
    monkeypatch.setattr(ws, "UPLOAD_MEMORY_BUDGET_BYTES", budget)
    f = tmp_path / "big.bin"
    f.write_bytes(os.urandom(20 * part + 5))
    sha = hashlib.sha256(f.read_bytes()).hexdigest()
    ws._upload_memory_stats(reset=True)
    fake_client.upload_blob_multipart(sha, f, 20 * part + 5, part, dict(ENDPOINTS), checksum_parts=checksum,
                                      concurrency=concurrency)
    stats = ws._upload_memory_stats()
    share = max(part, budget // concurrency)  # this upload's share; one part always fits
    assert part <= stats["peak"] <= share and stats["held"] == 0
    assert fake.objects[sha] == f.read_bytes()
