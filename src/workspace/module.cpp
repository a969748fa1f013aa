// kestrin.workspace: the workspace manifest (project description, ignore
// rules, tree walk, hashing with a per-project cache) and its transfer to the
// service.
#include "common/module_init.hpp"
#include "manifest/state.hpp"
#include "transfer/transfer.hpp"

namespace py = pybind11;
namespace ws = kestrin::workspace;

KESTRIN_MODULE(workspace, m, py::mod_gil_not_used()) {
    m.doc() = "Describes a job's workspace as a manifest of SHA-256-identified files.";
    ws::state().mod.bind(m);
    ws::init_settings(m);
    ws::init_hash_cache_helpers(m);
    ws::init_input_types(m);
    ws::init_ignore(m);
    ws::init_manifest_types(m);
    ws::init_sha256_file(m);
    ws::init_walk(m);
    ws::init_error(m);
    ws::init_winpath(m);
    ws::init_resolve(m);
    ws::init_build(m);
    ws::init_transfer_helpers(m);
    ws::init_client(m);
    ws::init_upload_workspace(m);
    ws::init_download_outputs(m);
    ws::init_exports(m);
}
