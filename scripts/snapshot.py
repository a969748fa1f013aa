"""What kestrin is built from, and what a complete setup left in a venv.

    python -I snapshot.py source-key ROOT
    python -I snapshot.py build-dir ROOT
    python -I snapshot.py touch-changed ROOT RECORD BUILD
    python -I snapshot.py write ROOT VENV INTERPRETER
    python -I snapshot.py check ROOT VENV INTERPRETER LOCK_FD

source-key prints the key of what kestrin is built from: every file under
src/, python/ and cmake/ (not what editors leave beside the files they
edit: swap, backup and lock files), the build's own files and setup.sh, the
interpreter's version and the environment variables that steer the
compiler, CMake and scikit-build-core.

build-dir ROOT prints the build tree of the interpreter running it:
ROOT/build/ and the tag of the wheels it builds (cp311-cp311-linux_x86_64),
the name scikit-build-core gives it by default (pyproject.toml).

touch-changed, run before a build, makes the build tree BUILD see every
file whose content differs from the digest RECORD holds for it (or that
RECORD does not name): the build tool compares times, and a file changed
but given an older time (cp -p, rsync -a, tar x, a clock moved back) would
be taken for built. Such a file, unless its time is already later than
anything under BUILD, is given one. Each interpreter has a tree of its own,
and a new time is seen by all of them: without a RECORD (a tree never built
by this venv) BUILD is removed, to be built whole, rather than every source
made to look changed to every tree. Writes the digests found to
RECORD.pending, which setup puts in RECORD's place once the build
succeeded.

write, run by the venv's python once a setup has checked everything and
found or made it whole, records in VENV/.kestrin-setup/snapshot what a later
run compares instead of checking everything again:
- the interpreter asked for, and the venv's pyvenv.cfg;
- the steps' own records and the source key kestrin was built with;
- every folder of the venv's site-packages (and the venv's top and bin/):
  a file or folder added, removed or renamed anywhere in them changes its
  folder, so a package or a file inside one deleted, a distribution added,
  and what an interrupted pip leaves all show, where rewriting a file in
  place does not;
- each file of pip, and the object store bin/weed, as they were (size,
  times, inode): pip ran when the setup checked it;
- each file of the installed kestrin as it was: any write to a file
  changes its status time, whatever time and size it is given;
- what the sources' key is made of: the interpreter and the build's
  environment variables, the names in each source folder, and each source
  file's status, or, where that changed, its SHA-256.

check takes setup's lock shared without waiting (LOCK_FD is its open lock
file, "-" when there is none: the checkout cannot be written, and so no
setup can be changing it), so that any number of checks run at once while
none runs during a setup, and exits 0 when the venv's python runs as the
venv and everything written is as it was, and the sources give the same
key; 1 otherwise, and when a setup holds the lock: then setup checks
everything.
"""

import fcntl
import hashlib
import os
import re
import shutil
import stat
import sys
import time

SNAPSHOT = ".kestrin-setup/snapshot"
# Read by setup.sh's steps; what they record of themselves.
STEPS = ("pip", "tools", "deps")


# What editors keep beside a file while it is open or after saving it: vim's
# swap files (.name.swp, .swo, ...), backups (name~), emacs' autosaves
# (#name#) and lock links (.#name). None of it is built.
_EDITOR_FILE = re.compile(r"^\..*\.sw[a-p]$|~$|^#.*#$|^\.#")


def _source_paths(root):
    """The folders searched and the files kestrin is built from, each
    relative to root."""
    # The tree is walked rather than asked of git, which a copy may not have.
    files = ["CMakeLists.txt", "pyproject.toml", "scripts/setup.sh"]
    folders = []
    for top in ("src", "python", "cmake"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
            folders.append(os.path.relpath(dirpath, root))
            files.extend(os.path.relpath(os.path.join(dirpath, name), root) for name in _built(filenames))
    return folders, files


def _built(names):
    return sorted(name for name in names
                  if name != "__pycache__" and not name.endswith(".pyc") and not _EDITOR_FILE.search(name))


def _file_digest(path):
    try:
        # Opened without waiting: a FIFO among the sources would otherwise
        # hold every run until something wrote to it.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as e:  # counts as a change; the build will say what is wrong
        return f"unreadable: {e.strerror}"
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return "not a regular file"
        try:
            return hashlib.file_digest(f, "sha256").hexdigest()
        except OSError as e:
            return f"unreadable: {e.strerror}"


def source_files(root):
    """(path relative to root, SHA-256) of every file kestrin is built from."""
    for rel in _source_paths(root)[1]:
        yield rel, _file_digest(os.path.join(root, rel))


def _build_environment():
    """What of the interpreter and the environment steers the build."""
    h = hashlib.sha256()
    h.update(f"{sys.version}\0{sys.platform}\0".encode())
    for name in sorted(os.environ):
        if name == "CMAKE_BUILD_PARALLEL_LEVEL":
            continue  # how many compile at once, not what is built
        if name in ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS") or name.startswith(("CMAKE_", "SKBUILD_")):
            h.update(f"env {name}={os.environ[name]}\0".encode())
    return h


def source_key(root):
    h = _build_environment()
    for rel, digest in source_files(root):
        h.update(f"{rel}\0{digest}\0".encode())
    return h.hexdigest()


def _listing(path):
    """The names in a source folder that count: a file added, removed or
    renamed there changes it, an editor's swap file does not."""
    try:
        names = os.listdir(path)
    except OSError as e:
        return f"unreadable: {e.strerror}"
    return hashlib.sha256("\0".join(_built(names)).encode()).hexdigest()


def _newest_under(top):
    newest = 0
    for dirpath, _, filenames in os.walk(top):
        for name in filenames:
            try:
                newest = max(newest, os.lstat(os.path.join(dirpath, name)).st_mtime_ns)
            except OSError:
                pass
    return newest


def build_dir(root):
    try:
        from packaging import tags
    except ImportError:
        from pip._vendor.packaging import tags
    # As scikit-build-core names a wheel: the first tag this interpreter
    # takes, not a manylinux or musllinux one.
    tag = next(t for t in tags.sys_tags() if "manylinux" not in t.platform and "musllinux" not in t.platform)
    return os.path.join(root, "build", str(tag))


def touch_changed(root, record, build):
    try:
        with open(record, encoding="utf-8", errors="surrogateescape") as f:
            built = dict(line.rstrip("\n").split("\t", 1)[::-1] for line in f if "\t" in line)
    except OSError:
        built = None
    found = list(source_files(root))
    if built is None:
        # Nothing known of what the tree was made from: it is made again
        # whole, and the sources keep their times, which the other
        # interpreters' trees go by.
        shutil.rmtree(build, ignore_errors=True)
    elif os.path.isdir(build):
        newest = _newest_under(build)
        # Later than every object, and than now (a clock moved back leaves
        # objects dated after it); a second over, for file systems whose
        # times are coarse.
        when = max(time.time_ns(), newest + 1_000_000_000)
        for rel, digest in found:
            if built.get(rel) == digest:
                continue
            path = os.path.join(root, rel)
            try:
                # An edited file is newer than the tree already: a new time
                # would only make the other trees build it again.
                if os.stat(path).st_mtime_ns <= newest:
                    os.utime(path, ns=(when, when))
            except OSError:
                pass  # unreadable or gone: the build says what is wrong
    with open(record + ".pending", "w", encoding="utf-8", errors="surrogateescape") as f:
        f.writelines(f"{digest}\t{rel}\n" for rel, digest in found)


def _stat(path, with_size=True):
    try:
        st = os.stat(path)
    except OSError:
        return "-"
    seen = f"{st.st_mtime_ns} {st.st_ctime_ns} {st.st_ino}"
    return f"{st.st_size} {seen}" if with_size else seen


def _source(path, seen):
    """A source file as it was: its status as recorded, or, when that
    changed (a checkout touched or copied whole), the same content."""
    stat, _, digest = seen.partition("|")
    return _stat(path) == stat or _file_digest(path) == digest


# How each kind of entry is looked at again: whether it is as `seen`.
LOOK = {
    "file": lambda path, seen: _stat(path) == seen,
    "dir": lambda path, seen: _stat(path, with_size=False) == seen,
    "source": _source,
    "listing": lambda path, seen: _listing(path) == seen,
}


def _site(venv):
    return os.path.join(venv, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")


def _files_of(name):
    """The files of an installed distribution, as its RECORD names them (not
    the caches the interpreter remakes, nor scripts outside site-packages)."""
    import importlib.metadata

    dist = importlib.metadata.distribution(name)
    for f in dist.files or ():
        if f.parts[0] != ".." and "__pycache__" not in f.parts:
            yield os.fspath(dist.locate_file(f))


def entries(root, venv, interpreter):
    # For this venv of this checkout only: a copy of either is checked whole.
    yield "place", os.path.realpath(venv), os.path.realpath(root)
    real = os.path.realpath(interpreter)
    yield "interpreter", real, _stat(real)
    # What the sources' key is made of, each looked at again on its own: a
    # file by its status (which any write changes, whatever time it is
    # given), a folder by the names in it.
    yield "key", "build", _build_environment().hexdigest()
    folders, files = _source_paths(root)
    for rel in folders:
        path = os.path.join(root, rel)
        yield "listing", path, _listing(path)
    for rel in files:
        path = os.path.join(root, rel)
        yield "source", path, f"{_stat(path)}|{_file_digest(path)}"
    stamps = os.path.join(venv, ".kestrin-setup")
    for path in [os.path.join(venv, "pyvenv.cfg"), os.path.join(stamps, "kestrin"),
                 *(os.path.join(stamps, step) for step in STEPS),
                 os.path.join(root, "scripts", "installed.py"), os.path.join(root, "scripts", "snapshot.py"),
                 os.path.join(venv, "bin", "weed")]:
        yield "file", path, _stat(path)
    yield "dir", venv, _stat(venv, False)
    yield "dir", os.path.join(venv, "bin"), _stat(os.path.join(venv, "bin"), False)
    for dirpath, dirnames, _ in os.walk(_site(venv)):
        dirnames[:] = [d for d in dirnames if d != "__pycache__"]
        yield "dir", dirpath, _stat(dirpath, False)
    for path in _files_of("pip"):
        yield "file", path, _stat(path)
    # Any write to a file of kestrin's changes its status, whatever time
    # and size it is given.
    for path in _files_of("kestrin"):
        yield "file", path, _stat(path)


def write(root, venv, interpreter):
    path = os.path.join(venv, SNAPSHOT)
    lines = []
    for kind, name, seen in entries(root, venv, interpreter):
        if "\t" in name or "\n" in name:
            return  # not to be written down: every run checks everything
        lines.append(f"{kind}\t{name}\t{seen}\n")
    with open(path + ".new", "w", encoding="utf-8", errors="surrogateescape") as f:
        f.writelines(lines)
    os.replace(path + ".new", path)


def unchanged(root, venv, interpreter):
    if os.path.realpath(sys.prefix) != os.path.realpath(venv):
        return False  # its pyvenv.cfg is gone, or this is another venv's python
    try:
        with open(os.path.join(venv, SNAPSHOT), encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().splitlines()
    except OSError:
        return False
    real = os.path.realpath(interpreter)
    found = set()
    for line in lines:
        kind, name, seen = line.split("\t")
        found.add(kind)
        if kind == "place":
            if name != os.path.realpath(venv) or seen != os.path.realpath(root):
                return False
        elif kind == "interpreter":
            if name != real or _stat(real) != seen:
                return False
        elif kind == "key":
            if name != "build" or _build_environment().hexdigest() != seen:
                return False
        elif not LOOK[kind](name, seen):
            return False
    return {"place", "interpreter", "key"} <= found


def check(root, venv, interpreter, lock_fd):
    if lock_fd != "-":
        try:
            fcntl.flock(int(lock_fd), fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return 1
    try:
        return 0 if unchanged(root, venv, interpreter) else 1
    except Exception:  # a snapshot that cannot be read counts as a change
        return 1


def main(argv):
    if argv[1] == "source-key":
        print(source_key(argv[2]))
        return 0
    if argv[1] == "build-dir":
        print(build_dir(argv[2]))
        return 0
    if argv[1] == "touch-changed":
        touch_changed(*argv[2:5])
        return 0
    if argv[1] == "write":
        write(*argv[2:5])
        return 0
    if argv[1] == "check":
        return check(*argv[2:6])
    print(f"unknown command {argv[1]!r}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
