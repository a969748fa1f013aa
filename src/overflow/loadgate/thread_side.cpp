// What runs on the sampling thread, written as Python compiled at load.
//
// The thread is a daemon. When the interpreter finalizes while such a
// thread waits for the GIL, 3.11 and 3.12 end it with a forced stack unwind;
// C++ frames on its stack then run their destructors without the GIL and
// crash the exiting process. psutil releases the GIL in every reading, so a
// C++ sampler is nearly always caught that way. Python frames unwind
// without running anything, so everything the loop calls itself (sampling,
// device scan, NVML import, the GPU verdict) is Python; the hysteresis step
// stays C++ because it never lets go of the GIL.
//
// The Python is in sampling.py, pynvml_loader.py and gpu_reduce.py beside
// this file. The functions are compiled with the module's globals, so `logger`,
// `_reduce_gpu_pressure`, `_PROC_RSS_MIN` and the rest are looked up by name
// at each use.
#include "loadgate/loadgate.hpp"
#include "overflow/loadgate/gpu_reduce.py.h"
#include "overflow/loadgate/pynvml_loader.py.h"
#include "overflow/loadgate/sampling.py.h"

namespace kestrin::overflow::loadgate {

namespace {




// Compiles `source` with the module's globals and hands back the functions
// it defined, taking them out of the module again when they are methods.
py::dict compile_into(py::module_ &m, const EmbeddedPython &file, bool keep_in_module) {
    py::dict bound = exec_python(m, file);
    if (!keep_in_module) {
        py::dict globals = state().mod.dict();
        for (auto item : bound) {
            if (PyDict_DelItem(globals.ptr(), item.first.ptr()) < 0) throw py::error_already_set();
            item.second.attr("__qualname__") = py::str("_LoadGate.") + py::str(item.first);
        }
    }
    return bound;
}

}  // namespace

py::dict sampling_methods(py::module_ &m) {
    return compile_into(m, embedded::overflow_loadgate_sampling, false);
}

void init_pynvml(py::module_ &m) { compile_into(m, embedded::overflow_loadgate_pynvml_loader, true); }

void init_gpu_reduce(py::module_ &m) {
    compile_into(m, embedded::overflow_loadgate_gpu_reduce, true);
}

}  // namespace kestrin::overflow::loadgate

namespace kestrin::overflow {
void init_pynvml(py::module_ &m) { loadgate::init_pynvml(m); }
void init_gpu_reduce(py::module_ &m) { loadgate::init_gpu_reduce(m); }
}  // namespace kestrin::overflow
