// A forked child keeps only the thread that forked. A lock that another
// thread of the parent held (a client being created on a user thread or on
// the prewarm thread, a wrapping pass, a by-value registration) would stay
// held for ever in the child, and the parent's client, its prewarm thread
// and its load gate's sampling thread are not the child's. So every monitor
// of the process is renewed in the child right after the fork: new locks, no
// client (the child makes its own when it first needs one), no prewarm
// started, no load gate, no by-value registration held.
#include "monitor/wrapping_util.hpp"

namespace kestrin::overflow {

namespace {

PyObject *g_monitors = nullptr;   // weakref.WeakSet of the monitors built in this process
PyObject *g_inherited = nullptr;  // the parent's clients and gates, never touched again
bool g_registered = false;

void keep_inherited(py::handle obj) {
    if (!g_inherited) g_inherited = PyList_New(0);  // lives as long as the process
    if (g_inherited && PyList_Append(g_inherited, obj.ptr()) < 0) throw py::error_already_set();
}

// Modules registered by value for calls that ran on threads the child does
// not have. The thread that forked holds none: a registration spans only the
// client's run, which forks nothing through the interpreter; should one come
// back into the child all the same, its release finds no count and only
// repeats an unregistration, which is harmless.
void release_by_value(py::handle monitor) {
    py::object refs = attr_if_present(monitor, KESTRIN_NAME("_by_value_refs"));
    monitor.attr("_by_value_refs") = py::dict();
    if (!refs || !PyDict_Check(refs.ptr()) || PyDict_GET_SIZE(refs.ptr()) == 0) return;
    py::object cloudpickle = state().mod.get("sys").attr("modules").attr("get")("cloudpickle");
    if (cloudpickle.is_none()) return;
    py::object modules = state().mod.get("sys").attr("modules");
    py::object id = import_module("builtins").attr("id");
    for (py::handle module : py::list(modules.attr("values")())) {
        if (!refs.contains(id(module))) continue;
        guard_ordinary([&] { cloudpickle.attr("unregister_pickle_by_value")(module); });
    }
}

void renew(py::handle monitor) {
    py::object threading = import_module("threading");
    monitor.attr("_scope_lock") = threading.attr("RLock")();
    monitor.attr("_orrisk_lock") = threading.attr("Lock")();
    monitor.attr("_prewarm_lock") = threading.attr("Lock")();
    monitor.attr("_by_value_lock") = threading.attr("Lock")();

    // The parent's client talks to the parent's workers: exiting it here
    // would end them, so it is only set aside.
    py::object client = attr_if_present(monitor, KESTRIN_NAME("_orrisk"));
    if (client && !client.is_none()) keep_inherited(client);
    monitor.attr("_orrisk") = py::none();
    // No prewarm thread runs here; the child's first offload may start one.
    monitor.attr("_prewarmed") = py::bool_(false);
    // The sampling thread stayed behind in the parent: a gate without it
    // would report the parent's last verdict for ever.
    py::object gate = attr_if_present(monitor, KESTRIN_NAME("_load_gate"));
    if (gate && !gate.is_none()) keep_inherited(gate);
    monitor.attr("_load_gate") = py::none();

    release_by_value(monitor);
}

void after_fork_in_child() {
    if (!g_monitors) return;
    py::list monitors(py::reinterpret_borrow<py::object>(g_monitors));
    for (py::handle monitor : monitors) {
        guard_ordinary([&] { renew(monitor); });
    }
}

}  // namespace

void track_for_fork(py::handle monitor) {
    if (!g_monitors) {
        py::object set = import_module("weakref").attr("WeakSet")();
        g_monitors = set.release().ptr();  // lives as long as the process
    }
    py::reinterpret_borrow<py::object>(g_monitors).attr("add")(monitor);
    if (!g_registered) {
        import_module("os").attr("register_at_fork")(
            py::arg("after_in_child") = py::cpp_function(&after_fork_in_child, py::name("_renew_after_fork")));
        g_registered = true;
    }
}

}  // namespace kestrin::overflow
