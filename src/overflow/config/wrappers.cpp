// The objects that stand in for user functions and methods once the monitor
// watches them. Their bypass path (no monitor, or a stopped one) must cost
// little more than the plain call, so they are raw types with vectorcall.
#include "overflow.hpp"

#include <structmember.h>
#include <pthread.h>

#include <algorithm>

#include "common/shutdown.hpp"

namespace kestrin::overflow {

namespace {

PyObject *s_func, *s_self, *s_running, *s_dispatch, *s_demoted, *s_incompatible, *s_predict, *s_relaxed, *s_name, *s_is_method;
PyObject *s_qualname, *s_module, *s_doc, *s_wrapped, *s_dict, *s_dot, *s_cloudpickle_dot;
// operator.itemgetter(0): the reconstructor that names a plain function by
// reference (`itemgetter(0)((func,))` is `func`) and needs nothing of ours
// where it is unpickled.
PyObject *first_item = nullptr;

// getattr(obj, name, fallback): only a missing attribute selects the fallback.
PyObject *attr_or(PyObject *obj, const char *name, PyObject *fallback) {
    PyObject *v = PyObject_GetAttrString(obj, name);
    if (v) return v;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    Py_INCREF(fallback);
    return fallback;
}

// Copies `attr` of `src` into the instance dictionary of `self`.
bool copy_attr(PyObject *self, PyObject *src, const char *attr, PyObject *fallback) {
    PyObject *v = attr_or(src, attr, fallback);
    if (!v) return false;
    int rc = PyObject_SetAttrString(self, attr, v);
    Py_DECREF(v);
    return rc == 0;
}

// ---------------------------------------------------------------------------
// Reading the monitor's fields
// ---------------------------------------------------------------------------

// The fields every call or lookup reads, by index into kFieldNames.
enum Field : int { kRunning, kDemoted, kIncompatible, kFieldCount };
PyObject **const kFieldNames[kFieldCount] = {&s_running, &s_demoted, &s_incompatible};

// What `monitor.<field>` gave for the last monitor seen. It stays right while
// the monitor's instance dict keeps its version (no write to it since) and
// its class keeps its version tag (no class attribute changed since); the
// values are borrowed from that dict, which holds them meanwhile.
struct FieldMemo {
    PyObject *dict = nullptr;
    uint64_t version = 0;
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    PyObject *values[kFieldCount] = {};
};
FieldMemo field_memo;

bool type_tag_valid(PyTypeObject *tp) {
    return tp->tp_version_tag != 0 && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
}

// monitor.<field> (a new reference, or nullptr with an error set), with the
// generic attribute lookup's answer remembered as described above.
PyObject *monitor_field(PyObject *monitor, Field field) {
    PyObject *name = *kFieldNames[field];
    PyTypeObject *tp = Py_TYPE(monitor);
    if (tp->tp_getattro != PyObject_GenericGetAttr) return PyObject_GetAttr(monitor, name);
    PyObject *dict = PyObject_GenericGetDict(monitor, nullptr);
    if (!dict) {
        PyErr_Clear();  // no instance dict: the ordinary lookup says what there is
        return PyObject_GetAttr(monitor, name);
    }
    FieldMemo &m = field_memo;
    uint64_t version = dict_version(dict);
    if (m.dict == dict && m.version == version && m.type == tp && type_tag_valid(tp) && m.tag == tp->tp_version_tag) {
        if (PyObject *v = m.values[field]) {
            Py_DECREF(dict);
            return Py_NewRef(v);
        }
    } else {
        m = FieldMemo();
    }
    // The generic lookup: a data descriptor of the class wins over the
    // instance dict, which wins over anything else of the class.
    PyObject *v = nullptr;
    PyObject *descr = pycompat::type_lookup(tp, name);
    if (!descr || !Py_TYPE(descr)->tp_descr_set) {
        v = PyDict_GetItemWithError(dict, name);
        if (v && dict_version(dict) == version && type_tag_valid(tp)) {
            if (m.dict != dict) {
                m.dict = dict;
                m.version = version;
                m.type = tp;
                m.tag = tp->tp_version_tag;
            }
            if (m.tag == tp->tp_version_tag) m.values[field] = v;
        }
        Py_XINCREF(v);
    }
    Py_DECREF(dict);
    if (v || PyErr_Occurred()) return v;
    return PyObject_GetAttr(monitor, name);
}

// monitor is None, or monitor._running is false. -1 on error.
int bypass(PyObject *monitor) {
    if (monitor == Py_None) return 1;
    PyObject *running = monitor_field(monitor, kRunning);
    if (!running) return -1;
    int truth = PyObject_IsTrue(running);
    Py_DECREF(running);
    return truth < 0 ? -1 : !truth;
}

PyObject *call_sig_key(PyObject *func) {
    PyObject *fn = state().mod.peek("_sig_key");
    if (!fn) {
        PyErr_SetString(PyExc_AttributeError, "module 'kestrin.overflow' has no attribute '_sig_key'");
        return nullptr;
    }
    return PyObject_CallOneArg(fn, func);
}

// func.__get__(obj, objtype): the ordinary binding of a function.
PyObject *ordinary_binding(PyObject *func, PyObject *obj, PyObject *type) {
    descrgetfunc get = Py_TYPE(func)->tp_descr_get;
    if (get) return get(func, obj, type);
    return PyObject_CallMethod(func, "__get__", "OO", obj ? obj : Py_None, type ? type : Py_None);
}

// An empty keyword dictionary kept for reuse, as the thunk below: a call
// without keywords then makes no dictionary.
PyObject *spare_kwargs = nullptr;

// Releases the caller's keyword dictionary: kept as the spare when it is an
// empty dict nothing else holds.
void drop_kwargs(PyObject *kwargs) {
    if (!kwargs) return;
    if (!spare_kwargs && Py_REFCNT(kwargs) == 1 && PyDict_CheckExact(kwargs) && PyDict_GET_SIZE(kwargs) == 0) {
        spare_kwargs = kwargs;
        return;
    }
    Py_DECREF(kwargs);
}

// Argument tuples kept for reuse, one per small size, emptied: like the
// thunk, most calls make one and drop it again.
constexpr Py_ssize_t kSpareSizes = 8;
PyObject *spare_args[kSpareSizes] = {};

// A new tuple of n items for the caller to fill.
PyObject *args_tuple(Py_ssize_t n) {
    if (n > 0 && n < kSpareSizes) {
        if (PyObject *t = spare_args[n]) {
            spare_args[n] = nullptr;
            // The collector may have stopped tracking it while it held only
            // atoms; what it gets now may be anything.
            if (!PyObject_GC_IsTracked(t)) PyObject_GC_Track(t);
            return t;
        }
    }
    return PyTuple_New(n);
}

// Releases the caller's argument tuple: emptied and kept as the spare of its
// size when nothing else holds it.
void drop_args(PyObject *t) {
    if (!t) return;
    Py_ssize_t n = PyTuple_GET_SIZE(t);
    if (n > 0 && n < kSpareSizes && !spare_args[n] && Py_REFCNT(t) == 1 && PyTuple_CheckExact(t)) {
        // Releasing the items may run arbitrary code (which may keep a spare
        // of its own); the tuple is reused only if still unshared.
        for (Py_ssize_t i = 0; i < n; ++i) Py_CLEAR(reinterpret_cast<PyTupleObject *>(t)->ob_item[i]);
        if (!spare_args[n] && Py_REFCNT(t) == 1) {
            spare_args[n] = t;
            return;
        }
    }
    Py_DECREF(t);
}

// Builds (args tuple, kwargs dict) from a vectorcall, optionally with a
// leading element in the tuple.
bool unpack_call(PyObject *first, PyObject *const *args, size_t nargsf, PyObject *kwnames, PyObject **out_args,
                 PyObject **out_kwargs) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t lead = first ? 1 : 0;
    PyObject *tuple = args_tuple(nargs + lead);
    if (!tuple) return false;
    if (first) {
        Py_INCREF(first);
        PyTuple_SET_ITEM(tuple, 0, first);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i + lead, args[i]);
    }
    PyObject *kwargs = spare_kwargs;
    if (kwargs)
        spare_kwargs = nullptr;
    else if (!(kwargs = PyDict_New())) {
        Py_DECREF(tuple);
        return false;
    }
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nk; ++i) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                drop_args(tuple);
                Py_DECREF(kwargs);
                return false;
            }
        }
    }
    *out_args = tuple;
    *out_kwargs = kwargs;
    return true;
}

// ---------------------------------------------------------------------------
// Object layouts
// ---------------------------------------------------------------------------

// The wrappers stand in for the wrapped function in everything a program
// can observe apart from where calls go: what they do not define themselves
// is read from (and written to) the function, so its attribute dictionary,
// defaults, code, annotations and any tag a decorator set are the wrapper's
// too. Only the few names a functools.wraps wrapper would hold of its own
// (`__name__`, `__qualname__`, `__module__`, `__doc__`, `__wrapped__`) are
// kept here, copied at construction.
struct CallableObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *original;
    PyObject *monitor;
    PyObject *sig;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *wrapped;
    PyObject *weakrefs;
};

struct MethodObject {
    PyObject_HEAD
    PyObject *func;
    PyObject *monitor;
    PyObject *name;
    PyObject *sig;
    PyObject *fname;     // `__name__`
    PyObject *qualname;
    PyObject *doc;
    PyObject *weakrefs;
};

// Like a bound method, it reads from the function what it does not hold
// itself: its dictionary ({"__func__", "__self__", "__name__"} and whatever
// is set on it) comes first.
struct BoundObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *func;
    PyObject *obj;
    PyObject *monitor;
    PyObject *sig;
    PyObject *name;
    PyObject *dict;
    // A bound object made by a method lookup is mostly called and dropped,
    // never looked into: its dictionary is made at the first attribute
    // access, from the fields and this name (the wrapped function's, read at
    // the lookup). Null once the dictionary exists.
    PyObject *fname;
    PyObject *weakrefs;
};

// The local-run thunk: runs the wrapped call on the calling thread, reading
// the wrapper's fields when it runs and giving the callee a fresh keyword
// dictionary each time.
struct ThunkObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *wrapper;
    PyObject *args;    // the positional arguments handed to the monitor
    PyObject *kwargs;
    Py_ssize_t skip;   // leading elements of `args` not passed on (the instance of a method call)
};

PyTypeObject *thunk_type = nullptr;

// ---------------------------------------------------------------------------
// GC helpers shared by the four types
// ---------------------------------------------------------------------------

#define KESTRIN_GC_FUNCS(T, ...)                                                              \
    int T##_traverse(PyObject *self, visitproc visit, void *arg) {                            \
        T *o = reinterpret_cast<T *>(self);                                                   \
        PyObject *fields[] = {__VA_ARGS__};                                                   \
        for (PyObject *p : fields) Py_VISIT(p);                                               \
        Py_VISIT(Py_TYPE(self));                                                              \
        return 0;                                                                             \
    }                                                                                         \
    int T##_clear(PyObject *self) {                                                           \
        T *o = reinterpret_cast<T *>(self);                                                   \
        PyObject **fields[] = {KESTRIN_ADDR_##T};                                             \
        for (PyObject **p : fields) Py_CLEAR(*p);                                             \
        return 0;                                                                             \
    }                                                                                         \
    void T##_dealloc(PyObject *self) {                                                        \
        PyTypeObject *tp = Py_TYPE(self);                                                     \
        PyObject_GC_UnTrack(self);                                                            \
        if (KESTRIN_WEAK_##T) PyObject_ClearWeakRefs(self);                                   \
        T##_clear(self);                                                                      \
        tp->tp_free(self);                                                                    \
        Py_DECREF(tp);                                                                        \
    }

#define KESTRIN_ADDR_CallableObject \
    &o->original, &o->monitor, &o->sig, &o->name, &o->qualname, &o->module, &o->doc, &o->wrapped
#define KESTRIN_ADDR_MethodObject &o->func, &o->monitor, &o->name, &o->sig, &o->fname, &o->qualname, &o->doc
#define KESTRIN_ADDR_BoundObject &o->func, &o->obj, &o->monitor, &o->sig, &o->name, &o->dict, &o->fname
#define KESTRIN_ADDR_ThunkObject &o->wrapper, &o->args, &o->kwargs
#define KESTRIN_WEAK_CallableObject reinterpret_cast<CallableObject *>(self)->weakrefs
#define KESTRIN_WEAK_MethodObject reinterpret_cast<MethodObject *>(self)->weakrefs
#define KESTRIN_WEAK_BoundObject reinterpret_cast<BoundObject *>(self)->weakrefs
#define KESTRIN_WEAK_ThunkObject false

KESTRIN_GC_FUNCS(CallableObject, o->original, o->monitor, o->sig, o->name, o->qualname, o->module, o->doc, o->wrapped)
KESTRIN_GC_FUNCS(MethodObject, o->func, o->monitor, o->name, o->sig, o->fname, o->qualname, o->doc)
KESTRIN_GC_FUNCS(BoundObject, o->func, o->obj, o->monitor, o->sig, o->name, o->dict, o->fname)
KESTRIN_GC_FUNCS(ThunkObject, o->wrapper, o->args, o->kwargs)

void set_field(PyObject **slot, PyObject *value) {
    Py_XINCREF(value);
    Py_XSETREF(*slot, value);
}

// ---------------------------------------------------------------------------
// Thunk
// ---------------------------------------------------------------------------

// func(*stack, **kwargs) with a keyword dictionary of the callee's own.
// A vectorcall callee never sees the dictionary it is called with (its
// keywords are unpacked from it before the call), so it gets `kwargs`
// itself; anything else gets a copy, since it may keep or change it.
PyObject *call_fresh_unguarded(PyObject *func, PyObject *const *stack, Py_ssize_t n, PyObject *args,
                               PyObject *kwargs) {
    if (PyVectorcall_Function(func)) return PyObject_VectorcallDict(func, stack, n, kwargs);
    PyObject *copy = PyDict_Copy(kwargs);
    if (!copy) return nullptr;
    PyObject *owned = nullptr;
    if (!args) args = owned = PyTuple_New(n);
    PyObject *result = nullptr;
    if (args) {
        if (owned)
            for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(owned, i, Py_NewRef(stack[i]));
        result = PyObject_Call(func, args, copy);
    }
    Py_XDECREF(owned);
    Py_DECREF(copy);
    return result;
}

// The user's function runs here, on the thread that made the call.
PyObject *call_fresh(PyObject *func, PyObject *const *stack, Py_ssize_t n, PyObject *args, PyObject *kwargs) {
    return call_fresh_unguarded(func, stack, n, args, kwargs);
}

PyObject *thunk_vectorcall(PyObject *self, PyObject *const *, size_t nargsf, PyObject *kwnames) {
    auto *t = reinterpret_cast<ThunkObject *>(self);
    if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_SetString(PyExc_TypeError, "the local-run thunk takes no arguments");
        return nullptr;
    }
    // Held for the call: the callee may drop the last other reference.
    PyObject *args = Py_NewRef(t->args), *kwargs = Py_NewRef(t->kwargs);
    PyObject *const *items = &PyTuple_GET_ITEM(args, 0);
    Py_ssize_t n = PyTuple_GET_SIZE(args) - t->skip;
    PyObject *result = nullptr;
    if (Py_IS_TYPE(t->wrapper, state().bound_type)) {
        // The instance first, then the call's own arguments.
        auto *b = reinterpret_cast<BoundObject *>(t->wrapper);
        PyObject *func = Py_NewRef(b->func), *obj = Py_NewRef(b->obj);
        PyObject *small[8];
        PyObject **stack = n + 1 <= 8 ? small : static_cast<PyObject **>(PyMem_Malloc((n + 1) * sizeof(PyObject *)));
        if (stack) {
            stack[0] = obj;
            for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = items[t->skip + i];
            result = call_fresh(func, stack, n + 1, nullptr, kwargs);
            if (stack != small) PyMem_Free(stack);
        } else {
            PyErr_NoMemory();
        }
        Py_DECREF(obj);
        Py_DECREF(func);
    } else {
        auto *c = reinterpret_cast<CallableObject *>(t->wrapper);
        PyObject *func = Py_NewRef(c->original);
        result = call_fresh(func, items + t->skip, n, t->skip ? nullptr : args, kwargs);
        Py_DECREF(func);
    }
    Py_DECREF(kwargs);
    Py_DECREF(args);
    return result;
}

// One thunk kept for reuse: most calls make one, run it and drop it, and
// reusing it saves making and tracking a collected object per call. It holds
// nothing while it waits (see drop_thunk).
ThunkObject *spare_thunk = nullptr;

PyObject *make_thunk(PyObject *wrapper, PyObject *args, PyObject *kwargs, Py_ssize_t skip) {
    ThunkObject *t = spare_thunk;
    if (t) {
        spare_thunk = nullptr;
        t->wrapper = Py_NewRef(wrapper);
        t->args = Py_NewRef(args);
        t->kwargs = Py_NewRef(kwargs);
        t->skip = skip;
        return reinterpret_cast<PyObject *>(t);
    }
    t = PyObject_GC_New(ThunkObject, thunk_type);
    if (!t) return nullptr;
    t->vectorcall = thunk_vectorcall;
    t->wrapper = Py_NewRef(wrapper);
    t->args = Py_NewRef(args);
    t->kwargs = Py_NewRef(kwargs);
    t->skip = skip;
    PyObject_GC_Track(t);
    return reinterpret_cast<PyObject *>(t);
}

// Releases the caller's thunk: kept as the spare when nothing else holds it.
void drop_thunk(PyObject *thunk) {
    if (!thunk) return;
    if (Py_REFCNT(thunk) == 1 && !spare_thunk) {
        auto *t = reinterpret_cast<ThunkObject *>(thunk);
        // Cleared before it becomes the spare, so the call's arguments are
        // not kept alive; clearing may run arbitrary code, which may make
        // and keep a spare of its own meanwhile.
        ThunkObject_clear(thunk);
        if (!spare_thunk && Py_REFCNT(thunk) == 1) {
            spare_thunk = t;
            return;
        }
    }
    Py_DECREF(thunk);
}

PyObject *run_local(PyObject *thunk) {
    if (Py_IS_TYPE(thunk, thunk_type)) return thunk_vectorcall(thunk, nullptr, 0, nullptr);
    return PyObject_CallNoArgs(thunk);
}

PyMemberDef thunk_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ThunkObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot thunk_slots[] = {
    {Py_tp_traverse, (void *)ThunkObject_traverse},
    {Py_tp_clear, (void *)ThunkObject_clear},
    {Py_tp_dealloc, (void *)ThunkObject_dealloc},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_members, thunk_members},
    {0, nullptr},
};

PyType_Spec thunk_spec = {"kestrin.overflow._LocalRun", sizeof(ThunkObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                              Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          thunk_slots};

// monitor._dispatch(func, args, kwargs, sig, name, thunk[, is_method=True])
PyObject *dispatch(PyObject *monitor, PyObject *func, PyObject *args, PyObject *kwargs, PyObject *sig, PyObject *name,
                   PyObject *thunk, bool is_method) {
    if (auto direct = state().dispatch_direct) {
        PyObject *result;
        if (direct(monitor, func, args, kwargs, sig, name, thunk, is_method, &result)) return result;
    }
    PyObject *stack[] = {monitor, func, args, kwargs, sig, name, thunk, Py_True};
    if (!is_method) return PyObject_VectorcallMethod(s_dispatch, stack, 7, nullptr);
    PyObject *kwnames = PyTuple_Pack(1, s_is_method);
    if (!kwnames) return nullptr;
    PyObject *r = PyObject_VectorcallMethod(s_dispatch, stack, 7, kwnames);
    Py_DECREF(kwnames);
    return r;
}

// ---------------------------------------------------------------------------
// Recursion
// ---------------------------------------------------------------------------

// Every call through a wrapper enters the interpreter again from C, so a
// recursion through one takes machine stack per level where the plain
// function's took none. CPython 3.12 and later stop such C-level recursion
// by a count of their own; 3.11 counts it against the recursion limit the
// program set, and a program that raised that limit ran off the end of the
// stack. The wrappers therefore stop a call, with the interpreter's own
// RecursionError, when less than a reserve of this thread's stack is left.
// The lowest addresses of this thread's stack (it grows down), which the
// wrappers leave to what one more level and the C code it calls need.
struct StackReserve {
    uintptr_t low = 0;
    uintptr_t size = 0;  // 0: unknown, only the interpreter's own limits hold
    bool known = false;
};
thread_local StackReserve stack_reserve __attribute__((tls_model("initial-exec")));

__attribute__((noinline)) void learn_stack_reserve() {
    StackReserve r;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
            r.low = reinterpret_cast<uintptr_t>(low);
            r.size = std::min(std::clamp<size_t>(size / 8, 64 * 1024, 1024 * 1024), size / 2);
        }
        pthread_attr_destroy(&attr);
    }
    r.known = true;
    stack_reserve = r;
}

// True, with RecursionError set, when this call runs in the reserve of this
// thread's stack. A frame outside the thread's own stack (code running on a
// stack of its own making) is never refused.
inline bool stack_exhausted() {
    if (__builtin_expect(!stack_reserve.known, 0)) learn_stack_reserve();
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (__builtin_expect(here - stack_reserve.low >= stack_reserve.size, 1)) return false;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return true;
}

// A direct call of the wrapped function: the monitor is absent or stopped,
// or this call is nested in a dispatch of the same function on this thread,
// which runs locally at once anyway. Nothing is allocated on this path, so a
// recursion through the wrapper costs one small frame per level.
inline PyObject *direct_call(PyObject *func, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (vectorcallfunc entry = PyVectorcall_Function(func)) return entry(func, args, nargsf, kwnames);
    return PyObject_Vectorcall(func, args, nargsf, kwnames);
}

// -1 error, 0 dispatch, 1 call directly.
inline int goes_direct(PyObject *monitor, PyObject *sig) {
    int direct = bypass(monitor);
    if (direct != 0) return direct;
    if (auto nested = state().nested_direct) return nested(monitor, sig);
    return 0;
}

// ---------------------------------------------------------------------------
// Attributes read from the wrapped function
// ---------------------------------------------------------------------------

bool same_name(PyObject *a, PyObject *b) {
    if (a == b) return true;
    return PyUnicode_CheckExact(a) && !PyUnicode_CHECK_INTERNED(a) && PyUnicode_Compare(a, b) == 0;
}

// `__module__` and `__doc__` in a type's dictionary describe the type, not
// its instances: for those names the function's own answer counts.
bool names_the_type(PyObject *name) { return same_name(name, s_module) || same_name(name, s_doc); }

// The attribute lookup of a wrapper: what its type defines (its fields,
// pickling, call and binding) wins; then what was set on the wrapper itself
// (`own`, may be null); everything else is the wrapped function's.
PyObject *read_through(PyObject *self, PyObject *name, PyObject *target, PyObject *own) {
    if (!PyUnicode_Check(name)) return PyObject_GenericGetAttr(self, name);
    if (!names_the_type(name) && pycompat::type_lookup(Py_TYPE(self), name)) return PyObject_GenericGetAttr(self, name);
    if (own) {
        PyObject *v = PyDict_GetItemWithError(own, name);
        if (v) return Py_NewRef(v);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(target, name);
}

// Setting and deleting: the type's own attributes as usual, everything else
// on the wrapped function.
int write_through(PyObject *self, PyObject *name, PyObject *value, PyObject *target) {
    if (!PyUnicode_Check(name) || (!names_the_type(name) && pycompat::type_lookup(Py_TYPE(self), name)))
        return PyObject_GenericSetAttr(self, name, value);
    return PyObject_SetAttr(target, name, value);
}

// One of the names a wrapper keeps of its own: read it, or set it (`value`
// null deletes). `text` names must hold a str, as on a function.
PyObject *own_get(PyObject *slot, PyObject *name) {
    if (slot) return Py_NewRef(slot);
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", "function", name);
    return nullptr;
}

int own_set(PyObject **slot, PyObject *name, PyObject *value, bool text, bool deletable) {
    if (!value && !deletable) {
        PyErr_Format(PyExc_TypeError, "cannot delete %U", name);
        return -1;
    }
    if (value && text && !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%U must be set to a string object", name);
        return -1;
    }
    if (!value && (same_name(name, s_doc) || same_name(name, s_module))) value = Py_None;
    Py_XINCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

PyObject *wrapped_marker(PyObject *, void *) { Py_RETURN_TRUE; }

// ---------------------------------------------------------------------------
// Pickling
// ---------------------------------------------------------------------------

// cloudpickle asks for this reduction from its own pickler's frame. It writes
// functions by value, so there a wrapper becomes the function it wraps (named
// through `_identity`, which travels by value too) and never travels.
bool by_value_pickler() {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return false;
    PyObject *globals = PyFrame_GetGlobals(frame);
    if (!globals) {
        PyErr_Clear();
        return false;
    }
    bool found = false;
    if (PyDict_Check(globals)) {
        PyObject *name = PyDict_GetItemWithError(globals, s_name);
        if (name && PyUnicode_Check(name)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(name);
            found = PyUnicode_CompareWithASCIIString(name, "cloudpickle") == 0 ||
                    (n > 12 && PyUnicode_Tailmatch(name, s_cloudpickle_dot, 0, 12, -1) == 1);
        }
        PyErr_Clear();
    }
    Py_DECREF(globals);
    return found;
}

// What stands at `module.qualname` now, or nullptr (nothing raised) when it
// cannot be told here.
PyObject *stands_under(PyObject *module_name, PyObject *qualname) {
    if (!PyUnicode_Check(module_name) || !PyUnicode_Check(qualname)) return nullptr;
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    PyObject *obj = modules && PyDict_Check(modules) ? PyDict_GetItemWithError(modules, module_name) : nullptr;
    if (!obj) {
        PyErr_Clear();
        return nullptr;
    }
    Py_INCREF(obj);
    PyObject *parts = PyUnicode_Split(qualname, s_dot, -1);
    if (!parts) {
        PyErr_Clear();
        Py_DECREF(obj);
        return nullptr;
    }
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(parts); obj && i < n; ++i) {
        PyObject *next = PyObject_GetAttr(obj, PyList_GET_ITEM(parts, i));
        Py_DECREF(obj);
        obj = next;
    }
    Py_DECREF(parts);
    if (!obj) PyErr_Clear();
    return obj;
}

// The reduction of a wrapper of `target`. For a pickler by value: the
// wrapped function. Otherwise what pickling the plain function did before
// the monitor came: a reference to the name it stands under, which now holds
// the wrapper (pickle checks that itself, and unpickling gives whatever
// stands there then); where the name holds the plain function again (the
// monitor stopped), that function by reference.
PyObject *reduce_wrapper(PyObject *self, PyObject *target, PyObject *qualname) {
    if (by_value_pickler()) {
        PyObject *identity = state().mod.peek("_identity");
        if (!identity) {
            PyErr_SetString(PyExc_AttributeError, "module 'kestrin.overflow' has no attribute '_identity'");
            return nullptr;
        }
        return Py_BuildValue("(O(O))", identity, target);
    }
    PyObject *module_name = PyObject_GetAttr(self, s_module);
    if (!module_name) return nullptr;
    PyObject *found = stands_under(module_name, qualname);
    Py_DECREF(module_name);
    bool plain = found && found == target;
    Py_XDECREF(found);
    if (plain) return Py_BuildValue("(O((O)))", first_item, target);
    return Py_NewRef(qualname);
}

// ---------------------------------------------------------------------------
// _OverflowCallable
// ---------------------------------------------------------------------------

// The dispatched call: arguments packed as the monitor takes them.
__attribute__((noinline)) PyObject *callable_dispatch(PyObject *self, PyObject *const *args, size_t nargsf,
                                                      PyObject *kwnames) {
    auto *w = reinterpret_cast<CallableObject *>(self);
    PyObject *monitor = Py_NewRef(w->monitor);
    PyObject *original = Py_NewRef(w->original);
    PyObject *name = Py_NewRef(w->name);
    PyObject *targs = nullptr, *tkwargs = nullptr, *thunk = nullptr, *result = nullptr;
    if (unpack_call(nullptr, args, nargsf, kwnames, &targs, &tkwargs) && (thunk = make_thunk(self, targs, tkwargs, 0)))
        result = dispatch(monitor, original, targs, tkwargs, w->sig, name, thunk, false);
    Py_DECREF(name);
    drop_thunk(thunk);
    drop_args(targs);
    drop_kwargs(tkwargs);
    Py_DECREF(original);
    Py_DECREF(monitor);
    return result;
}

PyObject *callable_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *w = reinterpret_cast<CallableObject *>(self);
    if (stack_exhausted()) return nullptr;
    int direct = goes_direct(w->monitor, w->sig);
    if (direct < 0) return nullptr;
    // The callee's result goes straight back to the caller, who checks it as
    // for any call.
    if (direct) return direct_call(w->original, args, nargsf, kwnames);
    return callable_dispatch(self, args, nargsf, kwnames);
}

int callable_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"original", "monitor", nullptr};
    PyObject *original, *monitor;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_OverflowCallable", const_cast<char **>(kwlist), &original,
                                     &monitor))
        return -1;
    auto *w = reinterpret_cast<CallableObject *>(self);
    w->vectorcall = callable_vectorcall;
    set_field(&w->original, original);
    set_field(&w->monitor, monitor);
    PyObject *sig = call_sig_key(original);
    if (!sig) return -1;
    Py_XSETREF(w->sig, sig);
    set_field(&w->wrapped, original);
    PyObject *func_default = PyUnicode_FromString("func");
    if (!func_default) return -1;
    PyObject *name = attr_or(original, "__name__", func_default);
    Py_DECREF(func_default);
    if (!name) return -1;
    Py_XSETREF(w->name, name);
    PyObject *qualname = attr_or(original, "__qualname__", w->name);
    if (!qualname) return -1;
    Py_XSETREF(w->qualname, qualname);
    PyObject *module = attr_or(original, "__module__", Py_None);
    if (!module) return -1;
    Py_XSETREF(w->module, module);
    PyObject *doc = attr_or(original, "__doc__", Py_None);
    if (!doc) return -1;
    Py_XSETREF(w->doc, doc);
    return 0;
}

PyObject *callable_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *self = PyType_GenericNew(type, args, kwds);
    if (self) reinterpret_cast<CallableObject *>(self)->vectorcall = callable_vectorcall;
    return self;
}

PyObject **callable_own_slot(CallableObject *w, PyObject *name, bool *text, bool *deletable) {
    *text = false;
    *deletable = true;
    if (!PyUnicode_Check(name)) return nullptr;
    if (same_name(name, s_name)) return *text = true, *deletable = false, &w->name;
    if (same_name(name, s_qualname)) return *text = true, *deletable = false, &w->qualname;
    if (same_name(name, s_module)) return &w->module;
    if (same_name(name, s_doc)) return &w->doc;
    if (same_name(name, s_wrapped)) return &w->wrapped;
    return nullptr;
}

PyObject *callable_getattro(PyObject *self, PyObject *name) {
    auto *w = reinterpret_cast<CallableObject *>(self);
    bool text, deletable;
    if (PyObject **slot = callable_own_slot(w, name, &text, &deletable)) return own_get(*slot, name);
    return read_through(self, name, w->original, nullptr);
}

int callable_setattro(PyObject *self, PyObject *name, PyObject *value) {
    auto *w = reinterpret_cast<CallableObject *>(self);
    bool text, deletable;
    if (PyObject **slot = callable_own_slot(w, name, &text, &deletable))
        return own_set(slot, name, value, text, deletable);
    return write_through(self, name, value, w->original);
}

PyObject *callable_get_dict(PyObject *self, void *) {
    return PyObject_GetAttr(reinterpret_cast<CallableObject *>(self)->original, s_dict);
}

int callable_set_dict(PyObject *self, PyObject *value, void *) {
    return PyObject_SetAttr(reinterpret_cast<CallableObject *>(self)->original, s_dict, value);
}

PyObject *callable_reduce(PyObject *self, PyObject *) {
    auto *w = reinterpret_cast<CallableObject *>(self);
    return reduce_wrapper(self, w->original, w->qualname);
}

PyObject *callable_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    return ordinary_binding(reinterpret_cast<CallableObject *>(self)->original, obj, type);
}

// ---------------------------------------------------------------------------
// _OverflowMethod
// ---------------------------------------------------------------------------

PyObject *bound_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// What calling _BoundOverflow(func, obj, monitor, sig, name) builds, without
// the argument parsing: a lookup of a heavy method makes one per access.
PyObject *new_bound(PyObject *func, PyObject *obj, PyObject *monitor, PyObject *sig, PyObject *name) {
    PyTypeObject *tp = state().bound_type;
    if (!PyTuple_CheckExact(sig) || !PyUnicode_CheckExact(name) || tp->tp_alloc != PyType_GenericAlloc)
        return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(tp), func, obj, monitor, sig, name, nullptr);
    PyObject *self = tp->tp_alloc(tp, 0);
    if (!self) return nullptr;
    auto *w = reinterpret_cast<BoundObject *>(self);
    w->vectorcall = bound_vectorcall;
    set_field(&w->func, func);
    set_field(&w->obj, obj);
    set_field(&w->monitor, monitor);
    set_field(&w->sig, sig);
    set_field(&w->name, name);
    PyObject *fname;
    if (PyFunction_Check(func)) {
        // What the function type's own `__name__` getter returns (the type
        // is final and immutable, so nothing can shadow it).
        fname = Py_NewRef(reinterpret_cast<PyFunctionObject *>(func)->func_name);
    } else {
        fname = PyObject_GetAttr(func, s_name);
        if (!fname && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            fname = Py_NewRef(name);
        }
    }
    if (!fname) {
        Py_DECREF(self);
        return nullptr;
    }
    w->fname = fname;
    return self;
}

// -1 error, 0 not a member, 1 member
int in_field(PyObject *monitor, Field field, PyObject *key) {
    PyObject *container = monitor_field(monitor, field);
    if (!container) return -1;
    int r = surely_absent(container, key) ? 0 : PySequence_Contains(container, key);
    Py_DECREF(container);
    return r;
}

// -1 error, 0/1 the prediction
int predicted(PyObject *monitor, PyObject *method, PyObject *func) {
    if (auto direct = state().predict_direct) {
        int r = direct(monitor, func, method == s_relaxed);
        if (r != -2) return r;
    }
    PyObject *r = PyObject_CallMethodOneArg(monitor, method, func);
    if (!r) return -1;
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    return truth;
}

PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    auto *w = reinterpret_cast<MethodObject *>(self);
    if (!obj || obj == Py_None) {
        Py_INCREF(w->func);
        return w->func;
    }
    PyObject *monitor = w->monitor;
    Py_INCREF(monitor);
    PyObject *func = w->func;
    Py_INCREF(func);
    PyObject *result = nullptr;
    int direct = bypass(monitor);
    if (direct < 0) goto done;
    if (!direct) {
        int kept_local = in_field(monitor, kDemoted, w->sig);
        if (kept_local == 0) kept_local = in_field(monitor, kIncompatible, w->sig);
        if (kept_local < 0) goto done;
        if (!kept_local) {
            int heavy = predicted(monitor, s_predict, func);
            if (heavy == 0) heavy = predicted(monitor, s_relaxed, func);
            if (heavy < 0) {
                // A failing prediction is the machinery's problem, not the
                // user's attribute access: fall back to the plain method.
                if (!pending_is_ordinary()) goto done;
                py::error_already_set failure;
                try {
                    state().log.debug("heaviness prediction for %s() failed (%s) — using the plain method",
                                      py::handle(w->name), failure.value());
                } catch (py::error_already_set &e) {
                    e.restore();
                    goto done;
                }
                heavy = 0;
            }
            if (heavy) {
                result = new_bound(func, obj, monitor, w->sig, w->name);
                goto done;
            }
        }
    }
    result = ordinary_binding(func, obj, type);
done:
    Py_DECREF(func);
    Py_DECREF(monitor);
    return result;
}

int method_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"func", "monitor", "name", nullptr};
    PyObject *func, *monitor, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_OverflowMethod", const_cast<char **>(kwlist), &func, &monitor,
                                     &name))
        return -1;
    if (!PyUnicode_CheckExact(name)) {
        set_arg_type_error("name", "str", name);
        return -1;
    }
    auto *w = reinterpret_cast<MethodObject *>(self);
    set_field(&w->func, func);
    set_field(&w->monitor, monitor);
    set_field(&w->name, name);
    PyObject *sig = call_sig_key(func);
    if (!sig) return -1;
    Py_XSETREF(w->sig, sig);
    PyObject *v = attr_or(func, "__name__", name);
    if (!v) return -1;
    Py_XSETREF(w->fname, v);
    if (!(v = attr_or(func, "__qualname__", name))) return -1;
    Py_XSETREF(w->qualname, v);
    if (!(v = attr_or(func, "__doc__", Py_None))) return -1;
    Py_XSETREF(w->doc, v);
    return 0;
}

PyObject **method_own_slot(MethodObject *w, PyObject *name, bool *text, bool *deletable) {
    *text = false;
    *deletable = true;
    if (!PyUnicode_Check(name)) return nullptr;
    if (same_name(name, s_name)) return *text = true, *deletable = false, &w->fname;
    if (same_name(name, s_qualname)) return *text = true, *deletable = false, &w->qualname;
    if (same_name(name, s_doc)) return &w->doc;
    return nullptr;
}

PyObject *method_getattro(PyObject *self, PyObject *name) {
    auto *w = reinterpret_cast<MethodObject *>(self);
    bool text, deletable;
    if (PyObject **slot = method_own_slot(w, name, &text, &deletable)) return own_get(*slot, name);
    return read_through(self, name, w->func, nullptr);
}

int method_setattro(PyObject *self, PyObject *name, PyObject *value) {
    auto *w = reinterpret_cast<MethodObject *>(self);
    bool text, deletable;
    if (PyObject **slot = method_own_slot(w, name, &text, &deletable)) return own_set(slot, name, value, text, deletable);
    return write_through(self, name, value, w->func);
}

PyObject *method_get_dict(PyObject *self, void *) {
    return PyObject_GetAttr(reinterpret_cast<MethodObject *>(self)->func, s_dict);
}

int method_set_dict(PyObject *self, PyObject *value, void *) {
    return PyObject_SetAttr(reinterpret_cast<MethodObject *>(self)->func, s_dict, value);
}

// Called from the class dictionary, as the function would be, it is the
// plain function's call: never dispatched, like `Class.method(obj)`.
PyObject *method_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (stack_exhausted()) return nullptr;
    PyObject *func = Py_NewRef(reinterpret_cast<MethodObject *>(self)->func);
    PyObject *r = PyObject_Call(func, args, kwargs);
    Py_DECREF(func);
    return r;
}

// Introspection (inspect.unwrap, test collectors) finds the function here.
PyObject *method_wrapped(PyObject *self, void *) { return Py_NewRef(reinterpret_cast<MethodObject *>(self)->func); }

PyObject *method_reduce(PyObject *self, PyObject *) {
    auto *w = reinterpret_cast<MethodObject *>(self);
    return reduce_wrapper(self, w->func, w->qualname);
}

// ---------------------------------------------------------------------------
// _BoundOverflow
// ---------------------------------------------------------------------------

__attribute__((noinline)) PyObject *bound_dispatch(PyObject *self, PyObject *const *args, size_t nargsf,
                                                   PyObject *kwnames) {
    auto *w = reinterpret_cast<BoundObject *>(self);
    PyObject *monitor = Py_NewRef(w->monitor);
    PyObject *func = Py_NewRef(w->func);
    PyObject *full = nullptr, *kwargs = nullptr, *thunk = nullptr, *result = nullptr;
    if (unpack_call(w->obj, args, nargsf, kwnames, &full, &kwargs) && (thunk = make_thunk(self, full, kwargs, 1)))
        result = dispatch(monitor, func, full, kwargs, w->sig, w->name, thunk, true);
    drop_thunk(thunk);
    drop_args(full);
    drop_kwargs(kwargs);
    Py_DECREF(func);
    Py_DECREF(monitor);
    return result;
}

// func(obj, *args, **kwargs) through the function's own entry.
__attribute__((noinline)) PyObject *bound_direct(BoundObject *w, PyObject *const *args, size_t nargsf,
                                                 PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject *func = Py_NewRef(w->func);
    PyObject *r;
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The caller lent the slot before the arguments: the instance goes
        // there, as a bound method's call does it.
        PyObject **stack = const_cast<PyObject **>(args) - 1;
        PyObject *saved = stack[0];
        stack[0] = w->obj;
        r = direct_call(func, stack, nargs + 1, kwnames);
        stack[0] = saved;
    } else {
        PyObject *small[9];
        PyObject **stack =
            total + 1 <= 9 ? small : static_cast<PyObject **>(PyMem_Malloc((total + 1) * sizeof(PyObject *)));
        if (!stack) {
            Py_DECREF(func);
            return PyErr_NoMemory();
        }
        stack[0] = w->obj;
        for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
        r = direct_call(func, stack, nargs + 1, kwnames);
        if (stack != small) PyMem_Free(stack);
    }
    Py_DECREF(func);
    return r;
}

PyObject *bound_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *w = reinterpret_cast<BoundObject *>(self);
    if (stack_exhausted()) return nullptr;
    int direct = goes_direct(w->monitor, w->sig);
    if (direct < 0) return nullptr;
    if (direct) return bound_direct(w, args, nargsf, kwnames);
    return bound_dispatch(self, args, nargsf, kwnames);
}

PyObject *bound_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *self = PyType_GenericNew(type, args, kwds);
    if (self) reinterpret_cast<BoundObject *>(self)->vectorcall = bound_vectorcall;
    return self;
}

// The `_OverflowMethod` that stands for `func` in the class of `obj`, if
// any (borrowed), so that a bound object rebuilt from function and instance
// alone (as weakref.WeakMethod does) dispatches as the one it replaces.
PyObject *installed_method(PyObject *func, PyObject *obj) {
    PyObject *mro = Py_TYPE(obj)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &value))
            if (Py_IS_TYPE(value, state().method_type) && reinterpret_cast<MethodObject *>(value)->func == func)
                return value;
    }
    return nullptr;
}

int bound_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"func", "obj", "monitor", "sig", "name", nullptr};
    PyObject *func, *obj, *monitor = nullptr, *sig = nullptr, *name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OOO:_BoundOverflow", const_cast<char **>(kwlist), &func, &obj,
                                     &monitor, &sig, &name))
        return -1;
    if (sig && !PyTuple_CheckExact(sig)) {
        set_arg_type_error("sig", "tuple", sig);
        return -1;
    }
    if (name && !PyUnicode_CheckExact(name)) {
        set_arg_type_error("name", "str", name);
        return -1;
    }
    auto *w = reinterpret_cast<BoundObject *>(self);
    w->vectorcall = bound_vectorcall;
    set_field(&w->func, func);
    set_field(&w->obj, obj);
    auto *installed = reinterpret_cast<MethodObject *>(monitor ? nullptr : installed_method(func, obj));
    set_field(&w->monitor, monitor ? monitor : installed ? installed->monitor : Py_None);
    if (sig) {
        set_field(&w->sig, sig);
    } else if (installed) {
        set_field(&w->sig, installed->sig);
    } else {
        PyObject *key = call_sig_key(func);
        if (!key) return -1;
        Py_XSETREF(w->sig, key);
    }
    if (name) {
        set_field(&w->name, name);
    } else if (installed) {
        set_field(&w->name, installed->name);
    } else {
        PyObject *fallback = PyUnicode_FromString("func");
        if (!fallback) return -1;
        PyObject *v = attr_or(func, "__name__", fallback);
        Py_DECREF(fallback);
        if (!v) return -1;
        if (!PyUnicode_CheckExact(v)) {
            set_arg_type_error("name", "str", v);
            Py_DECREF(v);
            return -1;
        }
        Py_XSETREF(w->name, v);
    }
    if (PyObject_SetAttrString(self, "__func__", func) < 0 || PyObject_SetAttrString(self, "__self__", obj) < 0)
        return -1;
    return copy_attr(self, func, "__name__", w->name) ? 0 : -1;
}

// Makes the dictionary of a bound object that does not have it yet. -1 on
// error.
int ensure_bound_dict(PyObject *self) {
    auto *w = reinterpret_cast<BoundObject *>(self);
    if (w->dict || !w->fname) return 0;
    PyObject *d = PyDict_New();
    if (!d) return -1;
    if (PyDict_SetItem(d, s_func, w->func) < 0 || PyDict_SetItem(d, s_self, w->obj) < 0 ||
        PyDict_SetItem(d, s_name, w->fname) < 0) {
        Py_DECREF(d);
        return -1;
    }
    w->dict = d;
    Py_CLEAR(w->fname);
    return 0;
}

PyObject *bound_getattro(PyObject *self, PyObject *name) {
    if (ensure_bound_dict(self) < 0) return nullptr;
    auto *w = reinterpret_cast<BoundObject *>(self);
    return read_through(self, name, w->func, w->dict);
}

// What is set on a bound object stays on it, never on the function that
// every other lookup shares.
int bound_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (ensure_bound_dict(self) < 0) return -1;
    return PyObject_GenericSetAttr(self, name, value);
}

PyObject *bound_get_dict(PyObject *self, void *closure) {
    if (ensure_bound_dict(self) < 0) return nullptr;
    return PyObject_GenericGetDict(self, closure);
}

int bound_set_dict(PyObject *self, PyObject *value, void *closure) {
    int r = PyObject_GenericSetDict(self, value, closure);
    if (r == 0) Py_CLEAR(reinterpret_cast<BoundObject *>(self)->fname);
    return r;
}

// The signature of the method as a plain bound method gives it: the
// instance is not a parameter.
PyObject *bound_signature(PyObject *self, void *) {
    auto *w = reinterpret_cast<BoundObject *>(self);
    PyObject *method = PyMethod_New(w->func, w->obj);
    if (!method) return nullptr;
    PyObject *inspect = PyImport_ImportModule("inspect");
    PyObject *sig = inspect ? PyObject_CallMethod(inspect, "signature", "O", method) : nullptr;
    Py_XDECREF(inspect);
    Py_DECREF(method);
    return sig;
}

PyObject *bound_reduce(PyObject *self, PyObject *) {
    auto *w = reinterpret_cast<BoundObject *>(self);
    PyObject *getattr_fn = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");
    if (!getattr_fn) {
        PyErr_SetString(PyExc_RuntimeError, "builtins.getattr is missing");
        return nullptr;
    }
    return Py_BuildValue("(O(OO))", getattr_fn, w->obj, w->name);
}

PyObject *bound_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    auto *a = reinterpret_cast<BoundObject *>(self);
    bool equal = false;
    if (PyObject_TypeCheck(other, state().bound_type)) {
        auto *b = reinterpret_cast<BoundObject *>(other);
        equal = a->func == b->func && a->obj == b->obj;
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

Py_hash_t bound_hash(PyObject *self) {
    auto *w = reinterpret_cast<BoundObject *>(self);
    PyObject *pair = Py_BuildValue("(NN)", PyLong_FromVoidPtr(w->func), PyLong_FromVoidPtr(w->obj));
    if (!pair) return -1;
    Py_hash_t h = PyObject_Hash(pair);
    Py_DECREF(pair);
    return h;
}

// ---------------------------------------------------------------------------
// Type specs
// ---------------------------------------------------------------------------

PyGetSetDef callable_getset[] = {
    {"__dict__", callable_get_dict, callable_set_dict, nullptr, nullptr},
    {"_overflow_wrapped", wrapped_marker, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef callable_members[] = {
    {"_original", T_OBJECT_EX, offsetof(CallableObject, original), 0, nullptr},
    {"_monitor", T_OBJECT_EX, offsetof(CallableObject, monitor), 0, nullptr},
    {"_sig", T_OBJECT_EX, offsetof(CallableObject, sig), 0, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CallableObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(CallableObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef callable_methods[] = {
    {"__reduce__", callable_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot callable_slots[] = {
    {Py_tp_new, (void *)callable_new},
    {Py_tp_init, (void *)callable_init},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_descr_get, (void *)callable_descr_get},
    {Py_tp_getattro, (void *)callable_getattro},
    {Py_tp_setattro, (void *)callable_setattro},
    {Py_tp_traverse, (void *)CallableObject_traverse},
    {Py_tp_clear, (void *)CallableObject_clear},
    {Py_tp_dealloc, (void *)CallableObject_dealloc},
    {Py_tp_members, callable_members},
    {Py_tp_methods, callable_methods},
    {Py_tp_getset, callable_getset},
    {0, nullptr},
};

PyType_Spec callable_spec = {"kestrin.overflow._OverflowCallable", sizeof(CallableObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, callable_slots};

PyGetSetDef method_getset[] = {
    {"__dict__", method_get_dict, method_set_dict, nullptr, nullptr},
    {"_overflow_wrapped", wrapped_marker, nullptr, nullptr, nullptr},
    {"__wrapped__", method_wrapped, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"_func", T_OBJECT_EX, offsetof(MethodObject, func), 0, nullptr},
    {"_monitor", T_OBJECT_EX, offsetof(MethodObject, monitor), 0, nullptr},
    {"_name", T_OBJECT_EX, offsetof(MethodObject, name), 0, nullptr},
    {"_sig", T_OBJECT_EX, offsetof(MethodObject, sig), 0, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MethodObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_new, (void *)PyType_GenericNew},
    {Py_tp_init, (void *)method_init},
    {Py_tp_descr_get, (void *)method_descr_get},
    {Py_tp_call, (void *)method_call},
    {Py_tp_getattro, (void *)method_getattro},
    {Py_tp_setattro, (void *)method_setattro},
    {Py_tp_traverse, (void *)MethodObject_traverse},
    {Py_tp_clear, (void *)MethodObject_clear},
    {Py_tp_dealloc, (void *)MethodObject_dealloc},
    {Py_tp_members, method_members},
    {Py_tp_methods, method_methods},
    {Py_tp_getset, method_getset},
    {0, nullptr},
};

PyType_Spec method_spec = {"kestrin.overflow._OverflowMethod", sizeof(MethodObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, method_slots};

PyMemberDef bound_members[] = {
    {"_func", T_OBJECT_EX, offsetof(BoundObject, func), 0, nullptr},
    {"_obj", T_OBJECT_EX, offsetof(BoundObject, obj), 0, nullptr},
    {"_monitor", T_OBJECT_EX, offsetof(BoundObject, monitor), 0, nullptr},
    {"_sig", T_OBJECT_EX, offsetof(BoundObject, sig), 0, nullptr},
    {"_name", T_OBJECT_EX, offsetof(BoundObject, name), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(BoundObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BoundObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(BoundObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef bound_getset[] = {
    {"__dict__", bound_get_dict, bound_set_dict, nullptr, nullptr},
    {"__signature__", bound_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef bound_methods[] = {
    {"__reduce__", bound_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot bound_slots[] = {
    {Py_tp_new, (void *)bound_new},
    {Py_tp_init, (void *)bound_init},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_richcompare, (void *)bound_richcompare},
    {Py_tp_hash, (void *)bound_hash},
    {Py_tp_traverse, (void *)BoundObject_traverse},
    {Py_tp_clear, (void *)BoundObject_clear},
    {Py_tp_dealloc, (void *)BoundObject_dealloc},
    {Py_tp_members, bound_members},
    {Py_tp_methods, bound_methods},
    {Py_tp_getset, bound_getset},
    {Py_tp_getattro, (void *)bound_getattro},
    {Py_tp_setattro, (void *)bound_setattro},
    {0, nullptr},
};

PyType_Spec bound_spec = {"kestrin.overflow._BoundOverflow", sizeof(BoundObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, bound_slots};

PyTypeObject *make_type(py::module_ &m, PyType_Spec *spec, const char *attr) {
    PyObject *t = PyType_FromModuleAndSpec(m.ptr(), spec, nullptr);
    if (!t) throw py::error_already_set();
    if (attr) m.attr(attr) = py::reinterpret_borrow<py::object>(t);
    return reinterpret_cast<PyTypeObject *>(t);  // the module (and this reference) keeps it alive
}

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

}  // namespace

void init_wrappers(py::module_ &m) {
    s_func = intern("__func__");
    s_self = intern("__self__");
    s_running = intern("_running");
    s_dispatch = intern("_dispatch");
    s_demoted = intern("_demoted");
    s_incompatible = intern("_offload_incompatible");
    s_predict = intern("_predict_heavy");
    s_relaxed = intern("_relaxed_heavy");
    s_name = intern("__name__");
    s_is_method = intern("is_method");
    s_qualname = intern("__qualname__");
    s_module = intern("__module__");
    s_doc = intern("__doc__");
    s_wrapped = intern("__wrapped__");
    s_dict = intern("__dict__");
    s_dot = intern(".");
    s_cloudpickle_dot = intern("cloudpickle.");
    PyObject *operator_mod = PyImport_ImportModule("operator");
    if (!operator_mod) throw py::error_already_set();
    first_item = PyObject_CallMethod(operator_mod, "itemgetter", "i", 0);  // kept for the process
    Py_DECREF(operator_mod);
    if (!first_item) throw py::error_already_set();
    State &st = state();
    thunk_type = make_type(m, &thunk_spec, nullptr);
    st.run_local = &run_local;
    st.callable_type = make_type(m, &callable_spec, "_OverflowCallable");
    st.method_type = make_type(m, &method_spec, "_OverflowMethod");
    st.bound_type = make_type(m, &bound_spec, "_BoundOverflow");
}

}  // namespace kestrin::overflow
