// kestrin.pool: a stateless client of the service's team data-pool and
// saved-environment endpoints.
//
// Every public function is a plain Python function (so argument binding and
// its errors are the interpreter's own) whose body is C++. The module keeps
// no state between calls; the only thing held here is the module itself,
// whose helpers are looked up by name at every call so callers and tests can
// rebind them.
#pragma once

#include "common/common.hpp"

#include <string>

namespace kestrin::pool {

namespace py = pybind11;

struct State {
    ModuleRef mod;
};

State &state();

// The module attribute as it is now (late binding).
inline py::object attr(const char *name) { return state().mod.get(name); }

// callable(*args, **kwargs) on a thread that may be parked at interpreter
// exit: the calls out of this module (the HTTP client, rebindable helpers)
// may block for as long as the service takes to answer.
py::object call(py::handle callable, py::tuple args, py::handle kwargs = py::handle());

// A public or internal function of the module: a plain Python function
// `name(params)` that hands `args` to the C++ `body`.
void define(py::module_ &m, const char *name, const char *params, const char *args, py::cpp_function body,
            const char *doc);


// Exact-type checks with the fixed argument error text.
void require_str(py::handle obj, const char *argname);
void require_opt_str(py::handle obj, const char *argname);
void require_opt_list(py::handle obj, const char *argname);

// True for a non-empty str (the only truthy value an Optional[str] holds).
bool nonempty_str(py::handle obj);

// An identifier (a str) that goes into a request path must not be empty:
// ValueError naming the argument.
void refuse_empty(py::handle identifier, const char *argname);

// `identifier` as one percent-encoded path segment: RFC 3986 unreserved
// characters stay, every other byte of the UTF-8 form becomes %XX, and the
// dot segments "." and ".." are escaped too.
std::string quote_segment(py::handle identifier);

// One request, in the steps every endpoint takes. `prepare` imports httpx
// and resolves the key and base URL; the endpoint then builds its body and
// query and `send` makes the request through httpx's one-shot function for
// `method` ("get", "post", "delete"), checks the reply and returns a dict or
// None.
struct Target {
    py::object httpx;
    py::object key;
    py::object url;
};
Target prepare(py::handle api_key, py::handle api_url);
py::object org_params(py::handle org_id);
py::object send(const Target &t, const char *method, const std::string &path, py::handle params,
                py::handle body, py::handle timeout);

// Module init steps, in the order the module defines its names.
void init_request(py::module_ &m);
void init_endpoints(py::module_ &m);
void init_requirements(py::module_ &m);
void init_datasets(py::module_ &m);

}  // namespace kestrin::pool
