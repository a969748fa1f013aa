// File hashing with the per-project hash cache: unchanged files (same size,
// times and inode) are taken from the cache; the others are hashed on a
// worker pool with the GIL released.
#include "manifest/bulk.hpp"
#include "manifest/cachefile.hpp"
#include "manifest/ignore.hpp"
#include "manifest/resolve.hpp"
#include "common/digest.hpp"
#include "common/own_file.hpp"
#include "manifest/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace kestrin::workspace {

namespace {

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

py::object fspath(py::handle p) {
    PyObject *r = PyOS_FSPath(p.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

std::string fs_bytes(py::handle path_like) {
    py::object p = fspath(path_like);
    if (PyBytes_Check(p.ptr())) return std::string(PyBytes_AS_STRING(p.ptr()), PyBytes_GET_SIZE(p.ptr()));
    PyObject *b = PyUnicode_EncodeFSDefault(p.ptr());
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}

py::object int_of(long long v) { return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v)); }
py::object uint_of(unsigned long long v) { return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(v)); }

struct Keys {
    py::str size{"size"}, mtime_ns{"mtime_ns"}, ctime_ns{"ctime_ns"}, inode{"inode"}, sha256{"sha256"};
    py::str relpath{"relpath"}, mode{"mode"}, local_path{"local_path"}, to{"to"}, from_pool{"from_pool"};
};

Keys &keys() {
    static Keys *k = new Keys();
    return *k;
}

// ---------------------------------------------------------------------------
// Digest of one file
// ---------------------------------------------------------------------------

struct Digest {
    int err = 0;  // errno of the failure (kNotRegular: not a regular file), 0 on success
    bool stopped = false;  // given up at the caller's request
    std::string hex;
    long long size = 0;
};

const long long kMaxBlock = 64LL << 20;
// Bytes read between two questions to the caller whether to go on.
const long long kStopCheckBytes = 4LL << 20;

// Reads `path` to its end in blocks of `chunk` bytes (a block never needs to
// be larger than 64 MiB: the digest does not depend on the block size).
// Only a regular file is read: the file is opened without blocking (a FIFO
// would otherwise wait for a writer for ever) and checked before reading.
// `stop` is asked after an interrupted system call and every few megabytes
// whether to give up, so that Ctrl-C ends even a long read.
template <class Stop>
Digest digest_file(const std::string &path, long long chunk, std::vector<char> &buf, Stop &&stop) {
    Digest out;
    int fd;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) < 0 && errno == EINTR) {
        if (stop()) {
            out.err = EINTR;
            out.stopped = true;
            return out;
        }
    }
    if (fd < 0) {
        out.err = errno;
        return out;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        out.err = errno;
        ::close(fd);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        out.err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
        return out;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    kestrin::digest::Sha256 h;
    if (chunk != 0) {
        const size_t block = static_cast<size_t>((chunk < 0 || chunk > kMaxBlock) ? kMaxBlock : chunk);
        if (buf.size() < block) buf.resize(block);
        long long since_check = 0;
        while (true) {
            ssize_t n = ::read(fd, buf.data(), block);
            if (n < 0) {
                const int e = errno;
                if (e == EINTR && !stop()) continue;
                out.stopped = e == EINTR;
                out.err = e;
                ::close(fd);
                return out;
            }
            if (n == 0) break;
            h.update(buf.data(), static_cast<size_t>(n));
            out.size += n;
            since_check += n;
            if (since_check >= kStopCheckBytes) {
                since_check = 0;
                if (stop()) {
                    out.err = EINTR;
                    out.stopped = true;
                    ::close(fd);
                    return out;
                }
            }
        }
    }
    ::close(fd);
    out.hex = h.hexdigest();
    return out;
}

// ---------------------------------------------------------------------------
// Cache directory, cache file, loading, signature and hit test
// ---------------------------------------------------------------------------

// The hash-cache directory, created unless `create` is false.
py::object hash_cache_dir_impl(bool create) { return cache_subdir("hashcache", create); }

py::object hash_cache_dir() { return hash_cache_dir_impl(true); }

py::object cache_file_name(py::object root) {
    std::string key;
    if (root.is_none()) {
        key = "__noroot__";
    } else {
        py::object text = py::str(state().path_type(root).attr("resolve")());
        py::object raw = text.attr("encode")("utf-8", "surrogatepass");
        key.assign(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()));
    }
    return py::str(kestrin::digest::sha256_hex(key).substr(0, 16) + ".json");
}

py::object hash_cache_path(py::object root) {
    py::object name = cache_file_name(root);
    py::object dir;
    {
        GcAllow allow(!is_original("_hash_cache_dir", state().orig_hash_cache_dir));
        dir = attr("_hash_cache_dir")();
    }
    PyObject *j = PyNumber_TrueDivide(dir.ptr(), name.ptr());
    if (!j) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(j);
}

py::object load_hash_cache(py::object path) {
    if (!setting_true("HASH_CACHE_ENABLED")) return py::dict();
    py::object entries = py::dict();
    guard_ordinary([&] {
        py::object json = import_module("json");
        py::object f = py::module_::import("builtins").attr("open")(path);
        py::object text;
        try {
            text = f.attr("read")();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        py::object data = json.attr("loads")(text);
        if (!PyDict_Check(data.ptr())) return;
        py::str entries_key("entries");
        PyObject *e = PyDict_GetItemWithError(data.ptr(), entries_key.ptr());
        if (!e) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        if (PyDict_Check(e)) entries = py::reinterpret_borrow<py::object>(e);
    });
    return entries;
}

// Integer value of st.<name>, 0 when missing or false.
py::object stat_field(py::handle st, const char *name) {
    PyObject *v = PyObject_GetAttrString(st.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return int_of(0);
    }
    py::object val = py::reinterpret_steal<py::object>(v);
    if (!truthy(val)) return int_of(0);
    PyObject *n = PyNumber_Long(val.ptr());
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

py::object stat_signature(py::object st) {
    py::object mtime, ctime, inode, size;
    bool ok = guard_ordinary([&] {
        mtime = stat_field(st, "st_mtime_ns");
        ctime = stat_field(st, "st_ctime_ns");
        inode = stat_field(st, "st_ino");
        PyObject *n = PyNumber_Long(st.attr("st_size").ptr());
        if (!n) throw py::error_already_set();
        size = py::reinterpret_steal<py::object>(n);
    });
    if (!ok) return py::none();
    if (!truthy(mtime) || !truthy(inode)) return py::none();
    py::dict sig;
    Keys &k = keys();
    sig[k.size] = size;
    sig[k.mtime_ns] = mtime;
    sig[k.ctime_ns] = ctime;
    sig[k.inode] = inode;
    return sig;
}

// A digest read back from the cache later names files: only the exact form
// (64 lower-case hexadecimal digits) is trusted.
bool is_hex_digest(PyObject *s) {
    if (!PyUnicode_Check(s) || PyUnicode_GET_LENGTH(s) != 64) return false;
    for (Py_ssize_t i = 0; i < 64; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

PyObject *record_get(PyObject *rec, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(rec, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? v : Py_None;
}

py::object hash_cache_hit(py::object cached, py::object sig) {
    if (cached.is_none() || !truthy(cached) || sig.is_none() || !truthy(sig)) return py::none();
    if (!PyDict_Check(cached.ptr())) return py::none();
    Keys &k = keys();
    PyObject *sha = record_get(cached.ptr(), k.sha256.ptr());
    if (!truthy(sha) || !is_hex_digest(sha)) return py::none();
    for (py::str *name : {&k.size, &k.mtime_ns, &k.ctime_ns, &k.inode}) {
        PyObject *have = record_get(cached.ptr(), name->ptr());
        py::object want = sig.attr("get")(*name);
        int ne = PyObject_RichCompareBool(have, want.ptr(), Py_NE);
        if (ne < 0) throw py::error_already_set();
        if (ne) return py::none();
    }
    return py::str(sha);
}

// ---------------------------------------------------------------------------
// _sha256_file
// ---------------------------------------------------------------------------

// On the calling thread an interrupted system call, and every few megabytes
// read, give pending signal handlers (Ctrl-C) their turn; their error ends
// the digest.
struct MainThreadStop {
    bool operator()() const {
        py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() < 0;
    }
};

py::tuple sha256_file(py::object path) {
    py::object name = fspath(path);
    std::string bytes = fs_bytes(name);
    long long chunk = setting_int("CHUNK_SIZE");
    std::vector<char> buf;
    Digest d;
    bool interrupted = false;
    {
        py::gil_scoped_release nogil;
        d = digest_file(bytes, chunk, buf, [&] { return interrupted = MainThreadStop()(); });
    }
    if (interrupted) throw py::error_already_set();
    if (d.err) {
        py::object err = make_oserror(d.err, name);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
    return py::make_tuple(py::str(d.hex), int_of(d.size));
}

// ---------------------------------------------------------------------------
// _resolve_manifest_files
// ---------------------------------------------------------------------------

using Pending = PendingFile;

py::object new_record(py::handle sig, py::handle digest) {
    Keys &k = keys();
    py::dict rec;
    for (py::str *name : {&k.size, &k.mtime_ns, &k.ctime_ns, &k.inode}) rec[*name] = sig[*name];
    rec[k.sha256] = digest;
    return rec;
}

py::object signature_of(const struct stat &st) {
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    const long long ctime = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    if (mtime == 0 || st.st_ino == 0) return py::none();
    Keys &k = keys();
    py::dict sig;
    sig[k.size] = int_of(static_cast<long long>(st.st_size));
    sig[k.mtime_ns] = int_of(mtime);
    sig[k.ctime_ns] = int_of(ctime);
    sig[k.inode] = uint_of(static_cast<unsigned long long>(st.st_ino));
    return sig;
}

// The hit test on a stat result without building the signature mapping.
PyObject *fast_hit(PyObject *rec, const struct stat &st) {
    if (!rec || rec == Py_None || !PyDict_Check(rec) || PyDict_GET_SIZE(rec) == 0) return nullptr;
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    const long long ctime = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    if (mtime == 0 || st.st_ino == 0) return nullptr;
    Keys &k = keys();
    PyObject *sha = record_get(rec, k.sha256.ptr());
    if (!is_hex_digest(sha)) return nullptr;
    auto same = [&](py::str &name, py::object want) {
        PyObject *have = record_get(rec, name.ptr());
        if (PyLong_CheckExact(have) && PyLong_CheckExact(want.ptr())) {
            return PyObject_RichCompareBool(have, want.ptr(), Py_EQ) == 1;
        }
        int eq = PyObject_RichCompareBool(have, want.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        return eq == 1;
    };
    if (!same(k.size, int_of(static_cast<long long>(st.st_size)))) return nullptr;
    if (!same(k.mtime_ns, int_of(mtime))) return nullptr;
    if (!same(k.ctime_ns, int_of(ctime))) return nullptr;
    if (!same(k.inode, uint_of(static_cast<unsigned long long>(st.st_ino)))) return nullptr;
    return sha;
}

py::object make_manifest_file(py::handle cls, const Pending &p, py::handle digest, py::handle size, py::handle mode) {
    Keys &k = keys();
    if (cls.ptr() == state().orig_manifest_file.ptr()) {
        // The module's own dataclass: its generated __init__ only assigns the
        // fields in order, which is done here without the keyword round trip.
        PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(cls.ptr());
        // Made as object.__new__ makes it, so its fields live in the
        // instance's own storage where the interpreter keeps them inline.
        static PyObject *no_args = PyTuple_New(0);
        PyObject *obj = PyBaseObject_Type.tp_new(tp, no_args, nullptr);
        if (!obj) throw py::error_already_set();
        py::object self = py::reinterpret_steal<py::object>(obj);
        const std::pair<py::str *, PyObject *> fields[] = {
            {&k.relpath, p.relpath.ptr()}, {&k.sha256, digest.ptr()},  {&k.size, size.ptr()},
            {&k.mode, mode.ptr()},         {&k.local_path, p.local.ptr()}, {&k.to, p.to.ptr()},
            {&k.from_pool, Py_False}};
        for (auto &f : fields) {
            if (PyObject_GenericSetAttr(obj, f.first->ptr(), f.second) < 0) throw py::error_already_set();
        }
        return self;
    }
    py::dict kw;
    kw[k.relpath] = p.relpath;
    kw[k.sha256] = digest;
    kw[k.size] = size;
    kw[k.mode] = mode;
    kw[k.local_path] = p.local;
    kw[k.to] = p.to;
    PyObject *r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// On a hit the new record equals the loaded one; the loaded object is kept
// when it has exactly the record's members, in order, as integers and text.
bool reusable_record(PyObject *rec) {
    if (!PyDict_CheckExact(rec) || PyDict_GET_SIZE(rec) != 5) return false;
    Keys &k = keys();
    PyObject *names[5] = {k.size.ptr(), k.mtime_ns.ptr(), k.ctime_ns.ptr(), k.inode.ptr(), k.sha256.ptr()};
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(rec, &pos, &key, &value)) {
        if (i >= 5 || !PyUnicode_CheckExact(key) || PyUnicode_Compare(key, names[i]) != 0) return false;
        if (i < 4 ? !PyLong_CheckExact(value) : !PyUnicode_CheckExact(value)) return false;
        ++i;
    }
    return i == 5;
}

void warn_unreadable(py::handle local, py::handle error) {
    log("warning", "Skipping unreadable %s: %s", local, error);
}

// Writes the cache file through a temporary file in the same directory and
// a rename, so a reader never sees a half-written file.
void write_atomically(const std::string &path, const std::string &data) { own_file::replace_with(path, data); }

// The whole cache file, or false when it cannot be read or is not a file
// of our own (a link, a FIFO, a second name of another file): the cache is
// then rebuilt, which costs only the hashing.
bool read_file(const std::string &path, std::string &out) { return own_file::read_single_link(path, out); }

// The key as a JSON string literal, as json.dumps writes it; printable
// ASCII without quotes or backslashes (nearly every path) is copied as is.
void json_key(PyObject *key, std::string &out, cp_string &scratch) {
    out.clear();
    if (PyUnicode_IS_ASCII(key)) {
        const char *data = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(key));
        const size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
        bool plain = true;
        for (size_t i = 0; i < len && plain; ++i) {
            const char c = data[i];
            plain = c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
        }
        if (plain) {
            out.reserve(len + 2);
            out += '"';
            out.append(data, len);
            out += '"';
            return;
        }
    }
    scratch.clear();
    append_codepoints(scratch, key);
    append_json_string(out, scratch);
}

long long mtime_of(const struct stat &st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}
long long ctime_of(const struct stat &st) {
    return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

// The hit test on a record read natively.
bool native_hit(const CacheRecord &r, const struct stat &st) {
    const long long mtime = mtime_of(st);
    if (mtime == 0 || st.st_ino == 0 || !r.digest_ok) return false;
    return r.size == static_cast<long long>(st.st_size) && r.mtime_ns == mtime && r.ctime_ns == ctime_of(st) &&
           r.inode == static_cast<unsigned long long>(st.st_ino);
}

// Fresh cache entries kept natively: a key stored twice keeps its first
// place and its last value, as in a dict. Keys view into the pending
// entries, which outlive the list.
struct FreshEntries {
    std::vector<std::pair<std::string_view, CacheRecord>> list;
    KeyIndex index;
    explicit FreshEntries(size_t n) : index(n) { list.reserve(n); }
    void put(const std::string &key, const struct stat &st, const char *sha) {
        if (mtime_of(st) == 0 || st.st_ino == 0) return;  // no signature: never cached
        CacheRecord r;
        r.size = static_cast<long long>(st.st_size);
        r.mtime_ns = mtime_of(st);
        r.ctime_ns = ctime_of(st);
        r.inode = static_cast<unsigned long long>(st.st_ino);
        r.digest_ok = true;
        std::memcpy(r.sha256, sha, 64);
        const uint32_t at = index.find_or_insert(key, static_cast<uint32_t>(list.size()));
        if (at < list.size()) {
            list[at].second = r;
        } else {
            list.emplace_back(key, r);
        }
    }
};

// Marks the cache file as written when it still holds exactly `data`, the
// bytes this build read from it and would write again. Another builder may
// have replaced it meanwhile; its file is then left alone (the caller writes
// a new one), since overwriting it in place could let a reader that is part
// way through it see a mixture of the two that parses as a valid cache.
bool rewrite_in_place(const std::string &path, const std::string &data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == data.size();
    std::vector<char> buf(same ? std::min<size_t>(data.size() + 1, 1 << 20) : 0);
    size_t off = 0;
    while (same) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
        if (n < 0) {
            if (errno == EINTR) continue;
            same = false;
            break;
        }
        if (n == 0) break;
        same = off + static_cast<size_t>(n) <= data.size() &&
               std::memcmp(buf.data(), data.data() + off, static_cast<size_t>(n)) == 0;
        off += static_cast<size_t>(n);
    }
    same = same && off == data.size() && ::futimens(fd, nullptr) == 0;
    ::close(fd);
    return same;
}

}  // namespace

void LoadedCache::load(const std::string &file) {
    path = file;
    readable = read_file(path, text);
    parsed = readable && parse_cache_text(text, list);
    if (!parsed) list.clear();
}

CachePrefetch::~CachePrefetch() {
    if (thread_.joinable()) {
        py::gil_scoped_release nogil;
        thread_.join();
    }
}

void CachePrefetch::start(py::handle root) {
    State &s = state();
    if (!is_original("_hash_cache_path", s.orig_hash_cache_path) ||
        !is_original("_hash_cache_dir", s.orig_hash_cache_dir) ||
        !is_original("_load_hash_cache", s.orig_load_hash_cache) || !setting_true("HASH_CACHE_ENABLED")) {
        return;
    }
    std::string file;
    // Where _hash_cache_path will find it, without creating the directory
    // yet; anything unusual leaves the reading to the build's own step.
    if (!guard_ordinary([&] {
            PyObject *j = PyNumber_TrueDivide(hash_cache_dir_impl(false).ptr(),
                                              cache_file_name(py::reinterpret_borrow<py::object>(root)).ptr());
            if (!j) throw py::error_already_set();
            file = fs_bytes(py::reinterpret_steal<py::object>(j));
        })) {
        return;
    }
    try {
        thread_ = std::thread([this, file] { loaded_.load(file); });
    } catch (const std::system_error &) {
        // no thread to be had: the build reads the file itself
    }
}

LoadedCache *CachePrefetch::take(const std::string &file) {
    if (!thread_.joinable()) return nullptr;
    {
        py::gil_scoped_release nogil;
        thread_.join();
    }
    return loaded_.path == file ? &loaded_ : nullptr;
}

namespace {

// The steps of _resolve_manifest_files, sharing what each one finds. With
// the module's own helpers in place the cache file is read, tested and
// written natively, without a Python object per entry; a helper rebound on
// the module is called the way the Python it may be expects (the late-bound
// path).
class Resolver {
  public:
    explicit Resolver(py::object root) : s_(state()), root_(std::move(root)) {}
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    // Where the cache file lives, and which helpers are still the module's own.
    void locate_cache() {
        {
            GcAllow allow(!is_original("_hash_cache_path", s_.orig_hash_cache_path));
            cache_path_ = attr("_hash_cache_path")(root_);
        }
        fast_stat_ = is_original("_stat_signature", s_.orig_stat_signature) &&
                     is_original("_hash_cache_hit", s_.orig_hash_cache_hit);
        native_ = fast_stat_ && is_original("_sha256_file", s_.orig_sha256_file);
    }

    void load_cache(CachePrefetch *prefetch) {
        if (native_ && is_original("_load_hash_cache", s_.orig_load_hash_cache)) load_cache_natively(prefetch);
        if (!have_native_cache_) cache_ = attr("_load_hash_cache")(cache_path_);
        cache_is_dict_ = cache_ && PyDict_Check(cache_.ptr());
    }

    void take_pending(const std::function<void(std::vector<PendingFile> &)> &fill) {
        fill(items_);
        n_ = items_.size();
    }

    // Status of every file the walk did not already give one.
    void stat_pending_files() {
        if (!fast_stat_) return;
        // Files the walk has just listed keep the status it took.
        for (auto &p : items_) {
            if (p.have_stat) continue;
            p.filename = fspath(p.local);
            p.fs = fs_bytes(p.filename);
        }
        py::gil_scoped_release nogil;
        for (auto &p : items_) {
            if (!p.have_stat) p.err = ::stat(p.fs.c_str(), &p.st) == 0 ? 0 : errno;
            // Only regular files are read (a FIFO would block the build).
            if (!p.err && !S_ISREG(p.st.st_mode)) p.err = S_ISDIR(p.st.st_mode) ? EISDIR : kNotRegular;
        }
    }

    void look_up_helpers() {
        results_.resize(n_);
        native_fresh_.emplace(native_ ? n_ : 0);
        manifest_file_ = attr("ManifestFile");
        os_stat_ = attr("os").attr("stat");
        sig_fn_ = attr("_stat_signature");
        hit_fn_ = attr("_hash_cache_hit");
        unreadable_.assign(fast_stat_ ? n_ : 0, 0);
    }

    // With the native cache, the warnings and the keys come first: both may
    // run Python code, the hit tests then run none.
    void warn_unreadable_and_make_keys() {
        if (!have_native_cache_) return;
        for (size_t i = 0; i < n_; ++i) {
            PendingFile &p = items_[i];
            if (p.err) {
                unreadable_[i] = 1;
                warn_unreadable(p.local, make_oserror(p.err, p.filename));
                continue;
            }
            if (!p.key) p.key = py::str(p.local);
            json_key(p.key.ptr(), p.key_json, key_cp_);
        }
    }

    // On a rebuild the files come in the order of the last build, which is
    // the order of the cache file: record i is tried for file i, and a map of
    // the records is built only when that fails somewhere.
    void find_cache_records() {
        if (!have_native_cache_) return;
        const CacheList &records = loaded_->list;
        cand_.assign(n_, nullptr);
        in_order_ = records.size() == n_;
        for (size_t i = 0; in_order_ && i < n_; ++i) {
            in_order_ = !unreadable_[i] && records[i].first == items_[i].key_json;
            if (in_order_) cand_[i] = &records[i].second;
        }
        if (in_order_) {
            // A key listed twice would take its last record, not record i.
            KeyIndex seen(n_);
            for (size_t i = 0; in_order_ && i < n_; ++i) {
                in_order_ = seen.find_or_insert(items_[i].key_json, static_cast<uint32_t>(i)) == i;
            }
        }
        if (!in_order_ && !records.empty()) {
            CacheMap map;
            index_cache(records, map);
            for (size_t i = 0; i < n_; ++i) {
                if (unreadable_[i]) continue;
                auto it = map.find(items_[i].key_json);
                cand_[i] = it == map.end() ? nullptr : it->second;
            }
        }
    }

    // Each readable file becomes a record when its cache entry still holds,
    // and a hashing job otherwise.
    void test_cache_hits() {
        hit_.assign(have_native_cache_ ? n_ : 0, 0);
        // One record per file, made in a stretch that runs no Python code.
        GcPause pause(have_native_cache_ && manifest_file_.ptr() == s_.orig_manifest_file.ptr());
        for (size_t i = 0; i < n_; ++i) {
            PendingFile &p = items_[i];
            py::object mode, size, sig;
            if (!file_status(i, mode, size, sig)) continue;
            if (!p.key) p.key = py::str(p.local);
            if (native_ && p.key_json.empty()) json_key(p.key.ptr(), p.key_json, key_cp_);
            if (have_native_cache_) {
                test_native_record(i, mode, size);
            } else {
                test_loaded_record(i, mode, size, sig);
            }
        }
    }

    // The hits of the native cache are written again, first and in file order.
    void keep_hit_records() {
        if (!have_native_cache_ || unchanged()) return;
        for (size_t i = 0; i < n_; ++i) {
            if (hit_[i]) native_fresh_->put(items_[i].key_json, items_[i].st, cand_[i]->sha256);
        }
    }

    void hash_misses() {
        if (jobs_.empty()) return;
        // Hashing takes a while and runs a thread pool: the collector is on.
        GcAllow allow;
        const long long limit = setting_int("UPLOAD_HASH_WORKERS");
        const long long workers =
            std::max<long long>(1, std::min<long long>(limit, static_cast<long long>(jobs_.size())));
        std::vector<std::pair<py::object, py::object>> done(jobs_.size());  // (ManifestFile, record) per job
        if (is_original("_sha256_file", s_.orig_sha256_file)) {
            hash_natively(workers, done);
        } else {
            hash_late_bound(workers, done);
        }
        for (size_t j = 0; j < jobs_.size(); ++j) {
            if (!done[j].first) continue;
            PendingFile &p = items_[jobs_[j].index];
            results_[jobs_[j].index] = done[j].first;
            if (done[j].second && PyDict_SetItem(fresh_.ptr(), p.key.ptr(), done[j].second.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
    }

    py::list manifest_files() const {
        py::list files;
        for (auto &r : results_) {
            if (r) files.append(r);
        }
        return files;
    }

    void write_cache() {
        if (setting_true("HASH_CACHE_ENABLED") && native_) {
            write_cache_natively();
        } else if (setting_true("HASH_CACHE_ENABLED")) {
            write_cache_late_bound();
        }
    }

  private:
    struct Job {
        size_t index;
        py::object mode;
        py::object sig;  // None, or the signature mapping
    };

    void load_cache_natively(CachePrefetch *prefetch) {
        if (!setting_true("HASH_CACHE_ENABLED")) {
            have_native_cache_ = true;
            return;
        }
        std::string target = fs_bytes(cache_path_);
        LoadedCache *early = prefetch ? prefetch->take(target) : nullptr;
        if (early) {
            loaded_ = early;
        } else {
            py::gil_scoped_release nogil;
            own_.load(target);
        }
        have_native_cache_ = !loaded_->readable || loaded_->parsed;
    }

    // Every file a hit on its own record, in the file's order: the records to
    // write are the loaded ones, and so are their bytes.
    bool unchanged() const { return loaded_->parsed && in_order_ && native_hits_ == n_; }

    // Mode, size and (late-bound) signature of file i; false when it cannot be
    // read, after its warning.
    bool file_status(size_t i, py::object &mode, py::object &size, py::object &sig) {
        PendingFile &p = items_[i];
        if (fast_stat_) {
            if (unreadable_[i]) return false;
            if (p.err) {
                warn_unreadable(p.local, make_oserror(p.err, p.filename));
                return false;
            }
            mode = int_of(p.st.st_mode & 0777);
            size = int_of(static_cast<long long>(p.st.st_size));
            return true;
        }
        py::object st;
        try {
            st = os_stat_(p.local);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            warn_unreadable(p.local, e.value());
            return false;
        }
        PyObject *m = PyNumber_And(st.attr("st_mode").ptr(), py::int_(0777).ptr());
        if (!m) throw py::error_already_set();
        mode = py::reinterpret_steal<py::object>(m);
        size = st.attr("st_size");
        sig = sig_fn_(st);
        return true;
    }

    void test_native_record(size_t i, py::object &mode, py::object &size) {
        PendingFile &p = items_[i];
        const CacheRecord *rec = cand_[i];
        if (!rec || !native_hit(*rec, p.st)) {
            jobs_.push_back({i, mode, py::none()});
            return;
        }
        py::object digest = py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(rec->sha256, 64));
        if (!digest) throw py::error_already_set();
        results_[i] = make_manifest_file(manifest_file_, p, digest, size, mode);
        hit_[i] = 1;
        ++native_hits_;
    }

    // The hit test against the cache mapping _load_hash_cache gave.
    void test_loaded_record(size_t i, py::object &mode, py::object &size, py::object &sig) {
        PendingFile &p = items_[i];
        py::object digest;
        PyObject *rec = nullptr;
        if (cache_is_dict_) {
            rec = PyDict_GetItemWithError(cache_.ptr(), p.key.ptr());
            if (!rec && PyErr_Occurred()) throw py::error_already_set();
        } else {
            py::object r = cache_.attr("get")(p.key);
            rec = r.is_none() ? nullptr : r.release().ptr();
            if (rec) Py_DECREF(rec);  // still referenced by the cache
        }
        if (fast_stat_) {
            PyObject *d = fast_hit(rec, p.st);
            if (d) digest = py::reinterpret_borrow<py::object>(d);
        } else {
            py::object d = hit_fn_(rec ? py::reinterpret_borrow<py::object>(rec) : py::object(py::none()), sig);
            if (!d.is_none()) digest = d;
        }
        if (digest && native_) {
            results_[i] = make_manifest_file(manifest_file_, p, digest, size, mode);
            std::string text = py::str(digest).cast<std::string>();
            if (text.size() == 64) native_fresh_->put(p.key_json, p.st, text.data());
            return;
        }
        if (digest) {
            results_[i] = make_manifest_file(manifest_file_, p, digest, size, mode);
            py::object record;
            if (fast_stat_ && reusable_record(rec)) {
                record = py::reinterpret_borrow<py::object>(rec);
            } else {
                if (fast_stat_) sig = signature_of(p.st);
                record = new_record(sig, digest);
            }
            if (PyDict_SetItem(fresh_.ptr(), p.key.ptr(), record.ptr()) < 0) throw py::error_already_set();
            return;
        }
        if (fast_stat_ && !native_) sig = signature_of(p.st);
        jobs_.push_back({i, mode, sig});
    }

    // The module's own _sha256_file: the files are read and hashed with the
    // GIL released, on the calling thread or on `workers` pool threads.
    void hash_natively(long long workers, std::vector<std::pair<py::object, py::object>> &done) {
        for (auto &j : jobs_) {
            PendingFile &p = items_[j.index];
            if (p.fs.empty()) {
                // str(local) is what os.fspath gives for the walk's paths
                p.filename = p.have_stat ? p.key : fspath(p.local);
                p.fs = fs_bytes(p.filename);
            }
        }
        const long long chunk = setting_int("CHUNK_SIZE");
        std::vector<Digest> digests(jobs_.size());
        if (workers == 1) {
            digest_on_this_thread(chunk, digests);
        } else {
            digest_on_a_pool(workers, chunk, digests);
        }
        make_hashed_records(digests, done);
    }

    void digest_on_this_thread(long long chunk, std::vector<Digest> &digests) {
        std::vector<char> buf;
        for (size_t j = 0; j < jobs_.size(); ++j) {
            bool interrupted = false;
            {
                py::gil_scoped_release nogil;
                digests[j] = digest_file(items_[jobs_[j].index].fs, chunk, buf,
                                         [&] { return interrupted = MainThreadStop()(); });
            }
            if (interrupted || PyErr_CheckSignals() < 0) throw py::error_already_set();
        }
    }

    // `workers` pool threads share the job list; each reads and hashes with
    // the GIL released.
    void digest_on_a_pool(long long workers, long long chunk, std::vector<Digest> &digests) {
        struct Shared {
            std::atomic<size_t> next{0};
            std::atomic<bool> stop{false};
            std::vector<std::string> paths;
            std::vector<Digest> *out;
            long long chunk;
        };
        auto shared = std::make_shared<Shared>();
        for (auto &j : jobs_) shared->paths.push_back(items_[j.index].fs);
        shared->out = &digests;
        shared->chunk = chunk;
        py::cpp_function runner([shared]() {
            py::gil_scoped_release nogil;
            std::vector<char> buf;
            while (!shared->stop.load(std::memory_order_relaxed)) {
                size_t j = shared->next.fetch_add(1);
                if (j >= shared->paths.size()) break;
                (*shared->out)[j] = digest_file(shared->paths[j], shared->chunk, buf, [&] {
                    return shared->stop.load(std::memory_order_relaxed);
                });
            }
        });
        py::object futures_mod = import_module("concurrent.futures");
        py::object pool = futures_mod.attr("ThreadPoolExecutor")(py::arg("max_workers") = workers);
        try {
            std::vector<py::object> futures;
            for (long long w = 0; w < workers; ++w) futures.push_back(pool.attr("submit")(runner));
            for (auto &f : futures) f.attr("result")();
        } catch (...) {
            shared->stop = true;
            pool.attr("shutdown")(py::arg("wait") = true);
            throw;
        }
        pool.attr("shutdown")(py::arg("wait") = true);
    }

    // With the module's own record class and cache helpers the records are
    // made without running Python code: the warnings come first, then the
    // records with the collector paused.
    void make_hashed_records(std::vector<Digest> &digests, std::vector<std::pair<py::object, py::object>> &done) {
        const bool quiet = native_ && manifest_file_.ptr() == s_.orig_manifest_file.ptr();
        if (quiet) {
            for (size_t j = 0; j < jobs_.size(); ++j) {
                if (digests[j].err) {
                    warn_unreadable(items_[jobs_[j].index].local,
                                    make_oserror(digests[j].err, items_[jobs_[j].index].filename));
                }
            }
        }
        GcPause pause(quiet);
        for (size_t j = 0; j < jobs_.size(); ++j) {
            PendingFile &p = items_[jobs_[j].index];
            Digest &d = digests[j];
            if (d.err) {
                if (!quiet) warn_unreadable(p.local, make_oserror(d.err, p.filename));
                continue;
            }
            py::str digest(d.hex);
            done[j].first = make_manifest_file(manifest_file_, p, digest, int_of(d.size), jobs_[j].mode);
            if (native_) {
                native_fresh_->put(p.key_json, p.st, d.hex.data());
            } else if (!jobs_[j].sig.is_none()) {
                done[j].second = new_record(jobs_[j].sig, digest);
            }
        }
    }

    // A rebound _sha256_file is called like the Python it may be.
    void hash_late_bound(long long workers, std::vector<std::pair<py::object, py::object>> &done) {
        py::object sha_fn = attr("_sha256_file");
        py::cpp_function hash_one([&](py::object job) -> py::object {
            require_exact(job, &PyTuple_Type, "item");
            if (PyTuple_GET_SIZE(job.ptr()) != 6) throw py::value_error("hash job must be a 6-tuple");
            size_t i = job[py::int_(0)].cast<size_t>();
            PendingFile &p = items_[jobs_[i].index];
            py::object res;
            try {
                res = sha_fn(p.local);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                warn_unreadable(p.local, e.value());
                return py::make_tuple(job[py::int_(0)], py::none(), py::none());
            }
            auto v = unpack_exact(res, 2);
            py::object mf = make_manifest_file(manifest_file_, p, v[0], v[1], jobs_[i].mode);
            py::object rec = jobs_[i].sig.is_none() ? py::object(py::none()) : new_record(jobs_[i].sig, v[0]);
            return py::make_tuple(job[py::int_(0)], mf, py::make_tuple(p.key, rec));
        });
        py::list to_hash;
        for (size_t j = 0; j < jobs_.size(); ++j) {
            PendingFile &p = items_[jobs_[j].index];
            to_hash.append(py::make_tuple(py::int_(j), p.local, p.relpath, p.to, jobs_[j].mode, jobs_[j].sig));
        }
        py::list outcomes;
        if (workers == 1) {
            for (py::handle job : to_hash) outcomes.append(hash_one(job));
        } else {
            py::object futures_mod = import_module("concurrent.futures");
            py::object pool = futures_mod.attr("ThreadPoolExecutor")(py::arg("max_workers") = workers);
            try {
                outcomes = py::list(pool.attr("map")(hash_one, to_hash));
            } catch (...) {
                pool.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
                throw;
            }
            pool.attr("shutdown")(py::arg("wait") = true);
        }
        for (py::handle o : outcomes) {
            size_t j = o[py::int_(0)].cast<size_t>();
            py::object mf = o[py::int_(1)];
            if (mf.is_none()) continue;
            done[j].first = mf;
            py::object pair = o[py::int_(2)];
            if (!pair.is_none() && !pair[py::int_(1)].is_none()) done[j].second = pair[py::int_(1)];
        }
    }

    void write_cache_natively() {
        std::string target;
        if (!guard_ordinary([&] { target = fs_bytes(cache_path_); })) return;
        const bool same = unchanged();
        py::gil_scoped_release nogil;
        // Unchanged, the loaded bytes are the whole new file (the fresh list
        // was not filled for them).
        if (!same) {
            write_atomically(target, cache_text(native_fresh_->list));
        } else if (!rewrite_in_place(target, loaded_->text)) {
            write_atomically(target, loaded_->text);
        }
    }

    void write_cache_late_bound() {
        guard_ordinary([&] {
            py::dict doc;
            doc["version"] = py::int_(1);
            doc["entries"] = fresh_;
            py::object text = import_module("json").attr("dumps")(doc);
            Py_ssize_t len = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
            if (!utf8) throw py::error_already_set();
            std::string data(utf8, static_cast<size_t>(len));
            std::string target = fs_bytes(cache_path_);
            py::gil_scoped_release nogil;
            write_atomically(target, data);
        });
    }

    State &s_;
    py::object root_;
    py::object cache_path_;
    bool fast_stat_ = false;  // the module's own signature and hit test
    bool native_ = false;     // ... and its own _sha256_file
    LoadedCache own_;
    LoadedCache *loaded_ = &own_;  // the keys of its list view into its text
    bool have_native_cache_ = false;
    py::object cache_;  // the mapping of _load_hash_cache, without the native cache
    bool cache_is_dict_ = false;

    std::vector<PendingFile> items_;
    size_t n_ = 0;
    std::vector<py::object> results_;
    py::dict fresh_;  // late-bound cache records to write
    std::optional<FreshEntries> native_fresh_;
    std::vector<Job> jobs_;
    py::object manifest_file_, os_stat_, sig_fn_, hit_fn_;

    cp_string key_cp_;
    std::vector<char> unreadable_;
    std::vector<const CacheRecord *> cand_;
    bool in_order_ = false;
    size_t native_hits_ = 0;
    std::vector<char> hit_;
};

}  // namespace

py::list resolve_pending(const std::function<void(std::vector<PendingFile> &)> &fill, py::object root,
                         CachePrefetch *prefetch) {
    Resolver r(std::move(root));
    r.locate_cache();
    r.load_cache(prefetch);
    r.take_pending(fill);
    r.stat_pending_files();
    r.look_up_helpers();
    r.warn_unreadable_and_make_keys();
    r.find_cache_records();
    r.test_cache_hits();
    r.keep_hit_records();
    r.hash_misses();
    py::list files = r.manifest_files();
    r.write_cache();
    return files;
}

namespace {

py::list resolve_manifest_files(py::object pending_obj, py::object root) {
    require_exact(pending_obj, &PyList_Type, "pending");
    return resolve_pending(
        [&](std::vector<PendingFile> &items) {
            items.reserve(static_cast<size_t>(PyList_GET_SIZE(pending_obj.ptr())));
            for (py::handle item : py::list(pending_obj)) {
                auto v = unpack_exact(item, 3);
                PendingFile p;
                p.local = v[0];
                p.relpath = v[1];
                p.to = v[2];
                items.push_back(std::move(p));
            }
        },
        root);
}

}  // namespace

void init_hash_cache_helpers(py::module_ &m) {
    m.def("_hash_cache_dir", &hash_cache_dir);
    state().orig_hash_cache_dir = m.attr("_hash_cache_dir");
    m.def("_hash_cache_path", &hash_cache_path, py::arg("root"));
    state().orig_hash_cache_path = m.attr("_hash_cache_path");
    m.def("_load_hash_cache", &load_hash_cache, py::arg("path"));
    state().orig_load_hash_cache = m.attr("_load_hash_cache");
    m.def("_stat_signature", &stat_signature, py::arg("st"));
    state().orig_stat_signature = m.attr("_stat_signature");
    m.def("_hash_cache_hit", &hash_cache_hit, py::arg("cached"), py::arg("sig"));
    state().orig_hash_cache_hit = m.attr("_hash_cache_hit");
    m.attr("_URL_EXPIRY_MARKERS") = py::make_tuple("expired", "request has expired", "signaturedoesnotmatch",
                                                   "token has expired", "authenticationrequired",
                                                   "authorizationqueryparameters");
}

void init_sha256_file(py::module_ &m) {
    m.def("_sha256_file", &sha256_file, py::arg("path"),
          "(lower-case hex SHA-256 digest, bytes read) of a file, read in CHUNK_SIZE blocks.");
    state().orig_sha256_file = m.attr("_sha256_file");
}

void init_resolve(py::module_ &m) {
    m.def("_resolve_manifest_files", &resolve_manifest_files, py::arg("pending"), py::arg("root"));
    state().orig_resolve = m.attr("_resolve_manifest_files");
}

}  // namespace kestrin::workspace
