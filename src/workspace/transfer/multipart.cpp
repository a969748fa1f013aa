// Resumable multipart upload of one blob: journal, creation, depth planning,
// the part pipeline (batch presigning one batch ahead, parts read into their
// own buffers and sent on a pool, finished parts reaped into the journal),
// completion and abort.
#include "transfer/transfer.hpp"

#include "common/digest.hpp"
#include "common/pylock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>
#include <memory>
#include <thread>

namespace kestrin::workspace {

namespace {

[[noreturn]] void raise_runtime(const std::string &msg) {
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw py::error_already_set();
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

std::string changed_message(py::handle path, const std::string &detail) {
    return "Local file " + text(path) + " changed during upload (" + detail + ")";
}

bool is_lower_hex64(py::handle sha) {
    if (!PyUnicode_Check(sha.ptr()) || PyUnicode_GET_LENGTH(sha.ptr()) != 64 || !PyUnicode_IS_ASCII(sha.ptr()))
        return false;
    const char *s = PyUnicode_AsUTF8(sha.ptr());
    for (int i = 0; i < 64; ++i) {
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return true;
}

// Everything one attempt shares with its preparer and part threads. The
// values read by those threads are fixed before the pools start.
struct Attempt {
    py::object self, sha, path, presign_ep, upload_id, journal;
    std::string fs_path;  // the file's name as bytes, for reads without the GIL
    long long size = 0, part_size = 1;
    bool checksum_parts = false;
    py::dict completed, checksums, inflight;
    py::object ctrl = py::none();
    py::object jlock;
    // Completed when the attempt is interrupted: the part threads then try
    // nothing more.
    py::object abandon;
    std::atomic<bool> stop{false};  // ends the re-hash early once the attempt has failed

    long long offset(long long pn) const { return (pn - 1) * part_size; }
    long long length(long long pn) const { return std::max(0LL, std::min(part_size, size - offset(pn))); }
};
using AttemptPtr = std::shared_ptr<Attempt>;

// ---------------------------------------------------------------------------
// Journal writers (best effort: a journal that cannot be written only costs
// the ability to resume)
// ---------------------------------------------------------------------------

py::object json_mod() { return import_module("json"); }

void write_journal_header(const Attempt &a, py::handle file_size, py::handle mtime_ns) {
    guard_ordinary([&] {
        py::object dumps = json_mod().attr("dumps");
        py::dict header;
        header["upload_id"] = a.upload_id;
        header["part_size"] = py::int_(a.part_size);
        header["checksum_parts"] = py::bool_(a.checksum_parts);
        header["size"] = file_size;
        header["mtime_ns"] = mtime_ns;
        py::list lines;
        lines.append(dumps(header));
        py::list keys = new_list(a.completed);
        keys.attr("sort")();
        for (py::handle pn : keys) {
            py::dict rec;
            rec["part"] = pn;
            rec["etag"] = a.completed[pn];
            rec["checksum"] = a.checksums.attr("get")(pn);
            lines.append(dumps(rec));
        }
        py::object body = py::str("\n").attr("join")(lines) + py::str("\n");
        a.journal.attr("write_text")(body);
    });
}

void append_part(const Attempt &a, py::handle pn, py::handle etag, py::handle ck) {
    guard_ordinary([&] {
        py::dict rec;
        rec["part"] = pn;
        rec["etag"] = etag;
        rec["checksum"] = ck;
        py::object line = json_mod().attr("dumps")(rec) + py::str("\n");
        py::object fh = import_module("io").attr("open")(a.journal, "a");
        try {
            fh.attr("write")(line);
        } catch (py::error_already_set &) {
            guard_ordinary([&] { fh.attr("close")(); });
            throw;
        }
        fh.attr("close")();
    });
}

void delete_journal(py::handle journal) {
    guard_ordinary([&] { journal.attr("unlink")(); });
}

// ---------------------------------------------------------------------------
// The part pipeline
// ---------------------------------------------------------------------------

py::object presign_parts(const Attempt &a, py::list numbers, py::object checksums) {
    py::dict kwargs;
    if (!checksums.is_none()) kwargs["checksums"] = checksums;
    return call_long(a.self.attr("multipart_presign_parts"),
                     py::make_tuple(a.presign_ep, a.sha, a.upload_id, numbers), kwargs);
}

// The checksums of a batch, several parts at a time on threads of their own
// (the digest needs no interpreter): sending waits for the first batch only,
// and hashing it one part after the other would hold the first parts back.
void parallel_checksums(const Attempt &a, py::handle batch, py::dict &cks) {
    std::vector<long long> numbers;
    for (py::handle pn : batch) numbers.push_back(to_ll(pn));
    std::vector<std::string> out(numbers.size());
    std::vector<int> errs(numbers.size(), 0);
    {
        py::gil_scoped_release nogil;
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < numbers.size();) {
                errs[i] = region_checksum(a.fs_path, a.offset(numbers[i]), a.length(numbers[i]), out[i]);
            }
        };
        size_t n_threads = std::min<size_t>(numbers.size(), std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
        std::vector<std::thread> threads;
        for (size_t t = 1; t < n_threads; ++t) threads.emplace_back(work);
        work();
        for (auto &t : threads) t.join();
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (errs[i]) raise_object(make_oserror(errs[i], a.path));
        cks[py::int_(numbers[i])] = py::str(out[i]);
    }
}

py::tuple prepare_batch(const AttemptPtr &ap, py::object batch) {
    const Attempt &a = *ap;
    require_exact(batch, &PyList_Type, "batch");
    py::dict cks;
    py::object urls;
    if (a.checksum_parts) {
        py::object region = attr("_sha256_region_b64");
        if (region.is(*original_region_b64())) {
            parallel_checksums(a, batch, cks);
        } else {
            for (py::handle pn : batch) {
                long long n = to_ll(pn);
                cks[pn] = call_long(region, py::make_tuple(a.path, py::int_(a.offset(n)), py::int_(a.length(n))));
            }
        }
        py::dict by_text;
        for (py::handle pn : batch) by_text[py::str(pn)] = cks[pn];
        urls = presign_parts(a, batch, by_text);
    } else {
        urls = presign_parts(a, batch, py::none());
    }
    // A reply whose "urls" is null gives no URL for the batch: each of its
    // parts is then presigned alone.
    if (urls.is_none()) urls = py::dict();
    return py::make_tuple(urls, cks);
}

py::object remint_part(const AttemptPtr &ap, long long pn, py::object ck) {
    const Attempt &a = *ap;
    py::list one;
    one.append(py::int_(pn));
    py::object checksums = py::none();
    if (a.checksum_parts) {
        py::dict d;
        d[py::str(std::to_string(pn))] = ck;
        checksums = d;
    }
    py::object urls = presign_parts(a, one, checksums);
    if (urls.is_none()) raise_runtime("Service presigned no URL for part " + std::to_string(pn));
    py::object v = urls[py::str(std::to_string(pn))];
    if (!v.is_none() && !PyUnicode_CheckExact(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    return v;
}

// Reads part `pn` into a buffer of its planned length, without the GIL. A
// read that comes up short means the file changed under the upload.
py::bytes read_part(const Attempt &a, long long pn) {
    const long long off = a.offset(pn), len = a.length(pn);
    PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len));
    if (!raw) throw py::error_already_set();
    py::bytes data = py::reinterpret_steal<py::bytes>(raw);
    char *buf = PyBytes_AS_STRING(raw);
    int err = 0;
    long long got = 0;
    {
        py::gil_scoped_release nogil;
        ReadOnlyFile file(a.fs_path);
        if (file.fd < 0) {
            err = file.open_errno;
        } else {
            got = read_at(file.fd, buf, len, off, err);
        }
    }
    if (err) raise_object(make_oserror(err, a.path));
    if (got != len) {
        raise_runtime(changed_message(a.path, "part " + std::to_string(pn) + " read " + std::to_string(got) +
                                                  " of " + std::to_string(len) + " bytes"));
    }
    return data;
}

// SHA-256 of the whole file, without the GIL; returns "" when stopped.
py::str rehash_file(const AttemptPtr &ap) {
    const Attempt &a = *ap;
    int err = 0;
    std::string hex;
    {
        py::gil_scoped_release nogil;
        ReadOnlyFile file(a.fs_path);
        if (file.fd < 0) {
            err = file.open_errno;
        } else {
            digest::Sha256 h;
            std::vector<unsigned char> buf(4u << 20);
            for (long long pos = 0;;) {
                if (a.stop.load(std::memory_order_relaxed)) break;
                long long got = read_at(file.fd, buf.data(), static_cast<long long>(buf.size()), pos, err);
                if (got < 0) break;
                if (got == 0) {
                    hex = h.hexdigest();
                    break;
                }
                h.update(buf.data(), static_cast<size_t>(got));
                pos += got;
            }
        }
    }
    if (err) raise_object(make_oserror(err, a.path));
    return py::str(hex);
}

py::tuple do_part(const AttemptPtr &ap, py::object pn_obj, py::object presigned_url, py::object ck) {
    const long long pn = to_ll(pn_obj);
    py::bytes data = read_part(*ap, pn);
    py::cpp_function remint([ap, pn, ck]() { return remint_part(ap, pn, ck); }, py::name("_remint"));
    py::object url = presigned_url;
    if (url.is_none() || !truthy(url)) url = remint();
    py::dict kwargs;
    kwargs["checksum_b64"] = ck;
    kwargs["remint"] = remint;
    py::object etag = call_long(ap->self.attr("_put_part_bytes"), py::make_tuple(url, data), kwargs);
    return py::make_tuple(py::int_(pn), etag, ck);
}

void record_part(Attempt &a, py::handle result) {
    py::object pn = result[py::int_(0)], etag = result[py::int_(1)], ck = result[py::int_(2)];
    if (!a.ctrl.is_none()) a.ctrl.attr("record")(py::int_(a.length(to_ll(pn))));
    PyLockGuard hold(a.jlock);
    a.completed[pn] = etag;
    if (!ck.is_none()) a.checksums[pn] = ck;
    append_part(a, pn, etag, ck);
}

void reap(Attempt &a) {
    py::object futures = import_module("concurrent.futures");
    py::list pending = new_list(a.inflight);
    py::object cancel = current_cancel();
    if (!cancel.is_none()) pending.append(cancel);
    py::object at_exit_fut = exit_future();
    if (!at_exit_fut.is_none()) pending.append(at_exit_fut);
    py::dict kwargs;
    kwargs["return_when"] = futures.attr("FIRST_COMPLETED");
    py::object waited = call_long(futures.attr("wait"), py::make_tuple(pending), kwargs);
    if (cancelled(cancel)) raise_cancelled();
    for (py::handle fut : waited.attr("done")) {
        if (PyDict_DelItem(a.inflight.ptr(), fut.ptr()) < 0) PyErr_Clear();
        py::object result = fut.attr("result")();
        record_part(a, result);
    }
}

// After an interrupt: parts that already finished still go into the journal,
// so the next run does not send them again.
void salvage_finished(Attempt &a) {
    for (py::handle fut : new_list(a.inflight)) {
        guard_ordinary([&] {
            if (!truthy(fut.attr("done")()) || truthy(fut.attr("cancelled")())) return;
            if (!fut.attr("exception")().is_none()) return;
            record_part(a, fut.attr("result")());
        });
    }
}

// ---------------------------------------------------------------------------
// One attempt
// ---------------------------------------------------------------------------

void shutdown(py::handle pool, bool wait) {
    if (pool.is_none()) return;
    py::dict kwargs;
    kwargs["wait"] = py::bool_(wait);
    kwargs["cancel_futures"] = py::bool_(!wait);
    call_long(pool.attr("shutdown"), py::tuple(), kwargs);
}

py::object new_pool(long long workers, const char *prefix) {
    return import_module("concurrent.futures")
        .attr("ThreadPoolExecutor")(py::arg("max_workers") = workers, py::arg("thread_name_prefix") = prefix);
}

void multipart_attempt(py::object self, py::object sha, py::object path, py::object size_arg, py::object part_size_arg,
                       py::object endpoints, py::object journal, py::object force_fresh_arg,
                       py::object checksum_parts_arg, py::object concurrency_arg) {
    ActiveCall active;
    require_exact(sha, &PyUnicode_Type, "sha");
    py::object size_o = to_int_arg(size_arg, "size");
    py::object part_size_o = to_int_arg(part_size_arg, "part_size");
    require_exact(endpoints, &PyDict_Type, "endpoints");
    const bool force_fresh = truthy(force_fresh_arg);
    const bool checksum_parts = truthy(checksum_parts_arg);
    const long long concurrency = to_ll(to_int_arg(concurrency_arg, "concurrency"));

    auto ap = std::make_shared<Attempt>();
    Attempt &a = *ap;
    a.self = self;
    a.sha = sha;
    a.path = path;
    a.journal = journal;
    a.size = to_ll(size_o);
    a.part_size = to_ll(part_size_o);
    a.checksum_parts = checksum_parts;
    if (a.part_size == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        throw py::error_already_set();
    }
    if (a.part_size < 0) raise_object(own(PyObject_CallFunction(PyExc_ValueError, "s", "part_size must be positive")));

    // Limits, before any file access or request.
    const long long total_parts = std::max(1LL, a.size / a.part_size + (a.size % a.part_size > 0 ? 1 : 0));
    const long long max_parts = setting_int("MULTIPART_MAX_PARTS");
    py::object name = path.attr("name");
    if (total_parts > max_parts) {
        py::object mib = py::str("{:.0f}").attr("format")(py::float_(static_cast<double>(a.part_size) / 1048576.0));
        PyErr_Format(PyExc_ValueError,
                     "%S needs %lld parts at %S MiB/part, over the %lld-part limit. Raise ORRISK_MULTIPART_PART_SIZE_BYTES "
                     "(and ORRISK_UPLOAD_MEMORY_BUDGET_BYTES to match) or split the file.",
                     name.ptr(), total_parts, mib.ptr(), max_parts);
        throw py::error_already_set();
    }
    py::object r2_max = attr("R2_MAX_OBJECT_BYTES");
    if (size_o > r2_max) {
        py::object s = py::str("{:.2f}").attr("format")(own(PyNumber_TrueDivide(size_o.ptr(), py::int_(1099511627776LL).ptr())));
        py::object l = py::str("{:.3f}").attr("format")(own(PyNumber_TrueDivide(r2_max.ptr(), py::int_(1099511627776LL).ptr())));
        PyErr_Format(PyExc_ValueError,
                     "%S is %S TiB, over the %S TiB R2 single-object limit. Split the file into smaller objects.",
                     name.ptr(), s.ptr(), l.ptr());
        throw py::error_already_set();
    }

    // The file as it is now; the journal is trusted only for the same file.
    py::object st = attr("os").attr("stat")(path);
    py::object st_size = st.attr("st_size"), st_mtns = st.attr("st_mtime_ns");
    if (!st_size.equal(size_o)) {
        raise_runtime(changed_message(path, "expected " + text(size_o) + " bytes, found " + text(st_size)));
    }
    a.fs_path = attr("os").attr("fsencode")(path).cast<std::string>();

    // Resumption.
    a.upload_id = py::none();
    if (!force_fresh && truthy(journal.attr("exists")())) {
        bool ok = guard_ordinary([&] {
            py::tuple state = attr("_read_journal_state")(journal);
            py::object header = state[0];
            py::object recs = state[1];
            if (header.is_none()) return;
            py::object get = header.attr("get");
            if (!get("part_size").equal(part_size_o)) return;
            if (truthy(get("checksum_parts", false)) != checksum_parts) return;
            if (!truthy(get("upload_id"))) return;
            if (!get("size").equal(size_o) || !get("mtime_ns").equal(st_mtns)) return;
            py::object uid = header[py::str("upload_id")];
            require_exact(uid, &PyUnicode_Type, "upload_id");
            a.upload_id = uid;
            for (py::handle rec : recs) {
                py::object ck = rec.attr("get")("checksum");
                if (checksum_parts && !truthy(ck)) continue;
                py::object pn = own(PyNumber_Long(py::object(rec[py::str("part")]).ptr()));
                py::object etag = rec[py::str("etag")];
                long long n = to_ll(pn);
                // A record that could not name a stored part is dropped; its
                // part is sent again.
                if (n < 1 || n > total_parts || !PyUnicode_CheckExact(etag.ptr()) || !truthy(etag)) continue;
                if (truthy(ck) && !PyUnicode_CheckExact(ck.ptr())) continue;
                a.completed[pn] = etag;
                if (truthy(ck)) a.checksums[pn] = ck;
            }
        });
        if (!ok) {
            a.upload_id = py::none();
            a.completed = py::dict();
            a.checksums = py::dict();
        }
    }

    // Creation.
    if (a.upload_id.is_none()) {
        py::object created =
            call_long(self.attr("multipart_create"), py::make_tuple(endpoints[py::str("create_endpoint")], sha));
        if (PyDict_Check(created.ptr()) && truthy(created.attr("get")("skip"))) return;
        py::object uid = PyDict_Check(created.ptr()) ? created.attr("get")("upload_id") : py::none();
        if (!PyUnicode_Check(uid.ptr()) || !truthy(uid)) {
            PyErr_Format(PyExc_RuntimeError,
                         "Multipart create for %U answered neither skip nor an upload_id (got %.200s)", sha.ptr(),
                         Py_TYPE(created.ptr())->tp_name);
            throw py::error_already_set();
        }
        a.upload_id = py::str(uid);
        a.completed = py::dict();
        a.checksums = py::dict();
    }

    py::list missing;
    for (long long pn = 1; pn <= total_parts; ++pn) {
        if (!a.completed.contains(py::int_(pn))) missing.append(py::int_(pn));
    }
    a.jlock = attr("threading").attr("Lock")();
    a.abandon = import_module("concurrent.futures").attr("Future")();

    // Depth planning: parts in flight stay within this upload's share of the
    // memory budget.
    const long long budget = setting_int("UPLOAD_MEMORY_BUDGET_BYTES");
    const long long per_file_budget = std::max(1LL, budget / std::max(1LL, concurrency));
    const long long depth_cap = a.part_size <= setting_int("UPLOAD_SMALL_PART_BYTES")
                                    ? setting_int("UPLOAD_TARGET_INFLIGHT_PARTS_SMALL")
                                    : setting_int("UPLOAD_TARGET_INFLIGHT_PARTS");
    const long long by_budget = per_file_budget / std::max(1LL, a.part_size);
    const long long max_inflight = std::max(1LL, std::min(by_budget, depth_cap));
    long long pool_workers = max_inflight;
    if (setting_true("_PROACTIVE")) {
        long long cap = std::max(max_inflight,
                                 std::min({by_budget, setting_int("_UPLOAD_SOCKET_CEILING"), total_parts}));
        if (cap > max_inflight) {
            py::object controller = import_module("kestrin._proact").attr("DepthController");
            a.ctrl = controller(py::arg("floor") = max_inflight, py::arg("cap") = cap);
            pool_workers = cap;
        }
    }
    a.presign_ep = endpoints[py::str("presign_parts_endpoint")];

    write_journal_header(a, st_size, st_mtns);

    py::object part_pool = py::none(), prep = py::none(), verify_pool = py::none();
    try {
        // The whole file is hashed again beside the upload: a blob is never
        // completed under a digest its bytes do not have.
        verify_pool = new_pool(1, "kestrin-verify");
        py::object verify = verify_pool.attr("submit")(
            py::cpp_function([ap]() { return rehash_file(ap); }, py::name("_rehash")));

        part_pool = new_pool(pool_workers, "kestrin-part");
        py::object submit = part_pool.attr("submit");

        // Batches: 100 parts, in checksum mode at most 1 GiB of data, and a
        // short first batch so sending starts after little hashing.
        long long batch_parts = 100;
        if (checksum_parts) batch_parts = std::max(1LL, std::min(100LL, 1073741824LL / std::max(1LL, a.part_size)));
        const long long n_missing = static_cast<long long>(py::len(missing));
        std::vector<py::list> batches;
        if (n_missing) {
            long long first = checksum_parts ? std::max(1LL, std::min(batch_parts, std::max(8LL, pool_workers)))
                                             : batch_parts;
            for (long long i = 0; i < n_missing;) {
                long long step = batches.empty() ? first : batch_parts;
                batches.push_back(py::reinterpret_steal<py::list>(
                    own(PyList_GetSlice(missing.ptr(), i, std::min(n_missing, i + step))).release()));
                i += step;
            }
        }

        py::cpp_function prepare([ap](py::object batch) { return prepare_batch(ap, batch); }, py::name("_prepare_batch"));
        py::cpp_function part_fn(
            [ap](py::object pn, py::object url, py::object ck) {
                CancelScope scope(ap->abandon);
                return do_part(ap, pn, url, ck);
            },
            py::name("_do_part"));

        prep = new_pool(1, "kestrin-presign");
        try {
            py::object nxt = batches.empty() ? py::none() : prep.attr("submit")(prepare, batches[0]);
            for (size_t bi = 0; bi < batches.size(); ++bi) {
                py::tuple got = call_long(nxt.attr("result"), py::tuple());
                py::object batch_urls = got[0], batch_cks = got[1];
                nxt = bi + 1 < batches.size() ? prep.attr("submit")(prepare, batches[bi + 1]) : py::none();
                for (py::handle pn : batches[bi]) {
                    auto target = [&]() -> long long {
                        return a.ctrl.is_none() ? max_inflight : to_ll(a.ctrl.attr("target")());
                    };
                    long long cur = target();
                    while (static_cast<long long>(PyDict_GET_SIZE(a.inflight.ptr())) >= cur) {
                        reap(a);
                        cur = target();
                    }
                    py::object url = batch_urls.attr("get")(py::str(pn));
                    py::object fut = submit(part_fn, pn, url, batch_cks.attr("get")(pn));
                    a.inflight[fut] = pn;
                }
            }
            while (PyDict_GET_SIZE(a.inflight.ptr()) > 0) reap(a);
        } catch (...) {
            guard_ordinary([&] { shutdown(prep, false); });
            throw;
        }
        shutdown(prep, false);
        shutdown(part_pool, true);

        // The file must still be the one the digest names.
        py::object actual = call_long(verify.attr("result"), py::tuple());
        py::object st2 = attr("os").attr("stat")(path);
        if (!actual.equal(sha)) {
            raise_runtime(changed_message(path, "expected sha256=" + text(sha).substr(0, 12) + ", got " +
                                                    text(actual).substr(0, 12)));
        }
        py::object size2 = st2.attr("st_size"), mtime2 = st2.attr("st_mtime_ns");
        if (!size2.equal(st_size) || !mtime2.equal(st_mtns)) {
            raise_runtime(changed_message(path, "size or modification time changed"));
        }

        py::list parts;
        for (long long pn = 1; pn <= total_parts; ++pn) {
            py::dict p;
            py::int_ key(pn);
            p["PartNumber"] = key;
            p["ETag"] = a.completed[key];
            if (checksum_parts && a.checksums.contains(key)) p["ChecksumSHA256"] = a.checksums[key];
            parts.append(p);
        }
        call_long(self.attr("multipart_complete"), py::make_tuple(endpoints[py::str("complete_endpoint")], sha,
                                                                 a.upload_id, parts));
        shutdown(verify_pool, false);
        delete_journal(journal);
    } catch (py::error_already_set &e) {
        a.stop = true;
        if (!is_ordinary(e)) {
            // Interrupted: no abort, and the journal keeps every finished part.
            guard_ordinary([&] { a.abandon.attr("set_result")(py::none()); });
            guard_ordinary([&] { shutdown(part_pool, false); });
            guard_ordinary([&] { shutdown(verify_pool, false); });
            salvage_finished(a);
            throw;
        }
        // Parts already submitted finish before the abort is sent.
        guard_ordinary([&] { shutdown(part_pool, true); });
        guard_ordinary([&] { shutdown(verify_pool, false); });
        // Nothing here may mask the real error.
        guard_ordinary([&] {
            call_long(self.attr("multipart_abort"), py::make_tuple(endpoints[py::str("abort_endpoint")], sha, a.upload_id));
        });
        delete_journal(journal);
        throw;
    }
}

void upload_blob_multipart(py::object self, py::object sha, py::object path, py::object size, py::object part_size,
                           py::object endpoints, py::object checksum_parts, py::object concurrency) {
    ActiveCall active;
    require_exact(sha, &PyUnicode_Type, "sha");
    py::object size_i = to_int_arg(size, "size");
    py::object part_i = to_int_arg(part_size, "part_size");
    require_exact(endpoints, &PyDict_Type, "endpoints");
    py::object conc_i = to_int_arg(concurrency, "concurrency");
    py::bool_ ck(truthy(checksum_parts));
    // The digest names the journal file: nothing else may reach the path.
    if (!is_lower_hex64(sha)) {
        PyErr_Format(PyExc_ValueError, "Blob digest must be 64 lower-case hex digits, got %R", sha.ptr());
        throw py::error_already_set();
    }
    py::object journal = own(PyNumber_TrueDivide(attr("_upload_journal_dir")().ptr(), (py::str(sha) + py::str(".json")).ptr()));
    py::object attempt = self.attr("_multipart_attempt");
    auto run = [&](bool fresh) {
        py::dict kwargs;
        if (fresh) kwargs["force_fresh"] = py::bool_(true);
        kwargs["checksum_parts"] = ck;
        kwargs["concurrency"] = conc_i;
        call_long(attempt, py::make_tuple(sha, path, size_i, part_i, endpoints, journal), kwargs);
    };
    try {
        run(false);
    } catch (py::error_already_set &first) {
        if (!is_ordinary(first)) throw;
        py::object first_exc = first.value();
        if (!truthy(attr("_is_no_such_upload")(first_exc))) throw;
        // The store lost the upload: start once more from scratch.
        delete_journal(journal);
        try {
            run(true);
        } catch (py::error_already_set &second) {
            set_context(second, first_exc);
            throw;
        }
    }
}

}  // namespace

void add_multipart_members(py::dict &ns) {
    def_method(ns, "upload_blob_multipart", &upload_blob_multipart, py::arg("self"), py::arg("sha"), py::arg("path"),
               py::arg("size"), py::arg("part_size"), py::arg("endpoints"), py::kw_only(),
               py::arg("checksum_parts") = false, py::arg("concurrency") = 1);
    def_method(ns, "_multipart_attempt", &multipart_attempt, py::arg("self"), py::arg("sha"), py::arg("path"),
               py::arg("size"), py::arg("part_size"), py::arg("endpoints"), py::arg("journal"), py::kw_only(),
               py::arg("force_fresh") = false, py::arg("checksum_parts") = false, py::arg("concurrency") = 1);
}

}  // namespace kestrin::workspace
