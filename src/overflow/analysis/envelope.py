# The envelope every offloaded call travels in, so that the call runs where
# it is sent in the caller's context and what it did to that context comes
# back: the global random states it draws from, the library-wide settings it
# reads without naming them, the log records, warnings and text it emits.
#
# One format, one place: the functions that read and set the ambient state
# run on both sides (the caller reads its state and sets what came back; the
# executing side sets the caller's state, runs the call and reads it again),
# so they are compiled in a private namespace and travel by value with the
# envelope. They import nothing the caller had not loaded: the caller names
# the modules whose state travels, and only the executing side imports those
# (it needs them to set their state, and the call it runs uses them).
#
# kestrin.overflow carries this file as source (the build embeds it) and runs
# it in a namespace of its own at import; _context_shim, _context_in and
# _context_out (and _context_open, _context_end and _context_refused, which
# show a call's events while it runs) become the module's attributes.
# _ENVELOPE_SOURCE is set there before any of them runs.

# Modules whose global state travels when the caller has loaded them.
_CARRIED_MODULES = ("random", "numpy", "numpy.random", "torch", "decimal", "matplotlib", "pandas", "sklearn")


_GENERATORS = ("random", "numpy.random", "torch.rng", "torch.cuda.rng")


def _ambient_read(names, generators=True):
    import sys
    m = sys.modules
    st = {}

    def take(key, read):
        if not generators and key in _GENERATORS:
            return
        try:
            st[key] = read()
        except Exception:
            pass

    take("sys.int_digits", lambda: sys.get_int_max_str_digits())
    r = m.get("random") if "random" in names else None
    if r is not None:
        take("random", lambda: _mt_pack(r.getstate()))
    np = m.get("numpy") if "numpy" in names else None
    if np is not None:
        take("numpy.err", lambda: np.geterr())
        take("numpy.print", lambda: np.get_printoptions())
        if "numpy.random" in names and "numpy.random" in m:
            take("numpy.random", lambda: m["numpy.random"].get_state())
    t = m.get("torch") if "torch" in names else None
    if t is not None:
        take("torch.rng", lambda: t.get_rng_state())
        take("torch.dtype", lambda: t.get_default_dtype())
        take("torch.threads", lambda: t.get_num_threads())
        take("torch.det", lambda: (bool(t.are_deterministic_algorithms_enabled()),
                                   bool(t.is_deterministic_algorithms_warn_only_enabled())))
        take("torch.matmul", lambda: t.get_float32_matmul_precision())
        take("torch.anomaly", lambda: (bool(t.is_anomaly_enabled()), bool(t.is_anomaly_check_nan_enabled())))
        take("torch.autocast", lambda: {d: (bool(t.is_autocast_enabled(d)), t.get_autocast_dtype(d))
                                        for d in ("cpu", "cuda")})
        take("torch.device", lambda: str(t.get_default_device()))
        take("torch.cudnn", lambda: (bool(t.backends.cudnn.deterministic), bool(t.backends.cudnn.benchmark),
                                     bool(t.backends.cudnn.allow_tf32)))
        take("torch.print", lambda: {k: getattr(t._tensor_str.PRINT_OPTS, k)
                                     for k in ("precision", "threshold", "edgeitems", "linewidth", "sci_mode")})

        def cuda_rng():
            if not t.cuda.is_initialized():
                raise LookupError
            return t.cuda.get_rng_state_all()

        take("torch.cuda.rng", lambda: cuda_rng())
    d = m.get("decimal") if "decimal" in names else None
    if d is not None:
        take("decimal", lambda: d.getcontext().copy())
    mpl = m.get("matplotlib") if "matplotlib" in names else None
    if mpl is not None:
        take("matplotlib.rc", lambda: _rc_read(mpl))
    pd = m.get("pandas") if "pandas" in names else None
    if pd is not None:
        take("pandas.options", lambda: _pandas_read(pd))
    sk = m.get("sklearn") if "sklearn" in names else None
    if sk is not None:
        take("sklearn.config", lambda: dict(sk.get_config()))
    return st


def _mt_pack(st):
    # random's state is 625 machine words: as bytes they travel in 2.5 KB
    # rather than as 625 pickled integers, and compare at C speed. A state
    # of another shape (a subclass's, a future version's) travels as it is.
    import struct
    try:
        version, words, gauss = st
        if type(words) is tuple:
            return (version, struct.pack("<%dI" % len(words), *words), gauss)
    except Exception:
        pass
    return st


def _mt_unpack(st):
    import struct
    if isinstance(st, tuple) and len(st) == 3 and type(st[1]) is bytes:
        return (st[0], struct.unpack("<%dI" % (len(st[1]) // 4), st[1]), st[2])
    return st


# The backend stays each process's own: where the call runs there is no
# screen, and choosing one is not a setting a call reads.
_RC_OWN = ("backend", "backend_fallback", "interactive")


def _rc_read(mpl):
    # The stored values, read without the lookup that resolves the backend.
    rc = mpl.rcParams
    return {k: v for k, v in dict.items(rc) if k not in _RC_OWN}


def _rc_set(mpl, v):
    rc = mpl.rcParams
    now = dict(dict.items(rc))
    for k, value in v.items():
        if k in _RC_OWN or (k in now and _ambient_same(now[k], value)):
            continue
        rc[k] = value


def _pandas_read(pd):
    # Every registered option but the deprecated ones, which warn when read,
    # from where get_option reads them (it matches each key against all).
    cfg = pd._config.config
    known = cfg._registered_options
    gone = getattr(cfg, "_deprecated_options", {})
    out = {}

    def walk(d, prefix):
        for k, v in d.items():
            key = prefix + k
            if isinstance(v, dict) and key not in known:
                walk(v, key + ".")
            elif key in known and key not in gone:
                out[key] = v

    walk(cfg._global_config, "")
    return out


def _pandas_set(pd, v):
    now = _pandas_read(pd)
    for k, value in v.items():
        if k in now and not _ambient_same(now[k], value):
            pd.set_option(k, value)


def _sklearn_set(sk, v):
    now = sk.get_config()
    changed = {k: value for k, value in v.items() if k in now and not _ambient_same(now[k], value)}
    if changed:
        sk.set_config(**changed)


def _ambient_same(a, b):
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        try:
            # At C speed for plain items (random's state: 625 integers); an
            # array among them refuses a truth value and is compared below.
            return bool(a == b)
        except Exception:
            pass
        return len(a) == len(b) and all(_ambient_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_ambient_same(a[k], b[k]) for k in a)
    name = type(a).__name__
    try:
        if name == "Tensor":
            return a.shape == b.shape and bool(a.equal(b))
        if name == "ndarray":
            return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()
        return (a == b) is True
    except Exception:
        return False


def _ambient_set(key, v):
    import sys
    m = sys.modules
    if key == "sys.int_digits":
        sys.set_int_max_str_digits(v)
    elif key == "random":
        m["random"].setstate(_mt_unpack(v))
    elif key == "numpy.err":
        m["numpy"].seterr(**v)
    elif key == "numpy.print":
        m["numpy"].set_printoptions(**v)
    elif key == "numpy.random":
        # numpy loads its random module on first use: the call used it.
        import importlib
        importlib.import_module("numpy.random").set_state(v)
    elif key == "matplotlib.rc":
        _rc_set(m["matplotlib"], v)
    elif key == "pandas.options":
        _pandas_set(m["pandas"], v)
    elif key == "sklearn.config":
        _sklearn_set(m["sklearn"], v)
    elif key == "decimal":
        c = m["decimal"].getcontext()
        for f in ("prec", "rounding", "Emin", "Emax", "capitals", "clamp"):
            setattr(c, f, getattr(v, f))
        for s, on in v.flags.items():
            c.flags[s] = on
        for s, on in v.traps.items():
            c.traps[s] = on
    else:
        t = m["torch"]
        if key == "torch.rng":
            t.set_rng_state(v)
        elif key == "torch.cuda.rng":
            t.cuda.set_rng_state_all(v)
        elif key == "torch.dtype":
            t.set_default_dtype(v)
        elif key == "torch.threads":
            t.set_num_threads(v)
        elif key == "torch.det":
            t.use_deterministic_algorithms(v[0], warn_only=v[1])
        elif key == "torch.matmul":
            t.set_float32_matmul_precision(v)
        elif key == "torch.anomaly":
            t.autograd.set_detect_anomaly(v[0], v[1])
        elif key == "torch.autocast":
            for dev, (on, dtype) in v.items():
                t.set_autocast_dtype(dev, dtype)
                t.set_autocast_enabled(dev, on)
        elif key == "torch.device":
            t.set_default_device(None if v == "cpu" else v)
        elif key == "torch.cudnn":
            t.backends.cudnn.deterministic, t.backends.cudnn.benchmark, t.backends.cudnn.allow_tf32 = v
        elif key == "torch.print":
            t.set_printoptions(**v)


def _ambient_apply(st, base, strict):
    # Sets every entry of `st` that differs from the same entry of `base`.
    # Where the call runs (strict), an entry that cannot be set fails the run:
    # the call would otherwise see another state than the caller's.
    for key, value in st.items():
        if key in base and _ambient_same(base[key], value):
            continue
        try:
            _ambient_set(key, value)
        except Exception:
            if strict:
                raise


class _TextSink:
    # Stands in for sys.stdout / sys.stderr where the call runs: the text goes
    # to the caller's own streams with the call's other events, in order, a
    # line at a time or what there is at a flush (a progress bar's line).
    def __init__(self, call, tag, info):
        self._call = call
        self._tag = tag
        self.encoding, self.errors, self._tty = info

    def write(self, s):
        if not isinstance(s, str):
            raise TypeError("write() argument must be str, not %s" % type(s).__name__)
        if s:
            self._call.text(self._tag, s)
        return len(s)

    def writelines(self, lines):
        for s in lines:
            self.write(s)

    def flush(self):
        self._call.flush_text()

    def isatty(self):
        return self._tty

    def writable(self):
        return True

    def readable(self):
        return False

    def seekable(self):
        return False

    @property
    def closed(self):
        return False

    def fileno(self):
        import io
        raise io.UnsupportedOperation("fileno")


def _origin(filename, lineno, funcname=None):
    # Code sent by value runs under a placeholder file name; the frame that
    # raised the event still knows the module it came from.
    import sys
    f = sys._getframe(2)
    while f is not None:
        c = f.f_code
        if c.co_filename == filename and f.f_lineno == lineno and (funcname is None or c.co_name == funcname):
            g = f.f_globals
            real = g.get("__file__")
            return (real if isinstance(real, str) else filename), g.get("__name__")
        f = f.f_back
    return filename, None


def _portable_trace(exc_info):
    # A traceback made into text by the caller, who has the source lines: the
    # frames of code sent by value get back the file they came from.
    import traceback
    try:
        te = traceback.TracebackException(*exc_info, lookup_lines=False)
        seen = set()

        def fix(te, exc):
            while te is not None and exc is not None and id(te) not in seen:
                seen.add(id(te))
                for fs, (frame, _) in zip(te.stack, traceback.walk_tb(exc.__traceback__)):
                    if fs.filename == "<dynamic-code>":
                        real = frame.f_globals.get("__file__")
                        if isinstance(real, str):
                            fs.filename = real
                fix(te.__cause__, exc.__cause__)
                te, exc = te.__context__, exc.__context__

        fix(te, exc_info[1])
        try:
            import cloudpickle as pickler
        except ImportError:
            import pickle as pickler
        pickler.dumps(te)
        return te
    except Exception:
        return None


def _portable(ev, pickler):
    # What goes back must pickle: a record whose arguments do not keeps its
    # formatted message; a traceback travels as text.
    import logging

    def fits(v):
        try:
            pickler.dumps(v)
            return True
        except Exception:
            return False

    tag = ev[0]
    if tag == "log":
        rec = ev[1]
        trace = None
        if rec.exc_info:
            if not rec.exc_text:
                trace = _portable_trace(rec.exc_info)
                if trace is None:
                    rec.exc_text = logging.Formatter().formatException(rec.exc_info)
            rec.exc_info = None
        if not fits(rec):
            if not fits((rec.msg, rec.args)):
                rec.msg, rec.args = rec.getMessage(), None
            for k in list(rec.__dict__):
                if not fits(rec.__dict__[k]):
                    rec.__dict__[k] = repr(rec.__dict__[k])
        return ("log", rec, trace)
    if tag == "warn":
        _, message, category, filename, lineno, module = ev
        if not fits((message, category)):
            message, category = str(message), UserWarning
        return ("warn", message, category, filename, lineno, module)
    return ev


# A call's events travel to the caller while it runs, each as one line on
# this process's standard error, which the service streams to the caller as
# it is written: the mark, the call's token (which only the caller and the
# envelope know, so no other output can pass for an event), the pickled event.
_MARK = "\x1bkestrin-event:"


def _send(token, ev):
    import base64
    try:
        import cloudpickle as pickler
    except ImportError:
        import pickle as pickler
    if ev[0] == "log" and ev[1].exc_info:
        ev = _portable(ev, pickler)
    try:
        data = pickler.dumps(ev)
    except Exception:
        data = pickler.dumps(_portable(ev, pickler))
    line = _MARK + token + " " + base64.b64encode(data).decode("ascii") + "\n"
    if _RUNNING:
        out = _RUNNING[0].streams[1]
        out.write(line)
        out.flush()


class _Envelope:
    # What is sent: this source, compiled once per executing process (kept in
    # its module table under the source's digest), instead of the functions
    # pickled by value at every call; and once a process has it, only the
    # digest (see _context_shim). Called here, it is the same function of
    # the same module: calls running in one process share one record of what
    # the process had.
    __slots__ = ("_with_source",)
    __name__ = "envelope"
    __qualname__ = "envelope"

    def __init__(self, with_source=True):
        self._with_source = with_source

    def __call__(self, *args, **kwargs):
        if not _COMPILED:
            _COMPILED.append(eval(_LOADER)(*_ENVELOPE_SOURCE))
        return _COMPILED[0](*args, **kwargs)

    def __reduce__(self):
        key, src, filename = _ENVELOPE_SOURCE
        if self._with_source:
            return (_Loader(), (key, src, filename))
        # The digest alone: found by name where it was compiled (the module
        # table's own lookup, nothing compiled per call), else refused there
        # by the import system naming the digest.
        return (getattr, (_Compiled(key), "_envelope"))


class _Compiled:
    # The module compiled under `key` where the call runs.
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

    def __call__(self, key, src, filename):
        return eval(_LOADER)(key, src, filename)

    def __reduce__(self):
        return (eval, (_LOADER,))


_LOADER = (
    "lambda k, s, f: (lambda m: (m[k] if k in m else (lambda mod: (exec(compile(s, f, "
    "'exec'), mod.__dict__), m.setdefault(k, mod))[1])(__import__('types').ModuleType(k)))._envelope)"
    "(__import__('sys').modules)"
)


def _make_loader(src, filename):
    import hashlib
    return ("_kestrin_envelope_" + hashlib.sha256(src.encode()).hexdigest()[:24], src, filename)


# The clients whose executing processes were sent the source: their later
# calls carry the digest alone. A process of theirs that has not got it (a
# worker started since) answers with _WANTED and the call goes again with
# the source (_source_wanted). A client that cannot be weakly referenced
# always gets the digest first.
_SOURCE_SENT = __import__("weakref").WeakSet()


def _context_shim(client=None, with_source=None):
    if with_source is None:
        try:
            with_source = client not in _SOURCE_SENT
            _SOURCE_SENT.add(client)
        except TypeError:
            with_source = client is None
    return _Envelope(with_source)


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
                 "filters", "ambient")

    def __init__(self, streams, token, whole=False):
        import threading
        self.thread = threading.get_ident()
        self.present = set(threading.enumerate())
        self.token = token
        self.whole = whole
        self.held = []
        self.held_tag = None
        self.sinks = (_TextSink(self, "out", streams[0]), _TextSink(self, "err", streams[1]))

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
            _send(self.token, (self.held_tag, text))

    def emit(self, ev):
        # Text written before the event reaches the caller before it.
        with _SEND_LOCK:
            self._send_text()
            _send(self.token, ev)

    def keep(self, levels, names):
        # What this call is about to change, as it is now.
        import logging
        import warnings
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
    import logging
    # Each change clears every logger's cache: only real ones.
    for n, level in levels.items():
        logger = logging.getLogger(n) if n else logging.root
        if logger.level != level:
            logger.setLevel(level)
    if logging.Logger.manager.disable != disabled:
        logging.disable(disabled)


def _set_filters(filters):
    import warnings
    warnings.filters[:] = filters
    mutated = getattr(warnings, "_filters_mutated", None)
    if mutated is not None:
        mutated()


class _Hooks:
    # Installed while any call runs here. A thread that runs no call belongs
    # to the one call that started before it did, if there is one only;
    # else (a thread that was there before, one that any of several calls
    # may have started) it goes to what the process had.
    def __init__(self, calls):
        import logging
        import sys
        import warnings
        self.calls = calls
        self.had_handle = "handle" in logging.Logger.__dict__
        self.handle = logging.Logger.handle
        self.caught = warnings.catch_warnings()
        self.caught.__enter__()
        self.show = warnings.showwarning
        self.streams = (sys.stdout, sys.stderr)
        hooks = self

        def handle(logger, record):
            call = hooks.owner()
            if call is None:
                return hooks.handle(logger, record)
            if record.pathname == "<dynamic-code>":
                import os
                real, _ = _origin(record.pathname, record.lineno, record.funcName)
                if real != record.pathname:
                    record.pathname = real
                    record.filename = os.path.basename(real)
                    record.module = os.path.splitext(record.filename)[0]
            call.emit(("log", record, None))

        def show(message, category, filename, lineno, file=None, line=None):
            call = hooks.owner()
            if call is None:
                return hooks.show(message, category, filename, lineno, file, line)
            module = None
            if filename == "<dynamic-code>":
                filename, module = _origin(filename, lineno)
            elif call.whole and _past_the_caller(filename, lineno):
                # A stacklevel past every frame the caller has: where the
                # interpreter puts such a warning.
                import sys
                filename, lineno = ("<sys>", 0) if sys.version_info >= (3, 13) else ("sys", 1)
                module = "sys"
            call.emit(("warn", message, category, filename, lineno, module))

        warnings.showwarning = show
        logging.Logger.handle = handle
        sys.stdout = _Routed(self, 0)
        sys.stderr = _Routed(self, 1)

    def owner(self):
        import threading
        calls = tuple(self.calls)
        me = threading.current_thread()
        for call in reversed(calls):
            if call.thread == me.ident:
                return call
        started = [call for call in calls if me not in call.present]
        return started[0] if len(started) == 1 else None

    def unhook(self):
        import logging
        import sys
        import warnings
        sys.stdout, sys.stderr = self.streams
        if self.had_handle:
            logging.Logger.handle = self.handle
        else:
            del logging.Logger.handle
        warnings.showwarning = self.show

    def remove(self):
        self.unhook()
        self.caught.__exit__(None, None, None)


class _Routed:
    # sys.stdout / sys.stderr while calls run: the text of a call's thread is
    # kept with its events, any other goes where it went before.
    __slots__ = ("_hooks", "_index")

    def __init__(self, hooks, index):
        self._hooks = hooks
        self._index = index

    def _target(self):
        call = self._hooks.owner()
        return self._hooks.streams[self._index] if call is None else call.sinks[self._index]

    def write(self, s):
        return self._target().write(s)

    def flush(self):
        return self._target().flush()

    def __getattr__(self, name):
        return getattr(self._target(), name)


def _begin(call, context):
    import warnings
    levels, disabled = context["logging"]
    with _LOCK:
        call.keep(levels, context["loaded"])
        if not _RUNNING:
            _RUNNING.append(_Hooks([]))
        _RUNNING[0].calls.append(call)
        try:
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
    import sys
    probe = _c.get("hash")
    if probe is not None and hash(probe[0]) != probe[1]:
        # The call holds sets whose order follows the hash seed, and this
        # process has another seed than the caller's: it runs there instead.
        return None, {"refused": "hash seed"}
    names = _c["loaded"]
    for n in names:
        if n not in sys.modules:
            __import__(n)
    watched = _outer_watch(_c, _f, _a)
    call = _Call(_c["streams"], _c["token"], _c.get("stack_whole", False))
    _begin(call, _c)
    try:
        # The settings of the caller; the generators are set anew by every
        # call that carries them.
        _ambient_apply(_c["state"], call.ambient, True)
        # numpy's global generator before the caller's program first used
        # it: as fresh as in a new process, and back only when the call drew.
        lazy = "numpy" in names and "numpy.random" not in names
        fresh = None
        if lazy and "numpy.random" in sys.modules:
            sys.modules["numpy.random"].seed()
            fresh = sys.modules["numpy.random"].get_state()
        # Under frames that stand for the caller's frames above the call, so
        # that a warning's stacklevel and a record's stacklevel count
        # through them, and the filters here match them as the caller's do.
        run, run_args = _f, _a
        stack = _c.get("stack")
        if stack:
            if _c.get("shimmed"):
                run_args = (_through(stack, _a[0]),) + _a[1:]
            else:
                run = _through(stack, _f)
        drawn_before = _pyplot_mark()
        result = run(*run_args, **_k)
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
            drawn = sys.modules["numpy.random"].get_state()
            if fresh is None or not _ambient_same(fresh, drawn):
                after["numpy.random"] = drawn
    finally:
        try:
            call.flush_text()
        finally:
            _end(call)
    # Only what the call changed goes back: the caller applies nothing
    # else, and a generator that did not move is no draw.
    sent = _c["state"]
    back = {"state": {k: v for k, v in after.items() if k not in sent or not _ambient_same(sent[k], v)}}
    _outer_report(back, watched, _c, result, _a)
    return result, back


def _pyplot_mark():
    # pyplot's figures as they are now: which exist, and whether anything was
    # drawn on them since they were last rendered. Nothing when pyplot is not
    # loaded.
    import sys
    if "matplotlib.pyplot" not in sys.modules:
        return ()
    try:
        from matplotlib._pylab_helpers import Gcf
        mark = []
        for manager in Gcf.get_all_fig_managers():
            fig = manager.canvas.figure
            mark.append((manager.num, id(fig), bool(fig.stale), len(fig.axes),
                         sum(len(ax.get_children()) for ax in fig.axes)))
        return tuple(sorted(mark))
    except Exception:
        return ("unknown",)


def _hop(_next):
    return _next()


_HOPS = {}


def _through(stack, fn):
    # `fn` called below one frame per entry of the caller's stack (innermost
    # first): each has that frame's file, line, function name and module
    # name, so it is where a warning or a record that names a frame above the
    # call is placed, as in a run there.
    import functools
    import types
    hops = []
    for key in stack:
        hop = _HOPS.get(key)
        if hop is None:
            filename, lineno, name, module = key
            # The call of `_hop` is on the line after its first one.
            code = _hop.__code__.replace(co_filename=filename, co_name=name, co_firstlineno=max(lineno - 1, 0))
            if hasattr(code, "co_qualname"):
                code = code.replace(co_qualname=name)
            hop = _HOPS[key] = types.FunctionType(code, {"__name__": module}, name)
        hops.append(hop)

    def through(*a, **k):
        call = functools.partial(fn, *a, **k)
        for hop in hops:
            call = functools.partial(hop, call)
        return call()

    return through


_THROUGH = _through((), None).__code__


def _past_the_caller(filename, lineno):
    # Whether the frame a warning names lies above the frames that stand for
    # the caller's (this envelope's own, or the executing process's).
    import sys
    f = sys._getframe(2)
    above = False
    while f is not None:
        if f.f_code is _THROUGH:
            above = True
        if above and f.f_code.co_filename == filename and f.f_lineno == lineno:
            return True
        f = f.f_back
    return False


def _stream_info(stream):
    enc, err, tty = "utf-8", "strict", False
    try:
        enc = stream.encoding or enc
        err = stream.errors or err
        tty = bool(stream.isatty())
    except Exception:
        pass
    return (str(enc), str(err), tty)


# How many of the caller's frames above a call are stood for where it runs.
_STACK_DEPTH = 8


def _context_in(func=None):
    # (what travels, what stays here) for one call, read when it goes out.
    import os
    import sys
    m = sys.modules
    # The frame that made the call (the wrappers have none of their own) and
    # those above it.
    frames, stack = [], []
    f = sys._getframe(1)
    while f is not None and len(frames) < _STACK_DEPTH:
        g = f.f_globals
        module = g.get("__name__")
        code = f.f_code
        frames.append(f)
        stack.append((code.co_filename, f.f_lineno or 0, code.co_name, module if isinstance(module, str) else "<string>"))
        f = f.f_back
    whole = f is None
    del f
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
    import warnings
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
    err = sys.stderr
    if type(err) is _Relay:
        err = err.target
    keep = _Showing((sys.stdout, err), func, os.urandom(16).hex(), frames)
    ship = {
        "loaded": names,
        "state": _ambient_read(names),
        "streams": (_stream_info(sys.stdout), _stream_info(err)),
        "logging": (levels, disabled),
        "warnings": filters,
        "token": keep.token,
        "stack": tuple(stack),
        "stack_whole": whole,
    }
    return ship, keep


class _Showing:
    # One call that is out, as seen here: where its text goes, the frames its
    # warnings may name, whether anything of it was shown, and the error that
    # showing one of its events raised (after which nothing more of it is).
    __slots__ = ("streams", "func", "token", "frames", "shown", "refused")

    def __init__(self, streams, func, token, frames):
        self.streams = streams
        self.func = func
        self.token = token
        self.frames = frames
        self.shown = False
        self.refused = None


_SHOWING = {}
_RELAYS = []
_SHOW_LOCK = __import__("threading").Lock()


def _context_open(keep):
    # From here until _context_end, the lines that report the call's events
    # are taken out of what the client writes to sys.stderr and shown.
    import sys
    with _SHOW_LOCK:
        _SHOWING[keep.token] = keep
        if not _RELAYS:
            _RELAYS.append(_Relay(sys.stderr))
            sys.stderr = _RELAYS[0]


def _context_end(keep, failed):
    # Whether anything of the call was shown. `failed`: `run` raised.
    import sys
    with _SHOW_LOCK:
        if _SHOWING.pop(keep.token, None) is not None and not _SHOWING and _RELAYS:
            relay = _RELAYS.pop()
            if sys.stderr is relay:
                sys.stderr = relay.target
            relay.close()
    keep.frames = None
    return keep.shown


def _forked_out():
    # A child forked while calls are out has none of them out: its sys.stderr
    # is the stream the relay stood for, and the lock is a new one.
    import sys
    global _SHOW_LOCK
    _SHOW_LOCK = __import__("threading").Lock()
    _SHOWING.clear()
    if _RELAYS:
        relay = _RELAYS.pop()
        if sys.stderr is relay:
            sys.stderr = relay.target


__import__("os").register_at_fork(after_in_child=_forked_out)


def _context_refused(keep):
    # The remote result is not to be applied: showing one of the call's
    # events raised here, as the local run will at the same point.
    err = keep.refused
    if err is not None:
        keep.refused = None
        raise RuntimeError("showing the call's output here raised %s: %s" % (type(err).__name__, err))


def _show(keep, ev):
    if keep.refused is not None:
        return
    try:
        tag = ev[0]
        if tag == "out" or tag == "err":
            stream = keep.streams[0 if tag == "out" else 1]
            # None (no console): the text goes nowhere, as print's does.
            if stream is not None:
                stream.write(ev[1])
                stream.flush()
        elif tag == "log":
            _relog(ev[1], ev[2])
        else:
            _rewarn(ev[1], ev[2], ev[3], ev[4], ev[5], keep.func, keep.frames)
        keep.shown = True
    except Exception as exc:
        keep.refused = exc


def _relay_line(line):
    # True when the line reported an event of a call that is out.
    at = len(_MARK)
    keep = _SHOWING.get(line[at:at + 32])
    if keep is None or line[at + 32:at + 33] != " ":
        return False
    import base64
    import pickle
    try:
        ev = pickle.loads(base64.b64decode(line[at + 33:]))
    except Exception as exc:
        # An event that cannot be had here cannot be shown.
        if keep.refused is None:
            keep.refused = exc
        return True
    _show(keep, ev)
    return True


class _Relay:
    # sys.stderr while calls are out: the lines that report their events are
    # shown as those events; all other text goes where it went before.
    def __init__(self, target):
        self.target = target
        self._held = {}

    def write(self, s):
        if type(s) is not str or (_MARK not in s and not self._held):
            return self._out(s)
        import threading
        me = threading.get_ident()
        text = self._held.pop(me, "") + s
        at = 0
        while True:
            i = text.find(_MARK, at)
            j = text.find("\n", i) if i >= 0 else -1
            if j < 0:
                break
            if i > at:
                self._out(text[at:i])
            if not _relay_line(text[i:j]):
                self._out(text[i:j + 1])
            at = j + 1
        rest = text[at:]
        i = rest.find(_MARK)
        if i < 0:
            if rest:
                self._out(rest)
        else:
            if i:
                self._out(rest[:i])
            self._held[me] = rest[i:]
        return len(s)

    def _out(self, s):
        # Standing for no stream at all (no console), it drops the text.
        if self.target is None:
            return len(s)
        return self.target.write(s)

    def writelines(self, lines):
        for s in lines:
            self.write(s)

    def flush(self):
        if self.target is not None:
            self.target.flush()

    def close(self):
        # Called when no call is out: a line begun and never ended is not an
        # event any more.
        held, self._held = self._held, {}
        for text in held.values():
            try:
                self._out(text)
            except Exception:
                pass

    def __getattr__(self, name):
        return getattr(self.target, name)


def _context_out(ship, keep, back, func):
    # Applies the state that came back; the call's events were shown as they
    # came.
    _ambient_apply(back["state"], ship["state"], False)


def _relog(rec, trace):
    import logging
    if trace is not None:
        text = "".join(trace.format())
        rec.exc_text = text[:-1] if text.endswith("\n") else text
    import os
    import sys
    import threading
    rec.process = os.getpid()
    rec.thread = threading.get_ident()
    rec.threadName = threading.current_thread().name
    mp = sys.modules.get("multiprocessing")
    rec.processName = mp.current_process().name if mp is not None else "MainProcess"
    logging.getLogger(rec.name).handle(rec)


def _rewarn(message, category, filename, lineno, module, func, frames=None):
    # Issued again here, under this process's filters and with the registry
    # of the module the warning is attributed to, as the local call would.
    import sys
    import warnings
    g = None
    # A frame above the call (a stacklevel that reaches past the function).
    for f in frames or ():
        if f.f_code.co_filename == filename and f.f_lineno == lineno:
            g = f.f_globals
            break
    func = getattr(func, "__func__", func)
    if g is None:
        g = getattr(func, "__globals__", None)
        code = getattr(func, "__code__", None)
        if not (isinstance(g, dict) and code is not None and code.co_filename == filename):
            g = None
    if g is None and module == "sys" and filename in ("sys", "<sys>"):
        # Past every frame: the interpreter's own registry, as for a warning
        # raised here.
        g = sys.__dict__
    if g is None:
        named = sys.modules.get(module) if module else None
        candidates = [named] if named is not None else []
        for mod in candidates + list(sys.modules.values()):
            if getattr(mod, "__file__", None) == filename and isinstance(getattr(mod, "__dict__", None), dict):
                g = mod.__dict__
                break
    if g is None:
        warnings.warn_explicit(message, category, filename, lineno)
        return
    # No module_globals: the source line is read from the file when the
    # warning is shown, as for a warning raised here.
    registry = g.setdefault("__warningregistry__", {})
    warnings.warn_explicit(message, category, filename, lineno, module=g.get("__name__"), registry=registry)


# The caller's objects a call can reach besides its arguments: module-level
# objects named by its function and by the user functions it reaches, their
# closure cells and defaults. Each is named by a path of steps from the
# function that runs, so that both sides find their own copy of it.
def _outer_plain(f):
    # A function behind the wrappers the caller's side installs, and behind
    # a method.
    for _ in range(8):
        inner = getattr(f, "_original", None)
        if inner is None:
            inner = getattr(f, "__func__", None)
        if inner is None or inner is f:
            return f
        f = inner
    return f


def _outer_step(obj, step):
    kind = step[0]
    if kind == "s":
        return obj.__self__
    f = _outer_plain(obj)
    if kind == "g":
        return f.__globals__[step[1]]
    if kind == "c":
        return f.__closure__[step[1]].cell_contents
    if kind == "d":
        return f.__defaults__[step[1]]
    return f.__kwdefaults__[step[1]]


def _outer_names(code):
    names = set(code.co_names)
    for c in code.co_consts:
        if hasattr(c, "co_names"):
            names |= _outer_names(c)
    return names


def _outer_reach(func, is_user, is_atom, skip):
    # (paths, objects) of the caller's objects that a run of `func` reaches
    # and could change; `skip` holds the ids of the call's arguments, which
    # have a write-back of their own.
    import types
    paths, objs = [], []
    seen = set(skip)
    walked = set()
    stack = [((), func)]

    def consider(path, v):
        if isinstance(v, (types.ModuleType, type, types.BuiltinFunctionType, types.BuiltinMethodType)):
            owner = getattr(v, "__self__", None)
            if owner is None or isinstance(owner, (types.ModuleType, type)):
                return
            consider(path + (("s",),), owner)
            return
        if isinstance(v, types.MethodType):
            consider(path + (("s",),), v.__self__)
        if callable(v) and getattr(_outer_plain(v), "__code__", None) is not None:
            code = _outer_plain(v).__code__
            if is_user(code.co_filename):
                stack.append((path, v))
            return
        if callable(v) and type(v).__name__ in ("method-wrapper", "wrapper_descriptor", "method_descriptor"):
            owner = getattr(v, "__self__", None)
            if owner is not None:
                consider(path + (("s",),), owner)
            return
        if id(v) in seen or is_atom(v):
            return
        seen.add(id(v))
        paths.append(path)
        objs.append(v)

    while stack:
        path, f = stack.pop()
        plain = _outer_plain(f)
        code = getattr(plain, "__code__", None)
        if code is None or id(plain) in walked or len(walked) > 64:
            continue
        walked.add(id(plain))
        g = getattr(plain, "__globals__", None)
        if isinstance(g, dict):
            for n in sorted(_outer_names(code)):
                if n in g:
                    consider(path + (("g", n),), g[n])
        for i, cell in enumerate(plain.__closure__ or ()):
            try:
                v = cell.cell_contents
            except ValueError:
                continue
            consider(path + (("c", i),), v)
        for i, v in enumerate(plain.__defaults__ or ()):
            consider(path + (("d", i),), v)
        for n, v in (plain.__kwdefaults__ or {}).items():
            consider(path + (("k", n),), v)
    return paths, objs


def _outer_resolve(root, path):
    obj = root
    for step in path:
        obj = _outer_step(obj, step)
    return obj


def _outer_pickled(obj):
    # The standard pickler where it can (at C speed), the by-value one for
    # what only it pickles (the program's own classes).
    import pickle
    try:
        return pickle.dumps(obj, protocol=5)
    except Exception:
        import cloudpickle
        return cloudpickle.dumps(obj, protocol=5)


def _outer_watch(context, f, args):
    # Where the call runs, before it runs: each reachable object and its
    # pickled form, against which the run's change is found. The user's
    # function is the one run, or the first argument of a shim.
    outer = context.get("outer")
    if not outer:
        return ()
    at, paths = outer
    root = f if at == 0 else args[0]
    watched = []
    for i, path in enumerate(paths):
        try:
            obj = _outer_resolve(root, path)
        except Exception:
            continue  # not sent: nothing of the caller's to change
        try:
            watched.append((i, obj, _outer_pickled(obj)))
        except Exception:
            watched.append((i, obj, None))
    return watched


def _outer_changes(watched):
    # After the run: (index, as sent, as left) of each object the run
    # changed, the order of a dict's keys included; an object that cannot
    # be compared counts as changed, so that the caller decides.
    import pickle
    changed = []
    for i, obj, before in watched:
        try:
            if before is not None and _outer_pickled(obj) == before:
                continue
        except Exception:
            pass
        changed.append((i, None if before is None else pickle.loads(before), obj))
    return changed


def _outer_in(func, is_user, is_atom, args, kwargs):
    # (paths, objects) of what a call of `func` reaches besides its
    # arguments; the arguments' own objects have their write-back.
    skip = {id(a) for a in args}
    skip.update(id(v) for v in kwargs.values())
    return _outer_reach(func, is_user, is_atom, skip)


# Held from the test for a conflict to the last of an offloaded call's
# result applied here, so that each call finds what the one before it left.
_APPLYING = [__import__("threading").RLock()]


def _context_lock():
    return _APPLYING[0]


def _renew_applying():
    _APPLYING[0] = __import__("threading").RLock()


__import__("os").register_at_fork(after_in_child=_renew_applying)


def _context_conflict(ship, back):
    # Whether a global generator the call drew from (its state came back
    # changed) was drawn from here since the call went out: both draws
    # cannot hold, and applying the call's would repeat or drop numbers.
    sent, left = ship["state"], back["state"]
    drew = [k for k in _GENERATORS if k in left and k in sent and not _ambient_same(sent[k], left[k])]
    if not drew:
        return False
    now = _ambient_read(ship["loaded"])
    return any(k not in now or not _ambient_same(now[k], sent[k]) for k in drew)


# A result that holds objects the call received holds the caller's own
# objects: where the call ran, each such object is found among the
# arguments as the run left them, and named by its place in both; the
# caller puts its own object (after the write-back) in that place.
_OWN_DEPTH = 4
_OWN_BUDGET = 10000


def _own_paths(result, args, kwargs):
    atoms = (str, bytes, int, float, complex, bool, type(None))
    inside = {}

    def scan(o, path, depth):
        if isinstance(o, atoms):
            return
        inside.setdefault(id(o), path)
        if depth >= _OWN_DEPTH:
            return
        if type(o) in (tuple, list):
            for i, v in enumerate(o):
                scan(v, path + (i,), depth + 1)
        elif type(o) is dict:
            for k, v in o.items():
                if isinstance(k, atoms):
                    scan(v, path + (k,), depth + 1)

    scan(result, (), 0)
    if not inside:
        return []
    pairs = []
    seen = set()
    budget = [_OWN_BUDGET]

    def walk(o, path, depth):
        if isinstance(o, atoms) or id(o) in seen or budget[0] <= 0 or not inside:
            return
        seen.add(id(o))
        budget[0] -= 1
        at = inside.pop(id(o), None)
        if at is not None:
            pairs.append((at, path))
        if depth >= _OWN_DEPTH:
            return
        if type(o) in (tuple, list):
            for i, v in enumerate(o):
                walk(v, path + (("i", i),), depth + 1)
        elif type(o) is dict:
            for k, v in o.items():
                if isinstance(k, atoms):
                    walk(v, path + (("i", k),), depth + 1)
        else:
            d = getattr(o, "__dict__", None)
            if type(d) is dict:
                for k, v in d.items():
                    if type(k) is str:
                        walk(v, path + (("a", k),), depth + 1)

    for i, a in enumerate(args):
        walk(a, (("i", 0), ("i", i)), 1)
    for k, v in kwargs.items():
        walk(v, (("i", 1), ("i", k)), 1)
    return pairs


def _own_place(result, pairs, args, kwargs):
    def find(path):
        o = (args, kwargs)
        for kind, key in path:
            o = o[key] if kind == "i" else o.__dict__[key]
        return o

    def put(container, path, obj):
        if not path:
            return obj
        child = put(container[path[0]], path[1:], obj)
        if type(container) is tuple:
            return container[:path[0]] + (child,) + container[path[0] + 1:]
        container[path[0]] = child
        return container

    for at, path in pairs:
        try:
            obj = find(path)
            result = put(result, at, obj)
        except Exception:
            pass  # no longer there after the write-back: the copy stays
    return result


class _ModuleNamed:
    # Pickled as the import of the module of that name where it is loaded.
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __reduce__(self):
        import importlib
        return (importlib.import_module, (self.name,))


def _by_name(value):
    # `value` pickled with the classes and functions of the caller's program
    # by name: sent by value, the caller would find each as its own class and
    # set its whole dictionary again from the copy.
    import io
    import cloudpickle
    if not _BY_NAME:
        _BY_NAME.append(_by_name_pickler(cloudpickle))
    buf = io.BytesIO()
    pickler = _BY_NAME[0](buf)
    pickler.by_value = set(cloudpickle.list_registry_pickle_by_value())
    pickler.dump(value)
    return buf.getvalue()


_BY_NAME = []


def _by_name_pickler(cloudpickle):
    import functools
    import sys
    import types

    def named(o, by_value):
        mod = getattr(o, "__module__", None)
        qual = getattr(o, "__qualname__", None)
        if not isinstance(mod, str) or not isinstance(qual, str) or mod == "builtins":
            return None
        if not all(part.isidentifier() for part in qual.split(".")):
            return None
        if mod not in by_value:
            found = sys.modules.get(mod)
            try:
                for part in qual.split("."):
                    found = getattr(found, part)
            except Exception:
                found = None
            if found is o:
                return None
        return mod, qual

    class Out(cloudpickle.Pickler):
        def reducer_override(self, o):
            if isinstance(o, type) or type(o) is types.FunctionType:
                ref = named(o, self.by_value)
                if ref is not None:
                    return (functools.reduce, (getattr, ref[1].split("."), _ModuleNamed(ref[0])))
            return super().reducer_override(o)

    return Out


def _outer_loaded(back):
    # Here: the changed objects as they came back, or None.
    data = back.get("outer")
    if data is None:
        return None
    import pickle
    return pickle.loads(data)


def _outer_report(back, watched, context, result, args):
    # What goes back beside the context: the reachable objects the run
    # changed, and where the user's result (the first item of a shim's
    # reply) holds objects of the arguments.
    if watched:
        changed = _outer_changes(watched)
        if changed:
            back["outer"] = _by_name(changed)
    if context.get("own") and isinstance(result, tuple) and result:
        try:
            pairs = _own_paths(result[0], args[1], args[2])
        except Exception:
            pairs = None
        if pairs:
            back["own"] = pairs
