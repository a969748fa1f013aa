// NVML initialisation for a starting gate. It runs on the thread that calls
// start(), before the sampling thread exists; the per-sample device scan and
// the verdict run on the sampling thread and live in thread_side.cpp.
#include "loadgate/loadgate.hpp"

namespace kestrin::overflow::loadgate {

void init_gpu(py::object self) {
    // A blank CUDA_VISIBLE_DEVICES hides every device from this program.
    py::object visible = import_module("os").attr("environ").attr("get")("CUDA_VISIBLE_DEVICES");
    if (!visible.is_none() && !truthy(visible.attr("strip")())) return;
    py::object nv = state().mod.get("_pynvml")();
    if (nv.is_none()) return;
    guard_ordinary(
        [&] {
            nv.attr("nvmlInit")();
            py::setattr(self, "_nvml_inited", py::bool_(true));
            py::object count = nv.attr("nvmlDeviceGetCount")();
            py::list handles;
            py::object n = own(PyNumber_Index(count.ptr()));
            for (py::object i = py::int_(0); compare(i, n, Py_LT); i = i + py::int_(1))
                handles.append(nv.attr("nvmlDeviceGetHandleByIndex")(i));
            py::setattr(self, "_gpu_handles", handles);
            py::setattr(self, "_gpu_ready", py::bool_(compare(count, py::int_(0), Py_GT)));
        },
        [&](py::error_already_set &) {
            // _nvml_inited keeps what was reached, so stop() still shuts
            // down a library that initialised and then failed.
            py::setattr(self, "_gpu_ready", py::bool_(false));
            py::setattr(self, "_gpu_handles", py::list());
        });
}

}  // namespace kestrin::overflow::loadgate
