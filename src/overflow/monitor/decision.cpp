// Heaviness prediction, the per-call offload decision and what it learns.
//
// These run on every wrapped call and every lookup of a wrapped method, so
// they are raw methods that call each other directly while unpatched.
#include "monitor/dispatch_core.hpp"

#include <cmath>
#include <cstring>

namespace kestrin::overflow {

namespace core {

namespace {

// `steal` takes over a new reference and `borrow` adds one. A null pointer gives an empty object,
// which callers test before use.
inline py::object steal(PyObject *p) { return py::reinterpret_steal<py::object>(p); }
inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

// Interned substrings that `predict` looks for in a function's source to tell whether it loops.
struct Fragments {
    PyObject *while_ = nullptr, *for_ = nullptr, *range_ = nullptr, *enumerate_ = nullptr, *empty = nullptr;
};

// Built on first use under the C++ static-initialisation guard. Neither the struct nor its strings
// are ever freed.
const Fragments &fragments() {
    static Fragments *f = [] {
        auto *f = new Fragments();
        f->while_ = PyUnicode_InternFromString("while ");
        f->for_ = PyUnicode_InternFromString("for ");
        f->range_ = PyUnicode_InternFromString("range(");
        f->enumerate_ = PyUnicode_InternFromString("enumerate(");
        f->empty = PyUnicode_InternFromString("");
        return f;
    }();
    return *f;
}

// A new reference to the module attribute, or null, which `Py_XNewRef` passes through unchanged.
PyObject *module_attr(const char *name) { return Py_XNewRef(mod_peek(name)); }

// The local refusals of the decision's early steps are shared records: the
// dispatcher only reads them, and the Python-level method hands out a fresh
// one each time.
constexpr int kShared = 8;
// Slots fill from index 0 and are never cleared. Slot i of each table belongs together, and a null
// reason marks the first free slot.
PyObject *shared_reasons[kShared];
PyObject *shared_decisions[kShared];

// Returns a new reference. For example, the first POLICY_OFF refusal fills slot 0, and every later
// one returns that same decision object. The decision stages below use exactly eight distinct
// reasons, which fill the table; a ninth distinct reason gets a RuntimeError. If building a record
// fails, its error is restored and null is returned.
PyObject *shared_local(PyObject *reason) {
    // Enum members hash through Python code, so the table is searched by
    // identity instead of through a dict.
    for (int i = 0; i < kShared; ++i) {
        if (shared_reasons[i] == reason) return Py_NewRef(shared_decisions[i]);
        if (!shared_reasons[i]) {
            try {
                shared_decisions[i] = make_decision(state().action_local, reason).release().ptr();
            } catch (py::error_already_set &e) {
                e.restore();
                return nullptr;
            }
            shared_reasons[i] = Py_NewRef(reason);
            return Py_NewRef(shared_decisions[i]);
        }
    }
    PyErr_SetString(PyExc_RuntimeError, "shared decision table is full");  // eight early reasons only
    return nullptr;
}

// While the monitor's `_get_src` is its own, the native body runs with the caller's key. Otherwise
// the method is called by name with only `func`, so a replacement sees the usual signature.
PyObject *call_get_src(const Self &self, PyObject *func, PyObject *key) {
    if (self.own(kGetSrc)) return get_src(self, func, key);
    return call_method(self.obj(), names()._get_src, {func});
}

// Returns 1, 0 or -1 with an error set. A heavy-library token in the source decides at once,
// without touching `_libref_cache`. Otherwise the per-key cache answers, and on a miss
// `_refs_heavy_lib(func)` is asked and its answer stored.
int lib_hit(const Self &self, PyObject *func, PyObject *src, PyObject *key_in) {
    if (!PyUnicode_CheckExact(src)) {
        set_arg_type_error("src", "str", src);
        return -1;
    }
    int hit = any_token("_HEAVY_LIBS", src);
    if (hit != 0) return hit;
    // The key the caller already computed is reused, and only a direct call computes it.
    py::object key = key_in ? borrow(key_in) : steal(sig_key_of(func));
    if (!key) return -1;
    py::object cache = steal(self.get(names()._libref_cache));
    if (!cache) return -1;
    PyObject *cached;
    // 1 with a new reference in `cached`, 0 when the key is absent, -1 on error; the found value
    // is released after its truth is read.
    int found = mapping_get(cache.ptr(), key.ptr(), &cached);
    if (found < 0) return -1;
    if (found) {
        int t = truth(cached);
        Py_DECREF(cached);
        return t;
    }
    // A failing scan counts as no heavy library; interrupts pass.
    int result = 0;
    PyObject *scan = module_attr("_refs_heavy_lib");
    PyObject *r = scan ? PyObject_CallOneArg(scan, func) : nullptr;
    Py_XDECREF(scan);
    if (r) {
        result = truth(r);
        Py_DECREF(r);
    }
    // A missing scanner, a failing call or an untestable result all land here. Ordinary errors are
    // cleared and stored as False, so the scan is not retried for that key.
    if (result < 0 || !r) {
        if (!pending_is_ordinary()) return -1;
        PyErr_Clear();
        result = 0;
    }
    if (PyObject_SetItem(cache.ptr(), key.ptr(), result ? Py_True : Py_False) < 0) return -1;
    return result;
}

int call_lib_hit(const Self &self, PyObject *func, PyObject *src, PyObject *key) {
    if (self.own(kLibHit)) return lib_hit(self, func, src, key);
    py::object r = steal(call_method(self.obj(), names()._lib_hit, {func, src}));
    return r ? truth(r.ptr()) : -1;
}

// The Python fallback receives only `func`, so the key computed here is not passed on to it.
int call_predict(const Self &self, PyObject *func, PyObject *key, bool relaxed) {
    PyObject *name = relaxed ? names()._relaxed_heavy : names()._predict_heavy;
    bool own = self.own(relaxed ? kRelaxedHeavy : kPredictHeavy);
    py::object r = steal(own ? predict(self, func, key, relaxed) : call_method(self.obj(), name, {func}));
    return r ? truth(r.ptr()) : -1;
}

int call_in_cooldown(const Self &self) {
    if (self.own(kInCooldown)) return in_cooldown(self);
    py::object r = steal(call_method(self.obj(), names()._in_cooldown, {}));
    return r ? truth(r.ptr()) : -1;
}

// policy == word, where word is one of the interned policy names: decided
// in place for an exact text (whose equality runs no Python code), else by
// the ordinary comparison.
int policy_is(PyObject *policy, PyObject *word) {
    if (policy == word) return 1;
    if (PyUnicode_CheckExact(policy)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(policy) < 0) return -1;
#endif
        Py_ssize_t n = PyUnicode_GET_LENGTH(policy);
        if (n != PyUnicode_GET_LENGTH(word) || PyUnicode_KIND(policy) != PyUnicode_KIND(word)) return 0;
        return memcmp(PyUnicode_DATA(policy), PyUnicode_DATA(word), n * PyUnicode_KIND(policy)) == 0;
    }
    return PyObject_RichCompareBool(policy, word, Py_EQ);
}

// Membership of `key` in the container the field holds, as 1, 0 or -1.
int member_of(const Self &self, PyObject *field, PyObject *key) {
    py::object container = steal(self.get(field));
    if (!container) return -1;
    return contains(container.ptr(), key);
}

}  // namespace

// ---------------------------------------------------------------------------
// Heaviness
// ---------------------------------------------------------------------------

PyObject *get_src(const Self &self, PyObject *func, PyObject *key_in) {
    // Whatever `_safe_getsource` returns is stored under the key and returned as a new reference.
    // A cached entry is returned without calling it again.
    py::object key = key_in ? borrow(key_in) : steal(sig_key_of(func));
    if (!key) return nullptr;
    py::object cache = steal(self.get(names()._src_cache));
    if (!cache) return nullptr;
    PyObject *cached;
    int found = mapping_get(cache.ptr(), key.ptr(), &cached);
    if (found < 0) return nullptr;
    if (found) return cached;
    PyObject *getsource = module_attr("_safe_getsource");
    if (!getsource) return nullptr;
    PyObject *src = PyObject_CallOneArg(getsource, func);
    Py_DECREF(getsource);
    if (!src) return nullptr;
    if (PyObject_SetItem(cache.ptr(), key.ptr(), src) < 0) {
        Py_DECREF(src);
        return nullptr;
    }
    return src;
}

// Both predictions use separate caches keyed alike. Strict heaviness needs a heavy library
// together with a compute token, a name token or a loop. Relaxed heaviness needs a heavy library,
// or a loop together with a compute or name token. For example, a source with `for i in range(`
// and a compute token but no library is relaxed-heavy only.
PyObject *predict(const Self &self, PyObject *func, PyObject *key_in, bool relaxed) {
    const Names &n = names();
    py::object key = key_in ? borrow(key_in) : steal(sig_key_of(func));
    if (!key) return nullptr;
    py::object cache = steal(self.get(relaxed ? n._relaxed_cache : n._predict_cache));
    if (!cache) return nullptr;
    PyObject *cached;
    int found = mapping_get(cache.ptr(), key.ptr(), &cached);
    if (found < 0) return nullptr;
    if (found) return cached;

    py::object src = steal(call_get_src(self, func, key.ptr()));
    if (!src) return nullptr;
    // All four signals are computed before the formula.
    int lib = call_lib_hit(self, func, src.ptr(), key.ptr());
    if (lib < 0) return nullptr;
    int compute = any_token("_COMPUTE_TOKENS", src.ptr());
    if (compute < 0) return nullptr;
    // A function without `__name__` is judged with an empty name; any error other than
    // AttributeError propagates.
    py::object fname = steal(PyObject_GetAttr(func, n.__name__));
    if (!fname) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        fname = borrow(fragments().empty);
    }
    py::object lowered = steal(PyObject_CallMethodNoArgs(fname.ptr(), n.lower));
    if (!lowered) return nullptr;
    int name_hit = any_token("_NAME_TOKENS", lowered.ptr());
    if (name_hit < 0) return nullptr;
    const Fragments &f = fragments();
    // These are substring tests over the whole source. "while " alone is a loop, but "for " counts
    // only when "range(" or "enumerate(" also appears anywhere, so `for x in items:` with neither
    // is no loop.
    int loop = PySequence_Contains(src.ptr(), f.while_);
    if (loop == 0) {
        loop = PySequence_Contains(src.ptr(), f.for_);
        if (loop > 0) {
            loop = PySequence_Contains(src.ptr(), f.range_);
            if (loop == 0) loop = PySequence_Contains(src.ptr(), f.enumerate_);
        }
    }
    if (loop < 0) return nullptr;
    // The verdict is stored as True or False under the key, so later calls of that key return it
    // without reading the source again.
    bool verdict = relaxed ? (lib || (loop && (compute || name_hit))) : (lib && (compute || name_hit || loop));
    PyObject *result = verdict ? Py_True : Py_False;
    if (PyObject_SetItem(cache.ptr(), key.ptr(), result) < 0) return nullptr;
    Py_INCREF(result);
    return result;
}

// ---------------------------------------------------------------------------
// Pressure and cooldown
// ---------------------------------------------------------------------------

int under_pressure(const Self &self, bool gpu) {
    // With no load gate (None) there is never pressure. The GPU question asks `gpu_pressure`, and
    // the other asks `sustained_overloaded`.
    py::object gate = steal(self.get(names()._load_gate));
    if (!gate) return -1;
    if (gate.is_none()) return 0;
    py::object r = steal(PyObject_CallMethodNoArgs(gate.ptr(), gpu ? names().gpu_pressure : names().sustained_overloaded));
    return r ? truth(r.ptr()) : -1;
}

int call_under_pressure(const Self &self, bool gpu) {
    PyObject *name = gpu ? names()._under_gpu_pressure : names()._under_pressure;
    if (self.own(gpu ? kUnderGpuPressure : kUnderPressure)) return under_pressure(self, gpu);
    py::object r = steal(call_method(self.obj(), name, {}));
    return r ? truth(r.ptr()) : -1;
}

// While a client exists, the monitor is never in cooldown. Without one, it is in cooldown only
// while the clock reads before `_orrisk_retry_at`. With the constructor's 0.0 and a monotonic
// clock already past it, there is no cooldown.
int in_cooldown(const Self &self) {
    py::object client = steal(self.get(names()._orrisk));
    if (!client) return -1;
    if (!client.is_none()) return 0;
    py::object now = steal(read_clock(self));
    if (!now) return -1;
    py::object retry_at = steal(self.get(names()._orrisk_retry_at));
    if (!retry_at) return -1;
    return PyObject_RichCompareBool(now.ptr(), retry_at.ptr(), Py_LT);
}

// ---------------------------------------------------------------------------
// The decision
// ---------------------------------------------------------------------------

bool is_shared_decision(PyObject *decision) { return shared_reason(decision) != nullptr; }

// Searched by identity. Unfilled slots hold null, which no decision equals.
PyObject *shared_reason(PyObject *decision) {
    for (int i = 0; i < kShared; ++i)
        if (shared_decisions[i] == decision) return shared_reasons[i];
    return nullptr;
}

namespace {

// What one stage of the decision found: go on to the next stage, end the
// decision with `decision` (a new reference), or fail with the error set.
struct Stage {
    // A non-null `decision` is the new reference that ends the decision; `failed` means an error
    // is set.
    PyObject *decision = nullptr;
    bool failed = false;

    static Stage next() { return {}; }
    static Stage fail() { return {nullptr, true}; }
    // A null here means building the decision failed with its error set, so it becomes a failure
    // rather than a go-on.
    static Stage end(PyObject *d) { return d ? Stage{d, false} : fail(); }
    bool goes_on() const { return !decision && !failed; }
};

// Which heaviness let the call through the gate.
enum class Candidate { strict, relaxed_only };

// Policy "off" refuses before anything else is computed.
Stage refuse_when_off(PyObject *policy) {
    // Nothing else, not even the signature key, is computed for an "off" policy.
    int off = policy_is(policy, names().off);
    if (off < 0) return Stage::fail();
    return off ? Stage::end(shared_local(reasons().POLICY_OFF)) : Stage::next();
}

// "loaded": sustained pressure first, then strict or relaxed heaviness.
Stage gate_loaded(const Self &self, PyObject *func, PyObject *sig, Candidate *kind) {
    // No sustained pressure refuses with NOT_OVERLOADED before either prediction is computed.
    const Reasons &why = reasons();
    int pressure = call_under_pressure(self, false);
    if (pressure < 0) return Stage::fail();
    if (!pressure) return Stage::end(shared_local(why.NOT_OVERLOADED));
    int strict = call_predict(self, func, sig, false);
    if (strict < 0) return Stage::fail();
    if (strict) return Stage::next();
    int relaxed = call_predict(self, func, sig, true);
    if (relaxed < 0) return Stage::fail();
    if (!relaxed) return Stage::end(shared_local(why.NOT_HEAVY));
    *kind = Candidate::relaxed_only;
    return Stage::next();
}

// "auto" and any other policy text: strict heaviness needs no pressure; the
// relaxed prediction is asked only under sustained pressure.
Stage gate_auto(const Self &self, PyObject *func, PyObject *sig, Candidate *kind) {
    // Pressure is read only when strict heaviness fails. A call that is not strictly heavy with no
    // pressure is refused as NOT_HEAVY without computing the relaxed prediction.
    int strict = call_predict(self, func, sig, false);
    if (strict < 0) return Stage::fail();
    if (strict) return Stage::next();
    int pressure = call_under_pressure(self, false);
    if (pressure < 0) return Stage::fail();
    int relaxed = 0;
    if (pressure) {
        relaxed = call_predict(self, func, sig, true);
        if (relaxed < 0) return Stage::fail();
    }
    if (!relaxed) return Stage::end(shared_local(reasons().NOT_HEAVY));
    *kind = Candidate::relaxed_only;
    return Stage::next();
}

// The heaviness gate of the policy; "always" takes every call as strict.
Stage heaviness_gate(const Self &self, PyObject *policy, PyObject *func, PyObject *sig, Candidate *kind) {
    // `kind` is set before any return, so every path leaves it defined for `refuse_by_learning`.
    const Names &n = names();
    *kind = Candidate::strict;
    int always = policy_is(policy, n.always);
    if (always < 0) return Stage::fail();
    if (always) return Stage::next();
    int loaded = policy_is(policy, n.loaded);
    if (loaded < 0) return Stage::fail();
    return loaded ? gate_loaded(self, func, sig, kind) : gate_auto(self, func, sig, kind);
}

// What earlier calls of the key taught: demotion, a missing proof of benefit
// (relaxed-only candidates), incompatibility; then the client's cooldown.
Stage refuse_by_learning(const Self &self, PyObject *sig, Candidate kind) {
    // The checks run in order: demotion, then proof of benefit, then incompatibility, then
    // cooldown. A key that is both demoted and incompatible reports DEMOTED.
    const Names &n = names();
    const Reasons &why = reasons();
    int hit = member_of(self, n._demoted, sig);
    if (hit < 0) return Stage::fail();
    if (hit) return Stage::end(shared_local(why.DEMOTED));
    // Only a call that passed on relaxed heaviness alone needs its key in `_benefit_ok`; strict
    // candidates skip this.
    if (kind == Candidate::relaxed_only) {
        hit = member_of(self, n._benefit_ok, sig);
        if (hit < 0) return Stage::fail();
        if (!hit) return Stage::end(shared_local(why.UNPROVEN));
    }
    hit = member_of(self, n._offload_incompatible, sig);
    if (hit < 0) return Stage::fail();
    if (hit) return Stage::end(shared_local(why.INCOMPATIBLE));
    hit = call_in_cooldown(self);
    if (hit < 0) return Stage::fail();
    if (hit) return Stage::end(shared_local(why.COOLDOWN));
    return Stage::next();
}

// --- The loop-hot window ----------------------------------------------------
//
// The decision only asks whether more than `_LOOP_HOT_MAX` decisions of the
// key fall inside the window. With the times in clock order, that holds
// exactly when the newest `_LOOP_HOT_MAX + 1` of them do, so a key's list
// keeps only those: a tight loop costs the same per call, and holds the same
// memory, however long it runs.

// The key's list in `_recent_calls`, stored there when missing.
py::object window_times_native(PyObject *recent, PyObject *sig) {
    // `setdefault` returns a borrowed reference to the existing list or to the inserted fresh one.
    // When the key already had a list, the fresh one is released here.
    py::object fresh = steal(PyList_New(0));
    if (!fresh) return {};
    PyObject *t = PyDict_SetDefault(recent, sig, fresh.ptr());
    return t ? borrow(t) : py::object();
}

py::object window_times_late_bound(PyObject *recent, PyObject *sig) {
    // For a mapping that is not an exact dict: its own `setdefault`, with the new list handed over
    // by the "N" format.
    return steal(PyObject_CallMethod(recent, "setdefault", "ON", sig, PyList_New(0)));
}

py::object window_times(const Self &self, PyObject *sig) {
    py::object recent = steal(self.get(names()._recent_calls));
    if (!recent) return {};
    return PyDict_CheckExact(recent.ptr()) ? window_times_native(recent.ptr(), sig)
                                           : window_times_late_bound(recent.ptr(), sig);
}

// How many of the newest times decide the test: `_LOOP_HOT_MAX + 1`, or -1
// (keep everything) for a bound that is neither an int nor a finite float.
Py_ssize_t window_keep(PyObject *cap) {
    // A cap of 5 gives 6, 5.7 floors to 5 and gives 6, and -1 gives 0. A `bool`, an infinite or
    // NaN float, or an int too large for long long gives -1, meaning nothing is trimmed.
    double bound;
    if (PyLong_CheckExact(cap)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(cap, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return -1;
        }
        bound = static_cast<double>(v);
    } else if (PyFloat_CheckExact(cap) && std::isfinite(PyFloat_AS_DOUBLE(cap))) {
        bound = std::floor(PyFloat_AS_DOUBLE(cap));
    } else {
        return -1;
    }
    if (bound < 0) return 0;
    // This keeps the `+ 1` from overflowing `Py_ssize_t`.
    if (bound >= static_cast<double>(PY_SSIZE_T_MAX - 1)) return -1;
    return static_cast<Py_ssize_t>(bound) + 1;
}

// Appends `now`, drops the times before `cutoff` from the front and keeps at
// most `keep` (unless negative) of the newest: a built-in list in one pass.
int record_in_window_native(PyObject *times, PyObject *now, PyObject *cutoff, Py_ssize_t keep) {
    // With times [1.0, 2.0, 9.0], now 10.0, cutoff 5.0 and keep 3: after the append, 1.0 and 2.0
    // are before the cutoff, so old is 2 and [9.0, 10.0] remain. With keep 1, old becomes 3 and
    // only [10.0] remains. The scan stops at the first time that is not before the cutoff.
    if (PyList_Append(times, now) < 0) return -1;
    Py_ssize_t len = PyList_GET_SIZE(times);
    Py_ssize_t old = 0;
    bool floats = PyFloat_CheckExact(cutoff);
    double c = floats ? PyFloat_AS_DOUBLE(cutoff) : 0.0;
    while (old < len) {
        PyObject *t = PyList_GET_ITEM(times, old);
        int before;
        if (floats && PyFloat_CheckExact(t)) {
            before = PyFloat_AS_DOUBLE(t) < c;
        } else {
            Py_INCREF(t);  // the comparison may run code that edits the list
            before = PyObject_RichCompareBool(t, cutoff, Py_LT);
            Py_DECREF(t);
            if (before < 0) return -1;
            // The length is read again because the comparison may have shortened the list.
            len = PyList_GET_SIZE(times);
            if (old >= len) break;
        }
        if (!before) break;
        ++old;
    }
    if (keep >= 0 && len - old > keep) old = len - keep;
    return old ? PyList_SetSlice(times, 0, old, nullptr) : 0;
}

// The same through the sequence protocol, for a list type of the caller's.
int record_in_window_late_bound(PyObject *times, PyObject *now, PyObject *cutoff, Py_ssize_t keep) {
    // One front item is removed per pass while the list is longer than `keep` or its first time is
    // before the cutoff. An empty list ends the loop.
    py::object r = steal(PyObject_CallMethod(times, "append", "O", now));
    if (!r) return -1;
    for (;;) {
        Py_ssize_t len = PyObject_Size(times);
        if (len < 0) return -1;
        if (len == 0) return 0;
        bool over = keep >= 0 && len > keep;
        if (!over) {
            py::object first = steal(PySequence_GetItem(times, 0));
            if (!first) return -1;
            int old = PyObject_RichCompareBool(first.ptr(), cutoff, Py_LT);
            if (old < 0) return -1;
            if (!old) return 0;
        }
        if (PySequence_DelItem(times, 0) < 0) return -1;
    }
}

// This decision counts before the test, and its time stays in the window
// even when it is then refused. The update runs under the GIL without
// calling back into Python for a built-in list of float times, so decisions
// of one key on several threads do not interleave inside it.
Stage refuse_when_loop_hot(const Self &self, PyObject *sig) {
    // With `_LOOP_HOT_MAX` 5, the list keeps at most 6 times. The sixth decision inside the window
    // makes the count 6, which is greater than 5, so that call is refused as LOOP_HOT.
    py::object now = steal(read_clock(self));
    if (!now) return Stage::fail();
    py::object times = window_times(self, sig);
    if (!times) return Stage::fail();
    py::object window = steal(module_attr("_LOOP_HOT_WINDOW"));
    if (!window) return Stage::fail();
    // The cutoff is now minus `_LOOP_HOT_WINDOW`, computed with Python arithmetic, so the clock
    // and window may be any numbers that subtract.
    py::object cutoff = steal(PyNumber_Subtract(now.ptr(), window.ptr()));
    if (!cutoff) return Stage::fail();
    py::object cap = steal(module_attr("_LOOP_HOT_MAX"));
    if (!cap) return Stage::fail();
    Py_ssize_t keep = window_keep(cap.ptr());
    int recorded = PyList_CheckExact(times.ptr())
                       ? record_in_window_native(times.ptr(), now.ptr(), cutoff.ptr(), keep)
                       : record_in_window_late_bound(times.ptr(), now.ptr(), cutoff.ptr(), keep);
    if (recorded < 0) return Stage::fail();
    // The count is taken after trimming, and the current call's time is included.
    Py_ssize_t len = PyObject_Size(times.ptr());
    if (len < 0) return Stage::fail();
    py::object count = steal(PyLong_FromSsize_t(len));
    if (!count) return Stage::fail();
    int hot = PyObject_RichCompareBool(count.ptr(), cap.ptr(), Py_GT);
    if (hot < 0) return Stage::fail();
    return hot ? Stage::end(shared_local(reasons().LOOP_HOT)) : Stage::next();
}

}  // namespace

// The decision is this list of stages, in order; the first that ends it
// decides, and the safety checks come last.
PyObject *should_offload(const Self &self, PyObject *func, PyObject *args, PyObject *kwargs, bool is_method) {
    // The policy is read on every call, so a changed `policy` applies to the next call.
    py::object policy = steal(self.get(names().policy));
    if (!policy) return nullptr;
    Stage stage = refuse_when_off(policy.ptr());
    if (!stage.goes_on()) return stage.decision;

    // The key is computed only after the "off" check and is shared by every later stage.
    py::object sig = steal(sig_key_of(func));
    if (!sig) return nullptr;
    Candidate kind;
    stage = heaviness_gate(self, policy.ptr(), func, sig.ptr(), &kind);
    if (!stage.goes_on()) return stage.decision;
    stage = refuse_by_learning(self, sig.ptr(), kind);
    if (!stage.goes_on()) return stage.decision;
    stage = refuse_when_loop_hot(self, sig.ptr());
    if (!stage.goes_on()) return stage.decision;

    // Calls that pass every refusal go through `_offload_safety` by name, whose result is the
    // decision.
    return call_method(self.obj(), names()._offload_safety, {func, args, kwargs, is_method ? Py_True : Py_False});
}

// A replaced `_should_offload` is called with `is_method` passed as a Python bool.
PyObject *call_should_offload(const Self &self, PyObject *func, PyObject *args, PyObject *kwargs, bool is_method) {
    if (self.own(kShouldOffload))
        return should_offload(self, func, args, kwargs, is_method);
    return call_method(self.obj(), names()._should_offload, {func, args, kwargs, is_method ? Py_True : Py_False});
}

// ---------------------------------------------------------------------------
// Learning
// ---------------------------------------------------------------------------

int record_local_time(const Self &self, PyObject *sig, double dt, PyObject *reason) {
    // With `min_seconds` 0.5, a run of 0.7 s adds the key to `_benefit_ok` and removes it from
    // `_demoted`. A run of 0.2 s refused as UNPROVEN demotes the key, but only when it is not yet
    // proven and its cached relaxed prediction is true.
    const Names &n = names();
    py::object min_seconds = steal(self.get(n.min_seconds));
    if (!min_seconds) return -1;
    int proven;
    // An exact float is compared natively; any other bound goes through Python's `>=`.
    if (PyFloat_CheckExact(min_seconds.ptr())) {
        proven = dt >= PyFloat_AS_DOUBLE(min_seconds.ptr());
    } else {
        py::object dtf = steal(PyFloat_FromDouble(dt));
        if (!dtf) return -1;
        proven = PyObject_RichCompareBool(dtf.ptr(), min_seconds.ptr(), Py_GE);
        if (proven < 0) return -1;
    }
    if (proven) {
        py::object ok = steal(self.get(n._benefit_ok));
        if (!ok || set_add(ok.ptr(), sig) < 0) return -1;
        py::object demoted = steal(self.get(n._demoted));
        if (!demoted || set_discard(demoted.ptr(), sig) < 0) return -1;
        return 0;
    }
    // The reason is compared by identity, so only the very UNPROVEN member leads on to demotion.
    if (reason != reasons().UNPROVEN) return 0;
    int hit = member_of(self, n._benefit_ok, sig);
    // A key already proven is never demoted here, and an error reading the set returns -1.
    if (hit != 0) return hit < 0 ? -1 : 0;
    py::object relaxed = steal(self.get(n._relaxed_cache));
    if (!relaxed) return -1;
    PyObject *cached;
    int found = mapping_get(relaxed.ptr(), sig, &cached);
    if (found < 0) return -1;
    // A key whose relaxed prediction was never cached is left alone.
    if (!found) return 0;
    int heavy = truth(cached);
    Py_DECREF(cached);
    if (heavy <= 0) return heavy;
    py::object demoted = steal(self.get(n._demoted));
    if (!demoted || set_add(demoted.ptr(), sig) < 0) return -1;
    return 0;
}

// The fallback call passes `func` and `dt` as a new float, and its result is discarded.
int call_record_local_time(const Self &self, PyObject *func, PyObject *sig, double dt, PyObject *reason) {
    if (self.own(kRecordLocalTime))
        return record_local_time(self, sig, dt, reason);
    py::object dto = steal(PyFloat_FromDouble(dt));
    if (!dto) return -1;
    py::object r = steal(call_method(self.obj(), names()._record_local_time, {func, sig, dto.ptr(), reason}));
    return r ? 0 : -1;
}

}  // namespace core

// ---------------------------------------------------------------------------
// Python-facing entries
// ---------------------------------------------------------------------------

namespace {

using core::names;
using core::Self;

// Maps 1/0/-1 to a new True/False reference, or null with the error kept.
PyObject *bool_result(int v) {
    if (v < 0) return nullptr;
    return Py_NewRef(v ? Py_True : Py_False);
}

// Called through the method, so no key is handed in and `get_src` computes its own.
PyObject *m_get_src(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[1];
    if (!core::parse_args("_get_src", {"func"}, 1, 1, args, nargs, kwnames, a)) return nullptr;
    return core::get_src(Self(self), a[0], nullptr);
}

PyObject *m_lib_hit(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[2];
    if (!core::parse_args("_lib_hit", {"func", "src"}, 2, 2, args, nargs, kwnames, a)) return nullptr;
    return bool_result(core::lib_hit(Self(self), a[0], a[1], nullptr));
}

template <bool Relaxed>
PyObject *m_predict(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[1];
    if (!core::parse_args(Relaxed ? "_relaxed_heavy" : "_predict_heavy", {"func"}, 1, 1, args, nargs, kwnames, a))
        return nullptr;
    return core::predict(Self(self), a[0], nullptr, Relaxed);
}

template <bool Gpu>
PyObject *m_pressure(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[1];
    if (!core::parse_args(Gpu ? "_under_gpu_pressure" : "_under_pressure", {}, 0, 0, args, nargs, kwnames, a))
        return nullptr;
    return bool_result(core::under_pressure(Self(self), Gpu));
}

PyObject *m_in_cooldown(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[1];
    if (!core::parse_args("_in_cooldown", {}, 0, 0, args, nargs, kwnames, a)) return nullptr;
    return bool_result(core::in_cooldown(Self(self)));
}

PyObject *m_should_offload(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[4];
    // Four parameters, of which three are required. An absent `is_method` leaves null in `a[3]`,
    // which reads as false.
    if (!core::parse_args("_should_offload", {"func", "args", "kwargs", "is_method"}, 4, 3, args, nargs, kwnames, a))
        return nullptr;
    // Only an exact tuple and an exact dict are accepted, matching what the native stages pass on.
    if (!PyTuple_CheckExact(a[1])) return set_arg_type_error("args", "tuple", a[1]);
    if (!PyDict_CheckExact(a[2])) return set_arg_type_error("kwargs", "dict", a[2]);
    int is_method = a[3] ? PyObject_IsTrue(a[3]) : 0;
    if (is_method < 0) return nullptr;
    PyObject *d = core::should_offload(Self(self), a[0], a[1], a[2], is_method);
    // A shared record is swapped for a fresh `_local(reason)`, so code calling the method never
    // holds the dispatcher's shared object. A missing `_local` raises AttributeError.
    if (d && core::is_shared_decision(d)) {
        // Callers of the method get a record of their own.
        PyObject *reason = PyObject_GetAttr(d, names().reason);
        Py_DECREF(d);
        if (!reason) return nullptr;
        PyObject *local = state().mod.peek("_local");
        d = local ? PyObject_CallOneArg(local, reason) : nullptr;
        if (!local) PyErr_SetString(PyExc_AttributeError, "module 'kestrin.overflow' has no attribute '_local'");
        Py_DECREF(reason);
    }
    return d;
}

// `sig` must be an exact tuple. `dt` accepts anything `float()` would, and its conversion error is
// passed through.
PyObject *m_record_local_time(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[4];
    if (!core::parse_args("_record_local_time", {"func", "sig", "dt", "reason"}, 4, 4, args, nargs, kwnames, a))
        return nullptr;
    if (!PyTuple_CheckExact(a[1])) return set_arg_type_error("sig", "tuple", a[1]);
    double dt = PyFloat_AsDouble(a[2]);
    if (dt == -1.0 && PyErr_Occurred()) return nullptr;
    if (core::record_local_time(Self(self), a[1], dt, a[3]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The method wrapper's direct entry (State::predict_direct).
int predict_direct(PyObject *monitor, PyObject *func, bool relaxed) {
    try {
        Self self(monitor);
        if (!self.own(relaxed ? core::kRelaxedHeavy : core::kPredictHeavy)) return -2;
        PyObject *r = core::predict(self, func, nullptr, relaxed);
        if (!r) return -1;
        int t = PyObject_IsTrue(r);
        Py_DECREF(r);
        return t;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::exception &) {
        core::translate_current_exception();
    }
    return -1;
}

// The key's failure count rises by one on each call and is never reset here. If
// `_OFFLOAD_FAIL_MAX` were 3, the third failure would mark the key incompatible, and each failure
// after that would add it again.
void note_offload_failure(py::object self, py::object sig) {
    require_exact(sig, &PyTuple_Type, "sig");
    py::object failures = self.attr("_offload_failures");
    py::object count = failures.attr("get")(sig, 0) + py::int_(1);
    failures[sig] = count;
    if (count >= state().mod.get("_OFFLOAD_FAIL_MAX")) self.attr("_offload_incompatible").attr("add")(sig);
}

}  // namespace

// Each raw method's object is stored in the originals table as it is defined. The direct
// prediction entry is installed only after all the methods exist.
void add_decision_methods(py::dict &ns) {
    core::Originals &o = core::originals();
    o.get_src = core::def_raw<m_get_src>(ns, "_get_src", "($self, func)");
    o.lib_hit = core::def_raw<m_lib_hit>(ns, "_lib_hit", "($self, func, src)");
    o.predict_heavy = core::def_raw<m_predict<false>>(ns, "_predict_heavy", "($self, func)");
    o.relaxed_heavy = core::def_raw<m_predict<true>>(ns, "_relaxed_heavy", "($self, func)");
    o.under_pressure = core::def_raw<m_pressure<false>>(ns, "_under_pressure", "($self)");
    o.under_gpu_pressure = core::def_raw<m_pressure<true>>(ns, "_under_gpu_pressure", "($self)");
    o.should_offload = core::def_raw<m_should_offload>(ns, "_should_offload",
                                                       "($self, func, args, kwargs, is_method=False)");
    core::add_safety_methods(ns);
    o.in_cooldown = core::def_raw<m_in_cooldown>(ns, "_in_cooldown", "($self)");
    def_method(ns, "_note_offload_failure", &note_offload_failure, py::arg("self"), py::arg("sig"));
    o.record_local_time =
        core::def_raw<m_record_local_time>(ns, "_record_local_time", "($self, func, sig, dt, reason)");
    state().predict_direct = &predict_direct;
}

}  // namespace kestrin::overflow
