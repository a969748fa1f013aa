// Internals shared by the monitor's per-call road (construction, decision,
// remote execution, write-back, dispatch).
//
// The methods on a wrapped call's path are raw METH_FASTCALL functions bound
// as instance methods, and they call each other directly in C++ while the
// method `self.<name>` resolves to is still the one built here (nothing
// patched on the instance or the class). Any patched method is called through
// Python as usual, so late binding holds; only the cost differs.
#pragma once

#include "monitor/monitor.hpp"

#include <initializer_list>

namespace kestrin::overflow::core {

// ---------------------------------------------------------------------------
// Interned names
// ---------------------------------------------------------------------------

struct Names {
#define KESTRIN_MONITOR_NAMES(X)                                                                                  \
    X(policy) X(min_seconds) X(max_payload_bytes) X(verbose) X(prewarm) X(cooldown_base) X(cooldown_cap)          \
    X(api_key) X(api_url) X(fast) X(_clock) X(_running) X(_predict_cache) X(_src_cache) X(_relaxed_cache)         \
    X(_libref_cache) X(_demoted) X(_offload_incompatible) X(_offload_failures) X(_benefit_ok) X(_recent_calls)     \
    X(_load_gate) X(_orrisk) X(_orrisk_retry_at) X(_tls) X(stack) X(_forward_open) X(_caller_globals)            \
    X(_hook_started_at) X(action) X(reason) X(sustained_overloaded) X(gpu_pressure)                               \
    X(_dispatch) X(_executing) X(_dispatch_inner) X(_should_offload) X(_record_local_time) X(_predict_heavy)     \
    X(_relaxed_heavy) X(_get_src) X(_lib_hit) X(_under_pressure) X(_under_gpu_pressure) X(_in_cooldown)          \
    X(_offload_safety) X(_wrap_scope) X(_forward_pending) X(_maybe_prewarm)                 \
    X(_cloud_execute) X(_note_offload_failure) X(discard) X(add) X(lower) X(__name__) X(__dict__)
#define KESTRIN_DECLARE_NAME(n) PyObject *n = nullptr;
    KESTRIN_MONITOR_NAMES(KESTRIN_DECLARE_NAME)
#undef KESTRIN_DECLARE_NAME
    PyObject *off = nullptr, *always = nullptr, *loaded = nullptr;
};

// Built during module init (init_names), never freed.
extern const Names *names_table;
void init_names();
inline const Names &names() { return *names_table; }

// The Reason members, fetched once at init (the enum is never rebuilt).
struct Reasons {
    PyObject *POLICY_OFF, *NOT_HEAVY, *DEMOTED, *NOT_OVERLOADED, *LOOP_HOT, *COOLDOWN, *INCOMPATIBLE, *UNPROVEN;
};
const Reasons &reasons();

// ---------------------------------------------------------------------------
// Raw methods
// ---------------------------------------------------------------------------

// A method body: `self` first, then the call's arguments as METH_FASTCALL
// hands them over (without self).
using RawBody = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Translates C++ exceptions escaping a body into the pending Python error.
PyObject *translate_current_exception();

template <RawBody Body>
PyObject *raw_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "monitor method called without an instance");
        return nullptr;
    }
    try {
        return Body(args[0], args + 1, nargs - 1, kwnames);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception &e) {
        e.set_error();
        return nullptr;
    } catch (std::exception &) {
        return translate_current_exception();
    }
}

// Puts a raw body into the class namespace as an instance method and returns
// the object stored there (kept alive for the process), which is what
// `own()` compares with. `signature` is the text signature after the name,
// for example "($self, func, /)".
PyObject *def_raw(py::dict &ns, const char *name, pycompat::FastCallKw fn, const char *signature);

template <RawBody Body>
PyObject *def_raw(py::dict &ns, const char *name, const char *signature) {
    return def_raw(ns, name, &raw_entry<Body>, signature);
}

// Binds METH_FASTCALL arguments to parameter names. The first `npositional`
// names may be passed by position, all of them by keyword; the first
// `nrequired` must be given. Unfilled slots stay nullptr (borrowed values).
bool parse_args(const char *fname, std::initializer_list<const char *> params, Py_ssize_t npositional,
                Py_ssize_t nrequired, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out);

// ---------------------------------------------------------------------------
// The instance as seen by a body
// ---------------------------------------------------------------------------

class Self {
  public:
    explicit Self(PyObject *obj);
    PyObject *obj() const { return obj_; }
    // self.<name> as a new reference, nullptr with an error set.
    PyObject *get(PyObject *name) const;
    py::object field(PyObject *name) const;  // throws
    void set(PyObject *name, PyObject *value) const;  // throws
    // True when self.<name> is the method `original` that this module defined.
    bool own(PyObject *name, PyObject *original) const;
    // The same for one of the raw methods, by its slot.
    bool own(int slot) const { return (own_mask() >> slot) & 1u; }

  private:
    uint32_t own_mask() const;
    PyObject *obj_;
    py::object dict_;
    mutable uint32_t mask_ = 0;
    mutable bool mask_ready_ = false;
};

// A module attribute by name (a string literal: its interned key is kept),
// borrowed, or nullptr with AttributeError set.
PyObject *mod_peek(const char *name);

// Calls self.<name>(*args) through Python.
PyObject *call_method(PyObject *self, PyObject *name, std::initializer_list<PyObject *> args);

// ---------------------------------------------------------------------------
// Originals and direct bodies (one per raw method), set as the groups load
// ---------------------------------------------------------------------------

// Slots of the raw methods, in the order of the table in dispatch_core.cpp.
enum Slot : int {
    kDispatch, kExecuting, kDispatchInner, kShouldOffload, kRecordLocalTime, kPredictHeavy, kRelaxedHeavy,
    kGetSrc, kLibHit, kUnderPressure, kUnderGpuPressure, kInCooldown
};

struct Originals {
    PyObject *dispatch = nullptr, *executing = nullptr, *dispatch_inner = nullptr, *should_offload = nullptr,
             *record_local_time = nullptr, *predict_heavy = nullptr, *relaxed_heavy = nullptr, *get_src = nullptr,
             *lib_hit = nullptr, *under_pressure = nullptr, *under_gpu_pressure = nullptr, *in_cooldown = nullptr;
    // Module attributes as they were when the monitor was built; a rebinding
    // makes the callers go through the module attribute again.
    PyObject *sig_key = nullptr, *monotonic = nullptr;
};
Originals &originals();

// ---- values the bodies share ----

// self._clock() as a float, read directly from the monotonic clock when the
// clock is the default one. nullptr on error.
PyObject *read_clock(const Self &self);
// 1 when self._clock is the default monotonic clock (read it with
// monotonic_now, no float object made), 0 when not, -1 on error.
int clock_is_default(const Self &self);
bool monotonic_now(double *out);  // false with an error set

// _sig_key(func), computed directly for plain functions while the module's
// `_sig_key` is the original. New reference or nullptr.
PyObject *sig_key_of(PyObject *func);

// Truth of `obj`; -1 on error.
inline int truth(PyObject *obj) { return PyObject_IsTrue(obj); }

// `token in text` for any token of the module's tuple `table`: 1 hit, 0 none,
// -1 error.
int any_token(const char *table, PyObject *text);

// ---- container operations with the built-in fast path ----

// `key in container`: 1, 0, or -1 on error.
int contains(PyObject *container, PyObject *key);
// container.add(key) / container.discard(key); -1 on error.
int set_add(PyObject *container, PyObject *key);
int set_discard(PyObject *container, PyObject *key);
// mapping.get(key): 1 with a new reference in *out when present and not
// None, 0 when missing (or None), -1 on error.
int mapping_get(PyObject *mapping, PyObject *key, PyObject **out);

// ---- direct bodies of the raw methods (new references, nullptr on error) ----

// decision.cpp
PyObject *get_src(const Self &self, PyObject *func, PyObject *key);                 // key may be nullptr
PyObject *predict(const Self &self, PyObject *func, PyObject *key, bool relaxed);  // key may be nullptr
int under_pressure(const Self &self, bool gpu);                                    // -1 error
int in_cooldown(const Self &self);                                                 // -1 error
// A Decision (new reference); the local refusals of the early steps are
// shared objects, see is_shared_decision.
PyObject *should_offload(const Self &self, PyObject *func, PyObject *args, PyObject *kwargs, bool is_method);
bool is_shared_decision(PyObject *decision);
// The reason of a shared local decision (borrowed), nullptr for any other.
PyObject *shared_reason(PyObject *decision);
int record_local_time(const Self &self, PyObject *sig, double dt, PyObject *reason);  // -1 error

// Calls through self when patched, else directly.
PyObject *call_should_offload(const Self &self, PyObject *func, PyObject *args, PyObject *kwargs, bool is_method);
int call_record_local_time(const Self &self, PyObject *func, PyObject *sig, double dt, PyObject *reason);
int call_under_pressure(const Self &self, bool gpu);

// ---- method groups that live in their own files ----
void add_heaviness_methods(py::dict &ns);  // decision.cpp
void add_safety_methods(py::dict &ns);     // decision_safety.cpp
void add_session_methods(py::dict &ns);    // remote.cpp
// Whether the remote run that just failed on this thread had shown some of
// its text, records or warnings here; reading it clears it.  remote.cpp
bool take_remote_run_shown();
// Whether the announcement of the call that just failed on this thread
// raised: that error is the caller's, with no local run in its place;
// reading it clears it.  remote.cpp
bool take_announce_failed();
// Whether the call the dispatch is about to send is a method call (its
// receiver first among the arguments), for `_cloud_execute` on this thread
// to check again, once the call's objects are held, what the decision found
// of them; taken by the next remote call of the thread.
void note_offload_is_method(bool is_method);
// After a remote run failed: whether the call's arguments, pickled as they
// stand now, name the main script's classes or functions by reference (the
// run could not load them there). Their kind of arguments is then judged
// at each call from now on. When they do not, what the function reaches is
// judged again as it stands now, and at each call from now on if that names
// the script.  decision_safety.cpp
bool carry_failed(PyObject *self, PyObject *func, PyObject *sig, PyObject *args, PyObject *kwargs);
void add_writeback_methods(py::dict &ns);  // remote_writeback.cpp

// The raised exception as one object (3.12's PyErr_GetRaisedException),
// nullptr when none is raised.
inline PyObject *fetch_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Raises `exc` again (the same object with its traceback); steals it.
inline void restore_raised(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// A deep copy of `value` taken before a write-back; one that fails raises
// the module's state-sync error with the copy's failure as its cause, so the
// call runs locally with the caller's objects untouched.
py::object writeback_snapshot(py::handle deepcopy, py::handle value);
// What takes those copies: the deep copy, gradients included with torch loaded.
py::object snapshot_copier();

// An argument that has no write-back of its own and is neither a plain
// container, a plain instance, a class, a module nor a callable (a config
// object with a pickling of its own, say): what a remote run changed in it
// is found by comparing its copy as sent with the one that comes back, and
// a change refuses the result (decision_safety.cpp).
bool compared_on_return(py::handle value);
// Whether the two copies of such an argument hold the same state: their
// pickled forms are equal, tensors taken by their values.
bool same_pickled(py::handle a, py::handle b);

}  // namespace kestrin::overflow::core
