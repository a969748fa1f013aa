// Small helpers shared by the wrapping and lifecycle method groups of the
// monitor: Python-lock guards, truth tests and the wrapper-marker test.
#pragma once

#include "monitor/monitor.hpp"

namespace kestrin::overflow {

// Holds a Python `threading` lock (plain or re-entrant) for a scope. The
// acquire is the lock's own Python method, so the GIL is released while it
// waits and the wait stays interruptible by Ctrl-C.
class PyLockGuard {
  public:
    explicit PyLockGuard(py::object lock) : lock_(std::move(lock)) {
        if (!lock_.is_none()) {
            lock_.attr("acquire")();
            held_ = true;
        }
    }
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;
    ~PyLockGuard() { release(); }

    void release() {
        if (!held_) return;
        held_ = false;
        // An error may be pending while the stack unwinds; keep it intact.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
        PyErr_Restore(type, value, tb);
    }

  private:
    py::object lock_;
    bool held_ = false;
};

inline bool truthy(py::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// getattr(obj, name, <missing>): only a missing attribute gives an empty
// object; any other error propagates.
inline py::object attr_if_present(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// getattr(obj, "_overflow_wrapped", False) taken by its truth value.
inline bool carries_marker(py::handle obj) {
    py::object v = attr_if_present(obj, "_overflow_wrapped");
    return v && truthy(v);
}

inline bool starts_with_underscore(py::handle name) {
    return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

// Methods of the forward-discovery group (wrapping_forward.cpp) and of the
// user-code group (wrapping_usercode.cpp); add_wrapping_methods adds them.
void add_forward_methods(py::dict &ns);
void add_usercode_methods(py::dict &ns);

}  // namespace kestrin::overflow
