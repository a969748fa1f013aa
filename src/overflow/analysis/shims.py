# Functions that run where the call runs. kestrin.overflow compiles this file
# at import in a namespace of its own and takes the factories and _identity
# as its attributes; nothing else here is an attribute of the module, so
# cloudpickle finds none of it by name and ships what a shim uses by value.
# They use only their arguments (and the executing interpreter's module
# table), never module state of ours, so the executing side needs no kestrin
# installed.


# Bound once: an import statement in a function runs the import machinery
# at every call.
_sys = __import__("sys")
_types = __import__("types")


def _identity_factory():
    def identity(func):
        return func
    return identity


_identity = _identity_factory()


def _run_call(f, a, k, grad):
    # The user's call, made under the caller's grad mode when the factory was
    # given one (`grad`, True or False): a call made under no_grad must not
    # build a graph where it runs. torch is imported here only to turn grad
    # off.
    if grad is None:
        return f(*a, **k)
    sys = _sys
    gm = sys.modules.get("torch")
    if gm is None and not grad:
        try:
            import torch as gm
        except ImportError:
            gm = None
    if gm is None:
        return f(*a, **k)
    with gm.set_grad_enabled(grad):
        return f(*a, **k)


def _interruptible(f, a, k, grad, mark):
    # What the caller's signal handler raised, handed to the call (raised
    # here by the service while it ran: its cleanup code ran), ends the run
    # as it would have ended it there; given `mark`, what it changed so far
    # goes back all the same, with how the run ended, which the caller
    # raises once that is applied. A run that received such an exception
    # ends so whatever it then raised.
    if mark is None:
        return _run_call(f, a, k, grad)
    try:
        return _run_call(f, a, k, grad)
    except BaseException as exc:
        # The envelope's gate, on the function it hands, counts what the
        # user's code received.
        gate = getattr(f, "_gate", None)
        if (gate is not None and gate.received) or isinstance(exc, KeyboardInterrupt):
            return (mark, "raised", gate.token(exc) if gate is not None else exc)
        raise


def _mark_result(result, a, k, mark):
    # Given `mark` (a token of the caller's), the shim says "the result is
    # argument i" (or keyword k, or the receiver, which is argument 0)
    # instead of sending that object back a second time, so the caller can
    # hand back its own object.
    if mark is not None:
        for i, x in enumerate(a):
            if result is x:
                return (mark, "arg", i)
        for n, x in k.items():
            if result is x:
                return (mark, "kw", n)
    return result


def _check_graph(back):
    # A tensor that requires grad and is not a leaf is only worth anything
    # with its autograd graph, which cannot cross processes: pickled, it
    # arrives as a new leaf, and a backward through it reaches none of the
    # caller's parameters. When what goes back holds one (walked like the CPU
    # conversion walks it; for a capture, the arguments too: they arrived as
    # leaves, so a graph in them is one the run made, which a write-back
    # would drop), the run fails with an error named like the client's own
    # serialisation failure, so the caller runs the call locally and does not
    # send that function again. Runs before the CPU conversion, which would
    # detach a CUDA tensor silently.
    sys = _sys
    gt = sys.modules.get("torch")
    if gt is None:
        return
    walked = set()

    def needs_graph(o):
        try:
            if isinstance(o, gt.Tensor):
                return bool(o.requires_grad) and not o.is_leaf
        except Exception:
            return False
        if isinstance(o, (list, tuple, dict)):
            if id(o) in walked:
                return False
            walked.add(id(o))
            for x in (o.values() if isinstance(o, dict) else o):
                if needs_graph(x):
                    return True
        return False

    if needs_graph(back):
        class SerializationError(Exception):
            pass

        raise SerializationError(
            "the result holds a tensor that needs its autograd graph "
            "(it requires grad and is not a leaf); the graph cannot travel back"
        )


def _to_cpu(o, t):
    # The CPU conversion of the sanitising shims, made after the user's
    # function returned: torch (`t`) is taken only from the executing
    # interpreter's module table, never imported.
    try:
        if t is not None:
            if isinstance(o, t.Tensor) and o.is_cuda:
                return o.detach().cpu()
            if isinstance(o, t.nn.Module):
                return o.cpu()
    except Exception:
        return o
    # A container is made anew only when something in it moved: the one
    # the run left is what else it holds shares (a hook's closure, an
    # attribute), and it keeps its own type.
    if isinstance(o, (list, tuple)):
        items = [_to_cpu(x, t) for x in o]
        if all(a is b for a, b in zip(items, o)):
            return o
        return items if isinstance(o, list) else tuple(items)
    if isinstance(o, dict):
        items = {key: _to_cpu(v, t) for key, v in o.items()}
        if all(items[key] is v for key, v in o.items()):
            return o
        return items
    return o


def _resolve(mod, qual):
    sys = _sys
    obj = sys.modules[mod]
    for part in qual.split("."):
        obj = getattr(obj, part)
    return obj


def _restore(data, buffers=None):
    import io
    u = _Loading(io.BytesIO(data), buffers=buffers)
    return _loaded_here(u, u.load)


def _loaded_here(u, load):
    # load() where the caller loads what came back through the unpickler
    # `u`: with the program's global generators kept as they were, as
    # kestrin.overflow keeps them. Where the call runs there are none to
    # keep.
    kept = getattr(_sys.modules.get("kestrin.overflow"), "_loaded_here", None)
    if kept is None:
        return load()
    return kept(load, u)


class _Loading(__import__("pickle").Unpickler):
    # Calls `drawing()` once, before the load first hands what it read to
    # code that might draw from the program's global generators (a
    # library's reducer that builds a model's layers before their saved
    # weights replace them): every class or function it finds but those
    # known to build their objects without running any such code. A load
    # of plain values, arrays and tensors never calls it.
    drawing = None

    def find_class(self, module, name):
        found = super().find_class(module, name)
        if self.drawing is not None and not _draws_nothing(module, name, found):
            drawing, self.drawing = self.drawing, None
            drawing()
        return found


# What a reply of plain values, arrays and tensors is loaded with: the
# interpreter's containers and object makers, numpy's and torch's makers of
# arrays, scalars, dtypes and tensors from their data. None of them runs a
# library's code that could draw; whatever else a reply names is taken as
# code that could.
_QUIET_LOADERS = frozenset((
    ("builtins", "list"), ("builtins", "dict"), ("builtins", "set"), ("builtins", "frozenset"),
    ("builtins", "tuple"), ("builtins", "bytearray"), ("builtins", "complex"), ("builtins", "slice"),
    ("builtins", "range"), ("builtins", "object"),
    ("copyreg", "_reconstructor"), ("copyreg", "__newobj__"), ("copyreg", "__newobj_ex__"),
    ("collections", "OrderedDict"),
    ("numpy", "dtype"), ("numpy", "ndarray"), ("numpy._core.numeric", "_frombuffer"),
    ("numpy._core.multiarray", "_reconstruct"), ("numpy._core.multiarray", "scalar"),
    ("numpy.core.numeric", "_frombuffer"), ("numpy.core.multiarray", "_reconstruct"),
    ("numpy.core.multiarray", "scalar"),
    ("torch._utils", "_rebuild_tensor_v2"), ("torch._utils", "_rebuild_parameter"),
    ("torch.storage", "_load_from_bytes"),
))


def _draws_nothing(module, name, found):
    # Whether `found`, named `module.name` in a reply, is the known maker of
    # that name: one the program bound in its place (a function of its own
    # under numpy's name) names its own module.
    return ((module, name) in _QUIET_LOADERS and getattr(found, "__module__", None) == module
            and getattr(found, "__qualname__", None) == name)


# Everything that travels with a call is known on both sides by its place in
# what was sent: the index the pickler's memo gives it when the call's
# arguments are pickled. The caller and the executing side each pickle what
# they hold of the call (the caller its own objects, the executing side the
# copies it received, before the run) with the same walk, and so number the
# same objects alike; a result that refers to a travelled object then names
# it by that index, and the caller puts its own object there, as the local
# call would have left it. Arrays and tensors end the walk (their data is
# not needed to number them), and so do classes, modules and whatever does
# not pickle: each is numbered all the same.
class _Sink:
    __slots__ = ()
    write = len


# What _travel_watch never keeps: the exact atoms and classes (the walk's
# own stand-ins among them).
_TRAVEL_INERT = frozenset((str, bytes, int, float, complex, bool, type(None), type))


def _travel_kinds():
    # (torch's modules and optimizers, what has no attributes of its own to
    # watch, arrays and tensors, numpy's arrays, torch's modules, torch's
    # optimizers) for the libraries loaded now; kept while they are those
    # and have them all.
    m = _sys.modules
    np, torch = m.get("numpy"), m.get("torch")
    kept = _TRAVEL_KINDS
    if kept and kept[0] is np and kept[1] is torch:
        return kept[2]
    types = _types
    whole = _travel_lib_types("torch", "nn.Module", "optim.Optimizer")
    tensor, numpy = _travel_lib_types("torch", "Tensor"), _travel_lib_types("numpy", "ndarray", "generic")
    ends = (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType, types.MethodType) + tensor + numpy
    nd = numpy[:1] if len(numpy) == 2 else ()
    kinds = (whole, ends, nd + tensor, nd, whole[:1], whole[1:])
    if (torch is None or len(whole) == 2 and tensor) and (np is None or len(numpy) == 2):
        _TRAVEL_KINDS[:] = [np, torch, kinds]
    return kinds


_TRAVEL_KINDS = []


def _travel_lib_types(lib, *names):
    # The classes `names` of a library the program loaded, those it has.
    sys = _sys
    m = sys.modules.get(lib)
    if m is None:
        return ()
    kept = _LIB_TYPES.get((lib, names))
    if kept is not None and kept[0] is m:
        return kept[1]
    found = ()
    for n in names:
        o = m
        for part in n.split("."):
            o = getattr(o, part, None)
        if isinstance(o, type):
            found += (o,)
    # Kept once the library has them all (one still importing may not).
    if len(found) == len(names):
        _LIB_TYPES[(lib, names)] = (m, found)
    return found


_LIB_TYPES = {}


def _travel_walk():
    # The pickler that numbers what travels, made once for each set of
    # libraries loaded.
    m = _sys.modules
    np, torch = m.get("numpy"), m.get("torch")
    kept = _WALK_KEPT.get("walk")
    if kept is not None and kept[0] is np and kept[1] is torch:
        return kept[2]
    types = _types
    arrays = _travel_lib_types("numpy", "ndarray")
    tensors = _travel_lib_types("torch", "Tensor", "UntypedStorage", "storage.TypedStorage")
    leaves = (type, types.ModuleType, types.BuiltinFunctionType, types.CodeType, types.MethodDescriptorType,
              types.WrapperDescriptorType, types.GetSetDescriptorType, types.MemberDescriptorType)
    leaves += arrays + tensors
    walk = _WALKS.get(leaves)
    if walk is None:
        walk = _WALKS[leaves] = _travel_walk_class(leaves)
    # Kept while the libraries loaded are those and have all these classes
    # (one still importing may not).
    if (np is None or arrays) and (torch is None or len(tensors) == 3):
        _WALK_KEPT["walk"] = (np, torch, walk)
    return walk


def _travel_walk_class(leaves):
    import pickle
    types = _types
    function, cell = types.FunctionType, types.CellType
    ordered = __import__("collections").OrderedDict

    class Walk(pickle.Pickler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            # {class: whether its objects are ends}, for objects that name
            # their class as their own (a model's tables are a few classes).
            self.known = {}

        def reducer_override(self, o):
            if o is int:
                return NotImplemented  # the stand-in every other end is made of
            tp = type(o)
            try:
                own = o.__class__ is tp
                end = self.known.get(tp) if own else None
            except Exception:
                own, end = False, None
            if end is None:
                end = isinstance(o, leaves)
                if own:
                    self.known[tp] = end
            if end:
                return (int, ())
            if tp is function:
                # What a function carries of the caller's: its closure and
                # defaults (its globals are the reach's).
                return (int, (), (o.__closure__, o.__defaults__, o.__kwdefaults__))
            if tp is cell:
                try:
                    return (int, (), (o.cell_contents,))
                except ValueError:
                    return (int, ())
            if tp is ordered and not o.__dict__:
                # What its own reduction gives, without asking the copy
                # module for the slots of a class that cannot keep them (it
                # asks at every table: a model has a hundred).
                return (ordered, (), None, None, iter(o.items()))
            try:
                rv = o.__reduce_ex__(5)
            except Exception:
                return (int, ())
            return rv if type(rv) is tuple else (int, ())

    Walk.leaves = leaves
    return Walk


_WALKS = {}


def _travel_map(roots, reach=None):
    # The objects of `roots` in memo order, or None when they cannot be
    # walked. Given `reach` (the function called and the values of the
    # program it reads), (the objects of both, numbered on from those of
    # `roots`, how many are of `roots`): what the call reads travels with
    # it as its arguments do, and a result or a change that refers to it
    # names the caller's own object.
    try:
        w = _travel_walk()(_Sink(), protocol=5, buffer_callback=callable)
        w.dump(roots)
        base = len(w.memo.copy()) if reach is not None else None
        if reach is not None:
            try:
                w.dump(reach)
            except Exception:
                # What the call reads cannot be numbered: the arguments are.
                reach = None
        memo = w.memo.copy()
    except Exception:
        return None
    objs = [None] * len(memo)
    for i, o in memo.values():
        objs[i] = o
    # Texts and bytes keep no identity of their own through pickling (the
    # interpreter hands out one object for each one-character text, say,
    # where the caller may hold several): numbered, they would number the
    # copies otherwise than the caller's objects. Nothing names them back.
    own = [o for o in objs[:base] if type(o) is not str and type(o) is not bytes]
    if base is None:
        return own
    if reach is None:
        return own, len(own)
    return own + [o for o in objs[base:] if type(o) is not str and type(o) is not bytes], len(own)


def _travel_reaches(func, objs):
    # Whether the function called, or the values of the program it reads,
    # hold what a result could refer to (an instance, a list, an array):
    # such a call goes in a shim, which names those back.
    plain = (type, _types.ModuleType, _types.FunctionType, _types.BuiltinFunctionType, str, bytes, int, float,
             complex, bool, type(None))
    for o in objs or ():
        if not isinstance(o, plain):
            return True
    f = getattr(func, "__func__", func)
    if type(f) is not _types.FunctionType:
        return True
    for c in f.__closure__ or ():
        try:
            if not isinstance(c.cell_contents, plain):
                return True
        except ValueError:
            pass
    return any(not isinstance(d, plain) for d in (*(f.__defaults__ or ()), *(f.__kwdefaults__ or {}).values()))


class _Declined(Exception):
    # Where the call runs, before it: what it was sent cannot be written
    # back as the caller means to. The call is not run here.
    pass


def _travel_roots(a, k, roots):
    # {id: names of its attributes} of each argument the travelled restore
    # writes back attribute by attribute (an instance whose pickled state is
    # its dictionary), from the caller's (position or keyword, names).
    found = {}
    for at, keys, own in roots or ():
        try:
            r = a[at] if type(at) is int else k[at]
        except (IndexError, KeyError):
            raise _Declined("an argument to write back is missing")
        found[id(r)] = (keys, own)
    return found


def _travel_watch(objs, a, k, keep=False, roots=None, reach=None):
    # Where the call runs, before it: a shallow copy of each travelled list,
    # dict, set, closure cell and instance dictionary whose changes no copier
    # of the arguments carries back (the arguments, their attributes and
    # torch's modules and optimizers have theirs), however deep it lies; and
    # each such array or tensor, with (given `keep`) what its contents are
    # before the run (_travel_data_before). The caller watches the same
    # ones, without keeping anything of them.
    whole, ends, data, nd, module, optimizer = _travel_kinds()
    inert = _TRAVEL_INERT
    vars_of = _travel_vars
    found = []
    carried = set()
    # An argument written back by this restore is watched as the objects
    # deeper in it are: no copier carries it or what it holds. Where the
    # call runs (`keep`), its copy must have the caller's attributes exactly
    # (its class's __setstate__ may have added or kept others).
    restored = _travel_roots(a, k, roots)
    tables = _travel_module_tables() if module else ()
    # The values of the places the call reads (`reach`: the function and
    # them) come back through the reach's own write-back, which merges a
    # change to an array with what overlapping calls changed in it: as
    # arguments, what the restore carries is what lies deeper.
    read = {id(r) for r in reach[1]} if reach else None
    for r in (*a, *k.values(), *(reach[1] if reach else ())):
        keys = restored.get(id(r))
        if keys is not None:
            d = vars_of(r)
            if keep and set(d) != set(keys[0]):
                raise _Declined("the copy of a %s argument loaded with other attributes than the caller's"
                                % type(r).__name__)
            # The values with a write-back of their own take it.
            carried.update(id(d[key]) for key in keys[1] if key in d)
            continue
        carried.add(id(r))
        # A module, class or function the call reads holds no attributes a
        # copier carries.
        if type(r) not in inert and not (read and isinstance(r, ends) and id(r) in read):
            d = vars_of(r)
            if d:
                own = (tables if module and isinstance(r, module)
                       else _OPTIMIZER_TABLES if optimizer and isinstance(r, optimizer) else ())
                carried.update(id(v) for key, v in d.items() if key not in own)
    sorts = _travel_sorts(objs, whole, ends, data, module, optimizer)
    if whole:
        for o, s in zip(objs, sorts):
            if s & _SORT_WHOLE:
                carried.add(id(o))
                d = vars_of(o)
                if d:
                    # A module's own tables (its parameters, buffers,
                    # submodules, hooks) and an optimizer's list of
                    # parameter groups are watched by what they bind: a
                    # rebinding comes back as one (a group added over a
                    # tensor the call was given holds the caller's), before
                    # its copier carries the values of what stayed bound.
                    own = tables if s & _SORT_MODULE else _OPTIMIZER_TABLES if s & _SORT_OPTIMIZER else ()
                    carried.update(id(v) for key, v in d.items() if key not in own)
    frame = _travel_lib_types("pandas", "core.generic.NDFrame")
    if frame:
        # A pandas frame's copier carries all it is made of (its manager,
        # blocks, arrays, axes): nothing of it is watched besides, or the
        # arrays the run wrote into would also be written into the caller's
        # old ones, which a Series taken from the frame may still hold.
        for o in objs:
            if id(o) in carried and isinstance(o, frame):
                carried.update(map(id, _travel_map((o,)) or ()))
    shallow = []
    for i, o in enumerate(objs):
        # A module's plain attributes (a mask it caches, what a submodule
        # keeps of its last input) are its instance dictionary's: what its
        # copier cannot carry of them comes back this way.
        s = sorts[i]
        if type(o) in inert or id(o) in carried and not s & _SORT_MODULE:
            continue
        d = None if s & _SORT_END else vars_of(o)
        if d or id(o) in restored:
            carried.add(id(d))
            shallow.append((i, "o", dict(d)))
    for i, o in enumerate(objs):
        if type(o) in inert or id(o) in carried:
            continue
        s = sorts[i]
        if s & _SORT_LIST:
            shallow.append((i, "l", list(o)))
        elif s & _SORT_DICT:
            shallow.append((i, "d", dict(o)))
        elif s & _SORT_SET:
            shallow.append((i, "s", set(o)))
        elif type(o) is _types.CellType:
            try:
                shallow.append((i, "c", o.cell_contents))
            except ValueError:
                shallow.append((i, "c", _EMPTY_CELL))
        elif s & _SORT_DATA:
            found.append(i)
        elif keep and restored and not s & (_SORT_END | _SORT_FIXED) and not vars_of(o):
            # Held by an argument this restore writes back, an object whose
            # changes it cannot carry (a generator's state, a compiled
            # object's): a change to it refuses the result.
            shallow.append((i, "x", _travel_opaque(o)))
    if not found:
        return shallow
    # The tensors the copier of a module or an optimizer writes back: the
    # module's parameters and buffers, the optimizer's state and parameters.
    for o, s in zip(objs, sorts):
        try:
            if s & _SORT_MODULE:
                d = _travel_vars(o)
                for table in ("_parameters", "_buffers"):
                    carried.update(id(v) for v in (d.get(table) or {}).values())
            elif s & _SORT_OPTIMIZER:
                for g in o.param_groups:
                    carried.update(id(v) for v in g["params"])
                for per in o.state.values():
                    carried.update(id(v) for v in per.values())
        except Exception:
            continue
    budget = [_KEEP_BUFFERS]
    for i in found:
        o = objs[i]
        if id(o) in carried:
            continue
        kind = "n" if nd and isinstance(o, nd) else "T"
        if not _travel_data_watched(o, kind):
            continue
        shallow.append((i, kind, _travel_data_before(o, kind, budget) if keep else None))
    return shallow


# What _travel_watch asks of each object, as bits.
_SORT_WHOLE, _SORT_MODULE, _SORT_OPTIMIZER, _SORT_END, _SORT_LIST, _SORT_DICT, _SORT_SET, _SORT_DATA, _SORT_FIXED = (
    1 << n for n in range(9))


def _travel_sorts(objs, whole, ends, data, module, optimizer):
    # The bits of each of `objs`: which of the kinds it is an instance of.
    # Worked out once for each class (a model's hundred tables are of a few
    # classes), which decides them alone for an object that names its class
    # as its own; one that names another (`__class__`) is asked itself.
    kinds = ((whole, _SORT_WHOLE), (module, _SORT_MODULE), (optimizer, _SORT_OPTIMIZER), (ends, _SORT_END),
             (list, _SORT_LIST), (dict, _SORT_DICT), (set, _SORT_SET), (data, _SORT_DATA),
             (_TRAVEL_FIXED, _SORT_FIXED))
    kinds = tuple((k, bit) for k, bit in kinds if k)
    # Classes made in C are never freed: what is learnt of them is kept from
    # call to call while the kinds are those; the program's for this walk.
    fixed = _SORTS_FIXED
    if fixed.get(None) != kinds:
        fixed.clear()
        fixed[None] = kinds
    known = {}
    out = []
    for o in objs:
        tp = type(o)
        try:
            own = o.__class__ is tp
            s = None
            if own:
                s = fixed.get(tp)
                if s is None:
                    s = known.get(tp)
        except Exception:  # a metaclass that compares without hashing, a class that cannot be named
            own, s = False, None
        if s is None:
            s = 0
            for k, bit in kinds:
                if isinstance(o, k):
                    s |= bit
            if own:
                (known if tp.__flags__ & _HEAP_TYPE else fixed)[tp] = s
        out.append(s)
    return out


# The most bytes of the travelled arrays' and tensors' data that the
# executing side keeps a copy of to tell what the run changed (the
# envelope's budget for what a call reaches by name is the same); past it,
# their digests tell.
_KEEP_BUFFERS = 16 * 1024 * 1024


def _travel_module_tables():
    # The names of the dicts and sets torch keeps in every module's own
    # dictionary (a new module's), kept while torch is the one loaded.
    t = _sys.modules.get("torch")
    kept = _MODULE_TABLES
    if kept and kept[0] is t:
        return kept[1]
    try:
        names = frozenset(key for key, v in vars(t.nn.Module()).items() if isinstance(v, (dict, set)))
    except Exception:
        return frozenset()
    _MODULE_TABLES[:] = [t, names]
    return names


_MODULE_TABLES = []

# What an optimizer keeps in its own dictionary that its copier's load
# cannot take another shape of.
_OPTIMIZER_TABLES = frozenset(("param_groups",))


def _travel_data_watched(o, kind):
    # Arrays whose elements are plain bytes (not references to objects),
    # and CPU tensors laid out by strides; only those can be compared and
    # written back by their bytes.
    try:
        if kind == "n":
            return not o.dtype.hasobject and o.dtype.itemsize > 0
        return (o.layout is _travel_strided() and o.device.type == "cpu" and not o.is_quantized
                and not o.is_nested)
    except Exception:
        return False


def _travel_strided():
    sys = _sys
    return sys.modules["torch"].strided


def _travel_flat(o, kind):
    # The contents of an array or tensor as one run of bytes in C order,
    # however it is laid out: both sides compare and hash these, and its
    # copy there is laid out as its pickling chose.
    if kind == "n":
        import numpy as np
        return np.ascontiguousarray(o).reshape(-1).view(np.uint8)
    import torch
    return o.detach().resolve_conj().resolve_neg().contiguous().reshape(-1).view(torch.uint8)


def _travel_form(o):
    return (repr(o.dtype), tuple(o.shape))


def _travel_digest(o, kind, flat=None):
    # SHA-256 of the form and contents; hashlib's runs in OpenSSL with the
    # GIL released for any array worth it.
    import hashlib
    h = hashlib.sha256(repr(_travel_form(o)).encode())
    h.update(_travel_buffer(_travel_flat(o, kind) if flat is None else flat, kind))
    return h.digest()


def _travel_buffer(flat, kind):
    # The bytes of a flat run (_travel_flat) without copying them.
    if kind == "n":
        return flat
    try:
        return flat.numpy()
    except Exception:
        return bytes(flat.tolist())


def _travel_data_before(o, kind, budget):
    # (a copy of its bytes, or None past the budget, its digest when no copy
    # is kept, its form) of an array or tensor before the run.
    try:
        flat = _travel_flat(o, kind)
        n = flat.nbytes if kind == "n" else flat.numel()
        if n <= budget[0]:
            budget[0] -= n
            return (flat.copy() if kind == "n" else flat.clone(), None, _travel_form(o))
        return (None, _travel_digest(o, kind, flat), _travel_form(o))
    except Exception:
        return None


def _travel_data_changed(o, kind, was):
    # After the run: None when the array or tensor holds what it held
    # before; else (the digest of what it held, its form now, its bytes now
    # as a buffer that goes out of band).
    import pickle
    if was is None:
        raise RuntimeError("an array the call received could not be read before it ran")
    kept, digest, form = was
    now = _travel_form(o)
    flat = _travel_flat(o, kind)
    if now == form:
        if kept is not None:
            if kind == "n":
                import numpy as np
                if np.array_equal(kept, flat):
                    return None
            elif bool(kept.equal(flat)):
                return None
        elif _travel_digest(o, kind, flat) == digest:
            return None
    if digest is None:
        import hashlib
        h = hashlib.sha256(repr(form).encode())
        h.update(_travel_buffer(kept, kind))
        digest = h.digest()
    return (digest, now, pickle.PickleBuffer(_travel_buffer(flat, kind)))


class _EmptyCell:
    __slots__ = ()


# The kinds of what is watched whose contents are compared: a numpy array,
# a torch tensor.
_TRAVEL_DATA = ("n", "T")


_EMPTY_CELL = _EmptyCell()


class _Kept(dict):
    # What this process works out once and keeps (classes seen, made): a
    # shim that travels by value takes its module's globals with it, and
    # these go empty, not with classes the other end may not have.
    __slots__ = ()

    def __reduce__(self):
        return (_Kept, ())


def _travel_vars(o):
    tp = type(o)
    try:
        # Most classes place their objects' dictionaries where the class
        # says, and the interpreter's own (a dict, a list) are kept in a
        # plain table: no weak table to ask for them.
        has = _HAS_VARS_FIXED.get(tp)
        if has is None:
            has = True if tp.__dictoffset__ else _HAS_VARS.get(tp)
    except TypeError:  # a metaclass that compares without hashing
        has = True
    except Exception:
        has = None
    if has is None:
        # Whether its objects can have a dictionary of their own at all:
        # asked of each one, a string or an array would make and drop an
        # AttributeError, message and all, at every call.
        try:
            has = bool(tp.__dictoffset__) or any("__dict__" in vars(c) for c in tp.__mro__[:-1])
        except Exception:
            has = True
        try:
            if tp.__flags__ & _HEAP_TYPE:
                _HAS_VARS[tp] = has
            else:
                # A class made in C, never freed.
                _HAS_VARS_FIXED[tp] = has
        except Exception:
            pass
    if not has:
        return {}
    try:
        d = object.__getattribute__(o, "__dict__")
    except Exception:
        return {}
    return d if type(d) is dict else {}


class _KeptWeak(__import__("weakref").WeakKeyDictionary):
    # As _Kept, for classes of the program's: held weakly, so that keeping
    # what was learnt of a class keeps no class alive.
    def __reduce__(self):
        return (_KeptWeak, ())


_HAS_VARS = _KeptWeak()
_HAS_VARS_FIXED = _Kept()
_HEAP_TYPE = 1 << 9
_SORTS_FIXED = _Kept()
_WALK_KEPT = _Kept()


def _travel_now(o, kind):
    if kind == "o":
        return dict(_travel_vars(o))
    if kind == "l":
        return list(o)
    if kind == "d":
        return dict(o)
    if kind == "s":
        return set(o)
    try:
        return o.cell_contents
    except ValueError:
        return _EMPTY_CELL


def _travel_same(kind, was, now):
    import operator
    if kind == "c":
        return was is now
    if kind == "s":
        return len(was) == len(now) and all(x in now for x in was)
    if len(was) != len(now):
        return False
    if kind == "l":
        return all(map(operator.is_, was, now))
    return list(was) == list(now) and all(map(operator.is_, was.values(), now.values()))


# What cannot change in place.
_TRAVEL_FIXED = (tuple, frozenset, str, bytes, int, float, complex, range, slice, type(None), type(Ellipsis),
                 type(NotImplemented), memoryview)


def _travel_opaque(o):
    # The pickled form of an object no restore carries, to tell a change.
    import hashlib
    try:
        return hashlib.blake2b(_travel_form_bytes(o), digest_size=16).digest()
    except Exception:
        return None


# The exact classes of what is watched that a shallow copy reads in their
# own order, as their copy (_travel_now) does.
_TRAVEL_PLAIN = {"l": (list,), "d": (dict, __import__("collections").OrderedDict)}


def _travel_changes(objs, shallow):
    # After the run: (index, kind, what it is now) of each watched object the
    # run changed; what it is now goes back in the pickle that names
    # travelled objects. An instance's attributes go by what changed: each
    # created or rebound one with its value, each deleted one by name.
    out = []
    classes = getattr(shallow, "classes", None)
    if classes is not None:
        now = list(map(type, objs))
        if now != classes:
            for i, (was, cls) in enumerate(zip(classes, now)):
                if cls is not was:
                    # The new class travels by name (or by number, when it
                    # travelled too); the old one is told by its names.
                    out.append((i, "k", (cls, was.__module__, was.__qualname__)))
    module = _travel_lib_types("torch", "nn.Module")
    is_ = __import__("operator").is_
    for i, kind, was in shallow or ():
        if kind == "x":
            if was is None or _travel_opaque(objs[i]) != was:
                out.append((i, kind, None))
            continue
        if kind in _TRAVEL_DATA:
            now = _travel_data_changed(objs[i], kind, was)
            if now is not None:
                out.append((i, kind, now))
            continue
        o = objs[i]
        # Most of what is watched is left as it was (a model's tables of
        # hooks): told so without a copy of it.
        cur = _travel_vars(o) if kind == "o" else o if type(o) in _TRAVEL_PLAIN.get(kind, ()) else None
        if cur is not None and len(cur) == len(was) and (
                all(map(is_, was, cur)) if kind == "l"
                else list(was) == list(cur) and all(map(is_, was.values(), cur.values()))):
            continue
        now = _travel_now(o, kind)
        if _travel_same(kind, was, now):
            continue
        if kind == "o":
            keys = [key for key in list(was) + [key for key in now if key not in was]
                    if was.get(key, _EMPTY_CELL) is not now.get(key, _EMPTY_CELL)]
            if module and isinstance(objs[i], module):
                # What torch keeps for itself in a module that cannot travel
                # (an RNN's weak references to its weights) its copier
                # rebuilds: the rest comes this way.
                keys = [key for key in keys if key not in now or _travel_pickles(now[key])]
                if not keys:
                    continue
            now = ({key: now[key] for key in keys if key in now}, [key for key in keys if key not in now])
        out.append((i, kind, now))
    return out


def _travel_pickles(v):
    import cloudpickle
    try:
        cloudpickle.dumps(v, protocol=5, buffer_callback=callable)
        return True
    except Exception:
        return False


def _travel_sent(a, k, roots=None, reach=None):
    # The caller's side, when the call goes out: what travels, numbered
    # (with `reach`, what the call reads besides its arguments, after
    # them), and a shallow copy of what is watched of it, to tell a change
    # made here meanwhile.
    objs = _travel_map((a, k), reach)
    if objs is None:
        return None
    objs, base = objs if type(objs) is tuple else (objs, len(objs))
    watched = _travel_watch(objs, a, k, roots=roots, reach=reach if base != len(objs) else None)
    return objs, {i: (kind, was) for i, kind, was in watched}, tuple(a) + tuple(k.values()), base


def _travel_names(objs, classes=None):
    # persistent_id of a result pickled where the call ran: a travelled
    # object by its index (and the kind it was sent as: `classes`, each
    # one's class before the run); an array or a tensor whose memory lies in
    # a travelled array's or tensor's (a view, a detached tensor, a state
    # dict's entry, a tensor over an array or the reverse, whatever library
    # made it) by the index of that one and where in its memory it lies.
    # A view the reply holds in several places (the result and a library's
    # table) is named once, by the same name, which the caller loads once.
    ids = {id(o): i for i, o in enumerate(objs)}
    atoms = (str, bytes, int, float, complex, bool, type(None))
    data = _travel_memory_types()
    regions = []
    views = {}

    def name(o):
        i = ids.get(id(o))
        if i is not None:
            return None if type(o) in atoms else ("t", i, (classes[i] if classes else type(o)).__qualname__)
        if type(o) not in data:
            return None
        if id(o) in views:
            return views[id(o)][0]
        pid = _travel_memory_name(o, regions, objs)
        if pid is not None:
            pid += (len(views),)
            views[id(o)] = (pid, o)
        return pid

    return name


def _travel_memory_types():
    # The exact classes of arrays and tensors that can name memory they
    # share: numpy's ndarray, torch's Tensor and Parameter.
    found = _travel_lib_types("numpy", "ndarray") + _travel_lib_types("torch", "Tensor", "nn.Parameter")
    return frozenset(found)


def _travel_regions(objs):
    # Where the call runs: ([first byte], [(first byte, past last, index)])
    # of the memory of each travelled array (its elements) and CPU tensor
    # (its whole storage), sorted.
    sys = _sys
    np = sys.modules.get("numpy")
    t = sys.modules.get("torch")
    nd = _travel_lib_types("numpy", "ndarray")
    tensor = _travel_lib_types("torch", "Tensor")
    found = []
    for i, o in enumerate(objs):
        try:
            if nd and isinstance(o, nd):
                if o.size and not o.dtype.hasobject:
                    lo, hi = _travel_bounds(np, o)
                    found.append((lo, hi, i))
            elif tensor and isinstance(o, tensor):
                if o.layout is t.strided and o.device.type == "cpu":
                    st = o.untyped_storage()
                    if st.nbytes():
                        found.append((st.data_ptr(), st.data_ptr() + st.nbytes(), i))
        except Exception:
            continue
    found.sort()
    return [r[0] for r in found], found


def _travel_bounds(np, o):
    bounds = getattr(getattr(np.lib, "array_utils", None), "byte_bounds", None) or np.byte_bounds
    return bounds(o)


def _travel_memory_name(o, regions, objs):
    # ("m", index of the travelled one, (what it is, checked here), byte
    # offset of o's first element from its memory's start, what o is).
    # `regions` holds the travelled memory (_travel_regions) once an array
    # or tensor that may lie in it asks: an array that owns its memory (a
    # result the run made) never does, and costs no walk of what travelled.
    import bisect
    sys = _sys
    np = sys.modules.get("numpy")
    t = sys.modules.get("torch")
    try:
        if np is not None and type(o) is np.ndarray:
            if o.base is None or not o.size or o.dtype.hasobject:
                return None
            lo, hi = _travel_bounds(np, o)
            at = o.__array_interface__["data"][0]
            what = ("n", o.dtype, o.shape, o.strides, bool(o.flags.writeable))
        else:
            if o.layout is not t.strided or o.device.type != "cpu" or not o.numel():
                return None
            # A tensor that needs its graph cannot travel (_check_graph).
            if o.requires_grad and not o.is_leaf:
                return None
            at = o.data_ptr()
            lo = at
            hi = at + (sum((n - 1) * st for n, st in zip(o.shape, o.stride())) + 1) * o.element_size()
            what = ("T", o.dtype, tuple(o.size()), tuple(o.stride()), bool(o.requires_grad),
                    type(o) is not t.Tensor)
    except Exception:
        return None
    if not regions:
        regions.append(_travel_regions(objs))
    starts, found = regions[0]
    if not found:
        return None
    k = bisect.bisect_right(starts, lo)
    for rlo, rhi, i in reversed(found[:k]):
        if hi <= rhi:
            c = objs[i]
            try:
                if np is not None and isinstance(c, np.ndarray):
                    base = c.__array_interface__["data"][0]
                    form = ("n", c.dtype, c.shape, c.strides)
                else:
                    base = rlo
                    form = ("T", rhi - rlo, c.storage_offset(), tuple(c.size()), tuple(c.stride()), c.dtype)
            except Exception:
                return None
            return ("m", i, form, at - base, what)
    return None


def _travel_own(objs, pid):
    # The caller's object a name of `_travel_names` stands for.
    kind, i = pid[0], pid[1]
    own = objs[i]
    if kind == "t":
        if type(own).__qualname__ != pid[2]:
            raise RuntimeError("the result names an object of another kind than the one the call sent")
        return own
    if kind == "m":
        return _travel_memory_view(own, *pid[2:5])
    raise RuntimeError("the result names what this call did not send")


class _Span:
    # The memory of the caller's array or tensor as numpy takes it in: the
    # owner stays alive while a view over it does.
    __slots__ = ("__array_interface__", "owner")


def _travel_memory_view(own, form, off, what):
    # The caller's own memory, laid out as the result laid out its copy's:
    # same dtype, place, shape, strides and read-only flag. The caller's
    # object must be laid out as its copy was there.
    import warnings
    sys = _sys
    np = sys.modules.get("numpy")
    t = sys.modules.get("torch")
    if form[0] == "n":
        _, dtype, shape, strides = form
        if (np is None or not isinstance(own, np.ndarray) or own.shape != tuple(shape)
                or own.strides != tuple(strides) or own.dtype != dtype):
            raise RuntimeError("the result holds a view of an array laid out otherwise here")
        lo, hi = _travel_bounds(np, own)
        at = own.__array_interface__["data"][0] + off
        readonly = not own.flags.writeable
        keep = own
    else:
        _, nbytes, offset, size, stride, dtype = form
        if (t is None or not isinstance(own, t.Tensor) or own.device.type != "cpu" or own.dtype != dtype
                or own.storage_offset() != offset or tuple(own.size()) != tuple(size)
                or tuple(own.stride()) != tuple(stride) or own.untyped_storage().nbytes() != nbytes):
            raise RuntimeError("the result holds a view of a tensor laid out otherwise here")
        keep = own.untyped_storage()
        lo = keep.data_ptr()
        hi, at, readonly = lo + nbytes, lo + off, False
    if what[0] == "n":
        _, dtype, shape, strides, writeable = what
        if keep is own and (own.flags.c_contiguous or own.flags.f_contiguous):
            span = own
        else:
            holder = _Span()
            holder.__array_interface__ = {"data": (lo, readonly), "shape": (hi - lo,), "typestr": "|u1",
                                          "version": 3}
            holder.owner = keep
            span = np.asarray(holder)
        view = np.ndarray(shape, dtype, buffer=span, offset=at - lo, strides=strides)
        if not writeable and view.flags.writeable:
            view.flags.writeable = False
        return view
    _, dtype, size, stride, requires_grad, parameter = what
    if keep is not own:
        storage = keep
    else:
        holder = _Span()
        holder.__array_interface__ = {"data": (lo, readonly), "shape": (hi - lo,), "typestr": "|u1", "version": 3}
        holder.owner = keep
        with warnings.catch_warnings():
            # A read-only array warned where the call ran, as it does here.
            warnings.simplefilter("ignore")
            storage = t.from_numpy(np.asarray(holder)).untyped_storage()
        lo = storage.data_ptr()
    item = t.empty(0, dtype=dtype).element_size()
    if (at - lo) % item:
        raise RuntimeError("the result holds a tensor over memory here it cannot be laid on")
    view = t.empty(0, dtype=dtype).set_(storage, (at - lo) // item, size, stride)
    if parameter:
        return t.nn.Parameter(view, requires_grad)
    return view.requires_grad_(True) if requires_grad else view


def _optimizer_rebuilt(cls, state, called):
    # An optimizer made by the call whose step an LR scheduler had wrapped:
    # pickling keeps only its state, so here it is wrapped again as the
    # scheduler wraps it (the scheduler tells by the wrapper's mark whether
    # the step it follows was taken).
    opt = cls.__new__(cls)
    opt.__setstate__(state)
    return _optimizer_wrap(opt, called)


def _optimizer_wrap(opt, called):
    # The optimizer's step wrapped as an LR scheduler wraps it, and the mark
    # of a step taken since.
    import functools
    import weakref
    cls = type(opt)
    opt_ref = weakref.ref(opt)
    func = cls.step

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        o = opt_ref()
        o._opt_called = True
        return func.__get__(o, o.__class__)(*args, **kwargs)

    wrapper._wrapped_by_lr_sched = True
    opt.step = wrapper
    if called:
        opt._opt_called = True
    return opt


def _optimizer_wrapped(o, optimizer):
    # Whether an LR scheduler wrapped the step of `o`, an optimizer whose
    # pickling keeps only its state (so the wrap is lost on the way).
    if not isinstance(o, optimizer) or "step" not in vars(o) or not hasattr(o.step, "_wrapped_by_lr_sched"):
        return False
    return type(o).__getstate__ is optimizer.__getstate__


def _optimizer_reduced(o, optimizer):
    # How an optimizer of the result travels: as pickling sends it, unless a
    # scheduler wrapped its step.
    if not _optimizer_wrapped(o, optimizer):
        return None
    return (_optimizer_rebuilt, (type(o), o.__getstate__(), bool(vars(o).get("_opt_called"))))


def _travel_told(sent, roots=None):
    # The caller's side: what the shim is told of what the call sends, or
    # None where the caller could not number it. How many objects it
    # numbered: where the copies number otherwise, nothing of the result
    # could be named or restored, so the run is declined before it starts.
    # And (number, whether its step was taken) of each travelled optimizer
    # whose step a scheduler wrapped: its copy is wrapped again where the
    # call runs, so that the run's steps and the scheduler's see it as here,
    # and the mark of a step taken there comes back. And the arguments to be
    # written back attribute by attribute (their copies must load with the
    # caller's attributes exactly).
    if sent is None:
        return None
    optimizer = _travel_lib_types("torch", "optim.Optimizer")
    wraps = ()
    if optimizer:
        optimizer = optimizer[0]
        wraps = tuple((i, bool(vars(o).get("_opt_called"))) for i, o in enumerate(sent[0])
                      if isinstance(o, optimizer) and _optimizer_wrapped(o, optimizer))
    return len(sent[0]), wraps, roots, sent[3]


def _restore_named(mark, data, buffers, count, named):
    # The reply of a call whose result named travelled objects, or that
    # changed some, loaded here by the caller with its own objects
    # (_travel_back); any other loads as it is.
    if named:
        return (mark, "named", data, buffers, count)
    import io
    u = _Loading(io.BytesIO(data), buffers=buffers)
    def load():
        first = u.load()[0]
        u.load()
        return (first,) + u.load()

    return _loaded_here(u, load)


def _travel_lib_tables():
    # The changes of the libraries' tables the reply just loaded on this
    # thread carried, handed over once.
    tables, _TRAVEL.lib_tables = getattr(_TRAVEL, "lib_tables", None), None
    return tables


def _travel_loading_at(i):
    # A travelled class a reply names by its number, loaded here: the
    # caller's own, as it sent it.
    objs = getattr(_TRAVEL, "loading", None)
    if objs is None or not 0 <= i < len(objs) or not isinstance(objs[i], type):
        raise RuntimeError("the result names a class this call did not send")
    return objs[i]


class SerializationError(Exception):
    # Named as the service client names what cannot make the trip: the
    # monitor keeps such a function here from then on.
    pass


class _Named(_Loading):
    # A method, not an attribute set on the unpickler: from 3.13 on the C
    # unpickler's attribute cannot be set.
    def persistent_load(self, pid):
        if pid[0] != "m":
            own = _travel_own(self.objs, pid)
            if self.drawing is not None and callable(own):
                # A class or function that travelled, which the load may
                # call (to build an instance of the class, whose
                # __setstate__ then runs): found as find_class finds one.
                drawing, self.drawing = self.drawing, None
                drawing()
            return own
        view = self.views.get(pid[-1])
        if view is None:
            view = self.views[pid[-1]] = _travel_own(self.objs, pid)
        return view


def _travel_back(returned, mark, sent):
    # (the reply of a shim with the caller's own objects wherever its result
    # named travelled ones, what restores the travelled objects the run
    # changed into the caller's or None). Everything is checked here, before
    # anything is applied: a watched object changed here since it went out
    # refuses the whole result.
    _TRAVEL.carried = frozenset()
    _TRAVEL.lib_tables = None
    if type(returned) is not tuple or len(returned) not in (2, 5) or type(returned[0]) is not bytes or (
            returned[0] != mark):
        return returned, None
    if len(returned) == 2:
        if returned[1] == _DECLINED:
            # Nothing ran there: the call runs here as if it had never gone.
            raise _meanwhile_error("declined where the call was sent")
        return returned, None
    if returned[1] != "named":
        return returned, None
    import io
    import pickle
    _, _, data, buffers, count = returned
    objs = None if sent is None else sent[0]
    if objs is not None and len(objs) != count and count == sent[3]:
        # What the call reads was numbered otherwise where it ran: only its
        # arguments were named.
        objs = objs[:count]
    if objs is None or len(objs) != count:
        raise RuntimeError("what travelled with the call was numbered otherwise where it ran")
    u = _Named(io.BytesIO(data), buffers=buffers)
    u.objs, u.views = objs, {}
    _TRAVEL.loading = objs
    try:
        def load():
            first, changes, *tables = u.load()
            # What the run made that the arguments hold, loaded before them;
            # the changes that go after them.
            u.load()
            rest = u.load()
            return first, changes + u.load(), tables, rest

        first, changes, tables, rest = _loaded_here(u, load)
    except Exception as exc:
        # As a reply the client cannot read: the result cannot make the
        # trip back, whatever run of the function makes it.
        raise SerializationError("the result cannot be loaded here: %s: %s" % (type(exc).__name__, exc)) from exc
    finally:
        _TRAVEL.loading = None
    reply = (first,) + rest
    _TRAVEL.carried = frozenset()
    # What the run left in the libraries' tables, for the envelope to apply
    # (_lib_tables_loaded takes it there).
    _TRAVEL.lib_tables = tables[0] if tables else None
    if not changes:
        return reply, None
    watched = sent[1]
    # The classes the run set, bound first: the copiers then find the
    # caller's objects of the kinds the run left them.
    recast = [c for c in changes if c[1] == "k"]
    if recast:
        changes = [c for c in changes if c[1] != "k"]
    for i, kind, now in changes:
        kept = watched.get(i)
        if kept is None or kept[0] != kind:
            raise _sync_error("a change the call made to an object it received cannot be restored here")
    data = [c for c in changes if c[1] in _TRAVEL_DATA]
    _travel_data_fit(objs, watched, data)

    def check():
        # Under the lock that orders the results applied here, right before
        # anything is: a watched object changed here since it went out (by
        # the program's threads, or by another call's result) refuses the
        # whole result, and the call runs here.
        if data:
            _travel_data_fit(objs, watched, data)
        for i, _, (cls, mod, qual) in recast:
            was = type(objs[i])
            if was.__module__ != mod or was.__qualname__ != qual:
                raise _meanwhile_error("the class of an object the call received changed here meanwhile")
        for i, kind, now in changes:
            if kind in _TRAVEL_DATA:
                same = _travel_digest(objs[i], kind) == now[0]
            elif kind == "o":
                was, here = watched[i][1], _travel_now(objs[i], kind)
                keys = list(now[0]) + now[1]
                same = all(was.get(key, _EMPTY_CELL) is here.get(key, _EMPTY_CELL) for key in keys)
            else:
                same = _travel_same(kind, watched[i][1], _travel_now(objs[i], kind))
            if not same:
                raise _meanwhile_error("a change the call made to an object it received cannot be restored: "
                                       "the object changed here meanwhile")
    # The attributes this restores, which the copiers of the arguments then
    # leave to it instead of refusing them.
    _TRAVEL.carried = frozenset((id(_travel_vars(objs[i])), key) for i, kind, now in changes if kind == "o"
                                for key in list(now[0]) + now[1])

    _TRAVEL.claimed = set()
    _TRAVEL.recast = set()
    # A module the write-back's copier takes whole (an argument's, and each
    # of its submodules) keeps of this restore only what its copier left to
    # it.
    module = _travel_lib_types("torch", "nn.Module")
    copied = set()
    for r in sent[2] if module else ():
        if isinstance(r, module[0]):
            copied.update(id(m) for m in r.modules())
    # The modules' own tables the run rebound (a submodule swapped, a
    # parameter tied, renamed or replaced, a hook added): bound here first,
    # so that the copiers find the caller's modules made as the run made
    # them and carry only the values of what stayed bound.
    rebinds = _travel_table_changes(objs, changes, watched) if module else []
    _TRAVEL.tables = frozenset(id(objs[i]) for i, _, _ in rebinds)
    if rebinds:
        changes = [c for c in changes if c not in rebinds]

    def first():
        undo = []
        try:
            for i, _, (cls, mod, qual) in recast:
                own = objs[i]
                undo.append((own, "k", type(own)))
                _TRAVEL.recast.add(id(own))
                try:
                    own.__class__ = cls
                except TypeError as exc:
                    raise _sync_error("the call made a %s it received a %s, which the caller's object cannot "
                                      "become here (%s)" % (qual, cls.__qualname__, exc)) from None
            for i, kind, now in rebinds:
                own = objs[i]
                undo.append((own, kind, _travel_now(own, kind)))
                _travel_restore(own, kind, now)
        except BaseException:
            _travel_undo(undo)
            raise
        return undo

    def apply():
        claimed = _TRAVEL.claimed
        for i, kind, now in changes:
            own = objs[i]
            if kind == "o" and id(own) in copied:
                d = id(_travel_vars(own))
                now = ({key: v for key, v in now[0].items() if (d, key) in claimed},
                       [key for key in now[1] if (d, key) in claimed])
            _travel_restore(own, kind, now)
    return reply, _TravelRestore(check, apply, first)


def _travel_table_changes(objs, changes, watched):
    # The changes of `changes` that rebind a travelled module's own tables,
    # or an optimizer's list of parameter groups.
    module = _travel_lib_types("torch", "nn.Module")
    optimizer = _travel_lib_types("torch", "optim.Optimizer")
    tables = _travel_module_tables()
    found = []
    ids = {id(objs[i]): (i, kind, now) for i, kind, now in changes if kind in ("d", "s", "l")}
    if not ids:
        return found
    for o in objs:
        own = tables if isinstance(o, module[0]) else _OPTIMIZER_TABLES if isinstance(o, optimizer) else ()
        if own:
            d = _travel_vars(o)
            for key in own:
                c = ids.get(id(d.get(key)))
                if c is not None:
                    found.append(c)
    return found


def _travel_undo(undo):
    for own, kind, was in reversed(undo):
        try:
            _travel_restore(own, kind, was)
        except Exception:
            pass


def _travel_rebinds(table):
    # Whether the travelled restore of the call being applied on this
    # thread binds the module table `table` as the run left it; asked by a
    # copier, which leaves it to the restore.
    return id(table) in getattr(_TRAVEL, "tables", ())


class _TravelRestore:
    # What restores the travelled objects the run changed: check() first,
    # first() before the write-back (what it returns undoes it), then the
    # call itself.
    __slots__ = ("check", "apply", "first")

    def __init__(self, check, apply, first=None):
        self.check, self.apply = check, apply
        self.first = first or list

    def __call__(self):
        self.apply()

    def undo(self, undone):
        _travel_undo(undone)


def _travel_data_fit(objs, watched, changes):
    # Whether each array or tensor the run changed can take its new
    # contents in place here, checked before anything is applied: the
    # caller's own is writable and of the form the run left it in, and it
    # shares no memory here with another one the run changed, nor with one
    # a copier writes back (their copies there did not share it: the run
    # changed each apart, and one would overwrite the other).
    if not changes:
        return
    spans = []
    for i, kind, now in changes:
        own = objs[i]
        try:
            fits = _travel_data_watched(own, kind) and _travel_form(own) == now[1]
            if fits and kind == "n":
                fits = bool(own.flags.writeable)
            span = _travel_span(own, kind) if fits else None
        except Exception:
            fits = False
        if not fits:
            raise _sync_error("a change the call made to an array it received cannot be written into the "
                              "caller's array (read-only here, or of another shape or type)")
        if span[0] < span[1]:
            spans.append(span)
    spans.sort()
    for (lo, hi), (nlo, nhi) in zip(spans, spans[1:]):
        if nlo < hi:
            raise _sync_error("the call changed arrays it received that share memory here")
    nd = _travel_lib_types("numpy", "ndarray")
    tensor = _travel_lib_types("torch", "Tensor")
    for i, o in enumerate(objs):
        if i in watched:
            continue
        kind = "n" if nd and isinstance(o, nd) else "T" if tensor and isinstance(o, tensor) else None
        try:
            lo, hi = _travel_span(o, kind) if kind and _travel_data_watched(o, kind) else (0, 0)
        except Exception:
            continue
        if lo < hi and any(slo < hi and lo < shi for slo, shi in spans):
            raise _sync_error("the call changed an array it received that shares memory here with one "
                              "written back apart")


def _travel_span(o, kind):
    # [first, past last) byte of memory the array or tensor spans here.
    if kind == "n":
        import numpy as np
        bounds = getattr(getattr(np.lib, "array_utils", None), "byte_bounds", None) or np.byte_bounds
        return tuple(bounds(o)) if o.size else (0, 0)
    if o.numel() == 0:
        return (0, 0)
    lo = o.data_ptr()
    last = sum((n - 1) * abs(st) for n, st in zip(o.shape, o.stride()))
    return (lo, lo + (last + 1) * o.element_size())


_TRAVEL = __import__("threading").local()


def _travel_former():
    # What pickles an object to compare it with another: a tensor's own
    # pickled form names its storage by where it lies in memory, so two
    # copies of one tensor never pickle alike: a tensor is taken by its
    # kind, shape, strides and values instead.
    import io
    import pickle
    sys = _sys
    tensor = _travel_lib_types("torch", "Tensor")
    torch = sys.modules.get("torch")

    class Form(pickle.Pickler):
        def reducer_override(self, x):
            if tensor and isinstance(x, tensor[0]):
                try:
                    d = x.detach().cpu()
                    data = d.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()
                    return (int, (type(x).__qualname__, str(d.dtype), tuple(d.shape), tuple(d.stride()),
                                  d.storage_offset(), bool(x.requires_grad), data))
                except Exception:
                    return NotImplemented
            return NotImplemented

    def form(o):
        # Without the memo, where it can: two copies share what they hold
        # in their own ways (a deep copy keeps one dtype object for two
        # arrays where an unpickled copy has two), which is no change.
        for fast in (True, False):
            buf = io.BytesIO()
            p = Form(buf, protocol=5)
            p.fast = fast
            try:
                p.dump(o)
            except (ValueError, RecursionError):
                if not fast:
                    raise
                continue
            return buf.getvalue()
    return form


def _travel_same_form(a, b):
    # Whether an argument without a write-back came back as it went: both
    # pickle alike.
    form = _travel_form_bytes
    return form(a) == form(b)


def _travel_form_bytes(o):
    return _travel_former()(o)


def _travel_carries(holder, key):
    # Whether the travelled restore of the call being applied on this
    # thread carries attribute `key` of the instance dictionary `holder`;
    # asked by a copier that cannot carry it, which leaves it to the
    # restore.
    found = (id(holder), key) in getattr(_TRAVEL, "carried", ())
    if found:
        _TRAVEL.claimed.add((id(holder), key))
    return found


def _travel_recast(o=None):
    # Whether the travelled restore of the call being applied on this
    # thread set the class of `o` (without `o`: of any object) as the run
    # did; asked by a copier, which then takes the object as the run made it.
    recast = getattr(_TRAVEL, "recast", ())
    return bool(recast) if o is None else id(o) in recast


def _travel_done():
    _TRAVEL.carried = frozenset()
    _TRAVEL.claimed = set()
    _TRAVEL.tables = frozenset()
    _TRAVEL.recast = set()


def _sync_error(text):
    sys = _sys
    ov = sys.modules.get("kestrin.overflow")
    cls = getattr(ov, "_StateSyncError", RuntimeError)
    return cls(text)


def _meanwhile_error(text):
    # Not a fault of the function: the call runs here this time.
    sys = _sys
    ov = sys.modules.get("kestrin.overflow")
    cls = getattr(ov, "_SubmitError", RuntimeError)
    return cls(text)


def _travel_restore(own, kind, now):
    if kind == "k":
        own.__class__ = now
    elif kind in _TRAVEL_DATA:
        _travel_data_write(own, kind, now)
    elif kind == "o":
        d = object.__getattribute__(own, "__dict__")
        rebound, deleted = now
        for key in deleted:
            d.pop(key, None)
        d.update(rebound)
    elif kind == "l":
        own[:] = now
    elif kind == "d":
        own.clear()
        own.update(now)
    elif kind == "s":
        own.clear()
        own.update(now)
    elif now is _EMPTY_CELL:
        del own.cell_contents
    else:
        own.cell_contents = now


def _travel_data_write(own, kind, now):
    # The caller's array or tensor takes the contents the run left in its
    # copy, in place (a tensor as an in-place op under no_grad changes it).
    if kind == "n":
        import numpy as np
        np.copyto(own, np.frombuffer(now[2], np.uint8).view(own.dtype).reshape(own.shape))
        return
    import torch
    new = torch.empty(tuple(own.shape), dtype=own.dtype)
    try:
        import numpy as np
        new.reshape(-1).view(torch.uint8).numpy()[:] = np.frombuffer(now[2], np.uint8)
    except ImportError:
        # A writable copy: torch warns of a buffer it cannot write to.
        new.reshape(-1).view(torch.uint8).copy_(torch.frombuffer(bytearray(now[2]), dtype=torch.uint8))
    with torch.no_grad():
        own.copy_(new)


class _Reply(tuple):
    # Given `mark`, what goes back is wrapped so that classes and functions
    # of the caller's program travel by name, not by value. A class sent by
    # value and unpickled again on the caller's side would be found there as
    # the caller's own class and have its whole dictionary set again from
    # the copy (losing what the caller's threads added meanwhile, replacing
    # its methods); by name it is just the caller's class. Objects of the
    # executing side's own installed code go as the pickler always sends
    # them. A name that the caller cannot resolve fails the unpickling, and
    # with it the remote call, which then runs locally.
    #
    # The large buffers of what goes back (arrays' data) stay buffers of
    # their own beside the inner pickle instead of bytes inside it: the
    # caller then holds the result and what it received, not a third copy
    # for the inner pickle's text, and a transport that takes buffers out of
    # band hands them over without copying them at all.
    def __reduce_ex__(self, protocol):
        import io
        sys = _sys
        types = _types
        import cloudpickle
        by_value = set(cloudpickle.list_registry_pickle_by_value())

        def named(o):
            mod = getattr(o, "__module__", None)
            qual = getattr(o, "__qualname__", None)
            if not isinstance(mod, str) or not isinstance(qual, str):
                return None
            # Only what the caller can find by name: not a lambda, nor
            # anything defined inside a function.
            if not all(part.isidentifier() for part in qual.split(".")):
                return None
            if mod == "builtins":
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
            return (mod, qual)

        optimizer = _travel_lib_types("torch", "optim.Optimizer")
        made = _REPLY_PICKLER.get(cloudpickle.Pickler)
        if made is None:
            base = getattr(cloudpickle.Pickler, "reducer_override", None)

            # Made once for each pickler class: what differs from one reply
            # to the next (the names the caller can find, torch's optimizer
            # class) is the instance's.
            class made(cloudpickle.Pickler):
                def reducer_override(self, o):
                    optimizer = self.optimizer
                    if optimizer:
                        rv = _optimizer_reduced(o, optimizer[0])
                        if rv is not None:
                            return rv
                    # _resolve and _optimizer_rebuilt (with the wrap it
                    # makes) go by value, as the pickler sends them.
                    if o is not _resolve and o is not _optimizer_rebuilt and o is not _optimizer_wrap and (
                            isinstance(o, type) or type(o) is types.FunctionType):
                        at = self.classes.get(id(o)) if self.classes is not None else None
                        if at is not None:
                            # A class that travelled is the caller's own by
                            # its number: by name it may be another (the
                            # script defined the class again since).
                            self.hits.append(at)
                            return (_CallerLoads("travelled_at"), (at,))
                        ref = self.named(o)
                        if ref is not None:
                            return (_resolve, ref)
                    if base is None:
                        return NotImplemented
                    return base(self, o)

                # The pickler's table of reducers by type, as one plain dict
                # made as the pickler is: the pickler asks it of every
                # object, and the chain of tables it inherits answers each
                # miss in Python with two KeyErrors raised and caught.
                @property
                def dispatch_table(self):
                    table = {}
                    for t in reversed(cloudpickle.Pickler.dispatch_table.maps):
                        table.update(t)
                    return table

            if type(getattr(cloudpickle.Pickler, "dispatch_table", None)).__name__ != "ChainMap":
                # Another pickler's table: asked of as it is.
                del made.dispatch_table
            _REPLY_PICKLER[cloudpickle.Pickler] = made

        buf = io.BytesIO()
        travelled = getattr(self, "travelled", None)
        named_by_number = protocol >= 5 and travelled is not None
        hits = []
        classes = _travel_class_numbers(travelled) if named_by_number else None

        def Out(*a, **k):
            p = made(*a, **k)
            p.optimizer, p.named, p.classes, p.hits = optimizer, named, classes, hits
            return p

        if named_by_number:
            # The result names what travelled; what else goes back (the
            # arguments as the run left them) goes whole, in the same
            # pickle, so that what the two share stays shared.
            buffers = []
            name = _travel_names(travelled, getattr(self, "classes", None))

            def naming(o):
                pid = name(o)
                if pid is not None:
                    hits.append(pid)
                return pid

            # The result, the changes and the libraries' tables first,
            # naming every travelled object however deep it lies in them:
            # a new object the run made (a layer over the caller's head, a
            # hook over a dict it was given) is loaded holding the caller's
            # own. Then the arguments as the run left them, whole (what the
            # copiers compare must be the run's own), where a new object
            # the two share is the one already loaded.
            p = Out(buf, protocol=5, buffer_callback=buffers.append)
            p.persistent_id = naming
            tables = getattr(self, "tables", None)
            post = tuple(self[1:])
            # The changes of the attributes of an object a copier takes
            # whole (a torch module) go after the arguments, as the run's
            # own: what the copier compares of the same object (a list of a
            # recurrent layer's weights it rebuilds) must be the run's.
            changes, late = self.changes, []
            whole = _travel_kinds()[0] if post and changes else ()
            if whole:
                late = [c for c in changes if c[1] == "o" and isinstance(travelled[c[0]], whole)]
                if late:
                    changes = [c for c in changes if c[1] != "o" or not isinstance(travelled[c[0]], whole)]
            p.dump((self[0], changes, tables) if tables else (self[0], changes))
            inside = getattr(self, "inside", None)
            first = p
            copies = {}
            if inside:
                # An argument list, dict or set goes as its items: the
                # copier takes those into the caller's own, which what the
                # run made refers to.
                post = (tuple(_travel_items(v, inside, copies) for v in post[0]),
                        {key: _travel_items(v, inside, copies) for key, v in post[1].items()})
            # What the run made that the arguments hold (a tuple it appended
            # to a list it was given, over an array it was given), named
            # before them as the result is: loaded holding the caller's own
            # objects, however deep, where the copiers take the run's.
            new = _travel_made(post, name, copies) if post and (post[0] or post[1]) else ()
            first.dump(new)
            if post:
                # The arguments go through a pickler of the same memo
                # without the naming (asked of every object of them, it
                # would cost a call each).
                p = Out(buf, protocol=5, buffer_callback=buffers.append)
                p.memo = first.memo
                # A late value that is an atom, an array or a tensor holds
                # nothing the copy could hold in place of the caller's (a
                # view is named before the memo is asked).
                data = _travel_kinds()[2] if late else ()
                named_memo = first.memo.copy() if any(
                    type(v) not in _TRAVEL_ATOMS and not isinstance(v, data)
                    for c in late for v in c[2][0].values()) else None
                if inside:
                    p.persistent_id = lambda o: naming(o) if id(o) in inside else None
                p.dump(post)
                p.persistent_id = naming
                if named_memo is not None:
                    # What the run bound to the attributes of an object a
                    # copier takes whole is bound here by the restore, as the
                    # caller's: it goes anew, naming every travelled object
                    # it holds (an optimizer over the model's parameters, a
                    # list holding one the call was given), not as the copy
                    # the arguments just sent of it, which holds the run's.
                    # What the result, the changes and the run's new objects
                    # share with it stays shared. The indices the arguments
                    # took in the loader's memo are held by stand-ins.
                    p.memo = _travel_memo_without(named_memo, len(p.memo.copy()))
            else:
                p.dump(post)
            p.dump(late)
            return (_CallerLoads("restore_named"), (self.mark, buf.getvalue(), buffers, len(travelled),
                                                    bool(hits or self.changes or tables)))
        if protocol >= 5:
            buffers = []
            Out(buf, protocol=5, buffer_callback=buffers.append).dump(tuple(self))
            return (_CallerLoads("restore"), (buf.getvalue(), buffers))
        Out(buf).dump(tuple(self))
        return (_CallerLoads("restore"), (buf.getvalue(),))

    def _carries_tables(self, changed):
        # Asked by the envelope where the call ran: whether this reply takes
        # the changes of the libraries' tables into the pickle that names
        # what travelled (it does whenever it names anything).
        if getattr(self, "travelled", None) is None:
            return False
        self.tables = changed
        return True


def _travel_memo_without(memo, size):
    # A pickler's memo (`memo`, as its copy) that goes on numbering from
    # `size`, the entries past its own held by objects nothing pickled is
    # (integers, which a pickler never looks up in its memo): the loader,
    # sharing its memo over several pickles, numbers what it loads by how
    # many it holds. The pickler reads only the index and the object of
    # each entry.
    n = len(memo)
    memo.update(zip(range(-1 - n, -1 - size, -1), zip(range(n, size), range(_HOLES, _HOLES + size - n))))
    return memo


_HOLES = 1 << 62


def _travel_made(roots, name, made):
    # Where the call ran, after it: the objects the arguments as the run
    # left them (`roots`: positional, keyword) hold that did not travel
    # (`name` names those that did): what the run made, in the order the
    # walk meets them. Not the arguments' places themselves (the lists the
    # reply made of an argument's items, `made`, and what stands for an
    # argument written back attribute by attribute), nor what an object's
    # pickling makes to stand for its state (its attributes' dictionary:
    # the object itself is what the run made, or travelled).
    values = (*roots[0], *roots[1].values())
    function, cell = _types.FunctionType, _types.CellType
    # Arguments that each pickle in their own way (arrays, tensors, frames)
    # are ends of the walk below: nothing the run made is reached through
    # them, and the walk is not made.
    if not any(type(v) is function or type(v) is cell or isinstance(v, type) or _travel_plain(type(v))
               for v in values):
        return ()
    skip = {id(v) for v in values}
    skip.update(map(id, made.values()))
    skip.update((id(roots), id(roots[0]), id(roots[1])))
    walk = _travel_made_walk()
    try:
        w = walk(_Sink(), protocol=5, buffer_callback=callable)
        w.standins = set()
        w.dump(roots)
        memo = w.memo.copy()
    except Exception:
        return ()
    standins = w.standins
    atoms = _TRAVEL_INERT
    leaves = (_types.ModuleType, _types.BuiltinFunctionType, _types.CodeType)
    return tuple(o for _, o in sorted(memo.values(), key=lambda e: e[0])
                 if type(o) not in atoms and id(o) not in standins and id(o) not in skip
                 and not isinstance(o, leaves) and name(o) is None)


def _travel_made_walk():
    # The numbering walk, keeping what each object's pickling made to stand
    # for it. It goes through plain containers, functions' closures and
    # instances that pickle as their attributes, and ends at every object
    # that pickles in its own way (a torch module, a data frame, an array):
    # such an object's copier takes it whole, what the run made inside it is
    # its own state (a frame's new blocks over the run's arrays), and a
    # change to its attributes comes back as a change, apart.
    walk = _travel_walk()
    made = _MADE_WALKS.get(walk)
    if made is not None:
        return made

    function, cell = _types.FunctionType, _types.CellType

    class made(walk):
        def reducer_override(self, o):
            tp = type(o)
            if tp is not function and tp is not cell and not isinstance(o, type) and not _travel_plain(tp):
                return (int, ())
            rv = walk.reducer_override(self, o)
            if type(rv) is tuple:
                keep = self.standins
                for part in rv[1:3]:
                    keep.add(id(part))
                    if type(part) is tuple:
                        keep.update(map(id, part))
            return rv

    _MADE_WALKS[walk] = made
    return made


_MADE_WALKS = {}


def _travel_plain(tp):
    # Whether objects of class `tp` pickle as their attributes, by object's
    # own means.
    try:
        plain = _PLAIN_TYPES.get(tp)
    except TypeError:  # a metaclass that compares without hashing
        plain = None
    if plain is None:
        o = object
        try:
            plain = (tp.__reduce_ex__ is o.__reduce_ex__ and tp.__reduce__ is o.__reduce__
                     and getattr(tp, "__getstate__", None) is getattr(o, "__getstate__", None)
                     and tp not in _TRAVEL_INERT)
        except Exception:
            plain = False
        try:
            _PLAIN_TYPES[tp] = plain
        except TypeError:
            pass
    return plain


_PLAIN_TYPES = _KeptWeak()


def _travel_class_numbers(objs):
    # {id: index} of the travelled classes, not the interpreter's own
    # (those are the same everywhere).
    found = {}
    for i, o in enumerate(objs):
        if isinstance(o, type):
            try:
                if o.__module__ == "builtins":
                    continue
            except Exception:
                pass
            found[id(o)] = i
    return found


class _CallerLoads:
    # What loads a reply where it is unpickled, the caller, which is
    # kestrin and has these functions from this very file (the executing
    # side was sent its source by that caller): found there by name, not
    # sent by value with every reply, code object and all, and built again
    # there at every call.
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __call__(self, *args):
        return {"restore_named": _restore_named, "restore": _restore}[self.name](*args)

    def __reduce__(self):
        # __import__ of a module already imported answers from the module
        # table at once (import_module goes through importlib's Python);
        # it gives the top package.
        import operator
        return (operator.attrgetter("overflow._travelled." + self.name), (_Imported("kestrin.overflow"),))


class _Imported:
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __reduce__(self):
        return (__import__, (self.name,))


_REPLY_PICKLER = _Kept()


def _reply(back, mark, travelled=None, watched=None, under=None):
    if mark is None:
        return back
    r = _Reply(back)
    r.mark, r.travelled = mark, travelled
    r.classes = getattr(watched, "classes", None)
    r.changes = _travel_changes(travelled, watched) if travelled is not None else []
    if travelled is not None and len(back) == 3:
        r.inside = _travel_inside(travelled, watched, back[1], back[2], under)
    return r


def _travel_under(objs, watched, a, k):
    # Where the call runs, before it: what lies under the arguments that
    # are not plain lists, dicts and sets (an instance, a module, a frame),
    # as they were sent, for _travel_inside; None where it needs no walk,
    # _UNWALKED where they cannot be walked. Held until the reply, so that
    # no object the run drops leaves its identity to a new one.
    if not watched and not getattr(watched, "read", None) and not any(
            type(v) in (list, dict, set) for v in (*a, *k.values())):
        return None
    rest = tuple(v for v in (*a, *k.values()) if type(v) not in (list, dict, set))
    if _travel_ends(rest):
        return None
    under = _travel_map(rest)
    return _UNWALKED if under is None else under


_UNWALKED = object()


def _travel_inside(objs, watched, a, k, under=None):
    # The ids of the travelled objects that the arguments as the run left
    # them may name: those the restore brings back (lists, dicts, sets,
    # cells, arrays, plain instances no copier carries), and the arguments
    # that are plain lists, dicts and sets, which their copiers fill from
    # their items. Not what lay in any other argument when it was sent
    # (`under`, _travel_under) (an instance, a module, an optimizer, its
    # attributes' values): its copier needs the run's own to pair with the
    # caller's. What the run put into it from elsewhere (a list it was
    # given, set in a frame's attrs or a new column) is the caller's own:
    # the copier takes it in whole, as the local call leaves it there. So
    # is a value of the program the call read (a list at module level).
    inside = {id(objs[i]) for i, kind, _ in watched or ()}
    inside.update(map(id, getattr(watched, "read", ())))
    plain = [v for v in (*a, *k.values()) if type(v) in (list, dict, set)]
    if not inside and not plain:
        return inside
    inside.update(map(id, plain))
    rest = tuple(v for v in (*a, *k.values()) if type(v) not in (list, dict, set))
    if _travel_ends(rest):
        # Arguments the walk numbers as ends (arrays, tensors, classes) or
        # not at all: nothing lies under them, and no walk is needed to
        # tell it. (An end is numbered with the stand-in class it is
        # reduced to.)
        inside.difference_update(map(id, rest))
        if any(type(v) not in _TRAVEL_ATOMS for v in rest):
            inside.discard(id(int))
    else:
        if under is None:
            under = _travel_map(rest)
        if under is None or under is _UNWALKED:
            return set()
        inside.difference_update(map(id, under))
    return inside


# What a pickler writes as it is, numbering nothing: no object lies under it.
_TRAVEL_ATOMS = frozenset((str, bytes, int, float, bool, type(None)))


def _travel_ends(objs):
    # Whether each of `objs` is an atom or an end of the walk.
    try:
        leaves = _travel_walk().leaves
        return all(type(v) in _TRAVEL_ATOMS or isinstance(v, leaves) for v in objs)
    except Exception:
        return False


def _travel_items(v, inside, made):
    # An argument list, dict or set as a new one of its items; one given in
    # several places stays one object (`made`), so that its change is
    # written back once.
    if id(v) not in inside or type(v) not in (list, dict, set):
        return v
    got = made.get(id(v))
    if got is None:
        got = made[id(v)] = type(v)(v)
    return got


def _travelling(mark, a, k, told=None, f=None):
    # What the caller numbers alike, and what of it is watched for changes;
    # the optimizers the caller names (_travel_told) wrapped again.
    # _DECLINED where what was sent cannot come back as the caller means it
    # to: the copies number otherwise than the caller's objects, or an
    # argument to be written back attribute by attribute loaded with other
    # attributes than the caller's. What the call reads besides its
    # arguments (the envelope hands it over on `f`) is numbered after them
    # when the caller numbered it too; numbered otherwise here, only the
    # arguments are, and the caller is told by the count.
    if mark is None:
        return None, None
    count, wraps, roots, *rest = told if told is not None else (None, (), None)
    base = rest[0] if rest else count
    # Taken off the shim: held there, it would keep the copies alive
    # until the collector frees the shim (which refers to itself).
    reach = vars(f).pop("_reach", None) if type(f) is _types.FunctionType else None
    if told is None or base == count:
        reach = None
    travelled = _travel_map((a, k), reach)
    if type(travelled) is tuple:
        travelled, mine = travelled
        if len(travelled) != count and mine == base:
            travelled = travelled[:base]
        if len(travelled) == base:
            reach = None
    if told is None:
        return travelled, (None if travelled is None else _travel_classes(
            travelled, _travel_watch(travelled, a, k, keep=True)))
    if travelled is None or len(travelled) != count and len(travelled) != base:
        return _DECLINED, None
    for i, called in wraps:
        if i < len(travelled):
            _optimizer_wrap(travelled[i], called)
    try:
        return travelled, _travel_classes(travelled, _travel_watch(travelled, a, k, keep=True, roots=roots,
                                                                   reach=reach), reach)
    except _Declined:
        return _DECLINED, None


class _Watched(list):
    # What is watched of the travelled objects where the call runs, the
    # class of each before the run, and the values of the program the call
    # reads, numbered with them (their own write-back brings their changes).
    __slots__ = ("classes", "read")


def _travel_classes(objs, shallow, reach=None):
    # The run may set the class of an object it was given (torch's lazy
    # modules and parameters become their materialised kinds): that comes
    # back as a change of its own.
    w = _Watched(shallow)
    w.classes = list(map(type, objs))
    w.read = ()
    if reach:
        # Those a run could put into an argument (a list at module level set
        # in a frame's attrs): not its atoms, modules, classes and functions.
        ends = _travel_kinds()[1]
        w.read = [v for v in reach[1] if type(v) not in _TRAVEL_ATOMS and not isinstance(v, ends)]
    return w


def _travel_held(a, k, told):
    # Before the run, of each argument this restore writes back: the values
    # of its attributes that have a write-back of their own.
    held = []
    for at, _, own in (told[2] if told else None) or ():
        d = _travel_vars(a[at] if type(at) is int else k[at])
        held.append((at, {key: d[key] for key in own if key in d}))
    return held


def _travel_post(a, k, held):
    # The arguments as the run left them, to go back whole. Of one this
    # restore writes back only the values `held` go, on an object of their
    # own, as the run left those very objects: their own write-back puts
    # what the run changed in them into the caller's, and the restore binds
    # the attributes (to them, or to what the run bound instead). Sent
    # whole first, what else the argument holds would be sent again by the
    # memo where the changes name it, the run's copies in place of the
    # caller's own objects.
    if not held:
        return a, k
    a, k = list(a), dict(k)
    for at, values in held:
        ns = _types.SimpleNamespace()
        ns.__dict__.update(values)
        if type(at) is int:
            a[at] = ns
        else:
            k[at] = ns
    return tuple(a), k


# What a shim answers instead of running: the caller runs the call itself, as
# if it had never gone.
_DECLINED = "declined"


def _capture_shim_made(cpu):
    # The shim of a call whose arguments come back: the result, then the
    # arguments as the run left them. `cpu`: what goes back is moved to the
    # CPU first (a call run on a device this side need not have).
    def factory(grad=None, mark=None, told=None):
        def capture(_f, _a, _k):
            travelled, watched = _travelling(mark, _a, _k, told, capture)
            if travelled is _DECLINED:
                return (mark, _DECLINED)
            held = _travel_held(_a, _k, told)
            under = _travel_under(travelled, watched, *_travel_post(_a, _k, held)) if travelled is not None else None
            result = _mark_result(_interruptible(_f, _a, _k, grad, mark), _a, _k, mark)
            _check_graph((result, _a, _k))
            back = (result,) + _travel_post(_a, _k, held)
            if cpu:
                t = _sys.modules.get("torch")
                back = tuple(_to_cpu(x, t) for x in back)
            return _reply(back, mark, travelled, watched, under)
        return capture
    return factory


def _call_shim_made(cpu):
    # The shim of a call whose result alone comes back.
    def factory(grad=None, mark=None, told=None):
        def call(_f, _a, _k):
            travelled, watched = _travelling(mark, _a, _k, told, call)
            if travelled is _DECLINED:
                return (mark, _DECLINED)
            result = _mark_result(_interruptible(_f, _a, _k, grad, mark), _a, _k, mark)
            _check_graph(result)
            if cpu:
                result = _to_cpu(result, _sys.modules.get("torch"))
            return _reply(result if mark is None else (result,), mark, travelled, watched)
        return call
    return factory


_capture_shim = _capture_shim_made(False)
_call_shim = _call_shim_made(False)
_sanitize_capture_shim = _capture_shim_made(True)
_sanitize_call_shim = _call_shim_made(True)


_FACTORIES = {
    "_capture_shim": _capture_shim,
    "_call_shim": _call_shim,
    "_sanitize_capture_shim": _sanitize_capture_shim,
    "_sanitize_call_shim": _sanitize_call_shim,
}


class _Shim:
    # What an offloaded call sends in place of a shim: the factory's name and
    # arguments, and this file's source once per executing process (its
    # digest after that, as for the envelope), instead of the shim and every
    # helper it uses pickled by value at every call. Where the call runs the
    # file is compiled once, apart from the module table's names so that
    # what it sends back still goes by value. Here it is the factory's own
    # function, and reads as it.
    __slots__ = ("_fn", "_how", "with_source")

    def __init__(self, factory, grad, mark, with_source=True, told=None):
        self._fn = _FACTORIES[factory](grad, mark, told)
        self._how = (factory, grad, mark, told)
        self.with_source = with_source

    def __call__(self, _f, _a, _k):
        return self._fn(_f, _a, _k)

    def __getattr__(self, name):
        return getattr(self._fn, name)

    def __reduce__(self):
        key, src, filename = _SHIMS_SOURCE
        factory, grad, mark, told = self._how
        if self.with_source:
            return (_ShimLoader(), (key, src, filename) + self._how)
        # The digest alone: the factory found by name where the file was
        # compiled (the module table's own lookup, nothing compiled per
        # call), else refused there by the import system naming the digest.
        return (_Factory(key, factory), (grad, mark, told))


class _Factory:
    # Unpickled as the factory itself; callable here too, as pickle wants
    # what it will call.
    __slots__ = ("key", "name")

    def __init__(self, key, name):
        self.key = key
        self.name = name

    def __call__(self, *args):
        import importlib
        return getattr(importlib.import_module(self.key), self.name)(*args)

    def __reduce__(self):
        import importlib
        return (getattr, (_Compiled(self.key), self.name))


class _Compiled:
    __slots__ = ("key",)

    def __init__(self, key):
        self.key = key

    def __reduce__(self):
        import importlib
        return (importlib.import_module, (self.key,))


class _ShimLoader:
    __slots__ = ()

    def __call__(self, *args):
        return eval(_SHIM_LOADER)(*args)

    def __reduce__(self):
        return (eval, (_SHIM_LOADER,))


# Compiled under the key in the executing process's module table, with the
# name its functions have here, which that process does not import; its
# lines in the line cache, as for the envelope (_LOADER there).
_SHIM_LOADER = (
    "lambda k, s, f, n, g, mk, w: getattr((lambda m: m[k] if k in m else (lambda mod: "
    "(mod.__dict__.__setitem__('__name__', 'kestrin.overflow'), exec(compile(s, f, 'exec'), mod.__dict__), "
    "__import__('linecache').cache.__setitem__(f, (len(s), None, s.splitlines(True), f)), "
    "m.setdefault(k, mod))[3])(__import__('types').ModuleType(k)))(__import__('sys').modules), n)(g, mk, w)"
)

_SOURCE_SENT = __import__("weakref").WeakSet()


def _travelling_shim(factory, grad=None, mark=None, client=None, told=None):
    # The shim of one call through `client`: with the source when that
    # client's processes have not been sent it yet.
    try:
        with_source = client not in _SOURCE_SENT
        _SOURCE_SENT.add(client)
    except TypeError:
        with_source = client is None
    return _Shim(factory, grad, mark, with_source, told)


def _shims_source_wanted(error):
    # The refusal of a process that was sent the shims' digest alone.
    return isinstance(error, ImportError) and getattr(error, "name", None) == _SHIMS_SOURCE[0]
