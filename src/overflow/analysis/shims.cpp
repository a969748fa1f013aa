// The shims that run where the call runs; their Python is shims.py beside
// this file. It is compiled in a namespace of its own so that only the
// factories and _identity become attributes of the module: cloudpickle then
// ships everything a shim uses by value, and the executing side needs no
// kestrin installed.
#include "overflow.hpp"
#include "overflow/analysis/shims.py.h"

namespace kestrin::overflow {

void init_shims(py::module_ &m) {
    const auto &py_file = embedded::overflow_analysis_shims;
    py::dict ns = exec_python_private(m, py_file);
    ns["_SHIMS_SOURCE"] = py::make_tuple(
        py::str("_kestrin_shims_") + py::str(import_module("hashlib").attr("sha256")(py::bytes(py_file.source))
                                                  .attr("hexdigest")())[py::slice(0, 24, 1)],
        py::str(py_file.source), embedded_filename(py_file));
    for (const char *name : {"_identity_factory", "_identity", "_capture_shim", "_call_shim", "_sanitize_capture_shim",
                             "_sanitize_call_shim", "_travelling_shim", "_shims_source_wanted"})
        m.attr(name) = ns[name];
    // The caller's side of what travels with a call, under names of their
    // own: a shim pickled by value must take these functions with it, not
    // find them by name in a module the executing side may not have.
    py::object travel = import_module("types").attr("SimpleNamespace")();
    travel.attr("map") = ns["_travel_sent"];
    travel.attr("back") = ns["_travel_back"];
    travel.attr("carries") = ns["_travel_carries"];
    travel.attr("rebinds") = ns["_travel_rebinds"];
    travel.attr("recast") = ns["_travel_recast"];
    travel.attr("done") = ns["_travel_done"];
    travel.attr("same_form") = ns["_travel_same_form"];
    travel.attr("told") = ns["_travel_told"];
    travel.attr("reaches") = ns["_travel_reaches"];
    travel.attr("wrap_step") = ns["_optimizer_wrap"];
    // What a reply names to be loaded with (it is unpickled here).
    travel.attr("restore_named") = ns["_restore_named"];
    travel.attr("restore") = ns["_restore"];
    travel.attr("travelled_at") = ns["_travel_loading_at"];
    // The libraries' tables' changes a reply carried, for the envelope.
    travel.attr("tables") = ns["_travel_lib_tables"];
    m.attr("_travelled") = travel;
}

}  // namespace kestrin::overflow
