// Internal interface of the kestrin.overflow module: its shared state and the
// init steps that module.cpp runs, in load order, to define the module.
#pragma once

#include "common/common.hpp"

namespace kestrin::overflow {

namespace py = pybind11;

// Process-wide handles of the module. Everything a caller may rebind is read
// through `mod` at each use; the cached objects here are the ones nothing
// rebinds (the vocabulary and the error classes).
struct State {
    ModuleRef mod;
    Logger log;
    py::object unset;            // _UNSET sentinel
    py::object action_offload;   // Action.OFFLOAD
    py::object action_local;     // Action.LOCAL
    py::object reason_enum;      // Reason
    py::object state_sync_error; // _StateSyncError
    py::object submit_error;     // _SubmitError
    PyTypeObject *decision_type = nullptr;
    PyTypeObject *callable_type = nullptr;  // _OverflowCallable
    PyTypeObject *method_type = nullptr;    // _OverflowMethod
    PyTypeObject *bound_type = nullptr;     // _BoundOverflow
    // Direct entry into the monitor's own `_dispatch` body for the wrappers,
    // set when the monitor class is built. Returns false, with nothing
    // raised, when `monitor._dispatch` is not that method (patched on the
    // instance or the class); the caller then makes the ordinary method call.
    // Otherwise *result is the call's result, or nullptr with an error set.
    bool (*dispatch_direct)(PyObject *monitor, PyObject *func, PyObject *args, PyObject *kwargs, PyObject *sig,
                            PyObject *name, PyObject *thunk, bool is_method, PyObject **result) = nullptr;
    // The same for `_predict_heavy` (relaxed false) and `_relaxed_heavy`:
    // -2, with nothing raised, when `monitor.<method>` is not the monitor's
    // own; otherwise the verdict's truth (0 or 1), or -1 with an error set.
    int (*predict_direct)(PyObject *monitor, PyObject *func, bool relaxed) = nullptr;
    // thunk(): the local run of a wrapped call, entered directly when the
    // thunk is one the wrappers made. New reference or nullptr.
    PyObject *(*run_local)(PyObject *thunk) = nullptr;
    // 1 when a wrapped call with signature key `sig` may call the function
    // directly: a dispatch of that key is under way on this thread (so the
    // monitor's own `_dispatch` would run it locally at once) and nothing
    // is due before that test. 0 to dispatch, -1 with an error set.
    int (*nested_direct)(PyObject *monitor, PyObject *sig) = nullptr;
};

State &state();
// The module itself, whose globals are read at each use.
inline const ModuleRef &mod() { return state().mod; }

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
// Every write to a dict gives it a new version, unique in the process, so an
// unchanged version means the dict still holds the very same values.
inline uint64_t dict_version(PyObject *d) { return d ? reinterpret_cast<PyDictObject *>(d)->ma_version_tag : 0; }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Dispatches of wrapped calls under way on this thread. Everything that runs
// meanwhile (the decision, the client, pickling, the call itself) is the
// monitor's own doing, and the first-sight hook does not count its events.
inline int &dispatch_depth() {
    static thread_local int depth __attribute__((tls_model("initial-exec"))) = 0;
    return depth;
}

// A signature key made only of texts and integers (what `_sig_key` builds):
// hashing and comparing it runs no Python code and cannot fail.
inline bool plain_key(PyObject *key) {
    if (!PyTuple_CheckExact(key)) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(key); i < n; ++i) {
        PyObject *item = PyTuple_GET_ITEM(key, i);
        if (!PyUnicode_CheckExact(item) && !PyLong_CheckExact(item)) return false;
    }
    return true;
}

// `key in container` is known to be false without hashing the key: an empty
// built-in set and a plain key (the membership tests on a call's path are
// mostly against empty sets).
inline bool surely_absent(PyObject *container, PyObject *key) {
    return PyAnySet_CheckExact(container) && PySet_GET_SIZE(container) == 0 && plain_key(key);
}

// ---- environment parsing (shared by every reader of settings) ----
bool is_finite(double v);
py::object env_float(py::handle name, py::handle deflt);
py::object env_int(py::handle name, py::handle deflt);
bool env_bool(py::handle name, py::handle deflt);
py::object env_tokens(py::handle name, py::handle base);
// Megabytes to a byte count; a count that is not finite falls back to the
// given default megabytes.
py::object payload_bytes(py::handle env_name, double default_mb);

// ---- decision vocabulary ----
py::object make_decision(py::handle action, py::handle reason);
py::object local_decision(py::handle reason);

// ---- identity probes, usable from C++ ----
py::object sig_key(py::handle func);
py::str safe_getsource(py::handle func);
py::object loaded_torch();
py::object loaded_numpy();
// Whether two of the objects that a write-back of `values` (the call's
// arguments) would update share memory: arrays and tensors by their bytes,
// the same object twice never.
namespace analysis {
bool writeback_targets_overlap(const py::list &values);
// The module's own write-back functions, which take the copy that was sent
// as a third argument and then carry over only what changed against it.
py::set &diff_capable();
// The write-back functions that carry their object's attributes themselves
// (a module's, an optimizer's, a tensor's): no attribute steps beside them.
py::set &carries_attributes();
// How a caller object outside the arguments takes a remote change, or None.
py::object outer_sync_fn(py::handle obj);
// pandas' NDFrame class when pandas is loaded and its frames (DataFrame,
// Series) are written back whole by _sync_frame, else None (writeback.cpp).
py::object frame_class();
// An instance whose pickled state is its own __dict__ (writeback.cpp): as
// an argument, the travelled restore writes it back attribute by attribute.
bool dict_state_instance(py::handle obj);
// Whether `func` (source text `src`) changes an object that outlives the
// call outside its arguments: a module-level or closed-over object, or a
// parameter's mutable default.
bool changes_outer_state(py::object func, py::object src);
}

// ---- init steps, in load order ----
void init_config(py::module_ &m);            // imports, logger, env helpers, tables, settings, vocabulary
void init_shims(py::module_ &m);             // _identity_factory, _identity and the shim factories
void init_envelope(py::module_ &m);          // _context_shim, _context_in, _context_out
void init_run_watch(py::module_ &m);         // _watch_code_starts, _watch_effects and their companions
void init_caller_frames(py::module_ &m);     // _call_cut
void init_identity(py::module_ &m);          // _sig_key, _safe_getsource, _module_root_heavy, _refs_heavy_lib
void init_exclude_prefixes(py::module_ &m);  // _compute_exclude_prefixes
void init_pynvml(py::module_ &m);            // _pynvml
void init_loaded_libs(py::module_ &m);       // _torch, _numpy
void init_gpu_reduce(py::module_ &m);        // _reduce_gpu_pressure
void init_state_transfer(py::module_ &m);    // argument classification and write-back functions
void init_probes(py::module_ &m);            // live-CUDA probes, self-mutation, unpicklable types, sizes
void init_wrappers(py::module_ &m);          // _OverflowCallable, _OverflowMethod, _BoundOverflow
void init_loadgate(py::module_ &m);          // _LoadGate
void init_monitor(py::module_ &m);           // _OverflowMonitor
void init_entry(py::module_ &m);             // _active_monitor, _resolve_policy, overflow

}  // namespace kestrin::overflow
