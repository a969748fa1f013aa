# The envelope every offloaded call travels in, so that the call runs where
# it is sent in the caller's context and what it did to that context comes
# back. It is one module made of the files of this folder (the build embeds
# each; they are compiled in this order into one namespace, here at import
# and where the call runs): ambient.py (the state a call reads without
# naming it), events.py (what it shows while it runs), reach.py (the
# caller's objects it reaches besides its arguments, and how their changes
# are found), whole.py (what pickling drops of torch objects, and the rest
# of their state the write-back compares), observe.py (what the program's
# code that ran there changed, whatever called it) and this file, which
# ties them into one call.
#
# They import nothing the caller had not loaded: the caller names the
# modules whose state travels, and only the executing side imports those
# (it needs them to set their state, and the call it runs uses them).
# _context_shim, _context_in and _context_out (and _context_open,
# _context_end and _context_refused, which show a call's events while it
# runs) become kestrin.overflow's attributes. _ENVELOPE_SOURCE is set
# before any of them runs.


# Bound once: an import statement in a function runs the import machinery
# at every call.
_sys = __import__("sys")
_threading = __import__("threading")
_warnings = __import__("warnings")
_logging = __import__("logging")


class _Envelope:
    # What is sent: this source, compiled once per executing process (kept in
    # its module table under the source's digest), instead of the functions
    # pickled by value at every call; and once a process has it, only the
    # digest (see _context_shim). Called here, it is the same function of
    # the same module: calls running in one process share one record of what
    # the process had.
    # It carries the caller's command line, which the program's modules see
    # when they are imported where the call runs (see _arm).
    # It carries the text of the program's files whose code goes by value
    # (see _program_texts), set where the call runs before the call itself
    # is loaded.
    __slots__ = ("_with_source", "_argv", "_program")
    __name__ = "envelope"
    __qualname__ = "envelope"

    def __init__(self, with_source=True, argv=None, program=None):
        self._with_source = with_source
        self._argv = argv
        self._program = program

    def __call__(self, *args, **kwargs):
        if not _COMPILED:
            _COMPILED.append(eval(_LOADER)(*_ENVELOPE_SOURCE))
        return _COMPILED[0](*args, **kwargs)

    def __reduce__(self):
        key, files = _ENVELOPE_SOURCE
        return (_Armed(key, files if self._with_source else None), (self._argv, self._program))


class _Armed:
    # Pickled as the envelope module's _arm where it is loaded: with the
    # source, compiled there; the digest alone, found by name where it was
    # compiled (the module table's own lookup, nothing compiled per call),
    # else refused there by the import system naming the digest.
    __slots__ = ("key", "files")

    def __init__(self, key, files):
        self.key = key
        self.files = files

    def __call__(self, argv, program=None):
        # Here, where nothing is being prepared: the envelope itself.
        return _envelope

    def __reduce__(self):
        if self.files is None:
            return (getattr, (_Compiled(self.key), "_arm"))
        return (getattr, (_ModuleLoaded(self.key, self.files), "_arm"))


class _ModuleLoaded:
    # Unpickled as the envelope compiled from its source where it is loaded
    # (the loader gives the envelope function, which names its _arm).
    __slots__ = ("key", "files")

    def __init__(self, key, files):
        self.key = key
        self.files = files

    def __reduce__(self):
        return (_Loader(), (self.key, self.files))


class _Compiled:
    # Pickled as the import of the module named `key` where it is loaded:
    # this envelope compiled under its digest, or a module of the program
    # whose classes and functions go by name.
    __slots__ = ("key",)

    def __init__(self, key):
        self.key = key

    def __reduce__(self):
        import importlib
        return (importlib.import_module, (self.key,))


_COMPILED = []


class _Loader:
    # Unpickled as the small function that compiles the source, or finds it
    # compiled, where the call runs.
    __slots__ = ()

    def __call__(self, key, files):
        return eval(_LOADER)(key, files)

    def __reduce__(self):
        return (eval, (_LOADER,))


# Each file is compiled under its own name, so that tracebacks name it, into
# the one namespace of the module. That name is where the caller's kestrin
# has the file, which a process elsewhere may not have: the line cache gets
# the source that came, which is the source of the code compiled.
_LOADER = (
    "lambda k, p: (lambda m: (m[k] if k in m else (lambda mod: ([(exec(compile(s, f, 'exec'), mod.__dict__), "
    "__import__('linecache').cache.__setitem__(f, (len(s), None, s.splitlines(True), f))) "
    "for s, f in p], m.setdefault(k, mod))[1])(__import__('types').ModuleType(k)))._envelope)"
    "(__import__('sys').modules)"
)


def _make_loader(files):
    # files: ((source, file name), ...) in the order they are compiled.
    import hashlib
    h = hashlib.sha256()
    for src, filename in files:
        for part in (filename, src):
            data = part.encode()
            h.update(len(data).to_bytes(8, "little"))
            h.update(data)
    return ("_kestrin_envelope_" + h.hexdigest()[:24], tuple(files))


# The clients whose executing processes were sent the source: their later
# calls carry the digest alone. A process of theirs that has not got it (a
# worker started since) answers with _WANTED and the call goes again with
# the source (_source_wanted). A client that cannot be weakly referenced
# always gets the digest first.
_SOURCE_SENT = __import__("weakref").WeakSet()


def _context_shim(client=None, with_source=None):
    sys = _sys
    if with_source is None:
        try:
            with_source = client not in _SOURCE_SENT
            _SOURCE_SENT.add(client)
        except TypeError:
            with_source = client is None
    argv = sys.argv if type(getattr(sys, "argv", None)) is list else None
    return _Envelope(with_source, None if argv is None else list(argv), _program_texts(client, with_source))


# The program's files whose code goes by value (the main script's, and each
# module registered with cloudpickle to go by value) lose their names on the
# way: cloudpickle names that code "<dynamic-code>". Their text travels, so
# that where the call runs the code gets its file's name back and the line
# cache has its lines (inspect, traceback and linecache find them, as here):
# read once per process, each file's text goes once to each client, and
# after that only its digest, which a process that has not got it (a worker
# started since) refuses, as it refuses the envelope's digest alone; the
# call then goes again with every text.
_PROGRAM_TEXT = {}
_PROGRAM_SENT = __import__("weakref").WeakKeyDictionary()


def _program_text(filename):
    got = _PROGRAM_TEXT.get(filename, False)
    if got is False:
        got = None
        try:
            import hashlib
            import linecache
            text = "".join(linecache.getlines(filename))
            if text:
                got = (hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:24], text)
        except Exception:
            pass
        _PROGRAM_TEXT[filename] = got
    return got


def _program_texts(client, with_source):
    sys = _sys
    m = sys.modules
    files = []
    main = getattr(m.get("__main__"), "__file__", None)
    if isinstance(main, str):
        files.append(main)
    cp = m.get("cloudpickle")
    if cp is not None:
        try:
            for name in cp.list_registry_pickle_by_value():
                f = getattr(m.get(name), "__file__", None)
                if isinstance(f, str) and f not in files:
                    files.append(f)
        except Exception:
            pass
    try:
        sent = _PROGRAM_SENT.setdefault(client, set())
    except TypeError:
        sent, with_source = set(), True
    out = []
    for f in files:
        got = _program_text(f)
        if got is None:
            continue
        digest, text = got
        if with_source or digest not in sent:
            sent.add(digest)
            out.append((f, digest, text))
        else:
            out.append((f, digest, None))
    return (_ENVELOPE_SOURCE[0], tuple(out)) if out else None


def _source_wanted(error):
    # The refusal of a process that was sent this envelope's digest alone.
    return isinstance(error, ImportError) and getattr(error, "name", None) == _ENVELOPE_SOURCE[0]


# Calls may overlap where they run (threads of one executing process). What
# they change is process-wide, so each call keeps what it found when it
# started; a call that ends while a later one still runs hands that on to the
# later one instead of putting it back under it, and the last call to end
# puts back what the first found. The hooks that catch a call's records,
# warnings and text are installed once for all of them and send each thread
# to its own call.
_LOCK = __import__("threading").RLock()
_RUNNING = []

# numpy's global generator as last seeded where the call runs for a caller
# that had not loaded it.
_FRESH = []

# Held while one event is written, so that lines of calls (and of threads of
# one call) never interleave; re-entered when pickling an event logs.
_SEND_LOCK = __import__("threading").RLock()


def _forked():
    # A child forked while calls run here sends nothing back: its records,
    # warnings and text go where the process's own go, the settings of the
    # calls stay as the child found them, and the lock another thread may
    # have held is a new one.
    global _LOCK, _SEND_LOCK
    _LOCK = __import__("threading").RLock()
    _SEND_LOCK = __import__("threading").RLock()
    if _RUNNING:
        hooks = _RUNNING.pop()
        hooks.calls.clear()
        hooks.unhook()


__import__("os").register_at_fork(after_in_child=_forked)


class _Call:
    __slots__ = ("thread", "present", "token", "whole", "held", "held_tag", "sinks", "names", "levels", "disable",
                 "filters", "ambient", "channel", "kept", "terminal")

    def __init__(self, streams, token, whole=False, channel=None):
        threading = _threading
        self.thread = threading.get_ident()
        self.present = set(threading.enumerate())
        self.token = token
        self.whole = whole
        # The client's event channel (a function that sends one message), or
        # None: the events are kept and go back with the result.
        self.channel = channel
        self.kept = []
        self.held = []
        self.held_tag = None
        self.sinks = (_TextSink(self, "out", streams[0]), _TextSink(self, "err", streams[1]))
        # The caller's terminal (see _terminal_here), None: this process's.
        self.terminal = None

    def text(self, tag, s):
        with _SEND_LOCK:
            if self.held_tag != tag:
                self._send_text()
                self.held_tag = tag
            self.held.append(s)
            if "\n" in s:
                self._send_text()

    def flush_text(self):
        with _SEND_LOCK:
            self._send_text()

    def _send_text(self):
        if self.held:
            text = "".join(self.held)
            self.held = []
            _send(self, (self.held_tag, text))

    def emit(self, ev):
        # Text written before the event reaches the caller before it.
        with _SEND_LOCK:
            self._send_text()
            _send(self, ev)

    def keep(self, levels, names):
        # What this call is about to change, as it is now.
        logging = _logging
        warnings = _warnings
        self.names = set(names)
        self.levels = {n: (logging.getLogger(n) if n else logging.root).level for n in levels}
        self.disable = logging.Logger.manager.disable
        self.filters = list(warnings.filters)
        self.ambient = _ambient_read(names, generators=False)

    def inherit(self, earlier):
        # An earlier call ended under this one: what it found is what this
        # one puts back.
        self.names |= earlier.names
        self.levels.update(earlier.levels)
        self.disable = earlier.disable
        self.filters = earlier.filters
        self.ambient.update(earlier.ambient)

    def put_back(self):
        _set_logging(self.levels, self.disable)
        _set_filters(self.filters)
        _ambient_apply(self.ambient, _ambient_read(tuple(self.names), generators=False), False)


def _set_logging(levels, disabled):
    logging = _logging
    # Each change clears every logger's cache: only real ones.
    for n, level in levels.items():
        logger = logging.getLogger(n) if n else logging.root
        if logger.level != level:
            logger.setLevel(level)
    if logging.Logger.manager.disable != disabled:
        logging.disable(disabled)


def _set_filters(filters):
    warnings = _warnings
    warnings.filters[:] = filters
    mutated = getattr(warnings, "_filters_mutated", None)
    if mutated is not None:
        mutated()


def _begin(call, context):
    warnings = _warnings
    levels, disabled = context["logging"]
    with _LOCK:
        call.keep(levels, context["loaded"])
        first = not _RUNNING
        if first:
            _RUNNING.append(_Hooks([]))
        _RUNNING[0].calls.append(call)
        try:
            if first:
                _RUNNING[0].stand_in(context.get("handlers") or {})
            _set_filters(context["warnings"])
            warnings.simplefilter("always", append=True)
            _set_logging(levels, disabled)
        except BaseException:
            _end(call)
            raise


def _end(call):
    with _LOCK:
        if not _RUNNING or not any(c is call for c in _RUNNING[0].calls):
            return  # ended by a fork
        hooks = _RUNNING[0]
        calls = hooks.calls
        at = next(i for i, c in enumerate(calls) if c is call)
        del calls[at]
        try:
            if at < len(calls):
                calls[at].inherit(call)
            else:
                call.put_back()
        finally:
            if not calls:
                _RUNNING.clear()
                hooks.remove()


# The call's own arguments stay arguments of the run, so that the client
# sees each of them (large ones go through its data store).
def _envelope(_c, _f, /, *_a, **_k):
    sys = _sys
    try:
        probe = _c.get("hash")
        if probe is not None and hash(probe[0]) != probe[1]:
            # The call holds sets whose order follows the hash seed, and this
            # process has another seed than the caller's: it runs there instead.
            _argv_back(_prepared())
            return None, {"refused": "hash seed"}
        names = _c["loaded"]
        for n in names:
            if n not in sys.modules:
                __import__(n)
        # The libraries' settings as the caller has them, and what to set here
        # for them; asks for them whole, before anything runs, when this
        # process's fresh settings are not the caller's.
        sent, to_set = _settings_whole(_c["state"], _ambient_read(names, generators=False), _c["token"])
        _whole_in(_c, _a)
        watched = _outer_watch(_c, _f, _a)
        channel = None
        if _c.get("live"):
            channel = getattr(sys.modules.get("_orrisk_events"), "send", None)
        call = _Call(_c["streams"], _c["token"], _c.get("stack_whole", False), channel)
        call.terminal = _c.get("terminal")
        seen = _observe_begin(_c, _a, watched)
    except BaseException:
        _argv_back(_prepared())
        raise
    # What the program's modules printed while they were imported here is
    # not the call's; from here on the text is.
    argv = _prepared()
    _begin(call, _c)
    watch = None
    ended = None
    try:
        # The settings of the caller; the generators are set anew by every
        # call that carries them.
        _ambient_apply(to_set, call.ambient, True)
        # numpy's global generator before the caller's program first used
        # it: as fresh as in a new process, and back only when the call drew.
        lazy = "numpy" in names and "numpy.random" not in names
        fresh = None
        if lazy and "numpy.random" in sys.modules:
            # Seeded anew unless no call drew from it since it last was:
            # no one has seen it then.
            npr = sys.modules["numpy.random"]
            if not (_FRESH and _np_rng_get(npr) is _FRESH[0]):
                npr.seed()
                _FRESH[:] = [_np_rng_get(npr)]
            fresh = _FRESH[0]
        # Under frames that stand for the caller's frames above the call, so
        # that a warning's stacklevel and a record's stacklevel count
        # through them, and the filters here match them as the caller's do.
        run, run_args = _f, _a
        stack = _c.get("stack")
        if stack:
            if _c.get("shimmed"):
                run_args = (_through(stack, run_args[0], _c.get("depth")),) + run_args[1:]
            else:
                run = _through(stack, run, _c.get("depth"))
        # What the service raises for the caller's handlers lands in the
        # user's function only; the shim asks the gate whether it did. The
        # gate stands above the caller's frames, not between them and the
        # function.
        if _c.get("shimmed"):
            run_args = (_gated(run_args[0]),) + run_args[1:]
        else:
            run = _gated(run)
        if seen is not None:
            # Only the user's function is watched, not the shim around it;
            # above the caller's frames, so that no frame of the watching
            # stands between the function and them.
            if _c.get("shimmed"):
                run_args = (_observed(seen, run_args[0]),) + run_args[1:]
            else:
                run = _observed(seen, run)
        gate = _GATE[0]
        if gate is not None and _c.get("shimmed"):
            run_args[0]._gate = gate
        if _c.get("shimmed"):
            # What the call reads besides its arguments, as the caller
            # numbers it: the function and the value of each place of its
            # reach sent (None where there is none here); the shim is made
            # for this call alone.
            try:
                run._reach = _reach_values(_c, _a[0], watched)
            except Exception:
                pass
        drawn_before = _pyplot_mark()
        # Watched for what cannot come back: the first such effect stops
        # the run before it happens, and the call runs in the caller's
        # process instead.
        watch = _lasting_arm(call)
        try:
            try:
                result = run(*run_args, **_k)
            finally:
                _observe_end(seen)
        except BaseException as exc:
            if watch.what is None:
                # A call without a shim that received what the caller's
                # handler raised ends by it as it would there: what it
                # changed so far comes back with how it ended.
                if _c.get("shimmed") or not _gate_received():
                    raise
                ended, result = exc, None
        finally:
            _lasting_disarm(watch)
        if watch.what is not None:
            return None, {"refused": "lasting", "what": watch.what}
        if _pyplot_mark() != drawn_before:
            # The call drew through pyplot's figures (a library's plotting
            # helper, say): those are the caller's, so it runs there. What it
            # made here goes.
            plt = sys.modules["matplotlib.pyplot"]
            for num in plt.get_fignums():
                if num not in {m[0] for m in drawn_before}:
                    plt.close(num)
            return None, {"refused": "pyplot"}
        after = _ambient_read(names)
        if lazy and "numpy.random" in sys.modules:
            drawn = _np_rng_get(sys.modules["numpy.random"])
            if fresh is None or not _ambient_same(fresh, drawn):
                after["numpy.random"] = drawn
    finally:
        try:
            if watch is None or watch.what is None:
                call.flush_text()
        finally:
            _end(call)
            _argv_back(argv)
    # Only what the call changed goes back: the caller applies nothing
    # else, and a generator that did not move is no draw; of a library's
    # settings, the ones it changed. A generator's state goes whole, in
    # whichever form it has.
    back = {"state": {k: v if k in _GENERATORS else _changed(sent.get(k), v) for k, v in after.items()
                      if k not in sent or not _ambient_same(sent[k], v)}}
    if call.kept:
        back["events"] = call.kept
    if watch.environ:
        back["environ"] = dict(watch.environ)
    lost = _lib_tables_report(back, watch, result)
    if lost is not None:
        # What the run left in a library's table cannot come back: the call
        # runs in the caller's process, where it stays from now on.
        return None, {"refused": "lasting", "what": lost}
    received = _gate_received()
    if received:
        back["received"] = received
    if ended is not None:
        gate = _GATE[0]
        back["ended"] = gate.token(ended) if gate is not None else ended
    differs = _whole_report(back, _c, _a, watched)
    _outer_report(back, watched, differs)
    _observe_report(back, seen)
    if "refused" in back:
        # What the program's code changed there cannot all come back: the
        # call runs here.
        return None, {"refused": back["refused"]}
    return result, back


def _reach_values(context, f, watched):
    outer = context.get("outer")
    objs = [None] * (len(outer[1]) if outer else 0)
    for i, _, _, obj, _ in watched:
        objs[i] = obj
    return f, objs


# Where the envelope is compiled from its source, the loader gives this
# function; the call's preparation is found beside it.
_envelope._arm = _arm


def _changed(sent, left):
    # What of `left` differs from `sent`: a library's settings by entry.
    if type(sent) is not dict or type(left) is not dict:
        return left
    missing = _changed
    return {k: v for k, v in left.items() if not _ambient_same(sent.get(k, missing), v)}


def _context_in(func=None):
    # (what travels, what stays here) for one call, read when it goes out.
    import os
    sys = _sys
    m = sys.modules
    # The frame that made the call (the wrappers have none of their own) and
    # all those above it, and how deep the call is made: where it runs, it
    # runs under as many frames, at that depth against the caller's limit.
    frames, stack = [], []
    f = sys._getframe(1)
    while f is not None:
        g = f.f_globals
        module = g.get("__name__")
        code = f.f_code
        frames.append(f)
        stack.append((code.co_filename, f.f_lineno or 0, code.co_name, module if isinstance(module, str) else "<string>"))
        f = f.f_back
    del f
    # The interpreter counts a thread's frames against the limit (before
    # 3.12 also the built-in functions running, which the frames above the
    # call rarely are inside of: a callback of sorted()).
    depth = (sys.getrecursionlimit(), len(frames))
    names = tuple(n for n in _CARRIED_MODULES if n in m)
    levels = {}
    disabled = 0
    lg = m.get("logging")
    if lg is not None:
        levels[""] = lg.root.level
        for n, logger in list(lg.Logger.manager.loggerDict.items()):
            if isinstance(logger, lg.Logger) and logger.level:
                levels[n] = logger.level
        disabled = lg.Logger.manager.disable
    warnings = _warnings
    filters = []
    for action, msg, category, module, lineno in warnings.filters:
        if getattr(category, "__module__", None) != "builtins":
            # A category of the program's own may not load where the call
            # runs: its warnings all come back and the filters here decide.
            action, category = "always", Warning
        elif action not in ("error", "ignore"):
            # Shown or not, once or always: decided here, with the registry
            # that remembers what was shown.
            action = "always"
        filters.append((action, msg, category, module, lineno))
    keep = _Showing(func, os.urandom(16).hex(), frames)
    state = _ambient_read(names)
    keep.settings = _settings_delta(state)
    handlers, keep.handlers = _caller_handlers()
    ship = {
        "loaded": names,
        "state": state,
        "streams": (_stream_info(sys.stdout), _stream_info(sys.stderr)),
        "terminal": _terminal_here(),
        "handlers": handlers,
        "logging": (levels, disabled),
        "warnings": filters,
        "token": keep.token,
        "stack": tuple(stack),
        "stack_whole": True,
        "depth": depth,
    }
    return ship, keep


def _context_out(ship, keep, back, func):
    # Applies the state that came back; the call's events were shown as they
    # came.
    _ambient_apply(back["state"], ship["state"], False)
    _lib_tables_apply(back)
    environ = back.get("environ")
    if environ:
        import os
        for key, value in environ.items():
            key = os.fsdecode(key)
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = os.fsdecode(value)
