// Objects that wrapped calls are using: an offloaded call from the copy
// taken as it goes out to the write-back of what came back (exclusively),
// a call run here for as long as it runs (shared with other such calls).
#pragma once

#include "overflow.hpp"

#include <vector>

namespace kestrin::overflow::inflight {

// Waits while an argument of this call (a top-level value of `args` or of
// `kwargs`) is in flight on another thread. 0, or -1 with the error of the
// wait set (an interrupt while waiting).
int wait_free(PyObject *args, PyObject *kwargs);

// The mutable top-level values of a call.
std::vector<py::object> call_objects(py::handle args, py::handle kwargs);

// Marks `objects` in use by the calling thread, all at once, after waiting
// until no other thread marks any of them exclusively (an offloaded call in
// flight, which always ends). An exclusive request (an offloaded call) that
// finds one of them in use by another thread's call running here raises the
// module's submit error, which runs the call here instead. A thread never
// waits for its own marks, and exclusive holders wait for nothing, so no
// two calls can wait for each other.
class Hold {
  public:
    Hold(std::vector<py::object> objects, bool exclusive);
    ~Hold();
    void release();
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

  private:
    std::vector<py::object> objects_;
    bool exclusive_;
    bool held_ = false;
};

// Runs a local-run thunk with the call's objects marked shared. New
// reference or nullptr with an error set.
PyObject *run_shared(PyObject *args, PyObject *kwargs, PyObject *(*run)(PyObject *), PyObject *thunk);

}  // namespace kestrin::overflow::inflight
