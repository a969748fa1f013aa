// Heaviness prediction, the per-call offload decision and what it learns.
//
// These run on every wrapped call and every lookup of a wrapped method, so
// they are raw methods that call each other directly while unpatched.
#include "monitor/dispatch_core.hpp"

#include <cstring>

namespace kestrin::overflow {

namespace core {

namespace {

inline py::object steal(PyObject *p) { return py::reinterpret_steal<py::object>(p); }
inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

struct Fragments {
    PyObject *while_ = nullptr, *for_ = nullptr, *range_ = nullptr, *enumerate_ = nullptr, *empty = nullptr;
};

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

PyObject *module_attr(const char *name) { return Py_XNewRef(mod_peek(name)); }

// The local refusals of the decision's early steps are shared records: the
// dispatcher only reads them, and the Python-level method hands out a fresh
// one each time.
constexpr int kShared = 8;
PyObject *shared_reasons[kShared];
PyObject *shared_decisions[kShared];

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

PyObject *call_get_src(const Self &self, PyObject *func, PyObject *key) {
    if (self.own(kGetSrc)) return get_src(self, func, key);
    return call_method(self.obj(), names()._get_src, {func});
}

int lib_hit(const Self &self, PyObject *func, PyObject *src, PyObject *key_in) {
    if (!PyUnicode_CheckExact(src)) {
        set_arg_type_error("src", "str", src);
        return -1;
    }
    int hit = any_token("_HEAVY_LIBS", src);
    if (hit != 0) return hit;
    py::object key = key_in ? borrow(key_in) : steal(sig_key_of(func));
    if (!key) return -1;
    py::object cache = steal(self.get(names()._libref_cache));
    if (!cache) return -1;
    PyObject *cached;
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
    int loop = PySequence_Contains(src.ptr(), f.while_);
    if (loop == 0) {
        loop = PySequence_Contains(src.ptr(), f.for_);
        if (loop > 0) {
            loop = PySequence_Contains(src.ptr(), f.range_);
            if (loop == 0) loop = PySequence_Contains(src.ptr(), f.enumerate_);
        }
    }
    if (loop < 0) return nullptr;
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

PyObject *shared_reason(PyObject *decision) {
    for (int i = 0; i < kShared; ++i)
        if (shared_decisions[i] == decision) return shared_reasons[i];
    return nullptr;
}

PyObject *should_offload(const Self &self, PyObject *func, PyObject *args, PyObject *kwargs, bool is_method) {
    const Names &n = names();
    const Reasons &why = reasons();
    py::object policy = steal(self.get(n.policy));
    if (!policy) return nullptr;
    int off = policy_is(policy.ptr(), n.off);
    if (off < 0) return nullptr;
    if (off) return shared_local(why.POLICY_OFF);

    py::object sig = steal(sig_key_of(func));
    if (!sig) return nullptr;

    bool relaxed_only = false;
    int always = policy_is(policy.ptr(), n.always);
    if (always < 0) return nullptr;
    if (!always) {
        int loaded = policy_is(policy.ptr(), n.loaded);
        if (loaded < 0) return nullptr;
        if (loaded) {
            int pressure = call_under_pressure(self, false);
            if (pressure < 0) return nullptr;
            if (!pressure) return shared_local(why.NOT_OVERLOADED);
            int strict = call_predict(self, func, sig.ptr(), false);
            if (strict < 0) return nullptr;
            if (!strict) {
                int relaxed = call_predict(self, func, sig.ptr(), true);
                if (relaxed < 0) return nullptr;
                if (!relaxed) return shared_local(why.NOT_HEAVY);
                relaxed_only = true;
            }
        } else {
            // "auto" and any other policy text.
            int strict = call_predict(self, func, sig.ptr(), false);
            if (strict < 0) return nullptr;
            if (!strict) {
                int pressure = call_under_pressure(self, false);
                if (pressure < 0) return nullptr;
                int relaxed = 0;
                if (pressure) {
                    relaxed = call_predict(self, func, sig.ptr(), true);
                    if (relaxed < 0) return nullptr;
                }
                if (!relaxed) return shared_local(why.NOT_HEAVY);
                relaxed_only = true;
            }
        }
    }

    int hit = member_of(self, n._demoted, sig.ptr());
    if (hit < 0) return nullptr;
    if (hit) return shared_local(why.DEMOTED);
    if (relaxed_only) {
        hit = member_of(self, n._benefit_ok, sig.ptr());
        if (hit < 0) return nullptr;
        if (!hit) return shared_local(why.UNPROVEN);
    }
    hit = member_of(self, n._offload_incompatible, sig.ptr());
    if (hit < 0) return nullptr;
    if (hit) return shared_local(why.INCOMPATIBLE);
    hit = call_in_cooldown(self);
    if (hit < 0) return nullptr;
    if (hit) return shared_local(why.COOLDOWN);

    // Loop-hot window: this decision counts before the test. In C the whole
    // window update runs under the GIL without calling back into Python
    // (apart from comparing clock readings), so decisions of one key on
    // several threads do not interleave inside it.
    {
        py::object now = steal(read_clock(self));
        if (!now) return nullptr;
        py::object recent = steal(self.get(n._recent_calls));
        if (!recent) return nullptr;
        py::object times;
        if (PyDict_CheckExact(recent.ptr())) {
            py::object fresh = steal(PyList_New(0));
            if (!fresh) return nullptr;
            PyObject *t = PyDict_SetDefault(recent.ptr(), sig.ptr(), fresh.ptr());
            if (!t) return nullptr;
            times = borrow(t);
        } else {
            times = steal(PyObject_CallMethod(recent.ptr(), "setdefault", "ON", sig.ptr(), PyList_New(0)));
            if (!times) return nullptr;
        }
        if (PyList_CheckExact(times.ptr())) {
            if (PyList_Append(times.ptr(), now.ptr()) < 0) return nullptr;
        } else {
            py::object r = steal(PyObject_CallMethod(times.ptr(), "append", "O", now.ptr()));
            if (!r) return nullptr;
        }
        py::object window = steal(module_attr("_LOOP_HOT_WINDOW"));
        if (!window) return nullptr;
        py::object cutoff = steal(PyNumber_Subtract(now.ptr(), window.ptr()));
        if (!cutoff) return nullptr;
        for (;;) {
            Py_ssize_t len = PyObject_Size(times.ptr());
            if (len < 0) return nullptr;
            if (len == 0) break;
            py::object first = steal(PySequence_GetItem(times.ptr(), 0));
            if (!first) return nullptr;
            int old = PyObject_RichCompareBool(first.ptr(), cutoff.ptr(), Py_LT);
            if (old < 0) return nullptr;
            if (!old) break;
            if (PySequence_DelItem(times.ptr(), 0) < 0) return nullptr;
        }
        Py_ssize_t len = PyObject_Size(times.ptr());
        if (len < 0) return nullptr;
        py::object count = steal(PyLong_FromSsize_t(len));
        py::object cap = steal(module_attr("_LOOP_HOT_MAX"));
        if (!count || !cap) return nullptr;
        int hot = PyObject_RichCompareBool(count.ptr(), cap.ptr(), Py_GT);
        if (hot < 0) return nullptr;
        if (hot) return shared_local(why.LOOP_HOT);
    }

    return call_method(self.obj(), n._offload_safety, {func, args, kwargs, is_method ? Py_True : Py_False});
}

PyObject *call_should_offload(const Self &self, PyObject *func, PyObject *args, PyObject *kwargs, bool is_method) {
    if (self.own(kShouldOffload))
        return should_offload(self, func, args, kwargs, is_method);
    return call_method(self.obj(), names()._should_offload, {func, args, kwargs, is_method ? Py_True : Py_False});
}

// ---------------------------------------------------------------------------
// Learning
// ---------------------------------------------------------------------------

int record_local_time(const Self &self, PyObject *sig, double dt, PyObject *reason) {
    const Names &n = names();
    py::object min_seconds = steal(self.get(n.min_seconds));
    if (!min_seconds) return -1;
    int proven;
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
    if (reason != reasons().UNPROVEN) return 0;
    int hit = member_of(self, n._benefit_ok, sig);
    if (hit != 0) return hit < 0 ? -1 : 0;
    py::object relaxed = steal(self.get(n._relaxed_cache));
    if (!relaxed) return -1;
    PyObject *cached;
    int found = mapping_get(relaxed.ptr(), sig, &cached);
    if (found < 0) return -1;
    if (!found) return 0;
    int heavy = truth(cached);
    Py_DECREF(cached);
    if (heavy <= 0) return heavy;
    py::object demoted = steal(self.get(n._demoted));
    if (!demoted || set_add(demoted.ptr(), sig) < 0) return -1;
    return 0;
}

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

PyObject *bool_result(int v) {
    if (v < 0) return nullptr;
    return Py_NewRef(v ? Py_True : Py_False);
}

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
    if (!core::parse_args("_should_offload", {"func", "args", "kwargs", "is_method"}, 4, 3, args, nargs, kwnames, a))
        return nullptr;
    if (!PyTuple_CheckExact(a[1])) return set_arg_type_error("args", "tuple", a[1]);
    if (!PyDict_CheckExact(a[2])) return set_arg_type_error("kwargs", "dict", a[2]);
    int is_method = a[3] ? PyObject_IsTrue(a[3]) : 0;
    if (is_method < 0) return nullptr;
    PyObject *d = core::should_offload(Self(self), a[0], a[1], a[2], is_method);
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

void note_offload_failure(py::object self, py::object sig) {
    require_exact(sig, &PyTuple_Type, "sig");
    py::object failures = self.attr("_offload_failures");
    py::object count = failures.attr("get")(sig, 0) + py::int_(1);
    failures[sig] = count;
    if (count >= state().mod.get("_OFFLOAD_FAIL_MAX")) self.attr("_offload_incompatible").attr("add")(sig);
}

}  // namespace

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
