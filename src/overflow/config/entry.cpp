// The public entry overflow(): argument checks, policy resolution, the
// per-call settings, and the replacement of the previously active monitor.
#include "overflow.hpp"

#include "common/forwarder.hpp"
#include "common/pylock.hpp"

#include <frameobject.h>

namespace kestrin::overflow {

namespace {

const char *const kPolicies[] = {"always", "auto", "loaded", "off"};  // sorted

constexpr const char *kDeprecated = "overflow(priority=, flexible=) are not implemented and are ignored";

// Held from the replacement of the previous monitor to the start of the new
// one, so calls from several threads cannot interleave those steps and leave
// a started monitor unrecorded. Re-entrant: code that runs while it is held
// (a monitor's stop, a client's exit) may itself call overflow().
PyObject *entry_lock = nullptr;

// The code object of the Python-level entry; its frame is skipped when the
// caller's frame is looked up.
PyObject *entry_code = nullptr;

// Where offloaded calls run, the envelope hands over, as the first call
// arrives (before any of the program's modules is imported there), what
// tells whether a call is being loaded or runs in this process right now: a
// program module that calls overflow() as it is imported there would
// otherwise wrap its functions and send calls out of the run, whose client,
// threads and exit handler are no part of the call. While one is, overflow()
// only checks its arguments and returns a monitor that is not started; the
// functions stay as they are. Asked only then, so that a process that once
// loaded a call (a test, a client that runs calls in its own process) offloads
// again afterwards.
PyObject *calls_here = nullptr;  // kept for the module's life once set

bool truth(py::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// None or exactly `tp`; a subclass of text gets a note saying why it is
// refused although it is text.
void require_optional_exact(py::handle value, PyTypeObject *tp, const char *name) {
    if (value.is_none() || Py_IS_TYPE(value.ptr(), tp)) return;
    set_arg_type_error(name, tp->tp_name, value.ptr());
    py::error_already_set err;
    if (tp == &PyUnicode_Type && PyUnicode_Check(value.ptr()))
        err.value().attr("add_note")(
            py::str("'{}' is a subclass of str; pass a plain str, e.g. str(value)").format(name));
    throw err;
}

bool is_policy(py::handle text) {
    for (const char *p : kPolicies)
        if (PyUnicode_CompareWithASCIIString(text.ptr(), p) == 0) return true;
    return false;
}

py::str normalise(py::handle text) { return text.attr("strip")().attr("lower")(); }

py::object resolve_policy(py::object policy, py::object threshold_set, py::object gpu_threshold_set) {
    require_optional_exact(policy, &PyUnicode_Type, "policy");
    bool thresholds = truth(threshold_set);
    thresholds = truth(gpu_threshold_set) || thresholds;
    if (!policy.is_none()) {
        py::str p = normalise(policy);
        if (is_policy(p)) return p;
        py::list names;
        for (const char *name : kPolicies) names.append(name);
        std::string msg = "overflow(policy=" + py::repr(policy).cast<std::string>() +
                          ") must be one of " + py::str(names).cast<std::string>();
        throw py::value_error(msg);
    }
    py::object env = import_module("os").attr("environ").attr("get")("KESTRIN_OVERFLOW_POLICY");
    if (!env.is_none() && truth(env)) {
        py::str p = normalise(env);
        if (is_policy(p)) return p;
    }
    return py::str(thresholds ? "loaded" : "auto");
}

// The frame of the code that called overflow(): the frame above the entry's
// own Python frame, or None when there is none.
py::object caller_frame() {
    PyFrameObject *current = PyEval_GetFrame();  // borrowed
    if (!current) return py::none();
    PyCodeObject *code = PyFrame_GetCode(current);
    bool own = reinterpret_cast<PyObject *>(code) == entry_code;
    Py_DECREF(code);
    if (!own) return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(current));
    PyFrameObject *back = PyFrame_GetBack(current);  // new reference or NULL
    if (!back) return py::none();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(back));
}

py::object overflow_body(py::object fast, py::object threshold, py::object check_interval, py::object api_key,
                         py::object api_url, py::object gpu_threshold, py::object verbose, py::object policy,
                         py::object priority, py::object flexible, py::object frame_arg) {
    State &st = state();
    const ModuleRef &mod = st.mod;

    // Argument checks, in their documented order, before anything changes.
    bool fast_b = truth(fast);
    double interval = PyFloat_AsDouble(check_interval.ptr());
    if (interval == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    bool verbose_b = truth(verbose);
    require_optional_exact(api_key, &PyUnicode_Type, "api_key");
    require_optional_exact(api_url, &PyUnicode_Type, "api_url");
    require_optional_exact(policy, &PyUnicode_Type, "policy");
    require_optional_exact(priority, &PyBool_Type, "priority");
    require_optional_exact(flexible, &PyBool_Type, "flexible");

    // 1. Ignored arguments; stacklevel 2 skips the entry's own frame, so the
    // warning names the caller's file and line.
    if (!priority.is_none() || !flexible.is_none())
        mod.get("warnings").attr("warn")(kDeprecated, py::handle(PyExc_DeprecationWarning), 2);

    // 2. Policy: an invalid explicit policy raises before anything changes.
    bool threshold_given = !threshold.is(st.unset);
    bool gpu_given = !gpu_threshold.is(st.unset);
    py::object resolved = mod.get("_resolve_policy")(policy, py::bool_(threshold_given), py::bool_(gpu_given));

    // 3-4. Thresholds.
    py::object threshold_f = threshold_given
                                 ? py::object(py::float_(to_double(threshold)))
                                 : mod.get("_env_float")("KESTRIN_OVERFLOW_THRESHOLD", py::float_(85.0));
    py::object gpu_f = gpu_given ? py::object(py::float_(to_double(gpu_threshold))) : py::object(py::none());

    if (calls_here && truth(py::handle(calls_here)())) {
        st.log.debug("overflow() where offloaded calls run: nothing is offloaded from here");
        return mod.get("_OverflowMonitor")(
            py::arg("policy") = resolved, py::arg("fast") = py::bool_(fast_b), py::arg("threshold") = threshold_f,
            py::arg("gpu_threshold") = gpu_f, py::arg("check_interval") = py::float_(interval),
            py::arg("api_key") = api_key, py::arg("api_url") = api_url, py::arg("verbose") = py::bool_(verbose_b));
    }

    PyLockGuard serialised(py::reinterpret_borrow<py::object>(entry_lock));

    // 5. The previous monitor: exit handler first (errors ignored), then stop.
    py::object previous = mod.get("_active_monitor", py::none());
    if (!previous.is_none()) {
        guard_ordinary([&] { mod.get("atexit").attr("unregister")(previous.attr("stop")); });
        previous.attr("stop")();
    }

    // 6. Per-call settings, then the monitor.
    py::object min_seconds = mod.get("_env_float")("KESTRIN_OVERFLOW_MIN_SECONDS", mod.get("_MIN_SECONDS_DEFAULT"));
    py::object max_payload = payload_bytes(py::str("KESTRIN_OVERFLOW_MAX_PAYLOAD_MB"), 256.0);
    py::object prewarm = mod.get("_env_bool")("KESTRIN_OVERFLOW_PREWARM", false);
    py::object cooldown = mod.get("_env_float")("KESTRIN_OVERFLOW_COOLDOWN", mod.get("_COOLDOWN_BASE_DEFAULT"));
    py::object monitor = mod.get("_OverflowMonitor")(
        py::arg("policy") = resolved, py::arg("fast") = py::bool_(fast_b), py::arg("threshold") = threshold_f,
        py::arg("gpu_threshold") = gpu_f, py::arg("check_interval") = py::float_(interval),
        py::arg("api_key") = api_key, py::arg("api_url") = api_url, py::arg("verbose") = py::bool_(verbose_b),
        py::arg("min_seconds") = min_seconds, py::arg("max_payload_bytes") = max_payload,
        py::arg("prewarm") = prewarm, py::arg("cooldown_base") = cooldown);

    // 7. Recorded before its start, so a failed start still leaves it here.
    mod.set("_active_monitor", monitor);

    // 8. The frame whose module the monitor watches.
    py::object frame = frame_arg.is_none() ? caller_frame() : frame_arg;

    // 9. Start; a failure switches the feature off instead of failing the
    // user's program.
    try {
        monitor.attr("start")(frame);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        st.log.warning("overflow monitor failed to start (%s) — feature disabled", e.value());
        guard_ordinary([&] { monitor.attr("stop")(); });
    }
    return monitor;
}

constexpr const char *kOverflowDoc =
    "Start offloading this module's heavy functions to the service.\n"
    "\n"
    "Builds a new monitor (stopping the one of any earlier call), makes it the\n"
    "active monitor and starts it on the calling module, whose heavy public\n"
    "functions and user-class methods are then wrapped. Returns the monitor; a\n"
    "monitor that fails to start is logged, stopped and still returned.\n"
    "\n"
    "policy is one of \"auto\", \"loaded\", \"always\" or \"off\"; without it\n"
    "KESTRIN_OVERFLOW_POLICY is used, else \"loaded\" when a threshold is given\n"
    "and \"auto\" otherwise.";

}  // namespace

void init_entry(py::module_ &m) {
    entry_lock = import_module("threading").attr("RLock")().release().ptr();  // kept for the module's life
    m.attr("_active_monitor") = py::none();
    m.def("_resolve_policy", &resolve_policy, py::arg("policy"), py::arg("threshold_set"),
          py::arg("gpu_threshold_set"));

    py::object entry = forwarding_function(
        m, "overflow",
        "fast=False, threshold=None, check_interval=0.5, api_key=None, api_url=None, gpu_threshold=None, "
        "verbose=True, policy=None, priority=None, flexible=None, _caller_frame=None",
        "fast, threshold, check_interval, api_key, api_url, gpu_threshold, verbose, policy, priority, flexible, "
        "_caller_frame",
        py::cpp_function(&overflow_body));
    py::object unset = state().unset;
    entry.attr("__defaults__") = py::make_tuple(false, unset, 0.5, py::none(), py::none(), unset, true, py::none(),
                                                py::none(), py::none(), py::none());
    entry.attr("__doc__") = py::str(kOverflowDoc);
    entry_code = py::object(entry.attr("__code__")).release().ptr();  // kept for the module's life
    m.attr("overflow") = entry;
    m.def("_calls_run_here", [](py::object asked) {
        if (!calls_here) calls_here = asked.release().ptr();
    }, py::arg("asked"));
}

}  // namespace kestrin::overflow
