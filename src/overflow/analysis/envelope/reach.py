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
