// Which source files belong to the user's program: everything outside the
// interpreter's installation, site-packages and this package, and outside
// every installed distribution wherever it was installed (a PYTHONPATH
// directory, `pip install --target`, a directory a .pth file names).
#include "monitor/wrapping_util.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrin::overflow {

namespace {

// ---------------------------------------------------------------------------
// Installed distributions per sys.path entry
// ---------------------------------------------------------------------------
//
// A distribution installed into a directory leaves its metadata there: a
// `*.dist-info` whose RECORD lists every file it installed (top_level.txt
// when there is no RECORD), or, for a legacy install, a `*.egg-info` with
// installed-files.txt. The first path component of each listed file below
// the directory is a top-level name the distribution owns; a file below the
// same directory under one of those names is library code. An editable
// install lists only its .pth and finder, so the project it points to stays
// the user's; the `*.egg-info` a build leaves in a source tree lists no
// installed files and counts for nothing.

struct EntryStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    long long mtime_ns = -1;
    bool operator==(const EntryStamp &o) const { return dev == o.dev && ino == o.ino && mtime_ns == o.mtime_ns; }
};

struct EntryOwners {
    EntryStamp stamp;
    std::unordered_set<std::string> names;  // top-level components owned by distributions
};

bool ends_with(const std::string &s, const char *tail) {
    std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// "a/./b//c/../d" -> "a/b/d"; keeps a leading "/"; ".." above the start stays.
std::string normalise_path(const std::string &path) {
    std::vector<std::string> parts;
    bool absolute = !path.empty() && path[0] == '/';
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    return out;
}

// The top-level name a path below an entry stands for: its first directory,
// or for a file directly in the entry its module name ("six.py" -> "six",
// "_ext.cpython-311-x86_64-linux-gnu.so" -> "_ext").
std::string top_name(const std::string &rel) {
    size_t slash = rel.find('/');
    if (slash != std::string::npos) return rel.substr(0, slash);
    return rel.substr(0, rel.find('.'));
}

bool metadata_name(const std::string &name) {
    return name.empty() || name == ".." || name == "__pycache__" || ends_with(name, ".dist-info") ||
           ends_with(name, ".egg-info") || ends_with(name, ".data");
}

// Adds the owner of `listed` (a path relative to `base`, or absolute).
void add_listed(EntryOwners &owners, const std::string &entry, const std::string &base, const std::string &listed) {
    if (listed.empty()) return;
    std::string full = normalise_path(listed[0] == '/' ? listed : base + "/" + listed);
    std::string prefix = entry == "/" ? entry : entry + "/";
    if (full.compare(0, prefix.size(), prefix) != 0) return;  // outside the entry (scripts, data)
    std::string name = top_name(full.substr(prefix.size()));
    if (!metadata_name(name)) owners.names.insert(name);
}

// The path field of one RECORD line (CSV: quoted when it holds a comma).
std::string record_path(const std::string &line) {
    if (line.empty() || line[0] != '"') return line.substr(0, line.find(','));
    std::string out;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '"') {
            if (i + 1 < line.size() && line[i + 1] == '"') {
                out += '"';
                ++i;
            } else {
                break;
            }
        } else {
            out += line[i];
        }
    }
    return out;
}

// Reads the lines of a small metadata file; false when it cannot be opened.
template <class Fn>
bool each_line(const std::string &path, Fn &&fn) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        fn(line);
    }
    return true;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the metadata of every distribution installed into `entry`. Plain
// file reading: runs without the interpreter.
void scan_entry(const std::string &entry, EntryOwners &owners) {
    DIR *dir = ::opendir(entry.c_str());
    if (!dir) return;
    std::vector<std::string> metas;
    while (struct dirent *d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (ends_with(name, ".dist-info") || ends_with(name, ".egg-info")) metas.push_back(name);
    }
    ::closedir(dir);
    for (const std::string &name : metas) {
        std::string meta = entry + "/" + name;
        if (!is_dir(meta)) continue;
        if (ends_with(name, ".dist-info")) {
            bool listed = each_line(meta + "/RECORD",
                                    [&](const std::string &line) { add_listed(owners, entry, entry, record_path(line)); });
            if (!listed)
                each_line(meta + "/top_level.txt", [&](const std::string &line) {
                    std::string top = normalise_path(line);
                    if (!top.empty() && top.find('/') == std::string::npos && !metadata_name(top))
                        owners.names.insert(top);
                });
        } else {
            each_line(meta + "/installed-files.txt",
                      [&](const std::string &line) { add_listed(owners, entry, meta, line); });
        }
    }
}

bool stamp_of(const std::string &path, EntryStamp &stamp) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

// Entry -> what its distributions own, read again when the directory
// changed (installing or removing a distribution changes its entries).
// Touched only with the GIL held.
std::unordered_map<std::string, EntryOwners> &owners_cache() {
    static auto *cache = new std::unordered_map<std::string, EntryOwners>();  // never freed: used up to exit
    return *cache;
}

const EntryOwners *owners_of(const std::string &entry) {
    EntryStamp stamp;
    if (!stamp_of(entry, stamp)) return nullptr;
    auto &cache = owners_cache();
    auto hit = cache.find(entry);
    if (hit != cache.end() && hit->second.stamp == stamp) return &hit->second;
    EntryOwners fresh;
    fresh.stamp = stamp;
    {
        py::gil_scoped_release nogil;
        scan_entry(entry, fresh);
    }
    auto &slot = cache[entry];
    slot = std::move(fresh);
    return &slot;
}

std::string fs_bytes(py::handle text) {
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}

py::object abspath(py::handle path);

// Whether `abs_path` lies below a sys.path entry under a top-level name that
// a distribution installed into that entry owns.
bool owned_by_distribution(py::handle abs_path) {
    std::string file = fs_bytes(abs_path);
    py::object path = state().mod.get("sys").attr("path");
    if (!PyList_Check(path.ptr())) return false;
    for (py::handle item : py::list(path)) {
        if (!PyUnicode_Check(item.ptr())) continue;
        std::string entry = fs_bytes(abspath(item));
        std::string prefix = entry == "/" ? entry : entry + "/";
        if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
        const EntryOwners *owners = owners_of(entry);
        if (owners && owners->names.count(top_name(file.substr(prefix.size())))) return true;
    }
    return false;
}

py::object abspath(py::handle path) {
    return state().mod.get("os").attr("path").attr("abspath")(path);
}

py::tuple compute_exclude_prefixes() {
    py::set paths;
    py::object sysconfig = import_module("sysconfig");
    for (const char *key : {"stdlib", "platstdlib", "purelib", "platlib"}) {
        // Queried afresh for each name, as the installation may report
        // different layouts per scheme lookup.
        py::object entry = sysconfig.attr("get_paths")().attr("get")(key, "");
        if (truthy(entry)) paths.add(abspath(entry));
    }
    guard_ordinary([&] {
        py::object site = import_module("site");
        for (auto p : site.attr("getsitepackages")()) paths.add(abspath(p));
        py::object user = site.attr("getusersitepackages")();
        if (PyUnicode_Check(user.ptr())) paths.add(abspath(user));
    });
    py::object own = state().mod.get("__file__");
    paths.add(state().mod.get("os").attr("path").attr("dirname")(abspath(own)));

    // Longest first; equal lengths in text order so the result is stable.
    py::list ordered(paths);
    py::object builtins = import_module("builtins");
    ordered.attr("sort")();
    ordered.attr("sort")(py::arg("key") = builtins.attr("len"), py::arg("reverse") = true);
    return py::tuple(ordered);
}

py::object check_user_code(py::object self, py::object filename) {
    require_exact(filename, &PyUnicode_Type, "filename");
    Py_ssize_t n = PyUnicode_GET_LENGTH(filename.ptr());
    if (n == 0 || PyUnicode_READ_CHAR(filename.ptr(), 0) == '<') return py::bool_(false);
    py::object abs_path = abspath(filename);
    if (!PyUnicode_Check(abs_path.ptr())) return py::bool_(true);
    for (auto prefix : self.attr("_exclude_prefixes")) {
        Py_ssize_t hit = PyUnicode_Tailmatch(abs_path.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (hit < 0) throw py::error_already_set();
        if (hit) return py::bool_(false);
    }
    if (owned_by_distribution(abs_path)) return py::bool_(false);
    return py::bool_(true);
}

PyObject *own_is_user_code = nullptr;  // the class's own _is_user_code entry

py::object is_user_code(py::object self, py::object filename) {
    require_exact(filename, &PyUnicode_Type, "filename");
    py::object cache = KESTRIN_ATTR(self, "_filename_cache");
    if (PyDict_Check(cache.ptr())) {
        PyObject *hit = PyDict_GetItemWithError(cache.ptr(), filename.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (cache.contains(filename)) {
        return cache[filename];
    }
    py::object verdict = self.attr("_check_user_code")(filename);
    cache[filename] = verdict;
    return verdict;
}

}  // namespace

py::object user_code(py::handle self, py::handle filename) {
    if (is_own_method(self, KESTRIN_NAME("_is_user_code"), own_is_user_code))
        return is_user_code(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(filename));
    return KESTRIN_ATTR(self, "_is_user_code")(filename);
}

void add_usercode_methods(py::dict &ns) {
    def_method(ns, "_is_user_code", &is_user_code, py::arg("self"), py::arg("filename"));
    own_is_user_code = py::object(ns["_is_user_code"]).release().ptr();  // kept with the class
    def_method(ns, "_check_user_code", &check_user_code, py::arg("self"), py::arg("filename"));
}

void init_exclude_prefixes(py::module_ &m) {
    m.def("_compute_exclude_prefixes", &compute_exclude_prefixes);
}

}  // namespace kestrin::overflow
