// Storage failure classification, back-off with jitter, SHA-256 checksum
// texts, the upload journal's directory and reader, and the small helpers the
// rest of the transfer half shares.
#include "transfer/transfer.hpp"

#include <cctype>

#include "common/digest.hpp"
#include "common/own_file.hpp"
#include "common/shutdown.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

namespace kestrin::workspace {

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

py::object to_int_arg(py::handle v, const char *argname) {
    // An exact int comes back as the same object; any other number is converted with
    // PyNumber_Long, so True becomes 1 and 2.7 becomes 2. A str is refused by name even where
    // PyNumber_Check would not catch it.
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!PyNumber_Check(v.ptr()) || PyUnicode_Check(v.ptr())) raise_arg_type_error(argname, "int", v);
    return own(PyNumber_Long(v.ptr()));
}

long long to_ll(py::handle v) {
    int overflow = 0;
    // -1 is a valid result, so only a set Python error marks a failure. Out-of-range values
    // saturate instead of raising: 2**70 gives LLONG_MAX and -(2**70) gives LLONG_MIN.
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return r;
}

py::object call_long(py::handle callable, py::tuple args, py::dict kwargs) {
    // An empty kwargs dict is passed as null rather than as an empty mapping.
    PyObject *fn = callable.ptr(), *a = args.ptr(), *k = PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    PyObject *r = call_parked(fn, a, k);
    return own(r);
}

std::string scrub_urls_text(const std::string &text) {
    // Every "scheme://..." run loses what follows its first "?" up to the
    // next blank or quote.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t s = text.find("://", i);
        if (s == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        size_t end = s + 3;
        // Angle brackets count as stops, so a URL inside a "<...>" repr ends there and the ">"
        // survives.
        auto stop = [](char c) { return c == ' ' || c == '\'' || c == '"' || c == '\n' || c == '\t' || c == '>' || c == '<'; };
        while (end < text.size() && !stop(text[end]) && text[end] != '?') ++end;
        out.append(text, i, end - i);
        if (end < text.size() && text[end] == '?') {
            while (end < text.size() && !stop(text[end])) ++end;
        }
        i = end;
    }
    return out;
}

// Only str arguments that actually changed are replaced; all other arguments keep their original
// objects. When nothing changed, the exception is left untouched. A failure to assign args is
// cleared, so scrubbing never raises an error of its own.
void scrub_urls(py::handle exc) {
    py::object args = attr_or(exc, "args", py::none());
    if (!PyTuple_Check(args.ptr())) return;
    py::list fixed;
    bool changed = false;
    for (py::handle a : args) {
        if (PyUnicode_Check(a.ptr())) {
            std::string t = py::str(a).cast<std::string>();
            std::string s = scrub_urls_text(t);
            if (s != t) {
                fixed.append(py::str(s));
                changed = true;
                continue;
            }
        }
        fixed.append(a);
    }
    if (changed) {
        if (PyObject_SetAttrString(exc.ptr(), "args", py::tuple(fixed).ptr()) < 0) PyErr_Clear();
    }
}

namespace {

// The text is taken by value, so it can be lowercased without touching the caller's string. A URL
// with a query but neither signature marker is not treated as signed; the markers match in any
// letter case.
bool names_a_signature(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("://") != std::string::npos && text.find('?') != std::string::npos &&
           (text.find("signature=") != std::string::npos || text.find("x-amz-credential=") != std::string::npos);
}

// A logging filter for the "httpx" logger: a signed URL among a record's
// arguments loses its query; every other record passes untouched.
bool scrub_http_log_record(py::object record) {
    // Whatever happens inside, the filter returns true, so a record is never dropped; only its
    // args may be rewritten.
    guard_ordinary([&] {
        py::object args = record.attr("args");
        if (!PyTuple_Check(args.ptr())) return;
        py::list fixed;
        bool changed = false;
        for (py::handle a : args) {
            // Numbers are left as they are: "%d" must still format them.
            if (!PyLong_Check(a.ptr()) && !PyFloat_Check(a.ptr())) {
                std::string t = py::str(a).cast<std::string>();
                if (names_a_signature(t)) {
                    fixed.append(py::str(scrub_urls_text(t)));
                    changed = true;
                    continue;
                }
            }
            fixed.append(a);
        }
        // The args are stored as a tuple again, so the logging module's %-formatting still unpacks
        // them.
        if (changed) py::setattr(record, "args", py::tuple(fixed));
    });
    return true;
}

}  // namespace

void hide_presigned_queries_in_http_log() {
    // The HTTP client logs every request with its full URL at INFO; the query
    // of a presigned URL is a credential for whoever reads the logs.
    static bool installed = false;  // under the GIL
    // Because of the flag, repeated calls add only one filter to the logger.
    if (installed) return;
    installed = true;
    py::object logger = import_module("logging").attr("getLogger")("httpx");
    // The logging module accepts any callable as a filter and keeps a record when the call returns
    // a true value. The name shows up in the logger's filters list.
    logger.attr("addFilter")(py::cpp_function(&scrub_http_log_record, py::name("_scrub_presigned_queries")));
}

// Percent-encodes one path segment and keeps only the unreserved characters: letters, digits, "-",
// "_", "~" and ".". Each UTF-8 byte is encoded on its own, so "é" becomes "%C3%A9". A whole "." or
// ".." has its dots encoded as "%2E" or "%2E%2E", so it cannot act as a dot segment. A dot inside
// a longer name, as in "a.txt", stays literal.
std::string encode_segment(const std::string &raw) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    bool dots = raw == "." || raw == "..";
    for (unsigned char c : raw) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '~' || (c == '.' && !dots);
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string service_url(py::handle self, py::handle endpoint) {
    std::string ep = py::str(endpoint).cast<std::string>();
    std::string base = py::str(self.attr("api_url")).cast<std::string>();
    // The endpoint must start with exactly one "/". An endpoint such as "//host/x" or "/\\host"
    // would be read as a network path and is refused. Any backslash, space or control character
    // anywhere in it is refused as well.
    bool ok = ep.size() >= 1 && ep[0] == '/' && (ep.size() < 2 || (ep[1] != '/' && ep[1] != '\\'));
    for (char c : ep) {
        if (c == '\\' || static_cast<unsigned char>(c) < 0x21) ok = false;
    }
    std::string joined = base + ep;
    if (ok) {
        // The joined URL must name the same scheme, host and port.
        try {
            py::object url_type = attr("httpx").attr("URL");
            py::object a = url_type(py::str(base)), b = url_type(py::str(joined));
            for (const char *part : {"scheme", "host", "port"}) {
                if (!a.attr(part).equal(b.attr(part))) ok = false;
            }
        } catch (py::error_already_set &e) {
            // A joined string that httpx cannot parse counts as a rejection. Only ordinary errors
            // are turned into a rejection; any other error propagates.
            if (!is_ordinary(e)) throw;
            ok = false;
        }
    }
    if (!ok) {
        PyErr_Format(PyExc_RuntimeError, "Service named an endpoint outside its API: %R", endpoint.ptr());
        throw py::error_already_set();
    }
    return joined;
}

py::object expect_dict_or_none(py::object v) {
    // Only an exact dict is accepted; a dict subclass raises TypeError too. The "%.200s" format
    // cuts the type name to 200 characters.
    if (v.is_none() || PyDict_CheckExact(v.ptr())) return v;
    PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

bool after_failed_attempt(py::error_already_set &e, py::handle remint, py::object &url, long long attempt,
                          bool retry_runtime_errors, py::handle cancel, py::object &last_exc) {
    // Returns true when the caller should try again, possibly with url replaced. The exception is
    // scrubbed before it is kept in last_exc, so a stored or re-raised error carries no presigned
    // query.
    py::object exc = e.value();
    scrub_urls(exc);
    last_exc = exc;
    // After an interrupt nothing is tried again.
    if (cancelled(cancel)) raise_cancelled();
    // An expired URL is re-minted and retried at once, with no back-off. The attempt count is left
    // to the caller. If the re-mint call fails with an ordinary error, the transient-error check
    // below decides instead.
    if (!remint.is_none() && truthy(attr("_is_expired_url")(exc))) {
        py::object fresh;
        if (guard_ordinary([&] { fresh = call_long(remint, py::tuple()); })) {
            url = fresh;
            return true;
        }
    }
    // e.matches also accepts subclasses of RuntimeError.
    bool retry = truthy(attr("_is_transient_http")(exc)) || (retry_runtime_errors && e.matches(PyExc_RuntimeError));
    // upload_attempts() is the total number of tries. With a setting of 3, failures on attempts 0
    // and 1 sleep and retry, and a failure on attempt 2 returns false.
    if (retry && attempt < upload_attempts() - 1) {
        call_long(attr("_sleep_backoff"), py::make_tuple(attempt));
        return true;
    }
    return false;
}

// Opened without blocking, then checked: a FIFO put in the file's place
// would otherwise wait for a writer for ever.
ReadOnlyFile::ReadOnlyFile(const std::string &name)
    : fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), open_errno(0) {
    // On any failure fd stays -1 and open_errno holds the reason, which callers turn into an
    // OSError.
    if (fd < 0) {
        open_errno = errno;
        return;
    }
    struct stat st;
    // An fstat failure reports its errno, a directory reports EISDIR, and any other non-regular
    // file reports kNotRegular.
    int bad = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
    if (bad) {
        ::close(fd);
        fd = -1;
        open_errno = bad;
        return;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    // The non-blocking flag is cleared again so that later reads block normally. If F_GETFL fails,
    // the flag is left as it was.
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

py::object open_regular_for_reading(py::handle path, long long &size) {
    const std::string name = attr("os").attr("fsencode")(path).cast<std::string>();
    int fd, err = 0;
    {
        // The open and the size query run without the GIL, since either can block on slow storage.
        py::gil_scoped_release nogil;
        ReadOnlyFile file(name);
        err = file.open_errno;
        fd = file.fd;
        // Clearing file.fd stops the ReadOnlyFile destructor from closing the descriptor taken
        // here.
        file.fd = -1;  // handed over to the file object below
        struct stat st;
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0) {
                size = static_cast<long long>(st.st_size);
            } else {
                err = errno;
                ::close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) raise_object(make_oserror(err, path));
    // By default io.open closes the descriptor when the file object closes, so from here the file
    // object owns it. On failure, the descriptor is closed here instead.
    PyObject *fh = PyObject_CallMethod(import_module("io").ptr(), "open", "is", fd, "rb");
    if (!fh) {
        ::close(fd);
        throw py::error_already_set();
    }
    return own(fh);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd >= 0) ::close(fd);
}

// Reads until len bytes arrive or the file ends. Returns the count read, which is short at end of
// file (10 bytes wanted at an offset with 6 left gives 6), or -1 with err set. On EINTR the GIL is
// taken just long enough to run Python's signal handlers; if a handler raises, for example on
// Ctrl-C, the read stops there.
long long read_at(int fd, void *buf, long long len, long long off, int &err) {
    long long got = 0;
    while (got < len) {
        ssize_t r = ::pread(fd, static_cast<char *>(buf) + got, static_cast<size_t>(len - got), off + got);
        if (r < 0) {
            if (errno == EINTR) {
                py::gil_scoped_acquire gil;
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                continue;
            }
            err = errno;
            return -1;
        }
        if (r == 0) break;
        got += r;
    }
    return got;
}

// ---------------------------------------------------------------------------
// Memory budget of file bytes
// ---------------------------------------------------------------------------

namespace {
// These totals are shared by every ByteBudget: the bytes held now, and the highest total seen
// since the last reset.
std::atomic<long long> g_budget_held{0}, g_budget_peak{0};

void tally(long long delta) {
    // The peak is raised only when this thread's total is higher. A failed compare-exchange
    // reloads peak, and the loop ends once another thread has stored a value at least as high.
    long long now = g_budget_held.fetch_add(delta) + delta;
    long long peak = g_budget_peak.load();
    while (now > peak && !g_budget_peak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

// A capacity of at least 1 means a request, clamped to the capacity, can always be met once the
// budget drains.
ByteBudget::ByteBudget(long long capacity) : cap_(std::max(1LL, capacity)) {}

ByteBudget::~ByteBudget() {
    // Bytes still held at destruction are taken off the global total, so the memory stats do not
    // drift.
    if (held_) tally(-held_);
}

ByteBudget::Got ByteBudget::acquire(long long n, long long wait_ms) {
    // Requests are clamped into [0, capacity]. With a 4 MiB capacity, acquire(10 MiB) holds 4 MiB,
    // and release(10 MiB) clamps the same way to give 4 MiB back.
    n = std::min(std::max(0LL, n), cap_);
    std::unique_lock<std::mutex> lk(m_);
    // A closed budget always "fits", so waiters wake and return Got::closed.
    auto fits = [&] { return closed_ || held_ + n <= cap_; };
    if (!fits()) {
        // The waiters_ count is what contended() reports.
        ++waiters_;
        bool ok = true;
        // A negative wait_ms waits with no limit. Otherwise a timeout returns Got::later without
        // taking anything.
        if (wait_ms < 0) {
            cv_.wait(lk, fits);
        } else {
            ok = cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), fits);
        }
        --waiters_;
        if (!ok) return Got::later;
    }
    if (closed_) return Got::closed;
    held_ += n;
    tally(n);
    return Got::yes;
}

bool ByteBudget::contended() {
    std::lock_guard<std::mutex> lk(m_);
    return waiters_ > 0;
}

void ByteBudget::release(long long n) {
    n = std::min(std::max(0LL, n), cap_);
    {
        std::lock_guard<std::mutex> lk(m_);
        // Releasing more than is held only empties the budget; held_ never goes negative.
        n = std::min(n, held_);
        held_ -= n;
        tally(-n);
    }
    // All waiters are woken after the lock is dropped, since each needs a different amount.
    cv_.notify_all();
}

// After close, every acquire, whether waiting or new, returns Got::closed.
void ByteBudget::close() {
    {
        std::lock_guard<std::mutex> lk(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool acquire_interruptibly(ByteBudget &budget, long long n) {
    const py::object cancel = current_cancel();
    for (;;) {
        ByteBudget::Got got = parked_on_exit([&] {
            ByteBudget::Got g;
            // Each wait lasts 100 ms with the GIL released. Between waits the loop runs signal
            // handlers and checks the call's cancel future, so Ctrl-C is noticed within about 100
            // ms.
            Py_BEGIN_ALLOW_THREADS g = budget.acquire(n, 100);
            Py_END_ALLOW_THREADS
            return g;
        });
        if (got == ByteBudget::Got::yes) return true;
        // False only means the budget was closed; an interrupt or a cancel raises instead.
        if (got == ByteBudget::Got::closed) return false;
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        if (cancelled(cancel)) raise_cancelled();
    }
}

PartBuffer::PartBuffer(size_t n) : n_(n), p_(nullptr) {
    // mmap refuses a length of 0, so an empty buffer still maps 1 byte. The destructor unmaps with
    // the same rounded length. Anonymous pages start zeroed and go back to the system on unmap.
    void *p = ::mmap(nullptr, std::max<size_t>(1, n_), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<char *>(p);
}

PartBuffer::~PartBuffer() { ::munmap(p_, std::max<size_t>(1, n_)); }

namespace {
py::object &part_buffer_type() {
    // The slot is heap-allocated and never freed. It stays empty until register_part_buffer fills
    // it, so new_part_buffer only works after registration.
    static py::object *t = new py::object();
    return *t;
}
}  // namespace

py::object new_part_buffer(long long n) {
    return part_buffer_type()(py::int_(n));
}

PartBuffer *as_part_buffer(py::handle o) {
    // Only the exact registered type matches; a null handle or a subclass gives nullptr.
    if (!o || Py_TYPE(o.ptr()) != reinterpret_cast<PyTypeObject *>(part_buffer_type().ptr())) return nullptr;
    return &o.cast<PartBuffer &>();
}

void register_part_buffer(py::module_ &m) {
    py::class_<PartBuffer> cls(m, "_PartBuffer", py::buffer_protocol());
    cls.def(py::init([](long long n) {
           if (n < 0) throw py::value_error("negative size");
           return new PartBuffer(static_cast<size_t>(n));
       }))
        .def("__len__", [](const PartBuffer &b) { return b.size(); })
        .def_buffer([](PartBuffer &b) {
            // The buffer is exported as read-only, one-dimensional unsigned bytes. Python
            // consumers such as memoryview can read the part but not write it; C++ writes through
            // data().
            return py::buffer_info(b.data(), 1, py::format_descriptor<unsigned char>::format(), 1,
                                   {static_cast<py::ssize_t>(b.size())}, {static_cast<py::ssize_t>(1)},
                                   /*readonly=*/true);
        });
    part_buffer_type() = cls;
}

FileIdentity identity_of(const struct stat &st) {
    FileIdentity id;
    id.dev = static_cast<unsigned long long>(st.st_dev);
    id.ino = static_cast<unsigned long long>(st.st_ino);
    id.size = static_cast<long long>(st.st_size);
    // Times are whole nanoseconds. For example, tv_sec 2 with tv_nsec 5 gives 2000000005.
    id.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return id;
}

// Returns 0 and fills out, or returns the fstat errno and leaves out unchanged.
int identity_of(int fd, FileIdentity &out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    out = identity_of(st);
    return 0;
}

int hash_region(int fd, long long offset, long long length, digest::Sha256 &hash, ByteBudget *budget) {
    // Returns 0 or an errno value. A length of 0 or less hashes nothing and succeeds.
    if (offset < 0) return EINVAL;
    if (length <= 0) return 0;
    // At most 8 MiB of the file held at a time; within a budget, 1 MiB blocks,
    // so several regions hashed at once leave most of it to the part buffers.
    const long long block = std::min(length, budget ? std::min(1LL << 20, budget->capacity()) : 8LL << 20);
    // Mapped for this call and unmapped after it, as a part buffer is: the
    // hashing threads are short-lived, and a block from their malloc arenas
    // would stay resident past the budget that counted it.
    std::optional<PartBuffer> buf;
    try {
        buf.emplace(static_cast<size_t>(block));
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    int err = 0;
    for (long long pos = offset, remaining = length; remaining > 0;) {
        const long long want = std::min(remaining, block);
        // Anything but Got::yes, such as a closed budget, ends the hashing with ECANCELED.
        if (budget && budget->acquire(want) != ByteBudget::Got::yes) return ECANCELED;
        long long got = read_at(fd, buf->data(), want, pos, err);
        if (got > 0) hash.update(buf->data(), static_cast<size_t>(got));
        if (budget) budget->release(want);
        // Reaching end of file early ends the loop with err still 0, so the digest covers only the
        // bytes that exist. A read error breaks out with err set.
        if (got <= 0) break;
        remaining -= got;
        pos += got;
    }
    return err;
}

// On success b64 holds the base64 of the 32-byte digest, which is 44 characters. On error it is
// left untouched.
int region_checksum(int fd, long long offset, long long length, ByteBudget *budget, std::string &b64) {
    digest::Sha256 h;
    if (int err = hash_region(fd, offset, length, h, budget)) return err;
    auto d = h.digest();
    b64 = digest::to_base64(d.data(), d.size());
    return 0;
}

// ---------------------------------------------------------------------------
// Connections cut at exit
// ---------------------------------------------------------------------------

void shut_down_socket(py::handle sock) {
    if (sock.is_none()) return;
    guard_ordinary([&] {
        py::object socket_mod = import_module("socket");
        // The unbound socket.socket.shutdown is called with SHUT_RDWR. Any thread blocked reading
        // or writing on that connection then sees it end.
        socket_mod.attr("socket").attr("shutdown")(sock, socket_mod.attr("SHUT_RDWR"));
    });
}

// These are the HTTP stack's internals, read defensively: where they differ,
// nothing happens.
void cut_busy_connections(py::handle client) {
    guard_ordinary([&] {
        py::object pool = attr_or(attr_or(client, "_transport", py::none()), "_pool", py::none());
        if (pool.is_none()) return;
        // The connections are copied into a new list, so changes to the pool during the loop do
        // not affect it. Idle connections are skipped, and only busy ones have their sockets shut.
        for (py::handle conn : new_list(pool.attr("connections"))) {
            guard_ordinary([&] {
                if (truthy(conn.attr("is_idle")())) return;
                py::object stream = attr_or(attr_or(conn, "_connection", py::none()), "_network_stream", py::none());
                if (!stream.is_none()) shut_down_socket(stream.attr("get_extra_info")("socket"));
            });
        }
    });
}

namespace {

// id -> [storage client, requests in progress]; under the GIL.
py::dict &clients_in_use() {
    // Each key is the client's address. The entry keeps a reference to the client, which keeps it
    // alive, so the address cannot be reused while the entry exists.
    static auto *d = new py::dict();  // never freed: read by the exit hook
    return *d;
}

}  // namespace

StorageInUse::StorageInUse(py::handle client) {
    // Nested or concurrent uses of the same client share one entry and increase its count.
    key_ = py::int_(reinterpret_cast<uintptr_t>(client.ptr()));
    py::dict &d = clients_in_use();
    if (d.contains(key_)) {
        py::list entry = d[key_];
        entry[1] = py::int_(to_ll(entry[1]) + 1);
    } else {
        py::list entry;
        entry.append(client);
        entry.append(py::int_(1));
        d[key_] = entry;
    }
}

StorageInUse::~StorageInUse() {
    PyObject *type, *value, *tb;
    // The pending Python error is saved and then restored, so this destructor can run while an
    // exception propagates without replacing it.
    PyErr_Fetch(&type, &value, &tb);
    guard_ordinary([&] {
        py::dict &d = clients_in_use();
        if (!d.contains(key_)) return;
        py::list entry = d[key_];
        long long left = to_ll(entry[1]) - 1;
        // The entry is removed when its count reaches 0, so only clients with requests in progress
        // stay listed.
        if (left > 0)
            entry[1] = py::int_(left);
        else
            PyDict_DelItem(d.ptr(), key_.ptr());
    });
    PyErr_Restore(type, value, tb);
}

void cut_storage_in_use() {
    // Iterates over a copy, since destructors may remove entries while connections are being cut.
    // Element 0 of each entry is the client.
    for (auto item : py::dict(clients_in_use())) cut_busy_connections(item.second[py::int_(0)]);
}

bool is_digest_mismatch(py::handle exc) {
    py::object response = attr_or(exc, "response", py::none());
    if (response.is_none()) return false;
    py::object status = attr_or(response, "status_code", py::none());
    // Only a 400 reply is examined. Its body is lowercased; a body that cannot be read, or that is
    // not a str, stays empty and gives false.
    if (status.is_none() || !status.equal(py::int_(400))) return false;
    std::string body;
    guard_ordinary([&] {
        py::object t = response.attr("text");
        if (PyUnicode_Check(t.ptr())) body = t.attr("lower")().cast<std::string>();
    });
    static const char *const markers[] = {
        "baddigest", "xamzcontentsha256mismatch", "invaliddigest", "checksum mismatch", "checksummismatch",
        "did not match the calculated checksum", "checksum you specified did not match",
        "checksum doesn't match", "checksum does not match", "digest mismatch", "digest does not match"};
    for (const char *m : markers) {
        if (body.find(m) != std::string::npos) return true;
    }
    return false;
}

void raise_changed_file(py::handle path, py::handle context) {
    std::string msg = "Local file " + py::str(path).cast<std::string>() + " changed during upload";
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    py::error_already_set e;
    // The given exception is attached as the new error's context when one is passed.
    if (!context.is_none()) set_context(e, context);
    throw e;
}

bool interpreter_exiting() {
    if (cancelled(py::none()) || interpreter_finalizing()) return true;
    // The standard library's exit hook for thread pools sets this flag before
    // it joins their threads; every submit fails from then on.
    PyObject *mod = PyImport_GetModule(py::str("concurrent.futures.thread").ptr());
    if (!mod) {
        if (PyErr_Occurred()) PyErr_Clear();
        return false;
    }
    py::object thread_mod = own(mod);
    return truthy(attr_or(thread_mod, "_shutdown", py::bool_(false)));
}

py::object *&original_region_b64() {
    // Set by init_transfer_helpers and null until then. It is returned by reference so that the
    // setter can assign it.
    static py::object *fn = nullptr;  // never freed: kept for the life of the interpreter
    return fn;
}

// The setting counts total attempts, with a floor of 1, so a setting of 0 or less still allows one
// try.
long long upload_attempts() { return std::max<long long>(1, setting_int("UPLOAD_MAX_RETRIES")); }

void raise_object(py::handle exc) {
    // The given instance is raised with its own type, so its attributes and message survive.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

namespace {

// ---------------------------------------------------------------------------
// Classification
// ---------------------------------------------------------------------------

void require_exception(py::handle exc) {
    int is = PyObject_IsInstance(exc.ptr(), PyExc_Exception);
    // PyObject_IsInstance returns -1 on error, and that error is passed on.
    if (is < 0) throw py::error_already_set();
    if (!is) raise_arg_type_error("exc", "Exception", exc);
}

py::object response_of(py::handle exc) { return attr_or(exc, "response", py::none()); }

py::object status_of(py::handle response) {
    if (response.is_none()) return py::none();
    return attr_or(response, "status_code", py::none());
}

bool status_is(py::handle status, long code) {
    return !status.is_none() && py::reinterpret_borrow<py::object>(status).equal(py::int_(code));
}

bool is_transient_http(py::object exc) {
    require_exception(exc);
    py::object status = status_of(response_of(exc));
    // With no HTTP status, only httpx transport errors and timeouts count as transient.
    if (status.is_none()) {
        py::object httpx = attr("httpx");
        for (const char *cls : {"TransportError", "TimeoutException"}) {
            int is = PyObject_IsInstance(exc.ptr(), httpx.attr(cls).ptr());
            if (is < 0) throw py::error_already_set();
            if (is) return true;
        }
        return false;
    }
    if (status_is(status, 408) || status_is(status, 429)) return true;
    // For example, 408, 429 and 503 are transient, while 404 and 600 are not.
    return py::int_(500) <= status && status < py::int_(600);
}

bool is_expired_url(py::object exc) {
    require_exception(exc);
    py::object response = response_of(exc);
    py::object status = status_of(response);
    bool is400 = status_is(status, 400);
    // Only 400 and 403 replies are considered. A 403 needs one of the module's _URL_EXPIRY_MARKERS
    // in its lowercased body. A 400 counts as expired even without a marker.
    if (!is400 && !status_is(status, 403)) return false;
    py::object body = py::str("");
    guard_ordinary([&] {
        py::object text = response.attr("text");
        if (!text.is_none() && truthy(text)) body = text.attr("lower")();
    });
    for (py::handle marker : attr("_URL_EXPIRY_MARKERS")) {
        // A marker that is not a str makes the containment test raise, and that error is passed
        // on.
        if (PySequence_Contains(body.ptr(), marker.ptr()) == 1) return true;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return is400;
}

bool is_no_such_upload(py::object exc) {
    require_exception(exc);
    // Either a 404 status or "nosuchupload" anywhere in the lowercased message counts.
    if (status_is(status_of(response_of(exc)), 404)) return true;
    py::object text = py::str(exc).attr("lower")();
    return PySequence_Contains(text.ptr(), py::str("nosuchupload").ptr()) == 1;
}

void sleep_backoff(py::object attempt) {
    py::object n = to_int_arg(attempt, "attempt");
    py::object random = import_module("random");
    py::object time = import_module("time");
    // The arithmetic uses Python numbers, so a large attempt cannot overflow a C integer.
    py::object power = own(PyNumber_Power(py::int_(2).ptr(), n.ptr(), Py_None));
    py::object base = own(PyNumber_Multiply(py::float_(0.5).ptr(), power.ptr()));
    if (py::float_(30.0) < base) base = py::float_(30.0);
    double b = base.cast<double>();
    double u = random.attr("random")().cast<double>();
    // The base is 0.5·2^attempt, capped at 30 s, and the wait is drawn uniformly between half the
    // base and the full base. Attempt 3 gives a base of 4, so the wait is 2 to 4 s. Attempt 6
    // gives 32, capped to 30, so the wait is 15 to 30 s.
    const double wait = b * 0.5 + u * b * 0.5;
    // Inside a call's workers the wait also ends on Ctrl-C (the call's cancel
    // future) or at interpreter exit, instead of sleeping it out.
    py::object cancel = current_cancel();
    if (!cancel.is_none()) {
        py::list stops;
        stops.append(cancel);
        py::object at_exit = exit_future();
        if (!at_exit.is_none()) stops.append(at_exit);
        py::dict kw;
        kw["timeout"] = wait;
        kw["return_when"] = "FIRST_COMPLETED";
        // wait returns as soon as either future completes or the timeout passes. Its result is
        // ignored, and the caller checks cancellation afterwards.
        call_long(import_module("concurrent.futures").attr("wait"), py::make_tuple(stops), kw);
        return;
    }
    call_long(time.attr("sleep"), py::make_tuple(wait));
}

// Returns -1 for any character that is not a hex digit, in either letter case.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

py::object sha256_to_checksum_b64(py::object sha256_hex) {
    require_exact(sha256_hex, &PyUnicode_Type, "sha256_hex");
    Py_ssize_t n = PyUnicode_GET_LENGTH(sha256_hex.ptr());
    // Anything other than 64 ASCII characters of hex gives None rather than an error.
    if (n != 64 || !PyUnicode_IS_ASCII(sha256_hex.ptr())) return py::none();
    const char *s = PyUnicode_AsUTF8(sha256_hex.ptr());
    unsigned char raw[32];
    for (int i = 0; i < 32; ++i) {
        int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return py::none();
        // For example, "ab" gives 10·16+11 = 171. The 32 bytes become a 44-character base64
        // string.
        raw[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return py::str(digest::to_base64(raw, 32));
}

py::str sha256_region_b64(py::object path, py::object offset_arg, py::object length_arg) {
    // Offset and length saturate rather than overflow, so a huge length simply reads to end of
    // file.
    long long offset = to_ll(to_int_arg(offset_arg, "offset"));
    long long length = to_ll(to_int_arg(length_arg, "length"));
    std::string name = attr("os").attr("fsencode")(path).cast<std::string>();
    std::string b64;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        ReadOnlyFile file(name);
        // The checksum is computed without a budget and without the GIL. A FIFO, directory or
        // other non-regular path fails with the errno set by ReadOnlyFile.
        err = file.fd < 0 ? file.open_errno : region_checksum(file.fd, offset, length, nullptr, b64);
    }
    if (err) raise_object(make_oserror(err, path));
    return py::str(b64);
}

// ---------------------------------------------------------------------------
// Journal directory and reader
// ---------------------------------------------------------------------------

py::object upload_journal_dir() { return cache_subdir("uploads"); }

bool is_record(py::handle v) {
    // Any dict, including a subclass, counts as a record if it has a "part" key.
    return PyDict_Check(v.ptr()) && PyDict_Contains(v.ptr(), py::str("part").ptr()) == 1;
}

// Returns a (header, records) pair. An empty, unreadable or non-UTF-8 journal gives (None, []).
py::tuple read_journal_state(py::object journal) {
    py::object json = import_module("json");
    // Only a journal of our own is read: a regular file of one link, opened
    // without following a link or waiting for a FIFO's writer. Anything else
    // at its name is no journal.
    std::string name, raw;
    bool ok = guard_ordinary([&] { name = attr("os").attr("fsencode")(journal).cast<std::string>(); });
    if (ok) {
        py::gil_scoped_release nogil;
        ok = own_file::read_single_link(name, raw);
    }
    py::object text;
    ok = ok && guard_ordinary([&] {
        text = own(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict")).attr("strip")();
    });
    if (!ok || !truthy(text)) return py::make_tuple(py::none(), py::list());
    // The older single-document form, and a header-only journal.
    py::object doc;
    bool whole = guard_ordinary([&] { doc = json.attr("loads")(text); });
    // A single JSON object gives that object as the header, with a copy of its "completed" list,
    // or [] when that list is missing or empty.
    if (whole && PyDict_Check(doc.ptr())) {
        py::object recs;
        bool listed = guard_ordinary([&] {
            py::object completed = doc.attr("get")("completed");
            recs = truthy(completed) ? new_list(completed) : py::list();
        });
        if (listed) return py::make_tuple(doc, recs);
    }
    py::object header = py::none();
    py::list recs;
    // Otherwise the journal is read as JSON lines. Lines that fail to parse are skipped, such as a
    // last line cut short. For example, '{"v":1}\n{"part":1}\n{"part":2' gives ({"v":1},
    // [{"part":1}]).
    for (py::handle line_h : text.attr("splitlines")()) {
        py::object line = line_h.attr("strip")();
        if (!truthy(line)) continue;
        py::object v;
        if (!guard_ordinary([&] { v = json.attr("loads")(line); })) continue;
        // The first line that parses to a value other than null becomes the header, and a non-dict
        // header raises TypeError. Later lines count only when is_record accepts them.
        if (header.is_none()) {
            if (v.is_none()) continue;
            header = expect_dict_or_none(v);
            continue;
        }
        if (is_record(v)) recs.append(v);
    }
    return py::make_tuple(header, recs);
}

}  // namespace

void init_transfer_helpers(py::module_ &m) {
    m.def("_is_transient_http", &is_transient_http, py::arg("exc"));
    m.def("_is_expired_url", &is_expired_url, py::arg("exc"));
    m.def("_is_no_such_upload", &is_no_such_upload, py::arg("exc"));
    m.def("_sleep_backoff", &sleep_backoff, py::arg("attempt"));
    m.def("_sha256_to_checksum_b64", &sha256_to_checksum_b64, py::arg("sha256_hex"));
    m.def("_sha256_region_b64", &sha256_region_b64, py::arg("path"), py::arg("offset"), py::arg("length"));
    // The stored object is the function exactly as registered here, so later replacement of the
    // module attribute does not change it.
    original_region_b64() = new py::object(m.attr("_sha256_region_b64"));
    m.def("_upload_journal_dir", &upload_journal_dir);
    m.def(
        "_upload_memory_stats",
        [](bool reset) {
            py::dict d;
            d["held"] = py::int_(g_budget_held.load());
            d["peak"] = py::int_(g_budget_peak.load());
            // After a reset, the peak starts again from the bytes held at that moment.
            if (reset) g_budget_peak.store(g_budget_held.load());
            return d;
        },
        py::kw_only(), py::arg("reset") = false,
        "Bytes of file data the uploads hold in memory now and at most since the last reset.");
    m.def("_read_journal_state", &read_journal_state, py::arg("journal"));
}

}  // namespace kestrin::workspace
