# The caller's objects a call can reach besides its arguments: module-level
# objects named by its function and by the user functions it reaches, their
# closure cells and defaults. Each is named by a path of steps from the
# function that runs, so that both sides find their own copy of it.
def _outer_plain(f):
    # A function behind the wrappers the caller's side installs, and behind
    # a method. Told by exact types: what a call reaches is any object of
    # the program's, and reading an attribute of it could run its code (a
    # module's or a mock's __getattr__, a config object's that answers any
    # name).
    import types
    wrappers = _wrapper_fields()
    for _ in range(8):
        t = type(f)
        if t is types.MethodType:
            inner = f.__func__
        elif t is _lru_type():
            # An lru_cache function travels as its plain function does; what
            # its cache holds is no state of the program's.
            inner = object.__getattribute__(f, "__dict__").get("__wrapped__", f)
        elif t in wrappers:
            inner = getattr(f, wrappers[t])
        else:
            return f
        if inner is f:
            return f
        f = inner
    return f


_WRAPPER_FIELDS = []


def _lru_type():
    import sys
    functools = sys.modules.get("functools")
    return getattr(functools, "_lru_cache_wrapper", None)


def _wrapper_fields():
    # {wrapper type: the field holding what it wraps} of kestrin.overflow,
    # where it is loaded (where the call runs it need not be, and there are
    # no wrappers there).
    if not _WRAPPER_FIELDS:
        import sys
        m = sys.modules.get("kestrin.overflow")
        if m is None:
            return {}
        d = vars(m)
        _WRAPPER_FIELDS.append({d[n]: field for n, field in (("_OverflowCallable", "_original"),
                                                            ("_OverflowMethod", "_func"),
                                                            ("_BoundOverflow", "_func"))
                                if isinstance(d.get(n), type)})
    return _WRAPPER_FIELDS[0]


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
        # By exact types throughout (see _outer_plain): nothing of the
        # program runs while its objects are looked at.
        t = type(v)
        if issubclass(t, (types.ModuleType, type)):
            return
        if t is types.BuiltinFunctionType:
            owner = v.__self__
            if owner is None or issubclass(type(owner), (types.ModuleType, type)):
                return
            consider(path + (("s",),), owner)
            return
        if t is types.MethodType:
            consider(path + (("s",),), v.__self__)
        plain = _outer_plain(v)
        if type(plain) is types.FunctionType:
            if is_user(plain.__code__.co_filename):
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
        if type(plain) is not types.FunctionType or id(plain) in walked or len(walked) > 64:
            continue
        code = plain.__code__
        walked.add(id(plain))
        g = plain.__globals__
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
        _whole_in_outer(context, i, obj)
        try:
            watched.append((i, obj, _outer_pickled(obj)))
        except Exception:
            watched.append((i, obj, None))
    return watched


def _outer_changes(watched, differs=()):
    # After the run: (index, as sent, as left) of each object the run
    # changed, the order of a dict's keys included; an object that cannot
    # be compared counts as changed, so that the caller decides. `differs`:
    # those whose gradients or hooks, which pickling drops, changed.
    import pickle
    changed = []
    for i, obj, before in watched:
        try:
            if i not in differs and before is not None and _outer_pickled(obj) == before:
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


def _outer_report(back, watched, context, result, args, differs=()):
    # What goes back beside the context: the reachable objects the run
    # changed, and where the user's result (the first item of a shim's
    # reply) holds objects of the arguments.
    if watched:
        changed = _outer_changes(watched, differs)
        if changed:
            back["outer"] = _by_name(changed)
        _whole_keep(back, changed)
    if context.get("own") and isinstance(result, tuple) and result:
        try:
            pairs = _own_paths(result[0], args[1], args[2])
        except Exception:
            pairs = None
        if pairs:
            back["own"] = pairs


def _outer_intact(objs):
    # Whether each of the caller's objects a call reaches, copied as it
    # travels, loads as it is here. A copy that does not load fails the call
    # where it runs (a class whose __getattr__ answers any name, __setstate__
    # included); a copy that lost what its instance held over its class (a
    # method patched on it, such as an optimizer's step that an LR scheduler
    # wraps) runs the class's code there instead. Either way the call is
    # better run here. Classes and functions stay the very objects they are
    # here: loading a class sent by value would set its whole dictionary
    # again on the program's own class.
    import io
    import pickle
    import types
    import cloudpickle
    kept = []

    class Out(cloudpickle.Pickler):
        def persistent_id(self, o):
            if type(o) is types.FunctionType or issubclass(type(o), type):
                kept.append(o)
                return len(kept) - 1
            return None

    class In(pickle.Unpickler):
        def persistent_load(self, pid):
            return kept[pid]

    for obj in objs:
        try:
            buf = io.BytesIO()
            Out(buf, protocol=5).dump(obj)
            buf.seek(0)
            copy = In(buf).load()
        except Exception:
            return False
        if not _overrides_kept(obj, copy, 3, set()):
            return False
    return True


def _overrides_kept(a, b, depth, seen):
    t = type(a)
    if type(b) is not t:
        return False
    if depth < 0 or id(a) in seen:
        return True
    seen.add(id(a))
    if t is list or t is tuple:
        return len(a) == len(b) and all(_overrides_kept(x, y, depth - 1, seen) for x, y in zip(a[:256], b[:256]))
    if t is dict:
        if len(a) != len(b):
            return False
        for (k, v), w in zip(list(a.items())[:256], list(b.values())[:256]):
            if not _overrides_kept(v, w, depth - 1, seen):
                return False
        return True
    try:
        own, copied = object.__getattribute__(a, "__dict__"), object.__getattribute__(b, "__dict__")
    except Exception:
        return True
    if type(own) is not dict or type(copied) is not dict:
        return True
    for k, v in own.items():
        if k in copied:
            if not _overrides_kept(v, copied[k], depth - 1, seen):
                return False
        elif any(k in vars(c) for c in t.__mro__):
            return False
    return True
