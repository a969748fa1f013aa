# What an offloaded call carries, judged as the call pickles it. Compiled
# here only (monitor/carry.cpp); it never travels.
#
# cloudpickle sends the main script's classes and functions by value, so
# they load where the call runs although that process has another
# `__main__`. What an object's own __getstate__ or __reduce__ returns may
# hold more than objects: bytes it pickled itself with the standard pickler
# (a member kept as `pickle.dumps(self.member)`, a model saved into a
# buffer), which name the script's classes by reference. Loading those
# bytes where the call runs fails ("Can't get attribute ... on <module
# '__main__'>"), after the call went out. The pickled form is read for such
# references before the call goes, opcode by opcode, in every pickle it
# holds as bytes; nothing of it is loaded here (loading runs the objects'
# own code, which may act on this process).

import re as _re

# A reference by name to the script, as the pickle protocols write one:
# GLOBAL and INST (protocols 0 to 3), and the module's name pushed for
# STACK_GLOBAL (protocols 4 and 5, short or long text). Used only on bytes
# that hold a pickle somewhere inside rather than at their start (an
# uncompressed archive member, say), which cannot be read opcode by opcode.
_MAIN_BY_NAME = _re.compile(rb"c__main__\n|i__main__\n|\x8c\x08__main__|X\x08\x00\x00\x00__main__")

_TEXT = frozenset(("STRING", "BINSTRING", "SHORT_BINSTRING", "UNICODE", "SHORT_BINUNICODE", "BINUNICODE",
                   "BINUNICODE8"))
_BYTES = frozenset(("BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "BYTEARRAY8"))
_SILENT = frozenset(("PROTO", "FRAME", "STOP", "MEMOIZE", "PUT", "BINPUT", "LONG_BINPUT"))

# How deep pickles inside pickles are read.
_NESTED = 8


class _Form:
    # The pickled form as it is written, kept only when it names the
    # script at all (in a by-value class, or in a reference).
    __slots__ = ("parts", "named")

    def __init__(self):
        self.parts = []
        self.named = False

    def write(self, data):
        self.parts.append(data)
        if not self.named and b"__main__" in data:
            self.named = True
        return len(data)


def _out_of_band(buffer):
    # Array and tensor data is not part of what names anything: it is not
    # written (nor copied) at all.
    return False


def _carry_loads_there(obj):
    # Whether `obj`, pickled as the call pickles it, loads where the call
    # runs as far as what it names goes: False when it names the main
    # script's classes or functions by reference. Pickling errors propagate.
    import cloudpickle
    form = _Form()
    cloudpickle.Pickler(form, protocol=5, buffer_callback=_out_of_band).dump(obj)
    if not form.named:
        return True
    return not _names_main(b"".join(form.parts), 0)


def _names_main(data, depth):
    # Whether the pickles in `data` (one after another, as a file may hold
    # them) load a class or function of `__main__` by name, here or in the
    # bytes they hold.
    import io
    f = io.BytesIO(data)
    size = len(data)
    while f.tell() < size:
        start = f.tell()
        try:
            if _names_main_one(f, depth):
                return True
        except Exception:
            # Not a pickle from here on: what it holds is seen by its bytes.
            return _MAIN_BY_NAME.search(data, start) is not None
    return False


def _names_main_one(f, depth):
    import pickletools
    memo = {}
    # The values pushed last (None: not a text). STACK_GLOBAL takes the
    # module and the name pushed just before it; only memo writes, which
    # push nothing, come between.
    last = [None, None]
    for op, arg, _ in pickletools.genops(f):
        name = op.name
        if name in _TEXT:
            last.append(arg)
        elif name in ("GET", "BINGET", "LONG_BINGET"):
            last.append(memo.get(arg))
        elif name == "MEMOIZE":
            memo[len(memo)] = last[-1]
        elif name in ("PUT", "BINPUT", "LONG_BINPUT"):
            memo[arg] = last[-1]
        elif name in ("GLOBAL", "INST"):
            if str(arg).split(" ", 1)[0] == "__main__":
                return True
            last.append(None)
        elif name == "STACK_GLOBAL":
            if last[-2] == "__main__":
                return True
            last.append(None)
        elif name in _BYTES:
            if depth < _NESTED and b"__main__" in arg and _names_main(bytes(arg), depth + 1):
                return True
            last.append(None)
        elif name not in _SILENT:
            last.append(None)
        if len(last) > 8:
            del last[:-2]
    return False


# What the call reads of an object it carries must be in the copy that
# arrives. A class that pickles itself decides what its copy holds: a
# training framework's module leaves out the trainer it is attached to
# (`state["_trainer"] = None`), a cached handle is dropped. A call that
# reads such an attribute (directly, or through a property or a method of
# the object's class that reads it) finds something else where it runs: it
# fails there, or takes another branch. The attributes a call may read of an
# object are the names its code uses (`co_names`), with the code of the
# class's properties and methods those names reach, as far as they go.

_OWN_PICKLING = {}
_READS = {}
_PICKLING_NAMES = ("__getstate__", "__setstate__", "__reduce__", "__reduce_ex__")


def _own_pickling(t):
    # Whether the class decides its pickled state in Python (a special
    # method of its own or of a base class written in Python).
    try:
        return _OWN_PICKLING[t]
    except KeyError:
        pass
    import types
    own = False
    for k in t.__mro__:
        if k is object:
            continue
        for name in _PICKLING_NAMES:
            v = vars(k).get(name)
            if isinstance(v, (types.FunctionType, classmethod, staticmethod)):
                own = True
    if len(_OWN_PICKLING) > 4096:
        _OWN_PICKLING.clear()
    _OWN_PICKLING[t] = own
    return own


def _functions_of(v):
    # The functions a class attribute runs when it is read or called.
    import functools
    import types
    if isinstance(v, (classmethod, staticmethod)):
        v = v.__func__
    if isinstance(v, types.FunctionType):
        return (v,)
    if isinstance(v, property):
        return tuple(f for f in (v.fget, v.fset, v.fdel) if isinstance(f, types.FunctionType))
    if isinstance(v, functools.cached_property) and isinstance(v.func, types.FunctionType):
        return (v.func,)
    return ()


def _walk_class(codes, t, specials=True):
    # (the attribute names code of `codes` may read of an instance of `t`,
    # the functions of the class's that code reaches by those names).
    # `specials`: with what the class's __getattr__ and __getattribute__
    # run, which answer any read.
    key = (codes, t, specials)
    found = _READS.get(key)
    if found is not None:
        return found
    # What answers a name the instance lacks runs at any read.
    starts = [v for k in (t.__mro__ if specials else ()) for v in
              (vars(k).get("__getattr__"), vars(k).get("__getattribute__")) if v is not None]
    found = _walk_names(codes, (t,), starts)
    if len(_READS) > 4096:
        _READS.clear()
    _READS[key] = found
    return found


def _walk_names(codes, types, starts):
    # (the names code of `codes` uses, with those of the functions of the
    # classes `types` that it reaches by them, and (function, whether it
    # takes the instance first) for each function reached). `starts`: what
    # runs without being named.
    import types as _types
    names = set()
    seen = set()
    reached = []
    stack = list(codes)

    def take(v):
        own = not isinstance(v, (classmethod, staticmethod))
        for f in _functions_of(v):
            reached.append((f, own))
            stack.append(f.__code__)

    for v in starts:
        take(v)
    while stack:
        code = stack.pop()
        if code in seen:
            continue
        seen.add(code)
        for c in code.co_consts:
            if isinstance(c, _types.CodeType):
                stack.append(c)
        for name in code.co_names:
            if name in names:
                continue
            names.add(name)
            for t in types:
                v = _lookup(t, name)
                if v is not None:
                    take(v)
    return frozenset(names), tuple(reached)


def _reads_of(codes, t):
    # The attribute names code of `codes` may read of an instance of `t`.
    return _walk_class(codes, t)[0]


def _copied_state(obj):
    # The state `obj` pickles, as a dictionary, or None when its reduction
    # is not the common one (a constructor and a state to set).
    try:
        rv = obj.__reduce_ex__(5)
    except Exception:
        return None
    if not isinstance(rv, tuple) or len(rv) < 3:
        return None
    state = rv[2]
    if isinstance(state, tuple) and len(state) == 2:
        state = state[0]
    return state if isinstance(state, dict) else None


def _loaded_dict(obj):
    # The instance dictionary of a copy of `obj` made as the call's pickler
    # makes it and loaded here; functions and classes stay themselves.
    import io
    import pickle
    import types
    import cloudpickle
    kept = []

    class Out(cloudpickle.Pickler):
        def persistent_id(self, o):
            t = type(o)
            if t is types.FunctionType or issubclass(t, type):
                kept.append(o)
                return len(kept) - 1
            return None

    class In(pickle.Unpickler):
        def persistent_load(self, pid):
            return kept[pid]

    buf = io.BytesIO()
    Out(buf, protocol=5).dump(obj)
    buf.seek(0)
    copy = In(buf).load()
    d = object.__getattribute__(copy, "__dict__")
    return d if type(d) is dict else None


def _lost_read(codes, values):
    # (the object's class name, the attribute) for the first value whose
    # copy leaves out, or sets otherwise, an attribute the call reads;
    # None when there is none.
    for v in values:
        t = type(v)
        if not _own_pickling(t):
            continue
        try:
            own = object.__getattribute__(v, "__dict__")
        except Exception:
            continue
        if type(own) is not dict:
            continue
        wanted = _reads_of(codes, t).intersection(own)
        if not wanted:
            continue
        # Judged once per class and function: pickling may be costly (a
        # model that saves itself into bytes). An attribute that is None
        # here cannot be told from one the copy resets to None, so the
        # verdict is kept apart for the attributes that are None now (a
        # module not attached to its trainer yet).
        key = (codes, t, frozenset(n for n in wanted if own[n] is None))
        try:
            found = _LOST[key]
        except KeyError:
            found = _LOST[key] = _lost_now(v, t, own, wanted)
            if len(_LOST) > 4096:
                _LOST.clear()
        if found is not None:
            return found
    return None


_LOST = {}


def _lost_now(v, t, own, wanted):
    state = _copied_state(v)
    if state is None:
        return None
    # A name that stands over the class's own (a method patched on the
    # instance: a scheduler's wrap of an optimizer's step) is carried, or
    # judged, where the copy is made and loaded.
    mro = t.__mro__
    lost = [n for n in wanted if (n not in state or type(state[n]) is not type(own[n]))
            and not any(n in vars(k) for k in mro)]
    if not lost:
        return None
    # Loading may put back what the state left out (a __setstate__ that
    # makes a lock anew): the copy itself answers.
    try:
        copied = _loaded_dict(v)
    except Exception:
        return None
    if copied is None:
        return None
    for n in sorted(lost):
        if n not in copied or type(copied[n]) is not type(own[n]):
            return t.__qualname__, n
    return None


# An argument that has no copier is compared as it comes back: a change the
# call made to it cannot be written back, and the whole run is refused after
# it ran. A method of its class that stores into the object (an attribute,
# or an item of what an attribute holds: a trial recording what the
# objective suggests and reports) changes it wherever it runs; when the call
# reaches such a method by the names its code uses, it stays here.

_CHANGES = {}


def _changing_method(codes, values, self_mutates):
    # (the class name, the method) of the first of `values` whose class's
    # methods that code of `codes` reaches store into the object; None when
    # none does.
    for v in values:
        t = type(v)
        key = (codes, t)
        try:
            found = _CHANGES[key]
        except KeyError:
            found = _CHANGES[key] = _changing_now(codes, t, self_mutates)
            if len(_CHANGES) > 4096:
                _CHANGES.clear()
        if found is not None:
            return found
    return None


def _changing_now(codes, t, self_mutates):
    import inspect
    # The methods the call's code names, and those they name in turn; what
    # a class does to answer a read (its __getattr__) is no change the
    # call asks for.
    for f, own in _walk_class(codes, t, False)[1]:
        if not own:
            continue
        try:
            src = inspect.getsource(f)
        except (OSError, TypeError):
            continue
        if self_mutates(src):
            return t.__qualname__, f.__name__
    return None


# A file a call writes where it runs cannot come back. A call stays here
# before it goes when code it reaches writes by a path that comes from what
# it carries: an attribute of a carried object, or an item of a carried
# dictionary, that holds a text or an os.PathLike (a checkpoint callback's
# folder, a logger's bare file name, a name in a data frame's attrs), or an
# argument of the call that does. Code that only reads by such a path, or
# writes to a path it makes itself (a buffer, a temporary file), does not
# keep it here.
#
# The code reached is the call's own, the methods of the classes it carries
# that the code calls by name (a trainer calling `cb.on_epoch_end(self)` on
# its callbacks), their properties, the functions they call by a global
# name, and what those reach in turn. Each function is summed up as the
# labels (an attribute's name, a constant key, or a parameter) whose value
# flows into the path of a write it makes, directly or through the
# functions it calls, and the labels its return value comes from; the
# summaries are solved together to a fixed point. A reach larger than the
# walk takes is left to the run, where such a write is stopped.

# Special methods the call runs by syntax (`cb(...)`, `with`, `for`, `[]`),
# not by name; those that make, copy or pickle an object are not the call's.
_NOT_CALLED = frozenset(("__init__", "__new__", "__init_subclass__", "__class_getitem__", "__getstate__",
                         "__setstate__", "__reduce__", "__reduce_ex__", "__copy__", "__deepcopy__", "__del__"))

# How many functions the walk reads before it leaves the decision to the run.
_FLOW_CAP = 1500

_FLOWS = {}
_SHAPES = {}
_UNDECIDED = object()


def _lookup(t, name):
    for k in t.__mro__:
        if k is object:
            return None
        v = vars(k).get(name)
        if v is not None:
            return v
    return None


def _path_writer(codes, types, paths, tokens, func, args, kwargs):
    # (what holds the path, the function that writes by it, the path) for
    # the first path the call carries that code it reaches writes by; None
    # when there is none, or when the reach is too large to tell.
    import os
    key = (codes, frozenset(types), tokens)
    found = _FLOWS.get(key)
    if found is None:
        found = _write_labels(codes, tuple(types), tokens)
        if len(_FLOWS) > 4096:
            _FLOWS.clear()
        _FLOWS[key] = found
    if found is _UNDECIDED:
        return None
    named, params = found
    for label, writer in named.items():
        held = paths.get(label)
        if held is not None:
            return held[0] + "." + label, writer, os.fsdecode(os.fspath(held[1]))
    code = getattr(func, "__code__", None)
    if params and codes and codes[0] is code:
        given = dict(zip(code.co_varnames[:code.co_argcount], args))
        given.update(kwargs)
        for name, writer in params.items():
            v = given.get(name)
            if isinstance(v, (str, os.PathLike)):
                return "argument " + name, writer, os.fsdecode(os.fspath(v))
    return None


class _Fn:
    # One function as the walk meets it: its code, the globals its names are
    # looked up in, and (once read) its definition's syntax and parameters.
    __slots__ = ("name", "code", "globals", "node", "params", "summary", "callers", "callees")

    def __init__(self, name, code, globals_):
        self.name = name
        self.code = code
        self.globals = globals_
        self.node = None
        self.params = ()
        # ({label: the writing function}, {labels of the return value})
        self.summary = ({}, frozenset())
        self.callers = set()
        self.callees = set()


def _shape(obj):
    # (syntax, parameters) of a function or code object's definition, or
    # None when its source cannot be read.
    import ast
    import inspect
    import linecache
    import textwrap
    code = getattr(obj, "__code__", obj)
    try:
        return _SHAPES[code]
    except KeyError:
        pass
    found = None
    try:
        # The lines of the file as the interpreter keeps them: finding the
        # module that holds the code (inspect.getsource) walks every module
        # loaded.
        lines = linecache.getlines(code.co_filename)
        if not lines:
            lines = linecache.getlines(code.co_filename, getattr(inspect.getmodule(code), "__dict__", None))
        block = inspect.getblock(lines[code.co_firstlineno - 1:])
        tree = ast.parse(textwrap.dedent("".join(block)))
    except Exception:
        tree = None
    if tree is not None:
        want = ast.Lambda if code.co_name == "<lambda>" else (ast.FunctionDef, ast.AsyncFunctionDef)
        for node in ast.walk(tree):
            if isinstance(node, want):
                a = node.args
                params = tuple(x.arg for x in a.posonlyargs + a.args) + tuple(x.arg for x in a.kwonlyargs)
                found = (node, params)
                break
    if len(_SHAPES) > 65536:
        _SHAPES.clear()
    _SHAPES[code] = found
    return found


_IDENT = _re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
_NAMES_OF = {}


def _code_names(code):
    # The names code uses, with those of the code it holds (its nested
    # functions, comprehensions and lambdas).
    import types
    found = _NAMES_OF.get(code)
    if found is None:
        names = set(code.co_names)
        for c in code.co_consts:
            if isinstance(c, types.CodeType):
                names |= _code_names(c)
        found = frozenset(names)
        if len(_NAMES_OF) > 65536:
            _NAMES_OF.clear()
        _NAMES_OF[code] = found
    return found


def _write_labels(codes, types, tokens):
    # ({label: writing function}, {parameter of the first code: writing
    # function}) for what flows into a write's path in code reached from
    # `codes` through the classes `types`; _UNDECIDED past the walk's bound.
    #
    # The reach is walked by the names each code uses (cheap: no source is
    # read); only the functions from which a write can be reached are read
    # and summed up.
    import types as _types

    fns = {}
    order = []
    methods = {}
    properties = {}

    def add(obj, globals_):
        code = getattr(obj, "__code__", obj)
        fn = fns.get(code)
        if fn is None:
            name = getattr(obj, "__qualname__", getattr(code, "co_qualname", code.co_name))
            fn = fns[code] = _Fn(name, code, globals_)
            order.append(fn)
        return fn

    def by_name(name):
        # (function, whether it takes the instance first, whether a
        # property runs it) for each function of the carried classes an
        # attribute `name` runs.
        found = methods.get(name)
        if found is None:
            found = []
            seen = set()
            for table in tables:
                v = table.get(name)
                if v is None:
                    continue
                bound = not isinstance(v, staticmethod)
                prop = not isinstance(v, (staticmethod, classmethod, _types.FunctionType))
                for f in _functions_of(v):
                    if f.__code__ not in seen:
                        seen.add(f.__code__)
                        found.append((f, bound, prop))
            methods[name] = found
        return found

    # Each class's attributes as its instances see them, first in the
    # method resolution order first.
    tables = []
    for t in types:
        table = {}
        for k in reversed(t.__mro__):
            if k is not object:
                table.update(vars(k))
        tables.append(table)

    for code in codes:
        add(code, None)
    for t in types:
        for k in t.__mro__:
            if k is object:
                continue
            for name, v in list(vars(k).items()):
                if name[:2] == "__" == name[-2:] and name not in _NOT_CALLED:
                    for g in _functions_of(v):
                        add(g, g.__globals__)
    tops = list(order)

    # What each function may call, by the names it uses.
    i = 0
    while i < len(order):
        if len(order) > _FLOW_CAP:
            return _UNDECIDED
        fn = order[i]
        i += 1
        g = fn.globals
        for name in _code_names(fn.code):
            for f, _, prop in by_name(name):
                c = add(f, f.__globals__)
                fn.callees.add(c)
                c.callers.add(fn)
                if prop:
                    properties.setdefault(name, []).append(c)
            v = g.get(name) if g is not None else None
            if type(v) is _types.FunctionType:
                c = add(v, v.__globals__)
                fn.callees.add(c)
                c.callers.add(fn)

    # The functions that write themselves, told first by the names their
    # code uses (every name of a fragment, or `open`), then by their source.
    marks = [frozenset(_IDENT.findall(tok)) for tok in tokens]
    marks = [m for m in marks if m] + [frozenset(("open",))]
    relevant = set()
    stack = []
    for fn in order:
        names = _code_names(fn.code)
        if not any(m <= names for m in marks):
            continue
        if _own_writes(fn, tokens):
            relevant.add(fn)
            stack.append(fn)
    # ... and those from which such a function is reached.
    while stack:
        fn = stack.pop()
        for c in fn.callers:
            if c not in relevant:
                relevant.add(c)
                stack.append(c)
    if not relevant:
        return {}, {}
    ready = [fn for fn in order if fn in relevant and _read(fn)]

    flow = _Flow(tokens, by_name, properties, add)
    pending = list(ready)
    queued = set(ready)
    steps = 0
    while pending:
        steps += 1
        if steps > 50 * len(ready) + 100:
            return _UNDECIDED
        fn = pending.pop()
        queued.discard(fn)
        summary = flow.summarise(fn, relevant)
        if summary != fn.summary:
            fn.summary = summary
            for c in fn.callers:
                if c in relevant and c not in queued and c.node is not None:
                    queued.add(c)
                    pending.append(c)

    named = {}
    params = {}
    for n, fn in enumerate(tops):
        for label, writer in fn.summary[0].items():
            if isinstance(label, str):
                named.setdefault(label, writer)
            elif n == 0:
                params.setdefault(label[1], writer)
    return named, params


def _read(fn):
    shape = _shape(fn.code)
    if shape is None:
        return False
    fn.node, fn.params = shape
    return True


_OWN_WRITES = {}


def _own_writes(fn, tokens):
    import ast
    key = (fn.code, tokens)
    found = _OWN_WRITES.get(key)
    if found is None:
        shape = _shape(fn.code)
        found = shape is not None and any(isinstance(n, ast.Call) and _writes_by_path(n, tokens)
                                          for n in _body_nodes(shape[0]))
        if len(_OWN_WRITES) > 65536:
            _OWN_WRITES.clear()
        _OWN_WRITES[key] = found
    return found


class _Flow:
    # Sums up one function at a time: the labels (an attribute's name, a
    # constant key, or ("p", a parameter)) whose value flows into the path
    # of a write it makes or makes through the functions it calls, and the
    # labels of what it returns.

    def __init__(self, tokens, by_name, properties, add):
        self.tokens = tokens
        self.by_name = by_name
        self.properties = properties
        self.add = add
        self.prop_returns = {}

    def callees(self, fn, call, relevant):
        # (callee, whether it takes the receiver first) of a call, among
        # the functions read that reach a write.
        import ast
        import types
        f = call.func
        out = []
        if isinstance(f, ast.Attribute):
            for g, bound, prop in self.by_name(f.attr):
                if not prop:
                    c = self.add(g, g.__globals__)
                    if c in relevant and c.node is not None:
                        out.append((c, bound))
        elif isinstance(f, ast.Name) and fn.globals is not None and f.id not in fn.params:
            g = fn.globals.get(f.id)
            if type(g) is types.FunctionType:
                c = self.add(g, g.__globals__)
                if c in relevant and c.node is not None:
                    out.append((c, False))
        return out

    def property_returns(self, name):
        # The labels a property's value comes from, read from its getter's
        # return statements (what it calls passes on what it is given).
        import ast
        found = self.prop_returns.get(name)
        if found is not None:
            return found
        self.prop_returns[name] = frozenset()  # while being read
        got = set()
        for c in self.properties.get(name, ()):
            shape = _shape(c.code)
            if shape is None:
                continue
            env = {p: {("p", p)} for p in shape[1]}
            lab = self.labeller(env, {})
            for node in _body_nodes(shape[0]):
                if isinstance(node, ast.Return) and node.value is not None:
                    got |= {x for x in lab(node.value) if isinstance(x, str)}
        found = self.prop_returns[name] = frozenset(got)
        return found

    def labeller(self, env, resolved):
        import ast

        def lab(e):
            if isinstance(e, ast.Name):
                return env.get(e.id, set())
            if isinstance(e, ast.Constant):
                return set()
            if isinstance(e, ast.Attribute):
                got = lab(e.value) | {e.attr}
                if e.attr in self.properties:
                    got |= self.property_returns(e.attr)
                return got
            if isinstance(e, ast.Subscript):
                got = lab(e.value) | lab(e.slice)
                if isinstance(e.slice, ast.Constant) and isinstance(e.slice.value, str):
                    got.add(e.slice.value)
                return got
            got = set()
            if isinstance(e, ast.Call):
                for callee, bound in resolved.get(id(e), ()):
                    got |= {x for x in callee.summary[1] if isinstance(x, str)}
            for child in ast.iter_child_nodes(e):
                if isinstance(child, ast.expr):
                    got |= lab(child)
                elif isinstance(child, ast.keyword):
                    got |= lab(child.value)
                elif isinstance(child, ast.comprehension):
                    got |= lab(child.iter)
            return got

        return lab

    def summarise(self, fn, relevant):
        import ast
        env = {p: {("p", p)} for p in fn.params}
        resolved = {}
        for node in _body_nodes(fn.node):
            if isinstance(node, ast.Call):
                found = self.callees(fn, node, relevant)
                if found:
                    resolved[id(node)] = found
        lab = self.labeller(env, resolved)

        # What each local name may hold, to a fixed point.
        stores = []
        for node in _body_nodes(fn.node):
            if isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign, ast.NamedExpr)):
                if node.value is not None:
                    targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                    stores.extend((t, node.value) for t in targets)
            elif isinstance(node, (ast.For, ast.AsyncFor, ast.comprehension)):
                stores.append((node.target, node.iter))
            elif isinstance(node, (ast.With, ast.AsyncWith)):
                stores.extend((item.optional_vars, item.context_expr) for item in node.items if item.optional_vars)
        changed = bool(stores)
        while changed:
            changed = False
            for target, value in stores:
                got = None
                for t in ast.walk(target):
                    if isinstance(t, ast.Name):
                        if got is None:
                            got = lab(value)
                        have = env.setdefault(t.id, set())
                        if not got <= have:
                            have |= got
                            changed = True

        def bound_args(callee, bound, call):
            params = callee.params[1:] if bound else callee.params
            given = {}
            for p, a in zip(params, call.args):
                if not isinstance(a, ast.Starred):
                    given[p] = a
            for k in call.keywords:
                if k.arg is not None:
                    given[k.arg] = k.value
            return given

        writes = {}
        returns = set()
        for node in _body_nodes(fn.node):
            if isinstance(node, ast.Return) and node.value is not None:
                returns |= lab(node.value)
            if not isinstance(node, ast.Call):
                continue
            if _writes_by_path(node, self.tokens):
                target = set()
                for a in node.args:
                    target |= lab(a)
                for k in node.keywords:
                    target |= lab(k.value)
                if isinstance(node.func, ast.Attribute):
                    target |= lab(node.func.value)
                for label in target:
                    writes.setdefault(label, fn.name)
            for callee, bound in resolved.get(id(node), ()):
                inner = callee.summary[0]
                if not inner:
                    continue
                given = None
                for label, writer in inner.items():
                    if isinstance(label, str):
                        writes.setdefault(label, writer)
                        continue
                    if given is None:
                        given = bound_args(callee, bound, node)
                    a = given.get(label[1])
                    if a is not None:
                        for got in lab(a):
                            writes.setdefault(got, writer)
        if isinstance(fn.node, ast.Lambda):
            returns |= lab(fn.node.body)
        return writes, frozenset(returns)


def _body_nodes(node):
    import ast
    body = node.body if isinstance(node.body, list) else [node.body]
    for stmt in body:
        yield from ast.walk(stmt)


def _writes_by_path(node, tokens):
    # A call that writes by a path it is given, as written: its callee holds
    # a side-effect fragment (`np.save(`, `os.makedirs(`, `.to_csv(`), or it
    # opens for writing (a mode with w, a, x or +; flags that write).
    import ast
    try:
        callee = ast.unparse(node.func) + "("
    except Exception:
        return False
    if any(tok in callee for tok in tokens):
        return True
    last = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", None)
    return last == "open" and _opens_for_writing(node)


_MODE = _re.compile(r"[rwxabtU+]+")
_WRITE_FLAGS = frozenset(("O_WRONLY", "O_RDWR", "O_APPEND", "O_CREAT", "O_TRUNC"))


def _opens_for_writing(node):
    import ast
    import itertools
    # open(path, mode) names the path first; path.open(mode) does not.
    positional = node.args[1:] if isinstance(node.func, ast.Name) else node.args
    given = itertools.chain(positional, (k.value for k in node.keywords if k.arg in ("mode", "flags")))
    for v in given:
        if isinstance(v, ast.Constant) and isinstance(v.value, str) and _MODE.fullmatch(v.value):
            if any(c in v.value for c in "wax+"):
                return True
        elif any(isinstance(n, ast.Attribute) and n.attr in _WRITE_FLAGS or isinstance(n, ast.Name) and n.id in
                 _WRITE_FLAGS for n in ast.walk(v)):
            return True
    return False
