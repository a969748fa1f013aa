# What the program's code changed where the call ran, whatever called it.
# The reach (reach.py) is found from the names the function's code uses;
# code that a library, a container or a computed name runs for the program
# (a model's forward called by the library's __call__, a hook or callback
# held in a list, a helper method of `self`) is outside it. So where the
# call runs, each of the program's code objects is caught as it first
# starts, before its first instruction: what it can reach of the caller's
# (the globals of its module it names, and the attributes of its module's
# modules and classes it names, and the class attributes of its receiver's
# class) is kept then and compared once the run ends. Each change goes back
# named by what the caller finds its own object by: a module and a name, a
# class by module and qualified name. What cannot be compared keeps the call
# here. What travelled with the call (a receiver among its arguments, at any
# depth) comes back by the numbering of what travels (shims.py).

# Bound once: an import statement in a function runs the import machinery
# at every call.
_sys = __import__("sys")
_types = __import__("types")
_threading = __import__("threading")


def _is_plain_atom(v):
    return type(v) in (int, float, complex, bool, str, bytes, type(None))


class _Seen:
    # One call's observation: the code objects it saw start, and the
    # places they reach as they were then.
    __slots__ = ("thread", "program", "codes", "places", "skip", "undecided", "budget", "present")

    def __init__(self, program, skip):
        threading = _threading
        self.thread = threading.get_ident()
        # The threads there before the call: theirs is not its code (a
        # thread the run starts is).
        self.present = frozenset(t.ident for t in threading.enumerate())
        self.program = program
        # id -> code object (held, so that its id stays its own): code
        # objects compare equal across modules when their bodies match.
        self.codes = {}
        # key -> (holder dict or class, name, value, seal)
        self.places = {}
        self.skip = skip
        self.undecided = False
        # The bytes of arrays' data the forms as they were may copy, for
        # this call (beyond it, a digest only).
        self.budget = [_KEEP_BUFFERS]


# The calls observed now in this process; the hook that sees code start is
# installed while there are any.
_SEEING = []
_SEE_HOOK = []


def _observe_program(is_user):
    # The names of the program's modules here: what the executing side
    # takes for the program's code. Kept while the table of modules keeps
    # its size.
    sys = _sys
    mods = sys.modules
    kept = _PROGRAM_KEPT
    if kept and kept[0] == len(mods):
        return kept[1]
    verdicts = kept[2] if kept else {}
    names = set()
    for name, m in list(mods.items()):
        v = verdicts.get(name)
        if v is None or v[0] is not m:
            try:
                f = vars(m).get("__file__")
                ok = isinstance(f, str) and bool(is_user(f))
            except Exception:
                ok = False
            v = (m, ok)
            verdicts[name] = v
        if v[1]:
            names.add(name)
    names.add("__main__")
    program = frozenset(names)
    _PROGRAM_KEPT[:] = [len(mods), program, verdicts]
    return program


_PROGRAM_KEPT = []


def _observe_begin(context, args, watched):
    # Where the call runs: starts seeing the program's code start, or
    # returns None when the caller sent no program to see.
    program = context.get("program")
    if not program:
        return None
    sys = _sys
    if context.get("shimmed"):
        called, kwargs = args[1], args[2]
    else:
        called, kwargs = args, {}
    skip = set()
    for _, holder, step, obj, _ in watched:
        skip.add(_observe_key_of(holder, step))
        if not _is_plain_atom(obj):
            skip.add(id(obj))
    for a in called:
        skip.add(id(a))
    for v in kwargs.values():
        skip.add(id(v))
    return _Seen(program, skip)


def _observed(seen, fn):
    # `fn` run with the program's code seen as it starts.
    def run(*a, **k):
        with _LOCK:
            _SEEING.append(seen)
            other = _PROGRAM_SEEN and _PROGRAM_SEEN[0] != seen.program
            if other:
                # Other modules are the program's now: what was judged no
                # program's code is judged again.
                _NOT_PROGRAM.clear()
            _PROGRAM_SEEN[:] = [seen.program]
            if len(_SEEING) == 1:
                _observe_hook(True)
            how = _SEE_HOOK[0] if _SEE_HOOK else (None,)
            if how[0] == "starts":
                how[1][2](bool(other))
        try:
            return fn(*a, **k)
        finally:
            how = _SEE_HOOK[0] if _SEE_HOOK else (None,)
            if how[0] == "profile" and __import__("sys").getprofile() is not _observe_profile:
                # The run set a profiler of its own: what started after it
                # was not seen.
                seen.undecided = True
            elif how[0] == "starts" and not how[1][3]():
                # Another frame evaluator took over meanwhile: what it ran
                # itself was not seen.
                seen.undecided = True
            _observe_end(seen)

    return run


def _observe_end(seen):
    if seen is None:
        return
    with _LOCK:
        for i, s in enumerate(_SEEING):
            if s is seen:
                del _SEEING[i]
                break
        if not _SEEING:
            _observe_hook(False)


def _observe_key_of(holder, step):
    types = _types
    if step[0] == "g":
        return (id(_outer_plain(holder).__globals__), step[1])
    if step[0] == "a":
        if isinstance(holder, types.ModuleType):
            return (id(vars(holder)), step[1])
        return (id(holder), step[1])
    return None


def _observe_hook(on):
    sys = _sys
    starts = _code_starts()
    if starts is not None:
        if on:
            if starts[0](_observe_entered):
                _SEE_HOOK[:] = [("starts", starts)]
                return
        elif _SEE_HOOK and _SEE_HOOK[0][0] == "starts":
            starts[1]()
            _SEE_HOOK.clear()
            return
    threading = _threading
    if on:
        _SEE_HOOK[:] = [("profile", sys.getprofile())]
        sys.setprofile(_observe_profile)
        threading.setprofile(_observe_profile)
    elif _SEE_HOOK:
        sys.setprofile(_SEE_HOOK[0][1])
        threading.setprofile(None)
        _SEE_HOOK.clear()


# Code objects that are no program's, found once (by id, each held), where a
# profile function watches: their start costs one lookup. Judged for the
# program's modules of _PROGRAM_SEEN.
_NOT_PROGRAM = {}
_PROGRAM_SEEN = []


def _kestrin_means(names):
    # The functions `names` of kestrin.overflow where the call runs, or None
    # where this process has no kestrin that offers them all. Found once for
    # each module object: every call asks for them twice.
    sys = _sys
    m = sys.modules.get("kestrin.overflow")
    kept = _MEANS.get(names)
    if kept is not None and m is not None and kept[0] is m:
        return kept[1]
    if m is None:
        try:
            import importlib
            m = importlib.import_module("kestrin.overflow")
        except Exception:
            return None
    found = tuple(getattr(m, n, None) for n in names)
    found = found if all(callable(f) for f in found) else None
    _MEANS[names] = (m, found)
    return found


_MEANS = {}


def _code_starts():
    # kestrin's own means of seeing code start at the cost of a mark read
    # per frame (3.11) or per start of a code object not yet stopped (the
    # interpreter's monitoring, from 3.12): (watch, unwatch, anew, whole), or
    # None (a profile function watches instead).
    return _kestrin_means(("_watch_code_starts", "_unwatch_code_starts", "_code_starts_anew", "_code_starts_whole"))


def _observe_entered(code, g, first=_ABSENT):
    # kestrin's hook: `code` starts with the globals `g` (and its first
    # argument). Answers 2 when it is no program's (never again), 1 when
    # every call watching now has seen it (not again in them), else 0.
    if not _SEEING:
        # Told to nobody: the next call to watch moves the epoch and is
        # told of it then (kestrin's own code as the hook goes off, say,
        # which would otherwise come here again at every call). Where the
        # hook stays on between calls, what is no program's is known now.
        try:
            if _PROGRAM_SEEN and _not_program(g.get("__name__"), g, _PROGRAM_SEEN[0]):
                return 0 if _lib_tables_of(code, g) else 2
        except Exception:
            pass
        return 1
    try:
        verdict = _observe_code(code, g, None, first)
        if verdict is None:
            return 0
        if not verdict:
            return 2
    except Exception:
        for seen in _SEEING:
            seen.undecided = True
        return 0
    key = id(code)
    for seen in _SEEING:
        if key not in seen.codes:
            return 0
    return 1


def _observe_profile(frame, event, arg):
    if event != "call":
        return
    code = frame.f_code
    if id(code) in _NOT_PROGRAM:
        return
    _observe_code(code, frame.f_globals, frame)


def _not_program(name, g, program):
    # Whether code with the globals `g` of module `name` is none of
    # `program`'s: this process's own script is not the caller's.
    if name not in program:
        return True
    if name == "__main__":
        main = _sys.modules.get("__main__")
        return main is not None and g is vars(main)
    return False


def _observe_code(code, g, frame, first=_ABSENT):
    # Whether `code` is the program's; if so, what it reaches is kept for
    # each call that sees it start for the first time. Its first argument is
    # `first`, or read from `frame` when there is one.
    name = g.get("__name__")
    calls = _SEEING
    if not calls:
        return False
    program = calls[0].program
    if _not_program(name, g, program):
        # A library's code: the tables of its module it names are watched
        # from now on (lasting.py); None: not yet, shown again as it next
        # starts.
        try:
            if _lib_tables_of(code, g):
                return None
        except Exception:
            pass
        if len(_NOT_PROGRAM) > 65536:
            _NOT_PROGRAM.clear()
        _NOT_PROGRAM[id(code)] = code
        return False
    threading = _threading
    t = threading.get_ident()
    mine = [s for s in calls if s.thread == t] or [s for s in calls if t not in s.present]
    for seen in mine:
        if id(code) not in seen.codes:
            seen.codes[id(code)] = code
            try:
                _observe_keep(seen, code, frame, g, name, first)
            except Exception:
                seen.undecided = True
    return True


def _observe_keep(seen, code, frame, g, modname, first):
    sys = _sys
    types = _types
    names = code.co_names
    program = seen.program
    for n in names:
        if n not in g:
            continue
        v = g[n]
        _observe_place(seen, g, ("g", modname, n), n, v)
        if isinstance(v, types.ModuleType):
            mname = vars(v).get("__name__")
            if mname in program and mname != "__main__" and sys.modules.get(mname) is v:
                d = vars(v)
                for k in names:
                    if k in d:
                        _observe_place(seen, d, ("g", mname, k), k, d[k])
        elif isinstance(v, type):
            _observe_class(seen, v, names)
    if code.co_argcount or code.co_posonlyargcount:
        if frame is not None:
            try:
                first = frame.f_locals.get(code.co_varnames[0], _ABSENT)
            except Exception:
                first = _ABSENT
        if isinstance(first, type):
            _observe_class(seen, first, names)
        elif first is not _ABSENT and not _is_plain_atom(first):
            t = type(first)
            if vars(t).get("__module__") in program:
                for k in t.__mro__:
                    _observe_class(seen, k, names)


def _observe_class(seen, c, names):
    # The class attributes `names` may read or set, present or not: a class
    # of the program's, found by the caller by module and qualified name.
    d = vars(c)
    mod, qual = d.get("__module__"), getattr(c, "__qualname__", None)
    if mod not in seen.program or not isinstance(qual, str) or "<" in qual:
        return
    for n in names:
        key = ("c", mod, qual, n)
        if key in seen.places:
            continue
        v = d.get(n, _ABSENT)
        if isinstance(v, (_TYPE_MACHINERY, property, staticmethod, classmethod)):
            continue
        _observe_place(seen, c, key, n, v)


def _observe_place(seen, holder, key, n, v):
    types = _types
    if key in seen.places:
        return
    if (id(holder), n) in seen.skip:
        return
    seal = None
    # Functions, modules and classes are compared by identity; so is a
    # bound method (its object, where the program's, is compared where its
    # own name holds it).
    # An lru_cache function is its plain function: what its cache holds is
    # no state of the program's.
    if v is not _ABSENT and not _is_plain_atom(v) and id(v) not in seen.skip and not isinstance(
            v, (types.ModuleType, type, types.FunctionType, types.BuiltinFunctionType, types.MethodType,
                types.MethodWrapperType) + _TYPE_MACHINERY) and type(v) is not _lru_type() and type(
            v) not in _wrapper_fields():
        try:
            seal = _outer_digest(v, seen.budget)
        except Exception:
            seal = False
    seen.places[key] = (holder, n, v, seal)


def _rebinding(changes, key, was, now):
    # A place that holds another object than before the run (`now` is not
    # `was`): deleted, created, or rebound to something unlike it.
    if now is _ABSENT:
        changes.append((key, "deleted", None, None))
    elif was is _ABSENT:
        changes.append((key, "created", None, now))
    elif not _outer_same(now, was):
        changes.append((key, "rebound", was if _is_plain_atom(was) else None, now))


def _observe_report(back, seen):
    # After the run: what the program's code it saw changed, into `back`.
    # A place that cannot be compared keeps the call here.
    if seen is None:
        return
    if seen.undecided:
        back["refused"] = "reach"
        return
    changes = []
    for key, (holder, n, was, seal) in seen.places.items():
        d = holder if type(holder) is dict else object.__getattribute__(holder, "__dict__")
        now = d.get(n, _ABSENT)
        if now is not was:
            _rebinding(changes, key, was, now)
            continue
        if seal is None:
            continue
        if seal is False:
            back["refused"] = "reach"
            return
        try:
            if _outer_digest(was, False)[0] == seal[0]:
                continue
        except Exception:
            back["refused"] = "reach"
            return
        before = None
        if seal[1] is not None:
            try:
                before = _outer_load(seal[1])
            except Exception:
                before = None
            if before is not None and _no_real_change(before, was):
                continue
        changes.append((key, "changed", before, was))
    if changes:
        try:
            back["seen"] = _by_name(changes)
        except Exception:
            back["refused"] = "reach"


class _SeenPlace(_OuterPlace):
    # A place of the caller's the program's code rebound, created or
    # deleted where the call ran; `was` is _ABSENT where it had no value.
    __slots__ = ()

    def __deepcopy__(self, memo):
        return _OuterWas(vars(self.holder).get(self.step[1], _ABSENT))


def _observe_resolve(key):
    # The caller's holder of a place the run changed.
    sys = _sys
    if key[0] == "g":
        return sys.modules[key[1]]
    obj = sys.modules[key[1]]
    for part in key[2].split("."):
        obj = vars(obj)[part]
    if not isinstance(obj, type):
        raise TypeError("not a class")
    return obj


def _observe_back(back, out):
    # Here: the changes the program's code made where the call ran, added
    # to `out` (the write-back's (local, as sent, as left) entries) unless
    # the reach already has them. A place that holds here another value
    # than the call found there keeps the call here.
    data = back.get("seen") if isinstance(back, dict) else None
    if data is None:
        return out
    import pickle
    changes = pickle.loads(data)
    out = list(out or ())
    have = set()
    for local, _, _ in out:
        if isinstance(local, _OuterPlace):
            have.add((id(local.holder), local.step[1]))
        else:
            have.add(id(local))
    for key, how, before, after in changes:
        holder = _observe_resolve(key)
        n = key[-1]
        if (id(holder), n) in have:
            continue
        d = vars(holder)
        now = d.get(n, _ABSENT)
        if how == "changed":
            if now is _ABSENT or id(now) in have:
                continue
            if before is not None and _observe_differs(before, now):
                # The call changed another value than the caller holds
                # (what the module held where it ran was not the caller's).
                raise RuntimeError("a place the call changed holds another value here")
            out.append((now, before, after))
            have.add(id(now))
            continue
        if how == "created" and now is not _ABSENT:
            raise RuntimeError("a place the call set was set here meanwhile")
        if how == "rebound" and before is not None and not (type(now) is type(before) and now == before):
            # The call read another value than the caller holds.
            raise RuntimeError("a place the call rebound holds another value here")
        out.append((_SeenPlace(holder, ("a", n), now), None, _ABSENT if how == "deleted" else after))
        have.add((id(holder), n))
    return out or None


def _observe_differs(a, b):
    # Whether two objects pickle differently here; False when either
    # cannot be told.
    try:
        return _outer_digest(a, False)[0] != _outer_digest(b, False)[0]
    except Exception:
        return False
