// The chunk stream of the legacy upload, the restoring wrapper that travels
// with an offloaded call, and the download it uses where the call runs.
#include "argdepot.hpp"

#include "argdepot/stream.py.h"
#include "argdepot/wrapper.py.h"
#include "common/digest.hpp"

namespace kestrin::argdepot {

namespace {

// The chunk stream (stream.py) is a generator, so that each progress report
// runs only once the HTTP client has taken its chunk and asked for the next.

// The restoring wrapper (wrapper.py) runs where the call runs and is pickled
// by value with the call: it holds the function, the data keys by position
// and keyword, the API base URL and the SHA-256 of each payload whose digest
// is known, never the offloader or its API key.

py::object stream_args(py::object data, py::object chunk_size) {
    require_exact(data, &PyBytes_Type, "data");
    return int_arg(chunk_size, "chunk_size");
}

const int kMaxRedirects = 20;

// GET of one stored payload: redirects followed by hand so that a step from
// https down to plain http is refused, no header of any kind sent, and the
// body checked against the SHA-256 recorded when it was stored (when one
// was: a key of unknown digest is restored as fetched).
py::bytes fetch_payload(py::object api_url, py::object key, py::object sha256) {
    py::object httpx = import_module("httpx");
    py::object url = py::str(api_url) + py::str("/v1/data/") + py::str(key);
    py::dict kw;
    kw["timeout"] = 600.0;
    kw["follow_redirects"] = false;
    py::object response;
    for (int hop = 0;; ++hop) {
        response = call(httpx.attr("get"), py::make_tuple(url), kw);
        if (!truthy(response.attr("has_redirect_location"))) break;
        if (hop >= kMaxRedirects) {
            PyErr_Format(PyExc_RuntimeError, "data key %R: more than %d redirects", key.ptr(), kMaxRedirects);
            throw py::error_already_set();
        }
        py::object here = response.attr("url");
        py::object next = here.attr("join")(response.attr("headers")["location"]);
        if (py::str(here.attr("scheme")).cast<std::string>() == "https" &&
            py::str(next.attr("scheme")).cast<std::string>() != "https") {
            PyErr_Format(PyExc_RuntimeError, "data key %R: refusing a redirect from https to %S", key.ptr(),
                         redacted(next).ptr());
            throw py::error_already_set();
        }
        url = next;
    }
    try {
        response.attr("raise_for_status")();
    } catch (py::error_already_set &e) {
        // The status error names the URL, which may be a presigned one.
        e.value().attr("args") = py::make_tuple(redacted(e.value()));
        throw;
    }
    py::object content = response.attr("content");
    if (!PyBytes_Check(content.ptr())) {
        PyErr_Format(PyExc_RuntimeError, "data key %R: download gave no bytes", key.ptr());
        throw py::error_already_set();
    }
    if (sha256.is_none()) return py::reinterpret_borrow<py::bytes>(content);
    std::string got = sha256_hex_nogil(PyBytes_AS_STRING(content.ptr()), PyBytes_GET_SIZE(content.ptr()));
    if (!py::str(got).equal(sha256)) {
        PyErr_Format(PyExc_RuntimeError,
                     "data key %R: downloaded payload has SHA-256 %s, expected %S; refusing to unpickle it",
                     key.ptr(), got.c_str(), py::str(sha256).ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::bytes>(content);
}

}  // namespace

void init_stream(py::module_ &m) {
    m.def("_stream_args", &stream_args, py::arg("data"), py::arg("chunk_size"));
    exec_python(m, embedded::argdepot_stream);
    state().orig_stream = m.attr("_stream_bytes");
}

void init_fetch(py::module_ &m) {
    m.def("_fetch_payload", &fetch_payload, py::arg("api_url"), py::arg("key"), py::arg("sha256"),
          "Downloads one stored argument and checks it against its SHA-256.");
    py::dict ns = exec_python_private(m, embedded::argdepot_wrapper);
    state().make_wrapper = ns["_make_resolving_wrapper"];
}

}  // namespace kestrin::argdepot
