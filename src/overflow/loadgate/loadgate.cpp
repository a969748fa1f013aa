// The load gate: a daemon thread samples CPU, memory and GPU pressure and
// turns it into a sustained-overload flag with hysteresis. It is an ordinary
// class (instance dictionary, fields callers read and set, methods they may
// patch). The methods callers use are C++; the ones the sampling thread runs
// are Python (see thread_side.cpp for why), and the loop reaches `_sample`,
// `step` and the callback through the instance so a replacement is honoured.
#include "loadgate/loadgate.hpp"

#include "common/forwarder.hpp"

namespace kestrin::overflow::loadgate {

namespace {

void set(py::handle self, const char *name, py::handle value) { py::setattr(self, name, value); }

// A float parameter: any real number, refused like float conversion refuses.
py::object real(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}

// A streak length: an int as it is, another number truncated, anything else
// refused with the fixed argument text.
py::object count(py::handle v, const char *name) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!PyNumber_Check(v.ptr())) raise_arg_type_error(name, "int", v);
    return own(PyNumber_Long(v.ptr()));
}

void init(py::object self, py::object clock, py::object sample_source, py::object sample_interval,
          py::object n_on, py::object n_off, py::object cpu_on, py::object cpu_off, py::object mem_on,
          py::object mem_off, py::object on_sample) {
    // Every argument is converted before the first field is set, so a
    // refused argument leaves no half-built gate behind.
    py::object interval = real(sample_interval);
    py::object on = count(n_on, "n_on");
    py::object off = count(n_off, "n_off");
    py::object c_on = real(cpu_on), c_off = real(cpu_off), m_on = real(mem_on), m_off = real(mem_off);

    set(self, "_clock", clock);
    set(self, "_sample_source", sample_source);
    set(self, "_on_sample", on_sample);
    set(self, "_sample_interval", interval);
    set(self, "_n_on", on);
    set(self, "_n_off", off);
    set(self, "_cpu_on", c_on);
    set(self, "_cpu_off", c_off);
    set(self, "_mem_on", m_on);
    set(self, "_mem_off", m_off);
    set(self, "_overloaded", py::bool_(false));
    set(self, "_on_streak", py::int_(0));
    set(self, "_off_streak", py::int_(0));
    set(self, "_running", py::bool_(false));
    set(self, "_thread", py::none());
    set(self, "_proc", py::none());
    set(self, "_ncpu", py::int_(1));
    set(self, "_children", py::dict());
    set(self, "_gpu_ready", py::bool_(false));
    set(self, "_gpu_handles", py::list());
    set(self, "_nvml_inited", py::bool_(false));
    set(self, "_last_gpu_bad", py::bool_(false));
}

py::object gpu_pressure(py::object self) {
    py::object overloaded = self.attr("_overloaded");
    if (!truthy(overloaded)) return overloaded;
    return self.attr("_last_gpu_bad");
}

void step(py::object self, py::object cpu_arg, py::object mem_arg, py::object gpu_arg) {
    py::object cpu = real(cpu_arg), mem = real(mem_arg);
    bool gpu_bad = truthy(gpu_arg);
    set(self, "_last_gpu_bad", py::bool_(gpu_bad));
    bool hot = compare(cpu, self.attr("_cpu_on"), Py_GT) || compare(mem, self.attr("_mem_on"), Py_GT) || gpu_bad;
    bool cool = compare(cpu, self.attr("_cpu_off"), Py_LT) && compare(mem, self.attr("_mem_off"), Py_LT) && !gpu_bad;
    // The counter that caused a change keeps its value until its own state
    // is entered again; a sample that is neither hot nor cool resets the
    // streak of the current state.
    if (!truthy(self.attr("_overloaded"))) {
        if (!hot) {
            set(self, "_on_streak", py::int_(0));
            return;
        }
        py::object streak = py::object(self.attr("_on_streak")) + py::int_(1);
        set(self, "_on_streak", streak);
        if (compare(streak, self.attr("_n_on"), Py_GE)) {
            set(self, "_overloaded", py::bool_(true));
            set(self, "_off_streak", py::int_(0));
        }
    } else {
        if (!cool) {
            set(self, "_off_streak", py::int_(0));
            return;
        }
        py::object streak = py::object(self.attr("_off_streak")) + py::int_(1);
        set(self, "_off_streak", streak);
        if (compare(streak, self.attr("_n_off"), Py_GE)) {
            set(self, "_overloaded", py::bool_(false));
            set(self, "_on_streak", py::int_(0));
        }
    }
}

void start(py::object self) {
    if (truthy(self.attr("_running"))) return;
    if (self.attr("_sample_source").is_none()) {
        guard_ordinary(
            [&] {
                py::object psutil = import_module("psutil");
                py::object proc = psutil.attr("Process")();
                set(self, "_proc", proc);
                py::object n = psutil.attr("cpu_count")(py::arg("logical") = true);
                if (!truthy(n)) n = py::int_(1);
                set(self, "_ncpu", compare(n, py::int_(1), Py_GT) ? n : py::object(py::int_(1)));
                // Readings without an interval report usage since the previous
                // one: these discarded readings start the first sample's window.
                proc.attr("cpu_percent")(py::none());
                self.attr("_refresh_children")();
            },
            [&](py::error_already_set &) { set(self, "_proc", py::none()); });
        self.attr("_init_gpu")();
    }
    // Set before the thread exists, so its first test of the flag passes.
    set(self, "_running", py::bool_(true));
    py::object thread = import_module("threading")
                            .attr("Thread")(py::arg("target") = self.attr("_loop"), py::arg("daemon") = true,
                                            py::arg("name") = "kestrin-overflow-load");
    set(self, "_thread", thread);
    thread.attr("start")();
}

void stop(py::object self) {
    set(self, "_running", py::bool_(false));
    // Never joined: the thread ends after its current cycle and one sleep,
    // and a slow callback must not hold up the caller (or interpreter exit).
    set(self, "_thread", py::none());
    if (!truthy(self.attr("_nvml_inited"))) return;
    py::object nv = state().mod.get("_pynvml")();
    if (!nv.is_none()) guard_ordinary([&] { nv.attr("nvmlShutdown")(); });
    set(self, "_nvml_inited", py::bool_(false));
    set(self, "_gpu_ready", py::bool_(false));
    set(self, "_gpu_handles", py::list());
}

template <class Fn, class... Extra>
void method(py::dict &ns, const char *name, Fn &&fn, const Extra &...extra) {
    ns[name] = instance_method(py::cpp_function(std::forward<Fn>(fn), py::name(name), py::arg("self"), extra...));
}

}  // namespace

void init_loadgate(py::module_ &m) {
    const ModuleRef &mod = state().mod;
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "_LoadGate";
    ns["__doc__"] = py::str(
        "Samples CPU, memory and GPU pressure on a daemon thread and reports\n"
        "sustained overload with hysteresis.");

    py::object init_fn = forwarding_function(
        m, "_LoadGate.__init__",
        "self, clock, sample_source=None, sample_interval=None, n_on=None, n_off=None, cpu_on=None, "
        "cpu_off=None, mem_on=None, mem_off=None, on_sample=None",
        "self, clock, sample_source, sample_interval, n_on, n_off, cpu_on, cpu_off, mem_on, mem_off, on_sample",
        py::cpp_function(&init, py::name("_init")));
    // Defaults are the settings as they stand while the module loads; later
    // changes of the module values do not move them.
    init_fn.attr("__defaults__") = py::make_tuple(
        py::none(), as_float(mod.get("_SAMPLE_INTERVAL")), own(PyNumber_Long(mod.get("_HYST_ON").ptr())),
        own(PyNumber_Long(mod.get("_HYST_OFF").ptr())), py::float_(90.0), py::float_(70.0),
        as_float(mod.get("_MEM_ON")), as_float(mod.get("_MEM_OFF")), py::none());
    ns["__init__"] = init_fn;

    method(ns, "gpu_pressure", &gpu_pressure);
    method(ns, "step", &step, py::arg("cpu"), py::arg("mem"), py::arg("gpu_bad") = false);
    method(ns, "sustained_overloaded", [](py::object self) { return py::object(self.attr("_overloaded")); });
    method(ns, "start", &start);
    method(ns, "stop", &stop);
    method(ns, "_init_gpu", &init_gpu);
    py::dict thread_side = sampling_methods(m);
    for (const char *name : {"_refresh_children", "_gpu_devices", "_sample", "_loop"}) ns[name] = thread_side[name];
    m.attr("_LoadGate") = make_plain_class(m, "_LoadGate", ns);
}

}  // namespace kestrin::overflow::loadgate

namespace kestrin::overflow {
void init_loadgate(py::module_ &m) { loadgate::init_loadgate(m); }
}  // namespace kestrin::overflow
