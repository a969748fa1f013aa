"""File digests and the per-project hash cache."""

import concurrent.futures
import hashlib
import json
import logging
import os
from pathlib import Path

import pytest


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("size", [0, 1, 55, 56, 63, 64, 65, 1000, 1 << 20, (1 << 20) + 1, 3 * (1 << 20) + 7])
def test_sha256_file_matches_hashlib(ws, tmp_path, size):
    data = os.urandom(size)
    f = tmp_path / "f"
    f.write_bytes(data)
    assert ws._sha256_file(f) == (sha(data), size)
    assert ws._sha256_file(str(f)) == (sha(data), size)


def test_sha256_file_block_size_follows_chunk_size(ws, tmp_path, monkeypatch):
    data = os.urandom(10_000)
    f = tmp_path / "f"
    f.write_bytes(data)
    monkeypatch.setattr(ws, "CHUNK_SIZE", 7)
    assert ws._sha256_file(f) == (sha(data), len(data))
    monkeypatch.setattr(ws, "CHUNK_SIZE", 0)  # read(0) reads nothing, as for a Python loop
    assert ws._sha256_file(f) == (sha(b""), 0)


def test_sha256_file_errors(ws, tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        ws._sha256_file(tmp_path / "missing")
    assert err.value.filename == str(tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        ws._sha256_file(tmp_path)


def test_cache_path(ws, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(tmp_path / "c"))
    root = tmp_path / "proj"
    root.mkdir()
    key = str(root.resolve())
    assert ws._hash_cache_path(root) == tmp_path / "c" / "hashcache" / (sha(key.encode())[:16] + ".json")
    assert (tmp_path / "c" / "hashcache").is_dir()
    assert ws._hash_cache_path(None).name == sha(b"__noroot__")[:16] + ".json"
    monkeypatch.chdir(tmp_path)
    assert ws._hash_cache_path(Path("proj")) == ws._hash_cache_path(root)
    odd = Path(os.fsdecode(os.fsencode(str(tmp_path)) + b"/x\xff"))
    assert ws._hash_cache_path(odd).name == sha(str(odd.resolve()).encode("utf-8", "surrogatepass"))[:16] + ".json"


def test_cache_dir_environment(ws, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("KESTRIN_CACHE_DIR", "")
    assert ws._hash_cache_dir() == tmp_path / "home" / ".kestrin_cache" / "hashcache"
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KESTRIN_CACHE_DIR", "~/c")
    assert ws._hash_cache_dir() == Path("~/c/hashcache")
    assert (tmp_path / "~" / "c" / "hashcache").is_dir()
    (tmp_path / "blocker").write_text("")
    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(tmp_path / "blocker"))
    assert ws._hash_cache_dir() == tmp_path / "blocker" / "hashcache"  # creation failure is silent


@pytest.mark.parametrize("content", [None, "", '{"version": 1, "entr', "not json", "[1, 2]", '{"version": 1}',
                                     '{"entries": [1]}'])
def test_damaged_cache_counts_as_empty(ws, tmp_path, content):
    p = tmp_path / "c.json"
    if content is not None:
        p.write_text(content)
    assert ws._load_hash_cache(p) == {}


def test_load_cache_reads_entries(ws, tmp_path, monkeypatch):
    p = tmp_path / "c.json"
    p.write_text('{"version": 2, "entries": {"a": 5}}')
    assert ws._load_hash_cache(p) == {"a": 5}
    monkeypatch.setattr(ws, "HASH_CACHE_ENABLED", False)
    assert ws._load_hash_cache(p) == {}


class St:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_stat_signature(ws, tmp_path):
    f = tmp_path / "f"
    f.write_text("abc")
    st = os.stat(f)
    assert ws._stat_signature(st) == {"size": 3, "mtime_ns": st.st_mtime_ns, "ctime_ns": st.st_ctime_ns,
                                      "inode": st.st_ino}
    assert ws._stat_signature(St(st_size=1, st_mtime_ns=0, st_ino=5)) is None
    assert ws._stat_signature(St(st_size=1, st_mtime_ns=9, st_ino=0)) is None
    assert ws._stat_signature(St(st_size=1, st_mtime_ns=9, st_ino=5)) == {"size": 1, "mtime_ns": 9, "ctime_ns": 0,
                                                                         "inode": 5}
    assert ws._stat_signature(St(st_mtime_ns=9, st_ino=5)) is None


GOOD = "ab" * 32


@pytest.mark.parametrize("record,hit", [
    ({"size": 1, "mtime_ns": 2, "ctime_ns": 3, "inode": 4, "sha256": GOOD}, GOOD),
    ({"size": 1, "mtime_ns": 2, "ctime_ns": 3, "inode": 4, "sha256": GOOD.upper()}, None),
    ({"size": 1, "mtime_ns": 2, "ctime_ns": 3, "inode": 4, "sha256": GOOD[:63]}, None),
    ({"size": 1, "mtime_ns": 2, "ctime_ns": 3, "inode": 4, "sha256": "../" + GOOD[3:]}, None),
    ({"size": 1, "mtime_ns": 2, "ctime_ns": 3, "inode": 4, "sha256": int("1" * 64)}, None),
    ({"size": 1, "mtime_ns": 2, "inode": 4, "sha256": GOOD}, None),
    ({"size": 1, "mtime_ns": 2, "ctime_ns": 3, "inode": 5, "sha256": GOOD}, None),
    ({}, None),
    (None, None),
    ([1], None),
])
def test_cache_hit(ws, record, hit):
    sig = {"size": 1, "mtime_ns": 2, "ctime_ns": 3, "inode": 4}
    assert ws._hash_cache_hit(record, sig) == hit
    assert ws._hash_cache_hit(record, None) is None


def make_files(root, n=6):
    files = []
    for i in range(n):
        p = root / f"d{i % 2}" / f"f{i}.bin"
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(os.urandom(i * 1000 + 1))
        files.append(p)
    return files


def pending_of(files, root):
    return [(f, f.relative_to(root).as_posix(), None) for f in files]


def cache_file(ws, root):
    return ws._hash_cache_path(root)


def test_cache_written_like_json_dumps_and_atomically(ws, tmp_path):
    root = tmp_path / "p"
    files = make_files(root)
    (root / "é\U0001f600.txt").write_text("astral")
    files.append(root / "é\U0001f600.txt")
    out = ws._resolve_manifest_files(pending_of(files, root), root)
    assert [m.sha256 for m in out] == [sha(f.read_bytes()) for f in files]
    path = cache_file(ws, root)
    entries = {}
    for f in files:
        st = os.stat(f)
        entries[str(f)] = {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "ctime_ns": st.st_ctime_ns,
                           "inode": st.st_ino, "sha256": sha(f.read_bytes())}
    assert path.read_bytes() == json.dumps({"version": 1, "entries": entries}).encode()
    before = os.stat(path).st_ino
    written = path.read_bytes()
    ws._resolve_manifest_files(pending_of(files, root), root)
    # Nothing changed: the same bytes are written back in place.
    assert path.read_bytes() == written and os.stat(path).st_ino == before
    os.utime(files[0], ns=(1, 1))
    ws._resolve_manifest_files(pending_of(files, root), root)
    assert os.stat(path).st_ino != before  # changed records replace the file by rename
    assert json.loads(path.read_text())["entries"][str(files[0])]["mtime_ns"] == 1
    assert sorted(os.listdir(path.parent)) == [path.name]


@pytest.mark.parametrize("meanwhile", ["replaced", "removed"])
def test_unchanged_build_when_the_cache_file_changes_meanwhile(ws, tmp_path, meanwhile):
    # Another builder replaces (or a user removes) the cache file while this
    # build runs. A file another builder wrote must never be overwritten in
    # place: a reader part way through it would see the start of one file
    # and the end of the other, which can parse as a valid cache pairing one
    # file's signature with another file's digest. The build still leaves
    # its own records behind.
    root = tmp_path / "p"
    (f,) = make_files(root, 1)
    ws._resolve_manifest_files(pending_of([f], root), root)
    path = cache_file(ws, root)
    theirs = path.read_text().replace(sha(f.read_bytes()), "c" * 64)
    held = []

    class Hooked(type(f)):
        def __fspath__(self):
            if not held:
                if meanwhile == "replaced":
                    (tmp_path / "theirs").write_text(theirs)
                    os.replace(tmp_path / "theirs", path)
                    held.append(open(path, "rb"))
                else:
                    path.unlink()
                    held.append(None)
            return super().__fspath__()

    (m,) = ws._resolve_manifest_files([(Hooked(f), "a", None)], root)
    assert m.sha256 == sha(f.read_bytes())  # read before the other builder wrote
    if held[0]:
        with held[0] as reader:
            assert reader.read().decode() == theirs
    assert json.loads(path.read_text())["entries"][str(f)]["sha256"] == m.sha256
    assert sorted(os.listdir(path.parent)) == [path.name]


def test_second_build_takes_every_digest_from_the_cache(ws, tmp_path, monkeypatch):
    root = tmp_path / "p"
    files = make_files(root)
    first = ws._resolve_manifest_files(pending_of(files, root), root)
    # The cache is trusted: a planted digest comes back, so nothing was read.
    path = cache_file(ws, root)
    doc = json.loads(path.read_text())
    for rec in doc["entries"].values():
        rec["sha256"] = "0" * 64
    path.write_text(json.dumps(doc))
    second = ws._resolve_manifest_files(pending_of(files, root), root)
    assert [m.sha256 for m in second] == ["0" * 64] * len(files)
    assert [(m.size, m.mode, m.relpath) for m in second] == [(m.size, m.mode, m.relpath) for m in first]
    # and through a rebound digest function (the interpreted path): no call
    calls = []
    monkeypatch.setattr(ws, "_sha256_file", lambda p: calls.append(p) or ("1" * 64, 0))
    ws._resolve_manifest_files(pending_of(files, root), root)
    assert calls == []


def _reversed(items):
    return items[::-1]


def _stale_first(items):
    # the same key twice: json.loads keeps the last record, so the stale
    # first one must not decide
    key, rec = items[0]
    return [(key, dict(rec, mtime_ns=1, sha256="f" * 64))] + items


def _extra_record(items):
    return items + [("/gone/file", dict(items[0][1]))]


def _one_missing(items):
    return items[1:]


@pytest.mark.parametrize("layout", [_reversed, _stale_first, _extra_record, _one_missing])
def test_cache_records_found_in_any_order(ws, tmp_path, layout):
    root = tmp_path / "p"
    files = make_files(root)
    ws._resolve_manifest_files(pending_of(files, root), root)
    path = cache_file(ws, root)
    items = [(k, dict(v, sha256=f"{i:064x}")) for i, (k, v) in enumerate(json.loads(path.read_text())["entries"].items())]
    planted = dict(items)
    items = layout(items)
    path.write_text("{" + '"version": 1, "entries": {' + ", ".join(
        f"{json.dumps(k)}: {json.dumps(v)}" for k, v in items) + "}}")
    got = ws._resolve_manifest_files(pending_of(files, root), root)
    expected = [planted[str(f)] if str(f) in dict(items) else None for f in files]
    assert [m.sha256 for m in got] == [e["sha256"] if e else sha(f.read_bytes()) for e, f in zip(expected, files)]
    assert list(json.loads(path.read_text())["entries"]) == [str(f) for f in files if str(f) in dict(items)] + [
        str(f) for f in files if str(f) not in dict(items)]


def test_repeated_key_takes_its_last_record_also_in_file_order(ws, tmp_path):
    root = tmp_path / "p"
    files = make_files(root, 2)
    pending = [(files[0], "a", None), (files[0], "b", None), (files[1], "c", None)]
    ws._resolve_manifest_files(pending, root)
    path = cache_file(ws, root)
    (k0, r0), (k1, r1) = json.loads(path.read_text())["entries"].items()
    stale = dict(r0, mtime_ns=1, sha256="f" * 64)
    items = [(k0, stale), (k0, dict(r0, sha256="a" * 64)), (k1, dict(r1, sha256="b" * 64))]
    path.write_text('{"version": 1, "entries": {' + ", ".join(
        f"{json.dumps(k)}: {json.dumps(v)}" for k, v in items) + "}}")
    got = ws._resolve_manifest_files(pending, root)
    assert [m.sha256 for m in got] == ["a" * 64, "a" * 64, "b" * 64]


def test_unsafe_cached_digest_is_a_miss(ws, tmp_path):
    root = tmp_path / "p"
    files = make_files(root, 2)
    ws._resolve_manifest_files(pending_of(files, root), root)
    path = cache_file(ws, root)
    doc = json.loads(path.read_text())
    bad = ["../../etc/passwd" + "0" * 48, "A" * 64]
    for rec, digest in zip(doc["entries"].values(), bad):
        rec["sha256"] = digest
    path.write_text(json.dumps(doc))
    out = ws._resolve_manifest_files(pending_of(files, root), root)
    assert [m.sha256 for m in out] == [sha(f.read_bytes()) for f in files]


def test_changed_signature_misses(ws, tmp_path):
    root = tmp_path / "p"
    a, b = make_files(root, 2)
    ws._resolve_manifest_files(pending_of([a, b], root), root)
    path = cache_file(ws, root)
    doc = json.loads(path.read_text())
    for rec in doc["entries"].values():
        rec["sha256"] = "0" * 64
    del doc["entries"][str(b)]["ctime_ns"]
    path.write_text(json.dumps(doc))
    st = os.stat(a)
    os.utime(a, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))  # touched, same content
    out = ws._resolve_manifest_files(pending_of([a, b], root), root)
    assert [m.sha256 for m in out] == [sha(a.read_bytes()), sha(b.read_bytes())]
    assert json.loads(path.read_text())["entries"][str(a)]["mtime_ns"] == st.st_mtime_ns + 1000


def test_cache_off_neither_reads_nor_writes(ws, tmp_path, monkeypatch):
    monkeypatch.setattr(ws, "HASH_CACHE_ENABLED", False)
    root = tmp_path / "p"
    files = make_files(root, 2)
    out = ws._resolve_manifest_files(pending_of(files, root), root)
    assert len(out) == 2
    assert cache_file(ws, root).parent.is_dir() and not cache_file(ws, root).exists()


def test_empty_pending_still_writes(ws, tmp_path):
    assert ws._resolve_manifest_files([], None) == []
    assert cache_file(ws, None).read_text() == '{"version": 1, "entries": {}}'
    with pytest.raises(TypeError, match="Argument 'pending'"):
        ws._resolve_manifest_files((), None)


def test_unreadable_files_are_skipped_with_a_warning(ws, tmp_path, caplog):
    root = tmp_path / "p"
    a, b, c = make_files(root, 3)
    b.unlink()
    with caplog.at_level(logging.WARNING, logger="kestrin.workspace"):
        out = ws._resolve_manifest_files(pending_of([a, b, c], root), root)
    assert [m.local_path for m in out] == [a, c]
    (rec,) = caplog.records
    assert rec.msg == "Skipping unreadable %s: %s" and rec.args[0] == b
    assert isinstance(rec.args[1], FileNotFoundError)
    assert str(b) not in json.loads(cache_file(ws, root).read_text())["entries"]


def test_file_vanishing_before_hashing(ws, tmp_path, caplog, monkeypatch):
    root = tmp_path / "p"
    a, b = make_files(root, 2)
    real = ws._sha256_file

    def vanish(p):
        if p == b:
            raise FileNotFoundError(2, "gone", str(p))
        return real(p)

    monkeypatch.setattr(ws, "_sha256_file", vanish)
    with caplog.at_level(logging.WARNING, logger="kestrin.workspace"):
        out = ws._resolve_manifest_files(pending_of([a, b], root), root)
    assert [m.local_path for m in out] == [a]
    assert caplog.records[0].args[0] == b


@pytest.mark.parametrize("limit,misses,threads", [(8, 3, 3), (2, 5, 2), (1, 4, None), (8, 1, None), (0, 3, None)])
def test_worker_pool_size(ws, tmp_path, monkeypatch, limit, misses, threads):
    sizes = []
    real = concurrent.futures.ThreadPoolExecutor

    class Spy(real):
        def __init__(self, max_workers=None, **kw):
            sizes.append(max_workers)
            super().__init__(max_workers=max_workers, **kw)

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", Spy)
    monkeypatch.setattr(ws, "UPLOAD_HASH_WORKERS", limit)
    root = tmp_path / "p"
    files = make_files(root, misses)
    out = ws._resolve_manifest_files(pending_of(files, root), root)
    assert [m.sha256 for m in out] == [sha(f.read_bytes()) for f in files]
    assert sizes == ([threads] if threads else [])


def test_same_file_under_two_relpaths(ws, tmp_path):
    root = tmp_path / "p"
    (f,) = make_files(root, 1)
    out = ws._resolve_manifest_files([(f, "a", None), (f, "b", "/x/b")], root)
    assert [(m.relpath, m.to) for m in out] == [("a", None), ("b", "/x/b")]
    assert out[0].sha256 == out[1].sha256
    assert list(json.loads(cache_file(ws, root).read_text())["entries"]) == [str(f)]


def test_mode_keeps_permission_bits_only(ws, tmp_path):
    f = tmp_path / "x.sh"
    f.write_text("#!/bin/sh\n")
    f.chmod(0o4755)
    (m,) = ws._resolve_manifest_files([(f, "x.sh", None)], None)
    assert m.mode == 0o755 and m.size == 10 and m.from_pool is False and m.local_path == f


def test_cache_bytes_for_awkward_names(ws, tmp_path):
    # Quotes, backslashes, controls, DEL, non-ASCII, astral and undecodable bytes
    # in file names: the file must read exactly as json.dumps writes it.
    root = tmp_path / "p"
    root.mkdir()
    raw_names = [b'q"uote', b"back\\slash", b"tab\there", b"nl\nx", b"del\x7f", b"caf\xc3\xa9",
                 b"smile\xf0\x9f\x98\x80", b"bad\xff\xfe", b"ctl\x01\x1f"]
    files = []
    for raw in raw_names:
        p = Path(os.fsdecode(os.fsencode(str(root)) + b"/" + raw))
        p.write_bytes(raw)
        files.append(p)
    ws._resolve_manifest_files([(f, f.name, None) for f in files], root)
    entries = {}
    for f in files:
        st = os.stat(f)
        entries[str(f)] = {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "ctime_ns": st.st_ctime_ns,
                           "inode": st.st_ino, "sha256": sha(f.read_bytes())}
    text = cache_file(ws, root).read_bytes()
    assert text == json.dumps({"version": 1, "entries": entries}).encode()
    # and read back: every record hits
    doc = json.loads(text)
    for rec in doc["entries"].values():
        rec["sha256"] = "f" * 64
    cache_file(ws, root).write_text(json.dumps(doc))
    out = ws._resolve_manifest_files([(f, f.name, None) for f in files], root)
    assert {m.sha256 for m in out} == {"f" * 64}


@pytest.mark.parametrize("dump", [
    lambda doc: json.dumps(doc, indent=2),
    lambda doc: json.dumps(doc, ensure_ascii=False),
    lambda doc: json.dumps({"entries": doc["entries"], "version": 1}),
    lambda doc: json.dumps(doc).replace("/", "\\/"),
])
def test_cache_files_written_otherwise_still_hit(ws, tmp_path, dump):
    root = tmp_path / "p"
    files = make_files(root, 3)
    (root / "é.txt").write_text("x")
    files.append(root / "é.txt")
    ws._resolve_manifest_files(pending_of(files, root), root)
    path = cache_file(ws, root)
    doc = json.loads(path.read_text())
    for rec in doc["entries"].values():
        rec["sha256"] = "e" * 64
    path.write_text(dump(doc), encoding="utf-8")
    out = ws._resolve_manifest_files(pending_of(files, root), root)
    assert [m.sha256 for m in out] == ["e" * 64] * len(files)
    assert path.read_bytes() == json.dumps(json.loads(path.read_text())).encode()


def test_cache_record_with_float_size_hits_and_is_rewritten(ws, tmp_path):
    root = tmp_path / "p"
    (f,) = make_files(root, 1)
    ws._resolve_manifest_files(pending_of([f], root), root)
    path = cache_file(ws, root)
    doc = json.loads(path.read_text())
    rec = doc["entries"][str(f)]
    rec["size"] = float(rec["size"])
    rec["sha256"] = "d" * 64
    path.write_text(json.dumps(doc))
    (m,) = ws._resolve_manifest_files(pending_of([f], root), root)
    assert m.sha256 == "d" * 64 and isinstance(m.size, int)
    assert json.loads(path.read_text())["entries"][str(f)]["size"] == m.size
    assert '"size": %d,' % m.size in path.read_text()
