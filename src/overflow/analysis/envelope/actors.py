# What of the program acts on a call while it is out: its signal handlers
# and its threads. Asked here only, on the way out and on a failure.


# Bound once: an import statement in a function runs the import machinery
# at every call.
_sys = __import__("sys")
_types = __import__("types")
_threading = __import__("threading")
_signal_mod = __import__("_signal")
_compress = __import__("itertools").compress
_monotonic = __import__("time").monotonic
_sleep = __import__("time").sleep


def _code_of(handler):
    # The code a handler, a thread's target or a timer's function runs:
    # through partials and bound methods to the function, or a callable
    # object's __call__; None for what runs no Python code of its own (the
    # default and ignoring dispositions, the interpreter's own handler).
    import functools
    types = _types
    for _ in range(8):
        if isinstance(handler, types.FunctionType):
            return handler.__code__
        if isinstance(handler, types.MethodType):
            handler = handler.__func__
        elif isinstance(handler, functools.partial):
            handler = handler.func
        elif handler is None or isinstance(handler, (int, types.BuiltinFunctionType)):
            return None
        elif callable(handler):
            handler = getattr(type(handler), "__call__", None)
        else:
            return None
    return None


def _handlers():
    # The installed handlers that are Python objects of someone's (not the
    # default, ignoring or interpreter's own): asked of the interpreter's
    # own signal module, which gives them as they are, without the enum
    # conversion the public one makes of every signal and disposition.
    # Asked at every call: the signals are read in one pass of C.
    signal = _signal_mod
    nums = range(1, signal.NSIG)
    # The program's handlers stand behind the stand's (asked of the
    # interpreter, not through the stand's getsignal).
    stand = _STAND_HANDLER[0]
    found = list(map(signal.getsignal, nums))
    if stand is not None:
        for signum, h in _STAND.items():
            if found[signum - 1] is stand:
                found[signum - 1] = h
    default = signal.default_int_handler
    # A disposition is an int (or the public module's enum of one): no
    # handler is.
    return [h for h in filter(callable, found) if h is not default]


def _handler_codes():
    codes = set()
    for h in _handlers():
        code = _code_of(h)
        if code is not None:
            codes.add(code)
    return codes


def _raised_by_handler(exc):
    # Whether `exc` was raised here by one of the program's signal handlers
    # (a time limit's alarm, say) while the call was out or on its way: it
    # went through a frame of a handler that is installed. A remote run's
    # exception comes back without frames of this process below the
    # client's.
    codes = _handler_codes()
    if not codes:
        return False
    tb = getattr(exc, "__traceback__", None)
    while tb is not None:
        if tb.tb_frame.f_code in codes:
            return True
        tb = tb.tb_next
    return False


_STORED = {}


def _stored_globals(code):
    # The global names a code object (and the functions defined in it)
    # binds or deletes: what `global NAME` lets a handler change.
    names = _STORED.get(code)
    if names is None:
        import dis
        types = _types
        found = set()
        todo = [code]
        while todo:
            c = todo.pop()
            for ins in dis.get_instructions(c):
                if ins.opname in ("STORE_GLOBAL", "DELETE_GLOBAL"):
                    found.add(ins.argval)
            todo.extend(k for k in c.co_consts if isinstance(k, types.CodeType))
        names = frozenset(found)
        if len(_STORED) > 1024:
            _STORED.clear()
        _STORED[code] = names
    return names


def _dispatched(f):
    # Whether the name a function of the program was defined under now holds
    # kestrin's wrapper of it (read from the module's dictionary and the
    # wrapper's own fields: no code of the program's runs).
    w = f.__globals__.get(f.__name__) if isinstance(f.__globals__, dict) else None
    field = _wrapper_fields().get(type(w)) if w is not None else None
    if field is None:
        return False
    try:
        return _outer_plain(w) is f
    except Exception:
        return False


def _actors(is_user):
    # The program's code that can run here while a call is out: each
    # signal handler of Python code of the program's, and each live thread
    # (a timer among them) but the caller's whose target, function or run
    # method is the program's, as (function or None, the object it is bound
    # to or None, what the thread was handed to call the function with or
    # None). A built-in method of an object (a timer setting a dict's item)
    # acts on that object whoever wrote it.
    import functools
    threading = _threading
    types = _types
    found = []

    def take(h):
        bound = None
        for _ in range(8):
            if isinstance(h, functools.partial):
                h = h.func
            elif isinstance(h, types.MethodType):
                bound, h = h.__self__, h.__func__
            else:
                break
        if type(h) in _wrapper_fields():
            # kestrin's wrapper of a function of the program: a thread
            # running it makes a call of its own, dispatched in its turn.
            return
        if isinstance(h, (types.BuiltinMethodType, types.MethodWrapperType)):
            # Compiled code made a method of an object (our own threads'
            # targets) is not the program's.
            owner = getattr(h, "__self__", None)
            if bound is None and not isinstance(owner, (types.ModuleType, type(None))):
                found.append((None, owner, None))
            return
        code = _code_of(h)
        if code is None or not is_user(code.co_filename):
            return
        if type(h) is types.FunctionType and str(h.__module__).partition(".")[0] == "kestrin":
            # kestrin's own threads (the load gate's sampling), whose code
            # is compiled from files that may lie among the program's.
            return
        if type(h) is types.FunctionType and _dispatched(h):
            # A thread running a wrapped function of the program makes a
            # call of its own, dispatched in its turn: what it changes comes
            # back through that call's write-back, not through this one.
            return
        if not isinstance(h, types.FunctionType):
            # A callable object: its class's __call__ runs on it.
            bound, h = h, getattr(type(h), "__call__", None)
            if not isinstance(h, types.FunctionType):
                found.append((None, bound, None))
                return
        found.append((h, bound, None))

    for h in _handlers():
        take(h)
    me = threading.current_thread()
    for t in threading.enumerate():
        if t is me:
            continue
        taken = len(found)
        for h in (getattr(t, "_target", None), getattr(t, "function", None)):
            if h is not None:
                take(h)
        targets = len(found) - taken
        run = getattr(type(t), "run", None)
        own_run = run is not None and run is not threading.Thread.run
        if own_run:
            take(types.MethodType(run, t))
        if len(found) == taken:
            continue
        # What a thread or timer of the program's was handed to work on it
        # acts on. Handed by the thread's own run to its one function, it
        # is what that function's parameters hold, judged there like the
        # call's own arguments; the program's run method does with it what
        # its code does, which is not told here.
        handed_args, handed_kwargs = (), {}
        for held in (getattr(t, "_args", None), getattr(t, "args", None)):
            if type(held) is tuple:
                handed_args += held
        for held in (getattr(t, "_kwargs", None), getattr(t, "kwargs", None)):
            if type(held) is dict:
                handed_kwargs = dict(handed_kwargs, **held) if handed_kwargs else held
        if targets == 1 and len(found) == taken + 1 and found[taken][0] is not None and (
                not own_run or run is _threading.Timer.run):
            f, bound, _ = found[taken]
            found[taken] = (f, bound, (handed_args, handed_kwargs))
            continue
        found.extend((None, v, None) for v in handed_args)
        found.extend((None, v, None) for v in handed_kwargs.values())
    return found


def _program_acts(func, args, kwargs, shown, objs, is_user, is_atom):
    # Whether code of the program that can run here while the call is out
    # (a signal handler, a thread, a timer) and the call share something
    # one of them may change: an object both reach (an argument among
    # them), a place both reach (a module's attribute), or a global name the
    # actor rebinds that the call's functions name. A change the actor
    # makes could not reach the run, and one the run makes reaches the
    # actor only when the call is back: such a call runs here. What both
    # only read is the same wherever the call runs.
    # Where the actor's code does with plain data what is not told from
    # the code (hands it to len() or str(), calls its methods) and the
    # call's code only reads it, the call goes: the answer is then the list
    # of (object, digest) of that data as the call goes out, which is
    # compared when the call is back (`_watched_changed`), and a change
    # made here meanwhile refuses the result.
    actors = _actors(is_user)
    if not actors:
        return False
    # What the actor reaches through a wrapped function of the program is
    # left out: that call is dispatched in its turn, and what it does to
    # objects another call has out is that dispatch's concern.
    wrappers = _wrapper_fields()
    touched, places, rebinds, bound, judged, handed = set(), set(), set(), set(), [], []
    for f, obj, given in actors:
        if obj is not None and not is_atom(obj):
            # Code that cannot be read (a built-in method) acts on it, or
            # the actor's code gets it as its receiver or argument.
            touched.add(id(obj))
            bound.add(id(obj))
        if f is None:
            continue
        if given is not None:
            # Its parameters hold what it was handed: judged in its code.
            for v in list(given[0]) + list(given[1].values()):
                if not is_atom(v):
                    touched.add(id(v))
            handed.append((f, obj, given))
        try:
            reached, values = _outer_reach(f, is_user, is_atom, ())
            entries = reached.entries()
            wrapped = {id(_outer_plain(v)): _outer_plain(v) for v in values if type(v) in wrappers}
            theirs_places, theirs = set(), set()
            for w in wrapped.values():
                w_reached, w_values = _outer_reach(w, is_user, is_atom, ())
                for (_, (holder, step, *_)), v in zip(w_reached.entries(), w_values):
                    theirs_places.add((id(holder), step))
                    theirs.add(id(v))
            for (_, (holder, step, *_)), v in zip(entries, values):
                if (id(holder), step) in theirs_places or id(v) in theirs or type(v) in wrappers:
                    continue
                places.add((id(holder), step))
                if not is_atom(v):
                    touched.add(id(v))
            functions, complete = _outer_functions(f, is_user, is_atom)
        except Exception:
            return True  # what it reaches is not known: it may be anything
        if not complete:
            return True
        for g, _ in functions:
            if id(g) in wrapped:
                continue
            judged.append(g)
            code, globs = getattr(g, "__code__", None), getattr(g, "__globals__", None)
            if code is not None and isinstance(globs, dict):
                rebinds.update((id(globs), n) for n in _stored_globals(code))
    if rebinds:
        try:
            functions, _ = _outer_functions(func, is_user, is_atom)
        except Exception:
            return True
        for g, _ in functions:
            code, globs = getattr(g, "__code__", None), getattr(g, "__globals__", None)
            if code is not None and isinstance(globs, dict):
                if any((id(globs), n) in rebinds for n in code.co_names):
                    return True
    # What both reach: objects by identity, places by holder and name.
    shared, held = {}, {}
    for v in list(args) + list(kwargs.values()):
        if id(v) in touched:
            shared[id(v)] = v
    for (_, (holder, step, *_)), v in zip(shown.entries(), objs):
        if (id(holder), step) in places:
            held[(id(holder), step)] = holder
            if not is_atom(v):
                shared[id(v)] = v
        elif id(v) in touched:
            shared[id(v)] = v
    if not shared and not held:
        return False
    if any(i in shared for i in bound):
        return True
    try:
        r = shown.reach
        if not r.complete:
            return True
        root = _outer_plain(func)
        params = _bound_parameters(root, args, kwargs, shared)
        if params is None:
            return True
        seen, watch = set(), {}
        # The call's own code is judged strictly: what it changes the
        # actor would see only when the call is back.
        calls = {id(g) for g in r.functions}
        calls.add(id(root))
        for f, obj, (h_args, h_kwargs) in handed:
            if obj is not None:
                h_args = (obj,) + tuple(h_args)
            given = _bound_parameters(f, h_args, h_kwargs, shared)
            if given is None:
                return True
            if not _only_reads(f, given, shared, held, is_atom, None, None if id(f) in calls else watch):
                return True
            if not given:
                seen.add(id(f))
        for g in judged + list(r.functions):
            if id(g) in seen:
                continue
            seen.add(id(g))
            if not _only_reads(g, params if g is root else {}, shared, held, is_atom, None,
                               None if id(g) in calls else watch):
                return True
    except Exception:
        return True  # cannot tell a read from a change: as if changed
    if watch:
        watched = _watched_digests(watch)
        return True if watched is None else watched
    return False


# The time a call made on the main thread is the program's current work,
# from the wrapper's first instruction to the return: the decision (the
# first call's scan of the sources, its imports), the client's start, every
# send, the run and the write-back. The program's signal handlers run on the
# main thread between any two instructions, and what one raises would land
# in that machinery (dropped by a guard, a call stopped before it started,
# a run thrown away). So each handler of Python code stands behind the
# stand's, installed once (`_stand_arm`) and asked by the dispatch at every
# signal: outside a call, and while the call runs here, it runs the
# program's handler as it is; inside a call's machinery it hands the signal
# to that call's window, which runs the program's handler at once, when the
# signal came, and keeps what it raises from the machinery: before the call
# is handed to the client it is held, and goes with the call (raised as soon
# as the user's code runs where the call runs) or lands in the call run
# here; while the call is out it is handed to the run at once, raised there
# where the call runs; after the run is over the signal is kept, and it all
# reaches the program once the call has returned here, as it would after a
# local call's return.
_WINDOW = [None]

# signal number -> the program's handler, for each signal the stand's
# handler stands in for.
_STAND = {}
# The stand's handler (the dispatch's, a built-in that adds no frame to a
# traceback), and the signal module's own signal and getsignal.
_STAND_HANDLER = [None]
_REAL_SIGNAL = []
_REAL_GETSIGNAL = []


def _stand_arm(handler):
    # Once, on the main thread: each Python handler of the process behind
    # `handler`; signal.signal and signal.getsignal keep the program's
    # handlers in the stand's table, so that one the program installs later
    # stands behind it too, and the program reads its own.
    import signal
    _signal = _signal_mod
    threading = _threading
    if _STAND_HANDLER[0] is not None or threading.current_thread() is not threading.main_thread():
        return False
    nums = range(1, _signal.NSIG)
    found = list(map(_program_handler, nums, map(_signal.getsignal, nums)))
    _STAND_HANDLER[0] = handler
    for signum in _compress(nums, map(callable, found)):
        # In the table before the stand's handler is: a signal that comes
        # in between finds the program's handler there.
        _STAND[signum] = found[signum - 1]
        try:
            _signal.signal(signum, handler)
        except (ValueError, OSError):
            del _STAND[signum]
    if not _REAL_SIGNAL:
        _REAL_SIGNAL.append(signal.signal)
        _REAL_GETSIGNAL.append(signal.getsignal)
    signal.signal = _stand_signal
    signal.getsignal = _window_getsignal
    return True


def _stand_disarm():
    # The program's handlers back where the stand's still stands (from the
    # main thread only, where handlers can be set).
    import signal
    _signal = _signal_mod
    threading = _threading
    handler = _STAND_HANDLER[0]
    if handler is None or threading.current_thread() is not threading.main_thread():
        return
    _STAND_HANDLER[0] = None
    if _REAL_SIGNAL:
        if signal.signal is _stand_signal:
            signal.signal = _REAL_SIGNAL[0]
        if signal.getsignal is _window_getsignal:
            signal.getsignal = _REAL_GETSIGNAL[0]
    for signum, h in list(_STAND.items()):
        try:
            if _signal.getsignal(signum) is handler:
                _signal.signal(signum, h)
        except (ValueError, OSError):
            pass
    _STAND.clear()


def _program_handler(signum, h):
    # The handler `h` stands for: through a stand's (its table) and a gate's
    # (what it took) to the program's own. The stand and a gate that go up
    # in one process (a call loaded here, by an envelope of its own) each
    # take what stands behind the other: one that took the other's own
    # would hand every signal to it and back without end, or into a table
    # a disarm emptied, where it was dropped.
    for _ in range(64):
        table = _stand_table(h)
        if table is not None:
            h = table.get(signum)
        else:
            g = getattr(h, "__self__", None)
            if not getattr(type(g), "_signal_gate", False):
                return h
            h = g.taken.get(signum)
        if h is None:
            # Behind a stand left where nothing stands: as the
            # interpreter's own for Ctrl-C.
            return _signal_mod.default_int_handler if signum == _signal_mod.SIGINT else None
    return None


def _stand_table(h):
    # The table of the stand whose handler `h` is, or None: any envelope of
    # this process knows it (kestrin.overflow's, the one stand there is).
    if type(h) is _BUILTIN_FUNCTION and h.__name__ == "_stand_handler" and h.__self__ is None:
        table = getattr(_sys.modules.get("kestrin.overflow"), "_STAND", None)
        if type(table) is dict:
            return table
    return None


_BUILTIN_FUNCTION = type(len)


def _layer_get(signum):
    # The handler a gate goes in front of: behind a stand, where one stands.
    h = _signal_mod.getsignal(signum)
    table = _stand_table(h)
    return table[signum] if table is not None and signum in table else h


def _stand_signal(signalnum, handler, /):
    # signal.signal while the stand is armed: a Python handler goes behind
    # the stand's; what it answers is the handler the program had.
    real = _REAL_SIGNAL[0]
    stand = _STAND_HANDLER[0]
    if stand is None or handler is stand:
        return real(signalnum, handler)
    try:
        num = int(signalnum)
    except Exception:
        return real(signalnum, handler)
    if callable(handler):
        was = _STAND.get(num)
        _STAND[num] = handler
        try:
            old = real(signalnum, stand)
        except BaseException:
            if was is None:
                _STAND.pop(num, None)
            else:
                _STAND[num] = was
            raise
    else:
        old = real(signalnum, handler)
        was = _STAND.pop(num, None)
    return was if old is stand and was is not None else old


def _window_getsignal(signalnum, /):
    h = _REAL_GETSIGNAL[0](signalnum)
    stand = _STAND_HANDLER[0]
    if stand is not None and h is stand:
        return _STAND.get(int(signalnum), h)
    return h


class _Window:
    __slots__ = ("t0", "taken", "phase", "pending", "raised", "handed", "client", "outcome", "received",
                 "given", "thread", "__weakref__")

    def __init__(self):
        self.t0 = _monotonic()
        # The thread whose call it is: the calls other threads make meanwhile
        # go out and come back on their own.
        self.thread = _threading.get_ident()
        self.taken = _STAND
        self.phase = 0
        self.pending = []
        self.raised = []
        self.handed = False
        self.client = None
        self.outcome = None
        # How many of what was handed the run's code received, as it says.
        self.received = 0
        # How many of `raised` were handed to the client.
        self.given = 0

    def on_signal(self, signum, frame):
        at = _monotonic() - self.t0
        if self.phase == 2:
            self.pending.append((signum, frame, at))
            return
        # The program's handler, here and now; what it raises goes to the
        # call, never into the machinery around it.
        h = self.taken.get(signum)
        if h is None:
            return
        try:
            h(signum, frame)
        except BaseException as exc:
            # Its traceback is the handler's frames, not the window's.
            exc.__traceback__ = _without_own_frames(exc.__traceback__)
            self.raised.append((exc, at))
            if self.phase == 1:
                self.hand()

    def hand(self):
        # What was raised and not handed yet, to the run, raised there as
        # soon as the user's code runs: a limit counts from its signal.
        deliver = getattr(self.client, "deliver", None)
        while self.given < len(self.raised):
            exc = self.raised[self.given][0]
            self.given += 1
            if deliver is None:
                # A client that cannot take it: it stops the run here.
                raise exc
            try:
                if deliver(_handed_carrier(exc, self.given - 1), 0.0):
                    self.handed = True
            except Exception:
                pass


def _window_open():
    # A window for the call of the main thread; None on another thread (no
    # handler runs there).
    threading = _threading
    if threading.get_ident() != threading.main_thread().ident:
        return None
    w = _Window()
    _WINDOW[0] = w
    return w


def _window_unheld(w):
    # What a handler raised while the call was decided that no run was
    # handed: it lands in the call run here.
    if w is None or w.given >= len(w.raised):
        return None
    exc = w.raised[w.given][0]
    w.given = len(w.raised)
    return exc


# What a handler raised travels to the run as an interrupt that any process
# can load, carrying the exception's class, arguments and attributes in
# forms from the whole to the least (a class whose __init__ takes other
# arguments than it keeps, attributes that do not pickle, a class that does
# not travel: its nearest built-in base); where the call runs it is made
# again from the first form that loads there, without its __init__.
_HANDED = "kestrin: raised by a signal handler of the caller's"


def _handed_carrier(exc, number):
    try:
        import cloudpickle
        dumps = cloudpickle.dumps
    except Exception:
        import pickle
        dumps = pickle.dumps
    classes = [c for c in type(exc).__mro__ if issubclass(c, BaseException)]
    base = next((c for c in classes if c.__module__ == "builtins"), BaseException)
    attrs = dict(getattr(exc, "__dict__", None) or {})
    attrs.pop(_LANDED, None)
    forms = []
    for cls in classes[:classes.index(base) + 1]:
        for form in ((cls, base, exc.args, attrs), (cls, base, exc.args, {}), (cls, base, (), {})):
            try:
                forms.append(dumps(form))
                break
            except Exception:
                continue
        if forms:
            break
    return KeyboardInterrupt(_HANDED, number, forms)


def _window_holds(w):
    # Whether a handler raised something while the call was decided or made
    # ready that no run was handed: a call not sent yet then runs here,
    # where it lands at once, rather than go out to be ended as it starts.
    return w is not None and w.given < len(w.raised)


def _window_mine():
    # The window of the calling thread's call, or None. Python runs the
    # handlers on the main thread only, so what they raise is that thread's
    # call's; another thread's call must neither run what was kept for it
    # (its own run would take it, on a thread Python never interrupts) nor
    # end its time of handing over.
    w = _WINDOW[0]
    if w is None or w.thread != _threading.get_ident():
        return None
    return w


def _window_send(client):
    # The call is handed to the client: what was raised since the call
    # began goes with it, unless it came before anything was sent (the
    # call then runs here).
    w = _window_mine()
    if w is None:
        return
    if w.given < len(w.raised):
        raise _sys.modules["kestrin.overflow"]._SubmitError("a signal handler raised before the call was sent")
    w.client = client
    w.phase = 1
    w.hand()


def _window_again():
    # The run was refused before anything of it ran and goes again: what it
    # was handed goes with it again.
    w = _window_mine()
    if w is None or not w.handed:
        return
    for number, (exc, _) in enumerate(w.raised[:w.given]):
        w.client.deliver(_handed_carrier(exc, number), 0.0)


def _window_back():
    w = _window_mine()
    if w is not None:
        w.phase = 2


def _window_received(back):
    w = _window_mine()
    if w is not None and type(back) is dict:
        w.received = back.get("received", 0)


def _window_ended(exc):
    # The run ended by what it was handed (or what it raised after it):
    # the caller raises it, the very exception its handler raised when it
    # is that one.
    landed = _landing_take(exc)
    w = _window_mine()
    if w is not None:
        if type(exc) is KeyboardInterrupt and len(exc.args) >= 2 and exc.args[0] == _HANDED:
            number = exc.args[1]
            if type(number) is int and 0 <= number < len(w.raised):
                exc = w.raised[number][0]
        else:
            for mine, _ in w.raised:
                if type(mine) is type(exc) and mine.args == exc.args:
                    exc = mine
                    break
        w.outcome = exc
    if landed:
        # Below the caller's frame, the frames of the run it ended in, as a
        # local run's traceback has them, then the handler's own.
        try:
            exc.__traceback__ = _landing_traceback(landed, exc.__traceback__)
        except Exception:
            pass
    return exc


# The attribute under which a run's ending carries, back to the caller, the
# frames of the user's code it ended in.
_LANDED = "_kestrin_landed"


def _landing_keep(exc):
    # Where the run's code was when `exc` ended it: for each frame from the
    # user's function inwards (the frames standing for the caller's left
    # out) to the envelope's own that raised it there, its file, function,
    # module and the span of the instruction it was at.
    env = globals()
    hops = {h.__code__ for h in _HOPS.values()}
    frames = []
    tb = exc.__traceback__
    try:
        while tb is not None:
            f, tb_ = tb.tb_frame, tb
            tb = tb.tb_next
            code = f.f_code
            if f.f_globals is env or code in hops:
                if frames:
                    # The gate's handler, and the service's under it.
                    break
                continue
            g = f.f_globals
            filename = code.co_filename
            if filename == "<dynamic-code>" and isinstance(g.get("__file__"), str):
                filename = g["__file__"]
            span = (tb_.tb_lineno, None, None, None)
            if tb_.tb_lasti >= 0:
                at = list(code.co_positions())[tb_.tb_lasti // 2]
                if at[0] == tb_.tb_lineno and None not in at:
                    span = at
            module = g.get("__name__")
            frames.append((filename, code.co_name, module if isinstance(module, str) else None) + tuple(span))
        if frames:
            exc.__dict__[_LANDED] = tuple(frames)
    except Exception:
        pass


def _landing_take(exc):
    try:
        return exc.__dict__.pop(_LANDED, None)
    except Exception:
        return None


_LANDING_CODES = {}


def _landing_frame(filename, name, module, line, end_line, col, end_col):
    # (a frame, the instruction it stopped at) that a traceback shows as the
    # frame the run was in, file, line and function, down to the marks
    # under the source line: code under that file and function name that
    # fails at that span.
    key = (filename, name, line, end_line, col, end_col)
    code = _LANDING_CODES.get(key)
    if code is None:
        if col is None:
            expr = "_"
        elif end_line == line:
            # An unbound name as long as the span.
            expr = "_" * max(end_col - col, 1)
        else:
            # A call of None from the span's start to its end.
            expr = "\u00f8(" + "\n" * (end_line - line) + " " * max(end_col - 1, 0) + ")"
        # An expression cannot start indented: a parenthesis at the line's
        # start, then the expression at its column.
        text = "\n" * (line - 1) + ("(" + " " * (col - 1) + expr + ")" if col else expr)
        code = compile(text, filename, "eval", dont_inherit=True).replace(co_name=name)
        if hasattr(code, "co_qualname"):
            code = code.replace(co_qualname=name)
        _LANDING_CODES[key] = code
    try:
        eval(code, {"__name__": module, "\u00f8": None})
    except Exception as failed:
        tb = failed.__traceback__.tb_next
        if tb is not None and tb.tb_frame.f_code is code:
            return tb.tb_frame, tb.tb_lasti
    raise LookupError(name)


def _landing_traceback(landed, tail):
    for filename, name, module, line, end_line, col, end_col in reversed(landed):
        frame, lasti = _landing_frame(filename, name, module, line, end_line, col, end_col)
        tail = _types.TracebackType(tail, frame, lasti, line)
    return tail


def _without_own_frames(tb):
    # `tb` without the frames of this envelope's code.
    env = globals()
    kept = []
    while tb is not None:
        if tb.tb_frame.f_globals is not env:
            kept.append(tb)
        tb = tb.tb_next
    out = None
    for t in reversed(kept):
        out = _types.TracebackType(out, t.tb_frame, t.tb_lasti, t.tb_lineno)
    return out


def _window_close(w, outer=None):
    # The call's machinery is over: signals go to the program's handlers
    # again, or to the window of the call around this one.
    _WINDOW[0] = outer


def _window_after(w):
    # After the call's return here: what the handlers raised that no run
    # took, then the signals kept since the run was over, each handler run
    # now, as after a local call's return.
    # What was handed but came after the user's code there had returned.
    # Returned, not raised, so that the caller raises it: raised here it
    # would carry this frame in its traceback.
    for exc, _ in w.raised[w.received:]:
        return exc
    pending, w.pending = w.pending, []
    for signum, frame, _ in pending:
        try:
            w.taken[signum](signum, frame)
        except BaseException as exc:
            exc.__traceback__ = _without_own_frames(exc.__traceback__)
            return exc
    return None


def _window_failed(w, failure):
    # What a failed offload raises instead of running the call here: the
    # run's own ending; once the run was handed what a handler raised, the
    # last of that (the run is never run again from its start). None: the
    # call runs here (and what a handler raised that no run took lands in
    # it).
    if failure is w.outcome:
        return failure
    if w.handed:
        return w.raised[w.given - 1][0]
    return None


def _window_replay(w):
    # The call runs here after all: each signal kept comes again when the
    # local call has run as long as the call had when it came.
    import signal
    threading = _threading
    if not w.pending:
        return None
    main = threading.main_thread().ident
    timers = []
    for signum, _, at in w.pending:
        fired = []

        def fire(signum=signum, fired=fired):
            fired.append(True)
            signal.pthread_kill(main, signum)

        t = threading.Timer(at, fire)
        t.daemon = True
        timers.append((t, fired, signum))
        t.start()
    w.pending = []
    return timers


def _window_replayed(timers):
    # The local call has returned: the signals not yet come, now.
    import signal
    threading = _threading
    if not timers:
        return
    for t, fired, signum in timers:
        t.cancel()
        t.join()
        if not fired:
            signal.pthread_kill(threading.main_thread().ident, signum)


# Where the call runs, what the service raises in it for the caller's
# handlers (through a signal handler of its own) must land in the user's
# code only: raised in the envelope's code around it (its preparation, the
# hooks that watch the code start, the reading of what it changed) it would
# stop the call before it began, blind the watching, or throw the run's
# result away. So from the call's unpickling to its end each Python handler
# of this process stands behind the gate's, which runs it at once and keeps
# what it raises: raised at once in the user's code; held, and the signal
# sent again, while the envelope's own code runs inside it; held until the
# user's function starts, before it; after it returned, kept, and the
# caller, told how many the run received, raises the rest after the return.
_GATE = [None]


class _Gate:
    __slots__ = ("taken", "handler", "held", "state", "received", "fn", "main", "again", "serving", "handed")
    # Known by any envelope's stand as a gate (see _program_handler).
    _signal_gate = True

    def __init__(self):
        self.taken = {}
        # (exception, signal) raised by a handler, not raised in the call yet.
        self.held = []
        # 0 before the user's function starts, 1 while it runs, 2 after.
        self.state = 0
        self.received = 0
        self.fn = None
        # While a handler the process had before the call runs (the
        # service's own): what it does is the service's, not the call's.
        self.serving = False
        # The signal sent again by the gate itself: its handler is not run
        # again for it.
        self.again = False
        self.handler = self.on_signal
        # (exception, its number in the caller's window) for each exception
        # the caller's handlers raised that was made again here.
        self.handed = []

    def on_signal(self, signum, frame):
        if self.again:
            self.again = False
        else:
            self.serving = True
            try:
                self.taken[signum](signum, frame)
            except BaseException as exc:
                if self.state == 2 and not _gate_within(frame):
                    # Not the call's: this process's own, between calls.
                    raise
                self.held.append((self.unhand(exc), signum))
            finally:
                self.serving = False
        if not self.held or self.state != 1:
            return
        if _gate_inside(frame, self.fn):
            exc, _ = self.held.pop(0)
            self.received += 1
            if self.held:
                self.resend()
            raise exc
        # The envelope's code inside the user's (a hook that saw code
        # start): again as soon as the user's code runs on.
        self.resend()

    def unhand(self, exc):
        # What the caller's handler raised, as that handler raised it (see
        # _handed_carrier): its class, arguments and attributes, its
        # __init__ not run again.
        if not (type(exc) is KeyboardInterrupt and len(exc.args) == 3 and exc.args[0] == _HANDED):
            return exc
        number, forms = exc.args[1], exc.args[2]
        import pickle
        for form in forms:
            try:
                cls, base, args, attrs = pickle.loads(form)
                made = base.__new__(cls)
                made.args = args
                if attrs:
                    made.__dict__.update(attrs)
            except Exception:
                continue
            self.handed.append((made, number))
            return made
        return exc

    def token(self, exc):
        # How the run's ending goes back when it is what the caller's handler
        # raised: by its number, the caller raising its own (what it holds
        # may not travel back, or not be made again there by its class).
        for made, number in self.handed:
            if made is exc:
                t = KeyboardInterrupt(_HANDED, number)
                landed = getattr(exc, "__dict__", {}).get(_LANDED)
                if landed is not None:
                    t.__dict__[_LANDED] = landed
                return t
        return exc

    def resend(self):
        # From a thread of its own, not waited for: sent from the handler
        # (or while it waits), the signal would run the handler again inside
        # itself before it returned.
        import _signal
        import _thread
        signum, main = self.held[0][1], self.main

        def send():
            self.again = True
            _signal.pthread_kill(main, signum)

        _thread.start_new_thread(send, ())


def _gate_inside(frame, code):
    # Whether the nearest frame of the envelope's own code from `frame`
    # outwards runs `code` (the gate's call of the user's function) and is
    # not `frame` itself. The frames that stand for the caller's frames
    # (`_through`) lie between the gate and the function.
    env = globals()
    through = _THROUGH
    f = frame
    while f is not None:
        if f.f_globals is env and f.f_code is not through:
            return f.f_code is code and f is not frame
        f = _outward(f)
    return False


def _gate_within(frame):
    # Whether `frame` is in a call's envelope.
    code = _envelope.__code__
    f = frame
    while f is not None:
        if f.f_code is code:
            return True
        f = _outward(f)
    return False


def _gate_arm():
    # As the call is unpickled, on the main thread: each Python handler
    # behind the gate (a gate a call left behind is put aside first).
    _signal = _signal_mod
    threading = _threading
    main = threading.main_thread().ident
    if threading.get_ident() != main:
        _GATE[0] = None
        return
    old = _GATE[0]
    if old is not None and all(_layer_get(n) is old.handler for n in old.taken):
        # The one the call before left, still standing: used again.
        old.held, old.state, old.received, old.fn, old.again, old.serving = [], 0, 0, None, False, False
        old.handed = []
        return
    g = _Gate()
    g.main = main
    for signum in range(1, _signal.NSIG):
        try:
            real = _signal.getsignal(signum)
        except (ValueError, OSError):
            continue
        h = _program_handler(signum, real)
        if h is None or type(h) is int or not callable(h):
            continue
        g.taken[signum] = h
        table = _stand_table(real)
        if table is not None and signum in table:
            # Behind the stand: it stays in front of the handlers.
            table[signum] = g.handler
        else:
            _signal.signal(signum, g.handler)
    _GATE[0] = g if g.taken else None


def _gated(fn):
    # The user's function, with what the gate holds raised in it.
    g = _GATE[0]
    if g is None:
        return fn

    def gate(*a, **k):
        g.state = 1
        if g.held:
            g.resend()
        try:
            return fn(*a, **k)
        except BaseException as exc:
            if g.received:
                # The run ends by what it was handed (or by what its code
                # raised after that): where it ended goes back with it.
                _landing_keep(exc)
            raise
        finally:
            g.state = 2

    g.fn = gate.__code__
    gate._gate = g
    return gate


def _gate_received():
    # How many of what the service raised the user's code received.
    g = _GATE[0]
    return 0 if g is None else g.received


def _bound_parameters(root, args, kwargs, shared):
    # {parameter name: argument} of the call's own function for the
    # arguments the actors reach too; None where that cannot be told (the
    # arguments do not bind, or one of them is gathered into *args).
    mine = [v for v in list(args) + list(kwargs.values()) if id(v) in shared]
    if not mine:
        return {}
    import inspect
    try:
        sig = inspect.signature(root)
        bound = sig.bind(*args, **kwargs)
    except Exception:
        return None
    found = {}
    for name, v in bound.arguments.items():
        kind = sig.parameters[name].kind
        if kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD):
            if any(id(x) in shared for x in (v.values() if isinstance(v, dict) else v)):
                return None
        elif id(v) in shared:
            found[name] = v
    return found


_TREES = {}
# Names through which code reaches the program's state without naming it.
_DYNAMIC = frozenset(("globals", "vars", "locals", "eval", "exec", "getattr", "setattr", "delattr", "__import__",
                      "__dict__", "__globals__", "__closure__", "modules", "import_module"))


def _tree(code):
    # (the function's syntax tree, each node's parent, the names bound
    # anywhere in it, whether it names state dynamically) from its source,
    # or None where the source does not give exactly that function.
    found = _TREES.get(code, _ABSENT)
    if found is not _ABSENT:
        return found
    import ast
    import inspect
    import textwrap
    found = None
    try:
        tree = ast.parse(textwrap.dedent(inspect.getsource(code)))
    except Exception:
        tree = None
    if tree is not None and len(tree.body) == 1 and isinstance(tree.body[0], (ast.FunctionDef, ast.AsyncFunctionDef)) \
            and tree.body[0].name == code.co_name:
        fn = tree.body[0]
        parent, bound, dynamic = {}, set(), False
        for node in ast.walk(fn):
            for child in ast.iter_child_nodes(node):
                parent[child] = node
            if isinstance(node, ast.Name):
                if not isinstance(node.ctx, ast.Load):
                    bound.add(node.id)
                dynamic = dynamic or node.id in _DYNAMIC
            elif isinstance(node, ast.Attribute):
                dynamic = dynamic or node.attr in _DYNAMIC
            elif isinstance(node, ast.arg):
                bound.add(node.arg)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and node is not fn:
                bound.add(node.name)
            elif isinstance(node, ast.alias):
                bound.add((node.asname or node.name).partition(".")[0])
            elif isinstance(node, (ast.Global, ast.Nonlocal)):
                bound.update(node.names)
            elif isinstance(node, ast.ExceptHandler) and node.name:
                bound.add(node.name)
            elif type(node).__name__ in ("MatchAs", "MatchStar") and node.name:
                bound.add(node.name)
            elif type(node).__name__ == "MatchMapping" and node.rest:
                bound.add(node.rest)
        found = (fn, parent, frozenset(bound), dynamic)
    if len(_TREES) > 1024:
        _TREES.clear()
    _TREES[code] = found
    return found


_CLEAN = object()
_REFUSE = object()

# A type whose code is the interpreter's, not a program's: one not made by
# a class statement (the built-in types, those of extension modules).
_HEAPTYPE = 1 << 9


def _interpreters(f):
    # Whether calling `f` runs only the interpreter's code on what it is
    # handed: a built-in function of a module (len, sorted, print) or a
    # built-in type (str, tuple, dict). A built-in method bound to an
    # object acts on that object too, and is not one.
    types = _types
    if isinstance(f, types.BuiltinFunctionType):
        return isinstance(getattr(f, "__self__", None), (types.ModuleType, type(None)))
    return isinstance(f, type) and not f.__flags__ & _HEAPTYPE and not issubclass(f, BaseException)


def _plain(obj, is_atom):
    # Whether `obj` is made only of the interpreter's own containers (dict,
    # list, tuple, set) and immutable values, however deep: whatever the
    # interpreter's code does with it runs no code of anyone's and acts on
    # it alone, and any change to it shows in its pickled form.
    plain = (dict, list, tuple, set, frozenset)
    todo, seen = [obj], set()
    while todo:
        v = todo.pop()
        if id(v) in seen or is_atom(v):
            continue
        seen.add(id(v))
        t = type(v)
        if t not in plain:
            return False
        # Taken whole by one call of C: no other thread runs in between.
        todo.extend(v.items() if t is dict else v)
    return True


def _watched_digests(watch):
    # What the objects a program's code beside the call may change hold as
    # the call goes out: [(object, digest)], or None where one cannot be
    # taken.
    try:
        return [(obj, _outer_digest(obj, False)[0]) for obj in watch.values()]
    except Exception:
        return None


def _watched_changed(watched):
    # Whether one of the objects watched changed here since the call went
    # out: the run read it as it was then, and its result would not hold
    # with what the program holds now.
    for obj, digest in watched:
        try:
            if _outer_digest(obj, False)[0] != digest:
                return True
        except Exception:
            return True
    return False


def _only_reads(g, params, shared, held, is_atom, busy=None, watch=None):
    # Whether function `g` only reads what is shared (objects by identity,
    # places by holder and name): each use of it is a read of an item or an
    # attribute that runs no code of anyone's, a membership or identity
    # test, and what such a read gives that is not an immutable value is
    # used the same way; a container of immutable values may also be
    # formatted or iterated over, and anything shared may be handed to a
    # Python function whose own code only reads it there. Anything else (a
    # change, a method called, keeping it under another name) may change
    # it.
    # With `watch` (a dict, for code that runs beside the call rather than
    # in it), a use whose effect is not told from the code (a built-in
    # function or a method of the interpreter's handed it, an alias) on
    # plain data is let be: the data goes into `watch`, to be compared when
    # the call is back, which refuses the result if it changed here
    # meanwhile. A change the code plainly makes (an item or attribute
    # stored or deleted, a global rebound) is still one.
    import ast
    sys = _sys
    types = _types
    code = getattr(g, "__code__", None)
    globs = getattr(g, "__globals__", None)
    if code is None or not isinstance(globs, dict):
        return False
    # Functions being judged further up, with what their parameters hold:
    # one met again (recursion) is judged by its other uses.
    busy = set() if busy is None else busy
    busy.add((code, frozenset((n, id(v)) for n, v in params.items())))
    holders = {i for i, _ in held}
    held_globals = set()
    for (_, step), holder in held.items():
        if step[0] == "g":
            held_globals.add((id(_outer_plain(holder).__globals__), step[1]))
        elif step[0] == "a" and isinstance(holder, types.ModuleType):
            held_globals.add((id(vars(holder)), step[1]))
    for n in _stored_globals(code):
        if (id(globs), n) in held_globals or id(globs.get(n)) in shared:
            return False

    def kind(v):
        if id(v) in shared or (isinstance(v, (types.ModuleType, type)) and id(v) in holders):
            return v
        return _CLEAN

    def own(obj, name):
        # What reading attribute `name` of a shared object gives: its
        # value (shared, being part of it), _CLEAN, or _REFUSE where the read
        # may run code or cannot be told.
        if isinstance(obj, types.ModuleType):
            # An immutable value there changes only by a rebinding, which
            # is judged where it is written.
            v = vars(obj).get(name, _ABSENT)
            if v is _ABSENT:
                return _REFUSE
            if is_atom(v):
                return _CLEAN
            return v if (id(obj), ("a", name)) in held or id(v) in shared else _CLEAN
        if isinstance(obj, type):
            for k in obj.__mro__:
                v = vars(k).get(name, _ABSENT)
                if v is _ABSENT:
                    continue
                if is_atom(v):
                    return _CLEAN
                if (id(k), ("a", name)) in held or id(v) in shared:
                    return v
                # A method run on the class may change what it holds.
                return _REFUSE
            return _REFUSE
        t = type(obj)
        if t.__getattribute__ is not object.__getattribute__ or any("__getattr__" in vars(k) for k in t.__mro__):
            return _REFUSE
        try:
            d = object.__getattribute__(obj, "__dict__")
        except Exception:
            return _REFUSE
        if type(d) is not dict or name not in d:
            return _REFUSE
        for k in t.__mro__:
            c = vars(k).get(name, _ABSENT)
            if c is not _ABSENT:
                ct = type(c)
                if hasattr(ct, "__set__") or hasattr(ct, "__delete__"):
                    return _REFUSE
                break
        v = d[name]
        return _CLEAN if is_atom(v) else v

    def unknown(obj):
        # A use of `obj` whose effect is not told here.
        if watch is None or obj is None or is_atom(obj) or not _plain(obj, is_atom):
            return False
        watch[id(obj)] = obj
        return True

    def inert(obj):
        if type(obj) is dict:
            return all(is_atom(k) and is_atom(v) for k, v in obj.items())
        if type(obj) in (list, tuple, set, frozenset):
            return all(is_atom(v) for v in obj)
        return False

    def item(obj, key):
        if obj is None or type(obj) not in (dict, list, tuple):
            return _REFUSE
        if isinstance(key, ast.Constant):
            k = key.value
            try:
                v = obj.get(k, _ABSENT) if type(obj) is dict else (obj[k] if type(k) is int else _ABSENT)
            except (TypeError, IndexError):
                v = _ABSENT
            if v is _ABSENT or is_atom(v):
                return _CLEAN
            return v
        if inert(obj):
            return _CLEAN
        return None  # a part of it, which part not known

    def value_of(name):
        # What a name read in `g` holds, as the judging below finds it.
        if name in params:
            return params[name]
        if name in cells:
            try:
                return cells[name].cell_contents
            except ValueError:
                return _ABSENT
        if name in globs:
            return globs[name]
        return builtins.get(name, _ABSENT) if isinstance(builtins, dict) else _ABSENT

    def handed_on(call, node, obj):
        # `obj` handed positionally to a Python function: judged in that
        # function's code, with its parameter holding it; what the function
        # gives back may be it, and is used as it would be. Handed to the
        # interpreter's own function, in any place: not told (`unknown`).
        if isinstance(call.func, ast.Name) and call.func.id not in bound_names:
            f = value_of(call.func.id)
        elif isinstance(call.func, ast.Attribute) and isinstance(call.func.value, ast.Name) and (
                call.func.value.id not in bound_names):
            m = value_of(call.func.value.id)
            f = vars(m).get(call.func.attr, _ABSENT) if isinstance(m, types.ModuleType) else _ABSENT
        else:
            return False  # whose code it is, is not told
        if type(f) in _wrapper_fields():
            f = _outer_plain(f)
        if _interpreters(f):
            # len(), sorted(), str(): its effect on plain data is the
            # interpreter's, on that data alone.
            return unknown(obj)
        i = next((i for i, a in enumerate(call.args) if a is node), None)
        if i is None or any(isinstance(a, ast.Starred) for a in call.args[:i + 1]):
            return False
        if not isinstance(f, types.FunctionType):
            return False
        c = f.__code__
        if i >= c.co_argcount or c.co_varnames[i] in {k.arg for k in call.keywords}:
            return False
        given = {c.co_varnames[i]: obj}
        if (c, frozenset((n, id(v)) for n, v in given.items())) not in busy:
            if not _only_reads(f, given, shared, held, is_atom, busy, watch):
                return False
        return isinstance(parent.get(call), ast.Expr) or reads(call, obj)

    def reads(node, obj, whole=None):
        # `whole`: the nearest object known to hold what `node` gives when
        # that is not known itself (`obj` None).
        if obj is not None:
            whole = obj
        p = parent.get(node)
        if isinstance(p, ast.FormattedValue) and p.value is node:
            # Formatting immutable values runs no code of anyone's.
            return inert(obj) or unknown(whole)
        if isinstance(p, (ast.For, ast.AsyncFor, ast.comprehension)) and p.iter is node:
            return inert(obj) or unknown(whole)
        if isinstance(p, ast.Call) and p.func is not node:
            if obj is None:
                return unknown(whole)
            return handed_on(p, node, obj)
        if isinstance(p, (ast.Subscript, ast.Attribute)) and p.value is node and not isinstance(p.ctx, ast.Load):
            return False  # stored or deleted: a change
        if isinstance(p, ast.Subscript) and p.value is node:
            got = item(obj, p.slice)
        elif isinstance(p, ast.Attribute) and p.value is node:
            pp = parent.get(p)
            if isinstance(pp, ast.Call) and pp.func is p and isinstance(obj, types.ModuleType) and _interpreters(
                    vars(obj).get(p.attr)):
                # A built-in function of a module (sys._current_frames()):
                # reading the module's binding; what it does with what it is
                # handed is judged where that is named.
                return True
            if isinstance(pp, ast.Call) and pp.func is p:
                # Only a dict's own `get` is known to change nothing.
                if p.attr != "get" or type(obj) is not dict or pp.keywords or not 1 <= len(pp.args) <= 2:
                    return unknown(whole)
                got, p = item(obj, pp.args[0]), pp
            elif obj is None:
                return unknown(whole)
            else:
                got = own(obj, p.attr)
        elif isinstance(p, ast.Compare):
            if node is p.left:
                ops = [p.ops[0]]
            else:
                i = next(i for i, c in enumerate(p.comparators) if c is node)
                ops = [p.ops[i]] + ([p.ops[i + 1]] if i + 1 < len(p.ops) else [])
                if isinstance(ops[0], (ast.In, ast.NotIn)) and inert(obj):
                    ops = ops[1:]
            return all(isinstance(op, (ast.Is, ast.IsNot)) for op in ops) or unknown(whole)
        else:
            return unknown(whole)
        if got is _CLEAN:
            return True
        if got is _REFUSE:
            return unknown(whole)
        return reads(p, got, whole)

    shape = _tree(code)
    if shape is None:
        return False
    fn, parent, bound_names, dynamic = shape
    if dynamic:
        return False
    builtins = globs.get("__builtins__")
    builtins = vars(builtins) if isinstance(builtins, types.ModuleType) else builtins
    cells = dict(zip(code.co_freevars, g.__closure__ or ()))
    outer = {}
    for node in ast.walk(fn):
        if not isinstance(node, ast.Name):
            continue
        n = node.id
        if n not in outer:
            v = _ABSENT
            if n in params:
                v = params[n]
            elif n in cells:
                try:
                    v = cells[n].cell_contents
                except ValueError:
                    pass
            elif n in globs:
                v = globs[n]
            elif isinstance(builtins, dict):
                v = builtins.get(n, _ABSENT)
            found = _CLEAN if v is _ABSENT else kind(v)
            if found is not _CLEAN and n in bound_names and n not in params:
                return False  # a local of the same name somewhere: which is which is not told
            outer[n] = found
        found = outer[n]
        if found is _CLEAN:
            continue
        if not isinstance(node.ctx, ast.Load) or not reads(node, found):
            return False
    # A method's receiver is its class's: what the class holds that is
    # shared is reached through it.
    qual = getattr(g, "__qualname__", "")
    parts = qual.split(".")[:-1] if isinstance(qual, str) else []
    if parts and parts[-1] != "<locals>":
        c = globs.get(parts[0], _ABSENT)
        for part in parts[1:]:
            c = vars(c).get(part, _ABSENT) if isinstance(c, type) else _ABSENT
        if not isinstance(c, type):
            return False
        if any(id(k) in holders or id(k) in shared for k in c.__mro__):
            return False
    return True


# Set by the thread that lands what a handler raised in a call run here,
# just before it sends the signal that carries it.
_LANDING = [False]


def _window_land_start(caller=None):
    # The signal that lands a held exception in the call run here, sent from
    # a thread of its own once the call's code is where a signal that came
    # during a local run of it would have found it (see _land_when). The
    # lock is released once it was sent.
    import _thread
    threading = _threading
    done = _thread.allocate_lock()
    done.acquire()
    # A signal whose handler is the stand's, which takes it for the landing.
    stand = _STAND_HANDLER[0]
    signum = next((n for n in _STAND if _signal_mod.getsignal(n) is stand), None)
    main = threading.main_thread().ident

    def send():
        try:
            _land_when(main, caller)
            if signum is not None:
                _LANDING[0] = True
                _signal_mod.pthread_kill(main, signum)
        finally:
            done.release()

    _thread.start_new_thread(send, ())
    return done


# The main thread's CPU time the call's code may run outside any block that
# guards it before the landing comes anyway, and the time it may sleep there.
_LAND_CPU = 0.002
_LAND_WAIT = 1.0


def _land_when(main, caller):
    # Until the call's code has entered a block that guards it (a `try`, a
    # `with`: its `finally`, `except` and `__exit__` run, as they would for
    # a signal in a local run of it, which would have been well into its
    # work), or it ran a little (its CPU time, not the clock: on a loaded
    # machine the clock runs on while the call waits its turn) or slept a
    # while without entering one, or it returned. `caller` is the frame the
    # call was made from: the call's code is what runs above it.
    import time
    frames = _sys._current_frames
    try:
        clock = time.pthread_getcpuclockid(main)
        cpu = lambda: time.clock_gettime(clock)  # noqa: E731
    except (AttributeError, OSError):
        cpu = None
    began = cpu0 = None
    while True:
        f = frames().get(main)
        inside = False
        while f is not None and f is not caller:
            inside = True
            if _guarded(f):
                return
            f = f.f_back
        if f is None or caller is None:
            return  # returned (or nowhere to tell from)
        if began is None:
            began = _monotonic()
        elif _monotonic() - began >= _LAND_WAIT:
            # Asleep in it, or not started: held by kestrin's own wait for
            # an object another thread's call has out, which it ends.
            return
        if inside:
            if cpu0 is None:
                cpu0 = cpu() if cpu is not None else -1.0
            elif cpu0 >= 0 and cpu() - cpu0 >= _LAND_CPU:
                return
            elif cpu0 < 0 and _monotonic() - began >= 0.01:
                return
        _sleep(0.0005)


_GUARDED_SPANS = {}


def _guarded(frame):
    # Whether `frame` is inside a block of its code that handles what is
    # raised there.
    code = frame.f_code
    spans = _GUARDED_SPANS.get(code)
    if spans is None:
        import dis
        try:
            spans = tuple((e.start, e.end) for e in dis._parse_exception_table(code))
        except Exception:
            spans = ()
        _GUARDED_SPANS[code] = spans
    at = frame.f_lasti
    return any(a <= at < b for a, b in spans)
