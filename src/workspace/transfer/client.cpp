// WorkspaceClient: its two lazily created HTTP clients (storage and API), the
// service calls of a workspace upload, and the whole-file uploads.
#include "transfer/transfer.hpp"

#include "common/forwarder.hpp"
#include "common/pylock.hpp"

#include "common/digest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

namespace kestrin::workspace {

namespace {

// ---------------------------------------------------------------------------
// Construction and the two pools
// ---------------------------------------------------------------------------

py::object to_float_arg(py::handle v, const char *argname) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!PyNumber_Check(v.ptr()) || PyUnicode_Check(v.ptr())) raise_arg_type_error(argname, "float", v);
    return own(PyNumber_Float(v.ptr()));
}

void client_init(py::object self, py::object api_url, py::object api_key, py::object timeout, py::object progress) {
    py::object t = to_float_arg(timeout, "timeout");
    require_exact(api_url, &PyUnicode_Type, "api_url");
    require_exact(api_key, &PyUnicode_Type, "api_key");
    py::object lock = attr("threading").attr("Lock");
    py::setattr(self, "api_url", api_url.attr("rstrip")("/"));
    py::setattr(self, "api_key", api_key);
    py::setattr(self, "timeout", t);
    py::setattr(self, "progress", progress);
    py::setattr(self, "_transfer_client", py::none());
    py::setattr(self, "_transfer_client_lock", lock());
    py::setattr(self, "_api_client", py::none());
    py::setattr(self, "_api_client_lock", lock());
}

bool usable(py::handle client) { return !client.is_none() && !truthy(client.attr("is_closed")); }

template <class Build>
py::object lazy_client(py::object self, const char *field, const char *lock_field, Build &&build) {
    py::object cur = self.attr(field);
    if (usable(cur)) return cur;
    PyLockGuard hold(self.attr(lock_field));
    cur = self.attr(field);
    if (!usable(cur)) {
        cur = build();
        py::setattr(self, field, cur);
    }
    return cur;
}

// The TLS context every HTTP client of the process shares, one for each
// certificate setting of the environment (the variables httpx reads, as it
// reads them). Building one loads the CA bundle, some 50 ms: made by each
// client, it came twice before an upload's first part could leave.
py::object shared_tls_context() {
    static PyObject *by_setting = nullptr;  // lives as long as the process, like State
    if (!by_setting && !(by_setting = PyDict_New())) throw py::error_already_set();
    py::object environ = import_module("os").attr("environ");
    py::tuple key = py::make_tuple(environ.attr("get")("SSL_CERT_FILE"), environ.attr("get")("SSL_CERT_DIR"));
    if (PyObject *hit = PyDict_GetItemWithError(by_setting, key.ptr())) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object made = attr("httpx").attr("create_ssl_context")();
    // Another thread may have made one meanwhile: all then use the first.
    PyObject *kept = PyDict_SetDefault(by_setting, key.ptr(), made.ptr());
    if (!kept) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(kept);
}

py::object transfer_http_client(py::object self) {
    return lazy_client(self, "_transfer_client", "_transfer_client_lock", [&] {
        hide_presigned_queries_in_http_log();
        py::object httpx = attr("httpx");
        py::object n = attr("_TRANSFER_POOL_CONNECTIONS");
        py::object limits = httpx.attr("Limits")(py::arg("max_connections") = n, py::arg("max_keepalive_connections") = n,
                                                 py::arg("keepalive_expiry") = 30.0);
        return httpx.attr("Client")(py::arg("timeout") = self.attr("timeout"), py::arg("limits") = limits,
                                    py::arg("verify") = shared_tls_context());
    });
}

py::object api_http_client(py::object self) {
    return lazy_client(self, "_api_client", "_api_client_lock", [&] {
        py::object httpx = attr("httpx");
        py::object limits = httpx.attr("Limits")(py::arg("max_connections") = 16, py::arg("max_keepalive_connections") = 8,
                                                 py::arg("keepalive_expiry") = 4.0);
        py::object tls = shared_tls_context();
        py::object transport = httpx.attr("HTTPTransport")(py::arg("retries") = 2, py::arg("verify") = tls);
        return httpx.attr("Client")(py::arg("timeout") = self.attr("timeout"), py::arg("limits") = limits,
                                    py::arg("transport") = transport, py::arg("verify") = tls);
    });
}

void client_close(py::object self) {
    for (const char *field : {"_transfer_client", "_api_client"}) {
        py::object cur = self.attr(field);
        py::setattr(self, field, py::none());
        if (cur.is_none()) continue;
        // Requests still under way on it (another thread's, or the workers of
        // an interrupted call) end now instead of at their time-out.
        cut_busy_connections(cur);
        guard_ordinary([&] { cur.attr("close")(); });
    }
}

py::object client_enter(py::object self) { return self; }

void client_exit(py::object self, py::args) { self.attr("close")(); }

py::dict client_headers(py::object self, py::object content_type) {
    require_exact(content_type, &PyUnicode_Type, "content_type");
    py::dict h;
    h["Authorization"] = py::str("Bearer ") + py::str(self.attr("api_key"));
    h["Content-Type"] = content_type;
    return h;
}

// ---------------------------------------------------------------------------
// Service calls
// ---------------------------------------------------------------------------

// One authenticated POST on the API pool; returns the decoded reply.
py::object api_post(py::object self, const std::function<std::string()> &url_of, py::object body) {
    py::object client = api_client(self);
    std::string url = url_of();
    py::object headers = self.attr("_headers")();
    py::dict kwargs;
    if (!body.is_none()) kwargs["json"] = body;
    kwargs["headers"] = headers;
    py::object resp = call_long(client.attr("post"), py::make_tuple(py::str(url)), kwargs);
    resp.attr("raise_for_status")();
    return resp.attr("json")();
}

py::object post_manifest(py::object self, py::object job_id, py::object manifest) {
    require_exact(job_id, &PyUnicode_Type, "job_id");
    require_exact(manifest, &PyDict_Type, "manifest");
    return expect_dict_or_none(api_post(self, [&] { return job_url(self, job_id, "/workspace/manifest"); }, manifest));
}

py::object complete_uploads(py::object self, py::object job_id) {
    require_exact(job_id, &PyUnicode_Type, "job_id");
    return expect_dict_or_none(
        api_post(self, [&] { return job_url(self, job_id, "/workspace/uploads/complete"); }, py::none()));
}

py::object presign_blobs(py::object self, py::object endpoint, py::object shas) {
    require_exact(endpoint, &PyUnicode_Type, "endpoint");
    require_exact(shas, &PyList_Type, "shas");
    py::dict body;
    body["shas"] = shas;
    return expect_dict_or_none(api_post(self, [&] { return service_url(self, endpoint); }, body));
}

py::object multipart_create(py::object self, py::object endpoint, py::object sha) {
    require_exact(endpoint, &PyUnicode_Type, "endpoint");
    require_exact(sha, &PyUnicode_Type, "sha");
    py::dict body;
    body["sha"] = sha;
    return expect_dict_or_none(api_post(self, [&] { return service_url(self, endpoint); }, body));
}

py::object multipart_presign_parts(py::object self, py::object endpoint, py::object sha, py::object upload_id,
                                   py::object part_numbers, py::object checksums) {
    require_exact(endpoint, &PyUnicode_Type, "endpoint");
    require_exact(sha, &PyUnicode_Type, "sha");
    require_exact(upload_id, &PyUnicode_Type, "upload_id");
    require_exact(part_numbers, &PyList_Type, "part_numbers");
    require_exact(checksums, &PyDict_Type, "checksums", true);
    py::dict body;
    body["sha"] = sha;
    body["upload_id"] = upload_id;
    body["part_numbers"] = part_numbers;
    if (!checksums.is_none() && PyDict_GET_SIZE(checksums.ptr()) > 0) body["checksums"] = checksums;
    py::object reply = api_post(self, [&] { return service_url(self, endpoint); }, body);
    if (!truthy(reply)) reply = py::dict();
    return expect_dict_or_none(reply.attr("get")("urls", py::dict()));
}

py::object multipart_complete(py::object self, py::object endpoint, py::object sha, py::object upload_id,
                              py::object parts) {
    require_exact(endpoint, &PyUnicode_Type, "endpoint");
    require_exact(sha, &PyUnicode_Type, "sha");
    require_exact(upload_id, &PyUnicode_Type, "upload_id");
    require_exact(parts, &PyList_Type, "parts");
    py::dict body;
    body["sha"] = sha;
    body["upload_id"] = upload_id;
    body["parts"] = parts;
    return expect_dict_or_none(api_post(self, [&] { return service_url(self, endpoint); }, body));
}

void multipart_abort(py::object self, py::object endpoint, py::object sha, py::object upload_id) {
    require_exact(endpoint, &PyUnicode_Type, "endpoint");
    require_exact(sha, &PyUnicode_Type, "sha");
    require_exact(upload_id, &PyUnicode_Type, "upload_id");
    guard_ordinary([&] {
        py::object client = api_client(self);
        std::string url = service_url(self, endpoint);
        py::dict body;
        body["sha"] = sha;
        body["upload_id"] = upload_id;
        py::dict kwargs;
        kwargs["json"] = body;
        kwargs["headers"] = self.attr("_headers")();
        call_long(client.attr("post"), py::make_tuple(py::str(url)), kwargs);
    });
}

// ---------------------------------------------------------------------------
// Whole-file uploads
// ---------------------------------------------------------------------------

FileIdentity identity_or_raise(int fd, py::handle path) {
    FileIdentity s;
    int err;
    {
        py::gil_scoped_release nogil;
        err = identity_of(fd, s);
    }
    if (err) raise_object(make_oserror(err, path));
    return s;
}

// The file of one whole-file PUT attempt: its descriptor, opened once for
// the upload, the size announced as Content-Length and the stamp taken when
// it was opened.
struct WholeFile {
    py::object fh;
    int fd = -1;
    long long size = 0;
    FileIdentity opened;
};

// The body of one whole-file PUT: exactly the announced number of bytes,
// read from the upload's one descriptor. A file that ends early, has bytes
// past the announced end, or is no longer as it was opened ends the request
// before its last byte leaves, so storage never completes an object from
// bytes of two versions of the file, and the failure is the changed file's,
// not the HTTP client's complaint about the length.
class FileBody {
  public:
    FileBody(int fd, long long size, FileIdentity opened, py::object path)
        : fd_(fd), size_(size), opened_(opened), path_(std::move(path)) {}

    py::object next() {
        if (pos_ >= size_) {
            // An empty file has no last block to hold back; it is checked here.
            if (!checked_) check_whole();
            throw py::stop_iteration();
        }
        const long long n = std::min<long long>(kChunk, size_ - pos_);
        py::object chunk = own(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
        int err = 0;
        long long got;
        {
            py::gil_scoped_release nogil;
            got = read_at(fd_, PyBytes_AS_STRING(chunk.ptr()), n, pos_, err);
        }
        if (got < 0) raise_object(make_oserror(err, path_));
        if (got < n) changed();  // the file ends before its announced size
        pos_ += n;
        if (pos_ == size_) check_whole();
        return chunk;
    }

    bool saw_change() const { return !error_.is_none(); }
    py::handle error() const { return error_; }

  private:
    static constexpr long long kChunk = 256 << 10;

    // Before the last block goes out: nothing past the announced end (a body
    // cut at Content-Length would not show that the file grew), and the
    // file as it was opened.
    void check_whole() {
        checked_ = true;
        char probe;
        int err = 0;
        long long more;
        {
            py::gil_scoped_release nogil;
            more = read_at(fd_, &probe, 1, size_, err);
        }
        if (more < 0) raise_object(make_oserror(err, path_));
        if (more > 0 || !(identity_or_raise(fd_, path_) == opened_)) changed();
    }

    [[noreturn]] void changed() {
        try {
            raise_changed_file(path_, py::none());
        } catch (py::error_already_set &e) {
            error_ = e.value();
            throw;
        }
    }

    int fd_;
    long long size_, pos_ = 0;
    FileIdentity opened_;
    py::object path_;
    py::object error_ = py::none();
    bool checked_ = false;
};

// One presigned PUT of a whole file with its retries, back-off and renewals.
// `open_body()` gives each attempt the file to send. Whatever the request's
// outcome, a file no longer as it was opened ends the call with the changed
// file's error, never retried: a later attempt could only send other bytes.
void put_whole_file(py::object self, py::object put_url, py::handle path, py::object checksum_b64,
                    py::object content_md5, py::object remint, const std::function<WholeFile()> &open_body,
                    bool close_body) {
    py::object url = put_url;
    py::object last_exc = py::none();
    bool with_checksum = !checksum_b64.is_none() && PyUnicode_GET_LENGTH(checksum_b64.ptr()) > 0;
    const long long n = upload_attempts();
    ActiveCall active;
    const py::object cancel = current_cancel();
    const py::object path_o = py::reinterpret_borrow<py::object>(path);
    for (long long attempt = 0; attempt < n; ++attempt) {
        if (cancelled(cancel)) raise_cancelled();
        bool changed = false;  // the attempt ends in the changed file's error
        try {
            py::dict headers;
            if (with_checksum) headers["x-amz-checksum-sha256"] = checksum_b64;
            if (!content_md5.is_none()) headers["Content-MD5"] = content_md5;
            WholeFile file = open_body();
            py::object body = py::none();
            auto done_with = [&] {
                if (close_body) guard_ordinary([&] { file.fh.attr("close")(); });
            };
            headers["Content-Length"] = py::str(std::to_string(file.size));
            try {
                body = py::cast(FileBody(file.fd, file.size, file.opened, path_o));
                py::object client = transfer_client(self);
                StorageInUse busy(client);
                py::dict kwargs;
                kwargs["content"] = body;
                kwargs["headers"] = headers;
                py::object r = call_long(client.attr("put"), py::make_tuple(url), kwargs);
                // Changed after its last byte was read: what storage holds
                // may be whole, but it is no longer the file being uploaded.
                if (!(identity_or_raise(file.fd, path) == file.opened)) {
                    changed = true;
                    raise_changed_file(path, py::none());
                }
                r.attr("raise_for_status")();
            } catch (py::error_already_set &e) {
                // Judged while the descriptor is still open. A failed
                // request of a file that changed meanwhile is not tried
                // again with other bytes.
                bool rewrap = false;
                if (!changed && is_ordinary(e) && !body.is_none()) {
                    const FileBody &b = body.cast<const FileBody &>();
                    if (b.saw_change()) {
                        changed = true;
                        rewrap = !e.value().is(b.error());
                    } else {
                        FileIdentity now;
                        int err;
                        {
                            py::gil_scoped_release nogil;
                            err = identity_of(file.fd, now);
                        }
                        changed = rewrap = err == 0 && !(now == file.opened);
                    }
                }
                done_with();
                if (rewrap) {
                    scrub_urls(e.value());
                    raise_changed_file(path, e.value());
                }
                throw;
            }
            if (close_body) file.fh.attr("close")();
            return;
        } catch (py::error_already_set &e) {
            if (changed || !is_ordinary(e)) throw;
            // The file's bytes no longer match the digest they were sent
            // with: the file changed since it was hashed.
            if (is_digest_mismatch(e.value())) {
                scrub_urls(e.value());
                raise_changed_file(path, e.value());
            }
            if (after_failed_attempt(e, remint, url, attempt, false, cancel, last_exc)) continue;
            throw;
        }
    }
    if (!last_exc.is_none()) raise_object(last_exc);
}

void upload_blob_single(py::object self, py::object put_url, py::object path, py::object checksum_b64,
                        py::object remint) {
    require_exact(put_url, &PyUnicode_Type, "put_url");
    require_exact(checksum_b64, &PyUnicode_Type, "checksum_b64", true);
    put_whole_file(self, put_url, path, checksum_b64, py::none(), remint,
                   [&] {
                       WholeFile f;
                       long long size = 0;
                       f.fh = open_regular_for_reading(path, size);
                       try {
                           f.fd = f.fh.attr("fileno")().cast<int>();
                           f.opened = identity_or_raise(f.fd, path);
                       } catch (py::error_already_set &) {
                           guard_ordinary([&] { f.fh.attr("close")(); });
                           throw;
                       }
                       f.size = f.opened.size;
                       return f;
                   },
                   true);
}

[[noreturn]] void raise_digest_differs(py::handle path, py::handle expected, py::handle actual) {
    py::object e = expected[py::slice(0, 12, 1)], a = actual[py::slice(0, 12, 1)];
    std::string msg = "Local file " + py::str(path).cast<std::string>() + " changed during upload (expected sha256=" +
                      py::str(e).cast<std::string>() + ", got " + py::str(a).cast<std::string>() + ")";
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw py::error_already_set();
}

py::object *&original_upload_blob_single() {
    static py::object *fn = nullptr;  // never freed: kept for the life of the interpreter
    return fn;
}

// upload_blob_single as the class defined it, not replaced on the instance.
bool sends_with_original_put(py::handle self) {
    py::object d = attr_or(self, "__dict__", py::none());
    if (PyDict_Check(d.ptr()) && PyDict_Contains(d.ptr(), py::str("upload_blob_single").ptr()) == 1) return false;
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    return original_upload_blob_single() && attr_or(cls, "upload_blob_single", py::none()).is(*original_upload_blob_single());
}

// The checked whole-file upload through one descriptor: the file is hashed
// (SHA-256 against the manifest, MD5 for storage) and then sent from that
// same descriptor with its MD5, so storage refuses bytes that differ from the
// ones hashed, whatever happens to the path in between.
void upload_blob_checked(py::object self, py::object put_url, py::object path, py::object sha256) {
    long long size = 0;
    py::object fh = open_regular_for_reading(path, size);
    try {
        const int fd = fh.attr("fileno")().cast<int>();
        // Taken before the hash: what is sent must be the file as it was hashed.
        const FileIdentity opened = identity_or_raise(fd, path);
        std::string sha_hex, md5_b64;
        int err = 0;
        {
            py::gil_scoped_release nogil;
            digest::Sha256 sha;
            digest::Md5 md5;
            std::vector<unsigned char> buf(1 << 20);
            for (long long pos = 0;;) {
                long long got = read_at(fd, buf.data(), static_cast<long long>(buf.size()), pos, err);
                if (got <= 0) break;
                sha.update(buf.data(), static_cast<size_t>(got));
                md5.update(buf.data(), static_cast<size_t>(got));
                pos += got;
            }
            sha_hex = sha.hexdigest();
            auto m = md5.digest();
            md5_b64 = digest::to_base64(m.data(), m.size());
        }
        if (err) raise_object(make_oserror(err, path));
        py::str actual(sha_hex);
        if (!actual.equal(sha256)) raise_digest_differs(path, sha256, actual);
        put_whole_file(self, put_url, path, py::none(), py::str(md5_b64), py::none(),
                       [&] {
                           WholeFile f;
                           f.fh = fh;
                           f.fd = fd;
                           f.size = opened.size;
                           f.opened = opened;
                           return f;
                       },
                       false);
    } catch (py::error_already_set &) {
        guard_ordinary([&] { fh.attr("close")(); });
        throw;
    }
    fh.attr("close")();
}

void upload_blob(py::object self, py::object put_url, py::object path, py::object sha256) {
    require_exact(put_url, &PyUnicode_Type, "put_url");
    require_exact(sha256, &PyUnicode_Type, "sha256", true);
    if (!sha256.is_none() && is_original("_sha256_file", state().orig_sha256_file) && sends_with_original_put(self)) {
        upload_blob_checked(self, put_url, path, sha256);
        return;
    }
    // A helper was replaced: it is called as the Python it may be.
    if (!sha256.is_none()) {
        py::object actual = call_long(attr("_sha256_file"), py::make_tuple(path))[py::int_(0)];
        if (!actual.equal(sha256)) raise_digest_differs(path, sha256, actual);
    }
    py::dict kwargs;
    kwargs["checksum_b64"] = py::none();
    call_long(self.attr("upload_blob_single"), py::make_tuple(put_url, path), kwargs);
}

}  // namespace

std::string job_url(py::handle self, py::handle job_id, const char *tail) {
    return py::str(self.attr("api_url")).cast<std::string>() + "/v1/jobs/" +
           encode_segment(job_id.cast<std::string>()) + tail;
}

void add_client_members(py::dict &ns) {
    // pybind11 refuses foreign `self` objects in functions named __init__.
    ns["__init__"] = forwarding_function(py::reinterpret_borrow<py::module_>(state().mod.module()),
                                         "WorkspaceClient.__init__",
                                         "self, api_url, api_key, *, timeout=60.0, progress=None",
                                         "self, api_url, api_key, timeout, progress",
                                         py::cpp_function(&client_init, py::name("_init")));
    def_method(ns, "_transfer_http_client", &transfer_http_client, py::arg("self"));
    def_method(ns, "_api_http_client", &api_http_client, py::arg("self"));
    def_method(ns, "close", &client_close, py::arg("self"));
    def_method(ns, "__enter__", &client_enter, py::arg("self"));
    def_method(ns, "__exit__", &client_exit, py::arg("self"));
    def_method(ns, "_headers", &client_headers, py::arg("self"), py::arg("content_type") = "application/json");
    def_method(ns, "post_manifest", &post_manifest, py::arg("self"), py::arg("job_id"), py::arg("manifest"));
    def_method(ns, "complete_uploads", &complete_uploads, py::arg("self"), py::arg("job_id"));
}

void add_whole_file_members(py::dict &ns) {
    def_method(ns, "upload_blob", &upload_blob, py::arg("self"), py::arg("put_url"), py::arg("path"), py::kw_only(),
               py::arg("sha256") = py::none());
    def_method(ns, "upload_blob_single", &upload_blob_single, py::arg("self"), py::arg("put_url"), py::arg("path"),
               py::kw_only(), py::arg("checksum_b64") = py::none(), py::arg("remint") = py::none());
}

void add_service_members(py::dict &ns) {
    def_method(ns, "presign_blobs", &presign_blobs, py::arg("self"), py::arg("endpoint"), py::arg("shas"));
    def_method(ns, "multipart_create", &multipart_create, py::arg("self"), py::arg("endpoint"), py::arg("sha"));
    def_method(ns, "multipart_presign_parts", &multipart_presign_parts, py::arg("self"), py::arg("endpoint"),
               py::arg("sha"), py::arg("upload_id"), py::arg("part_numbers"), py::arg("checksums") = py::none());
    def_method(ns, "multipart_complete", &multipart_complete, py::arg("self"), py::arg("endpoint"), py::arg("sha"),
               py::arg("upload_id"), py::arg("parts"));
    def_method(ns, "multipart_abort", &multipart_abort, py::arg("self"), py::arg("endpoint"), py::arg("sha"),
               py::arg("upload_id"));
}

void init_client(py::module_ &m) {
    register_part_buffer(m);
    py::class_<FileBody>(m, "_FileBody")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FileBody::next);
    py::dict ns;
    ns["__doc__"] = py::str(
        "Client of the service's job workspace and output endpoints and of presigned storage.\n\n"
        "Owns two HTTP connection pools (storage and API), created on first use and closed by close() or\n"
        "the exit of a with block.");
    add_client_members(ns);
    add_whole_file_members(ns);
    add_service_members(ns);
    add_multipart_members(ns);
    add_part_members(ns);
    add_download_members(ns);
    m.attr("WorkspaceClient") = make_plain_class(m, "WorkspaceClient", ns);
    original_upload_blob_single() = new py::object(m.attr("WorkspaceClient").attr("upload_blob_single"));
}

}  // namespace kestrin::workspace
