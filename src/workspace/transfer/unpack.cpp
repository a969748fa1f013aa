// The unpacking of directory artifacts: see unpack.hpp.
#include "transfer/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrin::workspace::outputs {

namespace {

using place::DirFd;
using place::kEscaped;
using place::NewFile;
using place::Root;

// The root of an unpacking is its open target directory: its identity, and
// its path as the kernel names it (else as resolved).
void name_root(int fd, py::handle target, Root &root) {
    const int err = place::identify(fd, root);
    if (err) raise_os(err, target);
    root.path = place::where_is(fd, root.fd_names);
    if (root.path.empty()) root.path = fs_name(target.attr("resolve")());
}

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

// Where zipfile's own extraction puts an entry on this system: its "/"
// pieces, empty ones and "." left out (a backslash is part of a name here).
std::vector<std::string> landing_of(const std::string &name) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t cut = name.find('/', start);
        std::string piece = name.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    return out;
}

bool is_drive(const std::string &comp) {
    return comp.size() >= 2 && comp[1] == ':' &&
           ((comp[0] >= 'A' && comp[0] <= 'Z') || (comp[0] >= 'a' && comp[0] <= 'z'));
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
        if (!place::under(r, root_)) {
            bad_ = r;
            return "";
        }
        return r;
    }

    std::string root_, bad_;
    std::unordered_map<std::string, std::string> dirs_;
};

// The directories of the members being written, open from the target down
// and kept while the next member shares them (an archive lists a directory's
// members together), so each is reached and checked once per run of them.
class DirChain {
  public:
    DirChain(int root_fd, const Root &root) : root_fd_(root_fd), root_(root) {}
    ~DirChain() {
        for (auto &d : open_) ::close(d.second);
    }
    DirChain(const DirChain &) = delete;
    DirChain &operator=(const DirChain &) = delete;

    const Root &root() const { return root_; }

    // The open directory made of the first `n` of `comps` below the target,
    // each created where missing. -1 with `err` or `escaped` set otherwise.
    int reach(const std::vector<std::string> &comps, size_t n, int &err, bool &escaped) {
        err = 0;
        escaped = false;
        size_t keep = 0;
        while (keep < open_.size() && keep < n && open_[keep].first == comps[keep]) ++keep;
        if (keep == n && keep == open_.size()) return n ? open_.back().second : root_fd_;
        py::gil_scoped_release nogil;
        while (open_.size() > keep) {
            ::close(open_.back().second);
            open_.pop_back();
        }
        for (size_t i = keep; i < n; ++i) {
            int fd = place::open_below(i ? open_.back().second : root_fd_, comps[i], true, root_, err, escaped);
            if (fd < 0) return -1;
            open_.emplace_back(comps[i], fd);
        }
        return n ? open_.back().second : root_fd_;
    }

  private:
    int root_fd_;
    const Root &root_;
    std::vector<std::pair<std::string, int>> open_;
};

// Read size of a member's stream, as zipfile's own extraction copies: a
// chunk that stays in the CPU's cache from the inflater to the write (larger
// ones are measurably slower), and few enough calls into zipfile.
constexpr long long kMemberChunk = 64LL << 10;

// Writes one member into a new file in the directory `dirfd` and renames it
// onto `leaf` there, reading the member as a stream; Ctrl-C, the call's
// cancellation and interpreter exit are looked at after every chunk. On any
// failure the new file is removed and whatever sat at `leaf` is left as it was.
void write_member(py::handle zf, py::handle info, int dirfd, const std::string &leaf, const DirChain &chain,
                  py::handle shown, py::handle cancel) {
    NewFile out;
    int err;
    {
        py::gil_scoped_release nogil;
        err = out.create(dirfd);
    }
    if (err) raise_os(err, shown);
    py::object src = call_long(zf.attr("open"), py::make_tuple(info));
    try {
        py::object read = src.attr("read");
        py::tuple args = py::make_tuple(py::int_(kMemberChunk));
        std::vector<std::pair<const char *, size_t>> span(1);
        for (;;) {
            py::object chunk = call_long(read, args);
            if (!PyBytes_Check(chunk.ptr())) {
                PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(chunk.ptr())->tp_name);
                throw py::error_already_set();
            }
            const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(chunk.ptr()));
            if (n == 0) break;
            span[0] = {PyBytes_AS_STRING(chunk.ptr()), n};
            write_all_spans(out.fd(), span, shown, nullptr);
            check_cancel(cancel);
        }
    } catch (py::error_already_set &) {
        guard_ordinary([&] { src.attr("close")(); });
        throw;
    }
    src.attr("close")();
    {
        py::gil_scoped_release nogil;
        err = out.close();
        if (!err) err = out.place_as(leaf, chain.root());
    }
    if (err == kEscaped) unsafe_entry(info.attr("filename"));
    if (err) raise_os(err, shown);
}

// The target's directory, opened (and created when missing) by the caller's
// way of reaching it; the place every member goes below, as the kernel names it.
using OpenTarget = std::function<void(DirFd &dir, Root &root)>;

// Unpacks the open archive `zf` for the directory `target`. Every entry is
// checked before anything is written; then each is created below the
// target's handle through DirChain and write_member, never through a path.
void unpack_archive(py::handle zf, py::handle target, const OpenTarget &open_target) {
    DirFd tdir;
    Root root;
    open_target(tdir, root);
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
    // An archive of one top folder named like the target unpacks beside it:
    // the folder is the target.
    const bool top = any_file && all_under_prefix;

    // Every entry is checked before anything is written. Its place is taken
    // below the target itself, so nothing of a directory artifact lands
    // beside it either.
    std::vector<std::vector<std::string>> places;
    std::vector<bool> dirs;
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
        std::vector<std::string> land = landing_of(n);
        if (!bad && top && !norm.empty()) {
            if (norm[0] == top_name && !land.empty() && land[0] == top_name) {
                norm.erase(norm.begin());
                land.erase(land.begin());
            } else {
                bad = true;  // a directory entry beside the top folder
            }
        }
        if (!bad && (norm.empty() || land.empty()) && !is_dir) bad = true;  // a file entry naming the target itself
        if (!bad && (!norm.empty() || !is_dir)) {
            std::string key;
            for (const std::string &c : norm) key += "/" + c;
            bad = !seen.insert(key).second;  // the same file twice
        }
        if (bad) {
            first_bad = i;
            break;
        }
        places.push_back(std::move(land));
        dirs.push_back(is_dir);
    }
    size_t escaped = places.size();
    std::string where;
    {
        py::gil_scoped_release nogil;
        Containment inside(root.path);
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
                                                     ("'" + where + "' is not in the subpath of '" + root.path + "'").c_str()));
        raise_runtime_from("Unsafe output zip entry: " + names[escaped], cause);
    }
    if (first_bad < names.size()) unsafe_entry(py::str(names[first_bad]));

    const std::string target_fs = fs_name(target);
    py::object cancel = current_cancel();
    DirChain chain(tdir.fd, root);
    for (size_t i = 0; i < places.size(); ++i) {
        const std::vector<std::string> &p = places[i];
        if (p.empty()) continue;
        check_cancel(cancel);
        const size_t n = dirs[i] ? p.size() : p.size() - 1;
        int err = 0;
        bool out_of_root = false;
        const int dirfd = chain.reach(p, n, err, out_of_root);
        auto shown = [&](size_t upto) {
            std::string s = target_fs;
            for (size_t k = 0; k < upto; ++k) s += "/" + p[k];
            return own(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
        };
        if (out_of_root) unsafe_entry(infos[i].attr("filename"));
        if (dirfd < 0) raise_os(err, shown(n));
        if (!dirs[i]) write_member(zf, infos[i], dirfd, p.back(), chain, shown(p.size()), cancel);
    }
}

// A target reached by its path, as a caller of _extract_output_zip names it.
void open_target_by_path(py::handle target, DirFd &dir, Root &root) {
    target.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    const std::string name = fs_name(target);
    int err = 0;
    {
        py::gil_scoped_release nogil;
        dir.reset(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        if (dir.fd < 0) err = errno;
    }
    if (err) raise_os(err, target);
    root.fd_names = fd_names();
    name_root(dir.fd, target, root);
}

// Opens `source` (a path or a binary file) as a zip archive, runs `fn` on
// it and closes it on every way out.
template <class Fn>
void with_archive(py::handle source, Fn &&fn) {
    // Opened first: a damaged archive leaves no empty target behind.
    py::object zf = import_module("zipfile").attr("ZipFile")(source, "r");
    try {
        fn(zf);
    } catch (py::error_already_set &) {
        guard_ordinary([&] { zf.attr("close")(); });
        throw;
    }
    zf.attr("close")();
}

}  // namespace

// Where the kernel names open descriptors, as the module says (pointed
// elsewhere, the containment proof goes without those names).
std::string fd_names() { return text(attr("_FD_NAMES")); }

void extract_output_zip(py::object zip_path, py::object target) {
    with_archive(zip_path, [&](py::handle zf) {
        unpack_archive(zf, target, [&](DirFd &dir, Root &root) { open_target_by_path(target, dir, root); });
    });
}

// _extract_output_zip as the module defined it.
py::object *&original_extract() {
    static py::object *fn = nullptr;  // never freed: kept for the life of the interpreter
    return fn;
}

// Unpacks a directory artifact from the partial file as verified: read
// through the descriptor the download wrote (`part_fd`), so the archive
// unpacked is the file whose digest was checked, whatever takes its name
// meanwhile; the target is reached from the checked directory `dirfd` like
// everything else the call creates.
void unpack_part(const Root &outputs_root, int dirfd, int part_fd, py::handle part, py::handle target,
                 const std::string &raw) {
    if (!attr("_extract_output_zip").is(*original_extract())) {
        call_long(attr("_extract_output_zip"), py::make_tuple(part, target));
        return;
    }
    int fd = ::fcntl(part_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) raise_os(errno, part);
    PyObject *fh = PyObject_CallMethod(import_module("io").ptr(), "open", "is", fd, "rb");
    if (!fh) {
        ::close(fd);
        throw py::error_already_set();
    }
    py::object file = own(fh);
    const std::string target_name = fs_name(target.attr("name"));
    auto open_target = [&](DirFd &tdir, Root &root) {
        int err = 0;
        bool escaped = false;
        {
            py::gil_scoped_release nogil;
            tdir.reset(place::open_below(dirfd, target_name, true, outputs_root, err, escaped));
        }
        if (escaped) unsafe_path(raw);
        if (err) raise_os(err, target);
        root.fd_names = outputs_root.fd_names;
        name_root(tdir.fd, target, root);
    };
    try {
        with_archive(file, [&](py::handle zf) { unpack_archive(zf, target, open_target); });
    } catch (py::error_already_set &) {
        guard_ordinary([&] { file.attr("close")(); });
        throw;
    }
    file.attr("close")();
}

}  // namespace kestrin::workspace::outputs
