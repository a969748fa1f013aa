// Functions that run where the call runs. They must be real Python functions
// so cloudpickle ships them by value; they use only their arguments (and the
// executing interpreter's module table), never module state of ours, so the
// executing side needs no kestrin installed.
#include "overflow.hpp"

#include <string>

namespace kestrin::overflow {

namespace {

// The CPU conversion of the sanitising shims, made anew in each run after the
// user's function returned: torch is taken only from the executing
// interpreter's module table, never imported.
const char *const kCpuConversion = R"PY(
        import sys
        _t = sys.modules.get("torch")

        def _mv(o):
            try:
                if _t is not None:
                    if isinstance(o, _t.Tensor) and o.is_cuda:
                        return o.detach().cpu()
                    if isinstance(o, _t.nn.Module):
                        return o.cpu()
            except Exception:
                return o
            if isinstance(o, list):
                return [_mv(x) for x in o]
            if isinstance(o, tuple):
                return tuple([_mv(x) for x in o])
            if isinstance(o, dict):
                return {k: _mv(v) for k, v in o.items()}
            return o
)PY";

// A tensor that requires grad and is not a leaf is only worth anything with
// its autograd graph, which cannot cross processes: pickled, it arrives as a
// new leaf, and a backward through it reaches none of the caller's
// parameters. When what goes back holds one (walked like the CPU conversion
// walks it; for a capture, the arguments too: they arrived as leaves, so a
// graph in them is one the run made, which a write-back would drop), the run
// fails with an error named like the client's own serialisation failure, so
// the caller runs the call locally and does not send that function again.
// Runs before the CPU conversion, which would detach a CUDA tensor silently.
const char *const kGraphCheck = R"PY(
        import sys
        _gt = sys.modules.get("torch")
        if _gt is not None:
            _walked = set()

            def _needs_graph(o):
                try:
                    if isinstance(o, _gt.Tensor):
                        return bool(o.requires_grad) and not o.is_leaf
                except Exception:
                    return False
                if isinstance(o, (list, tuple, dict)):
                    if id(o) in _walked:
                        return False
                    _walked.add(id(o))
                    for x in (o.values() if isinstance(o, dict) else o):
                        if _needs_graph(x):
                            return True
                return False

            if _needs_graph(_back):
                class SerializationError(Exception):
                    pass

                raise SerializationError(
                    "the result holds a tensor that needs its autograd graph "
                    "(it requires grad and is not a leaf); the graph cannot travel back"
                )
)PY";

// The user's call, made under the caller's grad mode when the factory was
// given one (`grad`, True or False): a call made under no_grad must not build
// a graph where it runs. torch is imported here only to turn grad off.
const char *const kUserCall = R"PY(
        if grad is None:
            result = _f(*_a, **_k)
        else:
            import sys
            _gm = sys.modules.get("torch")
            if _gm is None and not grad:
                try:
                    import torch as _gm
                except ImportError:
                    _gm = None
            if _gm is None:
                result = _f(*_a, **_k)
            else:
                with _gm.set_grad_enabled(grad):
                    result = _f(*_a, **_k)
)PY";

// Given `mark` (a token of the caller's), the shim says "the result is
// argument i" (or keyword k, or the receiver, which is argument 0) instead
// of sending that object back a second time, so the caller can hand back
// its own object.
const char *const kMarkResult = R"PY(
        if mark is not None:
            for _i, _x in enumerate(_a):
                if result is _x:
                    result = (mark, "arg", _i)
                    break
            else:
                for _n, _x in _k.items():
                    if result is _x:
                        result = (mark, "kw", _n)
                        break
)PY";

// Given `mark`, what goes back is wrapped so that classes and functions of
// the caller's program travel by name, not by value. A class sent by value
// and unpickled again on the caller's side would be found there as the
// caller's own class and have its whole dictionary set again from the copy
// (losing what the caller's threads added meanwhile, replacing its methods);
// by name it is just the caller's class. Objects of the executing side's own
// installed code go as the pickler always sends them. A name that the caller
// cannot resolve fails the unpickling, and with it the remote call, which
// then runs locally.
const char *const kReply = R"PY(
        if mark is not None:
            def _resolve(_mod, _qual):
                import sys
                _obj = sys.modules[_mod]
                for _part in _qual.split("."):
                    _obj = getattr(_obj, _part)
                return _obj

            def _restore(_data):
                import pickle
                return pickle.loads(_data)

            class _Reply(tuple):
                def __reduce__(self):
                    import io, sys, types
                    import cloudpickle
                    _by_value = set(cloudpickle.list_registry_pickle_by_value())

                    def _named(_o):
                        _mod = getattr(_o, "__module__", None)
                        _qual = getattr(_o, "__qualname__", None)
                        if not isinstance(_mod, str) or not isinstance(_qual, str):
                            return None
                        # Only what the caller can find by name: not a
                        # lambda, nor anything defined inside a function.
                        if not all(_part.isidentifier() for _part in _qual.split(".")):
                            return None
                        if _mod == "builtins":
                            return None
                        if _mod not in _by_value:
                            _found = sys.modules.get(_mod)
                            try:
                                for _part in _qual.split("."):
                                    _found = getattr(_found, _part)
                            except Exception:
                                _found = None
                            if _found is _o:
                                return None
                        return (_mod, _qual)

                    _base = getattr(cloudpickle.Pickler, "reducer_override", None)

                    class _Out(cloudpickle.Pickler):
                        def reducer_override(self, _o):
                            if isinstance(_o, type) or type(_o) is types.FunctionType:
                                _ref = _named(_o)
                                if _ref is not None:
                                    return (_resolve, _ref)
                            if _base is None:
                                return NotImplemented
                            return _base(self, _o)

                    _buf = io.BytesIO()
                    _Out(_buf).dump(tuple(self))
                    return (_restore, (_buf.getvalue(),))

            _back = _Reply(_back)
)PY";

const char *const kShimSource[] = {R"PY(
def _identity_factory():
    def identity(func):
        return func
    return identity


_identity = _identity_factory()


def _capture_shim(grad=None, mark=None):
    def capture(_f, _a, _k):
)PY", kUserCall, kMarkResult, R"PY(        _back = (result, _a, _k)
)PY", kGraphCheck, kReply, R"PY(
        return _back
    return capture


def _call_shim(grad=None, mark=None):
    def call(_f, _a, _k):
)PY", kUserCall, kMarkResult, R"PY(        _back = result
)PY", kGraphCheck, R"PY(        if mark is not None:
            _back = (result,)
)PY", kReply, R"PY(
        return _back
    return call


def _sanitize_capture_shim(grad=None, mark=None):
    def capture(_f, _a, _k):
)PY", kUserCall, kMarkResult, R"PY(        _back = (result, _a, _k)
)PY", kGraphCheck, kCpuConversion, R"PY(
        _back = (_mv(result), _mv(_a), _mv(_k))
)PY", kReply, R"PY(
        return _back
    return capture


def _sanitize_call_shim(grad=None, mark=None):
    def call(_f, _a, _k):
)PY", kUserCall, kMarkResult, R"PY(        _back = result
)PY", kGraphCheck, kCpuConversion, R"PY(
        _back = _mv(result)
        if mark is not None:
            _back = (_back,)
)PY", kReply, R"PY(
        return _back
    return call
)PY"};

}  // namespace

void init_shims(py::module_ &m) {
    std::string source;
    for (const char *chunk : kShimSource) source += chunk;
    exec_python(m, source.c_str(), "<kestrin.overflow shims>");
}

}  // namespace kestrin::overflow
