// The multipart data upload: parts cut from the serialised payload and sent
// from a pool of workers to presigned URLs, each checked against its MD5
// through the ETag storage returns, retried while failures are transient,
// and the upload aborted when it cannot finish.
#include "argdepot.hpp"

#include "common/digest.hpp"
#include "common/part_md5.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

namespace kestrin::argdepot {

namespace {

using i128 = __int128;

i128 floordiv(i128 a, i128 b) {
    if (b == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        throw py::error_already_set();
    }
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
i128 ceildiv(i128 a, i128 b) { return -floordiv(-a, b); }

long long clamp_ll(i128 v) {
    if (v > LLONG_MAX) return LLONG_MAX;
    if (v < LLONG_MIN) return LLONG_MIN;
    return static_cast<long long>(v);
}

// The bytes of one part, handed to the HTTP client as views of the payload:
// the part is never copied as a whole.
class PartBody {
  public:
    PartBody(py::object view, long long off, long long len) : view_(std::move(view)), off_(off), len_(len) {}

    py::object next() {
        if (pos_ >= len_) throw py::stop_iteration();
        long long n = std::min<long long>(kChunk, len_ - pos_);
        PyObject *slice = PySequence_GetSlice(view_.ptr(), off_ + pos_, off_ + pos_ + n);
        if (!slice) throw py::error_already_set();
        pos_ += n;
        return py::reinterpret_steal<py::object>(slice);
    }

  private:
    static constexpr long long kChunk = 4 << 20;
    py::object view_;
    long long off_, len_, pos_ = 0;
};

// State of one call shared by the calling thread and the part workers.
struct Upload {
    py::object serialized, view, transfer, httpx, progress;
    const char *base = nullptr;
    long long length = 0;  // bytes the payload really holds
    long long size = 0, part_size = 0, nparts = 0;
    long long sent = 0;  // calling thread only
    long long concurrency = 0;  // the setting, read once per upload
    std::atomic<bool> warned_nonhex{false};
    std::map<long long, py::object> completed;
};


bool transient(py::error_already_set &e, py::object &httpx) {
    py::object response = attr_or(e.value(), "response", py::none());
    py::object status = response.is_none() ? py::none() : attr_or(response, "status_code", py::none());
    if (!status.is_none()) {
        long long s = PyLong_Check(status.ptr()) ? PyLong_AsLongLong(status.ptr()) : -1;
        if (s == -1 && PyErr_Occurred()) PyErr_Clear();
        if (s == 408 || s == 429 || (s >= 500 && s < 600)) return true;
    }
    return e.matches(httpx.attr("TransportError")) || e.matches(httpx.attr("TimeoutException")) ||
           e.matches(PyExc_RuntimeError);
}

py::tuple put_part(const std::shared_ptr<Upload> &up, py::object pn_obj, py::object url) {
    long long pn = int_arg(pn_obj, "pn").cast<long long>();
    require_exact(url, &PyUnicode_Type, "url");
    long long off = (pn - 1) * up->part_size;
    // The part is what the payload holds of its range: a `size` larger than
    // the payload never reaches past the end of its bytes.
    long long len = std::min(up->size - off, up->part_size);
    off = std::clamp(off, 0LL, up->length);
    len = std::clamp(len, 0LL, up->length - off);
    PartMd5 hash(up->base + off, static_cast<size_t>(len));
    // At least one attempt, whatever the setting says: a part is never
    // recorded without having been sent.
    long long attempts = std::max(1LL, setting_int("_DATA_UPLOAD_MAX_RETRIES"));
    py::dict headers;
    headers["Content-Type"] = "application/octet-stream";
    headers["Content-Length"] = py::str(std::to_string(len));
    for (long long attempt = 0;; ++attempt) {
        try {
            auto body = py::cast(PartBody(up->view, off, len));
            py::dict kw;
            kw["content"] = body;
            kw["headers"] = headers;
            py::object reply = call(up->transfer.attr("put"), py::make_tuple(url), kw);
            reply.attr("raise_for_status")();
            py::object h = reply.attr("headers").attr("get")("ETag");
            std::string etag = h.is_none() ? std::string() : py::str(h).cast<std::string>();
            size_t a = etag.find_first_not_of('"');
            etag = a == std::string::npos ? std::string() : etag.substr(a, etag.find_last_not_of('"') - a + 1);
            if (etag.empty()) {
                PyErr_Format(PyExc_RuntimeError, "part %lld: storage reply carries no ETag", pn);
                throw py::error_already_set();
            }
            const std::string &expected = hash.hex();
            if (is_hex_md5(etag)) {
                if (ascii_lower(etag) != expected) {
                    PyErr_Format(PyExc_RuntimeError, "part %lld ETag %s != md5 %s", pn, etag.c_str(),
                                 expected.c_str());
                    throw py::error_already_set();
                }
            } else if (!up->warned_nonhex.exchange(true)) {
                log("warning",
                    "part %d ETag %r is not a verifiable 32-hex MD5; integrity check skipped (further such parts "
                    "this upload not logged)",
                    py::int_(pn), py::str(etag));
            }
            return py::make_tuple(py::int_(pn), py::str(etag));
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            if (!transient(e, up->httpx) || attempt >= attempts - 1) throw;
            double wait = std::min(0.5 * static_cast<double>(1LL << std::min<long long>(attempt, 20)), 30.0) *
                          (0.5 + 0.5 * static_cast<double>(attempt % 2));
            call0(attr("_sleep"), wait);
        }
    }
}

void note_progress(Upload &up, long long pn) {
    if (up.progress.is_none()) return;
    long long delta = std::min(up.size - (pn - 1) * up.part_size, up.part_size);
    up.sent += delta;
    py::int_ cur(up.sent);
    guard_ordinary([&] { call0(up.progress.attr("update"), cur); });
}

py::object service_post(py::object &httpx, const std::string &url, py::dict &auth, py::object body,
                        double timeout) {
    py::dict kw;
    kw["headers"] = auth;
    if (!body.is_none()) kw["json"] = body;
    kw["timeout"] = timeout;
    return call(httpx.attr("post"), py::make_tuple(py::str(url)), kw);
}

}  // namespace

void abort_multipart(py::object self, py::object data_key, py::object upload_id, py::object auth) {
    require_exact(data_key, &PyUnicode_Type, "data_key");
    require_exact(upload_id, &PyUnicode_Type, "upload_id");
    require_exact(auth, &PyDict_Type, "auth");
    py::object httpx = import_module("httpx");
    guard_ordinary([&] {
        py::dict body;
        body["data_key"] = data_key;
        body["upload_id"] = upload_id;
        py::dict headers = auth;
        service_post(httpx, py::str(self.attr("api_url")).cast<std::string>() + "/v1/data/upload-abort-multipart",
                     headers, body, 30.0);
    });
}

namespace {

// The ids the service gave one multipart upload.
struct Started {
    py::object data_key, upload_id;
};

// Step 1: asks the service to begin a multipart upload. False (after a debug
// line where one is due) when it cannot, so the single-PUT path is tried.
bool begin_upload(py::object &httpx, const std::string &base, py::dict &auth, Started &ids) {
    py::object init;
    try {
        init = service_post(httpx, base + "/v1/data/upload-init-multipart", auth, py::none(), 60.0);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log("debug", "multipart init failed (%s); using single-PUT path", redacted(e.value()));
        return false;
    }
    int status = init.attr("status_code").cast<int>();
    if (status == 404) return false;
    if (status != 200) {
        log("debug", "multipart init returned %d; using single-PUT", py::int_(status));
        return false;
    }
    py::object payload = init.attr("json")();
    ids.data_key = payload.attr("get")("data_key");
    ids.upload_id = payload.attr("get")("upload_id");
    return truthy(ids.data_key) && truthy(ids.upload_id);
}

// Step 2: the part size and the number of parts, exact for payloads of any
// size: parts grow (in whole MiB, up to 5 GiB) when the configured size would
// need more parts than storage allows.
struct PartPlan {
    i128 part_size, nparts, max_parts;
};

PartPlan plan_parts(long long size) {
    PartPlan plan;
    plan.part_size = setting_int("_DATA_MULTIPART_PART_SIZE");
    plan.max_parts = setting_int("_DATA_MULTIPART_MAX_PARTS");
    if (static_cast<i128>(size) > plan.part_size * (plan.max_parts - 1000)) {
        i128 needed = ceildiv(size, plan.max_parts - 1000);
        plan.part_size = std::min<i128>(ceildiv(needed, 1048576) * 1048576, static_cast<i128>(5120) * 1048576);
    }
    plan.nparts = std::max<i128>(1, floordiv(size + plan.part_size - 1, plan.part_size));
    return plan;
}

// Step 3: the state the part workers share, with the upload's own HTTP
// client (a pool wide enough for every part in flight).
std::shared_ptr<Upload> prepare_upload(py::object serialized, long long size, const PartPlan &plan,
                                       py::object httpx, py::object progress, double upload_timeout) {
    auto up = std::make_shared<Upload>();
    up->serialized = serialized;
    up->base = PyBytes_AS_STRING(serialized.ptr());
    up->length = PyBytes_GET_SIZE(serialized.ptr());
    up->size = size;
    up->part_size = clamp_ll(plan.part_size);
    up->nparts = clamp_ll(plan.nparts);
    up->httpx = httpx;
    up->progress = progress;
    up->view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(serialized.ptr()));
    if (!up->view) throw py::error_already_set();
    up->concurrency = setting_int("_DATA_UPLOAD_CONCURRENCY");
    long long conns = std::max(8LL, up->concurrency + 4);
    py::dict lk;
    lk["max_connections"] = conns;
    lk["max_keepalive_connections"] = conns;
    lk["keepalive_expiry"] = 30.0;
    py::dict ck;
    ck["timeout"] = upload_timeout;
    ck["limits"] = call(httpx.attr("Limits"), py::tuple(), lk);
    up->transfer = call(httpx.attr("Client"), py::tuple(), ck);
    return up;
}

// Presigned URLs of one batch of part numbers.
py::object presign_batch(Upload &up, const Started &ids, const std::string &base, py::dict &auth, py::list batch) {
    py::dict body;
    body["data_key"] = ids.data_key;
    body["upload_id"] = ids.upload_id;
    body["part_numbers"] = batch;
    py::object reply = service_post(up.httpx, base + "/v1/data/upload-presign-parts", auth, body, 60.0);
    reply.attr("raise_for_status")();
    py::object j = reply.attr("json")();
    return (truthy(j) ? j : py::object(py::dict())).attr("get")("urls", py::dict());
}

// Step 4: presigns the parts a hundred at a time and sends them from a pool
// of max(1, concurrency) workers, at most that many in flight; each finished
// part's ETag is recorded and its bytes reported to the progress object.
void send_parts(const std::shared_ptr<Upload> &up, const Started &ids, const std::string &base, py::dict &auth) {
    py::object futures = import_module("concurrent.futures");
    const long long max_inflight = std::max(1LL, up->concurrency);
    py::dict ek;
    ek["max_workers"] = max_inflight;
    py::object ex = call(futures.attr("ThreadPoolExecutor"), py::tuple(), ek);
    py::cpp_function part_fn([up](py::object pn, py::object url) { return put_part(up, pn, url); },
                             py::name("_put_part"), py::arg("pn"), py::arg("url"));
    py::dict inflight;
    py::dict wait_kw;
    wait_kw["return_when"] = futures.attr("FIRST_COMPLETED");
    auto reap = [&] {
        py::object set = py::reinterpret_steal<py::object>(PySet_New(inflight.ptr()));
        py::object waited = call(futures.attr("wait"), py::make_tuple(set), wait_kw);
        py::object done = waited.attr("done");
        for (py::handle fut : done) {
            inflight.attr("pop")(fut, py::none());
            py::object res = call(fut.attr("result"), py::tuple());
            auto pe = unpack_exact(res, 2);
            long long pn = pe[0].cast<long long>();
            up->completed[pn] = pe[1];
            note_progress(*up, pn);
        }
    };
    try {
        for (long long i = 0; i < up->nparts; i += 100) {
            py::list batch;
            for (long long pn = i + 1; pn <= std::min(up->nparts, i + 100); ++pn) batch.append(pn);
            py::object urls = presign_batch(*up, ids, base, auth, batch);
            for (py::handle pn : batch) {
                while (static_cast<long long>(inflight.size()) >= max_inflight) reap();
                py::object url = urls[py::str(pn)];
                py::object fut = call0(ex.attr("submit"), part_fn, pn, url);
                inflight[fut] = pn;
            }
        }
        while (!inflight.empty()) reap();
    } catch (...) {
        // Leaving the pool waits for every part already submitted; an
        // interrupt during that wait ends it and goes on in place of the
        // failure that started it.
        py::error_scope keep;
        PyObject *r = call_parked(ex.attr("shutdown").ptr(), py::make_tuple(true).ptr(), nullptr);
        if (r)
            Py_DECREF(r);
        else if (pending_is_ordinary())
            PyErr_Clear();
        else
            throw py::error_already_set();
        throw;
    }
    call0(ex.attr("shutdown"), true);
}

// Step 5: asks the service to join the parts, in order, into the stored object.
void complete_upload(Upload &up, const Started &ids, const std::string &base, py::dict &auth) {
    py::list parts;
    for (long long pn = 1; pn <= up.nparts; ++pn) {
        py::dict part;
        part["PartNumber"] = pn;
        part["ETag"] = up.completed.at(pn);
        parts.append(part);
    }
    py::dict body;
    body["data_key"] = ids.data_key;
    body["upload_id"] = ids.upload_id;
    body["parts"] = parts;
    body["size"] = up.size;
    py::object reply = service_post(up.httpx, base + "/v1/data/upload-complete-multipart", auth, body, 120.0);
    reply.attr("raise_for_status")();
}

}  // namespace

// The steps in the order they run; an ordinary failure after the service
// began the upload aborts it (through the instance, so a replaced
// `_abort_multipart` is the one called) and falls back to the next path.
py::object upload_multipart(py::object self, py::object serialized, py::object size_obj, py::object timeout,
                            py::object progress) {
    require_exact(serialized, &PyBytes_Type, "serialized");
    long long size = int_arg(size_obj, "size").cast<long long>();
    double upload_timeout = float_arg(timeout, "upload_timeout");
    import_module("concurrent.futures");
    import_module("threading");
    import_module("time");
    py::object httpx = import_module("httpx");
    py::dict auth = auth_headers(self);
    std::string base = py::str(self.attr("api_url")).cast<std::string>();

    Started ids;
    if (!begin_upload(httpx, base, auth, ids)) return py::none();
    const PartPlan plan = plan_parts(size);
    py::object self_abort = self.attr("_abort_multipart");
    if (plan.nparts > plan.max_parts) {
        call0(self_abort, ids.data_key, ids.upload_id, auth);
        return py::none();
    }
    auto up = prepare_upload(serialized, size, plan, httpx, progress, upload_timeout);
    auto close_transfer = [&] { guard_ordinary([&] { call(up->transfer.attr("close"), py::tuple()); }); };
    try {
        py::object result;
        try {
            send_parts(up, ids, base, auth);
            complete_upload(*up, ids, base, auth);
            require_str_result(ids.data_key);
            result = ids.data_key;
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            log("debug", "multipart data upload failed (%s); aborting + falling back", redacted(e.value()));
            call0(self_abort, ids.data_key, ids.upload_id, auth);
            result = py::none();
        }
        close_transfer();
        return result;
    } catch (...) {
        py::error_scope keep;
        close_transfer();
        throw;
    }
}

}  // namespace kestrin::argdepot

namespace kestrin::argdepot {

void init_multipart(py::module_ &m) {
    py::class_<PartBody>(m, "_PartBody")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PartBody::next);
}

}  // namespace kestrin::argdepot
