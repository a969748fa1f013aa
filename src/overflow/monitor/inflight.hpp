// Objects that wrapped calls are using: an offloaded call from the copy
// taken as it goes out to the write-back of what came back (exclusively),
// a call run here for as long as it runs.
#pragma once

#include "overflow.hpp"

#include <vector>

namespace kestrin::overflow::inflight {

// Waits while an argument of this call (a top-level value of `args` or of
// `kwargs`) is in flight on another thread. 0, or -1 with the error of the
// wait set (an interrupt while waiting).
int wait_free(PyObject *args, PyObject *kwargs);

// Whether this thread waits for another thread's call to let its arguments
// go: a signal handler's exception then ends the wait (see land_held_signal).
bool waiting();

// The mutable top-level values of a call.
std::vector<py::object> call_objects(py::handle args, py::handle kwargs);

// Marks `objects` exclusively for an offloaded call of the calling thread,
// after waiting until no other thread's offloaded call marks any of them
// (which always ends). One that finds one of them an argument of another
// thread's call running here raises the module's submit error, which runs
// the call here instead. Exclusive holders wait only for each other, never
// for a call running here, so no two calls can wait for each other.
class Hold {
  public:
    explicit Hold(std::vector<py::object> objects);
    ~Hold();
    void release();
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

  private:
    std::vector<py::object> objects_;
    bool held_ = false;
};

// Runs a local-run thunk as a call running here: after waiting for
// offloaded calls holding its arguments, and seen by any offloaded call
// that starts while it runs. New reference or nullptr with an error set.
PyObject *run_shared(PyObject *args, PyObject *kwargs, PyObject *(*run)(PyObject *), PyObject *thunk);

}  // namespace kestrin::overflow::inflight
