// The output side of a job: the two output endpoints, the resumable artifact
// download into a ".part" file, download_outputs and the unpacking of
// directory artifacts.
#include "transfer/transfer.hpp"

#include "common/shutdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrin::workspace {

namespace {

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

[[noreturn]] void raise_runtime(const std::string &msg) {
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw py::error_already_set();
}

// Raises RuntimeError(msg) with `cause` as its __cause__ (and context).
[[noreturn]] void raise_runtime_from(const std::string &msg, py::handle cause) {
    py::object err = own(PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str()));
    PyException_SetCause(err.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(err.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    raise_object(err);
}

py::object path_join(py::handle a, py::handle b) { return own(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

std::string fs_name(py::handle path) { return attr("os").attr("fsencode")(path).cast<std::string>(); }

[[noreturn]] void raise_os(int err, py::handle path) { raise_object(make_oserror(err, path)); }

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

// Size of the partial file, 0 when there is none.
long long existing_size(py::handle dest) {
    std::string name = fs_name(dest);
    struct stat st;
    int rc, err = 0;
    {
        py::gil_scoped_release nogil;
        rc = ::stat(name.c_str(), &st);
        if (rc != 0) err = errno;
    }
    if (rc == 0) return static_cast<long long>(st.st_size);
    if (err == ENOENT) return 0;
    raise_os(err, dest);
}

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

// Writes the whole buffer, the GIL released; a signal interrupting the write
// gets its handler run (Ctrl-C ends the download).
void write_all(int fd, const char *data, size_t len, py::handle path) {
    size_t done = 0;
    while (done < len) {
        ssize_t n;
        int err = 0;
        {
            py::gil_scoped_release nogil;
            n = ::write(fd, data + done, len - done);
            if (n < 0) err = errno;
        }
        if (n < 0) {
            if (err == EINTR) {
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                continue;
            }
            raise_os(err, path);
        }
        done += static_cast<size_t>(n);
    }
}

class Fd {
  public:
    Fd(py::handle path, bool append) {
        std::string name = fs_name(path);
        // Non-blocking only while opening: a FIFO in the file's place fails
        // without a reader fails at once (ENXIO) instead of hanging.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
        int err = 0;
        {
            py::gil_scoped_release nogil;
            fd_ = ::open(name.c_str(), flags, 0666);
            if (fd_ < 0)
                err = errno;
            else
                ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        }
        if (fd_ < 0) raise_os(err, path);
        path_ = py::reinterpret_borrow<py::object>(path);
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void write(const char *data, size_t len) { write_all(fd_, data, len, path_); }
    void close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) raise_os(errno, path_);
    }

  private:
    int fd_ = -1;
    py::object path_;
};

// Closes a streamed response on every way out, keeping a pending error intact.
class StreamGuard {
  public:
    explicit StreamGuard(py::object resp) : resp_(std::move(resp)) {}
    ~StreamGuard() {
        if (resp_.is_none()) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(resp_.ptr(), "close", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    StreamGuard(const StreamGuard &) = delete;
    StreamGuard &operator=(const StreamGuard &) = delete;

  private:
    py::object resp_;
};

void check_cancel(py::handle cancel) {
    if (cancelled(cancel)) raise_cancelled();
}

// Gathers the body's pieces into chunks of the configured size, each written
// with the GIL released and then reported to the progress callback.
class ChunkWriter {
  public:
    ChunkWriter(Fd &out, long long chunk, py::handle on_progress)
        : out_(out), cap_(static_cast<size_t>(std::max(1LL, chunk))), on_progress_(on_progress) {}

    void add(py::handle piece) {
        char *data;
        Py_ssize_t len;
        if (PyBytes_AsStringAndSize(piece.ptr(), &data, &len) < 0) throw py::error_already_set();
        size_t left = static_cast<size_t>(len);
        while (left > 0) {
            if (fill_ == 0 && left >= cap_) {  // a whole chunk needs no copy
                emit(data, cap_);
                data += cap_;
                left -= cap_;
                continue;
            }
            // Left uninitialised: only the pages a body reaches are touched.
            if (!buf_) buf_.reset(new char[cap_]);
            size_t n = std::min(left, cap_ - fill_);
            std::memcpy(buf_.get() + fill_, data, n);
            fill_ += n;
            data += n;
            left -= n;
            if (fill_ == cap_) flush();
        }
    }

    void flush() {
        if (fill_ == 0) return;
        size_t n = fill_;
        fill_ = 0;
        emit(buf_.get(), n);
    }

  private:
    void emit(const char *data, size_t n) {
        out_.write(data, n);
        if (!on_progress_.is_none()) {
            guard_ordinary([&] { call_long(on_progress_, py::make_tuple(py::int_(n))); });
        }
    }

    Fd &out_;
    size_t cap_, fill_ = 0;
    std::unique_ptr<char[]> buf_;
    py::handle on_progress_;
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

// One attempt: a GET from the partial file's size on, appended when the store
// confirms that offset, else the whole object from byte 0.
void fetch_once(py::handle client, py::handle url, py::handle dest, py::handle on_progress, py::handle cancel) {
    long long existing = existing_size(dest);
    // A second round only when the store did not confirm the partial file.
    for (int round = 0; round < 2; ++round) {
        py::dict headers;
        // Offsets and the digest both count the bytes as stored: no content coding.
        headers["Accept-Encoding"] = "identity";
        if (existing > 0) headers["Range"] = py::str("bytes=" + std::to_string(existing) + "-");
        py::dict build_kw;
        build_kw["headers"] = headers;
        py::object request = client.attr("build_request")("GET", url, **build_kw);
        py::dict send_kw;
        send_kw["stream"] = true;
        py::object resp = call_long(client.attr("send"), py::make_tuple(request), send_kw);
        StreamGuard closing(resp);
        const long long status = to_ll(resp.attr("status_code"));
        if (existing > 0) {
            if (status == 416) {
                // Complete only when the store names the very size we hold.
                if (content_range(resp).total == existing) return;
                existing = 0;
                continue;
            }
            if (status == 200) {
                existing = 0;  // the range was ignored: the whole object follows
            } else if (status == 206 && content_range(resp).start != existing) {
                existing = 0;
                continue;
            }
        }
        resp.attr("raise_for_status")();
        Fd out(dest, existing > 0);
        ChunkWriter writer(out, setting_int("_DOWNLOAD_CHUNK_BYTES"), on_progress);
        py::object it = own(PyObject_GetIter(resp.attr("iter_raw")().ptr()));
        try {
            for (;;) {
                py::object piece = next_chunk(it);
                if (piece.is_none()) break;
                writer.add(piece);
                check_cancel(cancel);
            }
        } catch (py::error_already_set &) {
            // What arrived before a failure or an interrupt is kept: the next
            // attempt, or the next call, resumes after it.
            guard_ordinary([&] { writer.flush(); });
            throw;
        }
        writer.flush();
        out.close();
        return;
    }
}

void download_artifact_to_file(py::object self, py::object get_url, py::object dest, py::object on_progress) {
    require_exact(get_url, &PyUnicode_Type, "get_url");
    py::object client = transfer_client(self);
    py::object cancel = current_cancel();
    py::object last_exc = py::none();
    // At least one attempt: a setting of 0 must not leave a missing file
    // that looks like a finished download.
    const long long n = upload_attempts();
    for (long long attempt = 0; attempt < n; ++attempt) {
        check_cancel(cancel);
        try {
            fetch_once(client, get_url, dest, on_progress, cancel);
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
// Unpacking
// ---------------------------------------------------------------------------

[[noreturn]] void unsafe_entry(py::handle name) { raise_runtime("Unsafe output zip entry: " + text(name)); }

std::vector<std::string> split_name(const std::string &name) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : name) {
        if (c == '/' || c == '\\') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

bool is_drive(const std::string &comp) {
    return comp.size() >= 2 && comp[1] == ':' &&
           ((comp[0] >= 'A' && comp[0] <= 'Z') || (comp[0] >= 'a' && comp[0] <= 'z'));
}

bool under(const std::string &path, const std::string &root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// Where the extraction will write an entry, found without the GIL: the
// components below `root` (a resolved directory) are walked as the unpacking
// will create them, and an existing symbolic link on the way, or at the end,
// is followed and must lead back inside `root`. Directories are looked up once.
class Containment {
  public:
    explicit Containment(std::string root) : root_(std::move(root)) {}

    // Empty when the entry stays inside; else the resolved path it escapes to.
    std::string escape(const std::vector<std::string> &comps) {
        std::string cur = root_, key;
        bool absent = false;
        for (size_t i = 0; i < comps.size(); ++i) {
            key += (i ? "/" : "") + comps[i];
            const bool last = i + 1 == comps.size();
            if (!last) {
                auto hit = dirs_.find(key);
                if (hit != dirs_.end()) {
                    if (hit->second.empty()) return "";  // missing: everything below is created fresh
                    cur = hit->second;
                    continue;
                }
            }
            std::string next = step(cur, comps[i], absent);
            if (!absent && next.empty()) return bad_;
            if (!last) dirs_[key] = absent ? std::string() : next;
            if (absent) return "";
            cur = next;
        }
        return "";
    }

  private:
    // The resolved path of `dir`/`comp`; sets `absent` when it does not exist.
    // Empty with bad_ set when a link leads outside (or cannot be resolved).
    std::string step(const std::string &dir, const std::string &comp, bool &absent) {
        std::string p = (dir == "/" ? "" : dir) + "/" + comp;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            absent = true;
            return "";
        }
        if (!S_ISLNK(st.st_mode)) return p;
        char *real = ::realpath(p.c_str(), nullptr);
        if (!real) {
            bad_ = p;  // a dangling link would be written through
            return "";
        }
        std::string r(real);
        std::free(real);
        if (!under(r, root_)) {
            bad_ = r;
            return "";
        }
        return r;
    }

    std::string root_, bad_;
    std::unordered_map<std::string, std::string> dirs_;
};

void extract_output_zip(py::object zip_path, py::object target) {
    py::object zipfile = import_module("zipfile");
    // Opened first: a damaged archive leaves no empty target behind.
    py::object zf = zipfile.attr("ZipFile")(zip_path, "r");
    try {
        target.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        py::list infos = new_list(zf.attr("infolist")());
        const std::string top_name = text(target.attr("name"));
        const std::string prefix = top_name + "/";
        bool any_file = false, all_under_prefix = true;
        std::vector<std::string> names;
        names.reserve(py::len(infos));
        for (py::handle info : infos) {
            names.push_back(text(info.attr("filename")));
            const std::string &n = names.back();
            if (!n.empty() && n.back() == '/') continue;
            any_file = true;
            if (n.compare(0, prefix.size(), prefix) != 0) all_under_prefix = false;
        }
        // An archive of one top folder named like the target unpacks beside it.
        const bool top = any_file && all_under_prefix;
        py::object extract_root = top ? py::object(target.attr("parent")) : target;
        if (top) extract_root.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        const std::string root = fs_name(target.attr("resolve")());

        // Every entry is checked before anything is written. Its place is
        // taken below the target itself, so nothing of a directory artifact
        // lands beside it either.
        std::vector<std::vector<std::string>> places;
        std::unordered_set<std::string> seen;
        size_t first_bad = names.size();
        for (size_t i = 0; i < names.size() && first_bad == names.size(); ++i) {
            const std::string &n = names[i];
            const bool is_dir = !n.empty() && n.back() == '/';
            std::vector<std::string> comps = split_name(n);
            bool bad = n.empty() ? false : (n[0] == '/' || n[0] == '\\');
            bad = bad || is_drive(comps[0]);
            for (const std::string &c : comps) bad = bad || c == "..";
            long long mode = to_ll(own(PyNumber_Rshift(infos[i].attr("external_attr").ptr(), py::int_(16).ptr())));
            bad = bad || S_ISLNK(static_cast<mode_t>(mode & 0xFFFF));
            std::vector<std::string> norm;
            for (std::string &c : comps) {
                if (!c.empty() && c != ".") norm.push_back(std::move(c));
            }
            if (!bad && top && !norm.empty()) {
                if (norm[0] == top_name)
                    norm.erase(norm.begin());
                else
                    bad = true;  // a directory entry beside the top folder
            }
            if (!bad && norm.empty() && !is_dir) bad = true;  // a file entry naming the target itself
            if (!bad && (!norm.empty() || !is_dir)) {
                std::string key;
                for (const std::string &c : norm) key += "/" + c;
                bad = !seen.insert(key).second;  // the same file twice
            }
            if (bad) {
                first_bad = i;
                break;
            }
            places.push_back(std::move(norm));
        }
        size_t escaped = places.size();
        std::string where;
        {
            py::gil_scoped_release nogil;
            Containment inside(root);
            for (size_t i = 0; i < places.size(); ++i) {
                if (places[i].empty()) continue;
                where = inside.escape(places[i]);
                if (!where.empty()) {
                    escaped = i;
                    break;
                }
            }
        }
        if (escaped < places.size()) {
            py::object cause = own(PyObject_CallFunction(PyExc_ValueError, "s",
                                                         ("'" + where + "' is not in the subpath of '" + root + "'").c_str()));
            raise_runtime_from("Unsafe output zip entry: " + names[escaped], cause);
        }
        if (first_bad < names.size()) unsafe_entry(py::str(names[first_bad]));
        call_long(zf.attr("extractall"), py::make_tuple(extract_root));
    } catch (py::error_already_set &) {
        guard_ordinary([&] { zf.attr("close")(); });
        throw;
    }
    zf.attr("close")();
}

// ---------------------------------------------------------------------------
// download_outputs
// ---------------------------------------------------------------------------

// What one call shares with its worker threads.
struct Outputs {
    py::object client, output_dir, on_file, cancel;
    py::list results;
    long long total = 0;
    std::atomic<long long> done{0};
};
using OutputsPtr = std::shared_ptr<Outputs>;

// The artifact's destination text (save_to, else relpath); None when it
// names none.
py::object destination_of(py::handle art) {
    py::object save_to = art.attr("get")("save_to");
    if (!truthy(save_to)) save_to = art.attr("get")("relpath");
    return save_to;
}

[[noreturn]] void unsafe_path(const std::string &raw) { raise_runtime("Unsafe output path: " + raw); }

// The destination below `output_dir` (or the current directory), refused when
// it could lead anywhere else or onto that directory itself.
py::object safe_target(const Outputs &o, const std::string &raw) {
    py::object path_type = attr("Path");
    py::object rel = path_type(py::str(raw));
    py::tuple parts = rel.attr("parts");
    bool bad = raw.empty() || raw[0] == '/' || raw[0] == '\\' || truthy(rel.attr("is_absolute")()) ||
               py::len(parts) == 0;
    for (py::handle p : parts) bad = bad || py::str(p).equal(py::str(".."));
    if (bad) unsafe_path(raw);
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

void unlink_quietly(py::handle path) {
    guard_ordinary([&] { path.attr("unlink")(); });
}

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
    parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object part = path_join(parent, py::str(text(target.attr("name")) + ".part"));

    call_long(o.client.attr("download_artifact_to_file"), py::make_tuple(url, part));

    py::object expected = art.attr("get")("sha256");
    if (truthy(expected)) {
        py::object actual = call_long(attr("_sha256_file"), py::make_tuple(part))[py::int_(0)];
        if (!actual.equal(expected)) {
            unlink_quietly(part);
            raise_runtime("Checksum mismatch for output " + raw + ": expected " + text(expected).substr(0, 12) +
                          ", got " + text(actual).substr(0, 12));
        }
    }
    if (truthy(art.attr("get")("is_directory"))) {
        call_long(attr("_extract_output_zip"), py::make_tuple(part, target));
        unlink_quietly(part);
    } else {
        attr("os").attr("replace")(part, target);
    }
    PyList_SetItem(o.results.ptr(), static_cast<Py_ssize_t>(idx), target.release().ptr());
    report(o, art);
}

// Two artifacts bound for one place would overwrite each other's ".part";
// so would one whose destination is the other's ".part" file (it would be
// moved into the other's place, or resumed from).
void refuse_shared_destinations(py::list arts) {
    py::object path_type = attr("Path");
    py::dict seen, partials;
    for (py::handle art : arts) {
        if (!PyDict_CheckExact(art.ptr()) || !truthy(art.attr("get")("download_url"))) continue;
        py::object save_to = destination_of(art);
        if (save_to.is_none()) continue;
        py::object key = py::str(path_type(py::str(save_to)));
        py::object partial = key + py::str(".part");
        if (seen.contains(key) || partials.contains(key) || seen.contains(partial)) {
            raise_runtime("Two output artifacts share the destination " + text(save_to));
        }
        seen[key] = save_to;
        partials[partial] = save_to;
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
    refuse_shared_destinations(artifacts);

    auto out = std::make_shared<Outputs>();
    Outputs &o = *out;
    o.client = client;
    o.output_dir = output_dir;
    o.on_file = on_file;
    o.total = static_cast<long long>(py::len(artifacts));
    o.results = py::list(o.total);
    for (long long i = 0; i < o.total; ++i) PyList_SetItem(o.results.ptr(), i, py::none().release().ptr());

    if (o.total > 0) {
        const long long fanout = wanted != 0 ? wanted : setting_int("OUTPUT_DOWNLOAD_FANOUT");
        const long long workers = std::max(1LL, std::min(fanout, o.total));
        o.cancel = import_module("concurrent.futures").attr("Future")();
        py::object pool = new_pool(workers, "kestrin-download");
        py::cpp_function job(
            [out](py::object idx, py::object art) {
                CancelScope scope(out->cancel);
                if (cancelled(out->cancel)) raise_cancelled();
                place_one(*out, to_ll(idx), art);
            },
            py::name("_one"));
        py::list futs;
        try {
            for (long long i = 0; i < o.total; ++i) futs.append(pool.attr("submit")(job, py::int_(i), artifacts[i]));
            drain(pool, futs);
        } catch (py::error_already_set &e) {
            // Ctrl-C: the workers stop at their next chunk, keeping their ".part" files.
            if (!is_ordinary(e)) guard_ordinary([&] { o.cancel.attr("set_result")(py::none()); });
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
    m.def("download_outputs", &download_outputs, py::arg("job_id"), py::arg("client"), py::kw_only(),
          py::arg("output_dir") = py::none(), py::arg("on_file") = py::none(), py::arg("max_workers") = py::none(),
          "Downloads, verifies and unpacks a job's output artifacts below `output_dir`; returns their paths.");
}

}  // namespace kestrin::workspace
