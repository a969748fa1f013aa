// Small helpers shared by the wrapping and lifecycle method groups of the
// monitor: Python-lock guards, truth tests and the wrapper-marker test.
#pragma once

#include "common/pylock.hpp"
#include "config/wrappers/wrappers.hpp"
#include "monitor/monitor.hpp"

namespace kestrin::overflow {

// An interned attribute name, made once per use site: hot paths look
// attributes up without building a new text object each time.
#define KESTRIN_NAME(text)                                                   \
    ([]() -> PyObject * {                                                    \
        static PyObject *interned = PyUnicode_InternFromString(text);        \
        return interned;                                                     \
    }())

inline py::object get_attr(py::handle obj, PyObject *name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// self.<text> with an interned name.
#define KESTRIN_ATTR(obj, text) ::kestrin::overflow::get_attr((obj), KESTRIN_NAME(text))

// True when `self.<name>` is the class's own method `own` (the object stored
// in the class namespace): not replaced on the instance or in a subclass, so
// the C++ body may be called directly instead of through the attribute.
inline bool is_own_method(py::handle self, PyObject *name, PyObject *own) {
    if (!own) return false;
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    int in_dict = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    if (in_dict != 0) {
        if (in_dict < 0) PyErr_Clear();
        return false;
    }
    return pycompat::type_lookup(Py_TYPE(self.ptr()), name) == own;
}

// getattr(obj, name, <missing>): only a missing attribute gives an empty
// object; any other error propagates.
inline py::object attr_if_present(py::handle obj, PyObject *name) {
    PyObject *v = nullptr;
    // The lookup that reports a missing attribute without raising (and
    // catching) an AttributeError: rescans ask this for every binding.
    int found = pycompat::optional_attr(obj.ptr(), name, &v);
    if (found < 0) throw py::error_already_set();
    if (!found) return py::object();
    return py::reinterpret_steal<py::object>(v);
}

// A wrapper this module installs, told by the exact type of `obj` alone:
// scans look at every object of the program's namespaces, and an attribute
// read there would run the program's or a library's own code (a module's or
// a mock's `__getattr__`, a property) every time. A bound wrapper counts
// only where the monitor put it in a namespace, which marked it in its own
// dictionary; one the program took from an instance is its own.
inline bool is_installed_wrapper(py::handle obj) {
    const State &st = state();
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (tp == st.callable_type || tp == st.method_type) return true;
    if (tp != st.bound_type) return false;
    PyObject *dict = reinterpret_cast<wrappers::BoundObject *>(obj.ptr())->dict;
    if (!dict || !PyDict_CheckExact(dict)) return false;
    PyObject *mark = PyDict_GetItemWithError(dict, KESTRIN_NAME("_overflow_wrapped"));  // borrowed
    if (!mark && PyErr_Occurred()) throw py::error_already_set();
    return mark == Py_True;
}

// The function's code object of a plain function, or of the function of a
// bound method; null otherwise. Read from the objects' own fields: nothing
// of the program runs.
inline PyObject *plain_code(PyObject *obj) {
    if (PyMethod_Check(obj)) obj = PyMethod_GET_FUNCTION(obj);
    return PyFunction_Check(obj) ? PyFunction_GET_CODE(obj) : nullptr;
}

inline bool starts_with_underscore(py::handle name) {
    return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

// Methods of the forward-discovery group (wrapping_forward.cpp) and of the
// user-code group (wrapping_usercode.cpp); add_wrapping_methods adds them.
void add_forward_methods(py::dict &ns);
void add_usercode_methods(py::dict &ns);

// self._is_user_code(filename), calling the C++ body directly unless the
// method was replaced.
py::object user_code(py::handle self, py::handle filename);

}  // namespace kestrin::overflow
