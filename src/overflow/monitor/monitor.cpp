/*
 * Builds the monitor class from one namespace dict that each method group fills, then stores it on
 * the module as _OverflowMonitor.
 */
#include "monitor/monitor.hpp"

namespace kestrin::overflow {

void init_monitor(py::module_ &m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "_OverflowMonitor";
    // A later group's entry under a name already present replaces the earlier one in the dict.
    add_construction_methods(ns);
    add_decision_methods(ns);
    add_remote_methods(ns);
    add_dispatch_methods(ns);
    add_wrapping_methods(ns);
    add_lifecycle_methods(ns);
    m.attr("_OverflowMonitor") = make_plain_class(m, "_OverflowMonitor", ns);
}

}  // namespace kestrin::overflow
