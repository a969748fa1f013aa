// Internal interface of the load gate folder: the gate's method bodies live
// in three files (the gate itself, process sampling, GPU sampling) and are
// gathered into one plain class by init_loadgate.
#pragma once

#include "overflow.hpp"

namespace kestrin::overflow::loadgate {

inline py::object own(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

inline bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Rich comparison as a bool.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// float(x) of the interpreter.
inline py::object as_float(py::handle v) { return own(PyNumber_Float(v.ptr())); }

// Module functions and gate methods defined in gpu.cpp and sampling.cpp.
py::object pynvml_module();                       // _pynvml()
bool reduce_gpu_pressure(py::handle devices);     // _reduce_gpu_pressure(devices)
void init_gpu(py::object self);                   // _LoadGate._init_gpu
py::list gpu_devices(py::object self);            // _LoadGate._gpu_devices
py::object refresh_children(py::object self);     // _LoadGate._refresh_children
py::object sample(py::object self);               // _LoadGate._sample

}  // namespace kestrin::overflow::loadgate
