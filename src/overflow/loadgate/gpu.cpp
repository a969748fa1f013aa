// GPU pressure from other programs, read through the NVML binding. The
// binding is optional: without it, with no device, or with a blank
// CUDA_VISIBLE_DEVICES, the gate samples no GPU and the verdict stays false.
#include "loadgate/loadgate.hpp"

namespace kestrin::overflow::loadgate {

namespace {

// The binding as the module names it now (callers may patch `_pynvml`).
py::object binding() { return state().mod.get("_pynvml")(); }

}  // namespace

py::object pynvml_module() {
    // Once loaded, the binding comes straight from the module table: the
    // import would return the same object, and the gate asks at every
    // sample, where swapping the process-wide warning filters in and out
    // could drop a filter another thread installs meanwhile.
    py::object loaded = loaded_module("pynvml");
    if (PyModule_Check(loaded.ptr())) return loaded;
    // A binding built for another driver may warn on import; that is no
    // business of the user's program.
    py::object result = py::none();
    guard_ordinary([&] {
        py::object cm = import_module("warnings").attr("catch_warnings")();
        py::object exit = cm.attr("__exit__");
        cm.attr("__enter__")();
        try {
            import_module("warnings").attr("simplefilter")("ignore");
            result = import_module("pynvml");
        } catch (py::error_already_set &e) {
            exit(e.type(), e.value(), e.trace() ? e.trace() : py::none());
            throw;
        }
        exit(py::none(), py::none(), py::none());
    });
    return result;
}

void init_gpu(py::object self) {
    py::object visible = import_module("os").attr("environ").attr("get")("CUDA_VISIBLE_DEVICES");
    if (!visible.is_none() && !truthy(visible.attr("strip")())) return;
    py::object nv = binding();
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

py::list gpu_devices(py::object self) {
    py::list records;
    if (!truthy(self.attr("_gpu_ready"))) return records;
    py::object nv = binding();
    if (nv.is_none()) return records;

    py::set my_pids;
    my_pids.add(import_module("os").attr("getpid")());
    for (py::handle pid : self.attr("_children")) my_pids.add(pid);

    // stop() may swap in a new empty list meanwhile; this scan keeps the
    // handles it started with.
    py::object handles = self.attr("_gpu_handles");
    for (py::handle handle : handles) {
        guard_ordinary([&] {
            py::object mem = nv.attr("nvmlDeviceGetMemoryInfo")(handle);
            double total = as_float(mem.attr("total")).cast<double>();
            if (total == 0.0) total = 1.0;
            double free_pct = as_float(mem.attr("free")).cast<double>() / total * 100.0;
            bool attrib_ok = true;
            double others = 0.0;
            guard_ordinary(
                [&] {
                    py::object procs = nv.attr("nvmlDeviceGetComputeRunningProcesses")(handle);
                    for (py::handle proc : procs) {
                        PyObject *used = PyObject_GetAttrString(proc.ptr(), "usedGpuMemory");
                        if (!used) {
                            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                            PyErr_Clear();
                        }
                        py::object used_obj = py::reinterpret_steal<py::object>(used);
                        // A process without a memory figure leaves the share
                        // of other programs unknown, whoever it belongs to.
                        if (!used || used == Py_None) {
                            attrib_ok = false;
                            continue;
                        }
                        int mine = PySet_Contains(my_pids.ptr(), py::object(proc.attr("pid")).ptr());
                        if (mine < 0) throw py::error_already_set();
                        if (mine) continue;
                        others += as_float(used_obj).cast<double>();
                    }
                },
                [&](py::error_already_set &) { attrib_ok = false; });
            py::dict rec;
            rec["free_pct"] = py::float_(free_pct);
            rec["others_pct"] = py::float_(others / total * 100.0);
            rec["attrib_ok"] = py::bool_(attrib_ok);
            records.append(rec);
        });
    }
    return records;
}

bool reduce_gpu_pressure(py::handle devices) {
    if (!truthy(devices)) return false;
    const ModuleRef &mod = state().mod;
    py::object free_min = env_float(py::str("KESTRIN_OVERFLOW_GPU_FREE_MIN"), mod.get("_GPU_FREE_MIN"));
    py::object others_min = env_float(py::str("KESTRIN_OVERFLOW_GPU_OTHERS_MIN"), mod.get("_GPU_OTHERS_MIN"));
    for (py::handle rec : devices) {
        py::object get = rec.attr("get");
        if (!truthy(get("attrib_ok", false))) return false;
        if (!compare(get("free_pct", 100.0), free_min, Py_LT)) return false;
        if (!compare(get("others_pct", 0.0), others_min, Py_GE)) return false;
    }
    return true;
}

void init_pynvml(py::module_ &m) { m.def("_pynvml", &pynvml_module); }

void init_gpu_reduce(py::module_ &m) {
    m.def("_reduce_gpu_pressure", [](py::object devices) { return reduce_gpu_pressure(devices); },
          py::arg("devices"));
}

}  // namespace kestrin::overflow::loadgate

namespace kestrin::overflow {
void init_pynvml(py::module_ &m) { loadgate::init_pynvml(m); }
void init_gpu_reduce(py::module_ &m) { loadgate::init_gpu_reduce(m); }
}  // namespace kestrin::overflow
