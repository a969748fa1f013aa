# What a call would do where it runs that cannot come back to the caller: a
# file written, a process started, a connection made, the debugger started,
# an exit or signal handler installed. The interpreter reports each of these
# before it happens (its audit events), whoever does it: the call's own
# code, a library calling a model's forward, a callback held in a list. The
# first one stops the run right there, so it never happens; nothing of the
# run goes back, and the call runs in the caller's process, where such an
# effect belongs.
#
# Also the text that is not the call's: what the program's modules print
# while they are imported where the call runs (they printed it in the
# caller's process when the program imported them), and the command line
# they see there, which is the caller's.


# Bound once: an import statement in a function runs the import machinery
# at every call.
_sys = __import__("sys")
_types = __import__("types")
_threading = __import__("threading")


class _Lasting(BaseException):
    # Not an error of the program's: no `except Exception` of the call's
    # code takes it for one of its own.
    pass


# thread id -> _Watch of the run on that thread. Read by the hook at every
# audit event of the process: outside a run it costs one truth test.
_WATCHED = {}
_get_ident = __import__("threading").get_ident
_WATCH_LOCK = __import__("threading").Lock()
_HOOKED = []


class _Watch:
    __slots__ = ("thread", "present", "what", "call", "handlers", "allowed", "guards", "made", "stopped", "environ",
                 "tables", "done")

    def __init__(self, call):
        import atexit
        threading = _threading
        self.thread = _get_ident()
        active = getattr(threading, "_active", None)
        self.present = set(active) if type(active) is dict else {t.ident for t in threading.enumerate()}
        self.what = None
        self.call = call
        self.handlers = atexit._ncallbacks()
        self.allowed = 0
        self.guards = None
        # What the run made in the scratch folders.
        self.made = set()
        self.stopped = False
        # The environment variables a library set (a value) or removed
        # (None) as the run went: they outlive it (a seeding helper's, read
        # later by data-loader workers), so the caller sets them as the
        # local call would have.
        self.environ = {}
        # id -> (table, its copy as the run found it, module name, name) of
        # the libraries' tables (see _lib_tables_of).
        self.tables = None
        # The changes to them made before each import the run made (see
        # _lib_imported), in order.
        self.done = []

    def stop(self, what):
        # The first effect names the refusal; from here on every later one
        # (a `finally` block that saves, say) is stopped too, and nothing the
        # run shows reaches the caller: the call shows it again here.
        self.stopped = True
        if self.what is None:
            self.what = what
            call = self.call
            if call is not None:
                with _SEND_LOCK:
                    call.channel = None
                    call.held = []
                    call.held_tag = None
        raise _Lasting(what)


def _watch_here():
    me = _get_ident()
    w = _WATCHED.get(me)
    if w is not None:
        return w
    # A thread the run started is the run's.
    started = [w for w in tuple(_WATCHED.values()) if me not in w.present]
    return started[0] if len(started) == 1 else None


def _path_text(path):
    import os
    try:
        return os.fsdecode(path)
    except Exception:
        return repr(path)


def _opened(args):
    import os
    path, mode, flags = args
    if isinstance(path, int):
        return None  # a descriptor already open: its opening was judged
    if isinstance(mode, str):
        writes = any(c in mode for c in "wax+")
    else:
        writes = bool((flags or 0) & (os.O_WRONLY | os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_TRUNC))
    if not writes:
        return None
    text = _path_text(path)
    # The interpreter's own cache of compiled modules, and the null device.
    if "__pycache__" in text or text == os.devnull:
        return None
    sys = _sys
    prefix = sys.pycache_prefix
    if prefix and text.startswith(prefix):
        return None
    return "writes %s" % text


def _on_path(verb):
    return lambda args: "%s %s" % (verb, _path_text(args[0])) if args else verb


def _mkdir(args):
    # A directory that is there already is not made: the call fails and
    # changes nothing (`makedirs(..., exist_ok=True)` of a cache folder).
    import os
    path = args[0] if args else None
    dir_fd = args[2] if len(args) > 2 else None
    if dir_fd in (None, -1) and isinstance(path, (str, bytes)) and os.path.isdir(path):
        return None
    return "makes the directory %s" % _path_text(path) if args else "makes a directory"


def _always(what):
    return lambda args: what


def _database(args):
    db = args[0] if args else None
    if db in (":memory:", b":memory:", "") or (isinstance(db, str) and "mode=memory" in db):
        return None
    return "opens the database %s" % _path_text(db)


def _asked_by_the_program(what):
    # A library setting a variable of its own as it works (torch does, at a
    # first optimizer step) changes nothing the program reads back; the
    # program's own code setting one does. The frames of os.environ itself
    # stand between the hook and whoever asked.
    import os
    sys = _sys
    f = sys._getframe(3)
    here = vars(os)
    while f is not None and f.f_globals is here:
        f = _outward(f)
    return None if _made_by_library(f) else what


def _environ_changed(what, setting):
    # The program's own code changing the environment keeps the call here;
    # a library's change (not its import's, which every process makes) is
    # kept to come back.
    def judge(args):
        found = _asked_by_the_program(what)
        if found is None and args and not _library_import():
            watch = _watch_here()
            if watch is not None:
                watch.environ[args[0]] = args[1] if setting and len(args) > 1 else None
        return found
    return judge


# Audit event -> what it does, or None when it leaves nothing behind.
_EFFECTS = {
    "open": _opened,
    "builtins.breakpoint": _always("starts the debugger"),
    "subprocess.Popen": _always("starts a process"),
    "os.system": _always("starts a process"),
    "os.exec": _always("replaces its process"),
    "os.posix_spawn": _always("starts a process"),
    "os.spawn": _always("starts a process"),
    "os.kill": _always("sends a signal"),
    "os.killpg": _always("sends a signal"),
    "signal.pthread_kill": _always("sends a signal"),
    "socket.connect": _always("connects a socket"),
    "socket.bind": _always("binds a socket"),
    "socket.sendto": _always("sends on a socket"),
    "sqlite3.connect": _database,
    "os.remove": _on_path("removes"),
    "os.rename": _on_path("renames"),
    "os.rmdir": _on_path("removes"),
    "os.mkdir": _mkdir,
    "os.truncate": _on_path("truncates"),
    "os.chmod": _on_path("changes the mode of"),
    "os.chown": _on_path("changes the owner of"),
    "os.link": _on_path("links"),
    "os.symlink": _on_path("links"),
    "os.utime": _on_path("touches"),
    "shutil.rmtree": _on_path("removes"),
    "os.putenv": _environ_changed("sets an environment variable", True),
    "os.unsetenv": _environ_changed("removes an environment variable", False),
    "webbrowser.open": _always("opens a browser"),
}


def _lasting_hook(event, args):
    if not _WATCHED:
        return
    judge = _EFFECTS.get(event)
    if judge is None:
        return
    # The envelope's own doing (its gate sending a signal again) is not
    # the call's.
    if __import__("sys")._getframe(1).f_globals is globals():
        return
    # Nor what a signal handler of the service's does (it sends the signal
    # again, say), run by the gate in front of it on the call's thread.
    gate = _GATE[0]
    if gate is not None and gate.serving and _get_ident() == gate.main:
        return
    try:
        watch = _watch_here()
        what = None if watch is None else judge(args)
        if what is not None and _the_libraries_own(watch, event, args):
            what = None
    except Exception:
        return
    if what is not None and not _library_import() and not _the_services_thread(gate):
        watch.stop(what)


def _the_services_thread(gate):
    # A thread the service started for itself (from its handler, run by
    # the gate: the signal sent again a moment later) is not the run's:
    # its outermost code is of the module of a handler the process had
    # before the call. The call's thread itself starts in the service's
    # loop, so this never answers for it.
    if gate is None or _get_ident() == gate.main:
        return False
    sys = _sys
    f = sys._getframe(1)
    while _outward(f) is not None:
        f = _outward(f)
    g = f.f_globals
    for h in tuple(gate.taken.values()):
        if getattr(getattr(h, "__func__", h), "__globals__", None) is g:
            return True
    return False


def _library_import():
    # What a library does while it is being imported (a cache directory
    # made, a variable of its own set) is what its import does in every
    # process, the caller's included: not the call's.
    sys = _sys
    f = sys._getframe(2)
    while f is not None:
        code = f.f_code
        if code.co_name == "<module>" and _file_kind(code.co_filename) is not None:
            return True
        f = _outward(f)
    return False


# What a library does for itself inside the run and ends or keeps to itself
# is not the program's effect: the worker processes of a pool it starts and
# the signals that end them, the local connections between them, and its
# scratch files in the machine's scratch folders. Events that change paths,
# with the indices of the paths among their arguments; the first one named
# is made by the event where it makes anything.
_PATH_ARGS = {
    "open": (0,), "os.mkdir": (0,), "os.rename": (1, 0), "os.link": (1, 0), "os.symlink": (1, 0),
    "os.remove": (0,), "os.rmdir": (0,), "os.truncate": (0,), "os.chmod": (0,), "os.chown": (0,),
    "os.utime": (0,), "shutil.rmtree": (0,),
}
_MAKES = ("open", "os.mkdir", "os.rename", "os.link", "os.symlink")
# Where an event takes a path relative to a folder it has open (shutil.rmtree
# removes each name of a folder by its descriptor): path index -> the index
# of that descriptor.
_DIR_FDS = {"os.remove": {0: 1}, "os.rmdir": {0: 1}, "os.mkdir": {0: 2}, "os.rename": {0: 2, 1: 3}}


def _the_libraries_own(watch, event, args):
    sys = _sys
    if event == "os.kill":
        # A process this one started (a pool's worker, ended as the pool
        # closes), whoever signals it.
        return _our_child(args[0])
    if event == "subprocess.Popen":
        return _libraries_process(sys._getframe(2), args)
    if event == "os.posix_spawn":
        # subprocess starting the process it was asked for this way (3.13
        # does where it can): judged as that request.
        f = sys._getframe(2)
        if f.f_code.co_name != "_posix_spawn" or f.f_globals.get("__name__") != "subprocess":
            return False
        f = f.f_back
        asked = f.f_locals if f is not None else {}
        return _libraries_process(f, (asked.get("executable"), asked.get("args"), asked.get("cwd")))
    if event not in _PATH_ARGS and event not in ("socket.connect", "socket.bind"):
        return False
    f = sys._getframe(2)
    if not _made_by_library(f):
        return False
    if event in _PATH_ARGS:
        return _scratch(watch, event, args, f)
    # A connection on this machine between a library's processes (a
    # pool's workers handing over what they made).
    import _socket
    return _socket.socket.family.__get__(args[0]) == getattr(_socket, "AF_UNIX", None)


def _libraries_process(f, args):
    # A process a library starts for its own work: a compiler building the
    # library's kernels in its cache, a probe of the tools it finds, a pool
    # of workers it keeps. It is the library's when the library's code asked
    # for it (not the program's, through the standard library or not), it
    # is bound to this process (not put in a session or group of its own,
    # made to outlive it), and it works on nothing of the program's: every
    # place it is told of (its working directory, each argument that names
    # a path) is a library's file, or lies in the scratch folders or where
    # the interpreter and the libraries are installed, and in the program's
    # working directory it names nothing that is there; a command's text (a
    # shell's) is not read, so it is the call's. What such a process makes
    # reaches the call through the library, as multiprocessing's workers'
    # does.
    import os
    sys = _sys
    if f is None or f.f_code.co_name != "_execute_child" or f.f_globals.get("__name__") != "subprocess":
        return False
    asked = f.f_locals
    if asked.get("start_new_session") or asked.get("process_group", -1) not in (None, -1):
        return False
    if not _made_by_library(f):
        return False
    executable, argv, cwd = (tuple(args) + (None, None, None))[:3]
    if not isinstance(argv, (list, tuple)):
        return False
    roots = _library_places()
    if cwd is not None:
        if not isinstance(cwd, (str, bytes)) or not _within(os.fsdecode(cwd), roots):
            return False
        cwd = os.fsdecode(cwd)
    python = isinstance(executable, (str, bytes)) and os.path.isabs(os.fsdecode(executable)) \
        and os.path.realpath(os.fsdecode(executable)) == os.path.realpath(sys.executable or "")
    words = iter(argv[1:])
    for word in words:
        if not isinstance(word, (str, bytes)):
            return False
        word = os.fsdecode(word)
        if python and word == "-c":
            next(words, None)  # the code it runs, not a place
            continue
        if python and word == "-m":
            # A module of the asking library's own; another's (an
            # installer's, say) works on what is not that library's.
            module = next(words, None)
            if not isinstance(module, str) or module.partition(".")[0] != _asking_package(f):
                return False
            continue
        if any(c.isspace() for c in word):
            return False  # a command's text (a shell's, say): not read here
        name = word
        if word.startswith("-"):
            # "-I/path", "--out=/path": the place an option names.
            name = word.partition("=")[2] if "=" in word else word[2:] if word[2:3] == os.sep else ""
        if not name:
            continue
        if os.path.isabs(name) or os.sep in name:
            path = os.path.join(cwd or os.getcwd(), name)
            if not _within(path, roots) and _file_kind(os.path.realpath(path)) is None:
                return False
        elif cwd is None and os.path.lexists(name):
            return False
    return True


def _asking_package(f):
    # The top-level package of the first code from `f` outwards that is not
    # of the standard library or of this envelope.
    while f is not None:
        if f.f_globals is not globals() and _file_kind(f.f_code.co_filename) != "std":
            return str(f.f_globals.get("__name__") or "").partition(".")[0] or None
        f = _outward(f)
    return None


def _within(path, roots):
    # Whether `path` lies where the interpreter and the libraries are
    # installed, or in a scratch folder outside the program's working
    # directory.
    import os
    path = os.path.realpath(path) + os.sep
    installed, scratch = roots
    if path.startswith(installed):
        return True
    return path.startswith(scratch) and not path.startswith(os.path.realpath(os.getcwd()).rstrip(os.sep) + os.sep)


_PLACES = []


def _library_places():
    # (the folders the interpreter and the libraries are installed in, the
    # scratch folders), each with its separator.
    if not _PLACES:
        import os
        sys = _sys
        sites, std = _library_roots()
        installed = {os.path.realpath(p).rstrip(os.sep) + os.sep
                     for p in (sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix) if p}
        installed.update(os.path.realpath(r).rstrip(os.sep) + os.sep for r in sites + std)
        _PLACES.append((tuple(installed), _scratch_roots()))
    return _PLACES[0]


def _our_child(pid):
    import os
    if type(pid) is not int or pid <= 0:
        return False
    try:
        fd = os.open("/proc/%d/stat" % pid, os.O_RDONLY)
        try:
            data = os.read(fd, 4096)
        finally:
            os.close(fd)
        # "pid (name) state parent ...", the name may hold blanks.
        return int(data[data.rindex(b")") + 2:].split()[1]) == os.getpid()
    except (OSError, ValueError, IndexError):
        return False


def _scratch(watch, event, args, f):
    # A path in the scratch folders, outside the working directory, that
    # did not exist when the run began or lies below one the run made: a
    # library's scratch. What the run made is looked at again when it ends,
    # unless it lies in a folder the library keeps there for itself (see
    # _libraries_folder): what is left there is the library's.
    import os
    roots = _scratch_roots()
    if not roots:
        return False
    paths = []
    own = []
    for i in _PATH_ARGS[event]:
        p = args[i] if i < len(args) else None
        if type(p) is int:
            # A descriptor (a shared-memory arena sized by ftruncate): judged
            # by the file it has open.
            p = _descriptor_path(p)
        if not isinstance(p, (str, bytes)):
            return False  # a folder handle, or a descriptor of no file: not known where
        p = os.fsdecode(p)
        at = _DIR_FDS.get(event, {}).get(i)
        folder = args[at] if at is not None and at < len(args) else None
        if type(folder) is int and folder >= 0 and not os.path.isabs(p):
            folder = _descriptor_path(folder)
            if folder is None:
                return False
            p = os.path.join(folder, p)
        p = os.path.abspath(p)
        if not p.startswith(roots) or (p + os.sep).startswith(os.getcwd() + os.sep):
            return False
        try:
            mine = _libraries_folder(event, p, roots, f)
        except Exception:
            mine = False  # not known to be a library's own: judged as any path
        if not mine and not _made_here(watch, p) and os.path.lexists(p):
            return False
        paths.append(p)
        own.append(mine)
    if event in _MAKES and not own[0]:
        watch.made.add(paths[0])
    return True


def _libraries_folder(event, p, roots, f):
    # Whether `p` lies in a folder a library keeps for itself in a scratch
    # folder (a compiler's kernel cache, its lock files): a folder right in
    # the scratch folder, named after a library at work on this thread's
    # stack (the code from the event out to the program's), which neither
    # holds the working directory nor is named by the program's code on the
    # stack (its locals, its constants, the globals it names). Only that
    # library finds it again, by its own name, and fills again what it
    # misses: what the run does there is the library's own work, whichever
    # process does it. A folder of the program's, one it made or named
    # (a checkpoint folder, a test's temporary folder), is named after no
    # library, or named by the program's code.
    import os
    root = next((r for r in roots if p.startswith(r)), None)
    if root is None:
        return False
    top = p[len(root):].split(os.sep, 1)[0]
    folder = root + top
    # The folder itself only as it is made or as a folder (not a file
    # right in the scratch folder).
    if not top or folder == p and event != "os.mkdir" and not os.path.isdir(p):
        return False
    if os.path.islink(folder) or (os.path.realpath(os.getcwd()) + os.sep).startswith(folder + os.sep):
        return False
    name = top.lower()
    mine = globals()
    named = False
    # The libraries at work are those between the event and the program's
    # code that asked them (all of a thread a library runs for itself).
    asked = False
    while f is not None:
        g = f.f_globals
        filename = f.f_code.co_filename
        # Code the library wrote into that folder (a compiler's module of
        # kernels) and runs from there is that library's.
        if g is not mine and not (isinstance(filename, str) and filename.startswith(folder + os.sep)):
            kind = _file_kind(filename)
            if kind is None:
                asked = True
                if _names_folder(f, folder, top):
                    return False
            elif kind == "lib" and not named and not asked:
                package = str(g.get("__name__") or "").partition(".")[0].lower()
                named = bool(package) and name.startswith(package)
        f = _outward(f)
    return named


def _names_folder(f, folder, top):
    # Whether the program's frame `f` holds a path in `folder`, or a text
    # that names `top` as one of its parts, among its locals, its code's
    # constants and the globals its code names.
    import os
    code = f.f_code
    g = f.f_globals
    values = list(f.f_locals.values()) + list(code.co_consts)
    values += [g[n] for n in code.co_names if n in g]
    for v in values:
        if isinstance(v, os.PathLike):
            try:
                v = os.fspath(v)
            except Exception:
                continue
        if not isinstance(v, (str, bytes)):
            continue
        try:
            v = os.fsdecode(v)
        except Exception:
            continue
        if top in v.split(os.sep) or (os.path.abspath(v) + os.sep).startswith(folder + os.sep):
            return True
    return False


def _descriptor_path(fd):
    # The path of the file descriptor `fd` has open, as the system names it
    # (one removed since it was opened has its old name), or None.
    import os
    try:
        p = os.readlink("/proc/self/fd/%d" % fd)
    except (OSError, ValueError):
        return None
    if p.endswith(" (deleted)"):
        p = p[:-len(" (deleted)")]
    return p if os.path.isabs(p) else None


def _made_here(watch, p):
    import os
    made = watch.made
    while p not in made:
        up = os.path.dirname(p)
        if up == p:
            return False
        p = up
    return True


_SCRATCH = []


def _scratch_roots():
    # The machine's scratch folders: the temporary folder and shared
    # memory. Found when the first run is watched, outside any run.
    if not _SCRATCH:
        import os
        import tempfile
        roots = []
        for r in (tempfile.gettempdir(), "/dev/shm"):
            r = os.path.realpath(r)
            if os.path.isdir(r):
                roots.append(r.rstrip(os.sep) + os.sep)
        _SCRATCH.append(tuple(roots))
    return _SCRATCH[0]


def _left_behind(watch):
    # What the run made in the scratch folders and left holding something:
    # a file, or a folder that holds one. A library's scratch folder kept
    # for the process's life, empty or holding only the sockets and pipes
    # its own server processes listen on (multiprocessing's forkserver in
    # its temporary folder), holds nothing of the run's.
    import os
    for p in sorted(watch.made):
        try:
            if os.path.isdir(p) and not os.path.islink(p):
                if _holds_data(p):
                    return p
            elif os.path.lexists(p) and not _endpoint(p):
                return p
        except OSError:
            return p
    return None


def _endpoint(p):
    import stat
    import os
    mode = os.lstat(p).st_mode
    return stat.S_ISSOCK(mode) or stat.S_ISFIFO(mode)


def _holds_data(folder):
    import os
    for top, dirs, files in os.walk(folder, onerror=_raise):
        for name in files:
            if not _endpoint(os.path.join(top, name)):
                return True
    return False


def _raise(error):
    raise error


def _lasting_installed():
    # Audit hooks cannot be removed: one per process, idle outside a run.
    # An audit hook added from Python is entered at every event of the
    # process (builtins.id comes at every id(), thousands in a deepcopy):
    # kestrin's own, where this process has it, answers in C every event
    # outside a run or not in _EFFECTS.
    if not _HOOKED:
        found = _kestrin_means(("_watch_effects",))
        if found is not None and found[0](_lasting_hook, tuple(_EFFECTS)):
            found[0](None)
            _HOOKED.append(found[0])
        else:
            sys = _sys
            sys.addaudithook(_lasting_hook)
            _HOOKED.append(None)


def _lasting_hook_on(on):
    c = _HOOKED[0] if _HOOKED else None
    if c is not None:
        if on:
            c(_lasting_hook)
        else:
            c(None)


def _not_the_programs():
    # Whether the code asking for a handler is not the program's: a
    # module's top-level code (a library registering its own exit handler
    # as it is first imported), the standard library or an installed one
    # (weakref.finalize registers one at its first use), or this envelope.
    sys = _sys
    f = sys._getframe(2)
    if f is None or f.f_code.co_name == "<module>" or f.f_globals is globals():
        return True
    return _file_kind(f.f_code.co_filename) is not None


# Which code is a library's: a file of the interpreter's own library
# ("std"), or one an installed distribution put where Python found it
# ("lib": site-packages, a user site, a distribution's system packages, a
# folder on PYTHONPATH or named by a .pth file, `pip install --target`);
# None for the program's. Judged once per file name.
_FILE_KINDS = {}


def _file_kind(filename):
    try:
        return _FILE_KINDS[filename]
    except KeyError:
        pass
    except TypeError:
        return None
    kind = _judge_file(filename)
    if len(_FILE_KINDS) > 65536:
        _FILE_KINDS.clear()
    _FILE_KINDS[filename] = kind
    return kind


def _judge_file(filename):
    import os
    sys = _sys
    if not isinstance(filename, str) or not filename:
        return None
    if filename.startswith("<"):
        # The interpreter's frozen modules; other pseudo files are code
        # compiled from a text.
        return "std" if filename.startswith("<frozen ") else None
    path = os.path.abspath(filename)
    sites, std = _library_roots()
    if path.startswith(sites):
        return "lib"
    for entry in list(sys.path):
        if not isinstance(entry, str):
            continue
        entry = os.path.abspath(entry or ".")
        prefix = entry.rstrip(os.sep) + os.sep
        if path.startswith(prefix):
            top = path[len(prefix):].split(os.sep, 1)
            name = top[0] if len(top) > 1 else top[0].partition(".")[0]
            if name in _owned_in(entry):
                return "lib"
    if path.startswith(std):
        return "std"
    return None


_OWNED = {}


def _owned_in(entry):
    # The top-level names the distributions installed into the folder
    # `entry` own: from each one's list of installed files, or its
    # top_level.txt. Read again when the folder changes.
    import os
    try:
        st = os.stat(entry)
    except OSError:
        return ()
    stamp = (st.st_dev, st.st_ino, st.st_mtime_ns)
    kept = _OWNED.get(entry)
    if kept is not None and kept[0] == stamp:
        return kept[1]
    names = set()
    try:
        import importlib.metadata as md
        for dist in md.distributions(path=[entry]):
            try:
                files = dist.files or ()
            except Exception:
                files = ()
            for f in files:
                parts = f.parts
                if not parts or parts[0] in ("..", "__pycache__"):
                    continue
                top = parts[0] if len(parts) > 1 else parts[0].partition(".")[0]
                if not top.endswith((".dist-info", ".egg-info", ".data")):
                    names.add(top)
            try:
                text = dist.read_text("top_level.txt") or ""
            except Exception:
                text = ""
            names.update(n.strip() for n in text.splitlines() if n.strip() and "/" not in n)
    except Exception:
        pass
    _OWNED[entry] = (stamp, frozenset(names))
    return _OWNED[entry][1]


_ROOTS = []


def _library_roots():
    # (the folders whose files are installed libraries', the interpreter's
    # own library folders), each with its separator.
    if not _ROOTS:
        import os
        import site
        import sysconfig
        paths = sysconfig.get_paths()

        def folders(names):
            return tuple({os.path.abspath(f).rstrip(os.sep) + os.sep for f in names if isinstance(f, str) and f})

        sites = [paths.get("purelib"), paths.get("platlib")]
        try:
            sites += list(site.getsitepackages()) + [site.getusersitepackages()]
        except Exception:
            pass
        _ROOTS[:] = [folders(sites), folders([paths.get("stdlib"), paths.get("platstdlib")])]
    return _ROOTS[0], _ROOTS[1]


def _made_by_library(f):
    # Whether what the frame `f` asks for is a library's doing: the first
    # frame from it outwards that is not of the standard library or of
    # this envelope is an installed library's, or there is none (a thread
    # the standard library runs for itself).
    mine = globals()
    while f is not None:
        if f.f_globals is not mine:
            kind = _file_kind(f.f_code.co_filename)
            if kind != "std":
                return kind == "lib"
        f = _outward(f)
    return True


def _guard(original, what):
    def guarded(*args, **kwargs):
        watch = _watch_here() if _WATCHED else None
        if watch is not None:
            if not _not_the_programs():
                watch.stop(what)
            watch.allowed += 1
        return original(*args, **kwargs)

    guarded.__wrapped__ = original
    guarded.__name__ = getattr(original, "__name__", "guarded")
    return guarded


def _guards_on():
    # While runs are watched, installing an exit handler or a signal handler
    # (which have no audit event) stops the run that asks.
    import atexit
    import signal
    kept = []
    for module, name, what in ((atexit, "register", "installs an exit handler"),
                               (signal, "signal", "installs a signal handler")):
        original = getattr(module, name)
        # Made once for each original, not at every call.
        made = _GUARD_MADE.get(name)
        if made is None or made[0] is not original:
            made = _GUARD_MADE[name] = (original, _guard(original, what))
        setattr(module, name, made[1])
        kept.append((module, name, original, made[1]))
    return kept


_GUARD_MADE = {}


def _guards_off(kept):
    for module, name, original, guarded in kept:
        if getattr(module, name, None) is guarded:
            setattr(module, name, original)


_GUARDS = []


def _lasting_arm(call):
    _lasting_installed()
    _scratch_roots()
    watch = _Watch(call)
    with _WATCH_LOCK:
        if not _WATCHED:
            _GUARDS.append(_guards_on())
            _lasting_hook_on(True)
            _lib_imports_on(True)
        _WATCHED[watch.thread] = watch
    _lib_tables_arm(watch)
    return watch


def _lasting_disarm(watch):
    import atexit
    with _WATCH_LOCK:
        if _WATCHED.get(watch.thread) is watch:
            del _WATCHED[watch.thread]
        if not _WATCHED:
            _lasting_hook_on(False)
            _lib_imports_on(False)
            while _GUARDS:
                _guards_off(_GUARDS.pop())
    # The libraries' tables as the run left them, before the settings of
    # the libraries this process had are put back.
    watch.done = _lib_tables_changed(watch)
    watch.tables = None
    # An exit handler registered through a name bound before the run.
    if watch.what is None and atexit._ncallbacks() > watch.handlers + watch.allowed:
        watch.what = "installs an exit handler"
    if watch.what is None and watch.made:
        left = _left_behind(watch)
        if left is not None:
            watch.what = "leaves %s" % left
    if watch.stopped:
        # The run was stopped wherever it stood, perhaps inside a
        # library's work: this process may hold it half done, so it runs
        # no other call.
        events = __import__("sys").modules.get("_orrisk_events")
        if events is not None:
            events.retire = True


def _forked_lasting():
    # A child forked during a run is not the run.
    global _WATCH_LOCK
    _WATCH_LOCK = __import__("threading").Lock()
    _WATCHED.clear()
    _lasting_hook_on(False)
    _lib_imports_on(False)
    while _GUARDS:
        _guards_off(_GUARDS.pop())


__import__("os").register_at_fork(after_in_child=_forked_lasting)


# From the moment the envelope is loaded where the call runs until the call
# starts, the program's modules are imported there (by the unpickling of
# the call, and for the places the call reaches): their top-level code runs
# with the caller's command line, and what it prints is not the call's.
class _Quiet:
    # sys.stdout / sys.stderr while a thread prepares a call: its text is
    # dropped, any other thread's goes where it went.
    __slots__ = ("_stream", "_name")

    def __init__(self, stream, name):
        self._stream = stream
        self._name = name

    def write(self, s):
        if _get_ident() in _PREPARING:
            return len(s)
        return self._stream.write(s)

    def flush(self):
        return self._stream.flush()

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def __reduce_ex__(self, protocol):
        # A library imported meanwhile may keep it as its stream: it travels
        # as the process's stream of that name, as the stream itself does.
        return (getattr, (__import__("sys"), self._name))


# thread -> (the command line found, the two streams found, the quiet ones)
_PREPARING = {}


def _calls_here():
    # Whether a call is being loaded or runs in this process.
    return bool(_PREPARING or _RUNNING)


def _arm(argv, program=None):
    # Called as the envelope is unpickled where the call runs: returns the
    # envelope.
    sys = _sys
    # This process runs calls: a program module imported here that calls
    # overflow() must not offload from inside a run.
    mark = _kestrin_means(("_calls_run_here",))
    if mark is not None:
        mark[0](_calls_here)
    if program is not None:
        # Before anything of the call is loaded: the code that comes by
        # value below gets the names of its files.
        _program_arrived(program)
    # What a preparation that never reached its call (it failed) left.
    had = _prepared()
    if had is None:
        had = sys.argv
    found = (sys.stdout, sys.stderr)
    quiet = tuple(None if s is None else _Quiet(s, n) for s, n in zip(found, ("stdout", "stderr")))
    if type(argv) is list:
        sys.argv = list(argv)
    _PREPARING[_get_ident()] = (had, found, quiet)
    sys.stdout, sys.stderr = quiet
    if program is not None:
        _naming_on()
    # Before the service counts the call as running: what it raises for the
    # caller's handlers from then on goes through the gate.
    _gate_arm()
    return _envelope


# The text of the program's files that came, as the line cache holds it:
# file name -> (digest, line-cache entry); and, made from it when first
# needed, the (qualified name, first line) of each code the file compiles to.
_PROGRAM = {}
_PROGRAM_CODES = {}


def _program_arrived(program):
    key, files = program
    sys = _sys
    linecache = __import__("linecache")
    for filename, digest, text in files:
        had = _PROGRAM.get(filename)
        if text is not None:
            if had is None or had[0] != digest:
                had = _PROGRAM[filename] = (digest, (len(text), None, text.splitlines(True), filename))
                _PROGRAM_CODES.pop(filename, None)
        elif had is None or had[0] != digest:
            # Not got here: refused as the envelope's digest alone is, before
            # anything of the call has run; it comes again with the texts.
            raise ImportError("no text of %s here" % filename, name=key)
        # Again at every call: the program may have cleared the cache.
        linecache.cache[filename] = had[1]


# While a call is being loaded here, cloudpickle's maker of the functions
# that come by value names their code (_code_named). It stands under the
# maker's own module and name, so that what is pickled meanwhile (another
# call's reply) names the maker as cloudpickle's, by reference; it is put
# back once no call is being loaded.
def _naming_on():
    sys = _sys
    cp = sys.modules.get("cloudpickle.cloudpickle")
    make = getattr(cp, "_make_function", None)
    if make is None or getattr(make, "_kestrin_names", None) is not None:
        return

    def _make_function(code, globals, *rest):
        return make(_code_named(code, globals), globals, *rest)

    _make_function.__module__ = make.__module__
    _make_function.__qualname__ = make.__qualname__
    _make_function.__name__ = make.__name__
    _make_function._kestrin_names = make
    cp._make_function = _make_function


def _naming_off():
    sys = _sys
    cp = sys.modules.get("cloudpickle.cloudpickle")
    make = getattr(cp, "_make_function", None)
    own = getattr(make, "_kestrin_names", None)
    if own is not None:
        cp._make_function = own


def _code_named(code, globals):
    # Code loaded by value for a call being prepared on this thread, under
    # the name of its module's file when that file compiles to code of its
    # qualified name and first line (a function the program made with exec
    # keeps the placeholder).
    try:
        if code.co_filename != "<dynamic-code>" or _get_ident() not in _PREPARING:
            return code
        filename = globals.get("__file__")
        if filename not in _PROGRAM:
            return code
        codes = _PROGRAM_CODES.get(filename)
        if codes is None:
            codes = _PROGRAM_CODES[filename] = _codes_of(filename)
        if (code.co_qualname, code.co_firstlineno) not in codes:
            return code
        # The same function comes with every call: its code named once.
        key = (code, code.co_qualname, filename)
        named = _CODE_NAMED.get(key)
        if named is None:
            named = _CODE_NAMED[key] = _renamed(code, filename)
        return named
    except Exception:
        return code


# (code as it came, its qualified name, its file) -> the code under its file's
# name. Code compares by what it runs, its names of places aside: the key
# holds those too.
_CODE_NAMED = {}


def _codes_of(filename):
    codes = set()
    try:
        todo = [compile("".join(_PROGRAM[filename][1][2]), filename, "exec", dont_inherit=True)]
    except Exception:
        return codes
    while todo:
        c = todo.pop()
        codes.add((c.co_qualname, c.co_firstlineno))
        todo.extend(k for k in c.co_consts if type(k) is type(c))
    return codes


def _renamed(code, filename):
    consts = code.co_consts
    if any(type(k) is type(code) for k in consts):
        consts = tuple(_renamed(k, filename) if type(k) is type(code) else k for k in consts)
        return code.replace(co_filename=filename, co_consts=consts)
    return code.replace(co_filename=filename)


def _prepared():
    # The call starts: the streams as they were. Returns the command line
    # to put back when it ends (None: nothing to put back).
    sys = _sys
    entry = _PREPARING.pop(_get_ident(), None)
    if not _PREPARING:
        _naming_off()
    if entry is None:
        return None
    had, found, quiet = entry
    if sys.stdout is quiet[0]:
        sys.stdout = found[0]
    if sys.stderr is quiet[1]:
        sys.stderr = found[1]
    return had


def _argv_back(had):
    if had is not None:
        sys = _sys
        sys.argv = had


# A library's object the call reached may read as changed when only what
# the program cannot observe through the library's interface changed: a
# cache it fills as it is used (loguru's logger remembers which modules
# may log, at their first record), or what a weak container holds, which
# follows the collector. Such a difference is no change of the program's:
# `before` and `now` (the object before the run, loaded from its pickled
# form, and the object as the run left it) differ only by entries added to
# dictionaries reached through a library object's private attributes, and
# by the content of weak containers.
_ATOMS = (int, float, complex, str, bytes, bool, type(None))


def _no_real_change(before, now):
    try:
        return _alike(before, now, False, 0, set())
    except Exception:
        return False


def _same_bytes(a, b):
    try:
        import cloudpickle
        return cloudpickle.dumps(a, protocol=5) == cloudpickle.dumps(b, protocol=5)
    except Exception:
        return False


def _library_object(o):
    sys = _sys
    mod = sys.modules.get(getattr(type(o), "__module__", None) or "")
    f = getattr(mod, "__file__", None)
    return isinstance(f, str) and _file_kind(f) is not None


def _alike(a, b, private, depth, seen):
    import weakref
    if a is b:
        return True
    t = type(a)
    if t is not type(b):
        # A library's stream kept as the process's stream of that name.
        return _same_bytes(a, b)
    if t in _ATOMS:
        return a == b
    if isinstance(a, (weakref.WeakSet, weakref.WeakValueDictionary, weakref.WeakKeyDictionary, weakref.ref)):
        return True
    if depth > 16 or (id(a), id(b)) in seen:
        return _same_bytes(a, b) if depth > 16 else True
    seen.add((id(a), id(b)))
    if t is dict:
        for k, v in a.items():
            if k not in b or not _alike(v, b[k], private, depth + 1, seen):
                return False
        return len(a) == len(b) or private
    if t is list or t is tuple:
        return len(a) == len(b) and all(_alike(x, y, private, depth + 1, seen) for x, y in zip(a, b))
    if t is set or t is frozenset:
        return a == b
    types = _types
    if isinstance(a, (type, types.FunctionType, types.BuiltinFunctionType, types.MethodType, types.ModuleType)):
        return _same_bytes(a, b)
    # As pickling takes the object: what it is made from and its state.
    try:
        ra, rb = a.__reduce_ex__(4), b.__reduce_ex__(4)
    except Exception:
        return _same_bytes(a, b)
    if type(ra) is not tuple or type(rb) is not tuple or len(ra) != len(rb):
        return _same_bytes(a, b)
    if not (_same_bytes(ra[0], rb[0]) and _alike(ra[1], rb[1], private, depth + 1, seen)):
        return False
    library = _library_object(a)
    if len(ra) > 2:
        sa, sb = ra[2], rb[2]
        if type(sa) is tuple and len(sa) == 2 and type(sb) is tuple and len(sb) == 2:
            # (dict state, slots state)
            if not _alike(sa[1], sb[1], private, depth + 1, seen):
                return False
            sa, sb = sa[0], sb[0]
        if type(sa) is dict and type(sb) is dict and library:
            for k, v in sa.items():
                inner = private or (isinstance(k, str) and k.startswith("_"))
                if k not in sb or not _alike(v, sb[k], inner, depth + 1, seen):
                    return False
            if len(sa) != len(sb) and not private:
                return False
        elif not _alike(sa, sb, private, depth + 1, seen):
            return False
    for i in (3, 4):
        if len(ra) > i:
            la = list(ra[i]) if ra[i] is not None else None
            lb = list(rb[i]) if rb[i] is not None else None
            if not _alike(la, lb, private, depth + 1, seen):
                return False
    return True


# State an installed library keeps for later in a table of its module (a
# registry its constructor fills, hooks a decorator adds to a list), filled
# where the call ran, outlives the run and is read by the program's later
# calls here (a model built where the call ran, then used here). The tables
# watched are those the library's code that ran in a call names: each code
# object of a library is seen once as it first starts (observe.py's hook,
# which stops seeing it from then on), and the dicts, lists and sets its
# module's globals hold under the names it uses are kept for every later
# call of this process. Each run keeps a shallow copy of each, taken as it
# starts, or as the first code naming it starts in the run; what the run
# added, replaced or removed goes back by the module's name and the
# table's, and the caller makes the same change in its own table. What
# cannot go back keeps the call in the caller's process.

# (id of the module's globals, name) -> (globals, name, module name)
_LIB_TABLES = {}
# id -> each code object already looked at (held, so that its id stays its
# own)
_LIB_TABLES_SEEN = {}
# Plain tables only: a library's own subclass of one is an object with a
# behaviour of its own (a cache of shared memory that frees what it holds
# as its entries go), which is the library's, not a table of the program's
# state.
_LIB_TABLE_TYPES = frozenset((dict, list, set, __import__("collections").OrderedDict,
                              __import__("collections").defaultdict))


def _lib_tables_of(code, g):
    # Where the call runs: `code`, no program's, starts for the first time
    # while a call watches (or since the program's modules changed). True
    # when it is to be shown again as it next starts: a library's code that
    # starts while a module is imported in a run (a decorator registering
    # what the module defines) is looked at when it runs as the run's own
    # work, if ever; what an import fills is its own.
    key = id(code)
    if key in _LIB_TABLES_SEEN:
        return False
    if g is globals():
        return False
    name = g.get("__name__")
    if not isinstance(name, str) or name == "kestrin" or name.startswith("kestrin."):
        return False
    if _file_kind(code.co_filename) != "lib":
        return False
    if getattr(_LIB_IMPORTING, "depth", 0):
        return True
    _LIB_TABLES_SEEN[key] = code
    kinds = _LIB_TABLE_TYPES
    found = []
    for n in code.co_names:
        v = g.get(n)
        if type(v) in kinds and v is not g and not n.startswith("__"):
            found.append(n)
    if not found:
        return False
    g_id = id(g)
    watching = tuple(_WATCHED.values())
    for n in found:
        if (g_id, n) not in _LIB_TABLES:
            _LIB_TABLES[(g_id, n)] = (g, n, name)
        # Found during a run: as it is now, before this code uses it.
        for w in watching:
            _lib_table_keep(w, g, n, name)
    return False


def _lib_table_copy(t):
    return t.copy()


def _lib_table_keep(watch, g, n, modname):
    t = g.get(n)
    if type(t) not in _LIB_TABLE_TYPES:
        return
    kept = watch.tables
    if kept is None:
        kept = watch.tables = {}
    if id(t) not in kept:
        kept[id(t)] = [t, _lib_table_copy(t), modname, n]


def _lib_tables_arm(watch):
    # As the run starts: each table known in this process, as it is.
    for g, n, modname in tuple(_LIB_TABLES.values()):
        _lib_table_keep(watch, g, n, modname)


def _lib_table_delta(t, was):
    # What the run did to one table, or None where nothing changed.
    import operator
    try:
        # Entry by entry in the interpreter's own loop, which takes the
        # same object for equal without asking it: an unchanged table costs
        # no call of anyone's code.
        if t == was:
            return None
    except Exception:
        pass
    if isinstance(t, dict):
        missing = _LIB_TABLES
        put = {k: v for k, v in t.items() if was.get(k, missing) is not v}
        gone = [k for k in was if k not in t]
        return ("d", put, gone) if put or gone else None
    if isinstance(t, list):
        if len(t) >= len(was) and all(map(operator.is_, t, was)):
            return ("l", t[len(was):]) if len(t) > len(was) else None
        return ("L", list(t))
    return ("s", t - was, was - t)


def _lib_tables_changed(watch):
    # After the run: [(module name, table name, change)] of the tables the
    # run changed.
    kept = watch.tables
    if not kept:
        return []
    out = watch.done
    for t, was, modname, n in tuple(kept.values()):
        try:
            delta = _lib_table_delta(t, was)
        except Exception:
            # A table that cannot be compared may hold what the run left.
            delta = ("?",)
        if delta is not None:
            out.append((modname, n, delta))
    return out


def _lib_tables_report(back, watch, result=None):
    # Into `back`: the changes, pickled with the program's classes and
    # functions by name; None, or what cannot come back. A reply that names
    # what travelled with the call carries them instead, in its own pickle:
    # an entry that is an object the call was given, or one the result holds
    # too, then comes back as that very object.
    changed = watch.done
    if not changed:
        return None
    for modname, n, delta in changed:
        if delta[0] == "?":
            return "changes %s.%s in a way that cannot be compared" % (modname, n)
    try:
        back["tables"] = _by_name(changed)
    except Exception:
        for modname, n, delta in changed:
            try:
                _by_name(delta)
            except Exception:
                return "leaves in %s.%s what does not pickle" % (modname, n)
        return "leaves in a library's table what does not pickle"
    if getattr(type(result), "_carries_tables", None) is not None and result._carries_tables(changed):
        back["tables"] = _TABLES_IN_REPLY
    return None


# What `back` holds in place of the tables' changes the reply carries.
_TABLES_IN_REPLY = "in the reply"


def _lib_tables_loaded(back):
    # Here, before anything of the result is applied: the changes loaded
    # (a class or function they name that cannot be found here fails the
    # call, untouched).
    data = back.get("tables") if isinstance(back, dict) else None
    if type(data) is bytes:
        import pickle
        back["tables"] = pickle.loads(data)
    elif data == _TABLES_IN_REPLY:
        loaded = _sys.modules["kestrin.overflow"]._travelled.tables()
        if loaded is None:
            raise RuntimeError("the changes of a library's tables did not come with the reply")
        back["tables"] = loaded


def _lib_tables_apply(back):
    # Here: each change made in the caller's own table, found by the
    # module's name and its own; a module this process has not loaded
    # fills its tables as it is imported.
    sys = _sys
    changed = back.get("tables")
    if not changed:
        return
    done = set()
    for modname, n, delta in changed:
        m = sys.modules.get(modname)
        t = None if m is None else vars(m).get(n)
        if t is None or id(t) in done:
            continue
        kind = delta[0]
        if kind == "d" and isinstance(t, dict):
            for k in delta[2]:
                t.pop(k, None)
            t.update(delta[1])
        elif kind == "l" and isinstance(t, list):
            t.extend(delta[1])
        elif kind == "L" and isinstance(t, list):
            t[:] = delta[1]
        elif kind == "s" and isinstance(t, set):
            t.difference_update(delta[2])
            t.update(delta[1])
        else:
            continue
        done.add(id(t))


# What a library's module fills in a table while it is imported (a decorator
# registering each function it defines, say) is what its import does in
# every process, the caller's included: not the call's. While runs are
# watched, each import of a module not loaded yet passes through here: the
# changes made before it are the run's, kept in order, and the tables are
# taken again as the import left them.
_LIB_IMPORTS = []


def _lib_imports_on(on):
    bootstrap = _sys.modules.get("importlib._bootstrap")
    if bootstrap is None:
        return
    if on:
        original = vars(bootstrap).get("_find_and_load")
        if original is None or _LIB_IMPORTS:
            return
        made = _LIB_IMPORT_MADE.get("f")
        if made is None or made[0] is not original:
            made = _LIB_IMPORT_MADE["f"] = (original, _lib_imported(original))
        _LIB_IMPORTS.append(made)
        bootstrap._find_and_load = made[1]
    elif _LIB_IMPORTS:
        original, wrapped = _LIB_IMPORTS.pop()
        if vars(bootstrap).get("_find_and_load") is wrapped:
            bootstrap._find_and_load = original


_LIB_IMPORT_MADE = {}
_LIB_IMPORTING = __import__("threading").local()


def _lib_imported(original):
    def _find_and_load(name, import_):
        watch = _watch_here() if _WATCHED else None
        if watch is None or getattr(_LIB_IMPORTING, "depth", 0):
            return original(name, import_)
        # What the run changed so far is the call's; what the import fills
        # is not.
        _lib_tables_changed(watch)
        _LIB_IMPORTING.depth = 1
        try:
            return original(name, import_)
        finally:
            _LIB_IMPORTING.depth = 0
            for entry in tuple((watch.tables or {}).values()):
                entry[1] = _lib_table_copy(entry[0])

    return _find_and_load
