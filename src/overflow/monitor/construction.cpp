// The monitor's constructor and pickled state: every field, in the order the
// constructor assigns them.
#include "monitor/dispatch_core.hpp"

#include <cstring>
#include <string>

namespace kestrin::overflow {

namespace {

using core::names;

// Fields a pickled monitor leaves behind: locks, the thread-local store, the
// gate, the class and module registries, frame and namespace, trace state
// (the caller frame's own tracer with it), the client and the API key.
const char *const kDropped[] = {"_scope_lock",    "_orrisk_lock",     "_prewarm_lock", "_by_value_lock",
                                "_tls",           "_load_gate",       "_wrapped_classes", "_wrapped_modules",
                                "_caller_frame",  "_caller_globals",  "_original_trace", "_hook_fn",
                                "_orrisk",        "api_key",          "_caller_trace"};

// Converts any object Python can turn into a float, including ints and objects with `__float__`,
// and raises its error otherwise. A result of -1.0 is only a failure when an error is also
// pending, because -1.0 is a valid value.
double real(py::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// `os.environ.get` with no default, so an unset variable comes back as None rather than raising.
py::object environ_get(const char *name) {
    return import_module("os").attr("environ").attr("get")(name);
}

// Only a `str` (subclasses included) with at least one character counts, so an empty string
// argument falls through to the environment, as if no argument had been given.
bool nonempty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

// The key: the argument, else KESTRIN_API_KEY, else ORRISK_API_KEY exactly as
// the environment holds it (None when unset, "" when empty).
py::object resolve_api_key(py::handle arg) {
    // An argument given as a non-empty text wins outright; `api_key=""` or None goes on to
    // KESTRIN_API_KEY.
    if (nonempty_text(arg)) return py::reinterpret_borrow<py::object>(arg);
    py::object kestrin = environ_get("KESTRIN_API_KEY");
    if (nonempty_text(kestrin)) return kestrin;
    // No emptiness test here: an empty or unset ORRISK_API_KEY is stored as "" or None.
    return environ_get("ORRISK_API_KEY");
}

// The URL: the argument, else KESTRIN_API_URL whenever it is set (even
// empty, trailing "/" kept), else the module's default.
py::object resolve_api_url(py::handle arg) {
    if (nonempty_text(arg)) return py::reinterpret_borrow<py::object>(arg);
    py::object environ = import_module("os").attr("environ");
    if (environ.contains("KESTRIN_API_URL")) return environ["KESTRIN_API_URL"];
    // Read from the module at each construction, so a changed `_DEFAULT_API_URL` applies to
    // monitors built afterwards.
    return state().mod.get("_DEFAULT_API_URL");
}

void init_body(py::object self, py::object policy, py::object fast, py::object threshold, py::object gpu_threshold,
               py::object check_interval, py::object api_key, py::object api_url, py::object verbose,
               py::object min_seconds, py::object max_payload_bytes, py::object prewarm, py::object cooldown_base,
               py::object cooldown_cap, py::object clock, py::object orrisk_factory, py::object sample_source) {
    // Every conversion happens before the first field is set.
    require_exact(policy, &PyUnicode_Type, "policy");
    // The truth of the argument, so its own `__bool__` runs here and whatever it raises stops the
    // constructor before any field exists.
    bool fast_v = py::bool_(fast);
    double threshold_v = real(threshold);
    // A None `gpu_threshold` follows the converted main threshold: `threshold=90,
    // gpu_threshold=None` gives 90.0 for both.
    double gpu_threshold_v = gpu_threshold.is_none() ? threshold_v : real(gpu_threshold);
    double check_interval_v = real(check_interval);
    require_exact(api_key, &PyUnicode_Type, "api_key", true);
    require_exact(api_url, &PyUnicode_Type, "api_url", true);
    bool verbose_v = py::bool_(verbose);
    double min_seconds_v = real(min_seconds);
    py::object payload;
    // An exact int is kept as it is. Any other number goes through `int()`, so 1.5e6 becomes
    // 1500000. Anything else is a type error.
    if (PyLong_CheckExact(max_payload_bytes.ptr()))
        payload = max_payload_bytes;
    else if (PyNumber_Check(max_payload_bytes.ptr()))
        payload = py::reinterpret_steal<py::object>(PyNumber_Long(max_payload_bytes.ptr()));
    else
        raise_arg_type_error("max_payload_bytes", "int", max_payload_bytes);
    // `PyNumber_Long` can fail even for a number, for example an infinite float, leaving a null
    // with the error set.
    if (!payload) throw py::error_already_set();
    bool prewarm_v = py::bool_(prewarm);
    double cooldown_base_v = real(cooldown_base);
    double cooldown_cap_v = real(cooldown_cap);

    // The module and threading are only touched once every argument has converted, so a bad
    // argument leaves the object without any of the fields below.
    const ModuleRef &mod = state().mod;
    py::object threading = import_module("threading");
    // Ordinary attribute assignment, so a descriptor defined on the class for one of these names
    // takes part.
    auto set = [&](const char *name, py::handle value) { self.attr(name) = value; };

    set("policy", policy);
    set("fast", py::bool_(fast_v));
    set("threshold", py::float_(threshold_v));
    set("gpu_threshold", py::float_(gpu_threshold_v));
    set("check_interval", py::float_(check_interval_v));
    set("verbose", py::bool_(verbose_v));
    set("min_seconds", py::float_(min_seconds_v));
    set("max_payload_bytes", payload);
    set("prewarm", py::bool_(prewarm_v));
    set("cooldown_base", py::float_(cooldown_base_v));
    set("cooldown_cap", py::float_(cooldown_cap_v));
    set("api_key", resolve_api_key(api_key));
    set("api_url", resolve_api_url(api_url));
    set("_clock", clock);
    set("_orrisk_factory", orrisk_factory);
    set("_sample_source", sample_source);
    set("_running", py::bool_(false));
    set("_predict_cache", py::dict());
    set("_src_cache", py::dict());
    set("_pickle_cache", py::dict());
    set("_carry_cache", py::dict());
    // Argument-type keys and function keys whose carry is judged at each
    // call: a remote run of theirs failed while what it carried named the
    // main script by reference only since their first call.
    set("_pickle_each_call", py::set());
    set("_demoted", py::set());
    set("_offload_incompatible", py::set());
    set("_offload_failures", py::dict());
    set("_benefit_ok", py::set());
    set("_relaxed_cache", py::dict());
    set("_libref_cache", py::dict());
    set("_gpu_cache", py::dict());
    set("_effect_cache", py::dict());
    set("_self_mut_cache", py::dict());
    set("_wrapped_classes", py::dict());
    set("_wrapped_modules", py::set());
    set("_wrap_methods", mod.get("_env_bool")("KESTRIN_OVERFLOW_WRAP_METHODS", true));
    set("_forward_open", py::bool_(false));
    set("_recent_calls", py::dict());
    set("_wrapped", py::dict());
    set("_scope_lock", threading.attr("RLock")());
    set("_caller_globals", py::none());
    set("_caller_frame", py::none());
    set("_forward_names", py::set());
    set("_hook_installed", py::bool_(false));
    set("_hook_started_at", py::float_(0.0));
    set("_hook_calls", py::int_(0));
    set("_hook_fn", py::none());
    set("_original_trace", py::none());
    set("_load_gate", py::none());
    set("_orrisk", py::none());
    set("_orrisk_lock", threading.attr("Lock")());
    set("_orrisk_retry_at", py::float_(0.0));
    set("_orrisk_backoff", py::float_(cooldown_base_v));
    set("_prewarm_lock", threading.attr("Lock")());
    set("_prewarmed", py::bool_(false));
    set("_warm_result", py::dict());
    set("_by_value_lock", threading.attr("Lock")());
    set("_by_value_refs", py::dict());
    set("_tls", threading.attr("local")());
    set("_atexit_registered", py::bool_(false));
    set("_filename_cache", py::dict());
    set("_exclude_prefixes", mod.get("_compute_exclude_prefixes")());
    // Called last, once every field above exists on the object.
    track_for_fork(self);
}

// A shallow copy of `__dict__`, so deleting keys from it leaves the live monitor untouched. A key
// that is already absent is skipped, and its lookup error is cleared.
py::dict getstate_body(py::object self) {
    py::dict state = py::reinterpret_borrow<py::dict>(self.attr("__dict__")).attr("copy")();
    for (const char *key : kDropped)
        if (PyDict_DelItemString(state.ptr(), key) < 0) PyErr_Clear();
    return state;
}

// The state must be an exact dict. It is applied first, and the locks, thread-local store, gate,
// registries and dropped references are then rebuilt or reset. A state that happens to hold any of
// those keys therefore cannot carry its own values into the new object. The key is reset to None
// here, not resolved again.
void setstate_body(py::object self, py::object state) {
    require_exact(state, &PyDict_Type, "state");
    self.attr("__dict__").attr("update")(state);
    py::object threading = import_module("threading");
    self.attr("_scope_lock") = threading.attr("RLock")();
    self.attr("_orrisk_lock") = threading.attr("Lock")();
    self.attr("_prewarm_lock") = threading.attr("Lock")();
    self.attr("_by_value_lock") = threading.attr("Lock")();
    self.attr("_tls") = threading.attr("local")();
    self.attr("_load_gate") = py::none();
    self.attr("_wrapped_classes") = py::dict();
    self.attr("_wrapped_modules") = py::set();
    for (const char *key : {"_caller_frame", "_caller_globals", "_original_trace", "_hook_fn", "_orrisk", "api_key"})
        self.attr(key) = py::none();
    track_for_fork(self);
}

// A real Python function `def <header>: _body(<call>)` in a private namespace
// holding `_body` and `extra`: the interpreter then does the keyword-only
// binding and the defaults (pybind11 will not bind a function named
// __init__ or __setstate__ to a plain class anyway).
py::object python_method(const char *qualname, const std::string &header, const std::string &call, py::handle body,
                         py::dict extra) {
    // The namespace serves as the function's globals. `__name__` makes the function's `__module__`
    // the extension module's name, and the `_d_*` defaults in a header are evaluated against it
    // when the `def` runs.
    py::dict ns;
    ns["__name__"] = state().mod.module().attr("__name__");
    ns["__builtins__"] = import_module("builtins");
    ns["_body"] = body;
    for (auto item : extra) ns[item.first] = item.second;
    // For header `__setstate__(self, state)` and call `self, state`, this produces `def
    // __setstate__(self, state):` followed by an indented `_body(self, state)`.
    std::string source = "def " + header + ":\n    _body(" + call + ")\n";
    py::object builtins = import_module("builtins");
    // Only used as the file name that tracebacks of the generated function show, e.g.
    // `<kestrin.overflow._OverflowMonitor.__init__>`.
    std::string filename = "<kestrin.overflow." + std::string(qualname) + ">";
    builtins.attr("exec")(builtins.attr("compile")(py::str(source), py::str(filename), "exec"), ns);
    // The function is looked up by the last dotted part of the qualified name:
    // "_OverflowMonitor.__init__" gives "__init__".
    const char *dot = std::strrchr(qualname, '.');
    py::object fn = ns[py::str(dot ? dot + 1 : qualname)];
    // The full dotted name replaces the bare one the `def` gave, so reprs and tracebacks show the
    // class.
    fn.attr("__qualname__") = py::str(qualname);
    return fn;
}

}  // namespace

// Names and reasons are set up before anything reads them. Each original stored below is given an
// extra reference, so the table keeps it alive for as long as the process runs.
void add_construction_methods(py::dict &ns) {
    core::init_names();
    core::reasons();
    const ModuleRef &mod = state().mod;
    core::Originals &orig = core::originals();
    py::object monotonic = import_module("time").attr("monotonic");
    orig.monotonic = monotonic.inc_ref().ptr();
    orig.sig_key = mod.get("_sig_key").inc_ref().ptr();

    // Defaults that name module constants are taken now, once.
    py::dict defaults;
    defaults["_d_min_seconds"] = mod.get("_MIN_SECONDS_DEFAULT");
    // Converted to an int once here, so the generated `__init__` always starts from an int default
    // even if the module constant is some other number.
    defaults["_d_max_payload_bytes"] = py::int_(mod.get("_MAX_PAYLOAD_BYTES_DEFAULT"));
    defaults["_d_cooldown_base"] = mod.get("_COOLDOWN_BASE_DEFAULT");
    defaults["_d_cooldown_cap"] = mod.get("_COOLDOWN_CAP_DEFAULT");
    defaults["_d_clock"] = monotonic;

    // The native body receives every argument positionally, in the order of the `call` text below.
    // The generated Python function supplies the keyword-only binding in front of it.
    py::cpp_function init(&init_body, py::name("_init"));
    ns["__init__"] = python_method(
        "_OverflowMonitor.__init__",
        "__init__(self, *, policy='auto', fast=False, threshold=85.0, gpu_threshold=None, check_interval=0.5, "
        "api_key=None, api_url=None, verbose=True, min_seconds=_d_min_seconds, "
        "max_payload_bytes=_d_max_payload_bytes, prewarm=False, cooldown_base=_d_cooldown_base, "
        "cooldown_cap=_d_cooldown_cap, clock=_d_clock, orrisk_factory=None, sample_source=None)",
        "self, policy, fast, threshold, gpu_threshold, check_interval, api_key, api_url, verbose, min_seconds, "
        "max_payload_bytes, prewarm, cooldown_base, cooldown_cap, clock, orrisk_factory, sample_source",
        init, defaults);
    // `__getstate__` takes only `self`, so it is bound directly without a generated wrapper.
    def_method(ns, "__getstate__", &getstate_body);
    py::cpp_function setstate(&setstate_body, py::name("_setstate"));
    ns["__setstate__"] = python_method("_OverflowMonitor.__setstate__", "__setstate__(self, state)", "self, state",
                                       setstate, py::dict());
}

}  // namespace kestrin::overflow
