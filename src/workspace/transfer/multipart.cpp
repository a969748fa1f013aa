// Resumable multipart upload of one blob: the file opened once, journal,
// creation, depth planning, the part pipeline (batch presigning one batch
// ahead, parts read into their own buffers through the one descriptor and
// sent on a pool while the whole-file digest takes them in part order,
// finished parts reaped into the journal with the digests of the bytes sent),
// the check that the bytes sent are the blob, completion and abort.
#include "transfer/transfer.hpp"

#include "common/digest.hpp"
#include "common/own_file.hpp"
#include "common/part_md5.hpp"
#include "common/pylock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// The whole file's SHA-256, fed with the part buffers in part order whichever
// thread read each one: the digest checked before completion is the digest of
// the bytes sent (and of the journal's parts, read through the same
// descriptor), so the file is read once. A part is handed in as soon as it is
// read and hashed in part order on a thread of the digest's own, while the
// part is being sent: sending never waits for the digest, and the digest
// keeps pace with the reads instead of with the order in which parts finish.
class OrderedDigest {
  public:
    OrderedDigest() = default;
    OrderedDigest(const OrderedDigest &) = delete;
    OrderedDigest &operator=(const OrderedDigest &) = delete;
    ~OrderedDigest() { stop(); }

    // Hands in part `pn`, whose bytes must stay valid until `wait_hashed(pn)`
    // has returned. Does not wait. Call without the GIL.
    void hand_in(long long pn, const char *data, size_t len) {
        std::lock_guard<std::mutex> lk(m_);
        if (failed_) return;
        ready_[pn] = {data, len};
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        cv_.notify_all();
    }
    // Waits until part `pn` is hashed (true), or until the digest failed and
    // nothing reads the part's bytes any more (false). Call without the GIL.
    bool wait_hashed(long long pn) {
        std::unique_lock<std::mutex> lk(m_);
        done_.wait(lk, [&] { return next_ > pn || (failed_ && busy_ != pn); });
        return next_ > pn;
    }
    // No part is hashed from now on; the parts handed in may go once their
    // `wait_hashed` has returned.
    void fail() {
        {
            std::lock_guard<std::mutex> lk(m_);
            failed_ = true;
            ready_.clear();
        }
        cv_.notify_all();
    }
    // The digest once every part up to `last` was hashed, else "".
    std::string hexdigest_through(long long last) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (failed_ || next_ != last + 1) return "";
        }
        return h_.hexdigest();  // the worker has nothing left to add
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return failed_ || stopping_ || ready_.count(next_); });
            if (failed_ || stopping_) break;
            auto it = ready_.find(next_);
            const auto [buf, n] = it->second;
            ready_.erase(it);
            busy_ = next_;
            lk.unlock();
            h_.update(buf, n);
            lk.lock();
            busy_ = 0;
            ++next_;
            done_.notify_all();
        }
        busy_ = 0;
        done_.notify_all();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    std::mutex m_;
    std::condition_variable cv_, done_;
    long long next_ = 1, busy_ = 0;
    bool failed_ = false, stopping_ = false;
    std::map<long long, std::pair<const char *, size_t>> ready_;
    digest::Sha256 h_;
    std::thread worker_;
};

// Everything one attempt shares with its preparer and part threads. The
// values read by those threads are fixed before the pools start.
struct Attempt {
    py::object self, sha, path, presign_ep, upload_id, journal;
    long long size = 0, part_size = 1, total_parts = 1;
    bool checksum_parts = false;
    // The file, opened once for every read of this attempt.
    int fd = -1;
    FileIdentity opened;
    // Per stored part: its ETag, the Base64 SHA-256 it was sent with (checksum
    // mode) and the MD5 of the bytes sent.
    py::dict completed, checksums, md5s, inflight;
    py::object ctrl = py::none();
    long long max_inflight = 1, pool_workers = 1;
    py::object jlock;
    // The journal's name for the system calls, and the file this attempt's
    // header made there: parts are appended to that very file or not at all.
    std::string journal_name;
    own_file::Made journal_file;
    // Completed when the attempt is interrupted: the part threads then try
    // nothing more.
    py::object abandon;
    py::object part_pool = py::none(), prep = py::none();
    // Part buffers and checksum blocks of this attempt, within its share of
    // the memory budget.
    std::unique_ptr<ByteBudget> budget;
    OrderedDigest whole;
    // A pool refused work: the interpreter's exit hook shut it down.
    bool pool_stopped = false;
    // Part buffers of finished parts, kept (and still counted against the
    // budget) for the next parts: a fresh buffer per part costs a page fault
    // per 4 KiB, more CPU than the copy into it. A buffer goes back to the
    // budget instead while someone waits for it (checksum blocks).
    bool reuse_buffers = true;
    std::vector<py::object> spare;  // under the GIL
    // The buffer handed to a part at its submission (kept out of the job's
    // arguments, so the part holds the only reference to it).
    std::map<long long, py::object> handed;  // under the GIL

    ~Attempt() {
        if (fd >= 0) ::close(fd);
    }
    long long offset(long long pn) const { return (pn - 1) * part_size; }
    long long length(long long pn) const { return std::max(0LL, std::min(part_size, size - offset(pn))); }
};
using AttemptPtr = std::shared_ptr<Attempt>;

// ---------------------------------------------------------------------------
// Journal writers (best effort: a journal that cannot be written only costs
// the ability to resume). The header goes into a new file of our own renamed
// onto the journal's name, so whatever stood there (a link to another file, a
// FIFO, a journal of another attempt) is replaced and never written through;
// the parts are appended to that file only.
// ---------------------------------------------------------------------------

py::object json_mod() { return import_module("json"); }

std::string utf8_of(py::handle s) {
    Py_ssize_t len = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &len);
    if (!p) throw py::error_already_set();
    return std::string(p, static_cast<size_t>(len));
}

void write_journal_header(Attempt &a) {
    a.journal_file = own_file::Made{};
    std::string data;
    bool built = guard_ordinary([&] {
        a.journal_name = attr("os").attr("fsencode")(a.journal).cast<std::string>();
        py::object dumps = json_mod().attr("dumps");
        py::dict header;
        header["upload_id"] = a.upload_id;
        header["part_size"] = py::int_(a.part_size);
        header["checksum_parts"] = py::bool_(a.checksum_parts);
        header["size"] = py::int_(a.opened.size);
        header["mtime_ns"] = py::int_(a.opened.mtime_ns);
        header["inode"] = py::int_(a.opened.ino);
        header["ctime_ns"] = py::int_(a.opened.ctime_ns);
        py::list lines;
        lines.append(dumps(header));
        py::list keys = new_list(a.completed);
        keys.attr("sort")();
        for (py::handle pn : keys) {
            py::dict rec;
            rec["part"] = pn;
            rec["etag"] = a.completed[pn];
            rec["checksum"] = a.checksums.attr("get")(pn);
            rec["md5"] = a.md5s.attr("get")(pn);
            lines.append(dumps(rec));
        }
        data = utf8_of(py::str("\n").attr("join")(lines) + py::str("\n"));
    });
    if (!built) return;
    py::gil_scoped_release nogil;
    own_file::replace_with(a.journal_name, data, &a.journal_file);
}

void append_part(const Attempt &a, py::handle pn, py::handle etag, py::handle ck, py::handle md5) {
    if (!a.journal_file.valid()) return;
    std::string line;
    bool built = guard_ordinary([&] {
        py::dict rec;
        rec["part"] = pn;
        rec["etag"] = etag;
        rec["checksum"] = ck;
        rec["md5"] = md5;
        line = utf8_of(json_mod().attr("dumps")(rec) + py::str("\n"));
    });
    if (!built) return;
    py::gil_scoped_release nogil;
    own_file::append_to(a.journal_name, line, a.journal_file);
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
// Every block read comes out of the attempt's memory budget.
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
                errs[i] = region_checksum(a.fd, a.offset(numbers[i]), a.length(numbers[i]), a.budget.get(), out[i]);
            }
        };
        size_t n_threads = std::min<size_t>(numbers.size(), std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
        std::vector<std::thread> threads;
        for (size_t t = 1; t < n_threads; ++t) threads.emplace_back(work);
        work();
        for (auto &t : threads) t.join();
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (errs[i] == ECANCELED) raise_runtime("Upload of " + text(a.path) + " stopped");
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

// Reads part `pn` through the attempt's descriptor into the buffer handed to
// it (of the part's planned length), without the GIL. A read that comes up
// short means the file changed under the upload.
void read_part(const Attempt &a, long long pn, py::handle data) {
    const long long off = a.offset(pn), len = a.length(pn);
    char *buf = as_part_buffer(data)->data();
    int err = 0;
    long long got = 0;
    {
        py::gil_scoped_release nogil;
        got = read_at(a.fd, buf, len, off, err);
    }
    if (err) raise_object(make_oserror(err, a.path));
    if (got != len) {
        raise_runtime(changed_message(a.path, "part " + std::to_string(pn) + " read " + std::to_string(got) +
                                                  " of " + std::to_string(len) + " bytes"));
    }
}

// A buffer of a finished part: kept for the next part when nothing else can
// see it and nobody waits for the budget, else given back to the budget.
void recycle_buffer(Attempt &a, py::object &data, long long len) {
    PyObject *o = data.ptr();
    if (!o) return;
    if (a.reuse_buffers && Py_REFCNT(o) == 1 && len == a.part_size &&
        static_cast<long long>(as_part_buffer(data)->size()) == len && !a.budget->contended()) {
        // Nothing else holds it, so refilling it is invisible to everyone.
        a.spare.push_back(std::move(data));
        return;
    }
    data = py::object();
    a.budget->release(len);
}

// Hands the part just read to the whole-file digest, which hashes it in part
// order while the part is sent.
void hand_to_digest(Attempt &a, long long pn, py::handle data) {
    const PartBuffer *b = as_part_buffer(data);
    const char *buf = b->data();
    const size_t len = b->size();
    a.whole.hand_in(pn, buf, len);
}

// Waits until the digest has taken the part's bytes (or has failed and no
// longer reads them): only then may its buffer go. True when it was hashed.
bool wait_for_digest(Attempt &a, long long pn) {
    OrderedDigest &whole = a.whole;
    return parked_on_exit([&whole, pn] {
        bool hashed;
        Py_BEGIN_ALLOW_THREADS hashed = whole.wait_hashed(pn);
        Py_END_ALLOW_THREADS
        return hashed;
    });
}

// The digests a part's journal record holds, of the bytes now at its place:
// the MD5 and, in checksum mode, the Base64 SHA-256.
void part_digests(py::handle data, bool with_sha, std::string &md5, std::string &ck) {
    const PartBuffer *b = as_part_buffer(data);
    const char *buf = b->data();
    const size_t len = b->size();
    parked_on_exit([&] {
        Py_BEGIN_ALLOW_THREADS md5 = digest::md5_hex(buf, len);
        if (with_sha) {
            auto d = digest::sha256(buf, len);
            ck = digest::to_base64(d.data(), d.size());
        }
        Py_END_ALLOW_THREADS
        return 0;
    });
}

// One part: read, handed to the whole-file digest, and sent unless the
// journal already holds these very bytes. Sending does not wait for the
// digest, which is needed only before completion. The part's share of the
// budget was taken when it was submitted and is given back here, when its
// buffer is both sent and hashed.
// A journal part (`send` false) comes with the digests its record holds: it
// counts as stored only when the bytes read now have them; else the store
// may hold other bytes under that part number, and it is sent again from the
// bytes read now. The result is (pn, ETag, checksum, MD5), the ETag None for
// a journal part kept as it is. A part sent before its batch's URLs came
// gets `batch`, the future of (URLs, checksums), and takes its own after the
// read.
py::tuple do_part(const AttemptPtr &ap, py::object pn_obj, py::object presigned_url, py::object ck, bool send,
                  py::object recorded_md5, py::object batch) {
    Attempt &a = *ap;
    const long long pn = to_ll(pn_obj);
    py::object data;
    auto handed = a.handed.find(pn);
    if (handed != a.handed.end()) {
        data = std::move(handed->second);
        a.handed.erase(handed);
    }
    struct Share {
        Attempt &a;
        py::object &data;
        long long n;
        ~Share() { recycle_buffer(a, data, n); }
    } share{a, data, a.length(pn)};
    bool handed_in = false;
    try {
        if (!data) raise_runtime("Upload of " + text(a.path) + " stopped");
        read_part(a, pn, data);
        hand_to_digest(a, pn, data);
        handed_in = true;
        if (!batch.is_none()) {
            // Read while the batch's URLs were on their way: take this part's,
            // unless the attempt is given up (or the process ends) first.
            if (!truthy(batch.attr("done")())) {
                py::list waits;
                waits.append(batch);
                for (py::object f : {current_cancel(), exit_future()}) {
                    if (!f.is_none()) waits.append(f);
                }
                py::dict kwargs;
                py::object futures = import_module("concurrent.futures");
                kwargs["return_when"] = futures.attr("FIRST_COMPLETED");
                call_long(futures.attr("wait"), py::make_tuple(waits), kwargs);
                if (!truthy(batch.attr("done")())) raise_runtime("Upload of " + text(a.path) + " stopped");
            }
            py::tuple got = call_long(batch.attr("result"), py::tuple());
            presigned_url = got[0].attr("get")(py::str(pn_obj));
            ck = got[1].attr("get")(pn_obj);
        }
        if (!send) {
            std::string md5, sha_b64;
            part_digests(data, a.checksum_parts, md5, sha_b64);
            const bool same = PyUnicode_Check(recorded_md5.ptr()) &&
                              ascii_lower(text(recorded_md5)) == md5 &&
                              (!a.checksum_parts || (PyUnicode_Check(ck.ptr()) && text(ck) == sha_b64));
            if (same) {
                if (!wait_for_digest(a, pn)) raise_runtime("Upload of " + text(a.path) + " stopped");
                return py::make_tuple(py::int_(pn), py::none(), py::none(), py::none());
            }
            presigned_url = py::none();
            ck = a.checksum_parts ? py::object(py::str(sha_b64)) : py::object(py::none());
        }
        py::cpp_function remint([ap, pn, ck]() { return remint_part(ap, pn, ck); }, py::name("_remint"));
        py::object url = presigned_url;
        if (url.is_none() || !truthy(url)) url = remint();
        py::dict kwargs;
        kwargs["checksum_b64"] = ck;
        kwargs["remint"] = remint;
        const PartBuffer *part = as_part_buffer(data);
        const char *buf = part->data();
        const size_t len = part->size();
        py::object etag;
        sent_part_md5(nullptr, 0);
        try {
            etag = call_long(a.self.attr("_put_part_bytes"), py::make_tuple(url, data), kwargs);
        } catch (py::error_already_set &e) {
            if (is_ordinary(e) && is_digest_mismatch(e.value())) raise_changed_file(a.path, e.value());
            throw;
        }
        std::string md5 = sent_part_md5(buf, len);
        if (md5.empty()) {
            // The PUT was not ours (a wrapper of it): the bytes handed to it.
            std::string unused;
            part_digests(data, false, md5, unused);
        }
        // The part is stored whether or not the digest took it: when it did
        // not, the attempt is ending, and the journal may keep the part.
        wait_for_digest(a, pn);
        return py::make_tuple(py::int_(pn), etag, ck, py::str(md5));
    } catch (...) {
        // No later part can be hashed now; the buffer goes only once the
        // digest no longer reads it.
        a.whole.fail();
        if (handed_in) wait_for_digest(a, pn);
        throw;
    }
}

void record_part(Attempt &a, py::handle result) {
    py::object pn = result[py::int_(0)], etag = result[py::int_(1)], ck = result[py::int_(2)],
               md5 = result[py::int_(3)];
    if (etag.is_none()) return;  // a journal part, read and checked only
    if (!a.ctrl.is_none()) a.ctrl.attr("record")(py::int_(a.length(to_ll(pn))));
    PyLockGuard hold(a.jlock);
    a.completed[pn] = etag;
    if (!ck.is_none()) a.checksums[pn] = ck;
    a.md5s[pn] = md5;
    append_part(a, pn, etag, ck, md5);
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

void shutdown(py::handle pool, bool wait) {
    if (pool.is_none()) return;
    py::dict kwargs;
    kwargs["wait"] = py::bool_(wait);
    kwargs["cancel_futures"] = py::bool_(!wait);
    call_long(pool.attr("shutdown"), py::tuple(), kwargs);
}

// pool.submit(fn, *args). Our pools are shut down only after their last
// submit, so a refusal means the interpreter's exit hook shut them down.
template <class... Args>
py::object submit(Attempt &a, py::handle pool, Args &&...args) {
    try {
        return pool.attr("submit")(std::forward<Args>(args)...);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_RuntimeError)) a.pool_stopped = true;
        throw;
    }
}

// ---------------------------------------------------------------------------
// The stages of one attempt, in the order they run
// ---------------------------------------------------------------------------

// Argument types, then the part geometry.
AttemptPtr attempt_from_arguments(py::object self, py::object sha, py::object path, py::object size_o,
                                  py::object part_size_o, py::object journal, bool checksum_parts) {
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
    a.total_parts = std::max(1LL, a.size / a.part_size + (a.size % a.part_size > 0 ? 1 : 0));
    return ap;
}

// The part-count and object-size limits, before any file access or request.
void check_limits(const Attempt &a, py::handle size_o) {
    const long long max_parts = setting_int("MULTIPART_MAX_PARTS");
    py::object name = a.path.attr("name");
    if (a.total_parts > max_parts) {
        py::object mib = py::str("{:.0f}").attr("format")(py::float_(static_cast<double>(a.part_size) / 1048576.0));
        PyErr_Format(PyExc_ValueError,
                     "%S needs %lld parts at %S MiB/part, over the %lld-part limit. Raise ORRISK_MULTIPART_PART_SIZE_BYTES "
                     "(and ORRISK_UPLOAD_MEMORY_BUDGET_BYTES to match) or split the file.",
                     name.ptr(), a.total_parts, mib.ptr(), max_parts);
        throw py::error_already_set();
    }
    py::object r2_max = attr("R2_MAX_OBJECT_BYTES");
    if (py::reinterpret_borrow<py::object>(size_o) > r2_max) {
        py::object s = py::str("{:.2f}").attr("format")(own(PyNumber_TrueDivide(size_o.ptr(), py::int_(1099511627776LL).ptr())));
        py::object l = py::str("{:.3f}").attr("format")(own(PyNumber_TrueDivide(r2_max.ptr(), py::int_(1099511627776LL).ptr())));
        PyErr_Format(PyExc_ValueError,
                     "%S is %S TiB, over the %S TiB R2 single-object limit. Split the file into smaller objects.",
                     name.ptr(), s.ptr(), l.ptr());
        throw py::error_already_set();
    }
}

// The one descriptor every read of this attempt goes through (opened without
// blocking, regular files only), before any request: a file that cannot be
// read fails with its OSError before an upload exists for it.
void open_source_file(Attempt &a) {
    const std::string name = attr("os").attr("fsencode")(a.path).cast<std::string>();
    int err = 0;
    {
        py::gil_scoped_release nogil;
        ReadOnlyFile file(name);
        if (file.fd < 0) {
            err = file.open_errno;
        } else if ((err = identity_of(file.fd, a.opened)) == 0) {
            a.fd = file.fd;
            file.fd = -1;  // the attempt owns it now
        }
    }
    if (err) raise_object(make_oserror(err, a.path));
    if (a.opened.size != a.size) {
        raise_runtime(changed_message(a.path, "expected " + std::to_string(a.size) + " bytes, found " +
                                                  std::to_string(a.opened.size)));
    }
}

// An ETag this code records is the part's MD5 as the store computed it: a
// plain 32-hex ETag that is not the MD5 of the bytes sent names other bytes
// stored for the part (a journal written by another hand).
bool etag_names_other_bytes(py::handle etag, py::handle md5) {
    const std::string e = ascii_lower(text(etag));
    if (e.size() != 32 || e.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    return PyUnicode_CheckExact(md5.ptr()) && ascii_lower(text(md5)) != e;
}

// Takes the upload id and the stored parts from a journal written for this
// blob, part size, checksum mode and file (size and modification time). The
// upload named by a journal that is not used is aborted (best effort): a
// fresh upload replaces it, and nothing would ever complete it.
void resume_from_journal(Attempt &a, py::handle part_size_o, py::handle size_o, bool force_fresh,
                         py::handle endpoints) {
    a.upload_id = py::none();
    if (force_fresh || !truthy(a.journal.attr("exists")())) return;
    py::object named = py::none();  // the upload the journal names
    bool ok = guard_ordinary([&] {
        py::tuple state = attr("_read_journal_state")(a.journal);
        py::object header = state[0];
        py::object recs = state[1];
        if (header.is_none()) return;
        py::object get = header.attr("get");
        py::object uid_named = get("upload_id");
        if (PyUnicode_CheckExact(uid_named.ptr()) && truthy(uid_named)) named = uid_named;
        if (!get("part_size").equal(part_size_o)) return;
        if (truthy(get("checksum_parts", false)) != a.checksum_parts) return;
        if (!truthy(get("upload_id"))) return;
        // The file the journal was written for: the same inode, unchanged
        // since (an edit moves ctime even when the modification time is set
        // back). A journal written before it named them is not trusted.
        if (!get("size").equal(size_o) || !get("mtime_ns").equal(py::int_(a.opened.mtime_ns))) return;
        if (!get("inode").equal(py::int_(a.opened.ino)) || !get("ctime_ns").equal(py::int_(a.opened.ctime_ns))) return;
        py::object uid = header[py::str("upload_id")];
        require_exact(uid, &PyUnicode_Type, "upload_id");
        a.upload_id = uid;
        for (py::handle rec : recs) {
            py::object ck = rec.attr("get")("checksum");
            if (a.checksum_parts && !truthy(ck)) continue;
            py::object pn = own(PyNumber_Long(py::object(rec[py::str("part")]).ptr()));
            py::object etag = rec[py::str("etag")];
            long long n = to_ll(pn);
            // A record that could not name a stored part is dropped; its
            // part is sent again.
            if (n < 1 || n > a.total_parts || !PyUnicode_CheckExact(etag.ptr()) || !truthy(etag)) continue;
            if (truthy(ck) && !PyUnicode_CheckExact(ck.ptr())) continue;
            py::object md5 = rec.attr("get")("md5");
            if (etag_names_other_bytes(etag, md5)) {
                // Not sent: the part goes out again, whatever an earlier record said.
                a.completed.attr("pop")(pn, py::none());
                a.checksums.attr("pop")(pn, py::none());
                a.md5s.attr("pop")(pn, py::none());
                continue;
            }
            a.completed[pn] = etag;
            if (truthy(ck)) a.checksums[pn] = ck;
            // The MD5 of the bytes sent: without it the part is sent again.
            if (PyUnicode_CheckExact(md5.ptr()))
                a.md5s[pn] = md5;
            else
                a.md5s.attr("pop")(pn, py::none());
        }
    });
    if (!ok) {
        a.upload_id = py::none();
        a.completed = py::dict();
        a.checksums = py::dict();
        a.md5s = py::dict();
    }
    if (a.upload_id.is_none() && !named.is_none()) {
        guard_ordinary([&] {
            call_long(a.self.attr("multipart_abort"),
                      py::make_tuple(endpoints[py::str("abort_endpoint")], a.sha, named));
        });
    }
}

// Asks the service for a new upload unless the journal named one. False when
// the service already holds the blob.
bool create_upload(Attempt &a, py::handle endpoints) {
    if (!a.upload_id.is_none()) return true;
    py::object created =
        call_long(a.self.attr("multipart_create"), py::make_tuple(endpoints[py::str("create_endpoint")], a.sha));
    if (PyDict_Check(created.ptr()) && truthy(created.attr("get")("skip"))) return false;
    py::object uid = PyDict_Check(created.ptr()) ? created.attr("get")("upload_id") : py::none();
    if (!PyUnicode_Check(uid.ptr()) || !truthy(uid)) {
        PyErr_Format(PyExc_RuntimeError, "Multipart create for %U answered neither skip nor an upload_id (got %.200s)",
                     a.sha.ptr(), Py_TYPE(created.ptr())->tp_name);
        throw py::error_already_set();
    }
    a.upload_id = py::str(uid);
    a.completed = py::dict();
    a.checksums = py::dict();
    a.md5s = py::dict();
    return true;
}

// Parts in flight stay within this upload's share of the memory budget; the
// same share bounds every buffer of file bytes the attempt holds.
void plan_depth(Attempt &a, long long concurrency, py::handle endpoints) {
    const long long budget = setting_int("UPLOAD_MEMORY_BUDGET_BYTES");
    const long long per_file_budget = std::max(1LL, budget / std::max(1LL, concurrency));
    const long long depth_cap = a.part_size <= setting_int("UPLOAD_SMALL_PART_BYTES")
                                    ? setting_int("UPLOAD_TARGET_INFLIGHT_PARTS_SMALL")
                                    : setting_int("UPLOAD_TARGET_INFLIGHT_PARTS");
    const long long by_budget = per_file_budget / std::max(1LL, a.part_size);
    a.max_inflight = std::max(1LL, std::min(by_budget, depth_cap));
    a.pool_workers = a.max_inflight;
    if (setting_true("_PROACTIVE")) {
        long long cap = std::max(a.max_inflight,
                                 std::min({by_budget, setting_int("_UPLOAD_SOCKET_CEILING"), a.total_parts}));
        if (cap > a.max_inflight) {
            py::object controller = import_module("kestrin._proact").attr("DepthController");
            a.ctrl = controller(py::arg("floor") = a.max_inflight, py::arg("cap") = cap);
            a.pool_workers = cap;
        }
    }
    // One part always fits, even when it alone is larger than the share.
    a.budget = std::make_unique<ByteBudget>(std::max(per_file_budget, a.part_size));
    a.presign_ep = endpoints[py::str("presign_parts_endpoint")];
    a.jlock = attr("threading").attr("Lock")();
    a.abandon = import_module("concurrent.futures").attr("Future")();
}

// The parts to send, cut into the batches presigned together: 100 parts, in
// checksum mode at most 1 GiB of data, and a short first batch so sending
// starts after little hashing.
std::vector<py::list> plan_batches(const Attempt &a) {
    py::list missing;
    for (long long pn = 1; pn <= a.total_parts; ++pn) {
        if (!a.completed.contains(py::int_(pn))) missing.append(py::int_(pn));
    }
    long long batch_parts = 100;
    if (a.checksum_parts) batch_parts = std::max(1LL, std::min(100LL, 1073741824LL / std::max(1LL, a.part_size)));
    const long long n_missing = static_cast<long long>(py::len(missing));
    std::vector<py::list> batches;
    if (!n_missing) return batches;
    long long first =
        a.checksum_parts ? std::max(1LL, std::min(batch_parts, std::max(8LL, a.pool_workers))) : batch_parts;
    for (long long i = 0; i < n_missing;) {
        long long step = batches.empty() ? first : batch_parts;
        batches.push_back(py::reinterpret_steal<py::list>(
            own(PyList_GetSlice(missing.ptr(), i, std::min(n_missing, i + step))).release()));
        i += step;
    }
    return batches;
}

void drop_buffer(Attempt &a, py::object &b) {
    if (!b) return;
    const long long n = static_cast<long long>(as_part_buffer(b)->size());
    b = py::object();
    a.budget->release(n);
}

void drop_spare_buffers(Attempt &a) {
    for (py::object &b : a.spare) drop_buffer(a, b);
    a.spare.clear();
}

// At the attempt's end: also the buffers of parts cancelled before they
// started, which never took theirs.
void drop_all_buffers(Attempt &a) {
    a.reuse_buffers = false;
    drop_spare_buffers(a);
    for (auto &kv : a.handed) drop_buffer(a, kv.second);
    a.handed.clear();
}

// The buffer of part `pn`: a finished part's, or a new one of its length
// within the budget.
void hand_buffer(Attempt &a, long long pn) {
    const long long len = a.length(pn);
    if (len == a.part_size && !a.spare.empty()) {
        a.handed[pn] = std::move(a.spare.back());
        a.spare.pop_back();
        return;
    }
    // A part of another size (the last) cannot use a spare buffer: they go
    // back to the budget first, or it could wait for ever.
    if (len != a.part_size) drop_spare_buffers(a);
    if (!acquire_interruptibly(*a.budget, len)) raise_runtime("Upload of " + text(a.path) + " stopped");
    try {
        a.handed[pn] = new_part_buffer(len);
    } catch (...) {
        a.budget->release(len);
        throw;
    }
}

// Every part in order, through the pool: the journal's parts read, hashed
// and checked against their records (sent again when they differ), the
// others read, hashed and sent, each batch presigned one batch ahead (and,
// without checksums, the parts read while it is); then every part in flight
// reaped.
void send_parts(const AttemptPtr &ap) {
    Attempt &a = *ap;
    std::vector<py::list> batches = plan_batches(a);
    std::vector<long long> batch_of(static_cast<size_t>(a.total_parts) + 1, -1);
    for (size_t bi = 0; bi < batches.size(); ++bi) {
        for (py::handle pn : batches[bi]) batch_of[static_cast<size_t>(to_ll(pn))] = static_cast<long long>(bi);
    }
    py::cpp_function prepare([ap](py::object batch) { return prepare_batch(ap, batch); }, py::name("_prepare_batch"));
    py::cpp_function part_fn(
        [ap](py::object pn, py::object url, py::object ck, bool send, py::object md5, py::object batch) {
            CancelScope scope(ap->abandon);
            return do_part(ap, pn, url, ck, send, md5, batch);
        },
        py::name("_do_part"));
    a.part_pool = new_pool(a.pool_workers, "kestrin-part");
    a.prep = new_pool(1, "kestrin-presign");

    py::object nxt = batches.empty() ? py::none() : submit(a, a.prep, prepare, batches[0]);
    long long cur_batch = -1;
    py::object batch_urls = py::dict(), batch_cks = py::dict();
    // A batch still being presigned: its parts are read meanwhile, each then
    // waiting for its URL, so the first parts leave as the URLs arrive instead
    // of one read (and one worker's start) after them. Only where presigning
    // takes nothing from the budget: in checksum mode the preparer reads
    // blocks of its own and could wait for buffers these parts hold.
    py::object pending = py::none();
    auto target = [&]() -> long long { return a.ctrl.is_none() ? a.max_inflight : to_ll(a.ctrl.attr("target")()); };
    for (long long pn = 1; pn <= a.total_parts; ++pn) {
        const long long bi = batch_of[static_cast<size_t>(pn)];
        const bool send = bi >= 0;
        py::object url = py::none(), ck = py::none(), md5 = py::none();
        if (send) {
            if (bi != cur_batch) {
                cur_batch = bi;
                const bool waits = !truthy(nxt.attr("done")());
                if (waits && !a.checksum_parts) {
                    pending = nxt;
                } else {
                    pending = py::none();
                    // The preparer's checksum blocks come out of the budget:
                    // while waiting for it, no buffer is kept back from it.
                    if (waits) {
                        a.reuse_buffers = false;
                        drop_spare_buffers(a);
                    }
                    py::tuple got = call_long(nxt.attr("result"), py::tuple());
                    a.reuse_buffers = true;
                    batch_urls = got[0];
                    batch_cks = got[1];
                }
                nxt = static_cast<size_t>(bi) + 1 < batches.size() ? submit(a, a.prep, prepare, batches[bi + 1])
                                                                    : py::none();
            }
            if (pending.is_none()) {
                url = batch_urls.attr("get")(py::str(py::int_(pn)));
                ck = batch_cks.attr("get")(py::int_(pn));
            }
        } else {
            // A journal part, checked against what its record says was sent.
            ck = a.checksums.attr("get")(py::int_(pn));
            md5 = a.md5s.attr("get")(py::int_(pn));
        }
        for (long long cur = target(); static_cast<long long>(PyDict_GET_SIZE(a.inflight.ptr())) >= cur; cur = target()) {
            reap(a);
        }
        hand_buffer(a, pn);
        py::object fut;
        try {
            fut = submit(a, a.part_pool, part_fn, py::int_(pn), url, ck, py::bool_(send), md5,
                         send ? pending : py::none());
        } catch (...) {
            drop_buffer(a, a.handed[pn]);
            a.handed.erase(pn);
            throw;
        }
        a.inflight[fut] = py::int_(pn);
    }
    while (PyDict_GET_SIZE(a.inflight.ptr()) > 0) reap(a);
    shutdown(a.prep, false);
    shutdown(a.part_pool, true);
    drop_all_buffers(a);
}

// The bytes sent (with the journal's parts) must be the blob the digest
// names, and the file must still be the one opened: an edit in place moves
// its ctime even when its modification time is set back.
void verify_sent_bytes(Attempt &a) {
    std::string hex = a.whole.hexdigest_through(a.total_parts);
    FileIdentity now;
    int err = identity_of(a.fd, now);
    if (err) raise_object(make_oserror(err, a.path));
    if (hex != text(a.sha) || !(now == a.opened)) raise_changed_file(a.path, py::none());
}

void complete_upload(Attempt &a, py::handle endpoints) {
    py::list parts;
    for (long long pn = 1; pn <= a.total_parts; ++pn) {
        py::dict p;
        py::int_ key(pn);
        p["PartNumber"] = key;
        p["ETag"] = a.completed[key];
        if (a.checksum_parts && a.checksums.contains(key)) p["ChecksumSHA256"] = a.checksums[key];
        parts.append(p);
    }
    call_long(a.self.attr("multipart_complete"),
              py::make_tuple(endpoints[py::str("complete_endpoint")], a.sha, a.upload_id, parts));
    delete_journal(a.journal);
}

// Interrupted, or the process is ending (a pool refused work because the
// interpreter's exit hook shut it down): stop at once, send no abort, and
// keep the journal with every finished part for the next run.
void keep_for_resumption(Attempt &a) {
    guard_ordinary([&] { a.abandon.attr("set_result")(py::none()); });
    guard_ordinary([&] { shutdown(a.part_pool, false); });
    salvage_finished(a);
}

// A failure: the parts already submitted finish first, then the upload is
// aborted and its journal deleted.
void abort_upload(Attempt &a, py::handle endpoints) {
    guard_ordinary([&] { shutdown(a.part_pool, true); });
    // Nothing here may mask the real error.
    guard_ordinary([&] {
        call_long(a.self.attr("multipart_abort"),
                  py::make_tuple(endpoints[py::str("abort_endpoint")], a.sha, a.upload_id));
    });
    delete_journal(a.journal);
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

    AttemptPtr ap = attempt_from_arguments(self, sha, path, size_o, part_size_o, journal, checksum_parts);
    Attempt &a = *ap;
    check_limits(a, size_o);
    open_source_file(a);
    resume_from_journal(a, part_size_o, size_o, force_fresh, endpoints);
    if (!create_upload(a, endpoints)) return;
    plan_depth(a, concurrency, endpoints);
    write_journal_header(a);
    try {
        send_parts(ap);
        verify_sent_bytes(a);
        complete_upload(a, endpoints);
    } catch (py::error_already_set &e) {
        // A checksum batch still being read gives up; the parts in flight
        // hold their buffers already.
        a.budget->close();
        guard_ordinary([&] { shutdown(a.prep, false); });
        // Nothing is hashed from now on: no part waits for the digest.
        a.whole.fail();
        if (!is_ordinary(e) || a.pool_stopped || interpreter_exiting()) {
            keep_for_resumption(a);
        } else {
            abort_upload(a, endpoints);
        }
        drop_all_buffers(a);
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
