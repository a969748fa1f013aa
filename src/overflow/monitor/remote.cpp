// The service-client session (one client per monitor, created on first need
// with a doubling cooldown after failures) and the remote call built around
// it: GPU request, call layout, by-value registration and the run itself.
#include "common/pylock.hpp"
#include "monitor/dispatch_core.hpp"

namespace kestrin::overflow {

namespace {

const ModuleRef &mod() { return state().mod; }

// Calls into the client may run long.
py::object call_out(const py::object &callable, const py::tuple &args, const py::dict &kwargs = py::dict()) {
    return call_guarded(callable, args, kwargs);
}

// The client's `run`, read when the call goes out. Whatever it returned or
// raised was unpickled here, which may have reset the methods of a wrapped
// class; their wrappers go back before anything else happens.
py::object run_remote(const py::object &self, const py::object &client, const py::tuple &args,
                      const py::dict &kwargs) {
    py::object result;
    try {
        result = call_out(client.attr("run"), args, kwargs);
    } catch (py::error_already_set &) {
        rewrap_returned_classes(self);
        throw;
    }
    rewrap_returned_classes(self);
    return result;
}

// ---------------------------------------------------------------------------
// Client session
// ---------------------------------------------------------------------------

py::object make_orrisk(py::object self) {
    py::object factory = self.attr("_orrisk_factory");
    if (!factory.is_none()) return factory();
    py::object cls = import_module("kestrin.client").attr("Orrisk");
    return cls(py::arg("_internal") = true, py::arg("api_key") = self.attr("api_key"),
               py::arg("fast") = self.attr("fast"), py::arg("api_url") = self.attr("api_url"),
               py::arg("progress") = false);
}

py::object get_orrisk(py::object self) {
    // The lock of the session this call belongs to; stop puts a new one in
    // place, so it staying the monitor's means no stop came in between.
    py::object lock = self.attr("_orrisk_lock");
    PyLockGuard held(lock);
    auto lock_is_current = [&] { return py::object(self.attr("_orrisk_lock")).is(lock); };
    auto same_session = [&] { return lock_is_current() && truthy(self.attr("_running")); };
    // A stop came while this call waited for the lock.
    if (!lock_is_current()) return py::none();
    py::object current = self.attr("_orrisk");
    if (!current.is_none()) return current;
    // A stopped monitor creates nothing.
    if (!same_session()) return py::none();
    if (self.attr("_clock")() < self.attr("_orrisk_retry_at")) return py::none();
    py::object client;
    py::object failure;
    bool late = false;
    bool ok = guard_ordinary(
        [&] {
            client = call_out(self.attr("_make_orrisk"), py::tuple());
            call_out(client.attr("__enter__"), py::tuple());
            // Nothing between this test and the store lets another thread
            // run, so a stop either came first (and this client is never
            // stored) or comes after the store (and closes it).
            if (!same_session()) {
                late = true;
                return;
            }
            self.attr("_orrisk") = client;
            self.attr("_orrisk_backoff") = self.attr("cooldown_base");
        },
        [&](py::error_already_set &e) { failure = e.value(); });
    if (late) {
        // The session it was made for is over: close it here as stop would
        // have, with the lock let go first so that nothing waits on it.
        held.release();
        close_client(client);
        return py::none();
    }
    if (ok) return client;
    // A failure that ends after its session ended belongs to no session:
    // neither its warning nor its cooldown reaches a later one.
    if (!same_session()) return py::none();
    py::object backoff = self.attr("_orrisk_backoff");
    self.attr("_orrisk_retry_at") = self.attr("_clock")() + backoff;
    py::object doubled = backoff * py::int_(2);
    py::object cap = self.attr("cooldown_cap");
    self.attr("_orrisk_backoff") = (cap < doubled) ? cap : doubled;
    state().log.warning("overflow orrisk unavailable (%s) — retrying after cooldown", failure);
    return py::none();
}

void warm_orrisk(py::object self) { guard_ordinary([&] { self.attr("_get_orrisk")(); }); }

void maybe_prewarm(py::object self) {
    if (!py::bool_(self.attr("prewarm"))) return;
    if (!py::bool_(self.attr("api_key"))) return;
    {
        PyLockGuard held(self.attr("_prewarm_lock"));
        if (py::bool_(self.attr("_prewarmed"))) return;
        self.attr("_prewarmed") = true;
    }
    py::object thread = import_module("threading")
                            .attr("Thread")(py::arg("target") = self.attr("_warm_orrisk"), py::arg("daemon") = true,
                                            py::arg("name") = "kestrin-orrisk-warm");
    thread.attr("start")();
}

// One announcement line. A character the stream cannot encode is replaced,
// and no other ordinary error of the print fails the call either.
void say(const py::object &print, const py::str &line) {
    guard_ordinary([&] {
        try {
            print(line);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeEncodeError)) throw;
            py::object stream = import_module("sys").attr("stdout");
            py::object enc = attr_or(stream, "encoding", py::none());
            if (!py::bool_(enc)) enc = py::str("ascii");
            print(line.attr("encode")(enc, "replace").attr("decode")(enc, "replace"));
        }
    });
}

void announce_offload(py::object self, py::object func) {
    py::object name = attr_or(func, "__name__", py::str("func"));
    state().log.info("Offloading %s() to cloud", name);
    if (!py::bool_(self.attr("verbose"))) return;
    py::object print = import_module("builtins").attr("print");
    say(print, py::str(""));
    say(print, py::str("  \u2191 Overflow \u2192 Cloud: ") + py::str(name) + py::str("()"));
    say(print, py::str(""));
}

py::object infer_pip(py::object self, py::object client, py::object func) {
    py::object result = py::none();
    guard_ordinary([&] {
        py::object src = self.attr("_get_src")(func);
        py::object pkgs = call_guarded_with(client.attr("_detect_local_packages"), func, src);
        if (py::bool_(pkgs)) result = py::list(pkgs);
    });
    return result;
}

void apply_warm_session(py::object self, py::object client) {
    py::object record = self.attr("_warm_result");
    py::object warm_id = record.attr("get")("warm_session_id");
    if (!py::bool_(warm_id)) return;
    py::object status = record.attr("get")("status");
    if (!(status.equal(py::str("warming")) || status.equal(py::str("ready")))) return;
    guard_ordinary([&] { client.attr("_warm_session_id") = warm_id; });
}

// ---------------------------------------------------------------------------
// Remote call
// ---------------------------------------------------------------------------

bool needs_gpu(py::object self, py::object func) {
    PyObject *k = core::sig_key_of(func.ptr());
    if (!k) throw py::error_already_set();
    py::object key = py::reinterpret_steal<py::object>(k);
    py::object cache = self.attr("_gpu_cache");
    py::object cached = cache.attr("get")(key);
    if (!cached.is_none()) return py::bool_(cached);
    py::object src = self.attr("_get_src")(func);
    int hit = core::any_token("_GPU_SRC_TOKENS", src.ptr());
    if (hit < 0) throw py::error_already_set();
    cache[key] = py::bool_(hit != 0);
    return hit != 0;
}

bool args_need_gpu(py::object self, py::object args, py::object kwargs) {
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs");
    py::object torch = mod().get("_torch")();
    if (torch.is_none()) return false;
    py::list values;
    for (auto a : args) values.append(a);
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) values.append(item.second);
    for (py::handle v : values) {
        bool hit = false;
        guard_ordinary([&] { hit = py::isinstance(v, torch.attr("nn").attr("Module")); });
        if (hit) return true;
    }
    return false;
}

py::dict gpu_pin(py::object self, py::object func, py::object gpu_pressure, py::object args, py::object kwargs) {
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs", true);
    bool wanted = py::bool_(gpu_pressure) || py::bool_(self.attr("_needs_gpu")(func));
    if (!wanted) {
        py::object kw = (kwargs.is_none() || !py::bool_(kwargs)) ? py::dict() : kwargs;
        wanted = py::bool_(self.attr("_args_need_gpu")(args, kw));
    }
    if (!wanted) return py::dict();
    py::object value = import_module("os").attr("environ").attr("get")("KESTRIN_OVERFLOW_GPU", "A100");
    value = value.attr("strip")();
    py::str lowered = value.attr("lower")();
    if (!py::bool_(value) || lowered.equal(py::str("none")) || lowered.equal(py::str("cpu")) ||
        lowered.equal(py::str("0")))
        return py::dict();
    py::object count = py::int_(mod().get("_env_float")("KESTRIN_OVERFLOW_GPU_COUNT", 1.0));
    if (count.equal(py::int_(0))) count = py::int_(1);
    py::dict options;
    options["gpu"] = value;
    options["gpu_count"] = count;
    return options;
}

bool uses_reserved(py::handle keys) {
    py::object reserved = mod().get("_RESERVED");
    for (py::handle k : keys)
        if (reserved.contains(k)) return true;
    return false;
}

py::tuple partition_call(py::object self, py::object func, py::object args, py::object kwargs) {
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs");
    if (!uses_reserved(kwargs)) return py::make_tuple("raw", args, kwargs);
    py::object inspect = import_module("inspect");
    py::object signature, bound;
    try {
        signature = inspect.attr("signature")(func);
        bound = signature.attr("bind")(*args, **kwargs);
        bound.attr("apply_defaults")();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::make_tuple("shim", args, kwargs);
        throw;
    }
    py::object kinds = inspect.attr("Parameter");
    py::list positional;
    py::dict residual;
    py::object arguments = bound.attr("arguments");
    for (py::handle p : signature.attr("parameters").attr("values")()) {
        py::object value = arguments[p.attr("name")];
        py::object kind = p.attr("kind");
        if (kind.equal(kinds.attr("POSITIONAL_ONLY")) || kind.equal(kinds.attr("POSITIONAL_OR_KEYWORD")))
            positional.append(value);
        else if (kind.equal(kinds.attr("VAR_POSITIONAL")))
            positional.attr("extend")(value);
        else if (kind.equal(kinds.attr("KEYWORD_ONLY")))
            residual[p.attr("name")] = value;
        else if (kind.equal(kinds.attr("VAR_KEYWORD")))
            residual.attr("update")(value);
    }
    if (uses_reserved(residual)) return py::make_tuple("shim", args, kwargs);
    return py::make_tuple("raw", py::tuple(positional), residual);
}

py::object register_by_value(py::object self, py::object func) {
    py::object modname = attr_or(func, "__module__", py::none());
    if (!py::bool_(modname) || modname.equal(py::str("__main__"))) return py::none();
    py::object module = import_module("sys").attr("modules").attr("get")(modname);
    if (module.is_none()) return py::none();
    py::object source_file;
    try {
        source_file = import_module("inspect").attr("getfile")(module);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_TypeError)) return py::none();
        throw;
    }
    if (!py::bool_(self.attr("_is_user_code")(source_file))) return py::none();
    bool ok;
    {
        PyLockGuard held(self.attr("_by_value_lock"));
        ok = guard_ordinary([&] {
            py::object cloudpickle = import_module("cloudpickle");
            py::object refs = self.attr("_by_value_refs");
            py::object key = import_module("builtins").attr("id")(module);
            py::object count = refs.attr("get")(key, 0);
            if (count.equal(py::int_(0))) cloudpickle.attr("register_pickle_by_value")(module);
            refs[key] = count + py::int_(1);
        });
    }
    return ok ? module : py::none();
}

void unregister_by_value(py::object self, py::object module) {
    if (module.is_none()) return;
    PyLockGuard held(self.attr("_by_value_lock"));
    py::object refs = self.attr("_by_value_refs");
    py::object key = import_module("builtins").attr("id")(module);
    py::object count = refs.attr("get")(key, 0);
    if (count <= py::int_(1)) {
        refs.attr("pop")(key, py::none());
        guard_ordinary([&] { import_module("cloudpickle").attr("unregister_pickle_by_value")(module); });
    } else {
        refs[key] = count - py::int_(1);
    }
}

// Runs `run` with the by-value registration of func's module held around it.
template <class Fn>
py::object registered(py::object self, py::object func, Fn &&run) {
    py::object token = self.attr("_register_by_value")(func);
    py::object result;
    try {
        result = run();
    } catch (...) {
        self.attr("_unregister_by_value")(token);
        throw;
    }
    self.attr("_unregister_by_value")(token);
    return result;
}

py::dict run_options(const py::dict &gpu, const py::object &packages) {
    py::dict options(gpu.attr("copy")());
    if (!packages.is_none() && py::len(packages)) options["pip_packages"] = packages;
    return options;
}

// A shim from the named factory, carrying the caller's grad mode when torch
// is loaded here: the call runs where it is sent as it would have run here.
py::object make_shim(const char *factory) {
    py::object make = mod().get(factory);
    py::object torch = mod().get("_torch")();
    if (torch.is_none()) return make();
    // A torch that cannot tell its grad mode leaves the remote side's as is.
    py::object grad = py::none();
    guard_ordinary([&] { grad = py::bool_(torch.attr("is_grad_enabled")()); });
    return grad.is_none() ? make() : make(py::arg("grad") = grad);
}

// The caller's context of one call: read when the call goes out, carried
// around it by the envelope, and what came back of it applied here once the
// call has succeeded (after any write-back, so that a failed one leaves
// nothing of the remote run behind for the local run that replaces it).
struct CallContext {
    py::object ship, keep, back;
};

CallContext read_context() {
    auto items = unpack_exact(mod().get("_context_in")(), 2);
    return {items[0], items[1], py::none()};
}

// `inner(*inner_args, **keywords)` where the call goes, inside the envelope;
// `keywords` are also the run's (the call's own in the raw shape, run
// options otherwise). Returns what inner returned there.
py::object run_enveloped(py::object self, py::object client, CallContext &ctx, py::object inner, py::object inner_args,
                         const py::dict &keywords) {
    py::list positional;
    positional.append(mod().get("_context_shim")());
    positional.append(ctx.ship);
    positional.append(inner);
    for (py::handle a : inner_args) positional.append(a);
    py::object out = run_remote(self, client, py::tuple(positional), keywords);
    auto items = unpack_exact(out, 2);
    ctx.back = items[1];
    return items[0];
}

py::object finish(CallContext &ctx, py::object func, py::object result) {
    mod().get("_context_out")(ctx.ship, ctx.keep, ctx.back, func);
    return result;
}

py::object cloud_execute(py::object self, py::object func, py::object args, py::object kwargs,
                         py::object gpu_pressure) {
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs");
    py::object client = self.attr("_get_orrisk")();
    if (client.is_none()) {
        PyErr_SetString(state().submit_error.ptr(), "orrisk unavailable (cooldown)");
        throw py::error_already_set();
    }
    self.attr("_apply_warm_session")(client);
    py::dict gpu = self.attr("_gpu_pin")(func, py::bool_(py::bool_(gpu_pressure)), args, kwargs);
    bool pinned = py::len(gpu) > 0;
    // `run` is read from the client when the call goes out, after the
    // package inference and the registration.
    CallContext ctx = read_context();

    if (py::bool_(self.attr("_needs_writeback")(args, kwargs))) {
        py::object packages = self.attr("_infer_pip")(client, func);
        py::object shim = make_shim(pinned ? "_sanitize_capture_shim" : "_capture_shim");
        py::object captured = registered(self, func, [&] {
            py::dict options = run_options(gpu, packages);
            return run_enveloped(self, client, ctx, shim, py::make_tuple(func, args, kwargs), options);
        });
        // `result, post_args, post_kwargs = captured`
        auto items = unpack_exact(captured, 3);
        self.attr("_apply_writeback")(args, kwargs, items[1], items[2]);
        return finish(ctx, func, items[0]);
    }

    py::tuple layout = self.attr("_partition_call")(func, args, kwargs);
    py::object mode = layout[0];
    // With torch loaded here, the result may hold a tensor that needs its
    // autograd graph; only a shim can refuse to send that back.
    bool graph_possible = !mod().get("_torch")().is_none();
    if (mode.equal(py::str("raw")) && !pinned && !graph_possible) {
        py::object result = run_enveloped(self, client, ctx, func, layout[1], py::dict(layout[2]));
        return finish(ctx, func, result);
    }
    py::object packages = self.attr("_infer_pip")(client, func);
    py::object shim = make_shim(pinned ? "_sanitize_call_shim" : "_call_shim");
    py::object result = registered(self, func, [&] {
        py::dict options = run_options(gpu, packages);
        return run_enveloped(self, client, ctx, shim, py::make_tuple(func, layout[1], layout[2]), options);
    });
    return finish(ctx, func, result);
}

}  // namespace

namespace core {

void add_session_methods(py::dict &ns) {
    def_method(ns, "_announce_offload", &announce_offload, py::arg("self"), py::arg("func"));
    def_method(ns, "_maybe_prewarm", &maybe_prewarm);
    def_method(ns, "_warm_orrisk", &warm_orrisk);
    def_method(ns, "_make_orrisk", &make_orrisk);
    def_method(ns, "_get_orrisk", &get_orrisk);
    def_method(ns, "_infer_pip", &infer_pip, py::arg("self"), py::arg("client"), py::arg("func"));
    def_method(ns, "_apply_warm_session", &apply_warm_session, py::arg("self"), py::arg("client"));
}

}  // namespace core

void add_remote_methods(py::dict &ns) {
    core::add_session_methods(ns);
    def_method(ns, "_partition_call", &partition_call, py::arg("self"), py::arg("func"), py::arg("args"), py::arg("kwargs"));
    def_method(ns, "_needs_gpu", &needs_gpu, py::arg("self"), py::arg("func"));
    def_method(ns, "_args_need_gpu", &args_need_gpu, py::arg("self"), py::arg("args"), py::arg("kwargs"));
    def_method(ns, "_gpu_pin", &gpu_pin, py::arg("self"), py::arg("func"), py::arg("gpu_pressure") = false,
               py::arg("args") = py::tuple(), py::arg("kwargs") = py::none());
    def_method(ns, "_cloud_execute", &cloud_execute, py::arg("self"), py::arg("func"), py::arg("args"), py::arg("kwargs"),
               py::arg("gpu_pressure") = false);
    def_method(ns, "_register_by_value", &register_by_value, py::arg("self"), py::arg("func"));
    def_method(ns, "_unregister_by_value", &unregister_by_value, py::arg("self"), py::arg("mod"));
    core::add_writeback_methods(ns);
}

}  // namespace kestrin::overflow
