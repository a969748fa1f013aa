# What of the program acts on a call while it is out: its signal handlers
# and its threads. Asked here only, on the way out and on a failure.


def _code_of(handler):
    # The code a handler, a thread's target or a timer's function runs:
    # through partials and bound methods to the function, or a callable
    # object's __call__; None for what runs no Python code of its own (the
    # default and ignoring dispositions, the interpreter's own handler).
    import functools
    import types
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
    import _signal
    found = []
    default = _signal.default_int_handler
    for signum in range(1, _signal.NSIG):
        try:
            h = _signal.getsignal(signum)
        except (ValueError, OSError):
            continue
        if h is not None and type(h) is not int and h is not default:
            found.append(h)
    return found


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
        import types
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
    # to or None). A built-in method of an object (a timer setting a dict's
    # item) acts on that object whoever wrote it.
    import functools
    import threading
    import types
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
                found.append((None, owner))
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
                found.append((None, bound))
                return
        found.append((h, bound))

    for h in _handlers():
        take(h)
    me = threading.current_thread()
    for t in threading.enumerate():
        if t is me:
            continue
        for h in (getattr(t, "_target", None), getattr(t, "function", None)):
            if h is not None:
                take(h)
        run = getattr(type(t), "run", None)
        if run is not None and run is not threading.Thread.run:
            take(types.MethodType(run, t))
    return found


def _program_acts(func, args, kwargs, shown, objs, is_user, is_atom):
    # Whether code of the program that can run here while the call is out
    # (a signal handler, a thread, a timer) reaches what the call reads: an
    # object both reach (an argument among them), a place both reach (a
    # module's attribute), or a global name it rebinds that the call's
    # functions name. What it changes there could not reach the run, so
    # such a call runs here.
    actors = _actors(is_user)
    if not actors:
        return False
    # What the actor reaches through a wrapped function of the program is
    # left out: that call is dispatched in its turn, and what it does to
    # objects another call has out is that dispatch's concern.
    wrappers = _wrapper_fields()
    touched, places, rebinds = set(), set(), set()
    for f, bound in actors:
        if bound is not None:
            touched.add(id(bound))
        if f is None:
            continue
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
            functions, _ = _outer_functions(f, is_user, is_atom)
        except Exception:
            return True  # what it reaches is not known: it may be anything
        for g, _ in functions:
            if id(g) in wrapped:
                continue
            code, globs = getattr(g, "__code__", None), getattr(g, "__globals__", None)
            if code is not None and isinstance(globs, dict):
                rebinds.update((id(globs), n) for n in _stored_globals(code))
    for v in list(args) + list(kwargs.values()):
        if id(v) in touched:
            return True
    for (_, (holder, step, *_)), v in zip(shown.entries(), objs):
        if id(v) in touched or (id(holder), step) in places:
            return True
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
    return False
