// kestrin.argdepot: keeps large call arguments out of an offloaded call by
// storing them in the service's data store, restores them where the call
// runs, and turns local file and directory arguments into objects that carry
// their content.
#include "argdepot.hpp"
#include "common/module_init.hpp"

namespace py = pybind11;
namespace ad = kestrin::argdepot;

KESTRIN_MODULE(argdepot, m, py::mod_gil_not_used()) {
    m.doc() = "Large-argument offload through the service's data store.";
    ad::state().mod.bind(m);
    ad::init_settings(m);
    ad::init_estimate(m);
    ad::init_stream(m);
    ad::init_offloader(m);
    ad::init_multipart(m);
    ad::init_fetch(m);
    ad::init_remote_objects(m);
    ad::init_files(m);
    py::list all;
    for (const char *name : {"DataOffloader", "estimate_arg_size", "resolve_file_args"}) all.append(name);
    m.attr("__all__") = all;
}
