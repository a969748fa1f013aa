"""The capped, pruning tree walk."""

import os
from pathlib import Path

import pytest


def make(root, files):
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())


def walk(ws, root, *, base="", ignore=None, follow=False, cap=None, acc=None):
    acc = [0] if acc is None else acc
    pairs = list(ws._walk_tree(root, base_rel=base, ignore=list(ignore or []), follow_symlinks=follow,
                               cap_bytes=cap, accumulated=acc))
    return pairs, acc


def test_default_patterns_prune(ws, tmp_path):
    make(tmp_path, {"src/a.py": "x", "node_modules/m/index.js": "y", ".git/config": "z",
                    "src/__pycache__/mod.pyc": "w"})
    pairs, acc = walk(ws, tmp_path, ignore=ws.DEFAULT_IGNORE_PATTERNS)
    assert pairs == [(tmp_path / "src" / "a.py", "src/a.py")]
    assert acc == [1]


def test_order_is_files_first_then_subdirectories(ws, tmp_path):
    make(tmp_path, {"a/x": "1", "a/c/z": "4", "b/y": "2", "top": "3"})
    rels = [r for _, r in walk(ws, tmp_path)[0]]
    first, second = [e.name for e in os.scandir(tmp_path) if e.is_dir()]
    subtree = {"a": ["a/x", "a/c/z"], "b": ["b/y"]}
    assert rels == ["top"] + subtree[first] + subtree[second]


def test_ignored_name_prunes_directory_and_file(ws, tmp_path):
    make(tmp_path, {"data/x": "1", "deep/data/y": "2", "keep/z": "3", "f/data": "file named data"})
    pairs, acc = walk(ws, tmp_path, ignore=["data"])
    assert [r for _, r in pairs] == ["keep/z"]
    assert acc == [1]


def test_base_prefix_is_matched_too(ws, tmp_path):
    make(tmp_path, {"x.csv": "1", "sub/y.csv": "2"})
    pairs, _ = walk(ws, tmp_path, base="__mounts__/data")
    assert sorted(r for _, r in pairs) == ["__mounts__/data/sub/y.csv", "__mounts__/data/x.csv"]
    pairs, acc = walk(ws, tmp_path, base="__mounts__/data", ignore=["data"])
    assert pairs == [] and acc == [0]


def test_symlinks_skipped_unless_followed(ws, tmp_path):
    make(tmp_path, {"real/f.txt": "12345", "target.txt": "abc"})
    outside = tmp_path.parent / (tmp_path.name + "_outside")
    make(outside, {"o.txt": "xy"})
    root = tmp_path
    (root / "link.txt").symlink_to(root / "target.txt")
    (root / "dangling").symlink_to(root / "nope")
    (root / "linkdir").symlink_to(outside, target_is_directory=True)
    pairs, acc = walk(ws, root)
    assert sorted(r for _, r in pairs) == ["real/f.txt", "target.txt"]
    assert acc == [8]
    pairs, acc = walk(ws, root, follow=True)
    assert sorted(r for _, r in pairs) == ["link.txt", "linkdir/o.txt", "real/f.txt", "target.txt"]
    assert acc == [13]


def followed_walk_reference(root):
    """os.walk(followlinks=True) with only true cycles cut: a directory whose
    (device, inode) is on the chain of directories above it is not entered."""
    def key(path):
        st = os.stat(path)
        return st.st_dev, st.st_ino

    chains = {str(root): (key(root),)}
    rels = []
    for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
        chain = chains[dirpath]
        kept = []
        for d in dirnames:
            k = key(os.path.join(dirpath, d))
            if k not in chain:
                kept.append(d)
                chains[os.path.join(dirpath, d)] = chain + (k,)
        dirnames[:] = kept
        rel = os.path.relpath(dirpath, root)
        rels += [name if rel == "." else f"{rel}/{name}" for name in filenames]
    return rels


def test_followed_links_walk_every_path_and_cut_only_cycles(ws, tmp_path):
    make(tmp_path, {"models/v3/w.bin": "w" * 5, "a/f.txt": "1", "a/b/g.txt": "22"})
    (tmp_path / "models" / "current").symlink_to("v3", target_is_directory=True)  # a second way in
    (tmp_path / "again").symlink_to(tmp_path / "a", target_is_directory=True)
    (tmp_path / "a" / "b" / "up").symlink_to(tmp_path / "a", target_is_directory=True)  # cycles
    (tmp_path / "a" / "b" / "self").symlink_to(".", target_is_directory=True)
    pairs, acc = walk(ws, tmp_path, follow=True)
    rels = [r for _, r in pairs]
    assert sorted(rels) == sorted(followed_walk_reference(tmp_path)) == [
        "a/b/g.txt", "a/f.txt", "again/b/g.txt", "again/f.txt", "models/current/w.bin", "models/v3/w.bin"]
    assert acc == [16]
    assert all(p == tmp_path / r for p, r in pairs)


@pytest.mark.parametrize(
    "sizes,cap,yielded,total",
    [
        ([60, 40], 100, 2, 100),
        ([60, 40, 1], 100, 2, 101),
        ([0, 0, 5], 0, 2, 5),
        ([10, 10], None, 2, 20),
    ],
)
def test_cap(ws, tmp_path, sizes, cap, yielded, total):
    for i, n in enumerate(sizes):
        (tmp_path / f"f{i}").write_bytes(b"x" * n)
    # listing order decides which file crosses: feed them in that order
    order = [e.name for e in os.scandir(tmp_path)]
    for name, n in zip(order, sizes):
        (tmp_path / name).write_bytes(b"x" * n)
    acc = [0]
    got = []
    it = ws._walk_tree(tmp_path, base_rel="", ignore=[], follow_symlinks=False, cap_bytes=cap, accumulated=acc)
    if yielded < len(sizes):
        with pytest.raises(ws.WorkspaceTooLargeError) as err:
            for pair in it:
                got.append(pair)
        assert isinstance(err.value, RuntimeError)
        crossing = order[len(got)]
        assert str(err.value) == (f"Workspace exceeds {cap / 2**30:.2f} GB cap (triggered at {crossing!r}). "
                                  "Trim with .gitignore or raise Workspace(max_size_bytes=...).")
        assert list(it) == []  # the walk ends with its error
    else:
        got = list(it)
    assert len(got) == yielded
    assert acc == [total]


def test_shared_counter_spans_walks(ws, tmp_path):
    make(tmp_path, {"a/x": "x" * 70, "b/y": "y" * 40})
    acc = [0]
    walk(ws, tmp_path / "a", cap=100, acc=acc)
    with pytest.raises(ws.WorkspaceTooLargeError, match=r"0\.00 GB cap \(triggered at 'up/y'\)"):
        walk(ws, tmp_path / "b", base="up", cap=100, acc=acc)
    assert acc == [110]


def test_lazy_and_argument_checks(ws, tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(os, "scandir", lambda *a: calls.append(a))
    it = ws._walk_tree(tmp_path / "missing", base_rel="", ignore=[], follow_symlinks=0, cap_bytes=1.9,
                       accumulated=[0])
    assert list(it) == []  # a root that cannot be listed yields nothing
    for kw, bad in [("base_rel", None), ("ignore", ()), ("accumulated", (0,)), ("cap_bytes", "5")]:
        args = dict(base_rel="", ignore=[], follow_symlinks=False, cap_bytes=None, accumulated=[0])
        args[kw] = bad
        with pytest.raises(TypeError, match=f"Argument '{kw}'"):
            ws._walk_tree(tmp_path, **args)
    with pytest.raises(TypeError):
        ws._walk_tree(tmp_path, base_rel="", ignore=[], follow_symlinks=False, cap_bytes=None)
    (tmp_path / "f").write_text("x")
    with pytest.raises(IndexError):
        list(ws._walk_tree(tmp_path, base_rel="", ignore=[], follow_symlinks=False, cap_bytes=None, accumulated=[]))


def test_rebound_matches_ignore_is_used(ws, tmp_path, monkeypatch):
    make(tmp_path, {"a/x": "1", "b": "2"})
    seen = []

    def fake(rel, patterns):
        seen.append(rel)
        return rel == "a"

    monkeypatch.setattr(ws, "matches_ignore", fake)
    pairs, _ = walk(ws, tmp_path)
    assert [r for _, r in pairs] == ["b"]
    assert seen == ["a", "b"]  # directories are decided before files


def test_names_are_kept_as_listed(ws, tmp_path):
    raw = os.fsencode(tmp_path) + b"/bad\xff\\x"
    os.makedirs(raw)
    with open(raw + b"/f\xfe.txt", "wb") as f:
        f.write(b"q")
    pairs, _ = walk(ws, tmp_path, ignore=["x"])
    assert pairs == []  # "\\" counts as a separator when matching
    pairs, _ = walk(ws, tmp_path)
    assert pairs == [(Path(os.fsdecode(raw + b"/f\xfe.txt")), "bad\udcff/x/f\udcfe.txt")]


@pytest.mark.parametrize("root_form", ["absolute", "relative", "dot", "trailing-slash", "str"])
def test_yielded_paths_behave_like_pathlib_paths(ws, tmp_path, monkeypatch, root_form):
    import pickle

    make(tmp_path, {"top.txt": "1", "sub/deep/f.tar.gz": "2", "sub/é.py": "3"})
    monkeypatch.chdir(tmp_path.parent)
    root = {"absolute": tmp_path, "relative": Path(tmp_path.name), "dot": None,
            "trailing-slash": str(tmp_path) + "/", "str": str(tmp_path)}[root_form]
    if root is None:
        monkeypatch.chdir(tmp_path)
        root = Path(".")
    pairs, _ = walk(ws, root)
    assert sorted(r for _, r in pairs) == ["sub/deep/f.tar.gz", "sub/é.py", "top.txt"]
    for path, rel in pairs:
        expected = Path(root) / rel
        assert type(path) is type(expected)
        assert path == expected and hash(path) == hash(expected)
        assert (str(path), repr(path), path.parts, path.name, path.suffixes) == (
            str(expected), repr(expected), expected.parts, expected.name, expected.suffixes)
        assert path.parent == expected.parent and path.is_absolute() == expected.is_absolute()
        assert pickle.loads(pickle.dumps(path)) == expected
        assert os.fspath(path) == os.fspath(expected) and path.read_bytes() == expected.read_bytes()
        assert path.with_suffix(".x") == expected.with_suffix(".x")
