// Helpers shared by the call-analysis files: module globals looked up by
// name at each use (with a C++ shortcut while the global is still our own
// function), the loaded-library accessors, instance tests and the guard that
// turns runaway nesting into RecursionError instead of a blown C stack.
#pragma once

#include "overflow.hpp"

#include <string>

namespace kestrin::overflow::analysis {

// A module global read through an interned key, so a caller who rebinds it
// (a patched helper, a changed cap) is seen by the next reader.
class Global {
  public:
    explicit Global(const char *name) : name_(name) {}

    // Borrowed value, or nullptr when the module has no such name.
    PyObject *peek() const;
    // The value; NameError when missing, as a lookup in Python code would.
    py::object get() const;
    // Remembers the value defined at load, for the C++ shortcut below.
    void remember_original();
    bool is_original(PyObject *v) const { return v != nullptr && v == original_; }
    // True when the global still holds the function defined at load.
    bool untouched() const { return is_original(peek()); }
    const char *name() const { return name_; }

  private:
    PyObject *key() const;
    const char *name_;
    mutable PyObject *key_ = nullptr;  // interned, kept for the process
    PyObject *original_ = nullptr;     // strong, kept for the process
};

// `_torch()` / `_numpy()` as found in the module now: the module table is
// read directly while the globals still hold the accessors defined at load,
// which remember_library_accessors() records during init.
py::object torch_module();
py::object numpy_module();
void remember_library_accessors();

// A numpy array (of the loaded numpy; subclasses count), and whether one
// can be written to. An object that passes the array test without flags
// counts as writeable.
bool is_numpy_array(py::handle obj);
bool array_writeable(py::handle array);
inline bool read_only_array(py::handle obj) { return is_numpy_array(obj) && !array_writeable(obj); }

// A built-in type object as a handle, for instance tests against it.
inline py::handle builtin_type(PyTypeObject *t) { return py::handle(reinterpret_cast<PyObject *>(t)); }

// is_instance(obj, cls): subclasses count and instance-check hooks run.
inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}


// A scan cap as a C size: int(cap), saturated at the C range.
Py_ssize_t as_cap(py::handle cap);

// _CONTAINER_SCAN_CAP as it is now, as a C size (as_cap).
Py_ssize_t scan_cap();

// Length of seq[:cap] for a sequence of n items (slice semantics, so a
// negative cap drops that many items from the end).
inline Py_ssize_t head_length(Py_ssize_t n, Py_ssize_t cap) {
    if (cap >= 0) return cap < n ? cap : n;
    Py_ssize_t k = n + cap;
    return k > 0 ? k : 0;
}

// The first `cap` items of an iterable as a new list, with slice semantics.
py::list head_items(py::handle iterable, Py_ssize_t cap);

// One level of C recursion that counts against the interpreter's limit.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// Raises _StateSyncError with a fixed text.
[[noreturn]] void raise_sync(const char *text);
// Raises _StateSyncError(prefix + str(cause)) from `cause`.
[[noreturn]] void raise_sync_from(py::error_already_set &cause, const char *prefix);

// Definitions split over the folder's files, run by init_state_transfer and
// init_probes in load order.
void add_writeback_functions(py::module_ &m);  // the eight _sync_* functions
void add_size_functions(py::module_ &m);       // _obj_size, _sampled_size
void define_state_transfer(py::module_ &m);    // classification and write-back, in load order
void define_probes(py::module_ &m);            // CUDA probes, self-mutation, unpicklable types, sizes

}  // namespace kestrin::overflow::analysis
