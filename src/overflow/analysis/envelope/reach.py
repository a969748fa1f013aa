# The caller's objects a call can reach besides its arguments. The reach is
# a list of places, each a holder and a name in it: a function's globals,
# closure cells and defaults, and the attributes of the program's own
# modules and classes that the walked code names (a code object's names
# hold the attribute names it reads too). It is walked from the function
# through the names its code uses, through the program's functions it
# finds (in any module of the program, as module and class attributes,
# and the methods of the program's classes), and through the program's
# modules and classes. Each place is named by a path of steps from the
# function that runs, so that both sides find their own copy of it.


# Bound once: an import statement in a function runs the import machinery
# at every call.
_sys = __import__("sys")
_types = __import__("types")


def _outer_plain(f):
    # A function behind the wrappers the caller's side installs, and behind
    # a method. Told by exact types: what a call reaches is any object of
    # the program's, and reading an attribute of it could run its code (a
    # module's or a mock's __getattr__, a config object's that answers any
    # name).
    types = _types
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
_TYPE_MACHINERY = tuple(getattr(__import__("types"), n) for n in (
    "GetSetDescriptorType", "MemberDescriptorType", "WrapperDescriptorType", "MethodDescriptorType",
    "ClassMethodDescriptorType"))


def _lru_type():
    sys = _sys
    functools = sys.modules.get("functools")
    return getattr(functools, "_lru_cache_wrapper", None)


def _wrapper_fields():
    # {wrapper type: the field holding what it wraps} of kestrin.overflow,
    # where it is loaded (where the call runs it need not be, and there are
    # no wrappers there).
    if not _WRAPPER_FIELDS:
        sys = _sys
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
    if kind == "a":
        return vars(obj)[step[1]]
    if kind == "t":
        return type(obj)
    if kind == "m":
        return obj.__mro__[step[1]]
    if kind == "i":
        import importlib
        return importlib.import_module(step[1])
    f = _outer_plain(obj)
    if kind == "g":
        return f.__globals__[step[1]]
    if kind == "c":
        return f.__closure__[step[1]].cell_contents
    if kind == "d":
        return f.__defaults__[step[1]]
    return f.__kwdefaults__[step[1]]


def _outer_set(obj, step, value):
    # Binds the place `step` of `obj` to `value`.
    kind = step[0]
    if kind == "a":
        setattr(obj, step[1], value)
        return
    f = _outer_plain(obj)
    if kind == "g":
        f.__globals__[step[1]] = value
    elif kind == "c":
        f.__closure__[step[1]].cell_contents = value
    elif kind == "d":
        d = list(f.__defaults__)
        d[step[1]] = value
        f.__defaults__ = tuple(d)
    elif kind == "k":
        f.__kwdefaults__[step[1]] = value
    else:
        raise TypeError("a place that cannot be bound")


def _outer_resolve(root, path):
    obj = root
    for step in path:
        obj = _outer_step(obj, step)
    return obj


_NAMES = {}


def _outer_names(code):
    # (names, texts): every name the code and the code nested in it use,
    # and the texts it holds that could name an attribute
    # (`getattr(obj, "name")`); kept per code object, which never changes.
    found = _NAMES.get(code)
    if found is None:
        names, texts = set(code.co_names), set()
        for c in code.co_consts:
            if hasattr(c, "co_names"):
                inner = _outer_names(c)
                names |= inner[0]
                texts |= inner[1]
            elif type(c) is str and c.isidentifier():
                texts.add(c)
        found = (frozenset(names), frozenset(texts))
        if len(_NAMES) > 4096:
            _NAMES.clear()
        _NAMES[code] = found
    return found


_ABSENT = object()
# The special methods that run only when an object of the class is built
# (a dataclass's __post_init__ from its generated __init__), or when a class
# is made from it: an object the code only has was built before it ran.
_CONSTRUCTION = ("__new__", "__init__", "__post_init__", "__init_subclass__", "__set_name__")
_CONSTRUCTION_NAMES = frozenset(_CONSTRUCTION)
# The names by which a method takes its own class from its receiver
# (`type(self)(...)`, `self.__class__(...)`).
_OWN_CLASS = frozenset(("type", "__class__"))


def _foreign_kind(m):
    # "process" for the interpreter's own modules (built in, or from its
    # standard library), "foreign" for every other module not the program's.
    sys = _sys
    name = vars(m).get("__name__")
    if name in sys.builtin_module_names:
        return "process"
    f = vars(m).get("__file__")
    if not isinstance(f, str):
        return "foreign"
    if not _STDLIB:
        import os
        import sysconfig
        paths = sysconfig.get_paths()
        own = tuple(os.path.join(os.path.abspath(paths[k]), "") for k in ("stdlib", "platstdlib") if paths.get(k))
        installed = tuple(os.path.join(os.path.abspath(paths[k]), "") for k in ("purelib", "platlib") if paths.get(k))
        _STDLIB.append((own, installed))
    own, installed = _STDLIB[0]
    import os
    f = os.path.abspath(f)
    if not f.startswith(own) or f.startswith(installed) or "site-packages" in f or "dist-packages" in f:
        return "foreign"
    return "process"


_STDLIB = []


def _foreign_own(h, v, user_file):
    # Whether `v`, bound in the module or class `h` not of the program's, is
    # what that package itself binds there: defined in the same top-level
    # package, and not a function of the program's. Told from the fields
    # the interpreter keeps, so that no code of the program's runs.
    types = _types
    holder = vars(h).get("__name__") if isinstance(h, types.ModuleType) else vars(h).get("__module__")
    if not isinstance(holder, str):
        return True
    t = type(v)
    if t is types.MethodType:
        v = v.__func__
        t = type(v)
    if t is types.FunctionType:
        if user_file(v.__code__.co_filename):
            return False
        mod = v.__module__
    elif t is types.BuiltinFunctionType:
        # A function of an extension module, or a method of an object bound
        # at import (a global generator's draw): its owner's package.
        owner = v.__self__
        if owner is None or isinstance(owner, types.ModuleType):
            mod = v.__module__ if owner is None else vars(owner).get("__name__")
        else:
            mod = type.__dict__["__module__"].__get__(owner if isinstance(owner, type) else type(owner))
    elif isinstance(v, type):
        mod = type.__dict__["__module__"].__get__(v)
    else:
        try:
            mod = object.__getattribute__(v, "__module__")
        except Exception:
            mod = None
        if not isinstance(mod, str):
            mod = type.__dict__["__module__"].__get__(t)
    if not isinstance(mod, str):
        return False
    if mod.partition(".")[0] == holder.partition(".")[0]:
        return True
    # What a package takes from the interpreter's own modules (os's
    # functions from posix, a library's `from math import sqrt`) is its own
    # import.
    sys = _sys
    m = sys.modules.get(mod)
    return isinstance(m, types.ModuleType) and _foreign_kind(m) == "process"


class _Reach:
    # The reach of one function as last walked: its places, and every
    # binding the walk followed (a function, module or class, or a name
    # found absent) with what it held then. A call finds the reach still
    # valid when each of those bindings still holds the same thing and each
    # place still holds a value of the same type; it then reads the places'
    # values again and nothing else.
    __slots__ = ("func", "receiver", "code", "paths", "places", "links", "typed", "functions", "named", "complete",
                 "verdict")


_REACHES = {}
_REACH_FUNCTIONS_CAP = 500  # where kestrin.overflow is not loaded


def _reach_cap():
    # The most of the program's functions one walk follows: the monitor's
    # setting (KESTRIN_OVERFLOW_EFFECT_CAP), read where it is loaded.
    sys = _sys
    m = sys.modules.get("kestrin.overflow")
    cap = vars(m).get("_EFFECT_VISIT_CAP") if m is not None else None
    return cap if type(cap) is int else _REACH_FUNCTIONS_CAP


def _outer_walk(func, is_user, is_atom, receiver):
    sys = _sys
    types = _types
    r = _Reach()
    r.func = func
    r.receiver = receiver
    r.verdict = None  # the safety checks' verdict on its functions
    r.code = getattr(_outer_plain(func), "__code__", None)
    r.paths, r.places, r.links, r.typed, r.functions = [], [], [], [], []
    r.named = set()
    r.complete = True
    names = set()
    holders = []
    held = set()
    constructed = set()
    # The construction methods a walked function runs by name on an object
    # it has (`self.__init__()` to start over), besides a construction
    # method's own call of its base class's: any class of the reach may be
    # built again then.
    rebuilt = set()
    walked = set()
    checked = set()
    verdicts = {}
    stack = [((), func, None, func)]
    cap = _reach_cap()

    def user_file(f):
        if not isinstance(f, str):
            return False
        v = verdicts.get(f)
        if v is None:
            try:
                v = bool(is_user(f))
            except Exception:
                v = False
            verdicts[f] = v
        return v

    def user_module(m):
        # Read from the module's dictionary: a module's __getattr__ is
        # the program's or a library's code.
        return user_file(vars(m).get("__file__"))

    def user_class(c):
        try:
            m = sys.modules.get(vars(c).get("__module__"))
        except Exception:
            return False
        return isinstance(m, types.ModuleType) and user_module(m)

    def link(holder, step, value):
        # Bindings read from a dictionary are checked by one lookup in it.
        if holder is None:
            return
        if step[0] == "g":
            r.links.append((_outer_plain(holder).__globals__, step[1], value))
        elif step[0] == "a":
            r.links.append((vars(holder), step[1], value))
        else:
            r.links.append((holder, step, value))

    def place(path, holder, step, v, rebind_only, foreign=False):
        r.paths.append(path)
        r.places.append((holder, step, type(v), rebind_only, foreign))

    def add_holder(path, h, kind, dunders, built=True):
        if id(h) in held:
            if dunders and built and id(h) not in constructed:
                constructed.add(id(h))
                for n in _CONSTRUCTION:
                    v = vars(h).get(n)
                    if isinstance(v, (types.FunctionType, staticmethod, classmethod)):
                        consider(path + (("a", n),), h, ("a", n), v, kind, False)
            return
        held.add(id(h))
        holders.append((path, h, kind))
        if dunders:
            if built:
                constructed.add(id(h))
            # What the program does with its classes runs their special
            # methods without naming them (a construction, a call, `with`);
            # an object the code only reads was built before it ran, so
            # its class's construction is no code the call runs unless the
            # code names the class.
            for n, v in list(vars(h).items()):
                if n.startswith("__") and n.endswith("__") and isinstance(v, (types.FunctionType, staticmethod, classmethod)):
                    if not built and n in _CONSTRUCTION:
                        continue
                    consider(path + (("a", n),), h, ("a", n), v, kind, False)
                    checked.add((id(h), n))

    def consider(path, holder, step, v, kind, named=True):
        # `v` is bound at `step` of `holder`; `kind` says whose it is: the
        # function walked from ("root"), another function, a module or a
        # class ("shared": its bindings do not travel with the function).
        if type(v) in _TYPE_MACHINERY:
            # A class's own slots and `__dict__`: how its instances hold
            # their state, not state of the program's.
            return
        if kind == "shared" and holder is not None and step[0] != "s" and not is_atom(v) and (
                isinstance(v, (types.ModuleType, type, staticmethod, classmethod)) or callable(v)):
            # A binding of a module or class of the program, or of a
            # function that does not travel by value, is the caller's: a
            # function or class the program put there is sent with the call.
            place(path, holder, step, v, True)
        if isinstance(v, (staticmethod, classmethod)):
            link(holder, step, v)
            v = v.__func__
            holder, step = None, None  # linked above
        if isinstance(v, types.ModuleType):
            link(holder, step, v)
            add_module(path, v)
            return
        if isinstance(v, type):
            link(holder, step, v)
            add_class(path, v)
            return
        if isinstance(v, (types.BuiltinFunctionType, types.BuiltinMethodType)):
            link(holder, step, v)
            owner = getattr(v, "__self__", None)
            if owner is None or isinstance(owner, (types.ModuleType, type)):
                return
            consider(path + (("s",),), v, ("s",), owner, kind)
            return
        if isinstance(v, types.MethodType):
            link(holder, step, v)
            consider(path + (("s",),), v, ("s",), v.__self__, kind)
        # By exact type: reading an attribute of any object of the program's
        # could run its code (a catch-all __getattr__).
        if callable(v) and type(_outer_plain(v)) is types.FunctionType:
            if not isinstance(v, types.MethodType):
                link(holder, step, v)
            if user_file(_outer_plain(v).__code__.co_filename):
                if named:
                    r.named.add(id(_outer_plain(v)))
                stack.append((path, v, holder, step))
            return
        if callable(v) and type(v).__name__ in ("method-wrapper", "wrapper_descriptor", "method_descriptor"):
            link(holder, step, v)
            owner = getattr(v, "__self__", None)
            if owner is not None:
                consider(path + (("s",),), v, ("s",), owner, kind)
            return
        if is_atom(v):
            # Only rebound, never changed in place: a binding of the
            # function's own travels with it and a rebinding of it takes a
            # `global` statement, which keeps the call here.
            if kind == "shared":
                place(path, holder, step, v, True)
            else:
                r.typed.append((holder, step, type(v)))
            return
        if callable(v) and _library_named(v, user_module):
            # A library's function of its own kind (a dispatcher, a ufunc):
            # found by its name, no state of the program's.
            return
        place(path, holder, step, v, False)
        # An instance of the program's class: its methods are the
        # program's functions it runs.
        add_class(path + (("t",),), type(v), False)

    def builds_own(c, name, fn_names):
        # Whether running the method bound at `name` of class `c` can build
        # an object of that class: a class or static method (a factory
        # making `cls(...)`), a construction method, or code that takes the
        # class from its receiver or runs a construction method itself. Any
        # other method runs on an object built before the call.
        if name in _CONSTRUCTION_NAMES or isinstance(vars(c).get(name), (staticmethod, classmethod)):
            return True
        return not fn_names.isdisjoint(_OWN_CLASS) or not fn_names.isdisjoint(_CONSTRUCTION_NAMES)

    def owner(path, plain, fn_names):
        # A method's class, found by its qualified name from the function's
        # globals: what the method reaches through its receiver (`self.x`
        # of a class attribute) is the class's. Its construction is code
        # the call runs only when the method can build an object of it.
        qual = getattr(plain, "__qualname__", None)
        g = getattr(plain, "__globals__", None)
        if not isinstance(qual, str) or "<" in qual or "." not in qual or not isinstance(g, dict):
            return
        parts = qual.split(".")[:-1]
        c = g.get(parts[0], _ABSENT)
        link(plain, ("g", parts[0]), c)
        step_path = path + (("g", parts[0]),)
        for part in parts[1:]:
            if not isinstance(c, type):
                return
            nxt = vars(c).get(part, _ABSENT)
            link(c, ("a", part), nxt)
            c = nxt
            step_path += (("a", part),)
        if isinstance(c, type):
            # Whether it is a class or static method is read from the class
            # (where the walk found it there, that binding is followed).
            add_class(step_path, c, builds_own(c, qual.rpartition(".")[2], fn_names))

    def add_module(path, m):
        name = vars(m).get("__name__")
        # The main script is another where the call runs: what it holds
        # is reached through the functions that travel from it.
        if name == "__main__":
            return
        # Found where the call runs by its import, which does not depend on
        # the globals a function travels with.
        if isinstance(name, str) and sys.modules.get(name) is m:
            path = (("i", name),)
        if user_module(m):
            add_holder(path, m, "shared", False)
        else:
            # A library's, or the program's where its file does not say so
            # (a folder without __init__.py, a copy installed as a
            # distribution): what it holds that a fresh import there would
            # not give travels.
            add_holder(path, m, _foreign_kind(m), False)

    def add_class(path, c, built=True):
        if not user_class(c):
            if id(c) not in held:
                try:
                    m = sys.modules.get(vars(c).get("__module__"))
                except Exception:
                    m = None
                if isinstance(m, types.ModuleType) and vars(m).get("__name__") != "__main__":
                    add_holder(path, c, _foreign_kind(m), False)
            return
        for i, k in enumerate(c.__mro__):
            if k is c:
                add_holder(path, k, "shared", True, built)
            elif user_class(k):
                add_holder(path + (("m", i),), k, "shared", True, built)

    def foreign(path, h, n, v, kind):
        # `v` is bound at `n` of a module or class that is not the
        # program's. What a fresh import there gives is its own; a value
        # the program put there (a function or class of another package,
        # one of the program's own) is sent and bound there for the call,
        # and so is a plain value, unless the module is the interpreter's
        # own, whose plain values are facts of each process. Nothing else
        # of a library's travels.
        step = ("a", n)
        if type(v) in _TYPE_MACHINERY:
            return
        link(h, step, v)
        if isinstance(v, types.ModuleType):
            add_module(path, v)
            return
        inner = v.__func__ if isinstance(v, (staticmethod, classmethod)) else v
        if isinstance(inner, type) or callable(inner):
            if _foreign_own(h, inner, user_file):
                if isinstance(inner, type):
                    add_class(path, inner)
                return
            place(path, h, step, v, True, True)
            if isinstance(inner, type):
                add_class(path, inner)
            elif type(_outer_plain(inner)) is types.FunctionType and \
                    user_file(_outer_plain(inner).__code__.co_filename):
                r.named.add(id(_outer_plain(inner)))
                stack.append((path, inner, h, step))
            return
        # A module's own dunders (its file, version, spec) are facts of the
        # installation each side has.
        if kind == "foreign" and not (n.startswith("__") and n.endswith("__")) and is_atom(v):
            place(path, h, step, v, True, True)

    if receiver is not None:
        # A method called on an instance of the program's class: the class
        # is found where the call runs as the type of its first argument.
        add_class((("A", 0), ("t",)), receiver, False)
    while True:
        while stack:
            path, f, _, _ = stack.pop()
            plain = _outer_plain(f)
            code = getattr(plain, "__code__", None)
            if code is None or id(plain) in walked:
                continue
            if len(walked) >= cap:
                r.complete = False
                continue
            walked.add(id(plain))
            r.functions.append(plain)
            link(plain, ("__code__",), code)
            kind = "root" if plain is _outer_plain(func) else "shared"
            fn_names, texts = _outer_names(code)
            if not fn_names.isdisjoint(_CONSTRUCTION_NAMES) and \
                    getattr(plain, "__name__", None) not in _CONSTRUCTION_NAMES:
                rebuilt.update(fn_names & _CONSTRUCTION_NAMES)
            owner(path, plain, fn_names)
            # A text names an attribute of a module or class the code
            # reaches, never a global.
            names |= fn_names
            names |= texts
            g = getattr(plain, "__globals__", None)
            if isinstance(g, dict):
                for n in sorted(fn_names):
                    v = g.get(n, _ABSENT)
                    if v is _ABSENT:
                        link(plain, ("g", n), _ABSENT)
                        # A module of the program the code imports itself
                        # is reached by its name, where the call runs too.
                        m = sys.modules.get(n)
                        if n != "__main__" and isinstance(m, types.ModuleType) and user_module(m):
                            add_holder((("i", n),), m, "shared", False)
                    else:
                        consider(path + (("g", n),), plain, ("g", n), v, kind)
            for i, cell in enumerate(plain.__closure__ or ()):
                try:
                    v = cell.cell_contents
                except ValueError:
                    continue
                consider(path + (("c", i),), plain, ("c", i), v, kind)
            for i, v in enumerate(plain.__defaults__ or ()):
                consider(path + (("d", i),), plain, ("d", i), v, kind)
            for n, v in (plain.__kwdefaults__ or {}).items():
                consider(path + (("k", n),), plain, ("k", n), v, kind)
        grew = False
        # Only the walk of functions above adds names.
        looked = sorted(names)
        for hpath, h, kind in list(holders):
            d = vars(h)
            for n in looked:
                key = (id(h), n)
                if key in checked:
                    continue
                if n in _CONSTRUCTION_NAMES and kind == "shared" and isinstance(h, type) and id(h) not in constructed \
                        and n not in rebuilt:
                    # Named by a construction method's call of its base
                    # class's (`super().__init__()`): a class whose objects
                    # the call only has is not built by it. Looked at again
                    # once the class is built or a function runs it by name.
                    continue
                checked.add(key)
                v = d.get(n, _ABSENT)
                if v is _ABSENT:
                    if kind == "shared":
                        link(h, ("a", n), _ABSENT)
                        getter = d.get("__getattr__")
                        if isinstance(h, types.ModuleType) and type(getter) is types.FunctionType and \
                                (id(h), "__getattr__") not in checked:
                            # The module answers the names it lacks with its
                            # own function: what that reads is reached.
                            checked.add((id(h), "__getattr__"))
                            grew = True
                            consider(hpath + (("a", "__getattr__"),), h, ("a", "__getattr__"), getter, kind)
                    continue
                grew = True
                if kind == "shared":
                    consider(hpath + (("a", n),), h, ("a", n), v, kind)
                else:
                    foreign(hpath + (("a", n),), h, n, v, kind)
            if "getattr" in names and kind == "shared" and isinstance(h, types.ModuleType):
                # A name built at run time (`getattr(conf, "lr_" + phase)`)
                # may read any value of the module: its plain values are the
                # caller's there too.
                for n, v in list(d.items()):
                    if (id(h), n) not in checked and not n.startswith("__") and is_atom(v):
                        checked.add((id(h), n))
                        consider(hpath + (("a", n),), h, ("a", n), v, kind)
        if not stack and not grew:
            break
    return r


def _outer_valid(r):
    # Every binding the walk followed holds what it held then.
    for holder, step, was in r.links:
        if type(step) is str:
            if holder.get(step, _ABSENT) is not was:
                return False
            continue
        try:
            if step[0] == "__code__":
                now = holder.__code__
            else:
                now = _outer_step(holder, step)
        except Exception:
            now = _ABSENT
        if now is not was:
            return False
    for holder, step, t in r.typed:
        try:
            if type(_outer_step(holder, step)) is not t:
                return False
        except Exception:
            return False
    return True


def _outer_reach(func, is_user, is_atom, skip, receiver=None):
    # (reach, objects): the places a run of `func` reaches and the value of
    # each now; `skip` holds the ids of the call's arguments, which have a
    # write-back of their own; `receiver` is the class of the instance a
    # method is called on. The walk is kept per function and walked again
    # only when a binding it followed changed.
    key = (id(func), id(receiver))
    r = _REACHES.get(key)
    if r is None or r.func is not func or r.receiver is not receiver or not _outer_valid(r):
        r = None
    objs = None
    if r is not None:
        objs = []
        for holder, step, t, *_ in r.places:
            try:
                v = _outer_step(holder, step)
            except Exception:
                objs = None
                break
            if type(v) is not t:
                objs = None
                break
            objs.append(v)
    if objs is None:
        r = _outer_walk(func, is_user, is_atom, receiver)
        if len(_REACHES) > 1024:
            _REACHES.clear()
        _REACHES[key] = r
        objs = [_outer_step(holder, step) for holder, step, *_ in r.places]
    if skip:
        keep = [i for i, v in enumerate(objs) if id(v) not in skip]
        if len(keep) != len(objs):
            return _Shown(r, keep), [objs[i] for i in keep]
    return _Shown(r, None), objs


class _Shown:
    # A reach as one call sees it: its places less the call's arguments.
    __slots__ = ("reach", "keep", "program", "call")

    def __init__(self, reach, keep):
        self.reach = reach
        self.keep = keep
        self.program = None
        self.call = None

    def __len__(self):
        return len(self.reach.paths) if self.keep is None else len(self.keep)

    def entries(self):
        r = self.reach
        idx = range(len(r.paths)) if self.keep is None else self.keep
        return [(r.paths[i], r.places[i]) for i in idx]


def _outer_functions(func, is_user, is_atom):
    # The program's functions a run of `func` reaches, each with whether
    # the code names it (or only a class's special method, which runs when
    # the program uses the class: a construction, a call, a `with`), and
    # whether the walk saw them all; the safety checks judge each.
    shown, _ = _outer_reach(func, is_user, is_atom, ())
    r = shown.reach
    plain = _outer_plain(func)
    return [(f, f is plain or id(f) in r.named) for f in r.functions], r.complete


def _outer_judged(func, is_user, is_atom):
    # The reach of `func` as it stands: it holds the safety checks' verdict
    # on its functions, which a new walk drops.
    return _outer_reach(func, is_user, is_atom, ())[0].reach


def _outer_values(func, is_user, is_atom):
    # The values the reach of `func` holds now.
    return _outer_reach(func, is_user, is_atom, ())[1]


def _outer_by_value(module, root_module, at):
    # Whether the functions and classes of `module` travel by value, their
    # bindings with them.
    if module == "__main__" or (at == 1 and module == root_module):
        return True
    sys = _sys
    cp = sys.modules.get("cloudpickle")
    try:
        return cp is not None and module in cp.list_registry_pickle_by_value()
    except Exception:
        return False


def _outer_ship(shown, objs, func, at):
    # What the call carries of its reach: the paths, the caller's value of
    # each place whose binding does not travel with the function (set there
    # before the run), and the places only a rebinding can change. The
    # first place of each object is compared in place; the others only for
    # a rebinding.
    types = _types
    entries = shown.entries()
    if not entries:
        return None
    plain = _outer_plain(func)
    root_module = getattr(plain, "__module__", None)
    paths, values, rebind, foreign = [], {}, set(), set()
    first = set()
    for i, ((path, (holder, step, _, rebind_only, *outside)), v) in enumerate(zip(entries, objs)):
        paths.append(path)
        if outside and outside[0]:
            foreign.add(i)
        if rebind_only or id(v) in first:
            rebind.add(i)
        else:
            first.add(id(v))
        if step[0] == "s":
            continue
        if isinstance(holder, types.ModuleType):
            travels = False
        else:
            mod = vars(holder).get("__module__") if isinstance(holder, type) else getattr(_outer_plain(holder), "__module__", None)
            travels = _outer_by_value(mod, root_module, at)
        if not travels and not _displaced(v):
            values[i] = _named(v) if i in foreign else v
    return (at, tuple(paths), values, frozenset(rebind), frozenset(foreign))


def _self_named(v):
    # (module, qualified name) that `v` names itself by, as functions and
    # classes do (an instance holding state does not), read without running
    # any of its code; None when it names itself by none.
    try:
        mod = object.__getattribute__(v, "__module__")
        qual = object.__getattribute__(v, "__qualname__")
    except Exception:
        return None
    if not isinstance(mod, str) or not isinstance(qual, str):
        return None
    return mod, qual


def _library_named(v, user_module):
    # Whether `v` names itself by a module of a library's and a qualified
    # name.
    sys = _sys
    types = _types
    named = _self_named(v)
    if named is None:
        return False
    m = sys.modules.get(named[0])
    return isinstance(m, types.ModuleType) and named[0] != "__main__" and not user_module(m)


class _Named:
    # A function of the program's that a library's module binds, sent as
    # the program's module binds it where the call runs: sent by value, it
    # would carry what it reaches with it, a library's object the program
    # displaced included.
    __slots__ = ("module", "qualname")

    def __init__(self, module, qualname):
        self.module = module
        self.qualname = qualname

    def __reduce__(self):
        import functools
        return (functools.reduce, (getattr, self.qualname.split("."), _Compiled(self.module)))


def _named(v):
    sys = _sys
    types = _types
    plain = _outer_plain(v)
    if type(plain) is not types.FunctionType:
        return v
    mod, qual = plain.__module__, plain.__qualname__
    if not isinstance(mod, str) or mod == "__main__" or "<" in qual:
        return v
    cp = sys.modules.get("cloudpickle")
    try:
        if cp is not None and mod in cp.list_registry_pickle_by_value():
            return v
    except Exception:
        return v
    found = sys.modules.get(mod)
    for part in qual.split("."):
        try:
            found = vars(found).get(part, _ABSENT)
        except TypeError:
            return v
    if found is _ABSENT or _outer_plain(found) is not plain:
        return v
    return _Named(mod, qual)


def _displaced(v):
    # A library's object (a dispatcher, a class) that its module no longer
    # binds under its own name, the program having bound its own there:
    # pickled by name it would load as that, or not at all. It is not sent;
    # the place keeps what a fresh import there binds to it.
    sys = _sys
    types = _types
    if type(v) is types.FunctionType or isinstance(v, types.ModuleType):
        return False
    named = _self_named(v)
    if named is None:
        return False
    mod, qual = named
    found = sys.modules.get(mod)
    if found is None:
        return False
    for part in qual.split("."):
        try:
            found = vars(found).get(part, _ABSENT)
        except TypeError:
            return False
        if found is _ABSENT:
            return False
    return found is not v


# The most bytes of memory handed out of band (an array's data) that the
# watched objects of one call keep of their forms as sent beside their
# digests: within it, a change
# the run made comes back as what differs from that form, so that calls
# changing other elements of the same object meanwhile all land; beyond it
# (a large array), no copy is made and only the digest says whether the
# caller's object is still what was sent.
_KEEP_BUFFERS = 16 * 1024 * 1024


class _Digest:
    # A file for the pickler that keeps only a digest of what is written;
    # the buffers an object hands out of band (an array's data) are hashed
    # from their memory, and copied only when asked and small.
    __slots__ = ("h", "kept", "buffers", "budget", "outside")

    def __init__(self, keep):
        # keep: None, or [the bytes of buffers that may still be copied].
        import hashlib
        self.h = hashlib.sha256()
        self.kept = [] if keep else None
        self.buffers = [] if keep else None
        self.budget = keep
        # Set when the form written cannot be loaded again as it stands.
        self.outside = False

    def write(self, data):
        self.h.update(data)
        if self.kept is not None:
            self.kept.append(bytes(data))
        return len(data)

    def buffer(self, pb):
        try:
            view = pb.raw()
        except BufferError:
            return True  # not contiguous: written in the stream
        self.h.update(len(view).to_bytes(8, "little"))
        self.h.update(view)
        if self.buffers is not None:
            if len(view) <= self.budget[0]:
                self.budget[0] -= len(view)
                self.buffers.append(bytearray(view))
            else:
                self.buffers = None
        return None


def _outer_digest(obj, keep):
    # (digest, (pickled form, its out-of-band buffers) or None) of `obj`:
    # the standard pickler where it can (at C speed), the by-value one for
    # what only it pickles (the program's own classes). The form is kept
    # only when asked (`keep`: the budget of buffer bytes it may copy, which
    # it draws on), and not for an object whose buffers exceed it, which
    # are never copied.
    import pickle
    try:
        d = _Digest(keep)
        pickle.Pickler(d, protocol=5, buffer_callback=d.buffer).dump(obj)
    except Exception:
        if not _DIGEST_PICKLER:
            _DIGEST_PICKLER.append(_digest_pickler())
        d = _Digest(keep)
        p = _DIGEST_PICKLER[0](d, protocol=5, buffer_callback=d.buffer)
        p.held = held = {}
        p.dump(obj)
        if held and d.kept is not None and d.buffers is not None:
            # The functions and classes in it stand by name, and load again
            # as the very objects they were.
            return d.h.digest(), _Held(b"".join(d.kept), d.buffers, held), False
    kept = None if d.kept is None or d.buffers is None or d.outside else (b"".join(d.kept), d.buffers)
    # Third: whether the form was dropped only for the bytes of its buffers
    # (a large array), whose digest then stands for it on both sides.
    return d.h.digest(), kept, d.kept is not None and d.buffers is None and not d.outside


_DIGEST_PICKLER = []


class _Held(tuple):
    # A form as sent whose functions and classes stand by name: (bytes,
    # buffers, {name: the object}); loaded by `_outer_load`.
    def __new__(cls, data, buffers, held):
        return tuple.__new__(cls, (data, buffers, held))


def _outer_load(kept):
    # The object a kept form (pickled bytes and their buffers) stands for.
    import pickle
    import io
    if type(kept) is not _Held:
        return pickle.loads(kept[0], buffers=kept[1])
    held = kept[2]

    class Loading(pickle.Unpickler):
        def persistent_load(self, pid):
            return held[tuple(pid)]

    return Loading(io.BytesIO(kept[0]), buffers=kept[1]).load()


def _digest_pickler():
    # The by-value pickler, with the functions and classes of the program
    # that an object holds (a callback in a list, a hook on a model, the
    # class of an instance) standing by identity: what their globals and
    # class attributes hold is compared where the code runs (observe.py),
    # never as a change of the object holding them.
    types = _types
    import cloudpickle

    class Digesting(cloudpickle.Pickler):
        functions = False

        def persistent_id(self, o):
            # By name, not by address: a digest made here is compared with
            # one made where the call ran.
            if type(o) is types.FunctionType:
                pid = ("f", o.__module__, o.__qualname__, len(self.held))
            elif isinstance(o, type):
                pid = ("c", vars(o).get("__module__"), type.__dict__["__qualname__"].__get__(o), len(self.held))
            else:
                return None
            self.functions = True
            self.held[pid] = o
            return pid

    return Digesting


def _outer_watch(context, f, args):
    # Where the call runs, before it runs: each place set to the caller's
    # value where that does not travel with the function, then what it
    # holds and that object's digest, against which the run's change is
    # found. The user's function is the one run, or the first argument of a
    # shim.
    outer = context.get("outer")
    if not outer:
        if _FOREIGN_HAD:
            _foreign_restore(None, None, (), ())
        return ()
    at, paths, values, rebind, *rest = outer
    foreign = rest[0] if rest else ()
    root = f if at == 0 else args[0]
    called = args if at == 0 else args[1]
    watched = []
    budget = [_KEEP_BUFFERS]
    if foreign or _FOREIGN_HAD:
        _foreign_restore(root, called, paths, foreign)
    for i, path in enumerate(paths):
        try:
            if path[0][0] == "A":
                holder = _outer_resolve(called[path[0][1]], path[1:-1])
            else:
                holder = _outer_resolve(root, path[:-1])
            if i in foreign:
                if i in values:
                    _foreign_set(holder, path[-1], values[i])
            elif i in values:
                _outer_set(holder, path[-1], values[i])
            obj = _outer_step(holder, path[-1])
        except Exception:
            continue  # not there: nothing of the caller's to change
        _whole_in_outer(context, i, obj)
        seal = None
        if i not in rebind:
            try:
                seal = _outer_digest(obj, budget)
            except Exception:
                seal = False
        watched.append((i, holder, path[-1], obj, seal))
    return watched


# Where calls run: the bindings of modules and classes not of the program's
# that a call set to the caller's, each with what this process had there
# before, {(id(holder), name): (holder, name, had)}. A later call that does
# not send the binding finds this process's own there again.
_FOREIGN_HAD = {}


def _foreign_restore(root, called, paths, foreign):
    keep = set()
    for i in foreign:
        path = paths[i]
        try:
            if path[0][0] == "A":
                holder = _outer_resolve(called[path[0][1]], path[1:-1])
            else:
                holder = _outer_resolve(root, path[:-1])
        except Exception:
            continue
        keep.add((id(holder), path[-1][1]))
    for key in [k for k in _FOREIGN_HAD if k not in keep]:
        holder, name, had = _FOREIGN_HAD.pop(key)
        try:
            if had is _ABSENT:
                delattr(holder, name)
            else:
                setattr(holder, name, had)
        except Exception:
            pass


def _foreign_set(holder, step, value):
    # Binds the caller's value where this process's differs, and only then:
    # a library's own object stays the very object it is here.
    now = vars(holder).get(step[1], _ABSENT)
    if now is value or (now is not _ABSENT and _outer_same(now, value)):
        return
    _FOREIGN_HAD.setdefault((id(holder), step[1]), (holder, step[1], now))
    setattr(holder, step[1], value)


def _outer_same(now, was):
    # A binding the run left to an equal copy of what it held: a class of
    # the program unpickled again during the run sets its functions anew,
    # and an equal number may be another object.
    types = _types
    if type(now) is not type(was):
        return False
    if isinstance(now, types.FunctionType):
        return now.__qualname__ == was.__qualname__ and now.__code__ == was.__code__
    if isinstance(now, (int, float, complex, str, bytes, bool)):
        # NaN is itself.
        return now == was or (now != now and was != was)
    return False


def _outer_changes(watched, differs=()):
    # After the run: (index, how, as sent, as left) of each place the run
    # changed: "rebound" when the place holds another object, "changed"
    # when the object's pickled form differs (the order of a dict's keys
    # included); an object that cannot be compared counts as changed, so
    # that the caller decides. `differs`: those whose gradients or hooks,
    # which pickling drops, changed.
    import pickle
    changed = []
    for i, holder, step, obj, seal in watched:
        try:
            now = _outer_step(holder, step)
        except Exception:
            changed.append((i, "gone", None, None, None))
            continue
        if now is not obj and not _outer_same(now, obj):
            changed.append((i, "rebound", None, now, None))
            continue
        if seal is None:
            continue
        if seal and i not in differs:
            try:
                if _outer_digest(obj, False)[0] == seal[0]:
                    continue
            except Exception:
                pass
        before = None
        if seal and seal[1] is not None:
            try:
                before = _outer_load(seal[1])
            except Exception:
                before = None
            if before is not None and _no_real_change(before, obj):
                continue
        # Without the form as sent, its digest: the caller takes the run's
        # object whole only where its own is still what was sent.
        changed.append((i, "changed", before, obj, seal[0] if seal and before is None and seal[2] else None))
    return changed


def _outer_in(func, is_user, is_atom, args, kwargs):
    # (reach, objects) of a call of `func` besides its arguments; the
    # arguments' own objects have their write-back.
    skip = {id(a) for a in args}
    skip.update(id(v) for v in kwargs.values())
    shown, objs = _outer_reach(func, is_user, is_atom, skip, _outer_receiver(func, args))
    # What the program's code that runs there changes is seen there too
    # (observe.py): it needs the names of the program's modules, and the
    # arguments the changed objects are found among here.
    shown.program = _observe_program(is_user)
    shown.call = (args, kwargs)
    return shown, objs


def _outer_receiver(func, args):
    # The class of the instance `func` is called on as a method, or None.
    if not args:
        return None
    qual = getattr(_outer_plain(func), "__qualname__", None)
    if not isinstance(qual, str) or "<" in qual or "." not in qual:
        return None
    owner = qual.split(".")[-2]
    t = type(args[0])
    for k in t.__mro__:
        if k.__name__ == owner:
            return t
    return None


class _OuterWas:
    # What a place held before a rebinding was written back: its undo.
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


class _OuterPlace:
    # A place of the caller's that the call rebound, with what it held when
    # the call went out: the write-back binds it to what the call left, as
    # a local run would, unless it was rebound here meanwhile.
    __slots__ = ("holder", "step", "was")

    def __init__(self, holder, step, was):
        self.holder = holder
        self.step = step
        self.was = was

    def __deepcopy__(self, memo):
        return _OuterWas(_outer_step(self.holder, self.step))


def _outer_rebind(place, value, sent=None):
    # _ABSENT stands for no value: an attribute created or deleted.
    if isinstance(value, _OuterWas):
        _outer_put(place.holder, place.step, value.value)
        return
    try:
        now = _outer_step(place.holder, place.step)
    except (KeyError, AttributeError):
        now = _ABSENT
    if now is not place.was:
        raise RuntimeError("a place the call rebound was rebound here meanwhile")
    _outer_put(place.holder, place.step, value)


def _outer_put(holder, step, value):
    if value is not _ABSENT:
        _outer_set(holder, step, value)
    elif step[1] in vars(holder):
        delattr(holder, step[1])


def _outer_back(back, func, shown, objs, ship=None):
    # Here: (local, as sent, as left) of each place the run changed, for the
    # write-back; a rebound place stands as an _OuterPlace. None when
    # nothing changed.
    data = back.get("outer") if isinstance(back, dict) else None
    if data is None:
        return _observe_back(back, None)
    import pickle
    changed = pickle.loads(data)
    if not changed:
        return _observe_back(back, None)
    if ship is not None and "whole" in ship:
        # Gradients and hooks travel beside the objects.
        _whole_outer_back(ship, back, [(c[0], c[2], c[3]) for c in changed if c[1] == "changed"])
    entries = shown.entries()
    out = []
    for i, how, before, after, *sent in changed:
        if how == "changed":
            if before is None and sent and sent[0] is not None:
                _outer_still_sent(objs[i], sent[0])
            out.append((objs[i], before, after))
            continue
        if how != "rebound":
            raise RuntimeError("a place the call reached was removed")
        holder, step = entries[i][1][0], entries[i][1][1]
        out.append((_OuterPlace(holder, step, objs[i]), None, after))
    return _observe_back(back, out)


def _outer_still_sent(local, digest):
    # The run changed an object that went without its form as sent (a large
    # array): taken whole, it would drop what was changed here meanwhile (by
    # the program, or by another call's write-back), so the result is
    # refused unless the caller's object is still what was sent.
    try:
        same = _outer_digest(local, False)[0] == digest
    except Exception:
        same = False
    if not same:
        sys = _sys
        raise sys.modules["kestrin.overflow"]._SubmitError(
            "an object the call changed was changed here while the call was out")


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
    # What the run left in a library's tables is loaded first: what it
    # names that cannot be found here fails the call before anything of it
    # is applied.
    _lib_tables_loaded(back)
    sent, left = ship["state"], back["state"]
    drew = [k for k in _GENERATORS if k in left and k in sent and not _ambient_same(sent[k], left[k])]
    if not drew:
        return False
    now = _ambient_read(ship["loaded"])
    return any(k not in now or not _ambient_same(now[k], sent[k]) for k in drew)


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
    sys = _sys
    types = _types

    def named(o, by_value):
        mod = getattr(o, "__module__", None)
        qual = getattr(o, "__qualname__", None)
        if not isinstance(mod, str) or not isinstance(qual, str) or mod == "builtins":
            return None
        if not all(part.isidentifier() for part in qual.split(".")):
            return None
        found = sys.modules.get(mod)
        try:
            for part in qual.split("."):
                found = getattr(found, part)
        except Exception:
            found = None
        if found is o and mod not in by_value:
            return None
        if type(found) is types.MethodType and found.__func__ is o:
            # The function of a class's classmethod: its name reads as the
            # method bound to the class, whose function it is.
            qual += ".__func__"
        return mod, qual

    class Out(cloudpickle.Pickler):
        def reducer_override(self, o):
            if isinstance(o, type) or type(o) is types.FunctionType:
                ref = named(o, self.by_value)
                if ref is not None:
                    return (functools.reduce, (getattr, ref[1].split("."), _Compiled(ref[0])))
            return super().reducer_override(o)

    return Out


def _outer_report(back, watched, differs=()):
    # What goes back beside the context: the reachable objects the run
    # changed.
    if watched:
        changed = _outer_changes(watched, differs)
        if changed:
            back["outer"] = _by_name(changed)
        _whole_keep(back, changed)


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
    types = _types
    import cloudpickle
    kept = []
    # kestrin's own wrappers of the program's functions are functions of
    # the program too.
    wrappers = tuple(_wrapper_fields())

    def special(t, name):
        # A special method as the class defines it in Python, read from the
        # classes' own dictionaries: asking an instance could run the
        # program's __getattr__. A built-in type's own (a slot wrapper) runs
        # no code of the program's and counts as none.
        for k in t.__mro__:
            v = vars(k).get(name)
            if v is not None:
                return None if type(v) is types.WrapperDescriptorType else v
        return None

    asks = []

    class Out(cloudpickle.Pickler):
        def persistent_id(self, o):
            t = type(o)
            if t is types.FunctionType or t in wrappers or issubclass(t, type):
                kept.append(o)
                return len(kept) - 1
            return None

        def reducer_override(self, o):
            # Loading an instance whose class has no __setstate__ asks the
            # instance for one; a class that answers attribute reads itself
            # then runs its code, whose answer is not known without running
            # it here.
            t = type(o)
            if special(t, "__setstate__") is None and (
                    special(t, "__getattr__") is not None or special(t, "__getattribute__") is not None):
                asks.append(t)
            return super().reducer_override(o)

    class In(pickle.Unpickler):
        def persistent_load(self, pid):
            return kept[pid]

    for obj in objs:
        if _displaced(obj):
            continue  # not sent
        try:
            buf = io.BytesIO()
            Out(buf, protocol=5).dump(obj)
            if asks:
                return False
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
    # A class that pickles itself decides what its state is: an attribute
    # its loading sets anew (a cache reset to None) is no loss, unless it
    # stands over the class's own (a method patched on the instance).
    own_pickling = any(n in vars(c) for c in t.__mro__ if c is not object
                       for n in ("__getstate__", "__setstate__", "__reduce__", "__reduce_ex__"))
    for k, v in own.items():
        shadows = any(k in vars(c) for c in t.__mro__)
        if k in copied:
            w = copied[k]
            if own_pickling and not shadows and type(w) is not type(v):
                continue
            if not _overrides_kept(v, w, depth - 1, seen):
                return False
        elif shadows:
            return False
    return True
