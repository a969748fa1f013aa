// kestrin.pool: the team data pool and saved environments of the service,
// the helpers that assemble an environment specification, and the
// resolution of a pool dataset into manifest entries.
#include "common/service.hpp"
#include "pool.hpp"

namespace py = pybind11;
namespace pool = kestrin::pool;

// Import defines names only: httpx is imported by the calls that send
// requests, and the environment is read at every call.
PYBIND11_MODULE(pool, m, py::mod_gil_not_used()) {
    m.doc() = "Client of the service's team data pool and saved environments.";
    pool::state().mod.bind(m);
    m.attr("os") = kestrin::import_module("os");
    py::object typing = kestrin::import_module("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("DEFAULT_API_URL") = py::str(kestrin::kDefaultApiUrl);
    pool::init_request(m);
    pool::init_endpoints(m);
    pool::init_requirements(m);
    pool::init_datasets(m);
}
