# What a call shows while it runs: where it runs, its text, log records and
# warnings are caught and sent at once, in order, each as one event; here
# each is shown as it arrives, text to the caller's streams, records to the
# caller's loggers, warnings under the caller's filters.


# Bound once: an import statement in a function runs the import machinery
# at every call.
_sys = __import__("sys")
_types = __import__("types")
_threading = __import__("threading")
_warnings = __import__("warnings")
_logging = __import__("logging")


class _Sink:
    # What a call's stream answers as any open stream written to does.
    def writable(self):
        return True

    def readable(self):
        return False

    def seekable(self):
        return False

    @property
    def closed(self):
        return False


class _TextSink(_Sink):
    # Stands in for sys.stdout / sys.stderr where the call runs: the text goes
    # to the caller's own streams with the call's other events, in order, a
    # line at a time or what there is at a flush (a progress bar's line). It
    # answers as the caller's stream does: its encoding, errors, whether it
    # is a terminal, its buffering, and the parts a real stream has (a binary
    # buffer, reconfigure, a descriptor) where the caller's has them.
    def __init__(self, call, tag, info):
        self._call = call
        self._tag = tag
        (self.encoding, self.errors, self._tty, self._line_buffering, self._write_through,
         self._has_buffer, self._has_reconfigure, self._has_fileno) = info
        self._buffer = _BytesSink(self) if self._has_buffer else None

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

    @property
    def buffer(self):
        if self._buffer is None:
            raise AttributeError("buffer")
        return self._buffer

    @property
    def line_buffering(self):
        if self._line_buffering is None:
            raise AttributeError("line_buffering")
        return self._line_buffering

    @property
    def write_through(self):
        if self._write_through is None:
            raise AttributeError("write_through")
        return self._write_through

    def __getattr__(self, name):
        # Only what the caller's stream has: a stream without it raises here
        # as there.
        if name == "reconfigure" and self.__dict__.get("_has_reconfigure"):
            return self._reconfigure
        raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name))

    def _reconfigure(self, *, encoding=None, errors=None, newline=Ellipsis, line_buffering=None,
                     write_through=None):
        # Checked here as the caller's stream checks it, then done to the
        # caller's stream in order with the text, as the local call does it.
        import codecs
        changes = {}
        if encoding is not None:
            if not isinstance(encoding, str):
                raise TypeError("reconfigure() argument 'encoding' must be str or None, not %s"
                                % type(encoding).__name__)
            codecs.lookup(encoding)
            changes["encoding"] = encoding
            if errors is None:
                errors = "strict"
        if errors is not None:
            if not isinstance(errors, str):
                raise TypeError("reconfigure() argument 'errors' must be str or None, not %s"
                                % type(errors).__name__)
            changes["errors"] = errors
        if newline is not Ellipsis:
            if newline not in (None, "", "\n", "\r", "\r\n"):
                raise ValueError("illegal newline value: %r" % (newline,))
            changes["newline"] = newline
        if line_buffering is not None:
            changes["line_buffering"] = bool(line_buffering)
        if write_through is not None:
            changes["write_through"] = bool(write_through)
        self._call.emit(("conf", self._tag, changes))
        if "encoding" in changes:
            self.encoding = changes["encoding"]
        if "errors" in changes:
            self.errors = changes["errors"]
        if "line_buffering" in changes:
            self._line_buffering = changes["line_buffering"]
        if "write_through" in changes:
            self._write_through = changes["write_through"]

    def fileno(self):
        # The caller's descriptor is not here: this process's own stream of
        # the same kind, whose output reaches the caller too (what needs a
        # real descriptor, such as faulthandler, gets one). What was written
        # before goes first.
        import io
        sys = _sys
        if self._has_fileno:
            own = sys.__stdout__ if self._tag == "out" else sys.__stderr__
            if own is not None:
                self._call.flush_text()
                return own.fileno()
        raise io.UnsupportedOperation("fileno")


class _BytesSink(_Sink):
    # The binary buffer under a _TextSink: bytes reach the caller's stream's
    # buffer as bytes, in order with the text.
    def __init__(self, text):
        self._text = text

    def write(self, b):
        data = bytes(memoryview(b))
        if data:
            self._text._call.emit((self._text._tag + "b", data))
        return len(data)

    def writelines(self, lines):
        for b in lines:
            self.write(b)

    def flush(self):
        pass

    def isatty(self):
        return self._text._tty

    def fileno(self):
        return self._text.fileno()


def _origin(filename, lineno, funcname=None):
    # Code sent by value runs under a placeholder file name; the frame that
    # raised the event still knows the module it came from.
    sys = _sys
    f = sys._getframe(2)
    while f is not None:
        c = f.f_code
        if c.co_filename == filename and f.f_lineno == lineno and (funcname is None or c.co_name == funcname):
            g = f.f_globals
            real = g.get("__file__")
            return (real if isinstance(real, str) else filename), g.get("__name__")
        f = _outward(f)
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
    logging = _logging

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


# A call's events travel to the caller on a channel of their own, apart
# from what the executing process writes to its streams: the client's event
# channel, where it has one (each event sent as it happens, shown here as it
# arrives), else the list that goes back with the result. Each is the
# call's token (which only the caller and the envelope know, so nothing
# else can pass for an event of the call) and the pickled event.


def _send(call, ev):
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
    message = call.token.encode("ascii") + data
    if call.channel is not None:
        call.channel(message)
    else:
        call.kept.append(message)


class _Hooks:
    # Installed while any call runs here. A thread that runs no call belongs
    # to the one call that started before it did, if there is one only;
    # else (a thread that was there before, one that any of several calls
    # may have started) it goes to what the process had.
    def __init__(self, calls):
        logging = _logging
        sys = _sys
        warnings = _warnings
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
                return hooks.handle_own(logger, record)
            if record.pathname == "<dynamic-code>":
                import os
                real, _ = _origin(record.pathname, record.lineno, record.funcName)
                if real != record.pathname:
                    record.pathname = real
                    record.filename = os.path.basename(real)
                    record.module = os.path.splitext(record.filename)[0]
            if hooks.changed(logger):
                # The call set up handlers of its own on the record's way (a
                # progress bar's redirect): they decide here, as they would
                # have in the caller; the caller's handlers they kept get the
                # record there.
                return hooks.handle(logger, record)
            aside = hooks.bars and hooks.bars_aside(logger, record)
            if not aside:
                call.emit(("log", record, None))
                return
            # A handler of the caller's on the record's way writes it
            # through a progress-bar class: the call's bars are here, cleared
            # before the record's event and drawn again after it, as that
            # handler does with the bars of its own process.
            import contextlib
            with contextlib.ExitStack() as stack:
                for step_aside, stream in aside:
                    stack.enter_context(step_aside(file=stream))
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
                sys = _sys
                filename, lineno = ("<sys>", 0) if sys.version_info >= (3, 13) else ("sys", 1)
                module = "sys"
            call.emit(("warn", message, category, filename, lineno, module))

        warnings.showwarning = show
        logging.Logger.handle = handle
        self.routed = (_Routed(self, 0), _Routed(self, 1))
        sys.stdout, sys.stderr = self.routed
        self.terminal = _terminal_hook(self)
        self.hidden = []
        self.own = {}
        self.seen = {}
        # Whether a stand-in writes through a progress-bar class.
        self.bars = False

    def stand_in(self, spec):
        # The caller's handlers, where the call runs: each logger's handlers
        # here are stand-ins for the caller's (a console one writes to the
        # call's stream, with the caller's formatter), so that code of the
        # call that looks at them or replaces them finds what it finds in the
        # caller; this process's own are put aside until the calls end.
        logging = _logging
        loggers = {"": logging.root}
        for name, logger in list(logging.Logger.manager.loggerDict.items()):
            if isinstance(logger, logging.Logger) and logger.handlers:
                loggers[name] = logger
        for name in spec:
            if name not in loggers:
                loggers[name] = logging.getLogger(name)
        make = _stand_in_class()
        for name, logger in loggers.items():
            self.hidden.append((logger, logger.handlers))
            self.own[id(logger)] = logger.handlers
            logger.handlers = [_stand_in(self, make, name, entry) for entry in spec.get(name, ())]
            self.seen[id(logger)] = tuple(logger.handlers)
            self.bars = self.bars or any(h._aside is not None for h in logger.handlers)

    def bars_aside(self, logger, record):
        # (clearing context, stream) of each progress-bar class that a
        # stand-in the record reaches writes through, where the call loaded
        # that class.
        found = []
        while logger is not None:
            for h in logger.handlers:
                if h._aside is not None and record.levelno >= h.level:
                    step_aside = _bars_aside(h._aside)
                    if step_aside is not None and (step_aside, h.stream) not in found:
                        found.append((step_aside, h.stream))
            logger = logger.parent if logger.propagate else None
        return found

    def handle_own(self, logger, record):
        # A record of a thread that runs no call: this process's own
        # handlers, put aside from the calls', get it as Logger.handle would
        # give it to them.
        if not self.own:
            return self.handle(logger, record)
        logging = _logging
        sys = _sys
        if logger.disabled:
            return
        passed = logger.filter(record)
        if not passed:
            return
        if isinstance(passed, logging.LogRecord):
            record = passed
        found = 0
        c = logger
        while c is not None:
            for handler in self.own.get(id(c), c.handlers):
                found += 1
                if record.levelno >= handler.level:
                    handler.handle(record)
            c = c.parent if c.propagate else None
        if found == 0:
            if logging.lastResort:
                if record.levelno >= logging.lastResort.level:
                    logging.lastResort.handle(record)
            elif logging.raiseExceptions and not logger.manager.emittedNoHandlerWarning:
                sys.stderr.write("No handlers could be found for logger \"%s\"\n" % logger.name)
                logger.manager.emittedNoHandlerWarning = True

    def changed(self, logger):
        # Whether the handlers on a record's way from `logger` are no longer
        # the ones the calls began with.
        seen = self.seen
        while logger is not None:
            if tuple(logger.handlers) != seen.get(id(logger), ()):
                return True
            if not logger.propagate:
                return False
            logger = logger.parent
        return False

    def owner(self):
        threading = _threading
        calls = tuple(self.calls)
        me = threading.current_thread()
        for call in reversed(calls):
            if call.thread == me.ident:
                return call
        started = [call for call in calls if me not in call.present]
        return started[0] if len(started) == 1 else None

    def unhook(self):
        logging = _logging
        sys = _sys
        warnings = _warnings
        sys.stdout, sys.stderr = self.streams
        _terminal_unhook(self.terminal)
        for logger, handlers in reversed(self.hidden):
            logger.handlers = handlers
        self.hidden = []
        self.own = {}
        if self.had_handle:
            logging.Logger.handle = self.handle
        else:
            del logging.Logger.handle
        warnings.showwarning = self.show

    def remove(self):
        self.unhook()
        self.caught.__exit__(None, None, None)


_STAND_IN = []

# (logger name, entry) -> (stand-in, its attributes as made): a library
# such as torch gives dozens of its loggers a handler, and making and
# dropping a handler for each at every call (its lock, its entry in
# logging's tables) cost more than the rest of the call. One a call left as
# it was made stands in again for the next.
_STAND_INS = {}


def _stand_in(hooks, make, name, entry):
    try:
        kept = _STAND_INS.get((name, entry))
    except TypeError:
        return make(hooks, *entry)
    if kept is not None:
        h, was = kept
        # As the last call found it (its filters by their contents): then
        # that call changed nothing of it.
        if h.__dict__ == was and type(h.__dict__.get("filters")) is list:
            h.rebind(hooks, entry)
            _STAND_INS[(name, entry)] = (h, _stand_in_state(h))
            return h
    h = make(hooks, *entry)
    if len(_STAND_INS) > 4096:
        _STAND_INS.clear()
    try:
        _STAND_INS[(name, entry)] = (h, _stand_in_state(h))
    except TypeError:
        pass
    return h


def _stand_in_state(h):
    state = dict(h.__dict__)
    state["filters"] = list(state.get("filters") or ())
    return state


def _stand_in_class():
    # Made at the first use: importing this module imports nothing.
    if not _STAND_IN:
        logging = _logging

        class _CallerHandler(logging.StreamHandler):
            # Stands for one of the caller's handlers: a record it gets goes
            # to that handler, there.
            def __init__(self, hooks, index, console, formatter, level, aside=None):
                logging.Handler.__init__(self, level)
                self.stream = None if console is None else hooks.routed[console]
                if formatter is not None:
                    self.formatter = logging.Formatter(*formatter, validate=False)
                self._hooks = hooks
                self._index = index
                self._aside = aside if self.stream is not None else None

            def rebind(self, hooks, entry):
                # Standing in again, for the calls of `hooks`.
                console, aside = entry[1], (entry[4] if len(entry) > 4 else None)
                self.stream = None if console is None else hooks.routed[console]
                self._hooks = hooks
                self._aside = aside if self.stream is not None else None

            def handle(self, record):
                call = self._hooks.owner()
                if call is not None:
                    record.__dict__["_kestrin_handler"] = self._index
                    try:
                        # As for a record that reaches it unchanged (_Hooks).
                        step_aside = _bars_aside(self._aside)
                        if step_aside is None:
                            call.emit(("log", record, None))
                        else:
                            with step_aside(file=self.stream):
                                call.emit(("log", record, None))
                    finally:
                        record.__dict__.pop("_kestrin_handler", None)
                return True

        _STAND_IN.append(_CallerHandler)
    return _STAND_IN[0]


def _bars_aside(where):
    # The progress-bar class (module name, qualified name) a caller's handler
    # writes through, as loaded here: its context that clears its bars on a
    # stream and draws them again. None where the call loaded no such class,
    # and then it has no bars to clear.
    if where is None:
        return None
    sys = _sys
    found = sys.modules.get(where[0])
    try:
        for part in where[1].split("."):
            found = vars(found)[part]
        return vars(found)["external_write_mode"].__get__(None, found)
    except Exception:
        return None


def _bar_class(handler):
    # A console handler that writes a record through a progress-bar class
    # (the redirect of tqdm's logging contrib names it `tqdm_class`) clears
    # that class's bars on its stream before the record and draws them again
    # after. Bars a call makes are where the call runs: the class that does
    # that there, by (module name, qualified name), the one that defines the
    # clearing (its subclasses share its bars). Read from dictionaries: no
    # property or method of the handler's or the class's runs.
    own = getattr(handler, "__dict__", None)
    cls = own.get("tqdm_class") if type(own) is dict else None
    if not isinstance(cls, type):
        return None
    for c in type.__dict__["__mro__"].__get__(cls):
        if "external_write_mode" in vars(c):
            module, name = vars(c).get("__module__"), type.__dict__["__qualname__"].__get__(c)
            if isinstance(module, str) and isinstance(name, str) and "<" not in name:
                return (module, name)
            return None
    return None


def _caller_handlers():
    # The caller's handlers, each with what its stand-in needs where the call
    # runs: by logger name, (index, console stream 0/1 or None, the
    # formatter's format, date format and style, level, the progress-bar
    # class it writes through); and the handlers themselves, by index.
    sys = _sys
    lg = sys.modules.get("logging")
    if lg is None:
        return {}, []
    loggers = [("", lg.root)]
    loggers += [(n, v) for n, v in list(lg.Logger.manager.loggerDict.items()) if isinstance(v, lg.Logger)]
    spec, handlers = {}, []
    styles = {v[0]: k for k, v in lg._STYLES.items()}
    for name, logger in loggers:
        entries = []
        for h in list(logger.handlers):
            console, formatter, level, aside = None, None, 0, None
            try:
                if isinstance(h, lg.StreamHandler):
                    stream = getattr(h, "stream", None)
                    console = 0 if stream is sys.stdout else 1 if stream is sys.stderr else None
                # The formatter travels as what it is made of: a class of the
                # program's own may not load where the call runs.
                made = getattr(h, "formatter", None)
                if made is not None:
                    style = styles.get(type(getattr(made, "_style", None)), "%")
                    fmt, datefmt = getattr(made, "_fmt", None), getattr(made, "datefmt", None)
                    formatter = (fmt if isinstance(fmt, str) else None,
                                 datefmt if isinstance(datefmt, str) else None, style)
                level = h.level if type(h.level) is int else 0
                if console is not None and type(h) is not lg.StreamHandler:
                    aside = _bar_class(h)
            except Exception:
                pass
            entries.append((len(handlers), console, formatter, level, aside))
            handlers.append(h)
        if entries:
            spec[name] = entries
    return spec, handlers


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


def _hop(_next):
    return _next()


_HOPS = {}


def _through(stack, fn, depth=None):
    # `fn` called below one frame per entry of the caller's stack (innermost
    # first): each has that frame's file, line, function name and module
    # name, so it is where a warning or a record that names a frame above the
    # call is placed, as in a run there. `depth`, (limit, depth) of the
    # caller's frame that made the call: `fn` is called from the innermost
    # stand-in counted as deep as that frame, so that it meets the recursion
    # limit where the caller would, under whatever frames this process has.
    import functools
    types = _types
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

    # The outermost of them calls on with kestrin's means of making itself
    # the thread's outermost frame meanwhile: whatever walks the frames from
    # the call outwards finds the caller's and the program's, not the
    # worker's and this envelope's above them.
    cut = _kestrin_means(("_call_cut",)) if hops else None
    at = _kestrin_means(("_call_at_depth",)) if hops and depth else None

    def through(*a, **k):
        call = functools.partial(fn, *a, **k)
        if at is not None:
            call = functools.partial(at[0], call, depth[0], depth[1])
        last = len(hops) - 1
        for i, hop in enumerate(hops):
            if i == last and cut is not None:
                call = functools.partial(cut[0], call, _CUTS)
            call = functools.partial(hop, call)
        return call()

    return through


_THROUGH = _through((), None).__code__

# {the outermost frame standing for the caller's: the frame above it}, while
# a call runs below them. The envelope's own walks go on through it.
_CUTS = {}


def _outward(f):
    # The frame that called `f`, the frames hidden from the call included.
    b = f.f_back
    return _CUTS.get(f) if b is None else b


def _past_the_caller(filename, lineno):
    # Whether the frame a warning names lies above the frames that stand for
    # the caller's (this envelope's own, or the executing process's).
    sys = _sys
    if (filename, lineno) == (("<sys>", 0) if sys.version_info >= (3, 13) else ("sys", 1)):
        # Where the interpreter itself puts it: past the outermost frame of
        # the thread, which the frames standing for the caller's are while
        # the call runs.
        return True
    f = sys._getframe(2)
    above = False
    while f is not None:
        if f.f_code is _THROUGH:
            above = True
        if above and f.f_code.co_filename == filename and f.f_lineno == lineno:
            return True
        f = _outward(f)
    return False


_ENOTTY = __import__("errno").ENOTTY


def _terminal_here():
    # What a call sees of the terminal here: for each standard descriptor,
    # its size or the error number asking for it gives, and whether it is a
    # terminal; and COLUMNS and LINES as the size functions read them. Only
    # these facts travel, never the environment (it holds secrets). A
    # descriptor that is no terminal has no size (ENOTTY), which is not
    # asked: an error made and caught at every call.
    import os
    facts = []
    for fd in (0, 1, 2):
        size = _ENOTTY
        tty = False
        try:
            tty = os.isatty(fd)
            if tty:
                size = tuple(os.get_terminal_size(fd))
        except OSError as e:
            size = e.errno
        except Exception:
            size = None
        facts.append((size, tty))
    env = os.environ
    lengths = []
    for name in ("COLUMNS", "LINES"):
        try:
            lengths.append(int(env.get(name)))
        except (TypeError, ValueError):
            lengths.append(0)
    return tuple(facts), tuple(lengths)


# Where the call runs, its standard descriptors stand for the caller's (its
# streams' fileno() gives this process's own): asked about them, a call's
# thread is told the caller's terminal, so that a progress bar or a console
# is as wide as the caller's, and a size asked where there is no terminal
# fails as there. Other threads, and other descriptors, ask this process.
def _terminal_hook(hooks):
    import os
    import shutil
    sys = _sys
    own = (os.get_terminal_size, os.isatty, shutil.get_terminal_size)

    def facts():
        call = hooks.owner()
        return None if call is None else call.terminal

    def get_terminal_size(fd=1, /):
        t = facts() if type(fd) is int and 0 <= fd <= 2 else None
        if t is None or t[0][fd][0] is None:
            return own[0](fd)
        size = t[0][fd][0]
        if type(size) is int:
            raise OSError(size, os.strerror(size))
        return os.terminal_size(size)

    def isatty(fd, /):
        t = facts() if type(fd) is int and 1 <= fd <= 2 else None
        if t is None:
            return own[1](fd)
        return t[0][fd][1]

    def shutil_get_terminal_size(fallback=(80, 24)):
        t = facts()
        if t is None:
            return own[2](fallback)
        # As the caller's shutil answers: its COLUMNS and LINES first, then
        # the size of its standard output.
        columns, lines = t[1]
        if columns <= 0 or lines <= 0:
            try:
                size = get_terminal_size(sys.__stdout__.fileno())
            except (AttributeError, ValueError, OSError):
                size = os.terminal_size(fallback)
            if columns <= 0:
                columns = size.columns or fallback[0]
            if lines <= 0:
                lines = size.lines or fallback[1]
        return os.terminal_size((columns, lines))

    mine = (get_terminal_size, isatty, shutil_get_terminal_size)
    os.get_terminal_size, os.isatty, shutil.get_terminal_size = mine
    return own, mine


def _terminal_unhook(hooked):
    # Each function back, unless something else replaced ours meanwhile.
    import os
    import shutil
    own, mine = hooked
    for holder, name, theirs, ours in ((os, "get_terminal_size", own[0], mine[0]), (os, "isatty", own[1], mine[1]),
                                       (shutil, "get_terminal_size", own[2], mine[2])):
        if getattr(holder, name, None) is ours:
            setattr(holder, name, theirs)


def _stream_info(stream):
    # What the call's stand-in for `stream` answers: its encoding, errors and
    # terminal flag, its buffering flags (None: it has none), and whether it
    # has a binary buffer, reconfigure and a descriptor.
    enc, err, tty = "utf-8", "strict", False
    line_buffering = write_through = None
    has_buffer = has_reconfigure = has_fileno = False
    try:
        enc = stream.encoding or enc
        err = stream.errors or err
        tty = bool(stream.isatty())
    except Exception:
        pass
    try:
        flag = getattr(stream, "line_buffering", None)
        line_buffering = flag if type(flag) is bool else None
        flag = getattr(stream, "write_through", None)
        write_through = flag if type(flag) is bool else None
        has_buffer = getattr(stream, "buffer", None) is not None
        has_reconfigure = callable(getattr(stream, "reconfigure", None))
        fd = stream.fileno()
        has_fileno = type(fd) is int and fd >= 0
    except Exception:
        pass
    return (str(enc), str(err), tty, line_buffering, write_through, has_buffer, has_reconfigure, has_fileno)


class _Showing:
    # One call that is out, as seen here: the frames its warnings may name,
    # whether anything of it was shown, the error that showing one of its
    # events raised (after which nothing more of it is), and the client's
    # event channel while it is open for the call.
    __slots__ = ("func", "token", "frames", "shown", "refused", "channel", "settings", "handlers")

    def __init__(self, func, token, frames):
        self.func = func
        self.token = token
        self.frames = frames
        self.shown = False
        self.refused = None
        self.channel = None
        # The libraries' whole settings, by key, where what travels is their
        # difference from a fresh process's.
        self.settings = {}
        # The caller's handlers the call's stand-ins name, by index.
        self.handlers = ()

    def deliver(self, message):
        # One message of the call's: shown, unless it is not the call's.
        token = self.token.encode("ascii")
        if message[:len(token)] != token:
            return
        import pickle
        try:
            ev = pickle.loads(message[len(token):])
        except Exception as exc:
            # An event that cannot be had here cannot be shown.
            if self.refused is None:
                self.refused = exc
            return
        _show(self, ev)


def _context_open(keep, ship, client):
    # The call's events come on the client's event channel while it runs,
    # when the client has one; else the envelope sends them back with the
    # result. Nothing process-wide is replaced here either way.
    if keep.settings and _wants_whole(client):
        ship["state"].update(keep.settings)
    try:
        channel = client.events(keep.deliver)
        channel.__enter__()
    except Exception:
        return
    keep.channel = channel
    ship["live"] = True


# The clients whose executing processes have other fresh settings than
# this one: their calls carry the whole settings.
_SETTINGS_WHOLE = __import__("weakref").WeakSet()
_SETTINGS_WHOLE_STRONG = []


def _wants_whole(client):
    try:
        return client in _SETTINGS_WHOLE
    except TypeError:
        return any(c is client for c in _SETTINGS_WHOLE_STRONG)


def _settings_wanted(error, ship, keep, client):
    # The executing process refused the settings' difference before it ran
    # anything: the call goes again with the whole settings, and so do the
    # client's later calls.
    if not (isinstance(error, ImportError) and getattr(error, "name", None) == "_kestrin_settings_" + keep.token):
        return False
    ship["state"].update(keep.settings)
    try:
        _SETTINGS_WHOLE.add(client)
    except TypeError:
        _SETTINGS_WHOLE_STRONG.append(client)
    return True


def _context_end(keep, failed, out=None):
    # Whether anything of the call was shown. `failed`: `run` raised; else
    # `out` is what it returned, with the events that came back with it.
    channel, keep.channel = keep.channel, None
    if channel is not None:
        try:
            channel.__exit__(None, None, None)
        except Exception:
            pass
    if not failed and type(out) is tuple and len(out) == 2 and type(out[1]) is dict:
        for message in out[1].pop("events", ()):
            keep.deliver(message)
    keep.frames = None
    return keep.shown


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
            # The streams that are current now, as for a print made here.
            sys = _sys
            stream = sys.stdout if tag == "out" else sys.stderr
            # None (no console): the text goes nowhere, as print's does.
            if stream is not None:
                stream.write(ev[1])
                stream.flush()
        elif tag == "outb" or tag == "errb":
            sys = _sys
            stream = sys.stdout if tag == "outb" else sys.stderr
            if stream is not None:
                stream.flush()
                raw = getattr(stream, "buffer", None)
                if raw is not None:
                    raw.write(ev[1])
                    raw.flush()
                else:
                    # The stream here has no bytes under it (any more): the
                    # text they stand for.
                    stream.write(ev[1].decode(getattr(stream, "encoding", None) or "utf-8", "replace"))
                    stream.flush()
        elif tag == "conf":
            sys = _sys
            stream = sys.stdout if ev[1] == "out" else sys.stderr
            if stream is not None:
                stream.reconfigure(**ev[2])
        elif tag == "log":
            _relog(ev[1], ev[2], keep.handlers)
        else:
            _rewarn(ev[1], ev[2], ev[3], ev[4], ev[5], keep.func, keep.frames)
        keep.shown = True
    except Exception as exc:
        keep.refused = exc


def _relog(rec, trace, handlers=()):
    logging = _logging
    if trace is not None:
        text = "".join(trace.format())
        rec.exc_text = text[:-1] if text.endswith("\n") else text
    import os
    sys = _sys
    threading = _threading
    rec.process = os.getpid()
    rec.thread = threading.get_ident()
    rec.threadName = threading.current_thread().name
    mp = sys.modules.get("multiprocessing")
    rec.processName = mp.current_process().name if mp is not None else "MainProcess"
    to = rec.__dict__.pop("_kestrin_handler", None)
    if type(to) is int and 0 <= to < len(handlers):
        # For one handler of the caller's, which a stand-in got it for.
        handler = handlers[to]
        if rec.levelno >= handler.level:
            handler.handle(rec)
        return
    logging.getLogger(rec.name).handle(rec)


def _rewarn(message, category, filename, lineno, module, func, frames=None):
    # Issued again here, under this process's filters and with the registry
    # of the module the warning is attributed to, as the local call would.
    sys = _sys
    warnings = _warnings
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
