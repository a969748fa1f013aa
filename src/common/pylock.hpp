// Holding a Python threading lock from C++.
#pragma once

#include "common/common.hpp"
#include "common/shutdown.hpp"

namespace kestrin {

// Holds a Python `threading` lock (plain or re-entrant) for a scope. The
// acquire is the lock's own Python method, so the GIL is released while it
// waits and the wait stays interruptible by Ctrl-C. A None lock holds nothing.
class PyLockGuard {
  public:
    explicit PyLockGuard(py::object lock) : lock_(std::move(lock)) {
        if (!lock_.is_none()) {
            py::object acquire = lock_.attr("acquire");
            py::tuple no_args;
            PyObject *r = call_parked(acquire.ptr(), no_args.ptr(), nullptr);
            if (!r) throw py::error_already_set();
            Py_DECREF(r);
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

}  // namespace kestrin
