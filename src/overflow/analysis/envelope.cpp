// The envelope every offloaded call travels in; its Python, which runs on
// both sides of the call, is envelope.py beside this file.
#include "overflow.hpp"
#include "overflow/analysis/envelope.py.h"

namespace kestrin::overflow {

void init_envelope(py::module_ &m) {
    const auto &py_file = embedded::overflow_analysis_envelope;
    py::dict ns = exec_python_private(m, py_file.source, py_file.filename);
    ns["_ENVELOPE_SOURCE"] = ns["_make_loader"](py::str(py_file.source), py::str(py_file.filename));
    for (const char *name : {"_context_shim", "_context_in", "_context_out", "_source_wanted", "_outer_in",
                             "_context_lock", "_context_conflict", "_own_place", "_outer_loaded", "_context_open",
                             "_context_end", "_context_refused"})
        m.attr(name) = ns[name];
}

}  // namespace kestrin::overflow
