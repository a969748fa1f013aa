// Objects that an offloaded call has in flight, from the copy taken as it
// goes out to the write-back of what came back.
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

// Marks `objects` in flight for the calling thread, all at once, after
// waiting until no other thread has any of them in flight. Taking the whole
// set in one step (never one object after another) is what keeps two calls
// that share two objects from waiting on each other; the calling thread may
// take objects it already has.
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

}  // namespace kestrin::overflow::inflight
