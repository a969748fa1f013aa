"""Keeps a copy of every program the tests start, for bench/count_calls.py.

Loaded by this folder's conftest only when KESTRIN_SAVE_PROGRAMS names a
folder; the tests run as always. Each interpreter the tests start with this
process's python (a program file, `-c` code or `-m` module) is saved before
it runs, in a folder of its own named by a digest of what it runs:

    files/        the program's folder (the script's, else the working
                  directory) as it stood when the program started
    program.json  the command line, the working directory and the
                  environment's differences from this process's, each with
                  the program's folder written as {ROOT}; the test's name
    stdin         what the test wrote to its input with communicate(), if any

The same program started twice with the same settings is saved once.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

_DEST = os.environ.get("KESTRIN_SAVE_PROGRAMS")
_LIMIT = 64 << 20  # a folder larger than this is not copied (a built wheel, a venv)
_SKIP_DIRS = {"__pycache__", ".pytest_cache"}

_original_init = subprocess.Popen.__init__
_original_communicate = subprocess.Popen.communicate


def _is_this_python(exe):
    try:
        return os.path.realpath(exe) == os.path.realpath(sys.executable)
    except (TypeError, ValueError, OSError):
        return False


def _root_of(argv, cwd):
    """The folder the program's files are in: the script's, else `cwd`."""
    rest = argv[1:]
    i = 0
    while i < len(rest):
        a = rest[i]
        if a in ("-c", "-m"):
            break
        if a in ("-W", "-X"):
            i += 2
            continue
        if a.startswith("-"):
            i += 1
            continue
        path = a if os.path.isabs(a) else os.path.join(cwd or os.getcwd(), a)
        if os.path.isfile(path):
            return os.path.dirname(os.path.abspath(path))
        break
    return os.path.abspath(cwd) if cwd else None


def _folder_size(root):
    total = 0
    for here, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in _SKIP_DIRS]
        for f in files:
            try:
                total += os.lstat(os.path.join(here, f)).st_size
            except OSError:
                pass
            if total > _LIMIT:
                return total
    return total


def _digest_folder(root, h):
    for here, dirs, files in sorted(os.walk(root)):
        dirs[:] = sorted(d for d in dirs if d not in _SKIP_DIRS)
        for f in sorted(files):
            p = os.path.join(here, f)
            h.update(os.path.relpath(p, root).encode())
            try:
                with open(p, "rb") as fh:
                    h.update(fh.read())
            except OSError:
                pass


def _swap(text, root):
    return text.replace(root, "{ROOT}") if root and isinstance(text, str) else text


def _save(argv, cwd, env, test):
    root = _root_of(argv, cwd)
    if root and (root == os.path.abspath(os.sep) or _folder_size(root) > _LIMIT):
        root = None
    here = dict(os.environ)
    if env is None:
        changed, dropped = {}, []
    else:
        env = {os.fsdecode(k): os.fsdecode(v) for k, v in env.items()}
        changed = {k: _swap(v, root) for k, v in env.items() if here.get(k) != v}
        dropped = sorted(k for k in here if k not in env)
    record = {
        "argv": [_swap(os.fsdecode(a), root) for a in argv[1:]],
        "cwd": _swap(os.path.abspath(cwd), root) if cwd else None,
        "env": changed,
        "dropped": dropped,
        "root": root is not None,
    }
    h = hashlib.sha256(json.dumps(record, sort_keys=True).encode())
    if root:
        _digest_folder(root, h)
    name = h.hexdigest()[:20]
    final = os.path.join(_DEST, name)
    if os.path.isdir(final):
        return final
    work = tempfile.mkdtemp(prefix=".saving-", dir=_DEST)
    if root:
        shutil.copytree(root, os.path.join(work, "files"), symlinks=True,
                        ignore=shutil.ignore_patterns(*_SKIP_DIRS), ignore_dangling_symlinks=True)
    # Not part of the digest: where it was, so that the copy's files and
    # settings can be pointed at where it runs again.
    record["test"] = test
    record["root_path"] = root
    record["prefix"] = sys.prefix
    with open(os.path.join(work, "program.json"), "w") as fh:
        json.dump(record, fh, indent=1, sort_keys=True)
    try:
        os.rename(work, final)
    except OSError:  # saved meanwhile by another test process
        shutil.rmtree(work, ignore_errors=True)
    return final


def _init(self, args, *a, **kw):
    self._kestrin_saved = None
    try:
        argv = [args] if isinstance(args, (str, bytes, os.PathLike)) else list(args)
        if not kw.get("shell") and argv and _is_this_python(os.fsdecode(argv[0])):
            cwd = kw.get("cwd")
            env = kw.get("env")
            self._kestrin_saved = _save([os.fsdecode(x) for x in argv], os.fsdecode(cwd) if cwd else None, env,
                                        os.environ.get("PYTEST_CURRENT_TEST", ""))
    except Exception as exc:  # the test runs on whatever happens here
        sys.stderr.write("save_programs: not saved: %r\n" % (exc,))
    _original_init(self, args, *a, **kw)


def _communicate(self, input=None, timeout=None):
    saved = getattr(self, "_kestrin_saved", None)
    if saved and input:
        path = os.path.join(saved, "stdin")
        if not os.path.exists(path):
            with open(path, "wb") as fh:
                fh.write(input.encode() if isinstance(input, str) else input)
    return _original_communicate(self, input, timeout)


def install():
    os.makedirs(_DEST, exist_ok=True)
    subprocess.Popen.__init__ = _init
    subprocess.Popen.communicate = _communicate
