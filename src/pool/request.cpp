// What every request of kestrin.pool shares: credentials and base URL, the
// organisation parameter, one request through httpx's one-shot functions
// and the check of the reply.
#include "pool.hpp"

#include "common/forwarder.hpp"
#include "common/shutdown.hpp"

#include <string_view>

namespace kestrin::pool {

// Every request goes through prepare, send and the reply check. prepare imports httpx and takes
// the key and base URL from `_resolve_auth`. send joins that URL with a path, adds a Bearer
// header, the query parameters, an optional JSON body and a timeout, and calls the httpx function
// named by `method`. The reply then goes through `_raise_for_status`, and only a dict or None gets
// back to the caller. prepare, org_params and send call `_resolve_auth`, `_params` and
// `_raise_for_status` by name, and these are the names init_request defines on the module. The
// argument checks and quote_segment are what callers use to build safe path segments.
State &state() {
    static State *s = new State();  // never destroyed: calls may outlive module teardown
    return *s;
}

// A null result means a Python error is already set; it is rethrown as a C++ exception, and a
// non-null result is a new reference the returned object takes over.
py::object call(py::handle callable, py::tuple args, py::handle kwargs) {
    PyObject *r = call_parked(callable.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Wraps `body` in a function with the given parameter list, gives it `doc` and binds it on the
// module under `name`, replacing any earlier binding of that name.
void define(py::module_ &m, const char *name, const char *params, const char *args, py::cpp_function body,
            const char *doc) {
    py::object f = forwarding_function(m, name, params, args, body);
    f.attr("__doc__") = doc;
    m.attr(name) = f;
}

void require_str(py::handle obj, const char *argname) { require_exact(obj, &PyUnicode_Type, argname); }

void require_opt_str(py::handle obj, const char *argname) {
    require_exact(obj, &PyUnicode_Type, argname, /*allow_none=*/true);
}

void require_opt_list(py::handle obj, const char *argname) {
    require_exact(obj, &PyList_Type, argname, /*allow_none=*/true);
}

// False for None and for any non-str, so callers treat None and "" alike as "not given".
bool nonempty_str(py::handle obj) { return PyUnicode_Check(obj.ptr()) && PyUnicode_GET_LENGTH(obj.ptr()) > 0; }

void refuse_empty(py::handle identifier, const char *argname) {
    // An empty identifier would turn the path into the collection's own
    // path with a trailing "/", addressing something the caller never named.
    if (PyUnicode_GET_LENGTH(identifier.ptr()) == 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be empty", argname);
        throw py::error_already_set();
    }
}

// Percent-encodes each UTF-8 byte outside the unreserved set, e.g. "a b/é" becomes
// "a%20b%2F%C3%A9", so a "/" can never split the segment.
std::string quote_segment(py::handle identifier) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(identifier.ptr(), &n);
    // Fails with the pending Python error for a str it cannot encode, such as one holding a lone
    // surrogate.
    if (!s) throw py::error_already_set();
    std::string_view v(s, static_cast<size_t>(n));
    // Left as they are, these two would be read as dot segments and address
    // the collection or its parent.
    if (v == ".") return "%2E";
    if (v == "..") return "%2E%2E";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte is the worst case, when every byte is escaped.
    out.reserve(v.size() * 3);
    for (unsigned char c : v) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble first: byte 0xC3 gives "%C3".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

namespace {

constexpr const char *kNoKey =
    "No API key found. Pass api_key= or set KESTRIN_API_KEY. Team pool actions require a team-provisioned key "
    "(or membership in exactly one organization).";

// Python addition, so two str values are concatenated.
py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The key comes from the first of these that is present: a non-empty api_key, KESTRIN_API_KEY,
// then ORRISK_API_KEY. An empty environment value counts as unset.
py::tuple resolve_auth(py::object api_key, py::object api_url) {
    require_opt_str(api_key, "api_key");
    require_opt_str(api_url, "api_url");
    py::object environ = attr("os").attr("environ");
    auto from_env = [&](const char *name) -> py::object {
        py::object v = environ.attr("get")(name);
        return truthy(v) ? v : py::object(py::none());
    };

    py::object key = nonempty_str(api_key) ? api_key : from_env("KESTRIN_API_KEY");
    if (key.is_none()) key = from_env("ORRISK_API_KEY");
    if (key.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, kNoKey);
        throw py::error_already_set();
    }
    py::object url = nonempty_str(api_url) ? api_url : from_env("KESTRIN_API_URL");
    if (url.is_none()) url = attr("DEFAULT_API_URL");
    return py::make_tuple(key, url.attr("rstrip")("/"));
}

// An empty dict when org_id is None or "", so then no org_id query parameter is sent.
py::dict params(py::object org_id) {
    require_opt_str(org_id, "org_id");
    py::dict out;
    if (nonempty_str(org_id)) out["org_id"] = org_id;
    return out;
}

// The status as written in the message: an integer in decimal.
py::str status_text(py::handle status) {
    if (PyLong_Check(status.ptr())) {
        PyObject *i = PyNumber_Long(status.ptr());  // an int subclass (an enum) writes its number
        if (!i) throw py::error_already_set();
        return py::str(py::reinterpret_steal<py::object>(i));
    }
    return py::str(status);
}

py::object raise_for_status(py::object resp) {
    py::object status = resp.attr("status_code");
    // A Python comparison, so any status comparable with 400 works; a result below zero means the
    // comparison itself raised.
    int failed = PyObject_RichCompareBool(status.ptr(), py::int_(400).ptr(), Py_GE);
    if (failed < 0) throw py::error_already_set();
    // On success the decoded body is returned, and a decoding error there propagates.
    if (!failed) return call(resp.attr("json"), py::tuple());

    py::object detail;
    try {
        py::object decoded = call(resp.attr("json"), py::tuple());
        py::object text = resp.attr("text");
        detail = text;
        // A dict body's "detail" replaces the raw text, e.g. a 404 with {"detail": "no pool"}
        // gives "Pool request failed (404): no pool".
        if (PyDict_Check(decoded.ptr())) {
            PyObject *d = PyDict_GetItemWithError(decoded.ptr(), py::str("detail").ptr());
            if (d) detail = py::reinterpret_borrow<py::object>(d);
            else if (PyErr_Occurred()) throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        // Only errors that is_ordinary accepts fall back to the raw text; any other error
        // propagates unchanged.
        if (!is_ordinary(e)) throw;
        detail = resp.attr("text");
    }
    py::object message = add(add(add(py::str("Pool request failed ("), status_text(resp.attr("status_code"))),
                                 py::str("): ")),
                             py::str(detail));
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

}  // namespace

Target prepare(py::handle api_key, py::handle api_url) {
    // httpx is imported on every call, and a failed import raises here.
    PyObject *httpx = parked_on_exit([] { return PyImport_ImportModule("httpx"); });
    if (!httpx) throw py::error_already_set();
    Target t;
    t.httpx = py::reinterpret_steal<py::object>(httpx);
    std::vector<py::object> auth =
        unpack_exact(call(attr("_resolve_auth"), py::make_tuple(api_key, api_url)), 2);
    t.key = auth[0];
    t.url = auth[1];
    return t;
}

py::object org_params(py::handle org_id) { return call(attr("_params"), py::make_tuple(org_id)); }

// A null `body` handle leaves out the json argument, but a Python None is still passed as
// json=None.
py::object send(const Target &t, const char *method, const std::string &path, py::handle params,
                py::handle body, py::handle timeout) {
    py::object url = add(t.url, py::str(path));
    py::dict headers;
    headers["Authorization"] = add(py::str("Bearer "), t.key);
    py::dict kwargs;
    kwargs["headers"] = headers;
    kwargs["params"] = params;
    if (body) kwargs["json"] = body;
    kwargs["timeout"] = timeout;
    // `method` names an httpx function, e.g. "get" calls httpx.get(url, headers=..., params=...,
    // timeout=...).
    py::object resp = call(t.httpx.attr(method), py::make_tuple(url), kwargs);

    py::object result = call(attr("_raise_for_status"), py::make_tuple(resp));
    // None gets through (a JSON "null" body); a list or any other non-dict raises TypeError.
    if (!PyDict_Check(result.ptr()) && !result.is_none()) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(result.ptr())->tp_name);
        throw py::error_already_set();
    }
    return result;
}

void init_request(py::module_ &m) {
    define(m, "_resolve_auth", "api_key, api_url", "api_key, api_url", py::cpp_function(&resolve_auth),
           "The API key and the base URL (without trailing '/') from the arguments or the environment.");
    define(m, "_params", "org_id", "org_id", py::cpp_function(&params),
           "The organisation query parameter, when one is named.");
    define(m, "_raise_for_status", "resp", "resp", py::cpp_function(&raise_for_status),
           "The decoded body of a success reply; RuntimeError for a status of 400 or higher.");
}

}  // namespace kestrin::pool
