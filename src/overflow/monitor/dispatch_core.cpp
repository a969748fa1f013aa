/*
 * Backs a Python-facing monitor with C++ helpers. Interned attribute names and reason-enum members
 * are built once and kept for the process, and raw fastcall functions are installed into a class
 * namespace with their own argument parsing. Self wraps an instance: it reads fields through a
 * version-checked cache and decides whether each method still resolves to its stored original, so
 * that the C++ body can be run directly. Module lookups, clock reads, signature keys and mapping
 * reads each short-circuit the common case and fall back to ordinary Python calls when something
 * has been replaced. init_names fills names_table, and reasons() needs state().reason_enum to be
 * set.
 */
#include "monitor/dispatch_core.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <string>

namespace kestrin::overflow::core {

namespace {

// Returns a new strong reference that is never released. A failure turns the pending Python error
// into a C++ exception.
PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

}  // namespace

const Names *names_table = nullptr;

// A second call returns at once. If an intern throws partway through, names_table stays null, so a
// later call starts over.
void init_names() {
    if (names_table) return;
    names_table = [] {
        auto *n = new Names();
#define KESTRIN_INTERN_NAME(x) n->x = intern(#x);
        KESTRIN_MONITOR_NAMES(KESTRIN_INTERN_NAME)
#undef KESTRIN_INTERN_NAME
        n->off = intern("off");
        n->always = intern("always");
        n->loaded = intern("loaded");
        return n;
    }();
}

// Each member is released from its py::object, so the raw pointers stay valid for the process. If
// an attribute lookup throws, the static is left uninitialised and the next call tries again.
const Reasons &reasons() {
    static Reasons *r = [] {
        auto *r = new Reasons();
        py::object e = state().reason_enum;
        auto member = [&](const char *name) { return py::object(e.attr(name)).release().ptr(); };
        r->POLICY_OFF = member("POLICY_OFF");
        r->NOT_HEAVY = member("NOT_HEAVY");
        r->DEMOTED = member("DEMOTED");
        r->NOT_OVERLOADED = member("NOT_OVERLOADED");
        r->LOOP_HOT = member("LOOP_HOT");
        r->COOLDOWN = member("COOLDOWN");
        r->INCOMPATIBLE = member("INCOMPATIBLE");
        r->UNPROVEN = member("UNPROVEN");
        return r;
    }();
    return *r;
}

Originals &originals() {
    static Originals o;
    return o;
}

// Must be called from inside a catch block, because it rethrows the active exception. It always
// returns nullptr, so a fastcall body can end with `return translate_current_exception();`.
PyObject *translate_current_exception() {
    try {
        throw;
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The docstring takes the form "name + signature", then "\n--\n\n", which CPython reads as a text
// signature. For example, "_dispatch" with "($self)" gives "_dispatch($self)\n--\n\n". Wrapping
// the function in an instancemethod makes access through an instance bind self, the way a Python
// function does.
PyObject *def_raw(py::dict &ns, const char *name, pycompat::FastCallKw fn, const char *signature) {
    // Method definitions must outlive their function objects: the module is
    // never unloaded, so these live for the process.
    auto *doc = new std::string(std::string(name) + signature + "\n--\n\n");
    auto *def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
                                METH_FASTCALL | METH_KEYWORDS, doc->c_str()};
    py::object modname = state().mod.module().attr("__name__");
    PyObject *f = PyCFunction_NewEx(def, nullptr, modname.ptr());
    if (!f) throw py::error_already_set();
    PyObject *m = PyInstanceMethod_New(f);
    Py_DECREF(f);
    if (!m) throw py::error_already_set();
    ns[name] = py::reinterpret_borrow<py::object>(m);
    return m;  // our reference is kept for the process
}

// out needs one slot per entry in params. Filled slots borrow from args, and a null slot means an
// optional argument was omitted. The first nrequired params are required. Example: params {a,b,c},
// npositional 2, nrequired 1. Calling f(1, c=3) gives {1, null, 3}, while f(1, a=2) fails.
bool parse_args(const char *fname, std::initializer_list<const char *> params, Py_ssize_t npositional,
                Py_ssize_t nrequired, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    Py_ssize_t n = static_cast<Py_ssize_t>(params.size());
    const char *const *names = params.begin();
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;
    if (nargs > npositional) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %zd positional arguments (%zd given)", fname,
                     npositional, nargs);
        return false;
    }
    // In the vectorcall layout, keyword values follow the positionals in args, which is why a
    // keyword value is read from args[nargs + k].
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t j = 0;
            for (; j < n; ++j)
                if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) break;
            if (j == n) {
                PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", fname, key);
                return false;
            }
            // This check also catches a keyword that repeats an argument already passed by
            // position.
            if (out[j]) {
                PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for argument '%s'", fname, names[j]);
                return false;
            }
            out[j] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = 0; i < nrequired; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s'", fname, names[i]);
            return false;
        }
    }
    return true;
}

// dict_ is captured only for types that use the generic getattr. For any other type dict_ stays
// empty, and get always defers to PyObject_GetAttr.
Self::Self(PyObject *obj) : obj_(obj) {
    // A class with its own attribute lookup sees every read.
    if (Py_TYPE(obj)->tp_getattro != PyObject_GenericGetAttr) return;
    PyObject *d = PyObject_GenericGetDict(obj, nullptr);
    if (d)
        dict_ = py::reinterpret_steal<py::object>(d);
    else
        PyErr_Clear();  // no instance dictionary: every read goes through getattr
}

namespace {

// Field values read from the last instance dict, valid while that dict keeps
// its version: it then still holds the very objects (borrowed here). A small
// direct-mapped table keyed by the interned name's address.
struct FieldCache {
    PyObject *dict = nullptr;
    uint64_t version = 0;
    // Collisions simply overwrite a slot, and a miss falls back to a real dict lookup.
    PyObject *keys[64] = {};
    PyObject *values[64] = {};
};
FieldCache field_cache;

// The low four bits are dropped because object addresses share alignment. The next six bits select
// one of the 64 slots.
inline unsigned field_slot(PyObject *name) { return (reinterpret_cast<uintptr_t>(name) >> 4) & 63u; }

}  // namespace

// Returns a new reference, or nullptr with an error set. The single global cache serves only the
// most recently read dict: a different dict or a changed version clears every key.
PyObject *Self::get(PyObject *name) const {
    if (dict_) {
        PyObject *d = dict_.ptr();
        uint64_t version = dict_version(d);
        FieldCache &c = field_cache;
        unsigned slot = field_slot(name);
        if (c.dict == d && c.version == version) {
            if (c.keys[slot] == name) return Py_NewRef(c.values[slot]);
        } else {
            c.dict = d;
            c.version = version;
            std::fill(std::begin(c.keys), std::end(c.keys), nullptr);
        }
        PyObject *v = PyDict_GetItemWithError(d, name);
        if (v) {
            // Only interned names are cached, because slots are matched by pointer identity.
            if (PyUnicode_CHECK_INTERNED(name)) {
                c.keys[slot] = name;
                c.values[slot] = v;
            }
            return Py_NewRef(v);
        }
        // A missing key with no error set falls through to a full attribute lookup, which covers
        // class attributes and __getattr__.
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(obj_, name);
}

py::object Self::field(PyObject *name) const {
    PyObject *v = get(name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void Self::set(PyObject *name, PyObject *value) const {
    if (PyObject_SetAttr(obj_, name, value) < 0) throw py::error_already_set();
}

namespace {

// The raw methods whose bodies are called directly while unpatched.
struct Slot {
    PyObject *Names::*name;
    PyObject *Originals::*original;
};
// The position of each entry is its bit in own_mask. A uint32_t has room for up to 32 entries.
const Slot kSlots[] = {
    {&Names::_dispatch, &Originals::dispatch},
    {&Names::_executing, &Originals::executing},
    {&Names::_dispatch_inner, &Originals::dispatch_inner},
    {&Names::_should_offload, &Originals::should_offload},
    {&Names::_record_local_time, &Originals::record_local_time},
    {&Names::_predict_heavy, &Originals::predict_heavy},
    {&Names::_relaxed_heavy, &Originals::relaxed_heavy},
    {&Names::_get_src, &Originals::get_src},
    {&Names::_lib_hit, &Originals::lib_hit},
    {&Names::_under_pressure, &Originals::under_pressure},
    {&Names::_under_gpu_pressure, &Originals::under_gpu_pressure},
    {&Names::_in_cooldown, &Originals::in_cooldown},
};
constexpr int kSlotCount = sizeof(kSlots) / sizeof(kSlots[0]);

// Returns true only when no instance-dict entry shadows the name and the type resolves it to
// exactly the stored original. A null original, or an error during the dict lookup, yields false,
// which sends the caller down the generic path.
bool own_uncached(PyObject *obj, PyObject *dict, PyObject *name, PyObject *original) {
    if (!original) return false;
    // A class with its own attribute lookup may answer anything.
    if (Py_TYPE(obj)->tp_getattro != PyObject_GenericGetAttr) return false;
    if (dict) {
        PyObject *shadow = PyDict_GetItemWithError(dict, name);
        if (shadow) return false;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return pycompat::type_lookup(Py_TYPE(obj), name) == original;
}

// Which methods were patched depends only on the class (its version tag
// changes with every class attribute assignment) and the instance dict (its
// version changes with every write); the answer for the last pair seen is
// kept, so an unchanged monitor pays two comparisons per call instead of a
// dict and a type lookup per method.
struct OwnCache {
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    PyObject *dict = nullptr;
    uint64_t version = 0;
    // Bit i is set when kSlots[i] still resolves to its original.
    uint32_t mask = 0;
};
OwnCache own_cache;

// A zero tag, or a missing valid-tag flag, means the type has no current tag, so an equal tag
// proves nothing.
bool tag_valid(PyTypeObject *tp) {
    return tp->tp_version_tag != 0 && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
}

}  // namespace

// Computed at most once per Self. After that, a global single-entry cache keyed by type, tag, dict
// and dict version skips all twelve lookups. Example: assigning _predict_heavy on the instance
// changes the dict version, and the recomputed mask clears bit 5.
uint32_t Self::own_mask() const {
    if (mask_ready_) return mask_;
    PyTypeObject *tp = Py_TYPE(obj_);
    PyObject *d = dict_.ptr();
    uint64_t version = dict_version(d);
    if (own_cache.type == tp && tag_valid(tp) && own_cache.tag == tp->tp_version_tag && own_cache.dict == d &&
        own_cache.version == version) {
        mask_ = own_cache.mask;
    } else {
        const Names &n = names();
        const Originals &o = originals();
        uint32_t mask = 0;
        for (int i = 0; i < kSlotCount; ++i)
            if (own_uncached(obj_, d, n.*(kSlots[i].name), o.*(kSlots[i].original))) mask |= 1u << i;
        mask_ = mask;
        // Lookups above give the type a valid tag when it had none.
        if (tag_valid(tp)) {
            own_cache.type = tp;
            own_cache.tag = tp->tp_version_tag;
            own_cache.dict = d;
            own_cache.version = version;
            own_cache.mask = mask;
        } else {
            // Storing a null type guarantees the next call recomputes the mask.
            own_cache.type = nullptr;
        }
    }
    mask_ready_ = true;
    return mask_;
}

// For a name listed in kSlots the answer comes from the mask, and the original passed in is not
// used. Any other name is checked directly.
bool Self::own(PyObject *name, PyObject *original) const {
    const Names &n = names();
    for (int i = 0; i < kSlotCount; ++i)
        if (n.*(kSlots[i].name) == name) return (own_mask() >> i) & 1u;
    return own_uncached(obj_, dict_.ptr(), name, original);
}

// Returns a borrowed reference, or nullptr with an error set. Entries are matched by the pointer
// of the literal, so identical text at another address gets its own entry. Past 48 names, the key
// is interned and released on every call.
PyObject *mod_peek(const char *name) {
    // Keyed by the literal's address; values are kept while the module dict
    // keeps its version (borrowed: the dict holds them meanwhile).
    struct Entry {
        const char *name;
        PyObject *key;
        PyObject *value;
    };
    static Entry entries[48];
    static int count = 0;
    static uint64_t cached_version = 0;
    static PyObject *dict = state().mod.dict().ptr();  // the module's dict lives as long as the process
    uint64_t version = dict_version(dict);
    bool fresh = version == cached_version;
    if (!fresh) cached_version = version;
    Entry *e = nullptr;
    for (int i = 0; i < count; ++i)
        if (entries[i].name == name) {
            e = &entries[i];
            break;
        }
    if (e && fresh && e->value) return e->value;
    // Any version change clears every cached value, but keeps the interned keys.
    if (!fresh)
        for (int i = 0; i < count; ++i) entries[i].value = nullptr;
    PyObject *key = e ? e->key : PyUnicode_InternFromString(name);
    if (!key) return nullptr;
    if (!e && count < 48) {
        e = &entries[count++];
        e->name = name;
        e->key = key;
        e->value = nullptr;
    }
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!e) Py_DECREF(key);
    if (v) {
        if (e) e->value = v;
        return v;
    }
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_AttributeError, "module 'kestrin.overflow' has no attribute '%s'", name);
    return nullptr;
}

// The stack holds self plus at most eight arguments. Passing PY_VECTORCALL_ARGUMENTS_OFFSET lets
// the call reuse the stack when it binds the method.
PyObject *call_method(PyObject *self, PyObject *name, std::initializer_list<PyObject *> args) {
    PyObject *stack[9];
    size_t n = 0;
    stack[n++] = self;
    for (PyObject *a : args) stack[n++] = a;
    return PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Whole seconds convert exactly. Otherwise the nanosecond count becomes a double and is divided by
// 1e9: for example, 5 s and 250 ns gives 5000000250 / 1e9 = 5.00000025. volatile keeps each step
// rounded to a stored double.
bool monotonic_now(double *out) {
    // What time.monotonic() computes, without the call.
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    volatile double d;
    if (ns % 1000000000LL == 0)
        d = static_cast<double>(ns / 1000000000LL);
    else {
        d = static_cast<double>(ns);
        d /= 1e9;
    }
    *out = d;
    return true;
}

// Returns 1 when _clock is the stored monotonic function, 0 when it is something else, and -1 with
// an error set if the read fails.
int clock_is_default(const Self &self) {
    PyObject *clock = self.get(names()._clock);
    if (!clock) return -1;
    int own = clock == originals().monotonic;
    Py_DECREF(clock);
    return own;
}

// Returns a new reference. When _clock is the original, the Python call is skipped and the same
// value is computed in C++.
PyObject *read_clock(const Self &self) {
    PyObject *clock = self.get(names()._clock);
    if (!clock) return nullptr;
    if (clock == originals().monotonic) {
        Py_DECREF(clock);
        double d;
        return monotonic_now(&d) ? PyFloat_FromDouble(d) : nullptr;
    }
    PyObject *r = PyObject_CallNoArgs(clock);
    Py_DECREF(clock);
    return r;
}

// Returns a new reference. The tuple (filename, qualname, first line) is built here only while the
// module's _sig_key is still the stored original, and bound methods are unwrapped to their
// function first. Any other callable receives func unchanged.
PyObject *sig_key_of(PyObject *func) {
    PyObject *fn = mod_peek("_sig_key");
    if (!fn) return nullptr;
    if (fn == originals().sig_key) {
        PyObject *plain = func;
        if (PyMethod_Check(plain)) plain = PyMethod_GET_FUNCTION(plain);
        if (PyFunction_Check(plain)) {
            // The key `_sig_key` builds from a function's code object. Code
            // objects are immutable, so the last key made is reused for the
            // same code object (held, so its address cannot be reused).
            static PyObject *last_code = nullptr, *last_key = nullptr;
            PyObject *code_obj = PyFunction_GET_CODE(plain);
            if (code_obj == last_code) return Py_NewRef(last_key);
            auto *code = reinterpret_cast<PyCodeObject *>(code_obj);
            PyObject *line = PyLong_FromLong(code->co_firstlineno);
            if (!line) return nullptr;
            PyObject *key = PyTuple_Pack(3, code->co_filename, code->co_qualname, line);
            Py_DECREF(line);
            if (key) {
                Py_XSETREF(last_key, Py_NewRef(key));
                Py_XSETREF(last_code, Py_NewRef(code_obj));
            }
            return key;
        }
    }
    return PyObject_CallOneArg(fn, func);
}

// Returns 1 when any element of the module attribute `table` is contained in text, 0 when none is,
// and -1 on error. The borrowed table is increfed because iteration can run Python code that
// rebinds it.
int any_token(const char *table, PyObject *text) {
    PyObject *tokens = mod_peek(table);
    if (!tokens) return -1;
    Py_INCREF(tokens);
    PyObject *it = PyObject_GetIter(tokens);
    Py_DECREF(tokens);
    if (!it) return -1;
    int hit = 0;
    while (PyObject *tok = PyIter_Next(it)) {
        hit = PySequence_Contains(text, tok);
        Py_DECREF(tok);
        if (hit != 0) break;
    }
    Py_DECREF(it);
    // After the loop, a zero result with an error set means PyIter_Next failed rather than
    // reaching the end.
    if (hit == 0 && PyErr_Occurred()) return -1;
    return hit;
}

// A true answer from surely_absent skips the full containment call.
int contains(PyObject *container, PyObject *key) {
    if (surely_absent(container, key)) return 0;
    return PySequence_Contains(container, key);
}

// A real set goes through the C API, and any other container has its add method called. Either way
// the result is 0 or -1.
int set_add(PyObject *container, PyObject *key) {
    if (PySet_Check(container)) return PySet_Add(container, key);
    PyObject *r = PyObject_CallMethodOneArg(container, names().add, key);
    Py_XDECREF(r);
    return r ? 0 : -1;
}

int set_discard(PyObject *container, PyObject *key) {
    // PySet_Discard returns 0 for a missing key, so discarding an absent key is not an error.
    if (PySet_Check(container)) return PySet_Discard(container, key) < 0 ? -1 : 0;
    PyObject *r = PyObject_CallMethodOneArg(container, names().discard, key);
    Py_XDECREF(r);
    return r ? 0 : -1;
}

namespace {

// The hash of the last plain key looked up (held, so its address cannot be
// reused): the same key object comes back from sig_key_of call after call,
// and a tuple does not keep its own hash.
PyObject *hashed_key = nullptr;
// -1 marks "no hash stored", since CPython never reports -1 as a real hash.
Py_hash_t hashed_value = -1;

}  // namespace

// Returns 1 with a new reference in *out, 0 when the key is absent or its value is None, and -1 on
// error. An exact dict with a plain or repeated key reuses the stored hash, so looking up the same
// key twice hashes it only once. A dict subclass uses the plain dict lookup, and any other mapping
// has its get method called.
int mapping_get(PyObject *mapping, PyObject *key, PyObject **out) {
    *out = nullptr;
    PyObject *v;
    if (PyDict_CheckExact(mapping) && (key == hashed_key || plain_key(key))) {
        if (key != hashed_key) {
            Py_hash_t h = PyObject_Hash(key);
            if (h == -1) return -1;
            Py_XSETREF(hashed_key, Py_NewRef(key));
            hashed_value = h;
        }
        v = pycompat::dict_get_known_hash(mapping, key, hashed_value);
        if (!v) return PyErr_Occurred() ? -1 : 0;
        Py_INCREF(v);
    } else if (PyDict_Check(mapping)) {
        v = PyDict_GetItemWithError(mapping, key);
        if (!v) return PyErr_Occurred() ? -1 : 0;
        Py_INCREF(v);
    } else {
        v = PyObject_CallMethod(mapping, "get", "O", key);
        if (!v) return -1;
    }
    if (v == Py_None) {
        Py_DECREF(v);
        return 0;
    }
    *out = v;
    return 1;
}

}  // namespace kestrin::overflow::core
