"""build_manifest on real trees, and the merge of team-pool entries."""

import logging
import os
import subprocess
from pathlib import Path

import pytest


def make(root, files):
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    make(root, {
        "pyproject.toml": "[project]\n",
        ".gitignore": "# build output\n*.log\n/.env\nbuild/**\n!keep.log\n",
        "pkg/__init__.py": "",
        "pkg/core.py": "print('core')\n",
        "pkg/__pycache__/core.cpython-311.pyc": b"\0" * 10,
        "run.sh": "#!/bin/sh\n",
        "debug.log": "noise",
        "keep.log": "kept",
        ".env": "SECRET=1",
        "sub/.env": "not the root one",
        "build/out.o": b"\1" * 50,
        "buildings/plan.txt": "floor",
        "node_modules/m/index.js": "x" * 100,
        ".venv/lib/site.py": "venv",
        ".git/HEAD": "ref",
    })
    (root / "run.sh").chmod(0o755)
    return root


def sha256sum(paths, cwd):
    out = subprocess.run(["sha256sum", "--", *paths], cwd=cwd, capture_output=True, text=True, check=True).stdout
    return {line[66:]: line[:64] for line in out.splitlines()}


def test_project_manifest(ws, project, monkeypatch):
    monkeypatch.chdir(project / "pkg")
    built = ws.build_manifest(ws.Workspace())
    rels = sorted(f.relpath for f in built.files)
    assert rels == [".gitignore", "buildings/plan.txt", "keep.log", "pkg/__init__.py", "pkg/core.py",
                    "pyproject.toml", "run.sh", "sub/.env"]
    digests = sha256sum(rels, project)
    by_rel = {f.relpath: f for f in built.files}
    for rel in rels:
        f = by_rel[rel]
        assert f.sha256 == digests[rel]
        assert f.local_path == project / rel
        assert f.size == (project / rel).stat().st_size
        assert f.to is None and f.from_pool is False
    assert by_rel["run.sh"].mode == 0o755 and by_rel["pkg/core.py"].mode == 0o644
    assert built.total_size_bytes == sum(f.size for f in built.files)
    assert (built.workspace_root, built.outputs, built.auto_outputs, built.ignore, built.pool_datasets,
            built.share_uploads) == ("/workspace", [], True, [], [], None)


def test_second_build_hashes_nothing(ws, project, monkeypatch):
    first = ws.build_manifest(ws.Workspace(root=project))
    calls = []
    real = ws._sha256_file
    monkeypatch.setattr(ws, "_sha256_file", lambda p: calls.append(p) or real(p))
    second = ws.build_manifest(ws.Workspace(root=project))
    assert calls == [] and second == first


def test_description_fields(ws, project):
    out = ws.Output(path="result.csv")
    spec = ws.Workspace(root=project, outputs=[out], ignore=["*.txt"], workspace_root_on_vm="/w",
                        pool_datasets=["ds"], share_uploads=False)
    built = ws.build_manifest(spec, extra_ignore=["*.sh"])
    rels = {f.relpath for f in built.files}
    assert "buildings/plan.txt" not in rels and "run.sh" not in rels
    assert built.outputs == [out] and built.outputs is not spec.outputs and built.auto_outputs is False
    assert built.ignore == ["*.txt"] and built.ignore is not spec.ignore
    assert built.pool_datasets == ["ds"] and built.pool_datasets is not spec.pool_datasets
    assert (built.workspace_root, built.share_uploads) == ("/w", False)
    # a negation in extra_ignore re-admits what a default pattern excludes
    built = ws.build_manifest(ws.Workspace(root=project), extra_ignore=["!node_modules"])
    assert "node_modules/m/index.js" in {f.relpath for f in built.files}


def test_explicit_root_must_be_a_directory(ws, project):
    for bad in (project / "run.sh", project / "missing"):
        with pytest.raises(ValueError, match="Workspace root does not exist or is not a directory: " + str(bad)):
            ws.build_manifest(ws.Workspace(root=bad))


def upload_case(ws, tmp_path, up_kwargs, layout=None, root=True):
    ext = tmp_path / "ext"
    make(ext, layout or {"data.csv": "1,2", "dir/a.png": "A", "dir/sub/b.png": "BB"})
    proj = tmp_path / "p"
    make(proj, {"main.py": "x"})
    up = ws.Upload(**{k: (ext / v if k == "local" else v) for k, v in up_kwargs.items()})
    built = ws.build_manifest(ws.Workspace(root=proj if root else None, uploads=[up]))
    return {(f.relpath, f.to) for f in built.files if f.relpath != "main.py"}, built


@pytest.mark.parametrize("up,expected", [
    (dict(local="data.csv"), {("data.csv", None)}),
    (dict(local="data.csv", to="/etc/app/cfg.yaml"), {("__mounts__/etc/app/cfg.yaml", "/etc/app/cfg.yaml")}),
    (dict(local="data.csv", to="//etc//x"), {("__mounts__/etc//x", "//etc//x")}),
    (dict(local="data.csv", to="data\\raw\\x.csv"), {("data/raw/x.csv", None)}),
    (dict(local="dir", to="/opt/assets/"), {("__mounts__/opt/assets/a.png", "/opt/assets/a.png"),
                                            ("__mounts__/opt/assets/sub/b.png", "/opt/assets/sub/b.png")}),
    (dict(local="dir", to="/"), {("__mounts__/a.png", "/a.png"), ("__mounts__/sub/b.png", "/sub/b.png")}),
    (dict(local="dir", to="data\\raw\\"), {("data/raw/a.png", None), ("data/raw/sub/b.png", None)}),
    (dict(local="dir"), {("dir/a.png", None), ("dir/sub/b.png", None)}),
    (dict(local="dir", to="data/env"), set()),
])
def test_upload_mapping(ws, tmp_path, up, expected):
    assert upload_case(ws, tmp_path, up)[0] == expected


def test_drive_letter_target_warns(ws, tmp_path, capsys, caplog):
    with caplog.at_level(logging.WARNING, logger="kestrin.workspace"):
        got, _ = upload_case(ws, tmp_path, dict(local="data.csv", to="C:\\data\\x.csv"))
    assert got == {("C:/data/x.csv", None)}
    err = capsys.readouterr().err
    assert "   - C:\\data\\x.csv   (from Upload(to='C:\\\\data\\\\x.csv'))" in err
    assert any(r.getMessage() == err.rstrip("\n") for r in caplog.records)


def test_single_file_uploads_are_not_filtered_or_counted(ws, tmp_path):
    proj = tmp_path / "p"
    make(proj, {"a.csv": "12", "main.py": "x", ".venv/tool.py": "t"})
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(8 << 20)  # over the cap, but single files are not capped
    spec = ws.Workspace(root=proj, max_size_bytes=1 << 20,
                        uploads=[ws.Upload(proj / "a.csv"), ws.Upload(proj / ".venv" / "tool.py"),
                                 ws.Upload(big, to="/big.bin")])
    built = ws.build_manifest(spec, extra_ignore=["*.csv"])
    assert [(f.relpath, f.to) for f in built.files] == [("main.py", None), ("a.csv", None),
                                                         (".venv/tool.py", None),
                                                         ("__mounts__/big.bin", "/big.bin")]
    assert built.total_size_bytes == 1


def test_first_upload_keeps_a_relpath(ws, tmp_path):
    make(tmp_path, {"one/x.txt": "1", "two/x.txt": "22"})
    spec = ws.Workspace(root=None, uploads=[ws.Upload(tmp_path / "one" / "x.txt", to="x.txt"),
                                            ws.Upload(tmp_path / "two", to=".")])
    built = ws.build_manifest(spec)
    assert [(f.relpath, f.size) for f in built.files] == [("x.txt", 1)]  # "." is the workspace root
    spec = ws.Workspace(root=None, uploads=[ws.Upload(tmp_path / "one" / "x.txt", to="d/x.txt"),
                                            ws.Upload(tmp_path / "two", to="d")])
    built = ws.build_manifest(spec)
    assert [(f.relpath, f.size) for f in built.files] == [("d/x.txt", 1)]
    assert built.total_size_bytes == 2  # the losing directory's bytes still count


def test_backslash_directory_name_cannot_add_a_relpath_twice(ws, tmp_path):
    proj = tmp_path / "p"
    make(proj, {"x/y/f": "1", "x\\y/f": "22", "x\\y/g": "333"})
    built = ws.build_manifest(ws.Workspace(root=proj))
    files = sorted(f.relpath for f in built.files)
    assert files == ["x/y/f", "x/y/g"]  # one of the two x/y/f, whichever the listing gave first
    assert built.total_size_bytes == 6


def test_subdirectory_upload_counts_twice(ws, tmp_path):
    proj = tmp_path / "p"
    make(proj, {"main.py": "x", "data/d.bin": "12345"})
    built = ws.build_manifest(ws.Workspace(root=proj, uploads=[ws.Upload(proj / "data")]))
    assert sorted(f.relpath for f in built.files) == ["data/d.bin", "main.py"]
    assert built.total_size_bytes == 11


def test_uploading_the_root_adds_and_counts_nothing_twice(ws, tmp_path):
    proj = tmp_path / "p"
    make(proj, {"a.py": "abc", "sub/b.py": "de"})
    outside = tmp_path / "shared"
    make(outside, {"lib.py": "1234"})
    (proj / "linked").symlink_to(outside, target_is_directory=True)
    built = ws.build_manifest(ws.Workspace(root=proj, uploads=[ws.Upload(proj)]))
    assert sorted(f.relpath for f in built.files) == ["a.py", "sub/b.py"]
    assert built.total_size_bytes == 5
    built = ws.build_manifest(ws.Workspace(root=proj, uploads=[ws.Upload(proj, follow_symlinks=True)]))
    assert sorted(f.relpath for f in built.files) == ["a.py", "linked/lib.py", "sub/b.py"]
    assert built.total_size_bytes == 9
    with pytest.raises(ws.WorkspaceTooLargeError, match="triggered at 'linked/lib.py'"):
        ws.build_manifest(ws.Workspace(root=proj, max_size_bytes=6, uploads=[ws.Upload(proj, follow_symlinks=True)]))


@pytest.mark.parametrize("to", [".", "./", ".\\", "./.", "sub/..", "a/./b/../..", "sub\\..\\", "x//../."])
def test_target_naming_the_root_is_no_target(ws, tmp_path, to):
    proj = tmp_path / "p"
    make(proj, {"a.py": "abc", "sub/b.py": "de"})
    make(tmp_path, {"extra/c.py": "1234"})
    built = ws.build_manifest(ws.Workspace(root=proj, uploads=[ws.Upload(proj, to=to),
                                                               ws.Upload(proj / "sub" / "b.py", to=to)]))
    assert sorted(f.relpath for f in built.files) == ["a.py", "sub/b.py"]
    assert built.total_size_bytes == 5
    built = ws.build_manifest(ws.Workspace(root=proj, uploads=[ws.Upload(tmp_path / "extra", to=to)]))
    assert sorted((f.relpath, f.to) for f in built.files) == [("a.py", None), ("c.py", None), ("sub/b.py", None)]
    assert built.total_size_bytes == 9


def test_rootless_single_file(ws, tmp_path, monkeypatch):
    make(tmp_path, {"data.csv": "1", ".gitignore": "*.csv\n"})
    monkeypatch.chdir(tmp_path)
    built = ws.build_manifest(ws.Workspace(root=None, uploads=[ws.Upload("data.csv")]))
    assert [(f.relpath, f.to) for f in built.files] == [("data.csv", None)]
    assert built.total_size_bytes == 0


def test_symlinked_single_file_uses_target(ws, tmp_path):
    make(tmp_path, {"real/target.txt": "t", "p/main.py": "m"})
    (tmp_path / "p" / "alias.txt").symlink_to(tmp_path / "real" / "target.txt")
    built = ws.build_manifest(ws.Workspace(root=tmp_path / "p", uploads=[ws.Upload(tmp_path / "p" / "alias.txt")]))
    assert [f.relpath for f in built.files] == ["main.py", "target.txt"]


def test_cap_and_missing_upload(ws, tmp_path):
    proj = tmp_path / "p"
    make(proj, {"a.bin": b"x" * 100})
    with pytest.raises(ws.WorkspaceTooLargeError, match=r"^Workspace exceeds 0\.00 GB cap \(triggered at 'a\.bin'\)"):
        ws.build_manifest(ws.Workspace(root=proj, max_size_bytes=10, uploads=[ws.Upload(tmp_path / "nope")]))
    with pytest.raises(FileNotFoundError, match="Upload target does not exist: " + str(tmp_path / "nope")):
        ws.build_manifest(ws.Workspace(root=proj, uploads=[ws.Upload(tmp_path / "nope")]))
    assert not ws._hash_cache_path(proj).exists()  # failures come before hashing


@pytest.fixture(scope="module")
def wide_tree(tmp_path_factory):
    """More files than one walk batch holds, in many directories."""
    root = tmp_path_factory.mktemp("wide")
    for d in range(300):
        sub = root / f"d{d:03}"
        sub.mkdir()
        for f in range(20):
            (sub / f"f{f}.txt").write_bytes(b"x" * 10)
    return root


@pytest.mark.parametrize("cap", [500, 50_000, 59_990, None])
def test_wide_tree_cap_and_collector(ws, wide_tree, cap):
    # The walk lists directories ahead of the files it hands on; the file
    # that crosses the cap still ends the build, and the collector is back
    # on afterwards however the build ended.
    import gc

    assert gc.isenabled()
    spec = ws.Workspace(root=wide_tree, max_size_bytes=cap)
    if cap is not None and cap < 60_000:
        with pytest.raises(ws.WorkspaceTooLargeError) as err:
            ws.build_manifest(spec)
        crossing = err.value.args[0].split("triggered at ")[1].split(")")[0]
        order = [e.name for e in os.scandir(wide_tree)]
        per_dir = {name: [e.name for e in os.scandir(wide_tree / name)] for name in order}
        walk_order = [f"{d}/{f}" for d in order for f in per_dir[d]]
        assert crossing == repr(walk_order[cap // 10])
    else:
        built = ws.build_manifest(spec)
        assert len(built.files) == 6000 and built.total_size_bytes == 60_000
        assert len({f.relpath for f in built.files}) == 6000
        assert all(f.local_path == wide_tree / f.relpath for f in built.files)
    assert gc.isenabled()
    gc.disable()
    try:
        ws.build_manifest(ws.Workspace(root=wide_tree / "d000"))
        assert not gc.isenabled()  # the caller's choice is kept
    finally:
        gc.enable()


def test_collector_back_on_after_overlapping_builds_on_two_threads(ws, tmp_path, monkeypatch):
    # One build ends while another, started during it, runs a rebound helper
    # (which runs with the collector on): when both are done the collector
    # must be on again.
    import gc
    import threading

    root = tmp_path / "proj"
    make(root, {"a.txt": "x"})
    first_waiting, second_waiting, release = threading.Event(), threading.Event(), threading.Event()

    class Pause(logging.Filter):
        def filter(self, record):
            if threading.current_thread().name == "first" and "large" in record.getMessage():
                first_waiting.set()
                second_waiting.wait(10)
            return True

    detect = ws.detect_windows_absolute_paths

    def hooked(**kw):
        if threading.current_thread().name == "second":
            second_waiting.set()
            release.wait(10)
        return detect(**kw)

    monkeypatch.setattr(ws, "detect_windows_absolute_paths", hooked)
    monkeypatch.setattr(ws, "WARN_BYTES", 0)
    pause = Pause()
    logging.getLogger("kestrin.workspace").addFilter(pause)
    errors = []

    def run():
        try:
            ws.build_manifest(ws.Workspace(root=root))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    try:
        assert gc.isenabled()
        first = threading.Thread(target=run, name="first")
        second = threading.Thread(target=run, name="second")
        first.start()
        assert first_waiting.wait(10)
        second.start()
        first.join(10)
        release.set()
        second.join(10)
    finally:
        release.set()
        second_waiting.set()
        logging.getLogger("kestrin.workspace").removeFilter(pause)
    assert errors == []
    assert gc.isenabled()


@pytest.mark.parametrize("which", ["root", "upload"])
def test_missing_path_with_undecodable_name_is_reported(ws, tmp_path, which):
    # A file name that is not valid UTF-8 still gets the ordinary error
    # naming it, not a failure to build the message.
    bad = Path(os.fsdecode(bytes(tmp_path) + b"/missing\xff"))
    if which == "root":
        spec = ws.Workspace(root=bad)
        error, text = ValueError, "Workspace root does not exist or is not a directory: "
    else:
        spec = ws.Workspace(root=None, uploads=[ws.Upload(bad)])
        error, text = FileNotFoundError, "Upload target does not exist: "
    with pytest.raises(error) as info:
        ws.build_manifest(spec)
    assert str(info.value) == text + str(bad)


@pytest.mark.parametrize("size,warned", [(104857600, True), (104857599, False)])
def test_large_workspace_warning(ws, tmp_path, caplog, size, warned):
    proj = tmp_path / "p"
    proj.mkdir()
    with open(proj / "big", "wb") as f:
        f.truncate(size)
    with caplog.at_level(logging.WARNING, logger="kestrin.workspace"):
        ws.build_manifest(ws.Workspace(root=proj))
    records = [r for r in caplog.records if r.msg.startswith("Workspace is large")]
    if warned:
        (r,) = records
        assert r.getMessage() == ("Workspace is large (100.0 MB). Consider adding entries to .gitignore or using "
                                  "Upload(...) for the directories you really need.")
    else:
        assert records == []


def test_settings_are_late_bound(ws, tmp_path, caplog, monkeypatch):
    proj = tmp_path / "p"
    make(proj, {"a": "12345"})
    monkeypatch.setattr(ws, "WARN_BYTES", 5)
    monkeypatch.setattr(ws, "DEFAULT_IGNORE_PATTERNS", ("a",))
    with caplog.at_level(logging.WARNING, logger="kestrin.workspace"):
        built = ws.build_manifest(ws.Workspace(root=proj))
    assert built.files == [] and caplog.records == []
    monkeypatch.setattr(ws, "DEFAULT_IGNORE_PATTERNS", ())
    with caplog.at_level(logging.WARNING, logger="kestrin.workspace"):
        ws.build_manifest(ws.Workspace(root=proj))
    assert caplog.records[0].args == (5 / 1048576,)


def test_build_manifest_arguments(ws, tmp_path):
    with pytest.raises(TypeError):
        ws.build_manifest(ws.Workspace(root=tmp_path), ["*.x"])
    with pytest.raises(TypeError):
        ws.build_manifest(ws.Workspace(root=tmp_path), ignore=["*.x"])


# ---------------------------------------------------------------------------
# merge_pool_entries
# ---------------------------------------------------------------------------

def built_with(ws, *rels):
    files = [ws.ManifestFile(relpath=r, sha256="l" * 64, size=1, mode=420, local_path=Path(r)) for r in rels]
    return ws.BuiltManifest("/workspace", files, [], True, [], len(files))


def test_merge_pool_entries(ws):
    built = built_with(ws, "local.txt")
    entries = [
        {"relpath": "\\data\\a.csv", "sha256": "s1", "size": "12"},
        {"relpath": "///", "sha256": "s2", "size": 5},
        {"relpath": "b", "sha256": "", "size": 5},
        {"relpath": "c", "size": 5},
        {"relpath": "/local.txt", "sha256": "s3", "size": 5},
        {"relpath": "d", "sha256": "s4", "size": 3.9},
        {"relpath": "d", "sha256": "s5", "size": 7},
        {"relpath": "e", "sha256": "s6"},
        {"relpath": "f", "sha256": "s7", "size": None},
        {"relpath": "g", "sha256": "s8", "size": ""},
    ]
    assert ws.merge_pool_entries(built, entries) == 5
    added = built.files[1:]
    assert [(f.relpath, f.sha256, f.size) for f in added] == [
        ("data/a.csv", "s1", 12), ("d", "s4", 3), ("e", "s6", 0), ("f", "s7", 0), ("g", "s8", 0)]
    assert all(f.mode == 420 and f.local_path == ws.POOL_LOCAL_PATH and f.to is None and f.from_pool
               for f in added)
    assert built.total_size_bytes == 1 + 15
    assert ws.merge_pool_entries(built, []) == 0


def test_merge_pool_entries_failure_keeps_earlier_entries(ws):
    built = built_with(ws)
    with pytest.raises(ValueError):
        ws.merge_pool_entries(built, [{"relpath": "a", "sha256": "s", "size": 2}, {"relpath": "b", "sha256": "s",
                                                                                    "size": "lots"}])
    assert [f.relpath for f in built.files] == ["a"] and built.total_size_bytes == 2
    with pytest.raises(TypeError):
        ws.merge_pool_entries(built)


@pytest.mark.parametrize("rebound", ["_walk_tree", "_resolve_manifest_files", "_sha256_file", "_stat_signature",
                                     "_hash_cache_hit", "_load_hash_cache", "matches_ignore", "ManifestFile"])
def test_rebound_helpers_give_the_same_manifest(ws, project, monkeypatch, tmp_path, rebound):
    ext = tmp_path / "ext"
    make(ext, {"x.csv": "1", "d/y.csv": "22"})
    spec = ws.Workspace(root=project, uploads=[ws.Upload(ext / "x.csv", to="/data/x.csv"), ws.Upload(ext / "d")])
    cold = ws.build_manifest(spec)
    warm = ws.build_manifest(spec)
    original = getattr(ws, rebound)
    calls = []

    def spy(*a, **k):
        calls.append(a)
        return original(*a, **k)

    monkeypatch.setattr(ws, rebound, spy)
    again = ws.build_manifest(spec)
    assert again == warm == cold
    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(tmp_path / "fresh"))
    assert ws.build_manifest(spec) == cold
    assert calls
