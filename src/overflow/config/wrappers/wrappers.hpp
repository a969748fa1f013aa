// Internal interface shared by the files that make the wrapper types: the
// objects that stand in for user functions and methods once the monitor
// watches them. types.cpp holds the types and their calls, attributes.cpp
// what a program reads of them, pickling.cpp their reductions and
// recursion.hpp the stack reserve their calls keep.
#pragma once

#include "overflow.hpp"

namespace kestrin::overflow::wrappers {

// Interned names, made by init_wrappers.
extern PyObject *s_func, *s_self, *s_running, *s_dispatch, *s_demoted, *s_incompatible, *s_predict, *s_relaxed,
    *s_name, *s_is_method;
extern PyObject *s_qualname, *s_module, *s_doc, *s_wrapped, *s_dict, *s_dot, *s_reducer_override;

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


// getattr(obj, name, fallback): only a missing attribute selects the fallback.
PyObject *attr_or(PyObject *obj, const char *name, PyObject *fallback);
// Copies `attr` of `src` into the instance dictionary of `self`.
bool copy_attr(PyObject *self, PyObject *src, const char *attr, PyObject *fallback);
bool same_name(PyObject *a, PyObject *b);

// ---- attributes.cpp ----
PyObject *wrapped_marker(PyObject *, void *);
PyObject *callable_class(PyObject *self, void *);
PyObject *method_class(PyObject *self, void *);
PyObject *bound_class(PyObject *self, void *);
PyObject *callable_doc(PyObject *self, void *);
int callable_set_doc(PyObject *self, PyObject *value, void *);
PyObject *method_doc(PyObject *self, void *);
int method_set_doc(PyObject *self, PyObject *value, void *);
PyObject *callable_getattro(PyObject *self, PyObject *name);
int callable_setattro(PyObject *self, PyObject *name, PyObject *value);
PyObject *callable_get_dict(PyObject *self, void *);
int callable_set_dict(PyObject *self, PyObject *value, void *);
PyObject *method_getattro(PyObject *self, PyObject *name);
int method_setattro(PyObject *self, PyObject *name, PyObject *value);
PyObject *method_get_dict(PyObject *self, void *);
int method_set_dict(PyObject *self, PyObject *value, void *);
PyObject *method_wrapped(PyObject *self, void *);
PyObject *bound_getattro(PyObject *self, PyObject *name);
int bound_setattro(PyObject *self, PyObject *name, PyObject *value);
PyObject *bound_get_dict(PyObject *self, void *closure);
int bound_set_dict(PyObject *self, PyObject *value, void *closure);
PyObject *bound_signature(PyObject *self, void *);
PyObject *function_richcompare(PyObject *self, PyObject *other, int op);
Py_hash_t function_hash(PyObject *self);
PyObject *bound_richcompare(PyObject *self, PyObject *other, int op);
Py_hash_t bound_hash(PyObject *self);

// ---- pickling.cpp ----
void init_pickling(PyTypeObject *callable, PyTypeObject *method);
// Puts the wrapper types in the pure-Python picklers' tables, once.
void file_pickler_entries();
// Whether the wrapper is what its module holds under the function's name.
bool stands_at_its_name(PyObject *wrapper);
PyObject *callable_reduce(PyObject *self, PyObject *);
PyObject *method_reduce(PyObject *self, PyObject *);
PyObject *bound_reduce(PyObject *self, PyObject *);

}  // namespace kestrin::overflow::wrappers
