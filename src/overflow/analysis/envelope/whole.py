# A torch object written back comes back whole. Pickling a tensor drops its
# gradient and its backward hooks, so those travel beside the objects: to
# where the call runs (the caller's gradients, which a backward there adds
# to) and back (what the run left), each tensor named by a path from the
# argument or reachable object that holds it. Here, the copiers of modules,
# optimizers and tensors carry their state_dict or elements; what else a
# call can change on them (training flags, gradients, requires_grad, hooks,
# the other attributes) is compared between as sent and as left by
# _whole_rest, and either carried with them or the result is refused.
# A tensor the run converted (another dtype or device) or replaced
# by another is taken whole, as the same change here would leave it, never
# cast into the caller's old one. What an object keeps of its own tensors
# (lists of its weights, weak references to them) is no state of its own.


# Bound once: an import statement in a function runs the import machinery
# at every call.
_sys = __import__("sys")
_types = __import__("types")


def _whole_torch():
    # torch as the program loaded it, when it has the types this needs.
    sys = _sys
    t = sys.modules.get("torch")
    try:
        t.Tensor, t.nn.Module, t.optim.Optimizer
    except AttributeError:
        return None
    return t


def _whole_kind(obj, t):
    return isinstance(obj, (t.Tensor, t.nn.Module, t.optim.Optimizer))


def _whole_plain_dict(obj):
    # An instance's own dictionary, read without running its __getattr__.
    types = _types
    if isinstance(obj, (type, types.ModuleType, types.FunctionType, types.MethodType, types.BuiltinFunctionType)):
        return None
    try:
        d = object.__getattribute__(obj, "__dict__")
    except Exception:
        return None
    return d if type(d) is dict else None


def _whole_tensors(obj, t, inside=True):
    # (path, tensor) of each tensor whose gradient travels with `obj`: the
    # tensor itself, a module's parameters and buffers, an optimizer's
    # parameters; and those of the torch objects an instance holds.
    if isinstance(obj, t.Tensor):
        return [((), obj)]
    if isinstance(obj, t.nn.Module):
        return [(("p", n), p) for n, p in obj.named_parameters()] + [(("b", n), b) for n, b in obj.named_buffers()]
    if isinstance(obj, t.optim.Optimizer):
        return [(("o", gi, pi), p) for gi, g in enumerate(obj.param_groups) for pi, p in enumerate(g["params"])]
    if not inside:
        return []
    d = _whole_plain_dict(obj)
    out = []
    if d:
        for name, v in list(d.items()):
            if _whole_kind(v, t):
                out.extend((("attr", name) + p, x) for p, x in _whole_tensors(v, t, False))
    return out


def _whole_grad(x):
    # The gradient of a tensor that keeps one (reading .grad of any other
    # warns).
    if getattr(x, "is_leaf", True) or getattr(x, "retains_grad", False):
        return getattr(x, "grad", None)
    return None


def _whole_hooks_of(x):
    return getattr(x, "_backward_hooks", None) or {}


def _whole_requires_grad(x):
    return bool(getattr(x, "requires_grad", False))


def _whole_state(obj, t, clone, tensors=None):
    # {path: (gradient, backward hooks)} of the tensors of `obj` that have
    # either. `tensors`: those of `obj`, when already listed.
    state = {}
    for path, x in _whole_tensors(obj, t) if tensors is None else tensors:
        g = _whole_grad(x)
        h = x._backward_hooks
        if g is None and not h:
            continue
        if g is not None and clone:
            g = g.detach().clone()
        state[path] = (g, dict(h) if h else None)
    return state


def _whole_set(obj, state, t, fresh=False):
    # `fresh`: each gradient a copy of its own, which a backward may add to
    # while `state` stays as it was. Returns the tensors of `obj`.
    import collections
    tensors = _whole_tensors(obj, t)
    for path, x in tensors:
        g, h = state.get(path, (None, None))
        if g is not None and fresh:
            g = g.clone()
        if g is not None or _whole_grad(x) is not None:
            x.grad = g
        if h:
            x._backward_hooks = collections.OrderedDict(h)
    return tensors


def _whole_strip(obj, t, tensors=None):
    # Hooks that came back beside the object: the pickler would warn and
    # drop them.
    for _, x in _whole_tensors(obj, t) if tensors is None else tensors:
        if x._backward_hooks:
            x._backward_hooks = None


def _whole_same(t, a, b):
    if a.keys() != b.keys():
        return False
    for k, (ga, ha) in a.items():
        gb, hb = b[k]
        if not _whole_same_grad(t, ga, gb) or (ha or {}).keys() != (hb or {}).keys():
            return False
    return True


def _whole_same_tensor(t, a, b):
    # Equal stored bytes: NaN equals itself, -0.0 differs from 0.0.
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    if a.numel() == 0:
        return True
    x = a.detach().contiguous().reshape(-1).view(t.uint8)
    y = b.detach().contiguous().reshape(-1).view(t.uint8)
    return bool(t.equal(x, y))


def _whole_same_grad(t, a, b):
    if a is None or b is None:
        return a is b
    return _whole_same_tensor(t, a, b)


def _whole_at(a, k, where):
    return a[where[1]] if where[0] == "a" else k[where[1]]


# --- here: what goes out, and what came back ---------------------------------

def _whole_out(args, kwargs, outer):
    # What travels beside a call's torch objects, or None: the gradients of
    # its arguments' and reachable objects' tensors. A tensor with backward
    # hooks cannot travel (the pickler drops them, and a backward without
    # them would be another): the call runs here.
    t = _whole_torch()
    if t is None:
        return None
    found = False

    def state(obj):
        nonlocal found
        _whole_decidable(t, obj)
        tensors = _whole_tensors(obj, t)
        if not tensors:
            return None
        found = True
        for _, x in tensors:
            if x._backward_hooks:
                sys = _sys
                ov = sys.modules["kestrin.overflow"]
                raise ov._SubmitError("a tensor the call reaches has backward hooks, which cannot travel")
        return _whole_state(obj, t, True)

    wheres = []
    for i, a in enumerate(args):
        s = state(a)
        if s is not None:
            wheres.append((("a", i), s))
    for name, v in kwargs.items():
        s = state(v)
        if s is not None:
            wheres.append((("k", name), s))
    reached = {}
    for i, o in enumerate(outer):
        s = state(o)
        if s is not None:
            reached[i] = s
    if not found:
        return None
    return {"args": wheres, "outer": reached}


def _whole_decidable(t, obj):
    # A module or an optimizer the call carries (itself, or held by an
    # instance it carries) comes back through _whole_attrs, which compares
    # each plain attribute as sent with as the run left it. One that pickles
    # through a library's own saving is made anew where the call runs, with
    # all it holds: nothing in it is a copy the travelled restore can bind
    # back. An attribute of it that no copy can ever equal, and that has no
    # write-back, is refused after any run that leaves it there: the call
    # stays here before anything of it is copied (a copy already costs the
    # library's own save and load). Objects pickled by their state are left
    # to the compare after the run: a rebinding there comes back, and a
    # lazy module's hooks are gone after its first run.
    if isinstance(obj, (t.nn.Module, t.optim.Optimizer)):
        held = (obj,)
    elif isinstance(obj, t.Tensor) or type(obj).__dictoffset__ == 0:
        return  # an array, a number: no instance dictionary to hold either
    else:
        d = _whole_plain_dict(obj)
        if not d:
            return
        held = [v for v in d.values() if isinstance(v, (t.nn.Module, t.optim.Optimizer))]
    ov = _sys.modules["kestrin.overflow"]
    for o in held:
        if isinstance(o, t.nn.Module):
            what, skip, below = "module", _WHOLE_MODULE_TABLES, "_modules"
        else:
            what, skip, below = "optimizer", _whole_optimizer_skip(o), None
        for k, v in ov._remade_items(o, below, frozenset(skip)):
            if _whole_never_back(t, v):
                raise ov._SubmitError("the %s's attribute %s can be neither compared nor written back after a run"
                                      % (what, k))


def _whole_kept(objs):
    # Whether one of the objects a call reads besides its arguments is a
    # torch object no run could bring back (_whole_decidable): the call
    # stays here, decided before any copy of it is made to see whether it
    # loads where the call runs.
    t = _whole_torch()
    if t is None:
        return False
    ov = _sys.modules["kestrin.overflow"]
    try:
        for o in objs:
            _whole_decidable(t, o)
    except ov._SubmitError:
        return True
    return False


def _whole_snapshot(obj):
    # A copy of `obj` as it is now, gradients included (a parameter's deep
    # copy has none).
    import copy
    c = copy.deepcopy(obj)
    t = _whole_torch()
    if t is None:
        return c
    mine = dict(_whole_tensors(obj, t))
    for path, x in _whole_tensors(c, t):
        y = mine.get(path)
        g = None if y is None else _whole_grad(y)
        if g is not None and x.grad is None:
            x.grad = g.detach().clone()
    return c


# id -> weak reference of each tensor that came back in place of another
# object than went out (a parameter replaced by a new one where the call
# ran): the caller's module takes that tensor itself.
_WHOLE_NEW = {}


def _whole_mark_new(obj, paths, t):
    import weakref
    if not paths:
        return
    tensors = dict(_whole_tensors(obj, t))
    for path in paths:
        x = tensors.get(path)
        if x is not None:
            key = id(x)
            _WHOLE_NEW[key] = weakref.ref(x, lambda _, key=key: _WHOLE_NEW.pop(key, None))


def _whole_is_new(x):
    ref = _WHOLE_NEW.get(id(x))
    return ref is not None and ref() is x


def _whole_args_back(ship, back, post_args, post_kwargs):
    # The post-call arguments, with the gradients and hooks the run left
    # them.
    got = back.get("whole")
    if not got or "whole" not in ship:
        return
    t = _whole_torch()
    for where, state in got.get("args", ()):
        _whole_set(_whole_at(post_args, post_kwargs, where), state, t)
    for where, paths in got.get("new", {}).items():
        _whole_mark_new(_whole_at(post_args, post_kwargs, where), paths, t)


def _whole_outer_back(ship, back, changed):
    # Each changed reachable object as sent and as left, whole.
    sent = ship.get("whole")
    if not sent:
        return
    t = _whole_torch()
    left = (back.get("whole") or {}).get("outer", {})
    new = (back.get("whole") or {}).get("outer_new", {})
    for i, before, after in changed:
        if i in sent["outer"]:
            if before is not None:
                _whole_set(before, sent["outer"][i], t)
            _whole_set(after, left.get(i, {}), t)
            _whole_mark_new(after, new.get(i), t)


# --- where the call runs ------------------------------------------------------

def _whole_in(context, args):
    # The caller's gradients onto the copies the call works on.
    whole = context.get("whole")
    if not whole or not context.get("shimmed"):
        return
    t = _whole_torch()
    if t is None:
        return
    held = context["whole_held"] = {}
    for where, state in whole["args"]:
        held[where] = dict(_whole_set(_whole_at(args[1], args[2], where), state, t, True))


def _whole_in_outer(context, i, obj):
    whole = context.get("whole")
    if whole and i in whole["outer"]:
        tensors = _whole_set(obj, whole["outer"][i], _whole_torch(), True)
        context.setdefault("whole_held_outer", {})[i] = dict(tensors)


def _whole_replaced(held, tensors):
    # The paths that hold another tensor than when the call began (the
    # tensors themselves are held meanwhile: an id is not reused).
    if held is None:
        return []
    return [path for path, x in tensors if held.get(path, x) is not x]


def _whole_report(back, context, args, watched):
    # After the run: the gradients and hooks of what goes back, taken off
    # the objects before they are pickled. Returns the indices of the
    # reachable objects whose gradients or hooks the run changed.
    whole = context.get("whole")
    t = _whole_torch()
    if not whole or t is None:
        return ()
    out = {}
    if context.get("shimmed"):
        left = []
        held = context.pop("whole_held", None) or {}
        for where, _ in whole["args"]:
            tensors = _whole_tensors(_whole_at(args[1], args[2], where), t)
            left.append((where, _whole_state(None, t, False, tensors)))
            _whole_strip(None, t, tensors)
            new = _whole_replaced(held.get(where), tensors)
            if new:
                out.setdefault("new", {})[where] = new
        out["args"] = left
    differs = set()
    outer = {}
    held = context.pop("whole_held_outer", None) or {}
    for entry in watched:
        i, obj = entry[0], entry[3]
        if i not in whole["outer"]:
            continue
        tensors = _whole_tensors(obj, t)
        state = _whole_state(None, t, False, tensors)
        _whole_strip(None, t, tensors)
        if not _whole_same(t, whole["outer"][i], state):
            differs.add(i)
        outer[i] = state
        new = _whole_replaced(held.get(i), tensors)
        if new:
            out.setdefault("outer_new", {})[i] = new
    out["outer"] = outer
    back["whole"] = out
    return differs


def _whole_keep(back, changed):
    # Only the changed reachable objects' states go back.
    got = back.get("whole")
    if got and got.get("outer"):
        keep = {c[0] for c in changed}
        got["outer"] = {i: s for i, s in got["outer"].items() if i in keep}


# --- here: the rest of a torch object's state ---------------------------------

def _whole_refuse(text):
    sys = _sys
    raise sys.modules["kestrin.overflow"]._StateSyncError(text)


def _whole_own_callable(f):
    # A function the caller's program finds by its name (what comes back by
    # name is the caller's own); a copy made by value is not the caller's.
    sys = _sys
    mod, qual = getattr(f, "__module__", None), getattr(f, "__qualname__", None)
    if not isinstance(mod, str) or not isinstance(qual, str):
        return False
    o = sys.modules.get(mod)
    for part in qual.split("."):
        o = getattr(o, part, None)
    return o is f


def _whole_program_hook(f):
    # The hook to register here for `f`, one the run registered: `f` itself
    # when the caller's program finds it by its name; for a function the
    # run made of the program's own code (a closure a helper defined, as a
    # partial or not), the same function made here of the program's code
    # object, in its module's globals, with the closure and defaults that
    # came back (the travelled objects it holds are the caller's own); None
    # for anything else.
    import functools
    if _whole_own_callable(f):
        return f
    if isinstance(f, functools.partial):
        inner = _whole_program_hook(f.func)
        if inner is None:
            return None
        return functools.partial(inner, *map(_whole_local_of, f.args),
                                 **{k: _whole_local_of(v) for k, v in f.keywords.items()})
    if type(f) is not _types.FunctionType:
        return None
    code = _whole_program_code(f)
    if code is None:
        return None
    g = _sys.modules[f.__module__].__dict__
    cells = f.__closure__
    if cells:
        cells = tuple(_whole_local_cell(c) for c in cells)
    defaults = f.__defaults__
    if defaults:
        defaults = tuple(_whole_local_of(v) for v in defaults)
    made = _types.FunctionType(code, g, f.__name__, defaults, cells)
    kw = f.__kwdefaults__
    made.__kwdefaults__ = None if kw is None else {k: _whole_local_of(v) for k, v in kw.items()}
    made.__qualname__ = f.__qualname__
    made.__dict__.update(f.__dict__)
    return made


# While a result is written back: id of each argument's copy as the run left
# it -> (that copy, the caller's argument). A hook the run made holds the
# copies; made here, it holds the caller's own. Results are written back one
# at a time (under the context lock).
_WHOLE_BACK = {}
_WHOLE_CELLS = {}


def _whole_back_pairs(args, kwargs, post_args, post_kwargs):
    # Sets the pairs for the write-back about to run; empty ones end it.
    _WHOLE_BACK.clear()
    _WHOLE_CELLS.clear()
    for local, remote in zip(args, post_args):
        _WHOLE_BACK[id(remote)] = (remote, local)
    for k, local in kwargs.items():
        if k in post_kwargs:
            remote = post_kwargs[k]
            _WHOLE_BACK[id(remote)] = (remote, local)


def _whole_local_of(v):
    e = _WHOLE_BACK.get(id(v))
    return e[1] if e is not None and e[0] is v else v


def _whole_local_cell(c):
    # One new cell per cell that came back, so hooks made in one scope
    # share it as they did.
    e = _WHOLE_CELLS.get(id(c))
    if e is not None and e[0] is c:
        return e[1]
    try:
        v = c.cell_contents
    except ValueError:
        return c
    local = _whole_local_of(v)
    made = c if local is v else _types.CellType(local)
    _WHOLE_CELLS[id(c)] = (c, made)
    return made


def _whole_program_code(f):
    # The code object of the program's module here that the code of `f` is
    # a copy of (the same name, place and instructions), or None.
    mod = _sys.modules.get(getattr(f, "__module__", None) or "")
    file = getattr(mod, "__file__", None)
    if not isinstance(file, str) or _file_kind(file) is not None:
        return None
    code = f.__code__
    qual = f.__qualname__
    head = qual.split(".<locals>.", 1)[0]
    o = mod
    for part in head.split("."):
        o = getattr(o, part, None)
    stack = [getattr(o, "__code__", None)]
    while stack:
        c = stack.pop()
        if type(c) is not _types.CodeType:
            continue
        if getattr(c, "co_qualname", c.co_name) == getattr(code, "co_qualname", code.co_name) \
                and c.co_name == code.co_name and c.co_firstlineno == code.co_firstlineno \
                and c.co_code == code.co_code and c.co_freevars == code.co_freevars:
            return c
        stack.extend(k for k in c.co_consts if type(k) is _types.CodeType)
    return None


_WHOLE_PLAIN = (bool, int, float, str, bytes, type(None))


class _WholePlaces:
    # Where each of a torch object's own tensors sits in it (a parameter's
    # or buffer's name, a parameter's place in the optimizer's groups), by
    # identity; built when first asked.
    def __init__(self, obj, t):
        self.obj, self.t, self.found = obj, t, None

    def of(self, x):
        if self.found is None:
            found = {}
            if self.obj is not None:
                for path, y in _whole_tensors(self.obj, self.t, False):
                    found.setdefault(id(y), path)
            self.found = found
        return self.found.get(id(x))


def _whole_same_value(t, a, b, pa=None, pb=None):
    # `pa`, `pb`: the places of the objects `a` and `b` come from. A tensor
    # that is one of the object's own parameters or buffers is its place
    # there (its values travel with the object itself): lists the object
    # keeps of its own weights, rebuilt where the call ran, are the same
    # lists. A weak reference is what it refers to.
    types = _types
    import weakref
    if a is b:
        return True
    ta = type(a)
    if ta is _PickleBuffer or type(b) is _PickleBuffer:
        # An array's data: given in place when it is contiguous, as bytes
        # when it is not (a view's copy where the call ran is contiguous).
        try:
            return _whole_raw(a) == _whole_raw(b)
        except (TypeError, ValueError):
            return False
    if ta is not type(b):
        return False
    if ta in _WHOLE_PLAIN:
        return a == b or (a != a and b != b)  # NaN is itself
    try:
        if isinstance(a, t.Tensor) and isinstance(b, t.Tensor):
            if pa is not None and pb is not None:
                wa, wb = pa.of(a), pb.of(b)
                if wa is not None or wb is not None:
                    return wa == wb
            return _whole_same_tensor(t, a, b)
        if isinstance(a, weakref.ref):
            x, y = a(), b()
            if x is None or y is None:
                return x is y
            return _whole_same_value(t, x, y, pa, pb)
        if isinstance(a, types.FunctionType) and isinstance(b, types.FunctionType):
            return a.__qualname__ == b.__qualname__ and a.__code__ == b.__code__
        if isinstance(a, types.MethodType):
            # A hook that is a method of a helper object: the same method of
            # a copy of that object (what the object's own state became comes
            # back with everything else that travelled).
            return type(a.__self__) is type(b.__self__) and _whole_same_value(t, a.__func__, b.__func__)
        if type(a) is not type(b):
            return False
        if isinstance(a, dict):
            if not a and not b:
                return True
            return list(a) == list(b) and all(_whole_same_value(t, a[k], b[k], pa, pb) for k in a)
        if isinstance(a, (list, tuple)):
            return len(a) == len(b) and all(_whole_same_value(t, x, y, pa, pb) for x, y in zip(a, b))
        np = _sys.modules.get("numpy")
        if np is not None and ta is np.ndarray:
            return _whole_same_array(t, a, b)
        eq = a == b
        if type(eq) is bool:
            return eq
        # An == that gives no truth value of its own (an array's, a
        # frame's): the values as pickling takes them apart, their data
        # compared byte for byte (a NaN is itself).
        return _whole_same_value(t, a.__reduce_ex__(5), b.__reduce_ex__(5), pa, pb)
    except Exception:
        return False


_PickleBuffer = __import__("pickle").PickleBuffer


def _whole_identity_only(x):
    # Whether `x` equals only itself, and a copy of it (pickled or deep
    # copied) is another object: its class compares by identity and keeps
    # its state in an instance dictionary. A class whose copy is the object
    # itself says so by copying itself (an enumeration's members) or by
    # pickling itself as a name.
    tp = type(x)
    if tp.__eq__ is not object.__eq__ or _whole_plain_dict(x) is None:
        return False
    if getattr(tp, "__deepcopy__", None) is not None or getattr(tp, "__copy__", None) is not None:
        return False
    if tp.__reduce_ex__ is not object.__reduce_ex__ or tp.__reduce__ is not object.__reduce__:
        return not isinstance(x.__reduce_ex__(5), str)
    return True


def _whole_never_same(t, x, seen):
    # Whether _whole_same_value finds a copy of `x` different from another
    # copy of it whatever happened to either: branch by branch, that
    # function's own view of `x`. `seen`: ids of the containers being
    # looked into (a container that holds itself is decided where it
    # began).
    tx = type(x)
    if tx in _WHOLE_PLAIN or tx is _PickleBuffer:
        return False
    kind = _WHOLE_CONTAINERS.get(tx)
    if kind is not None:
        if not x:
            return False
        items = _chain(x, x.values()) if kind else x
    elif id(x) in seen:
        return False
    else:
        try:
            if isinstance(x, t.Tensor):
                return False
            if isinstance(x, _WeakRef):
                y = x()
                return y is not None and _whole_never_same(t, y, seen)
            if isinstance(x, _types.FunctionType):
                return False
            if isinstance(x, _types.MethodType):
                return _whole_never_same(t, x.__func__, seen)
            np = _sys.modules.get("numpy")
            if isinstance(x, dict):
                items = _chain(x, x.values())
            elif isinstance(x, (list, tuple, set, frozenset)):
                # A set's == is its items' own.
                items = x
            elif np is not None and tx is np.ndarray:
                if not x.dtype.hasobject:
                    return False
                items = x.ravel().tolist()
            else:
                return _whole_identity_only(x)
        except Exception:
            return True  # what cannot be looked at, the compare cannot find the same
    if id(x) in seen:
        return False
    seen.add(id(x))
    try:
        return any(_whole_never_same(t, y, seen) for y in items)
    except Exception:
        return True
    finally:
        seen.discard(id(x))


def _whole_never_back(t, v):
    # Whether a plain attribute's value comes back from no run at all:
    # _whole_attrs, given it untouched, finds it changed (_whole_never_same)
    # and has no way to carry it: not rebound as an immutable atom, and
    # without a write-back of its own (a hook table is carried hook by
    # hook, and refused where a hook compares changed).
    if not _whole_never_same(t, v, set()):
        return False
    ov = _sys.modules["kestrin.overflow"]
    if ov._is_immutable_atom(v):
        return False
    return _whole_hook_dict(v) or ov._outer_sync(v) is None


_WeakRef = __import__("weakref").ref
_chain = __import__("itertools").chain
# The containers a module's own attributes are made of most (its hook
# tables, its sets of names), looked into without asking what else they
# are: whether each is a table (its keys and values compared).
_WHOLE_CONTAINERS = {dict: True, __import__("collections").OrderedDict: True, list: False, tuple: False, set: False,
                     frozenset: False}


def _whole_raw(x):
    return x.raw() if type(x) is _PickleBuffer else memoryview(x).cast("B")


def _whole_same_array(t, a, b):
    # The same when its dtype, shape and every byte of its data are (a
    # NaN is itself; -0.0 is not 0.0), however either lies in memory.
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.hasobject:
        return _whole_same_value(t, a.tolist(), b.tolist())
    return _whole_array_bytes(a) == _whole_array_bytes(b)


def _whole_array_bytes(x):
    try:
        return memoryview(x).cast("B")
    except (TypeError, ValueError):
        return x.tobytes()


def _whole_hook_dict(*values):
    return all(isinstance(v, dict) for v in values) and any(callable(x) for v in values for x in v.values())


def _whole_hooks(t, lv, bv, rv, acts, what):
    for k in rv:
        if k in bv and not _whole_same_value(t, bv[k], rv[k]):
            _whole_refuse("%s write-back: a hook was replaced" % what)
    added = [k for k in rv if k not in bv]
    gone = [k for k in bv if k not in rv]
    made = {}
    for k in added:
        made[k] = _whole_program_hook(rv[k])
        if made[k] is None:
            _whole_refuse("%s write-back: a hook the call registered (%r) is not a function of the program"
                          % (what, rv[k]))
        if k in lv and lv[k] is not rv[k]:
            _whole_refuse("%s write-back: a hook changed here and remotely" % what)
    if added or gone:
        def apply():
            for k in gone:
                lv.pop(k, None)
            for k in added:
                lv[k] = made[k]
        acts.append(apply)


def _whole_attrs(t, ld, rd, sd, acts, skip, what, places=(None, None, None)):
    # The attributes of an object whose copier does not carry them: each
    # that the run changed is carried (an atom rebound, a mutable value
    # through its own copier, a hook table key by key), or refused.
    # `places`: those of the local, remote and sent objects.
    sys = _sys
    ov = sys.modules["kestrin.overflow"]
    base = sd if sd is not None else ld
    pl, pr, ps = places
    pb = ps if sd is not None else pl
    missing = object()
    rebinds = ov._travelled.rebinds
    for k in list(rd) + [k for k in base if k not in rd]:
        if k in skip:
            continue
        bv, rv, lv = base.get(k, missing), rd.get(k, missing), ld.get(k, missing)
        if lv is not missing and rebinds(lv):
            continue  # a table of torch's the travelled restore binds as the run left it
        if bv is not missing and rv is not missing and _whole_same_value(t, bv, rv, pb, pr):
            continue
        if lv is rv or (rv is not missing and lv is not missing and ov._is_immutable_atom(rv)
                        and _whole_same_value(t, lv, rv)):
            continue
        # Changed here too since the call went out: both cannot hold.
        changed_here = False
        if sd is not None:
            if (lv is missing) != (bv is missing):
                changed_here = True
            elif lv is not missing and not _whole_same_value(t, lv, bv, pl, pb):
                changed_here = True
        if rv is missing:
            if changed_here:
                _whole_refuse("%s write-back: the attribute %s changed here and remotely" % (what, k))
            acts.append(lambda k=k: ld.pop(k, None))
            continue
        if lv is not missing and _whole_hook_dict(lv, rv, {} if bv is missing else bv):
            _whole_hooks(t, lv, {} if bv is missing else bv, rv, acts, what)
            continue
        if rv is not lv and ov._travelled.carries(ld, k):
            # Rebound by the run (a cached mask made anew for another
            # length): the travelled restore binds it, the caller's old
            # object untouched, as the local call leaves it.
            continue
        fn = None if lv is missing or ov._is_immutable_atom(lv) else ov._outer_sync(lv)
        if fn is not None:
            sv = None if sd is None or bv is missing else bv
            acts.append(lambda fn=fn, lv=lv, rv=rv, sv=sv: fn(lv, rv) if sv is None else fn(lv, rv, sv))
            continue
        if not ov._is_immutable_atom(rv):
            if ov._travelled.carries(ld, k):
                continue  # rebound to what the travelled restore brings
            _whole_refuse("%s write-back: a change to its attribute %s cannot be written back" % (what, k))
        if changed_here:
            _whole_refuse("%s write-back: the attribute %s changed here and remotely" % (what, k))
        acts.append(lambda k=k, rv=rv: ld.__setitem__(k, rv))


def _whole_set_grad(t, local, g):
    if g is None:
        local.grad = None
    elif local.grad is not None and local.grad.shape == g.shape and local.grad.dtype == g.dtype:
        with t.no_grad():
            local.grad.copy_(g)
    else:
        local.grad = g.detach().clone()


def _whole_form(x):
    return (x.dtype, x.device, x.shape)


def _whole_reformed(t, l, r, s):
    # Whether the run gave the tensor another dtype or device (a module's
    # .to(), .double(), .half(), a parameter's .data set anew): then the
    # caller's tensor takes the run's whole, as the same change made here
    # would have left it. A copy of the elements would cast them silently
    # into the caller's old dtype. Another shape is another architecture:
    # the copier's own load refuses it, with the library's reason.
    base = s if s is not None else l
    form = _whole_form(r)
    if base.shape != r.shape or l.shape != r.shape:
        # Unless the run set the tensor's class, as torch's lazy parameter
        # does when it takes its first shape: the caller's, of that class
        # now, takes what the run made of it.
        if not _sys.modules["kestrin.overflow"]._travelled.recast(l):
            return False
        if l.requires_grad and not l.is_leaf:
            _whole_refuse("tensor write-back: a converted tensor is not a leaf")
        return True
    if _whole_form(base) == form or _whole_form(l) == form:
        return False  # unchanged, or already carried through another holder
    if s is not None and (_whole_form(l) != _whole_form(s) or not _whole_same_tensor(t, l, s)):
        _whole_refuse("tensor write-back: a tensor the call converted changed here too")
    if l.requires_grad and not l.is_leaf:
        _whole_refuse("tensor write-back: a converted tensor is not a leaf")
    return True


def _whole_reform(t, holder, key, l, r, first):
    # The caller's tensor `l` (at `holder[key]`, when a table holds it)
    # takes the dtype, device and shape of the run's `r`, with its values.
    # Returns the tensor the caller holds then. A module's .to() keeps each
    # parameter and sets its data (a new parameter under torch's overwrite
    # setting), and binds each buffer to a new tensor.
    new = r.detach()
    if isinstance(l, t.nn.Parameter):
        if holder is not None and t.__future__.get_overwrite_module_params_on_conversion():
            fresh = t.nn.Parameter(new, l.requires_grad)
            first.append(lambda: holder.__setitem__(key, fresh))
            return fresh
    elif holder is not None:
        if r.requires_grad != l.requires_grad and not r.is_leaf:
            _whole_refuse("tensor write-back: a converted buffer is not a leaf")
        fresh = new.requires_grad_(r.requires_grad)
        first.append(lambda: holder.__setitem__(key, fresh))
        return fresh

    def set_data():
        l.data = new
    first.append(set_data)
    return l


def _whole_tensor(t, l, r, s, acts, values, first=None, holder=None, key=None):
    # A tensor's gradient, requires_grad and backward hooks; its elements
    # too when no state_dict carries them. `first`: what runs before the
    # copier's own part (a tensor's new dtype, which its values then take).
    sys = _sys
    base = s if s is not None else l
    whole = first is not None and _whole_reformed(t, l, r, s)
    if whole:
        l0, l = l, _whole_reform(t, holder, key, l, r, first)
    elif values and not _whole_same_tensor(t, base, r):
        fn = sys.modules["kestrin.overflow"]._sync_tensor
        acts.append(lambda: fn(l, r) if s is None else fn(l, r, s))
    # A tensor already as the run left it (carried through another object
    # that holds it too: a module and its optimizer) takes nothing.
    want = _whole_requires_grad(r)
    if _whole_requires_grad(base) != want and _whole_requires_grad(l) != want:
        if not l.is_leaf or (s is not None and _whole_requires_grad(l) != _whole_requires_grad(s)):
            _whole_refuse("tensor write-back: requires_grad cannot be carried")
        acts.append(lambda: l.requires_grad_(want))
    gb, gr = _whole_grad(base), _whole_grad(r)
    gl = _whole_grad(l0) if whole else _whole_grad(l)
    if whole and l is not l0 and gb is not None and gr is None:
        pass  # a new tensor of the caller's: it has no gradient to drop
    elif not _whole_same_grad(t, gb, gr) and not _whole_same_grad(t, gl, gr):
        if s is not None and not _whole_same_grad(t, gl, gb):
            _whole_refuse("tensor write-back: the gradient changed here and remotely")
        form = r if whole else l
        if gr is not None and (gr.shape != form.shape or gr.dtype != form.dtype):
            _whole_refuse("tensor write-back: gradient shape/dtype mismatch")
        acts.append(lambda: _whole_set_grad(t, l, gr))
    hb, hr = _whole_hooks_of(base), _whole_hooks_of(r)
    if hb.keys() != hr.keys():
        import collections
        if l._backward_hooks is None:
            if not _whole_requires_grad(l) and not want:
                _whole_refuse("tensor write-back: hooks on a tensor that needs no gradient")
            holder = collections.OrderedDict()
            acts.append(lambda: setattr(l, "_backward_hooks", holder) if l._backward_hooks is None else None)
            _whole_hooks(t, holder, hb, hr, acts, "tensor")
        else:
            _whole_hooks(t, l._backward_hooks, hb, hr, acts, "tensor")


# A module's own tables: its parameters' and buffers' values go by its
# state_dict, its submodules are walked one by one.
_WHOLE_MODULE_TABLES = ("_parameters", "_buffers", "_modules")


def _whole_module(t, L, R, S, acts, first):
    places = (_WholePlaces(L, t), _WholePlaces(R, t), _WholePlaces(S, t))
    lm, rm = list(L.named_modules()), list(R.named_modules())
    rebinds = _sys.modules["kestrin.overflow"]._travelled.rebinds
    sm = list(S.named_modules()) if S is not None else None
    names = [n for n, _ in lm]
    if [n for n, _ in rm] != names:
        raise _WholeShape(list(L.state_dict()) != list(R.state_dict()))
    if sm is not None and [n for n, _ in sm] != names:
        # The travelled restore bound the caller's tables as the run left
        # them (a submodule swapped): what was sent is compared where it
        # still has that place.
        sm = [(n, dict(sm).get(n)) for n in names] if rebinds(L.__dict__.get("_modules")) or any(
            rebinds(m.__dict__.get("_modules")) for _, m in lm) else None
        if sm is None:
            raise _WholeShape(list(L.state_dict()) != list(R.state_dict()))
    for i, (name, l) in enumerate(lm):
        r, s = rm[i][1], (sm[i][1] if sm is not None else None)
        if l is r:
            continue  # the run's own object, bound here by the restore
        if type(l) is not type(r):
            # The travelled restore sets a class the run set: this one was
            # not, and the module cannot be carried as another kind.
            _whole_refuse("module write-back: submodule %r came back a %s, and the caller's is a %s"
                          % (name, type(r).__qualname__, type(l).__qualname__))
        if s is not None and type(s) is not type(l):
            s = None
        ld, rd, sd = l.__dict__, r.__dict__, (s.__dict__ if s is not None else None)
        for table in ("_parameters", "_buffers"):
            lt, rt = ld.get(table, {}), rd.get(table, {})
            st = sd.get(table, {}) if sd is not None else None
            if st is not None and list(st) != list(rt) and rebinds(lt):
                st = None  # renamed by the run (pruning), bound here as it left them
            if list(lt) != list(rt) or (st is not None and list(st) != list(rt)):
                raise _WholeShape(list(L.state_dict()) != list(R.state_dict()))
            for k in rt:
                a, b = lt[k], rt[k]
                if a is b:
                    continue
                c = st[k] if st is not None else None
                if a is None or b is None or (st is not None and c is None):
                    if not (a is None and b is None):
                        _whole_refuse("module write-back: a parameter or buffer was set or unset")
                    continue
                if _whole_is_new(b):
                    # Replaced by another tensor where the call ran: the
                    # caller's module holds that one, as a local run leaves
                    # it; whoever held the old one keeps it as it was.
                    # Bound through the module's own assignment, as the
                    # program bound it there (an RNN lists its weights anew).
                    first.append(lambda l=l, k=k, b=b: (setattr(l, k, b), _WHOLE_NEW.pop(id(b), None)))
                    continue
                # Buffers left out of the state_dict keep their values only here.
                values = table == "_buffers" and k in l._non_persistent_buffers_set
                _whole_tensor(t, a, b, c, acts, values, first, lt, k)
        _whole_attrs(t, ld, rd, sd, acts, _WHOLE_MODULE_TABLES, "module", places)


def _whole_optimizer(t, L, R, S, acts, first):
    def params(o):
        return [p for g in o.param_groups for p in g["params"]]
    lp, rp = params(L), params(R)
    sp = params(S) if S is not None else None
    if sp is not None and len(sp) != len(rp) and _sys.modules["kestrin.overflow"]._travelled.rebinds(
            L.__dict__.get("param_groups")):
        # The travelled restore bound the caller's groups as the run left
        # them (a group added): the parameters are compared as they stand.
        sp = None
    if len(lp) != len(rp) or (sp is not None and len(sp) != len(rp)):
        # Its state_dict does not load either, and says why.
        raise _WholeShape(len(lp) != len(rp))
    # Its state_dict holds the parameters by number only: their values and
    # gradients go here.
    for i, (a, b) in enumerate(zip(lp, rp)):
        _whole_tensor(t, a, b, sp[i] if sp is not None else None, acts, True, first)
    sd = S.__dict__ if S is not None else None
    places = (_WholePlaces(L, t), _WholePlaces(R, t), _WholePlaces(S, t))
    skip = _whole_optimizer_skip(L, R)
    if "step" in skip:
        if not _whole_scheduled(L):
            # A scheduler made by the run wrapped the step there: here it
            # wraps the caller's own step, as that scheduler made here would
            # have (its mark of a step taken is an attribute like any other).
            if "step" in L.__dict__:
                _whole_refuse("optimizer write-back: the attribute step changed here and remotely")
            wrap = _sys.modules["kestrin.overflow"]._travelled.wrap_step
            acts.append(lambda: wrap(L, bool(L.__dict__.get("_opt_called"))))
    _whole_attrs(t, L.__dict__, R.__dict__, sd, acts, skip, "optimizer", places)


def _whole_optimizer_skip(*sides):
    # An optimizer's attributes its copier carries: its state and groups,
    # and the step an LR scheduler wrapped on either side.
    if any(_whole_scheduled(o) for o in sides):
        return ("state", "param_groups", "step")
    return ("state", "param_groups")


def _whole_scheduled(o):
    # Whether an LR scheduler wrapped the optimizer's step (the copy sent
    # was wrapped alike, and the reply's rebuilt copy is).
    step = o.__dict__.get("step")
    return step is not None and hasattr(step, "_wrapped_by_lr_sched")


class _WholeShape(Exception):
    # The object's parts (submodules, parameters) differ between the sides;
    # the argument: whether its state_dict's load refuses that too.
    pass


def _whole_rest(local, remote, sent=None):
    # What the copier of a module, an optimizer or a tensor leaves out,
    # compared between as sent (or the caller's object, without a copy) and
    # as left: None when nothing of it changed, else a function that carries
    # it. Refuses (_StateSyncError) before anything is touched when a change
    # cannot be carried.
    t = _whole_torch()
    if t is None:
        return None
    acts, first = [], []
    try:
        if isinstance(local, t.nn.Module):
            _whole_module(t, local, remote, sent, acts, first)
        elif isinstance(local, t.optim.Optimizer):
            _whole_optimizer(t, local, remote, sent, acts, first)
    except _WholeShape as shape:
        if shape.args[0]:
            return None  # the copier's own load refuses, with the library's reason
        _whole_refuse("write-back: the parts of the %s changed" % type(local).__name__)
    if isinstance(local, t.Tensor):
        _whole_tensor(t, local, remote, sent if isinstance(sent, t.Tensor) else None, acts, False)
    if not acts and not first:
        return None
    return _WholeCarry(first, acts)


class _WholeCarry:
    # first(): what the copier's own part then takes for granted (tensors
    # in their new dtype, device or shape); then the carry itself.
    def __init__(self, first, acts):
        self._first, self._acts = first, acts

    def first(self):
        for act in self._first:
            act()

    def __call__(self):
        for act in self._acts:
            act()
