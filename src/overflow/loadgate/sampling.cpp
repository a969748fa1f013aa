// The gate's built-in sample: the CPU share of this process tree, a memory
// signal that rises only when the tree itself is a large part of a full
// machine, and the GPU verdict. Every reading is psutil's non-blocking form.
#include "loadgate/loadgate.hpp"

namespace kestrin::overflow::loadgate {

namespace {

// `fn()`; an ordinary error only skips what `fn` would have done.
template <class Fn>
void quietly(Fn &&fn) {
    guard_ordinary(std::forward<Fn>(fn));
}

py::object cpu_reading(py::handle proc) { return proc.attr("cpu_percent")(py::none()); }

}  // namespace

py::object refresh_children(py::object self) {
    py::object proc = self.attr("_proc");
    if (proc.is_none()) return py::float_(0.0);
    py::dict live;
    bool listed = guard_ordinary([&] {
        for (py::handle child : proc.attr("children")(py::arg("recursive") = true))
            live[py::object(child.attr("pid"))] = child;
    });
    if (!listed) return py::float_(0.0);

    py::object children = self.attr("_children");
    for (auto item : live) {
        if (truthy(children.attr("__contains__")(item.first))) continue;
        // A first reading without an interval only sets the baseline for
        // the next one; a child that refuses it is tracked all the same.
        quietly([&] { cpu_reading(item.second); });
        children[item.first] = item.second;
    }
    for (py::handle pid : py::list(children.attr("keys")())) {
        if (!live.contains(pid)) children.attr("__delitem__")(pid);
    }
    py::object total = py::float_(0.0);
    for (py::handle item : py::list(children.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        bool read = guard_ordinary([&] { total = total + cpu_reading(pair[1]); });
        if (!read) children.attr("pop")(pair[0], py::none());
    }
    return total;
}

py::object sample(py::object self) {
    py::object source = self.attr("_sample_source");
    if (!source.is_none()) {
        py::object result = source();
        if (result.is_none() || PyTuple_CheckExact(result.ptr())) return result;
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(result.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object psutil = import_module("psutil");

    py::object cpu = py::float_(0.0);
    py::object proc = self.attr("_proc");
    if (!proc.is_none()) quietly([&] { cpu = cpu + cpu_reading(proc); });
    cpu = cpu + py::object(self.attr("_refresh_children")());
    cpu = cpu / py::object(self.attr("_ncpu"));

    // Memory pressure counts only when this tree holds a real share of a
    // nearly full machine: another program's hunger is not ours to offload.
    py::object mem_signal = py::float_(0.0);
    quietly([&] {
        py::object vm = psutil.attr("virtual_memory")();
        double total = as_float(vm.attr("total")).cast<double>();
        if (total == 0.0) total = 1.0;
        double available = as_float(vm.attr("available")).cast<double>();
        double rss = 0.0;
        if (!proc.is_none()) quietly([&] { rss += as_float(proc.attr("memory_info")().attr("rss")).cast<double>(); });
        for (py::handle child : py::list(self.attr("_children").attr("values")()))
            quietly([&] { rss += as_float(child.attr("memory_info")().attr("rss")).cast<double>(); });
        py::float_ sys_used((total - available) / total * 100.0);
        py::float_ proc_frac(rss / total * 100.0);
        py::object mem_on = self.attr("_mem_on");
        if (compare(sys_used, mem_on, Py_GT) && compare(proc_frac, state().mod.get("_PROC_RSS_MIN"), Py_GT))
            mem_signal = mem_on + py::float_(1.0);
    });

    py::object devices = self.attr("_gpu_devices")();
    bool gpu_bad = truthy(state().mod.get("_reduce_gpu_pressure")(devices));
    return py::make_tuple(cpu, mem_signal, py::bool_(gpu_bad));
}

}  // namespace kestrin::overflow::loadgate
