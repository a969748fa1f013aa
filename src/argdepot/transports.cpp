// The direct upload (presigned PUT to storage) and the legacy upload (one
// POST to the service) of a serialised argument.
#include "argdepot.hpp"

namespace kestrin::argdepot {

namespace {

struct Checked {
    py::object size;
    double timeout;
};

// Arguments are checked before any network traffic: serialized must be exact bytes, size becomes
// an int and timeout a float.
Checked check_transport_args(py::handle serialized, py::handle size, py::handle timeout) {
    require_exact(serialized, &PyBytes_Type, "serialized");
    Checked c{int_arg(size, "size"), 0.0};
    c.timeout = float_arg(timeout, "upload_timeout");
    return c;
}

py::object post(py::object &httpx, const std::string &url, py::dict kw) {
    return call(httpx.attr("post"), py::make_tuple(py::str(url)), kw);
}

int status_of(py::handle response) { return response.attr("status_code").cast<int>(); }

}  // namespace

// Returns the stored data key, or None to tell the caller to use the legacy upload; every ordinary
// failure of the init request or of the PUT ends in None, while other errors propagate.
py::object upload_direct(py::object self, py::object serialized, py::object size, py::object timeout,
                         py::object progress) {
    Checked c = check_transport_args(serialized, size, timeout);
    py::object httpx = import_module("httpx");
    std::string base = py::str(self.attr("api_url")).cast<std::string>();

    py::object init;
    try {
        py::dict kw;
        kw["headers"] = auth_headers(self);
        kw["timeout"] = 60.0;
        init = post(httpx, base + "/v1/data/upload-init", kw);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log("debug", "upload-init request failed (%s); using legacy path", redacted(e.value()));
        return py::none();
    }
    int status = status_of(init);
    // A 404 falls back silently; any other non-200 status is logged before falling back.
    if (status == 404) return py::none();
    if (status != 200) {
        log("debug", "upload-init returned %d; using legacy path", py::int_(status));
        return py::none();
    }
    py::object payload = init.attr("json")();
    py::object data_key = payload.attr("get")("data_key");
    py::object put_url = payload.attr("get")("put_url");
    // Both fields must be present and truthy in the reply, or the upload falls back.
    if (!truthy(data_key) || !truthy(put_url)) return py::none();

    try {
        py::dict headers;
        headers["Content-Type"] = "application/octet-stream";
        headers["Content-Length"] = py::str(c.size);
        py::dict kw;
        kw["content"] = serialized;
        kw["headers"] = headers;
        kw["timeout"] = c.timeout;
        py::object reply = call(httpx.attr("put"), py::make_tuple(put_url), kw);
        reply.attr("raise_for_status")();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log("debug", "direct-to-R2 PUT failed (%s); falling back to legacy", redacted(e.value()));
        return py::none();
    }
    // Progress is reported once, with the whole size, and only after the PUT has succeeded.
    if (!progress.is_none()) {
        guard_ordinary([&] { call0(progress.attr("update"), c.size); });
    }
    // The completion notice runs under guard_ordinary and its status is never checked, so the key
    // is returned whatever that request answers.
    guard_ordinary([&] {
        py::dict body;
        body["data_key"] = data_key;
        body["size"] = c.size;
        py::dict kw;
        kw["headers"] = auth_headers(self);
        kw["json"] = body;
        kw["timeout"] = 60.0;
        post(httpx, base + "/v1/data/upload-complete", kw);
    });
    // A key that the JSON gave as something other than a string raises TypeError here.
    require_str_result(data_key);
    return data_key;
}

// Unlike upload_direct, transport errors of the POST are not caught and propagate; only a non-200
// status returns None.
py::object upload_legacy(py::object self, py::object serialized, py::object size, py::object timeout,
                         py::object progress) {
    Checked c = check_transport_args(serialized, size, timeout);
    py::object httpx = import_module("httpx");
    py::dict headers = auth_headers(self);
    headers["Content-Type"] = "application/octet-stream";
    headers["Content-Length"] = py::str(c.size);
    py::object body = serialized;
    if (!progress.is_none()) {
        // Adapts the stream's (sent, total) callback to progress.update(sent); _stream_bytes is
        // fetched as a module attribute, so a rebinding of it takes effect.
        py::cpp_function adapter(
            [progress](py::object sent, py::object) { call0(progress.attr("update"), sent); },
            py::arg("sent"), py::arg("_total"));
        py::dict kw;
        kw["on_progress"] = adapter;
        body = call(attr("_stream_bytes"), py::make_tuple(serialized), kw);
    }
    py::dict kw;
    kw["content"] = body;
    kw["headers"] = headers;
    kw["timeout"] = c.timeout;
    std::string base = py::str(self.attr("api_url")).cast<std::string>();
    py::object reply = post(httpx, base + "/v1/data/upload", kw);
    int status = status_of(reply);
    if (status != 200) {
        py::object text = reply.attr("text");
        // Only the first 200 characters of the body are logged, with URL queries cut.
        py::object head = text[py::slice(0, 200, 1)];
        log("warning", "Data upload failed: %d %s", py::int_(status), redacted(head));
        return py::none();
    }
    py::object data_key = reply.attr("json")().attr("get")("data_key");
    require_str_result(data_key);
    return data_key;
}

}  // namespace kestrin::argdepot
