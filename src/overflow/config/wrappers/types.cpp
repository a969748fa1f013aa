// The wrapper types and their calls. Their bypass path (no monitor, or a
// stopped one) must cost little more than the plain call, so they are raw
// types with vectorcall.
#include "config/wrappers/wrappers.hpp"

#include <structmember.h>

#include "common/shutdown.hpp"
#include "config/wrappers/recursion.hpp"

namespace kestrin::overflow::wrappers {

PyObject *s_func, *s_self, *s_running, *s_dispatch, *s_demoted, *s_incompatible, *s_predict, *s_relaxed, *s_name, *s_is_method;
PyObject *s_qualname, *s_module, *s_doc, *s_wrapped, *s_dict, *s_dot, *s_reducer_override;

namespace {

PyTypeObject *thunk_type = nullptr;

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
// ---------------------------------------------------------------------------
// Direct calls
// ---------------------------------------------------------------------------

// A direct call of the wrapped function: the monitor is absent or stopped,
// or this call is nested in a dispatch of the same function on this thread,
// which runs locally at once anyway. Nothing is allocated on this path, so a
// recursion through the wrapper costs one small frame per level.
inline PyObject *direct_call(PyObject *func, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (vectorcallfunc entry = PyVectorcall_Function(func)) return entry(func, args, nargsf, kwnames);
    return PyObject_Vectorcall(func, args, nargsf, kwnames);
}

// Whether torch.compile's frame evaluator (Dynamo) handles this thread's
// frames: it compiles the first frame it is handed, and a dispatched call
// would hand it the machinery's own frames instead of the function's. The
// interpreter-wide evaluator is the default one unless some thread has it
// on, so calls pay one pointer comparison; only then is torch asked, for
// this thread. A question torch cannot answer counts as yes: the plain call
// is always right.
__attribute__((noinline)) bool dynamo_callback_set() {
    static PyObject *get_callback = nullptr;
    if (!get_callback) {
        PyObject *modules = PySys_GetObject("modules");
        PyObject *ef = modules && PyDict_Check(modules) ? PyDict_GetItemString(modules, "torch._C._dynamo.eval_frame")
                                                        : nullptr;
        // Another evaluator than Dynamo's (a debugger's): nothing of torch.
        if (!ef) return false;
        get_callback = PyObject_GetAttrString(ef, "get_eval_frame_callback");
        if (!get_callback) {
            PyErr_Clear();
            return true;
        }
    }
    PyObject *cb = PyObject_CallNoArgs(get_callback);
    if (!cb) {
        PyErr_Clear();
        return true;
    }
    bool set = cb != Py_None;
    Py_DECREF(cb);
    return set;
}

inline bool frames_compiled() {
    if (_PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Get()) == _PyEval_EvalFrameDefault) return false;
    return dynamo_callback_set();
}

// -1 error, 0 dispatch, 1 call directly.
inline int goes_direct(PyObject *monitor, PyObject *sig) {
    int direct = bypass(monitor);
    if (direct != 0) return direct;
    if (frames_compiled()) return 1;
    if (auto nested = state().nested_direct) return nested(monitor, sig);
    return 0;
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
    file_pickler_entries();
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
    file_pickler_entries();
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

// Called from the class dictionary, as the function would be, it is the
// plain function's call: never dispatched, like `Class.method(obj)`.
PyObject *method_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (stack_exhausted()) return nullptr;
    PyObject *func = Py_NewRef(reinterpret_cast<MethodObject *>(self)->func);
    PyObject *r = PyObject_Call(func, args, kwargs);
    Py_DECREF(func);
    return r;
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


// ---------------------------------------------------------------------------
// Type specs
// ---------------------------------------------------------------------------

PyGetSetDef callable_getset[] = {
    {"__dict__", callable_get_dict, callable_set_dict, nullptr, nullptr},
    {"__class__", callable_class, nullptr, nullptr, nullptr},
    {"__doc__", callable_doc, callable_set_doc, nullptr, nullptr},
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
    {Py_tp_richcompare, (void *)function_richcompare},
    {Py_tp_hash, (void *)function_hash},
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
    {"__class__", method_class, nullptr, nullptr, nullptr},
    {"__doc__", method_doc, method_set_doc, nullptr, nullptr},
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
    {Py_tp_richcompare, (void *)function_richcompare},
    {Py_tp_hash, (void *)function_hash},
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
    {"__class__", bound_class, nullptr, nullptr, nullptr},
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

}  // namespace kestrin::overflow::wrappers

namespace kestrin::overflow {

void init_wrappers(py::module_ &m) {
    using namespace wrappers;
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
    s_reducer_override = intern("reducer_override");
    State &st = state();
    thunk_type = make_type(m, &thunk_spec, nullptr);
    st.run_local = &run_local;
    st.callable_type = make_type(m, &callable_spec, "_OverflowCallable");
    st.method_type = make_type(m, &method_spec, "_OverflowMethod");
    st.bound_type = make_type(m, &bound_spec, "_BoundOverflow");
    init_pickling(st.callable_type, st.method_type);
}

}  // namespace kestrin::overflow
