"""build_manifest's bulk path on trees larger than one batch: records equal
to what the record class makes itself, walk order and cap as file by file,
and the collector's state left as it was found."""

import dataclasses
import json
import gc
import os
from pathlib import Path

import pytest


@pytest.fixture
def tree(tmp_path):
    # Enough files that the walk hands them on in several batches.
    root = tmp_path / "big"
    for d in range(12):
        sub = root / f"d{d}" / "inner"
        sub.mkdir(parents=True)
        for i in range(450):
            (sub / f"f{i}.txt").write_bytes(b"x" * (i % 7))
    (root / "top.py").write_text("print(1)\n")
    return root


def own_walk(ws, root):
    acc = [0]
    return list(ws._walk_tree(root, base_rel="", ignore=list(ws.DEFAULT_IGNORE_PATTERNS), follow_symlinks=False,
                              cap_bytes=None, accumulated=acc)), acc[0]


@pytest.mark.parametrize("warm", [False, True], ids=["hashed", "cached"])
def test_records_match_the_class_and_the_walk(ws, tree, warm):
    if warm:
        ws.build_manifest(ws.Workspace(root=tree))
    built = ws.build_manifest(ws.Workspace(root=tree))
    pairs, total = own_walk(ws, tree)
    assert [(f.local_path, f.relpath) for f in built.files] == pairs
    assert built.total_size_bytes == total
    for f in built.files[:50] + built.files[-50:]:
        st = os.stat(f.local_path)
        made = ws.ManifestFile(relpath=f.relpath, sha256=f.sha256, size=st.st_size, mode=st.st_mode & 0o777,
                               local_path=Path(str(f.local_path)), to=None)
        assert f == made
        assert type(f) is ws.ManifestFile
        assert list(vars(f).items()) == list(vars(made).items())
        assert [type(v) for v in vars(f).values()] == [type(v) for v in vars(made).values()]
        assert dataclasses.asdict(f) == dataclasses.asdict(made)
        assert (str(f.local_path), f.local_path.parts, hash(f.local_path)) == (
            str(made.local_path), made.local_path.parts, hash(made.local_path))


@pytest.mark.parametrize("gc_on", [True, False], ids=["gc-enabled", "gc-disabled"])
@pytest.mark.parametrize("cap", [None, 2000], ids=["ok", "too-large"])
def test_collector_state_is_restored(ws, tree, gc_on, cap):
    was = gc.isenabled()
    try:
        gc.enable() if gc_on else gc.disable()
        spec = ws.Workspace(root=tree, max_size_bytes=cap)
        for _ in range(2):  # cold, then every file from the cache
            if cap is None:
                ws.build_manifest(spec)
            else:
                with pytest.raises(ws.WorkspaceTooLargeError):
                    ws.build_manifest(spec)
            assert gc.isenabled() is gc_on
    finally:
        gc.enable() if was else gc.disable()


def test_cap_crossed_deep_in_the_walk(ws, tree):
    # The crossing file comes after several thousand others.
    pairs, total = own_walk(ws, tree)
    sizes = [os.stat(p).st_size for p, _ in pairs]
    cap = sum(sizes[:4500])
    crossing = next(i for i in range(4500, len(sizes)) if sizes[i])
    with pytest.raises(ws.WorkspaceTooLargeError, match=f"triggered at '{pairs[crossing][1]}'"):
        ws.build_manifest(ws.Workspace(root=tree, max_size_bytes=cap))
    assert not list((Path(os.environ["KESTRIN_CACHE_DIR"]) / "hashcache").glob("*.json"))


def test_cache_keys_that_need_escapes_still_hit(ws, tmp_path):
    root = tmp_path / "odd"
    root.mkdir()
    names = ['plain.txt', 'quote".txt', 'back\\slash.txt', 'tab\there.txt', 'caf\u00e9.txt', 'emoji\U0001f600.txt',
             os.fsdecode(b"raw\xff.txt")]
    for n in names:
        (root / n).write_bytes(n.encode("utf-8", "surrogateescape"))
    ws.build_manifest(ws.Workspace(root=root))
    path = ws._hash_cache_path(root)
    raw = path.read_bytes()
    doc = json.loads(raw)
    assert raw == json.dumps(doc).encode()
    assert sorted(doc["entries"]) == sorted(str(root / n) for n in names)
    # A hit reports the stored digest: mark every record to see each one used.
    for rec in doc["entries"].values():
        rec["sha256"] = "0" * 64
    path.write_text(json.dumps(doc))
    built = ws.build_manifest(ws.Workspace(root=root))
    assert sorted(f.relpath for f in built.files) == sorted(names)
    assert {f.sha256 for f in built.files} == {"0" * 64}
    assert path.read_bytes() == json.dumps(doc).encode()
