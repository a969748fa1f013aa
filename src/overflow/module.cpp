#include "overflow.hpp"

namespace py = pybind11;
using namespace kestrin::overflow;

namespace kestrin::overflow {
State &state() {
    static State *s = new State();  // never destroyed: daemon threads may outlive module teardown
    return *s;
}
}  // namespace kestrin::overflow

// Definitions happen in a fixed order; later steps may rely on the module
// values of earlier ones.
PYBIND11_MODULE(overflow, m) {
    m.doc() = "Offloads a program's heavy function calls to the service.";
    state().mod.bind(m);
    init_config(m);
    init_shims(m);
    init_envelope(m);
    init_run_watch(m);
    init_caller_frames(m);
    init_identity(m);
    init_exclude_prefixes(m);
    init_pynvml(m);
    init_loaded_libs(m);
    init_gpu_reduce(m);
    init_state_transfer(m);
    init_probes(m);
    init_wrappers(m);
    init_loadgate(m);
    init_monitor(m);
    init_entry(m);
}
