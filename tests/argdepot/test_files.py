"""resolve_file_args and the remote file and directory objects."""

import collections
import io
import logging
import os
import pathlib
import pickle
import zipfile

import pytest

import kestrin.argdepot as ad

Pair = collections.namedtuple("Pair", "first second")


class Text(str):
    pass


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """tmp_path/work with a.txt, data/{x.bin, sub/y.txt, empty/} and cwd there."""
    work = tmp_path / "work"
    (work / "data" / "sub").mkdir(parents=True)
    (work / "data" / "empty").mkdir()
    (work / "a.txt").write_bytes(b"alpha")
    (work / "data" / "x.bin").write_bytes(b"\x00\x01")
    (work / "data" / "sub" / "y.txt").write_bytes(b"yy")
    monkeypatch.chdir(work)
    return work


def unpacked(path):
    out = {}
    for root, _, files in os.walk(path):
        for f in files:
            full = os.path.join(root, f)
            out[os.path.relpath(full, path)] = pathlib.Path(full).read_bytes()
    return out


def test_nothing_to_resolve():
    assert ad.resolve_file_args((), {}) == ((), {}, 0)


def test_file_arguments(tree):
    args, kwargs, n = ad.resolve_file_args(("a.txt", "./a.txt", pathlib.Path("a.txt")), {"p": str(tree / "a.txt")})
    assert args[0] == "a.txt"
    assert isinstance(args[1], ad._RemoteFile) and args[1]._filename == "a.txt" and args[1]._data == b"alpha"
    assert isinstance(args[2], ad._RemoteFile)
    assert isinstance(kwargs["p"], ad._RemoteFile) and n == 3
    assert open(args[1], "rb").read() == b"alpha"


def test_directory_argument_round_trip(tree):
    (args, kwargs, n) = ad.resolve_file_args(("./data//",), {})
    rd = args[0]
    assert isinstance(rd, ad._RemoteDir) and rd._dirname == "data" and rd._file_count == 2 and n == 1
    names = zipfile.ZipFile(io.BytesIO(rd._data)).namelist()
    assert sorted(names) == ["sub/y.txt", "x.bin"]
    path = os.fspath(rd)
    assert path.endswith(os.sep + "data") and unpacked(path) == {"x.bin": b"\x00\x01", os.path.join("sub", "y.txt"): b"yy"}


def test_links_inside_a_directory(tree):
    (tree / "data" / "to_a").symlink_to(tree / "a.txt")
    (tree / "data" / "to_sub").symlink_to(tree / "data" / "sub")
    rd = ad.resolve_file_args((pathlib.Path("data"),), {})[0][0]
    files = unpacked(os.fspath(rd))
    assert files["to_a"] == b"alpha" and not any(k.startswith("to_sub") for k in files)


def test_fifo_in_a_directory_is_skipped(tree):
    os.mkfifo(tree / "data" / "pipe")
    os.mkfifo(tree / "lonely_pipe")
    args, _, n = ad.resolve_file_args(("./data", "./lonely_pipe"), {})
    assert args[1] == "./lonely_pipe" and n == 1
    assert args[0]._file_count == 2 and "pipe" not in unpacked(os.fspath(args[0]))


@pytest.mark.parametrize("arg", ["/", pathlib.Path("/"), "//"])
def test_root_is_never_packed(arg):
    args, _, n = ad.resolve_file_args((arg,), {})
    assert args[0] is arg and n == 0


@pytest.mark.parametrize("arg", ["../", pathlib.Path("..")])
def test_parent_directory_stays_inside_the_copy(tree, _private_tempdir, arg):
    os.chdir(tree / "data" / "sub")
    rd = ad.resolve_file_args((arg,), {})[0][0]
    assert isinstance(rd, ad._RemoteDir) and rd._dirname == ".."
    path = os.fspath(rd)
    (tmp,) = [p for p in _private_tempdir.iterdir() if p.name.startswith("kestrin_dirs_")]
    assert os.path.commonpath([path, str(tmp)]) == str(tmp) and os.path.realpath(path) != str(_private_tempdir)
    assert unpacked(path)["x.bin"] == b"\x00\x01"
    assert sorted(p.name for p in _private_tempdir.iterdir()) == [tmp.name]


@pytest.mark.parametrize("setting, value", [("_DIR_MAX_FILES", 1), ("_DIR_MAX_BYTES", 3)])
def test_large_trees_stay_paths(tree, monkeypatch, caplog, setting, value):
    monkeypatch.setattr(ad, setting, value)
    args, _, n = ad.resolve_file_args(("./data",), {})
    assert args == ("./data",)
    (rec,) = caplog.records
    assert rec.levelno == logging.WARNING and "./data" in rec.getMessage()


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_bytes_bound_holds_for_what_is_read(tree, monkeypatch, caplog):
    # A file that holds more than its listed size (here one of /proc, listed
    # as empty; a file growing while the tree is packed alike) cannot carry
    # the tree past the bound.
    assert os.stat("/proc/self/status").st_size == 0
    (tree / "data" / "status").symlink_to("/proc/self/status")
    monkeypatch.setattr(ad, "_DIR_MAX_BYTES", 100)
    args, _, n = ad.resolve_file_args(("./data",), {})
    assert args == ("./data",) and n == 1
    (rec,) = caplog.records
    assert rec.levelno == logging.WARNING and "./data" in rec.getMessage()


def test_tree_at_the_bounds_is_packed(tree, monkeypatch):
    monkeypatch.setattr(ad, "_DIR_MAX_FILES", 2)
    monkeypatch.setattr(ad, "_DIR_MAX_BYTES", 4)
    assert isinstance(ad.resolve_file_args(("./data",), {})[0][0], ad._RemoteDir)


def test_only_empty_directories(tmp_path):
    (tmp_path / "e" / "f").mkdir(parents=True)
    rd = ad.resolve_file_args((tmp_path / "e",), {})[0][0]
    assert rd._file_count == 0 and zipfile.ZipFile(io.BytesIO(rd._data)).namelist() == []
    assert os.path.isdir(os.fspath(rd))


def test_containers(tree):
    inner = ["./a.txt"]
    outer = ["./a.txt", inner]
    args, kwargs, n = ad.resolve_file_args(
        (outer, ("./a.txt", 1), Pair("./a.txt", "x"), [{"./a.txt"}]),
        {"m": {"./a.txt": "./a.txt"}, "o": collections.OrderedDict(k="./data")})
    assert isinstance(args[0], list) and args[0] is not outer and args[0][1] is inner
    assert isinstance(args[0][0], ad._RemoteFile) and outer[0] == "./a.txt"
    assert type(args[1]) is tuple and isinstance(args[1][0], ad._RemoteFile)
    assert type(args[2]) is Pair and isinstance(args[2].first, ad._RemoteFile) and args[2].second == "x"
    assert args[3][0] == {"./a.txt"}
    assert list(kwargs["m"]) == ["./a.txt"] and isinstance(kwargs["m"]["./a.txt"], ad._RemoteFile)
    assert type(kwargs["o"]) is dict and isinstance(kwargs["o"]["k"], ad._RemoteDir)
    assert n == 5


def test_texts_that_are_not_local_paths(tree, monkeypatch):
    (tree / "s3:").mkdir()
    (tree / "s3:" / "b").write_bytes(b"s3")
    seen = []
    real = os.path.isfile
    monkeypatch.setattr(os.path, "isfile", lambda p: seen.append(len(p)) or real(p))
    long_ok = "./" + "a" * 4093
    for text in ("s3://b", "http://x/a.txt", "x" * 4090 + "/" + "a" * 5, "a.txt"):
        assert ad._is_local_file(text) is False
    assert 4096 not in seen
    ad._is_local_file(long_ok)
    assert 4095 in seen
    assert ad._is_local_file(Text("./a.txt")) is True
    assert ad._is_local_file(b"./a.txt") is False and ad._is_local_file(ad._RemoteFile(b"", "f")) is False
    missing = pathlib.Path("nope")
    rf = ad._RemoteFile(b"", "f")
    args, _, n = ad.resolve_file_args((missing, rf), {})
    assert args[0] is missing and args[1] is rf and n == 0
    with pytest.raises(TypeError, match="Argument 'obj' has incorrect type"):
        ad._string_written_as_path(b"a/b")


@pytest.mark.parametrize("args, kwargs, name", [([], {}, "args"), ((), None, "kwargs"), ((), collections.OrderedDict(), "kwargs")])
def test_argument_types(args, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        ad.resolve_file_args(args, kwargs)


# -- the remote objects ---------------------------------------------------------


def test_remote_file(_private_tempdir):
    rf = ad._RemoteFile(b"12 bytes....", "a.csv")
    assert repr(rf) == "RemoteFile('a.csv', 12 bytes)" and list(_private_tempdir.iterdir()) == []
    p1, p2 = str(rf), os.fspath(rf)
    assert p1 == p2 and p1.endswith(os.sep + "a.csv") and len(list(_private_tempdir.iterdir())) == 1
    assert pathlib.Path(rf).read_bytes() == b"12 bytes...."
    assert isinstance(rf, os.PathLike) and vars(rf) == {"_data": b"12 bytes....", "_filename": "a.csv", "_path": p1}
    assert os.path.basename(os.path.dirname(p1)).startswith("kestrin_files_")
    empty = ad._RemoteFile(b"", "e")
    assert os.path.getsize(empty) == 0


def test_remote_dir(_private_tempdir):
    buf = io.BytesIO()
    zipfile.ZipFile(buf, "w").close()
    rd = ad._RemoteDir(buf.getvalue(), "", 2.9)
    assert rd._file_count == 2 and repr(rd) == "RemoteDir('', 2 files, %d bytes)" % len(buf.getvalue())
    path = str(rd)
    assert path.endswith(os.sep) and os.path.isdir(path) and os.path.basename(path[:-1]).startswith("kestrin_dirs_")


@pytest.mark.parametrize("name", ["..", ".", "../../escape", "/abs"])
def test_unsafe_names_stay_inside(_private_tempdir, name):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("f.txt", b"f")
    for obj in (ad._RemoteDir(buf.getvalue(), name, 1), ad._RemoteFile(b"f", name)):
        path = os.path.realpath(os.fspath(obj))
        (made,) = [p for p in _private_tempdir.iterdir() if path.startswith(str(p) + os.sep)]
        assert made.name.startswith("kestrin_")
    assert sorted(p.name[:13] for p in _private_tempdir.iterdir()) == ["kestrin_dirs_", "kestrin_files"]


@pytest.mark.parametrize("make, name", [
    (lambda: ad._RemoteFile(bytearray(b"x"), "f"), "data"),
    (lambda: ad._RemoteFile(b"x", None), "filename"),
    (lambda: ad._RemoteDir(bytearray(b"x"), "d", 1), "data"),
    (lambda: ad._RemoteDir(b"x", "d", "3"), "file_count"),
])
def test_constructor_types(make, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        make()


def test_pickling(_private_tempdir):
    rf = ad._RemoteFile(b"abc", "f.txt")
    fresh = pickle.loads(pickle.dumps(rf))
    assert fresh._path is None and open(fresh, "rb").read() == b"abc"
    done = pickle.loads(pickle.dumps(fresh))
    assert os.fspath(done) == fresh._path
    assert len(list(_private_tempdir.iterdir())) == 1
    assert pickle.dumps(rf).count(b"kestrin.argdepot") == 1


def test_materialising_failure_leaves_no_path(_private_tempdir):
    rd = ad._RemoteDir(b"not a zip", "d", 1)
    with pytest.raises(zipfile.BadZipFile):
        os.fspath(rd)
    assert rd._path is None


def test_names_that_are_not_utf8_survive_the_trip(tmp_path, _private_tempdir):
    # Names read from the file system keep undecodable bytes as surrogates;
    # the copy where the call runs gets the very same bytes back.
    raw = b"caf\xe9"
    os.mkdir(os.path.join(os.fsencode(tmp_path), raw))
    with open(os.path.join(os.fsencode(tmp_path), raw, b"in.txt"), "wb") as f:
        f.write(b"inner")
    with open(os.path.join(os.fsencode(tmp_path), raw + b".bin"), "wb") as f:
        f.write(b"outer")
    folder = os.path.join(str(tmp_path), os.fsdecode(raw))
    (rf, rd), _, found = ad.resolve_file_args((folder + ".bin", folder), {})
    assert found == 2
    rf, rd = pickle.loads(pickle.dumps(rf)), pickle.loads(pickle.dumps(rd))
    assert os.fsencode(os.path.basename(os.fspath(rf))) == raw + b".bin"
    assert open(rf, "rb").read() == b"outer"
    assert os.fsencode(os.path.basename(os.fspath(rd))) == raw
    assert unpacked(os.fspath(rd)) == {"in.txt": b"inner"}
