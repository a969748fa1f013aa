// Internal interface of the load gate folder: the gate's methods live in
// three files (the gate itself, NVML start-up, the sampling thread's side)
// and are gathered into one plain class by init_loadgate.
#pragma once

#include "overflow.hpp"

namespace kestrin::overflow::loadgate {

// Rich comparison as a bool.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// float(x) of the interpreter.
inline py::object as_float(py::handle v) { return own(PyNumber_Float(v.ptr())); }

// _LoadGate._init_gpu (gpu.cpp).
void init_gpu(py::object self);
// The methods that run on the sampling thread, compiled as Python
// (thread_side.cpp): _refresh_children, _gpu_devices, _sample, _loop.
py::dict sampling_methods(py::module_ &m);

}  // namespace kestrin::overflow::loadgate
