// The output side of a job: the two output endpoints, the resumable artifact
// download into a ".part" file and download_outputs, which places each
// artifact (place.cpp) or has it unpacked (unpack.cpp).
#include "transfer/transfer.hpp"
#include "transfer/place.hpp"
#include "transfer/unpack.hpp"

#include "common/digest.hpp"
#include "common/shutdown.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrin::workspace {

namespace outputs {

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

[[noreturn]] void raise_runtime(const std::string &msg) {
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise_runtime_from(const std::string &msg, py::handle cause) {
    py::object err = own(PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str()));
    PyException_SetCause(err.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(err.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    raise_object(err);
}

std::string fs_name(py::handle path) { return attr("os").attr("fsencode")(path).cast<std::string>(); }

[[noreturn]] void raise_os(int err, py::handle path) { raise_object(make_oserror(err, path)); }

void check_cancel(py::handle cancel) {
    if (cancelled(cancel)) raise_cancelled();
}

[[noreturn]] void unsafe_path(const std::string &raw) { raise_runtime("Unsafe output path: " + raw); }

// Writes every span in order and adds them to `hash`, the GIL released
// once; a signal interrupting the write gets its handler run (Ctrl-C ends the
// download). After a failure the file holds the bytes written before it.
void write_all_spans(int fd, const std::vector<std::pair<const char *, size_t>> &spans, py::handle path,
                     digest::Sha256 *hash) {
    size_t i = 0, off = 0;
    while (i < spans.size()) {
        int err = 0;
        {
            py::gil_scoped_release nogil;
            while (i < spans.size()) {
                struct iovec iov[64];
                int cnt = 0;
                for (size_t j = i; j < spans.size() && cnt < 64; ++j, ++cnt) {
                    iov[cnt].iov_base = const_cast<char *>(spans[j].first) + (j == i ? off : 0);
                    iov[cnt].iov_len = spans[j].second - (j == i ? off : 0);
                }
                ssize_t n = ::writev(fd, iov, cnt);
                if (n < 0) {
                    err = errno;
                    break;
                }
                // Hashed while the bytes are still in the cache.
                size_t left = static_cast<size_t>(n);
                while (left > 0) {
                    size_t take = std::min(left, spans[i].second - off);
                    if (hash) hash->update(spans[i].first + off, take);
                    off += take;
                    left -= take;
                    if (off == spans[i].second) {
                        ++i;
                        off = 0;
                    }
                }
            }
        }
        if (err == EINTR) {
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            continue;
        }
        if (err) raise_os(err, path);
    }
}

}  // namespace outputs

namespace {

using namespace outputs;
using place::DirFd;
using place::kEscaped;
using place::NewFile;
using place::Root;

py::object path_join(py::handle a, py::handle b) { return own(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// ---------------------------------------------------------------------------
// Output endpoints
// ---------------------------------------------------------------------------

void ack_outputs(py::object self, py::object job_id) {
    require_exact(job_id, &PyUnicode_Type, "job_id");
    // The outputs are already on disk: a lost acknowledgement costs nothing.
    guard_ordinary([&] {
        py::object client = api_client(self);
        std::string url = job_url(self, job_id, "/outputs/ack");
        py::dict kwargs;
        kwargs["headers"] = self.attr("_headers")();
        call_long(client.attr("post"), py::make_tuple(py::str(url)), kwargs);
    });
}

py::object get_outputs_manifest(py::object self, py::object job_id) {
    require_exact(job_id, &PyUnicode_Type, "job_id");
    py::object client = api_client(self);
    std::string url = job_url(self, job_id, "/outputs/manifest");
    py::dict kwargs;
    kwargs["headers"] = self.attr("_headers")("application/json");
    py::object resp = call_long(client.attr("get"), py::make_tuple(py::str(url)), kwargs);
    if (to_ll(resp.attr("status_code")) == 404) {
        py::dict empty;
        empty["artifacts"] = py::list();
        return empty;
    }
    resp.attr("raise_for_status")();
    return expect_dict_or_none(resp.attr("json")());
}

// A failure of a presigned request loses the URL's query (its signature)
// from its message before anyone can log it.
template <class Fn>
auto scrubbed(Fn &&fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (py::error_already_set &e) {
        scrub_urls(e.value());
        throw;
    }
}

py::object download_artifact(py::object self, py::object get_url) {
    require_exact(get_url, &PyUnicode_Type, "get_url");
    py::object client = transfer_client(self);
    return scrubbed([&] {
        py::object resp = call_long(client.attr("get"), py::make_tuple(get_url));
        resp.attr("raise_for_status")();
        return py::object(resp.attr("content"));
    });
}

// ---------------------------------------------------------------------------
// Resumable download
// ---------------------------------------------------------------------------

bool parse_ll(const std::string &s, long long &out) {
    if (s.empty() || s.size() > 18) return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Content-Range "bytes START-END/TOTAL" or "bytes */TOTAL"; -1 where the
// reply does not say.
struct ContentRange {
    long long start = -1, total = -1;
};

ContentRange content_range(py::handle resp) {
    ContentRange cr;
    py::object v = resp.attr("headers").attr("get")("content-range");
    if (v.is_none()) return cr;
    std::string s = text(v);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    const std::string unit = "bytes ";
    if (s.compare(0, unit.size(), unit) != 0) return cr;
    s = s.substr(unit.size());
    size_t slash = s.find('/');
    if (slash == std::string::npos) return cr;
    std::string range = s.substr(0, slash), total = s.substr(slash + 1);
    long long t;
    if (parse_ll(total, t)) cr.total = t;
    size_t dash = range.find('-');
    long long a, b;
    if (dash != std::string::npos && parse_ll(range.substr(0, dash), a) && parse_ll(range.substr(dash + 1), b) &&
        a <= b)
        cr.start = a;
    return cr;
}

// Where a download's file lives: a name inside an open directory (the one
// download_outputs checked), or a caller's path taken from the working
// directory. Either way only the last component is ever created, and it is
// never followed.
struct Place {
    int dirfd = AT_FDCWD;
    std::string name;
    py::object path;  // for error messages
};

// The requests and responses the worker threads of one download_outputs
// call read from; after Ctrl-C their connections are shut down, so a worker
// blocked in a stalled read wakes at once instead of waiting out the client's
// time-out. Only these: another call sharing the storage client keeps its
// connections. Used under the GIL only.
struct LiveStreams {
    py::dict responses;  // id -> response
    py::dict requests;   // id -> (storage client, request)
    bool cut = false;
};
thread_local LiveStreams *t_live = nullptr;

void cut_response(py::handle resp) {
    guard_ordinary([&] {
        py::object stream = resp.attr("extensions").attr("get")("network_stream");
        if (!stream.is_none()) shut_down_socket(stream.attr("get_extra_info")("socket"));
    });
}

// A request still waiting for its reply has no response to cut yet: its
// connection is the one the storage pool assigned to it, found by the
// request's extensions (the HTTP client hands that very dict down). These are
// the HTTP stack's internals, read defensively: where they differ, nothing
// happens. Connections of other requests on the same pool are left alone.
void cut_request(py::handle client, py::handle request) {
    guard_ordinary([&] {
        py::object pool = attr_or(attr_or(client, "_transport", py::none()), "_pool", py::none());
        if (pool.is_none()) return;
        py::object ext = request.attr("extensions");
        for (py::handle pending : new_list(attr_or(pool, "_requests", py::list()))) {
            guard_ordinary([&] {
                py::object sent = attr_or(pending, "request", py::none());
                if (sent.is_none() || !attr_or(sent, "extensions", py::none()).is(ext)) return;
                py::object conn = attr_or(pending, "connection", py::none());
                py::object stream = attr_or(attr_or(conn, "_connection", py::none()), "_network_stream", py::none());
                if (!stream.is_none()) shut_down_socket(stream.attr("get_extra_info")("socket"));
            });
        }
    });
}

void cut_live_streams(LiveStreams &live) {
    live.cut = true;
    for (auto item : py::dict(live.responses)) cut_response(item.second);
    for (auto item : py::dict(live.requests)) cut_request(item.second[py::int_(0)], item.second[py::int_(1)]);
}

// Keeps a request among the call's live ones while it is sent and its reply
// read.
class RequestGuard {
  public:
    RequestGuard(py::handle client, py::handle request) {
        if (!t_live) return;
        live_ = t_live;
        key_ = py::int_(reinterpret_cast<uintptr_t>(request.ptr()));
        live_->requests[key_] = py::make_tuple(client, request);
    }
    ~RequestGuard() {
        if (!live_) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyDict_DelItem(live_->requests.ptr(), key_.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    RequestGuard(const RequestGuard &) = delete;
    RequestGuard &operator=(const RequestGuard &) = delete;
    // The call was cut before this request got its connection: not sent.
    bool too_late() const { return live_ && live_->cut; }

  private:
    LiveStreams *live_ = nullptr;
    py::object key_;
};

// The partial file of one artifact's download: one descriptor held for all
// its attempts, so every byte goes into the file this download made (or the
// one an earlier call left, opened and checked once), whatever takes its
// name meanwhile. Opened without following a link and without blocking (a
// FIFO in its place must not hang the download), and refused unless it is a
// regular file; never opened by its name for writing again. A caller's own
// destination (`follow`) is opened as the caller named it, through a link
// the caller put there.
class PartFile {
  public:
    explicit PartFile(const Place &place, bool follow = false) : place_(place), follow_(follow) {}
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (turn_ >= 0) ::close(turn_);
    }
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    // Once, before the first attempt: the file an earlier call left at the
    // name, of one link when `single_link`. Its size; 0 when there is none
    // (then nothing is created yet).
    long long open_left(bool single_link, bool for_writing = true) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        int err = 0;
        {
            py::gil_scoped_release nogil;
            fd_ = ::openat(place_.dirfd, place_.name.c_str(),
                           (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | nofollow() | O_NONBLOCK);
            if (fd_ < 0) err = errno;
        }
        if (fd_ < 0) {
            if (err == ENOENT) return 0;
            raise_os(err, place_.path);
        }
        return check(single_link);
    }

    // Once, before the first attempt, in place of open_left: the partial
    // file at the name (made, empty, when there is none), of one link, held
    // under an exclusive lock until this object ends. Another download of
    // the same artifact into the same directory, from this process or
    // another, waits here for its turn, then goes on with whatever file is
    // at the name by then (one the other left after a failure, or a new
    // one): the two never write into, or rename, the same file at once.
    // True when the file was made here.
    bool take_turn(py::handle cancel) {
        for (;;) {
            bool made = false;
            int err = 0;
            {
                py::gil_scoped_release nogil;
                const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
                fd_ = ::openat(place_.dirfd, place_.name.c_str(), flags);
                if (fd_ < 0 && errno == ENOENT) {
                    fd_ = ::openat(place_.dirfd, place_.name.c_str(), flags | O_CREAT | O_EXCL, 0666);
                    made = fd_ >= 0;
                }
                if (fd_ < 0) err = errno;
            }
            if (fd_ < 0) {
                if (err == EEXIST) continue;  // made by another just now: opened next time round
                raise_os(err, place_.path);
            }
            check(true);
            wait_for_lock(cancel);
            // Still at the name: ours. Else the one before us placed or
            // removed it while we waited.
            if (place::holds(place_.dirfd, place_.name, written())) {
                turn_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);  // the lock outlives a reopening of fd_
                if (turn_ < 0) raise_os(errno, place_.path);
                return made;
            }
            ::close(fd_);
            fd_ = -1;
        }
    }

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The bytes the file holds now.
    long long size() const {
        struct stat st;
        if (fd_ < 0) return 0;
        if (::fstat(fd_, &st) != 0) raise_os(errno, place_.path);
        return static_cast<long long>(st.st_size);
    }

    // Makes the file empty for the body from byte 0: the held one, or, when
    // none is held yet, a new one created exclusively, never anything that
    // another hand put at the name. Only a file that holds bytes is
    // truncated: ext4 takes a file truncated to zero and written again for a
    // replaced one and writes it all out to disk when it is closed, which
    // costs a fresh download 0.4 s per GiB.
    void start_over() {
        int err = 0;
        if (fd_ < 0) {
            {
                py::gil_scoped_release nogil;
                // A caller's own destination is made or opened as named;
                // a partial file of ours only ever made new.
                fd_ = ::openat(place_.dirfd, place_.name.c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | (follow_ ? 0 : O_EXCL | O_NOFOLLOW), 0666);
                if (fd_ < 0) err = errno;
            }
            if (err) raise_os(err, place_.path);
        }
        const long long held = check(false);
        {
            py::gil_scoped_release nogil;
            if (held > 0 && ::ftruncate(fd_, 0) != 0) err = errno;
            if (!err && ::lseek(fd_, 0, SEEK_SET) < 0) err = errno;
        }
        if (err) raise_os(err, place_.path);
    }

    // Positions the next write right after the first `offset` bytes.
    void resume_at(long long offset) {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) raise_os(errno, place_.path);
    }

    // Adds the first `len` bytes of the file to `hash`, a few megabytes at a
    // time; Ctrl-C (or the call's cancellation) is looked at between them.
    void hash_prefix(long long len, digest::Sha256 &hash, py::handle cancel) {
        const long long block = 8LL << 20;
        std::unique_ptr<char[]> buf(new char[static_cast<size_t>(std::min(len, block))]);
        for (long long pos = 0; pos < len;) {
            int err = 0;
            long long got;
            {
                py::gil_scoped_release nogil;
                got = read_at(fd_, buf.get(), std::min(block, len - pos), pos, err);
                if (got > 0) hash.update(buf.get(), static_cast<size_t>(got));
            }
            if (got < 0) raise_os(err, place_.path);
            if (got == 0) raise_os(EIO, place_.path);  // shrank under us
            pos += got;
            if (cancelled(cancel)) raise_cancelled();
        }
    }

    void write_spans(const std::vector<std::pair<const char *, size_t>> &spans, digest::Sha256 *hash) {
        write_all_spans(fd_, spans, place_.path, hash);
    }

    FileIdentity identity() const {
        struct stat st;
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) return FileIdentity();
        return identity_of(st);
    }

    place::Written written() const {
        place::Written w;
        if (fd_ >= 0) place::written_of(fd_, w);
        return w;
    }

    // The writes so far, as closing would report them (a full disk on some
    // file systems shows only there): a duplicate is closed and the file
    // stays held.
    void settle() {
        const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) raise_os(errno, place_.path);
        const int err = ::close(fd_) != 0 && errno != EINTR ? errno : 0;
        fd_ = dup;
        if (err) raise_os(err, place_.path);
    }

  private:
    int nofollow() const { return follow_ ? 0 : O_NOFOLLOW; }

    // An exclusive flock on the held file, waited for a little at a time so
    // that Ctrl-C and the call's cancellation end the wait.
    void wait_for_lock(py::handle cancel) {
        for (;;) {
            int err = 0;
            {
                py::gil_scoped_release nogil;
                if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
                err = errno;
                if (err == EWOULDBLOCK || err == EINTR) ::usleep(20000);
            }
            const bool stop = (err != EWOULDBLOCK && err != EINTR) || PyErr_CheckSignals() < 0 || cancelled(cancel);
            if (!stop) continue;
            ::close(fd_);
            fd_ = -1;
            if (PyErr_Occurred()) throw py::error_already_set();
            if (err != EWOULDBLOCK && err != EINTR) raise_os(err, place_.path);
            raise_cancelled();
        }
    }

    long long check(bool single_link) {
        struct stat st;
        int err = ::fstat(fd_, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
        if (!err && single_link && st.st_nlink != 1) err = EMLINK;
        if (!err) {
            const int fl = ::fcntl(fd_, F_GETFL);
            if (fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
            return static_cast<long long>(st.st_size);
        }
        ::close(fd_);
        fd_ = -1;
        raise_os(err, place_.path);
    }

    const Place &place_;
    const bool follow_;
    int fd_ = -1;
    int turn_ = -1;  // holds the lock of take_turn
};

// What download_outputs asks of the download of one ".part" file, handed to
// WorkspaceClient.download_artifact_to_file on the worker's thread (the
// method is called through the client, so a wrapped one still gets here):
// the file is the one held by `file`, inside the directory download_outputs
// checked, and the SHA-256 of its bytes is taken as they are written.
struct PartJob {
    py::handle path;  // the very object passed as `dest`
    Place place;
    PartFile file{place};
    bool reached = false;  // our download ran for it
    bool have_digest = false;
    std::string hex;
    FileIdentity left;  // the file as the digest saw it
};
thread_local PartJob *t_part = nullptr;

// Closes a streamed response on every way out, keeping a pending error
// intact, and takes it off the call's live streams.
class StreamGuard {
  public:
    explicit StreamGuard(py::object resp) : resp_(std::move(resp)) {
        if (t_live) {
            live_ = t_live;
            key_ = py::int_(reinterpret_cast<uintptr_t>(resp_.ptr()));
            live_->responses[key_] = resp_;
            if (live_->cut) cut_response(resp_);
        }
    }
    ~StreamGuard() {
        if (resp_.is_none()) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(resp_.ptr(), "close", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        if (live_ && PyDict_DelItem(live_->responses.ptr(), key_.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    StreamGuard(const StreamGuard &) = delete;
    StreamGuard &operator=(const StreamGuard &) = delete;

  private:
    py::object resp_;
    LiveStreams *live_ = nullptr;
    py::object key_;
};

// Writes (and hashes) the body's pieces as they arrive, a few together with
// the GIL released once, so the connection is drained steadily; the progress
// callback hears of the bytes in chunks of the configured size, each once
// written.
class ChunkWriter {
  public:
    ChunkWriter(PartFile &out, long long chunk, py::handle on_progress, digest::Sha256 *hash)
        : out_(out), cap_(static_cast<size_t>(std::max(1LL, chunk))), on_progress_(on_progress), hash_(hash) {}

    // True when the pieces held so far were written.
    bool add(py::object piece) {
        if (!PyBytes_Check(piece.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(piece.ptr())->tp_name);
            throw py::error_already_set();
        }
        const size_t len = static_cast<size_t>(PyBytes_GET_SIZE(piece.ptr()));
        if (len == 0) return false;
        held_ += len;
        pieces_.push_back(std::move(piece));
        if (held_ < kBatch && pieces_.size() < kMaxPieces && held_ + fill_ < cap_) return false;
        write_held();
        return true;
    }

    // Writes what is held and reports the bytes written since the last full chunk.
    void flush() {
        write_held();
        if (fill_ == 0) return;
        size_t n = fill_;
        fill_ = 0;
        report(n);
    }

  private:
    static constexpr size_t kBatch = 1 << 20;
    static constexpr size_t kMaxPieces = 64;

    void write_held() {
        if (pieces_.empty()) return;
        std::vector<std::pair<const char *, size_t>> spans;
        spans.reserve(pieces_.size());
        for (const py::object &p : pieces_)
            spans.emplace_back(PyBytes_AS_STRING(p.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(p.ptr())));
        try {
            out_.write_spans(spans, hash_);
        } catch (py::error_already_set &) {
            // Never offered again: the file keeps exactly the bytes that went
            // in, in order, for the next attempt to resume after.
            pieces_.clear();
            held_ = 0;
            throw;
        }
        pieces_.clear();
        fill_ += held_;
        held_ = 0;
        while (fill_ >= cap_) {
            fill_ -= cap_;
            report(cap_);
        }
    }

    void report(size_t n) {
        if (!on_progress_.is_none()) {
            guard_ordinary([&] { call_long(on_progress_, py::make_tuple(py::int_(n))); });
        }
    }

    PartFile &out_;
    size_t cap_, fill_ = 0, held_ = 0;
    std::vector<py::object> pieces_;
    py::handle on_progress_;
    digest::Sha256 *hash_;
};

py::object next_chunk(py::handle it) {
    PyObject *p = it.ptr();
    PyObject *r = parked_on_exit([p] { return PyIter_Next(p); });
    if (!r) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(r);
}

// The file's SHA-256 as the download left it: hashed as written, after the
// kept bytes of a partial file read once before the ranged request.
struct Digesting {
    PartJob *job;  // null: nobody asked for the digest
    std::unique_ptr<digest::Sha256> hash;
    void restart() {
        if (job) hash.reset(new digest::Sha256());
    }
    digest::Sha256 *get() { return hash.get(); }
    void finish(const PartFile &file) {
        if (!job) return;
        job->hex = hash->hexdigest();
        job->left = file.identity();
        job->have_digest = true;
    }
};

// One attempt: a GET from the partial file's size on, appended when the store
// confirms that offset, else the whole object from byte 0.
void fetch_once(py::handle client, py::handle url, PartFile &file, py::handle on_progress, py::handle cancel,
                PartJob *job) {
    long long existing = file.size();
    Digesting digesting{job, nullptr};
    digesting.restart();
    if (job && existing > 0) file.hash_prefix(existing, *digesting.get(), cancel);
    // A second round only when the store did not confirm the partial file.
    for (int round = 0; round < 2; ++round) {
        py::dict headers;
        // Offsets and the digest both count the bytes as stored: no content coding.
        headers["Accept-Encoding"] = "identity";
        if (existing > 0) headers["Range"] = py::str("bytes=" + std::to_string(existing) + "-");
        py::dict build_kw;
        build_kw["headers"] = headers;
        py::object request = client.attr("build_request")("GET", url, **build_kw);
        RequestGuard tracked(client, request);
        if (tracked.too_late()) raise_cancelled();
        StorageInUse busy(client);
        py::dict send_kw;
        send_kw["stream"] = true;
        py::object resp = call_long(client.attr("send"), py::make_tuple(request), send_kw);
        StreamGuard closing(resp);
        const long long status = to_ll(resp.attr("status_code"));
        if (existing > 0) {
            if (status == 416) {
                // Complete only when the store names the very size we hold.
                if (content_range(resp).total == existing) {
                    digesting.finish(file);
                    return;
                }
                existing = 0;
                digesting.restart();
                continue;
            }
            if (status == 200) {
                existing = 0;  // the range was ignored: the whole object follows
                digesting.restart();
            } else if (status == 206 && content_range(resp).start != existing) {
                existing = 0;
                digesting.restart();
                continue;
            }
        }
        resp.attr("raise_for_status")();
        if (existing > 0)
            file.resume_at(existing);
        else
            file.start_over();
        ChunkWriter writer(file, setting_int("_DOWNLOAD_CHUNK_BYTES"), on_progress, digesting.get());
        py::object it = own(PyObject_GetIter(resp.attr("iter_raw")().ptr()));
        try {
            for (;;) {
                py::object piece = next_chunk(it);
                if (piece.is_none()) break;
                // Ctrl-C is looked at whenever a batch of pieces went to disk.
                if (writer.add(piece)) check_cancel(cancel);
            }
        } catch (py::error_already_set &) {
            // What arrived before a failure or an interrupt is kept: the next
            // attempt, or the next call, resumes after it.
            guard_ordinary([&] { writer.flush(); });
            throw;
        }
        writer.flush();
        file.settle();
        digesting.finish(file);
        return;
    }
}

void download_artifact_to_file(py::object self, py::object get_url, py::object dest, py::object on_progress) {
    require_exact(get_url, &PyUnicode_Type, "get_url");
    py::object client = transfer_client(self);
    py::object cancel = current_cancel();
    // download_outputs' own ".part" file goes into the directory it checked.
    PartJob *job = t_part && dest.is(t_part->path) ? t_part : nullptr;
    Place own_place;
    std::unique_ptr<PartFile> own_file;
    PartFile *file;
    if (job) {
        job->reached = true;
        file = &job->file;
    } else {
        own_place.name = fs_name(dest);
        own_place.path = dest;
        own_file.reset(new PartFile(own_place, true));
        own_file->open_left(false);
        file = own_file.get();
    }
    py::object last_exc = py::none();
    // At least one attempt: a setting of 0 must not leave a missing file
    // that looks like a finished download.
    const long long n = upload_attempts();
    for (long long attempt = 0; attempt < n; ++attempt) {
        check_cancel(cancel);
        try {
            fetch_once(client, get_url, *file, on_progress, cancel, job);
            return;
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            // Presigned downloads are never renewed: only transient failures are tried again.
            py::object url = get_url;
            if (after_failed_attempt(e, py::none(), url, attempt, false, cancel, last_exc)) continue;
            throw;
        }
    }
    if (!last_exc.is_none()) raise_object(last_exc);
}

// ---------------------------------------------------------------------------
// download_outputs
// ---------------------------------------------------------------------------

// What one call shares with its worker threads.
struct Outputs {
    py::object client, output_dir, on_file, cancel;
    // The output directory: its resolved path, and its identity as the first
    // artifact found it (every later one must find the same directory).
    Root root;
    std::mutex root_mu;
    py::list results;
    long long total = 0;
    std::atomic<long long> done{0};
    LiveStreams live;

    // The output directory just opened is the one this call writes below.
    // Call without the GIL.
    bool same_root(int fd, int &err) {
        std::lock_guard<std::mutex> hold(root_mu);
        if (!root.identified()) return (err = place::identify(fd, root)) == 0;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            err = errno;
            return false;
        }
        return st.st_dev == root.dev && st.st_ino == root.ino;
    }
};
using OutputsPtr = std::shared_ptr<Outputs>;

// The artifact's destination text (save_to, else relpath); None when it
// names none.
py::object destination_of(py::handle art) {
    py::object save_to = art.attr("get")("save_to");
    if (!truthy(save_to)) save_to = art.attr("get")("relpath");
    return save_to;
}


// A destination text that names a place below the output directory by its
// words alone: relative, without "..", not empty.
bool plainly_relative(const std::string &raw, py::handle rel) {
    py::tuple parts = rel.attr("parts");
    bool bad = raw.empty() || raw[0] == '/' || raw[0] == '\\' || truthy(rel.attr("is_absolute")()) ||
               py::len(parts) == 0;
    for (py::handle p : parts) bad = bad || py::str(p).equal(py::str(".."));
    return !bad;
}

// The destination below `output_dir` (or the current directory), refused when
// it could lead anywhere else or onto that directory itself.
py::object safe_target(const Outputs &o, const std::string &raw) {
    py::object path_type = attr("Path");
    py::object rel = path_type(py::str(raw));
    if (!plainly_relative(raw, rel)) unsafe_path(raw);
    const bool has_dir = truthy(o.output_dir);
    py::object base = (has_dir ? o.output_dir : path_type()).attr("resolve")();
    py::object target = has_dir ? path_join(o.output_dir, rel) : rel;
    py::object real = target.attr("resolve")();
    py::object inside;
    try {
        inside = real.attr("relative_to")(base);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_runtime_from("Unsafe output path: " + raw, e.value());
    }
    if (py::len(inside.attr("parts")) == 0) unsafe_path(raw);
    return target;
}

// Opens the directory that will hold `target` (creating what is missing),
// one component at a time from the output directory, each created inside
// the one before and found, once open, still below the output directory. A
// component swapped for a link to elsewhere after the destination was
// checked therefore cannot send the partial file, or any directory made on
// the way, out of the output directory.
void open_destination_dir(Outputs &o, py::handle target, const std::string &raw, DirFd &dir) {
    const bool has_dir = truthy(o.output_dir);
    py::object base_path = has_dir ? o.output_dir : attr("Path")(".");
    if (has_dir) base_path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object rel_parent = has_dir ? py::object(target.attr("parent").attr("relative_to")(o.output_dir))
                                    : py::object(target.attr("parent"));
    std::vector<std::string> comps;
    for (py::handle c : py::tuple(rel_parent.attr("parts"))) comps.push_back(fs_name(c));
    const std::string base_name = fs_name(base_path);
    std::string at = base_name;  // the directory a failure names
    int err = 0;
    bool escaped = false;
    {
        py::gil_scoped_release nogil;
        dir.reset(::open(base_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0)
            err = errno;
        else if (!o.same_root(dir.fd, err) && !err)
            escaped = true;  // another directory took the output directory's place
        for (size_t i = 0; !err && !escaped && i < comps.size(); ++i) {
            at += "/" + comps[i];
            int next = place::open_below(dir.fd, comps[i], true, o.root, err, escaped);
            if (next < 0) break;
            dir.reset(next);
        }
    }
    if (escaped) unsafe_path(raw);
    if (err) raise_os(err, own(PyUnicode_DecodeFSDefaultAndSize(at.data(), static_cast<Py_ssize_t>(at.size()))));
}

int stat_at(int dirfd, const std::string &name, struct stat &st) {
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// A partial file that is not one plain file of its own (a link, a FIFO, a
// directory, a second name of a file elsewhere) is removed, never what it
// leads to: the artifact then comes again from byte 0.
void clear_unfit_part(const DirFd &dir, const std::string &name, py::handle path) {
    struct stat st;
    int err = stat_at(dir.fd, name, st);
    if (err == ENOENT) return;
    if (err) raise_os(err, path);
    if (S_ISREG(st.st_mode) && st.st_nlink <= 1) return;
    if (::unlinkat(dir.fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) raise_os(errno, path);
}

// The SHA-256 of the partial file, from the descriptor the download held:
// the one taken as it was written while the file is still as the download
// left it, else read again.
py::object part_digest(const PartJob &job, py::handle part) {
    if (!is_original("_sha256_file", state().orig_sha256_file)) {
        return call_long(attr("_sha256_file"), py::make_tuple(part))[py::int_(0)];
    }
    if (job.have_digest && job.file.identity() == job.left) return py::str(job.hex);
    digest::Sha256 hash;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        err = hash_region(job.file.fd(), 0, LLONG_MAX, hash);
    }
    if (err) raise_os(err, part);
    return py::str(hash.hexdigest());
}

// Hands one ".part" file's job to the download on this thread.
class PartScope {
  public:
    explicit PartScope(PartJob *job) : prev_(t_part) { t_part = job; }
    ~PartScope() { t_part = prev_; }
    PartScope(const PartScope &) = delete;
    PartScope &operator=(const PartScope &) = delete;

  private:
    PartJob *prev_;
};

class LiveScope {
  public:
    explicit LiveScope(LiveStreams *live) : prev_(t_live) { t_live = live; }
    ~LiveScope() { t_live = prev_; }
    LiveScope(const LiveScope &) = delete;
    LiveScope &operator=(const LiveScope &) = delete;

  private:
    LiveStreams *prev_;
};

void report(Outputs &o, py::handle art) {
    if (o.on_file.is_none()) return;
    long long count = ++o.done;
    guard_ordinary([&] { call_long(o.on_file, py::make_tuple(art, py::int_(count), py::int_(o.total))); });
}

void place_one(Outputs &o, long long idx, py::object art) {
    require_exact(art, &PyDict_Type, "art");
    py::object url = art.attr("get")("download_url");
    if (!truthy(url)) return;
    py::object save_to = destination_of(art);
    if (save_to.is_none()) raise_runtime("Output artifact names no destination (neither save_to nor relpath)");
    const std::string raw = text(save_to);
    py::object target = safe_target(o, raw);
    py::object parent = target.attr("parent");
    const py::str target_name = py::str(target.attr("name"));
    const py::str part_text = py::str(text(target_name) + ".part");
    py::object part = path_join(parent, part_text);
    // The partial file sits beside its destination, in the directory checked
    // with it, and every step below goes through that directory.
    DirFd dir;
    open_destination_dir(o, target, raw, dir);
    const std::string part_name = fs_name(part_text), name = fs_name(target_name);
    clear_unfit_part(dir, part_name, part);

    PartJob job;
    job.path = part;
    job.place.dirfd = dir.fd;
    job.place.name = part_name;
    job.place.path = part;
    // Made or opened once, and this call's alone until it is placed: every
    // attempt of the download writes this file.
    const bool made = job.file.take_turn(current_cancel());
    // A failure before any byte arrived leaves no empty file of ours behind.
    struct DropEmpty {
        PartJob &job;
        const bool made;
        ~DropEmpty() {
            if (!made || !job.file.is_open()) return;
            struct stat st;
            if (::fstat(job.file.fd(), &st) == 0 && st.st_size == 0)
                place::remove_if_holds(job.place.dirfd, job.place.name, job.file.written());
        }
    } drop_empty{job, made};
    {
        PartScope scope(&job);
        call_long(o.client.attr("download_artifact_to_file"), py::make_tuple(url, part));
    }
    // A download that went its own way wrote the file by its name: it is
    // read from there, and never written again.
    if (!job.reached) job.file.open_left(true, false);
    if (!job.file.is_open()) raise_os(ENOENT, part);
    const place::Written written = job.file.written();

    py::object expected = art.attr("get")("sha256");
    if (truthy(expected)) {
        py::object actual = part_digest(job, part);
        if (!actual.equal(expected)) {
            place::remove_if_holds(dir.fd, part_name, written);
            raise_runtime("Checksum mismatch for output " + raw + ": expected " + text(expected).substr(0, 12) +
                          ", got " + text(actual).substr(0, 12));
        }
    }
    if (truthy(art.attr("get")("is_directory"))) {
        // Checked again right before unpacking: the target must still lead
        // to a place inside the output directory.
        safe_target(o, raw);
        unpack_part(o.root, dir.fd, job.file.fd(), part, target, raw);
        place::remove_if_holds(dir.fd, part_name, written);
    } else {
        // Renamed inside the checked directory, while the name still holds
        // the file written: a link put at the destination is replaced itself,
        // never followed, and whatever took the partial file's name is never
        // placed.
        const int rc = place::place_in(dir.fd, part_name, written, name, o.root);
        if (rc == kEscaped) unsafe_path(raw);
        if (rc != 0) {
            errno = rc;
            PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, part.ptr(), target.ptr());
            throw py::error_already_set();
        }
    }
    PyList_SetItem(o.results.ptr(), static_cast<Py_ssize_t>(idx), target.release().ptr());
    report(o, art);
}

// The places one artifact writes, as "/"-joined components below the output
// directory: its destination, in its directory as links resolve it (the
// rename replaces a link at the destination itself), and its partial file.
// False for a destination its own job will refuse.
bool places_of(const std::string &raw, py::handle output_dir, py::handle base, std::string &dest, std::string &part) {
    py::object rel = attr("Path")(py::str(raw));
    if (!plainly_relative(raw, rel)) return false;
    py::object target = truthy(output_dir) ? path_join(output_dir, rel) : rel;
    const std::string name = text(target.attr("name"));
    if (name.empty()) return false;
    std::string prefix;
    bool ok = guard_ordinary([&] {
        py::object inside = target.attr("parent").attr("resolve")().attr("relative_to")(base);
        for (py::handle c : py::tuple(inside.attr("parts"))) prefix += text(c) + "/";
    });
    if (!ok) return false;
    dest = prefix + name;
    part = dest + ".part";
    return true;
}

// Artifacts whose places meet would overwrite each other, whichever job
// comes last: two bound for one place, one bound for another's ".part" file,
// one inside another's destination (a directory artifact and a file in it)
// or using another's file as its directory. Refused before any request.
void refuse_shared_destinations(py::list arts, py::handle output_dir) {
    py::object base = (truthy(output_dir) ? py::reinterpret_borrow<py::object>(output_dir) : attr("Path")())
                          .attr("resolve")();
    std::unordered_set<std::string> dests, parts, ancestors;
    for (py::handle art : arts) {
        if (!PyDict_CheckExact(art.ptr()) || !truthy(art.attr("get")("download_url"))) continue;
        py::object save_to = destination_of(art);
        if (save_to.is_none()) continue;
        std::string dest, part;
        if (!places_of(text(save_to), output_dir, base, dest, part)) continue;
        std::vector<std::string> above;
        for (size_t cut = dest.find('/'); cut != std::string::npos; cut = dest.find('/', cut + 1))
            above.push_back(dest.substr(0, cut));
        bool clash = dests.count(dest) || parts.count(dest) || dests.count(part) || ancestors.count(dest) ||
                     ancestors.count(part);
        for (const std::string &a : above) clash = clash || dests.count(a) || parts.count(a);
        if (clash) raise_runtime("Two output artifacts share the destination " + text(save_to));
        dests.insert(dest);
        parts.insert(part);
        ancestors.insert(above.begin(), above.end());
    }
}

py::list download_outputs(py::object job_id, py::object client, py::object output_dir, py::object on_file,
                          py::object max_workers) {
    require_exact(job_id, &PyUnicode_Type, "job_id");
    long long wanted = 0;
    if (!max_workers.is_none()) wanted = to_ll(to_int_arg(max_workers, "max_workers"));
    if (PyUnicode_CheckExact(output_dir.ptr())) output_dir = attr("Path")(output_dir);

    py::object data = call_long(client.attr("get_outputs_manifest"), py::make_tuple(job_id));
    py::object arts = data.attr("get")("artifacts", py::list());
    if (!truthy(arts)) arts = py::list();
    if (!PyList_CheckExact(arts.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(arts.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::list artifacts = py::reinterpret_borrow<py::list>(arts);
    refuse_shared_destinations(artifacts, output_dir);

    auto out = std::make_shared<Outputs>();
    Outputs &o = *out;
    o.client = client;
    o.output_dir = output_dir;
    o.on_file = on_file;
    o.root.path = fs_name((truthy(output_dir) ? output_dir : attr("Path")()).attr("resolve")());
    o.root.fd_names = fd_names();
    o.total = static_cast<long long>(py::len(artifacts));
    o.results = py::list(o.total);
    for (long long i = 0; i < o.total; ++i) PyList_SetItem(o.results.ptr(), i, py::none().release().ptr());

    if (o.total > 0) {
        // Counted among the calls the exit hook waits for (and whose
        // connections it cuts), so the workers end before the interpreter
        // joins them.
        ActiveCall active;
        const long long fanout = wanted != 0 ? wanted : setting_int("OUTPUT_DOWNLOAD_FANOUT");
        const long long workers = std::max(1LL, std::min(fanout, o.total));
        o.cancel = import_module("concurrent.futures").attr("Future")();
        py::object pool = new_pool(workers, "kestrin-download");
        py::cpp_function job(
            [out](py::object idx, py::object art) {
                ActiveCall busy;  // the workers go on after an interrupted call returns
                CancelScope scope(out->cancel);
                LiveScope live(&out->live);
                if (cancelled(out->cancel)) raise_cancelled();
                place_one(*out, to_ll(idx), art);
            },
            py::name("_one"));
        py::list futs;
        try {
            for (long long i = 0; i < o.total; ++i) futs.append(pool.attr("submit")(job, py::int_(i), artifacts[i]));
            drain(pool, futs);
        } catch (py::error_already_set &e) {
            // Ctrl-C: the workers stop at once, keeping their ".part" files;
            // one blocked in a read is woken by cutting its connection.
            if (!is_ordinary(e)) {
                guard_ordinary([&] { o.cancel.attr("set_result")(py::none()); });
                guard_ordinary([&] { cut_live_streams(o.live); });
            }
            throw;
        }
    }
    guard_ordinary([&] { call_long(client.attr("ack_outputs"), py::make_tuple(job_id)); });
    py::list placed;
    for (py::handle r : o.results) {
        if (!r.is_none()) placed.append(r);
    }
    return placed;
}

}  // namespace

void add_download_members(py::dict &ns) {
    def_method(ns, "ack_outputs", &ack_outputs, py::arg("self"), py::arg("job_id"));
    def_method(ns, "get_outputs_manifest", &get_outputs_manifest, py::arg("self"), py::arg("job_id"));
    def_method(ns, "download_artifact", &download_artifact, py::arg("self"), py::arg("get_url"));
    def_method(ns, "download_artifact_to_file", &download_artifact_to_file, py::arg("self"), py::arg("get_url"),
               py::arg("dest"), py::kw_only(), py::arg("on_progress") = py::none());
}

void init_download_outputs(py::module_ &m) {
    m.def("_extract_output_zip", &extract_output_zip, py::arg("zip_path"), py::arg("target"),
          "Unpacks the zip archive of a directory artifact into `target`, refusing unsafe entries.");
    original_extract() = new py::object(m.attr("_extract_output_zip"));
    // Where the kernel names the process's open descriptors; containment
    // below the output directory is proven from its names, or without them
    // where they cannot be read.
    m.attr("_FD_NAMES") = py::str("/proc/self/fd");
    m.def("download_outputs", &download_outputs, py::arg("job_id"), py::arg("client"), py::kw_only(),
          py::arg("output_dir") = py::none(), py::arg("on_file") = py::none(), py::arg("max_workers") = py::none(),
          "Downloads, verifies and unpacks a job's output artifacts below `output_dir`; returns their paths.");
}

}  // namespace kestrin::workspace
