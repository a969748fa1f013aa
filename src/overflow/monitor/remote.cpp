// The service-client session (one client per monitor, created on first need
// with a doubling cooldown after failures) and the remote call built around
// it: GPU request, call layout, by-value registration and the run itself.
#include "common/pylock.hpp"
#include "monitor/carry.hpp"
#include "monitor/decision_ambient.hpp"
#include "monitor/dispatch_core.hpp"
#include "monitor/inflight.hpp"

namespace kestrin::overflow {

namespace {

// Hashed on both sides of a call that holds sets of text: equal hashes, equal seeds.
const char *const kHashProbe = "kestrin.overflow: which hash seed";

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
        carry::Sending sending;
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
// is loaded here (the call runs where it is sent as it would have run here)
// and the call's token, with which the shim marks a result that is one of
// the arguments and sends the caller's classes back by name.
//
// What is made is what travels for the factory's shim (`_travelling_shim`):
// the source of the shims once per executing process of `client`, their
// digest after that; called here, it is the factory's function. It also
// names the travelled optimizers whose step an LR scheduler wrapped here
// (pickling drops the wrap): their copies are wrapped there again; and the
// arguments written back attribute by attribute (`roots`, travel_roots).
py::object make_shim(const char *factory, const py::object &mark, const py::object &client,
                     const py::object &travelled, const py::object &roots = py::none()) {
    py::object make = mod().get("_travelling_shim");
    py::object torch = mod().get("_torch")();
    // A torch that cannot tell its grad mode leaves the remote side's as is.
    py::object grad = py::none();
    if (!torch.is_none()) guard_ordinary([&] { grad = py::bool_(torch.attr("is_grad_enabled")()); });
    py::object told = mod().get("_travelled").attr("told")(travelled, roots);
    return make(py::str(factory), py::arg("grad") = grad, py::arg("mark") = mark, py::arg("client") = client,
                py::arg("told") = told);
}

py::object new_mark() { return import_module("os").attr("urandom")(16); }

// What a shim made with `mark` returned: the plain items (after the trip, or
// the shim's own tuple when nothing pickled it on the way).
py::object shim_items(const py::object &returned) {
    if (PyTuple_Check(returned.ptr())) return py::tuple(returned);
    return returned;
}

// The caller's own object when the shim marked the result as one of the
// arguments; the result as it came back otherwise.
py::object own_result(const py::object &result, const py::object &mark, const py::tuple &args, const py::dict &kwargs) {
    if (!PyTuple_CheckExact(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 3) return result;
    py::tuple r = py::reinterpret_borrow<py::tuple>(result);
    if (!PyBytes_CheckExact(r[0].ptr()) || !py::object(r[0]).equal(mark)) return result;
    py::object where = r[1], which = r[2];
    if (where.equal(py::str("arg")) && PyLong_CheckExact(which.ptr())) {
        Py_ssize_t i = PyLong_AsSsize_t(which.ptr());
        if (i >= 0 && i < static_cast<Py_ssize_t>(args.size())) return args[i];
    } else if (where.equal(py::str("kw")) && kwargs.contains(which)) {
        return kwargs[which];
    }
    // A mark that names no argument of this call cannot be honoured; a copy
    // in its place would not be the caller's object either.
    PyErr_SetString(PyExc_RuntimeError, "the remote result names an argument this call does not have");
    throw py::error_already_set();
}

// How the call ended when the shim says it ended by what the caller's
// signal handler raised (handed to it where it ran, or what it raised after
// that): what it changed so far came back all the same, and that exception
// is raised here once that is applied, as the call would have left things
// here. None when it returned.
py::object run_ending(const py::object &result, const py::object &mark) {
    if (!PyTuple_CheckExact(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 3) return py::none();
    py::tuple r = py::reinterpret_borrow<py::tuple>(result);
    if (PyBytes_CheckExact(r[0].ptr()) && py::object(r[0]).equal(mark) && py::object(r[1]).equal(py::str("raised")) &&
        PyExceptionInstance_Check(r[2].ptr()))
        return r[2];
    return py::none();
}

py::object ended_or(const py::object &ending, py::object result) {
    if (ending.is_none()) return result;
    py::object exc = mod().get("_window_ended")(ending);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// The objects a write-back of this call updates in place: each argument
// with a write-back function of its own, and each attribute value of an
// argument that has one, as _apply_writeback plans them.
std::vector<py::object> writeback_targets(const py::tuple &args, const py::dict &kwargs) {
    py::object roundtrippable = mod().get("_roundtrippable");
    py::object attr_syncs = mod().get("_object_attr_syncs");
    std::vector<py::object> out;
    auto take = [&](py::handle value) {
        if (core::compared_on_return(value)) {
            out.push_back(py::reinterpret_borrow<py::object>(value));
            return;
        }
        py::object fn = roundtrippable(value);
        if (!fn.is_none()) {
            out.push_back(py::reinterpret_borrow<py::object>(value));
            if (analysis::carries_attributes().contains(fn)) return;
        }
        py::dict syncs(attr_syncs(value));
        for (auto item : syncs) out.push_back(value.attr(item.first));
    };
    for (py::handle a : args) take(a);
    for (auto item : kwargs) take(item.second);
    return out;
}

// id -> copy of each target as it is when the call goes out: what the
// remote run starts from, against which its changes are found. A target
// that cannot be copied cannot be diffed: the call runs locally.
// A pandas frame is not copied: what it is made of is held (its manager,
// blocks, axes, attrs), which tells a change made here and puts it back.
py::dict snapshot_sent(const std::vector<py::object> &targets) {
    py::object deepcopy = core::snapshot_copier();
    py::object builtin_id = import_module("builtins").attr("id");
    py::object frame = analysis::frame_class();
    py::dict sent;
    for (const py::object &t : targets) {
        py::object key = builtin_id(t);
        if (sent.contains(key)) continue;
        if (!frame.is_none() && PyObject_IsInstance(t.ptr(), frame.ptr()) == 1)
            sent[key] = core::writeback_snapshot(mod().get("_frame_held"), t);
        else
            sent[key] = core::writeback_snapshot(deepcopy, t);
    }
    return sent;
}

// Whether some argument is an object that the function could hand back as
// its result: anything but an immutable value.
bool any_mutable_argument(const py::tuple &args, const py::dict &kwargs) {
    py::object is_atom = mod().get("_is_immutable_atom");
    for (py::handle a : args)
        if (!py::bool_(is_atom(a))) return true;
    for (auto item : kwargs)
        if (!py::bool_(is_atom(item.second))) return true;
    return false;
}

// The caller's context of one call: read when the call goes out, carried
// around it by the envelope. The call's text, records and warnings are shown
// here while it runs (on the client's event channel; with a client that has
// none, when it has returned), each decided by this process's filters and
// handlers as it arrives; the state that came back is applied once the call has
// succeeded (after any write-back, so that a failed one leaves nothing of the
// remote run behind for the local run that replaces it).
struct CallContext {
    py::object ship, keep, back, func;
    // What the program's code beside the call may change while it is out,
    // with its digest as the call went: [(object, digest)], or empty.
    py::object watched;
};

CallContext read_context(const py::object &func) {
    auto items = unpack_exact(mod().get("_context_in")(func), 2);
    return {items[0], items[1], py::none(), func};
}

// Whether the last remote run of this thread had shown something here before
// it failed: the local run that replaces it then shows that again.
thread_local bool remote_run_shown = false;

// Whether this thread's last announcement raised (see take_announce_failed).
thread_local bool announce_failed = false;

// The call is told as going out only here, when it does: every check that
// could keep it here has passed.
void announce_departure(py::object self, const py::object &func) {
    try {
        self.attr("_announce_offload")(func);
    } catch (py::error_already_set &) {
        announce_failed = true;
        throw;
    }
}

// The end of the showing, on every way out of `run`. The call's own failure
// wins over one of ending it.
void end_showing(const CallContext &ctx) noexcept {
    PyObject *pending = core::fetch_raised();
    PyObject *shown = PyObject_CallFunctionObjArgs(mod().get("_context_end").ptr(), ctx.keep.ptr(), Py_True, nullptr);
    if (shown) {
        remote_run_shown = PyObject_IsTrue(shown) > 0;
        Py_DECREF(shown);
    }
    PyErr_Clear();
    core::restore_raised(pending);
}

// `inner(*inner_args, **keywords)` where the call goes, inside the envelope;
// `keywords` are also the run's (the call's own in the raw shape, run
// options otherwise). Returns what inner returned there. `func` is the
// user's function: `inner` itself, or a shim's first argument.
py::object run_enveloped(py::object self, py::object client, CallContext &ctx, py::object inner, py::object inner_args,
                         const py::dict &keywords, const py::object &func) {
    bool shim = !inner.is(func);
    ctx.ship["shimmed"] = py::bool_(shim);
    py::list positional;
    positional.append(mod().get("_context_shim")(client));
    positional.append(ctx.ship);
    positional.append(inner);
    for (py::handle a : inner_args) positional.append(a);
    py::object out;
    try {
        mod().get("_context_open")(ctx.keep, ctx.ship, client);
        // Handed to the client: from now on what the program's handlers
        // raise goes to the run; after it, it is kept for the return. What
        // one raised before (the decision, the client's start) keeps the
        // call here instead, where it lands at once.
        mod().get("_window_send")(client);
        struct Back {
            ~Back() {
                PyObject *pending = core::fetch_raised();
                PyObject *f = core::mod_peek("_window_back");
                PyObject *r = f ? PyObject_CallNoArgs(f) : nullptr;
                Py_XDECREF(r);
                PyErr_Clear();
                if (pending) core::restore_raised(pending);
            }
        } back;
        announce_departure(self, func);
        // An executing process that was sent the digest of the envelope or
        // of the shims alone and has not got their source refuses before
        // anything of the call ran there, and so does one whose fresh
        // library settings are not this one's: the call goes again, with
        // both sources, or with the whole settings; each at most once.
        bool with_source = false, whole_settings = false;
        while (true) {
            try {
                out = run_remote(self, client, py::tuple(positional), keywords);
                break;
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
                if (!with_source && (truthy(mod().get("_source_wanted")(e.value())) ||
                                     truthy(mod().get("_shims_source_wanted")(e.value())))) {
                    with_source = true;
                    positional[0] = mod().get("_context_shim")(client, true);
                    if (shim) inner.attr("with_source") = true;
                    mod().get("_window_again")();
                } else if (!whole_settings &&
                           truthy(mod().get("_settings_wanted")(e.value(), ctx.ship, ctx.keep, client))) {
                    whole_settings = true;
                    mod().get("_window_again")();
                } else {
                    throw;
                }
            }
        }
    } catch (py::error_already_set &e) {
        e.restore();
        end_showing(ctx);
        throw py::error_already_set();
    }
    // A warning that this process's filters made an error, or an event that
    // failed to show, refuses the remote result before anything of it is
    // applied: the call runs here, where it fails at the same point.
    remote_run_shown = py::bool_(mod().get("_context_end")(ctx.keep, py::bool_(false), out));
    mod().get("_context_refused")(ctx.keep);
    auto items = unpack_exact(out, 2);
    ctx.back = items[1];
    mod().get("_window_received")(ctx.back);
    // The executing process declined, and nothing of its run comes back:
    // before running anything, when its hash seed is not this one's and the
    // call holds sets whose order follows it; after, when the call drew on
    // pyplot's figures, which are this process's (the function then stays
    // here). The call runs here as if it had never gone.
    if (PyDict_Check(ctx.back.ptr()) && py::dict(ctx.back).contains("refused")) {
        py::object why = py::dict(ctx.back)["refused"];
        if (why.equal(py::str("lasting"))) {
            // The run was stopped before an effect that cannot come back
            // (a file written, a process started, the debugger): every run
            // of the function may come to it, so it stays here from now on.
            PyObject *key = core::sig_key_of(ctx.func.ptr());
            if (!key) throw py::error_already_set();
            self.attr("_offload_incompatible").attr("add")(py::reinterpret_steal<py::object>(key));
            py::object what = py::dict(ctx.back).attr("get")("what", py::str("does what cannot come back"));
            PyErr_SetObject(PyExc_RuntimeError,
                            py::str("where it runs it {}, which cannot come back here").attr("format")(what).ptr());
            throw py::error_already_set();
        }
        if (why.equal(py::str("pyplot"))) {
            PyObject *key = core::sig_key_of(ctx.func.ptr());
            if (!key) throw py::error_already_set();
            self.attr("_offload_incompatible").attr("add")(py::reinterpret_steal<py::object>(key));
        } else if (why.equal(py::str("hash seed"))) {
            self.attr("_foreign_hash_seed") = py::bool_(true);
        }
        PyErr_SetString(state().submit_error.ptr(), "declined where the call was sent");
        throw py::error_already_set();
    }
    return items[0];
}

py::object finish(CallContext &ctx, py::object func, py::object result) {
    mod().get("_context_out")(ctx.ship, ctx.keep, ctx.back, func);
    return result;
}

// The caller's objects the call can reach besides its arguments, found
// when it goes out; what the remote run changed in them is found where it
// ran, against what it was sent, and comes back with the context.
struct Reach {
    py::object paths, objects;
};

// An iterator the call reaches (an itertools.count in a helper, say) moves
// whenever the call uses it, and where it runs it moves a copy whose place
// cannot be written back here: the result would be refused after the run.
// Known before the call goes, the call runs here now, and the function
// from then on.
void refuse_unsyncable_iterators(py::object self, const py::object &func, const Reach &reach) {
    if (reach.objects.is_none() || !py::len(reach.objects)) return;
    for (py::handle obj : reach.objects) {
        if (!PyIter_Check(obj.ptr())) continue;
        if (!analysis::outer_sync_fn(obj).is_none()) continue;
        PyObject *key = core::sig_key_of(func.ptr());
        if (!key) throw py::error_already_set();
        self.attr("_offload_incompatible").attr("add")(py::reinterpret_steal<py::object>(key));
        PyErr_SetString(state().submit_error.ptr(), "it reaches an iterator whose moves cannot come back");
        throw py::error_already_set();
    }
}

Reach outer_reach(py::object self, py::object func, const py::tuple &args, const py::dict &kwargs) {
    auto items = unpack_exact(mod().get("_outer_in")(func, self.attr("_is_user_code"), mod().get("_is_immutable_atom"),
                                                     args, kwargs),
                              2);
    return {items[0], items[1]};
}

// Sends the reach of the call with it, with the caller's value of each
// place whose binding does not travel with the function: `at` says where
// the user's function sits among what the envelope runs (itself, or the
// first argument of a shim).
void send_reach(CallContext &ctx, const Reach &reach, int at) {
    // The program's modules: where the call runs, what their code changes
    // is seen as it runs, whatever calls it.
    py::object program = reach.paths.attr("program");
    if (!program.is_none()) ctx.ship["program"] = program;
    if (!py::len(reach.paths)) return;
    py::object ship = mod().get("_outer_ship")(reach.paths, reach.objects, ctx.func, at);
    if (!ship.is_none()) ctx.ship["outer"] = ship;
}

// (local, as sent, as left) of each place the run changed, or None.
py::object outer_changes(const CallContext &ctx, const Reach &reach) {
    py::object changed = mod().get("_outer_back")(ctx.back, ctx.func, reach.paths, reach.objects, ctx.ship);
    if (changed.is_none() || !py::len(changed)) return py::none();
    return changed;
}

// What travels with a shimmed call, numbered as the client's pickling of
// the shim's arguments numbers it; the executing side numbers its copies
// alike, and the result names the ones it refers to.
//
// What the call reads besides its arguments (the function called, with its
// closure and defaults, and the values of its reach) is numbered after
// them: a result or a change that refers to a global the call only read
// then names the caller's own object.
py::object travel_map(const py::object &args, const py::object &kwargs, const py::object &roots, const py::object &func,
                      const Reach &reach) {
    py::object objects = reach.objects.is_none() ? py::object(py::list()) : reach.objects;
    return mod().get("_travelled").attr("map")(args, kwargs, roots, py::make_tuple(func, objects));
}

// The arguments that are instances whose pickled state is their dictionary,
// each as (its position or keyword, its attributes' names, the names of
// those whose values have a write-back of their own), or None: the
// travelled restore writes each back attribute by attribute, leaving to
// their own write-back the values that have one (an array changed in
// place, a torch module), and where the call runs its copy must have those
// attributes exactly, or the call is declined there before it runs.
py::object travel_roots(const py::tuple &a, const py::dict &k) {
    py::list roots;
    py::object attr_syncs = mod().get("_object_attr_syncs");
    auto take = [&](py::object where, py::handle value) {
        if (!analysis::dict_state_instance(value)) return;
        py::dict syncs(attr_syncs(value));
        roots.append(py::make_tuple(where, py::tuple(value.attr("__dict__").attr("keys")()), py::tuple(syncs.attr("keys")())));
    };
    for (size_t i = 0; i < a.size(); ++i) take(py::int_(i), a[i]);
    for (auto item : k) take(py::reinterpret_borrow<py::object>(item.first), item.second);
    if (!py::len(roots)) return py::none();
    return py::tuple(roots);
}

// The shim's reply with the caller's own objects wherever its result named
// travelled ones (an optimizer over the caller's parameters, a view of the
// caller's array), and what restores the travelled objects the run changed
// that no copier of the arguments carries (a list a hook closes over, an
// array it changes in place), or None. Read and checked before anything is
// written back: the objects named stay the same objects through the
// write-back, which changes them in place, and what cannot be honoured
// fails the call untouched.
struct TravelBack {
    py::object reply, restore;
    TravelBack(py::object r, py::object f) : reply(std::move(r)), restore(std::move(f)) {}
    TravelBack(const TravelBack &) = delete;
    // What the write-back left to the restore is this call's only.
    ~TravelBack() {
        if (restore.is_none()) return;
        try {
            mod().get("_travelled").attr("done")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("kestrin travelled restore");
        }
    }
    // Under the lock that orders the results applied here, before anything
    // of this one is: what the run changed was not changed here meanwhile.
    void check() const {
        if (!restore.is_none()) restore.attr("check")();
    }
    void apply() const {
        if (!restore.is_none()) restore();
    }
};

// The modules' own tables the run rebound (a submodule swapped, a parameter
// tied or renamed), bound before the write-back whose copiers then find the
// caller's modules made as the run left them; unbound again unless kept.
struct TableRebinds {
    const TravelBack &back;
    py::object undo;
    explicit TableRebinds(const TravelBack &b) : back(b) {
        if (!b.restore.is_none()) undo = b.restore.attr("first")();
    }
    TableRebinds(const TableRebinds &) = delete;
    void keep() { undo = py::object(); }
    ~TableRebinds() {
        if (!undo) return;
        try {
            back.restore.attr("undo")(undo);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("kestrin travelled restore");
        }
    }
};

py::tuple travel_back(const py::object &returned, const py::object &mark, const py::object &travelled) {
    auto items = unpack_exact(mod().get("_travelled").attr("back")(returned, mark, travelled), 2);
    return py::make_tuple(items[0], items[1]);
}

// Set by the dispatch for the call it sends next on this thread: -1 not
// known (a direct call of `_cloud_execute`), else whether it is a method
// call.
thread_local int offload_is_method = -1;

// The arguments as the decision judged them, checked again once they are
// held: a thread beside the call may have changed them in between (a list
// grown past what a write-back takes), and a copy whose change cannot come
// back would be lost. The call then runs here.
// The call's arguments come back to be written back: some has a write-back,
// or is compared with its copy as it comes back.
bool takes_writeback(py::object self, const py::tuple &a, const py::dict &k) {
    if (py::bool_(self.attr("_needs_writeback")(a, k))) return true;
    for (py::handle v : a)
        if (core::compared_on_return(v)) return true;
    for (auto item : k)
        if (core::compared_on_return(item.second)) return true;
    return false;
}

void refuse_if_changed_since_decided(py::object self, const py::tuple &a, const py::dict &k, int is_method,
                                     bool writeback, const std::vector<py::object> &targets) {
    if (is_method < 0) return;
    bool same = py::bool_(self.attr("_state_transfer_ok")(a, k, py::bool_(is_method != 0))) &&
                takes_writeback(self, a, k) == writeback;
    if (same && writeback) {
        std::vector<py::object> now = writeback_targets(a, k);
        same = now.size() == targets.size();
        for (size_t i = 0; same && i < now.size(); ++i) same = now[i].ptr() == targets[i].ptr();
    }
    if (same) return;
    PyErr_SetString(state().submit_error.ptr(), "arguments changed here before the call went out");
    throw py::error_already_set();
}

// A signal handler, timer or thread of the program that runs while the call
// is out may change what the call reads (a flag its loop tests, an argument
// it works on); where the call runs, it would never see the change. Such a
// call runs here, or, where what the actor does with plain data is not told
// from its code, goes with that data watched (see refuse_on_conflict).
void keep_here_if_the_program_acts(py::object self, const py::object &func, const Reach &reach, const py::tuple &a,
                                   const py::dict &k, CallContext &ctx) {
    py::object verdict = mod().get("_program_acts")(func, a, k, reach.paths, reach.objects,
                                                    self.attr("_is_user_code"), mod().get("_is_immutable_atom"));
    if (PyList_CheckExact(verdict.ptr())) {
        ctx.watched = verdict;
        return;
    }
    if (!truthy(verdict)) return;
    PyErr_SetString(state().submit_error.ptr(), "the program's signal handlers or threads act while the call is out");
    throw py::error_already_set();
}

// From the conflict test to the last of the context applied, no other
// offloaded call's result is applied: each finds what the one before left.
// A global generator the call drew from that was drawn from here meanwhile
// (by the program, or by a call that came back first) cannot hold both
// draws: the result is refused and the call runs here. So is one whose
// watched plain data (keep_here_if_the_program_acts) the program changed
// here while the call was out: the run read it as it was when the call went.
void refuse_on_conflict(const CallContext &ctx) {
    if (ctx.watched && truthy(mod().get("_watched_changed")(ctx.watched))) {
        PyErr_SetString(state().submit_error.ptr(),
                        "what the call read was changed here by the program while the call was out");
        throw py::error_already_set();
    }
    if (!truthy(mod().get("_context_conflict")(ctx.ship, ctx.back))) return;
    PyErr_SetString(state().submit_error.ptr(), "a global generator the call drew from was drawn from here meanwhile");
    throw py::error_already_set();
}

py::object cloud_execute(py::object self, py::object func, py::object args, py::object kwargs,
                         py::object gpu_pressure) {
    remote_run_shown = false;
    announce_failed = false;
    int is_method = offload_is_method;
    offload_is_method = -1;
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs");
    py::tuple a = py::reinterpret_borrow<py::tuple>(args);
    py::dict k = py::reinterpret_borrow<py::dict>(kwargs);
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
    CallContext ctx = read_context(func);
    Reach reach = outer_reach(self, func, a, k);
    refuse_unsyncable_iterators(self, func, reach);
    keep_here_if_the_program_acts(self, func, reach, a, k, ctx);
    // What pickling drops of the torch objects the call holds (gradients)
    // travels beside them; a call without torch loaded pays nothing here.
    if (!mod().get("_torch")().is_none()) {
        py::object whole = mod().get("_whole_out")(a, k, reach.objects);
        if (!whole.is_none()) ctx.ship["whole"] = whole;
    }
    // Sets whose order follows the hash seed go only to a process that has
    // this one's: the envelope compares the hash of one text on both sides.
    if (core::hash_order(a, k) == 1) {
        Py_hash_t probe = PyObject_Hash(py::str(kHashProbe).ptr());
        if (probe == -1) throw py::error_already_set();
        ctx.ship["hash"] = py::make_tuple(py::str(kHashProbe), py::int_(probe));
    }

    // A call that may hand one of its arguments back goes in a marking shim
    // too, so that the caller gets that very object; only a call whose
    // arguments are written back has them sent back (the capture shape).
    bool writeback = takes_writeback(self, a, k);
    if (writeback || any_mutable_argument(a, k)) {
        py::object packages = self.attr("_infer_pip")(client, func);
        py::object mark = new_mark();
        const char *factory = writeback ? (pinned ? "_sanitize_capture_shim" : "_capture_shim")
                                        : (pinned ? "_sanitize_call_shim" : "_call_shim");
        std::vector<py::object> targets;
        if (writeback) targets = writeback_targets(a, k);
        std::vector<py::object> held = inflight::call_objects(a, k);
        held.insert(held.end(), targets.begin(), targets.end());
        // From the copy below to the end of the write-back, no other wrapped
        // call uses these objects.
        inflight::Hold hold(std::move(held));
        py::object sent = targets.empty() ? py::object(py::none()) : py::object(snapshot_sent(targets));
        refuse_if_changed_since_decided(self, a, k, is_method, writeback, targets);
        send_reach(ctx, reach, 1);
        py::object roots = travel_roots(a, k);
        py::object travelled = travel_map(args, kwargs, roots, func, reach);
        // Without the numbering, what the run changed in them could not come back.
        if (!roots.is_none() && travelled.is_none()) {
            PyErr_SetString(state().submit_error.ptr(), "what travels with the call cannot be numbered");
            throw py::error_already_set();
        }
        py::object shim = make_shim(factory, mark, client, travelled, roots);
        py::object captured = registered(self, func, [&] {
            py::dict options = run_options(gpu, packages);
            return run_enveloped(self, client, ctx, shim, py::make_tuple(func, args, kwargs), options, func);
        });
        py::tuple got = travel_back(captured, mark, travelled);
        TravelBack back(got[0], got[1]);
        captured = back.reply;
        PyLockGuard applying(mod().get("_context_lock")());
        refuse_on_conflict(ctx);
        back.check();
        py::object outer = outer_changes(ctx, reach);
        if (!writeback) {
            py::object returned = unpack_exact(shim_items(captured), 1)[0];
            py::object ending = run_ending(returned, mark);
            py::object result = !ending.is_none() ? py::object(py::none()) : own_result(returned, mark, a, k);
            TableRebinds rebinds(back);
            if (!outer.is_none())
                self.attr("_apply_writeback")(py::tuple(), py::dict(), py::tuple(), py::dict(), py::arg("outer") = outer);
            back.apply();
            rebinds.keep();
            hold.release();
            return ended_or(ending, finish(ctx, func, result));
        }
        // `result, post_args, post_kwargs = captured`
        auto items = unpack_exact(shim_items(captured), 3);
        // Read before anything is written back: a result that cannot be
        // placed fails the call while the caller's objects are untouched.
        py::object ending = run_ending(items[0], mark);
        py::object result = !ending.is_none() ? py::object(py::none()) : own_result(items[0], mark, a, k);
        if (ctx.ship.contains("whole")) mod().get("_whole_args_back")(ctx.ship, ctx.back, items[1], items[2]);
        TableRebinds rebinds(back);
        // A hook the run registered holds the arguments' copies; made here,
        // it holds the caller's arguments.
        py::object pairs = mod().get("_whole_back_pairs");
        pairs(args, kwargs, items[1], items[2]);
        try {
            self.attr("_apply_writeback")(args, kwargs, items[1], items[2], py::arg("sent") = sent,
                                          py::arg("outer") = outer);
        } catch (py::error_already_set &) {
            guard_ordinary([&] { pairs(py::tuple(), py::dict(), py::tuple(), py::dict()); });
            throw;
        }
        pairs(py::tuple(), py::dict(), py::tuple(), py::dict());
        back.apply();
        rebinds.keep();
        hold.release();
        return ended_or(ending, finish(ctx, func, result));
    }

    py::tuple layout = self.attr("_partition_call")(func, args, kwargs);
    py::object mode = layout[0];
    // With torch loaded here, the result may hold a tensor that needs its
    // autograd graph; only a shim can refuse to send that back.
    bool graph_possible = !mod().get("_torch")().is_none();
    // A function of the main script travels by value, and so do the classes
    // of the script in what it returns; only a shim sends those back by name.
    bool script = attr_or(func, "__module__", py::none()).equal(py::str("__main__"));
    auto apply_outer = [&] {
        py::object outer = outer_changes(ctx, reach);
        if (!outer.is_none())
            self.attr("_apply_writeback")(py::tuple(), py::dict(), py::tuple(), py::dict(), py::arg("outer") = outer);
    };
    // A call that reads the program's objects (a global array, a model)
    // goes in a shim too, which names them back in what it returns.
    if (mode.equal(py::str("raw")) && !pinned && !graph_possible && !script &&
        !truthy(mod().get("_travelled").attr("reaches")(func, reach.objects))) {
        send_reach(ctx, reach, 0);
        py::object result = run_enveloped(self, client, ctx, func, layout[1], py::dict(layout[2]), func);
        PyLockGuard applying(mod().get("_context_lock")());
        refuse_on_conflict(ctx);
        apply_outer();
        // Without a shim, the envelope says how a run that received what
        // the caller's handler raised ended.
        py::object ending = PyDict_Check(ctx.back.ptr()) ? py::dict(ctx.back).attr("get")("ended") : py::none();
        return ended_or(ending, finish(ctx, func, result));
    }
    py::object packages = self.attr("_infer_pip")(client, func);
    py::object mark = new_mark();
    send_reach(ctx, reach, 1);
    py::object travelled = travel_map(layout[1], layout[2], py::none(), func, reach);
    py::object shim = make_shim(pinned ? "_sanitize_call_shim" : "_call_shim", mark, client, travelled);
    py::object returned = registered(self, func, [&] {
        py::dict options = run_options(gpu, packages);
        return run_enveloped(self, client, ctx, shim, py::make_tuple(func, layout[1], layout[2]), options, func);
    });
    py::tuple got = travel_back(returned, mark, travelled);
    TravelBack back(got[0], got[1]);
    returned = back.reply;
    PyLockGuard applying(mod().get("_context_lock")());
    refuse_on_conflict(ctx);
    back.check();
    // The layout holds the caller's own argument objects, in the places the
    // shim numbered them.
    py::object item = unpack_exact(shim_items(returned), 1)[0];
    py::object ending = run_ending(item, mark);
    py::object result = !ending.is_none() ? py::object(py::none())
                                          : own_result(item, mark, py::tuple(layout[1]), py::dict(layout[2]));
    TableRebinds rebinds(back);
    apply_outer();
    back.apply();
    rebinds.keep();
    return ended_or(ending, finish(ctx, func, result));
}

}  // namespace

namespace core {

void note_offload_is_method(bool is_method) { offload_is_method = is_method ? 1 : 0; }

bool take_announce_failed() {
    bool failed = announce_failed;
    announce_failed = false;
    return failed;
}

bool take_remote_run_shown() {
    bool shown = remote_run_shown;
    remote_run_shown = false;
    return shown;
}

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
