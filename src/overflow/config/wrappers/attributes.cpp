// What a program reads and writes on a wrapper, and how wrappers compare.
#include "config/wrappers/wrappers.hpp"

namespace kestrin::overflow::wrappers {

// getattr(obj, name, fallback): only a missing attribute selects the fallback.
PyObject *attr_or(PyObject *obj, const char *name, PyObject *fallback) {
    PyObject *v = nullptr;
    int rc = pycompat::optional_attr_string(obj, name, &v);
    if (rc < 0) return nullptr;
    if (rc > 0) return v;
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

// Whether the code asking runs in a pickler's reduction hook
// (`reducer_override`, or a helper it called), which asks whether an object
// is a function in order to write it as one.
bool pickler_asks() {
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    if (!frame) return false;
    Py_INCREF(frame);
    bool found = false;
    for (int depth = 0; frame && depth < 2 && !found; ++depth) {
        PyCodeObject *code = PyFrame_GetCode(frame);
        found = code->co_name == s_reducer_override ||
                (PyUnicode_Check(code->co_name) && PyUnicode_Compare(code->co_name, s_reducer_override) == 0);
        Py_DECREF(code);
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    return found;
}

// What a pickler's reduction hook is told a wrapper is. Standing under the
// function's name, it is the function: the hook judges it as it judges the
// plain function there (by reference, or by value for the main script's).
// Elsewhere (the name holds the plain function again, or something else) it
// is its own type, so its reduction hands the pickler the plain function,
// which the pickler then judges as it always did.
bool hidden_from_pickler(PyObject *self) { return pickler_asks() && !stands_at_its_name(self); }

// What a wrapper claims to be: the class of what it stands for, so that
// `isinstance(w, types.FunctionType)` and the tools built on it (inspect,
// pydoc, doctest, TorchScript) take it for the function and read what they
// need through its attributes. Its type stays its own: C code tests a
// function's type by the type slot, never by this, so nothing that relies on
// a function's memory layout is ever handed a wrapper, and a function type's
// own descriptor applied to a wrapper refuses.
PyObject *callable_class(PyObject *self, void *) {
    if (hidden_from_pickler(self)) return Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    return PyObject_GetAttrString(reinterpret_cast<CallableObject *>(self)->original, "__class__");
}

PyObject *method_class(PyObject *self, void *) {
    if (hidden_from_pickler(self)) return Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    return PyObject_GetAttrString(reinterpret_cast<MethodObject *>(self)->func, "__class__");
}

PyObject *bound_class(PyObject *, void *) { return Py_NewRef(reinterpret_cast<PyObject *>(&PyMethod_Type)); }

// The docstring as a descriptor of the type too: pydoc reads it past the
// instance's own lookup (`object.__getattribute__(obj, "__doc__")`).
PyObject *callable_doc(PyObject *self, void *) { return own_get(reinterpret_cast<CallableObject *>(self)->doc, s_doc); }

int callable_set_doc(PyObject *self, PyObject *value, void *) {
    return own_set(&reinterpret_cast<CallableObject *>(self)->doc, s_doc, value, false, true);
}

PyObject *method_doc(PyObject *self, void *) { return own_get(reinterpret_cast<MethodObject *>(self)->doc, s_doc); }

int method_set_doc(PyObject *self, PyObject *value, void *) {
    return own_set(&reinterpret_cast<MethodObject *>(self)->doc, s_doc, value, false, true);
}

// ---------------------------------------------------------------------------
// _OverflowCallable
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// _OverflowMethod
// ---------------------------------------------------------------------------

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

// Introspection (inspect.unwrap, test collectors) finds the function here.
PyObject *method_wrapped(PyObject *self, void *) { return Py_NewRef(reinterpret_cast<MethodObject *>(self)->func); }

// ---------------------------------------------------------------------------
// _BoundOverflow
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Equality and hashing
// ---------------------------------------------------------------------------

// A wrapper is found wherever the function it stands for was filed before
// the monitor came (a registry, a dict or set key, a weak dict, a cache), so
// it compares and hashes as that function; a bound wrapper as the bound
// method of the same function and instance.

// The function a wrapper stands for, or `o` itself (borrowed).
PyObject *stands_for(PyObject *o) {
    if (Py_IS_TYPE(o, state().callable_type)) return reinterpret_cast<CallableObject *>(o)->original;
    if (Py_IS_TYPE(o, state().method_type)) return reinterpret_cast<MethodObject *>(o)->func;
    return o;
}

// The function's own answer, with a wrapper on the other side seen through.
PyObject *function_richcompare(PyObject *self, PyObject *other, int op) {
    PyObject *target = Py_NewRef(stands_for(self));
    PyObject *against = Py_NewRef(stands_for(other));
    PyObject *r = PyObject_RichCompare(target, against, op);
    Py_DECREF(against);
    Py_DECREF(target);
    return r;
}

Py_hash_t function_hash(PyObject *self) {
    PyObject *target = Py_NewRef(stands_for(self));
    Py_hash_t h = PyObject_Hash(target);
    Py_DECREF(target);
    return h;
}

// The bound method it stands for: what compares and hashes as it does.
PyObject *plain_method(BoundObject *w) { return PyMethod_New(w->func, w->obj); }

PyObject *bound_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    auto *a = reinterpret_cast<BoundObject *>(self);
    bool equal = false;
    if (PyObject_TypeCheck(other, state().bound_type)) {
        auto *b = reinterpret_cast<BoundObject *>(other);
        equal = a->func == b->func && a->obj == b->obj;
    } else if (PyMethod_Check(other)) {
        // As a bound method compares: the functions by equality, the
        // instances by identity.
        if (PyMethod_GET_SELF(other) == a->obj) {
            PyObject *func = Py_NewRef(a->func), *theirs = Py_NewRef(PyMethod_GET_FUNCTION(other));
            int eq = PyObject_RichCompareBool(func, theirs, Py_EQ);
            Py_DECREF(theirs);
            Py_DECREF(func);
            if (eq < 0) return nullptr;
            equal = eq;
        }
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

Py_hash_t bound_hash(PyObject *self) {
    PyObject *method = plain_method(reinterpret_cast<BoundObject *>(self));
    if (!method) return -1;
    Py_hash_t h = PyObject_Hash(method);
    Py_DECREF(method);
    return h;
}

}  // namespace kestrin::overflow::wrappers
