// The part PUT: one part's bytes to a presigned URL, with URL renewal,
// back-off retries and the check of the ETag against the part's MD5.
#include "transfer/transfer.hpp"

#include "common/part_md5.hpp"

#include <string>

namespace kestrin::workspace {

namespace {

// The body goes out as slices of the part's own buffer. Handing the whole
// part over as one bytes object costs a copy of the unsent rest after every
// short socket send; each slice is copied once on its way to the socket. At
// 1 MiB (measured against 256 KiB and 4 MiB) the store took parts fastest and
// the client spent least CPU per byte: fewer sends and GIL handoffs per part,
// while a slice still goes out in few socket writes.
constexpr Py_ssize_t kBodySlice = 1 << 20;

py::list body_slices(py::handle data, Py_ssize_t n) {
    py::list out;
    if (n == 0) return out;
    py::object view = own(PyMemoryView_FromObject(data.ptr()));
    for (Py_ssize_t at = 0; at < n; at += kBodySlice) {
        out.append(own(PySequence_GetSlice(view.ptr(), at, std::min(n, at + kBodySlice))));
    }
    return out;
}

// What the last part PUT that succeeded on this thread sent: its buffer and
// the MD5 of its bytes, for the journal of the multipart upload that called it.
struct SentPart {
    const char *buf = nullptr;
    size_t len = 0;
    std::string md5;
};
thread_local SentPart last_sent;

[[noreturn]] void runtime_error(const std::string &msg) {
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw py::error_already_set();
}

std::string reply_etag(py::handle resp) {
    py::object headers = resp.attr("headers");
    py::object v = headers.attr("get")("ETag");
    if (v.is_none() || !truthy(v)) v = headers.attr("get")("etag");
    if (v.is_none() || !truthy(v)) return "";
    std::string s = py::str(v).cast<std::string>();
    size_t b = s.find_first_not_of('"');
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of('"');
    return s.substr(b, e - b + 1);
}

py::str put_part_bytes(py::object self, py::object url_arg, py::object data, py::object checksum_b64,
                       py::object remint) {
    require_exact(url_arg, &PyUnicode_Type, "url");
    // A multipart upload hands over its own part buffers; anyone else bytes.
    const PartBuffer *part = as_part_buffer(data);
    if (!part) require_exact(data, &PyBytes_Type, "data");
    require_exact(checksum_b64, &PyUnicode_Type, "checksum_b64", true);
    const char *buf = part ? part->data() : PyBytes_AS_STRING(data.ptr());
    const Py_ssize_t len = part ? static_cast<Py_ssize_t>(part->size()) : PyBytes_GET_SIZE(data.ptr());
    PartMd5 md5(buf, static_cast<size_t>(len));
    const bool with_checksum = !checksum_b64.is_none() && PyUnicode_GET_LENGTH(checksum_b64.ptr()) > 0;
    py::object url = url_arg;
    py::object last_exc = py::none();
    const long long n = upload_attempts();
    ActiveCall active;
    const py::object cancel = current_cancel();
    for (long long attempt = 0; attempt < n; ++attempt) {
        if (cancelled(cancel)) raise_cancelled();
        try {
            py::dict headers;
            if (with_checksum) headers["x-amz-checksum-sha256"] = checksum_b64;
            headers["Content-Length"] = py::str(std::to_string(len));
            py::object client = transfer_client(self);
            StorageInUse busy(client);
            py::list body = body_slices(data, len);
            py::dict kwargs;
            kwargs["content"] = body;
            kwargs["headers"] = headers;
            py::object r;
            try {
                r = call_long(client.attr("put"), py::make_tuple(url), kwargs);
            } catch (py::error_already_set &) {
                body.attr("clear")();
                throw;
            }
            // The reply and its request form a reference cycle that keeps the
            // body alive until the cyclic collector runs; emptying the slice
            // list lets the part's buffer go as soon as the caller drops it.
            body.attr("clear")();
            r.attr("raise_for_status")();
            std::string etag = reply_etag(r);
            // A stored part without an ETag cannot be named at completion.
            if (etag.empty()) runtime_error("Part PUT of " + std::to_string(len) + " bytes answered without an ETag");
            if (is_hex_md5(etag) && ascii_lower(etag) != md5.hex()) {
                runtime_error("Part ETag " + etag + " != md5 " + md5.hex() + " (" + std::to_string(len) + " bytes)");
            }
            last_sent = SentPart{buf, static_cast<size_t>(len), md5.hex()};
            return py::str(etag);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            // Storage refused the bytes for their checksum: sending them again,
            // to a renewed URL or not, cannot help.
            if (is_digest_mismatch(e.value())) {
                scrub_urls(e.value());
                throw;
            }
            if (after_failed_attempt(e, remint, url, attempt, true, cancel, last_exc)) continue;
            throw;
        }
    }
    raise_object(last_exc);
}

}  // namespace

std::string sent_part_md5(const char *buf, size_t len) {
    SentPart got = std::move(last_sent);
    last_sent = SentPart{};
    return got.buf == buf && got.len == len ? got.md5 : std::string();
}

void add_part_members(py::dict &ns) {
    def_method(ns, "_put_part_bytes", &put_part_bytes, py::arg("self"), py::arg("url"), py::arg("data"),
               py::kw_only(), py::arg("checksum_b64") = py::none(), py::arg("remint") = py::none());
}

}  // namespace kestrin::workspace
