// Monitor start and stop: the load gate, the caller scan with forward
// discovery, the exit handler; and taking all of it down again.
#include "common/shutdown.hpp"
#include "monitor/wrapping_util.hpp"

namespace kestrin::overflow {

namespace {

bool policy_is(py::handle policy, const char *name) {
    int eq = PyObject_RichCompareBool(policy.ptr(), py::str(name).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

void start(py::object self, py::object caller_frame) {
    if (truthy(self.attr("_running"))) return;
    self.attr("_running") = py::bool_(true);
    const ModuleRef &mod = state().mod;

    py::object policy = self.attr("policy");
    if (policy_is(policy, "auto") || policy_is(policy, "loaded")) {
        py::object threshold = self.attr("threshold");
        py::object cpu_on = threshold + mod.get("_CPU_ON_MARGIN");
        py::object cpu_off = threshold - mod.get("_CPU_OFF_MARGIN");
        if (!(to_double(cpu_off) > 0.0)) cpu_off = py::float_(0.0);
        py::object gate = mod.get("_LoadGate")(py::arg("clock") = self.attr("_clock"),
                                               py::arg("sample_source") = self.attr("_sample_source"),
                                               py::arg("cpu_on") = cpu_on, py::arg("cpu_off") = cpu_off,
                                               py::arg("on_sample") = self.attr("_periodic_rescan"));
        self.attr("_load_gate") = gate;
        gate.attr("start")();
    }

    if (!caller_frame.is_none()) {
        py::object globals = caller_frame.attr("f_globals");
        self.attr("_caller_globals") = globals;
        self.attr("_caller_frame") = caller_frame;
        self.attr("_forward_scan")(caller_frame);
        self.attr("_wrap_scope")(globals);
        self.attr("_forward_open") = self.attr("_forward_pending")();
        self.attr("_hook_started_at") = self.attr("_clock")();
        if (truthy(self.attr("_forward_open"))) self.attr("_install_hook")();
    }

    if (!truthy(self.attr("_atexit_registered"))) {
        mod.get("atexit").attr("register")(self.attr("stop"));
        self.attr("_atexit_registered") = py::bool_(true);
    }
    state().log.info("Overflow monitor started  policy=%s  fast=%s", policy, self.attr("fast"));
}

void stop(py::object self) {
    if (!truthy(self.attr("_running"))) return;
    self.attr("_running") = py::bool_(false);
    // The session's client lock ends with it. A creation still running on
    // another thread (whatever the client's constructor or __enter__ does)
    // holds the old lock: neither this stop nor the next session waits for
    // it, and since it stores its client only while that lock is still the
    // monitor's, it exits that client itself (_get_orrisk).
    self.attr("_orrisk_lock") = import_module("threading").attr("Lock")();
    {
        // Close forward discovery under the scope lock: a rescan already
        // inside its pass finishes first (and stop's restore below undoes
        // it); any later one finds the monitor stopped.
        PyLockGuard lock(self.attr("_scope_lock"));
        self.attr("_forward_open") = py::bool_(false);
    }
    self.attr("_uninstall_hook")();
    self.attr("_caller_frame") = py::none();

    py::object gate = self.attr("_load_gate");
    if (!gate.is_none()) {
        gate.attr("stop")();
        self.attr("_load_gate") = py::none();
    }

    self.attr("_unwrap_all")();
    disarm_stand();

    // Taken out before it is closed: a call still inside dispatch finds no
    // client rather than one being closed under it.
    py::object client = self.attr("_orrisk");
    if (!client.is_none()) {
        self.attr("_orrisk") = py::none();
        close_client(client);
    }

    if (truthy(self.attr("_atexit_registered"))) {
        guard_ordinary([&] { state().mod.get("atexit").attr("unregister")(self.attr("stop")); });
        self.attr("_atexit_registered") = py::bool_(false);
    }
    state().log.info("Overflow monitor stopped.");
}

}  // namespace

void close_client(py::handle client) {
    guard_ordinary([&] {
        client.attr("progress") = py::bool_(false);
        call_guarded(client.attr("__exit__"), py::make_tuple(py::none(), py::none(), py::none()));
    });
}

void add_lifecycle_methods(py::dict &ns) {
    def_method(ns, "start", &start, py::arg("self"), py::arg("caller_frame") = py::none());
    def_method(ns, "stop", &stop, py::arg("self"));
}

}  // namespace kestrin::overflow
