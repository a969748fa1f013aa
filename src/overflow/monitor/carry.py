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


# A file a call writes where it runs cannot come back: an object the call
# carries that holds a path (a checkpoint callback's folder, a logger's
# file) and whose class writes by path, in a method the call reaches by the
# names its code uses, keeps the call here before it goes. The names are
# followed through the methods of every class the call carries (a training
# loop's `cb.on_epoch_end(...)`, a trainer's fit calling its callbacks),
# and a method through the functions of its own module it calls.

# Special methods the call runs by syntax (`cb(...)`, `with`, `for`, `[]`),
# not by name; those that make, copy or pickle an object are not the call's.
_NOT_CALLED = frozenset(("__init__", "__new__", "__init_subclass__", "__class_getitem__", "__getstate__",
                         "__setstate__", "__reduce__", "__reduce_ex__", "__copy__", "__deepcopy__", "__del__"))

_NAMES = {}
_PATH_WRITERS = {}
_WRITES = {}


def _lookup(t, name):
    for k in t.__mro__:
        if k is object:
            return None
        v = vars(k).get(name)
        if v is not None:
            return v
    return None


def _names_reached(codes, types):
    # The names code of `codes` uses, with those of the methods of `types`
    # it reaches by them, and of their special methods.
    key = (codes, types)
    found = _NAMES.get(key)
    if found is not None:
        return found
    starts = [v for t in types for k in t.__mro__ if k is not object for name, v in list(vars(k).items())
              if name[:2] == "__" == name[-2:] and name not in _NOT_CALLED]
    found = _walk_names(codes, types, starts)[0]
    if len(_NAMES) > 4096:
        _NAMES.clear()
    _NAMES[key] = found
    return found


def _path_writer(codes, types, holders, tokens):
    # (class name, method name, the path it holds) of the first of
    # `holders` (objects holding a path) whose class writes by path in a
    # method reached from code of `codes` through the classes `types`; None
    # when none does.
    types = frozenset(types)
    names = _names_reached(codes, types)
    for h in holders:
        t = type(h)
        key = (codes, types, t, tokens)
        try:
            found = _PATH_WRITERS[key]
        except KeyError:
            found = _PATH_WRITERS[key] = _writing_method(t, names, tokens)
            if len(_PATH_WRITERS) > 4096:
                _PATH_WRITERS.clear()
        if found is not None:
            return t.__qualname__, found, _held_path(h)
    return None


def _writing_method(t, names, tokens):
    seen = set()
    wanted = set(names)
    for k in t.__mro__:
        if k is object:
            continue
        wanted.update(n for n in vars(k) if n[:2] == "__" == n[-2:] and n not in _NOT_CALLED)
    for name in sorted(wanted):
        for f in _functions_of(_lookup(t, name)):
            if _writes(f, tokens, seen):
                return f.__name__
    return None


def _writes(f, tokens, seen):
    # Whether function `f`, or a function of its own module it calls by a
    # global name, writes by path.
    import types
    code = f.__code__
    if code in seen:
        return False
    seen.add(code)
    key = (code, tokens)
    own = _WRITES.get(key)
    if own is None:
        own = _WRITES[key] = _writes_own(f, tokens)
        if len(_WRITES) > 65536:
            _WRITES.clear()
    if own:
        return True
    g = getattr(f, "__globals__", None)
    if type(g) is not dict:
        return False
    stack = [code]
    while stack:
        c = stack.pop()
        for k in c.co_consts:
            if isinstance(k, types.CodeType):
                stack.append(k)
        for name in c.co_names:
            v = g.get(name)
            if type(v) is types.FunctionType and v.__module__ == f.__module__ and _writes(v, tokens, seen):
                return True
    return False


_MODE = _re.compile(r"[rwxabtU+]+")
_WRITE_FLAGS = frozenset(("O_WRONLY", "O_RDWR", "O_APPEND", "O_CREAT", "O_TRUNC"))


def _writes_own(f, tokens):
    # The calls the function's code makes, as written: a call whose callee
    # holds a side-effect fragment (`np.save(`, `os.makedirs(`, `.to_csv(`),
    # or an `open` for writing (a mode with w, a, x or +; flags that write).
    # Strings and comments are not calls.
    import ast
    import inspect
    import textwrap
    try:
        tree = ast.parse(textwrap.dedent(inspect.getsource(f)))
    except Exception:
        return False
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call):
            continue
        try:
            callee = ast.unparse(node.func) + "("
        except Exception:
            continue
        if any(tok in callee for tok in tokens):
            return True
        last = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", None)
        if last == "open" and _opens_for_writing(node):
            return True
    return False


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


def _held_path(h):
    import os
    try:
        d = object.__getattribute__(h, "__dict__")
    except Exception:
        return None
    for v in list(d.values()) if type(d) is dict else ():
        if isinstance(v, os.PathLike) or isinstance(v, (str, bytes)) and _is_path_text(v):
            return os.fsdecode(v) if not isinstance(v, os.PathLike) else os.fspath(v)
    return None


def _is_path_text(v):
    return (b"/" if isinstance(v, bytes) else "/") in v
