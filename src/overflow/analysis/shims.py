# Functions that run where the call runs. kestrin.overflow compiles this file
# at import in a namespace of its own and takes the factories and _identity
# as its attributes; nothing else here is an attribute of the module, so
# cloudpickle finds none of it by name and ships what a shim uses by value.
# They use only their arguments (and the executing interpreter's module
# table), never module state of ours, so the executing side needs no kestrin
# installed.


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
    import sys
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
            return (mark, "raised", exc)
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
    import sys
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
    if isinstance(o, list):
        return [_to_cpu(x, t) for x in o]
    if isinstance(o, tuple):
        return tuple([_to_cpu(x, t) for x in o])
    if isinstance(o, dict):
        return {key: _to_cpu(v, t) for key, v in o.items()}
    return o


def _resolve(mod, qual):
    import sys
    obj = sys.modules[mod]
    for part in qual.split("."):
        obj = getattr(obj, part)
    return obj


def _restore(data, buffers=None):
    import pickle
    return pickle.loads(data, buffers=buffers)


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
        import sys
        import types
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
            if mod not in by_value:
                found = sys.modules.get(mod)
                try:
                    for part in qual.split("."):
                        found = getattr(found, part)
                except Exception:
                    found = None
                if found is o:
                    return None
            return (mod, qual)

        base = getattr(cloudpickle.Pickler, "reducer_override", None)

        class Out(cloudpickle.Pickler):
            def reducer_override(self, o):
                # _resolve itself goes by value, as the pickler sends it.
                if o is not _resolve and (isinstance(o, type) or type(o) is types.FunctionType):
                    ref = named(o)
                    if ref is not None:
                        return (_resolve, ref)
                if base is None:
                    return NotImplemented
                return base(self, o)

        buf = io.BytesIO()
        if protocol >= 5:
            buffers = []
            Out(buf, protocol=5, buffer_callback=buffers.append).dump(tuple(self))
            return (_restore, (buf.getvalue(), buffers))
        Out(buf).dump(tuple(self))
        return (_restore, (buf.getvalue(),))


def _reply(back, mark):
    return back if mark is None else _Reply(back)


def _capture_shim(grad=None, mark=None):
    def capture(_f, _a, _k):
        result = _mark_result(_interruptible(_f, _a, _k, grad, mark), _a, _k, mark)
        back = (result, _a, _k)
        _check_graph(back)
        return _reply(back, mark)
    return capture


def _call_shim(grad=None, mark=None):
    def call(_f, _a, _k):
        result = _mark_result(_interruptible(_f, _a, _k, grad, mark), _a, _k, mark)
        _check_graph(result)
        return _reply(result if mark is None else (result,), mark)
    return call


def _sanitize_capture_shim(grad=None, mark=None):
    def capture(_f, _a, _k):
        result = _mark_result(_interruptible(_f, _a, _k, grad, mark), _a, _k, mark)
        back = (result, _a, _k)
        _check_graph(back)
        import sys
        t = sys.modules.get("torch")
        return _reply((_to_cpu(result, t), _to_cpu(_a, t), _to_cpu(_k, t)), mark)
    return capture


def _sanitize_call_shim(grad=None, mark=None):
    def call(_f, _a, _k):
        result = _mark_result(_interruptible(_f, _a, _k, grad, mark), _a, _k, mark)
        _check_graph(result)
        import sys
        back = _to_cpu(result, sys.modules.get("torch"))
        return _reply(back if mark is None else (back,), mark)
    return call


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

    def __init__(self, factory, grad, mark, with_source=True):
        self._fn = _FACTORIES[factory](grad, mark)
        self._how = (factory, grad, mark)
        self.with_source = with_source

    def __call__(self, _f, _a, _k):
        return self._fn(_f, _a, _k)

    def __getattr__(self, name):
        return getattr(self._fn, name)

    def __reduce__(self):
        key, src, filename = _SHIMS_SOURCE
        factory, grad, mark = self._how
        if self.with_source:
            return (_ShimLoader(), (key, src, filename) + self._how)
        # The digest alone: the factory found by name where the file was
        # compiled (the module table's own lookup, nothing compiled per
        # call), else refused there by the import system naming the digest.
        return (_Factory(key, factory), (grad, mark))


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
    "lambda k, s, f, n, g, mk: getattr((lambda m: m[k] if k in m else (lambda mod: "
    "(mod.__dict__.__setitem__('__name__', 'kestrin.overflow'), exec(compile(s, f, 'exec'), mod.__dict__), "
    "__import__('linecache').cache.__setitem__(f, (len(s), None, s.splitlines(True), f)), "
    "m.setdefault(k, mod))[3])(__import__('types').ModuleType(k)))(__import__('sys').modules), n)(g, mk)"
)

_SOURCE_SENT = __import__("weakref").WeakSet()


def _travelling_shim(factory, grad=None, mark=None, client=None):
    # The shim of one call through `client`: with the source when that
    # client's processes have not been sent it yet.
    try:
        with_source = client not in _SOURCE_SENT
        _SOURCE_SENT.add(client)
    except TypeError:
        with_source = client is None
    return _Shim(factory, grad, mark, with_source)


def _shims_source_wanted(error):
    # The refusal of a process that was sent the shims' digest alone.
    return isinstance(error, ImportError) and getattr(error, "name", None) == _SHIMS_SOURCE[0]
