// build_manifest: a Workspace description becomes a BuiltManifest; and the
// merge of team-pool entries into one.
#include "manifest/bulk.hpp"
#include "manifest/resolve.hpp"
#include "manifest/walk.hpp"

#include <algorithm>
#include <optional>

namespace kestrin::workspace {

namespace {

bool equals_text(py::handle o, const char *text) {
    int eq = PyObject_RichCompareBool(o.ptr(), py::str(text).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

py::object slashes(py::handle text) { return py::reinterpret_borrow<py::object>(text).attr("replace")("\\", "/"); }

// The source's path relative to the root as text, or None when it lies
// outside the root (or there is no root).
py::object inside_root(const py::object &source, const py::object &root) {
    if (root.is_none()) return py::none();
    try {
        return slashes(py::str(source.attr("relative_to")(root)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

// A relative target that normalises to the root itself: "." and ".."
// components cancel out ("sub/.." and "a/./b/../.." alike) without ever
// climbing above it ("../x/.." names no place inside the workspace).
bool names_root(py::handle to) {
    if (!PyUnicode_Check(to.ptr())) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(to.ptr());
    long long depth = 0;
    for (Py_ssize_t i = 0; i <= n;) {
        Py_ssize_t j = i;
        while (j < n) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(to.ptr(), j);
            if (c == '/' || c == '\\') break;
            ++j;
        }
        const Py_ssize_t len = j - i;
        const bool dot = len == 1 && PyUnicode_READ_CHAR(to.ptr(), i) == '.';
        const bool dotdot = len == 2 && PyUnicode_READ_CHAR(to.ptr(), i) == '.' &&
                            PyUnicode_READ_CHAR(to.ptr(), i + 1) == '.';
        if (dotdot) {
            if (--depth < 0) return false;
        } else if (len > 0 && !dot) {
            ++depth;
        }
        i = j + 1;
    }
    return depth == 0;
}

// The accepted files, in acceptance order, with what the walk knew of them.
struct Collector {
    std::vector<PendingFile> pending;
    py::set seen;
    // One walk alone yields each relpath once (unless a directory name holds
    // a backslash): the set of relpaths is made only once a second source of
    // files, or such a name, comes along.
    bool use_set = false;
    void need_set() {
        if (use_set) return;
        use_set = true;
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (seen.contains(pending[i].relpath)) continue;
            seen.add(pending[i].relpath);
            if (kept != i) pending[kept] = std::move(pending[i]);
            ++kept;
        }
        pending.resize(kept);
    }
    bool contains(py::handle rel) {
        need_set();
        return seen.contains(rel);
    }
    void add(py::handle local, py::handle rel, py::handle to, const struct stat *st = nullptr,
             py::handle key = py::handle()) {
        if (use_set) {
            if (seen.contains(rel)) return;
            seen.add(rel);
        }
        PendingFile p;
        p.local = py::reinterpret_borrow<py::object>(local);
        p.relpath = py::reinterpret_borrow<py::object>(rel);
        p.to = py::reinterpret_borrow<py::object>(to);
        if (st) {
            p.have_stat = true;
            p.st = *st;
            p.key = py::reinterpret_borrow<py::object>(key);
        }
        pending.push_back(std::move(p));
    }
    py::list as_list() const {
        py::list out;
        for (auto &p : pending) out.append(py::make_tuple(p.local, p.relpath, p.to));
        return out;
    }
};

// Runs one walk, handing each (path, relpath, status or null, str(path)) to
// `fn` as it is yielded: natively in batches, natively file by file when the
// module's matcher was rebound, or through a rebound _walk_tree.
template <class Fn, class OnBackslash>
void walk(py::handle root, py::object base_rel, py::object ignore, bool follow, py::object cap, py::object counter,
          OnBackslash &&on_backslash, Fn &&fn);

// The module's own walk and matcher: the status queries of a batch run on
// up to two of the hashing threads' budget, while this thread lists the next
// directories (more stat threads only wait for this one, and compete with it
// on a busy machine).
template <class Fn, class OnBackslash>
void walk_natively_in_batches(TreeWalk &w, OnBackslash &&on_backslash, Fn &&fn) {
    const long long threads = std::max<long long>(1, std::min<long long>(2, setting_int("UPLOAD_HASH_WORKERS")));
    std::vector<TreeWalk::Found> batch;
    bool more = true;
    while (more) {
        more = w.next_batch(batch, 4096, threads);
        if (w.backslash_dirs()) on_backslash();
        for (auto &f : batch) fn(f.path, f.rel, &f.st, f.text);
        if (w.crossed()) w.raise_crossing();
        // Ctrl-C ends a long walk between batches.
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

// A rebound matcher is called file by file, never ahead of the files
// already handed on.
template <class Fn, class OnBackslash>
void walk_natively_file_by_file(TreeWalk &w, OnBackslash &&on_backslash, Fn &&fn) {
    py::object path, rel, key;
    struct stat st;
    while (w.next(path, rel, &st, &key)) {
        if (w.backslash_dirs()) on_backslash();
        fn(path, rel, &st, key);
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

template <class Fn, class OnBackslash>
void walk_late_bound(py::handle root, py::object base_rel, py::object ignore, bool follow, py::object cap,
                     py::object counter, OnBackslash &&on_backslash, Fn &&fn) {
    py::object it = attr("_walk_tree")(root, py::arg("base_rel") = base_rel, py::arg("ignore") = ignore,
                                       py::arg("follow_symlinks") = py::bool_(follow), py::arg("cap_bytes") = cap,
                                       py::arg("accumulated") = counter);
    on_backslash();  // a rebound walk may yield anything
    for (py::handle pair : it) {
        auto v = unpack_exact(pair, 2);
        fn(v[0], v[1], nullptr, py::handle());
    }
}

template <class Fn, class OnBackslash>
void walk(py::handle root, py::object base_rel, py::object ignore, bool follow, py::object cap, py::object counter,
          OnBackslash &&on_backslash, Fn &&fn) {
    if (!is_original("_walk_tree", state().orig_walk_tree)) {
        walk_late_bound(root, base_rel, ignore, follow, cap, counter, on_backslash, fn);
        return;
    }
    TreeWalk w(py::reinterpret_borrow<py::object>(root), base_rel, ignore, follow, cap, counter);
    State &s = state();
    if (is_original(s.name_matches_ignore, s.orig_matches_ignore)) {
        walk_natively_in_batches(w, on_backslash, fn);
    } else {
        walk_natively_file_by_file(w, on_backslash, fn);
    }
}

py::object counter_value(const py::list &counter) {
    PyObject *v = PyList_GetItem(counter.ptr(), 0);
    if (!v) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

// build_manifest, one step per member function, in the order they run.
class ManifestBuild {
  public:
    explicit ManifestBuild(py::object spec) : s_(state()), spec_(std::move(spec)) {}
    ManifestBuild(const ManifestBuild &) = delete;
    ManifestBuild &operator=(const ManifestBuild &) = delete;

    void choose_root() {
        py::object root_spec = spec_.attr("root");
        if (equals_text(root_spec, "auto")) {
            root_ = attr("detect_project_root")();
        } else if (!root_spec.is_none()) {
            root_ = s_.path_type(root_spec).attr("resolve")();
            if (!truthy(root_.attr("is_dir")())) {
                // Built as a Python text: a name that is not valid UTF-8 must
                // still reach the message.
                py::str msg = py::str("Workspace root does not exist or is not a directory: ") + py::str(root_);
                PyErr_SetObject(PyExc_ValueError, msg.ptr());
                throw py::error_already_set();
            }
        }
    }

    // Defaults, the root's .gitignore, the caller's patterns.
    void gather_ignore_patterns(py::object extra_ignore) {
        for (py::handle p : attr("DEFAULT_IGNORE_PATTERNS")) ignore_.append(p);
        if (!root_.is_none()) {
            for (py::handle p : attr("load_gitignore")(root_)) ignore_.append(p);
        }
        spec_ignore_ = spec_.attr("ignore");
        for (py::handle p : spec_ignore_) ignore_.append(p);
        if (!extra_ignore.is_none() && truthy(extra_ignore)) {
            for (py::handle p : extra_ignore) ignore_.append(p);
        }
    }

    // From here to the last record the build makes objects that all survive
    // it; with the module's own walk, matcher and hashing it runs no Python
    // code of its own, so the collector stays off until then. The hash cache
    // is read while the tree is walked.
    void pause_collector_and_prefetch_cache() {
        accumulated_.append(py::int_(0));
        cap_ = spec_.attr("max_size_bytes");
        gc_pause_.emplace(is_original("_walk_tree", s_.orig_walk_tree) &&
                          is_original(s_.name_matches_ignore, s_.orig_matches_ignore) &&
                          is_original("_resolve_manifest_files", s_.orig_resolve) &&
                          is_original("ManifestFile", s_.orig_manifest_file));
        if (is_original("_resolve_manifest_files", s_.orig_resolve)) prefetch_.start(root_);
    }

    // The root walk, never following links.
    void walk_root() {
        if (root_.is_none()) return;
        walk(root_, py::str(""), ignore_, false, cap_, accumulated_, [&] { files_.need_set(); },
             [&](py::handle path, py::handle rel, const struct stat *st, py::handle key) {
                 files_.add(path, rel, none_, st, key);
             });
    }

    void add_uploads() {
        for (py::handle up : spec_.attr("uploads")) add_upload(up);
    }

    void warn_if_large() {
        py::object total = counter_value(accumulated_);
        if (total >= attr("WARN_BYTES")) {
            PyObject *mb = PyNumber_TrueDivide(total.ptr(), py::int_(1048576).ptr());
            if (!mb) throw py::error_already_set();
            log("warning",
                "Workspace is large (%.1f MB). Consider adding entries to .gitignore or using Upload(...) for the "
                "directories you really need.",
                py::reinterpret_steal<py::object>(mb));
        }
    }

    void warn_windows_targets() {
        GcAllow allow(!is_original("detect_windows_absolute_paths", s_.orig_detect_windows) ||
                      !is_original("warn_windows_absolute_paths", s_.orig_warn_windows));
        py::object findings = attr("detect_windows_absolute_paths")(py::arg("uploads") = spec_.attr("uploads"));
        if (truthy(findings)) attr("warn_windows_absolute_paths")(findings);
    }

    void hash_files() {
        if (is_original("_resolve_manifest_files", s_.orig_resolve)) {
            hash_files_natively();
        } else {
            hash_files_late_bound();
        }
        gc_pause_.reset();
    }

    py::object manifest() {
        py::object outputs_spec = spec_.attr("outputs");
        const bool auto_outputs = equals_text(outputs_spec, "auto");
        py::list outputs = auto_outputs ? py::list() : new_list(outputs_spec);
        return attr("BuiltManifest")(
            py::arg("workspace_root") = spec_.attr("workspace_root_on_vm"), py::arg("files") = hashed_,
            py::arg("outputs") = outputs, py::arg("auto_outputs") = py::bool_(auto_outputs),
            py::arg("ignore") = new_list(spec_ignore_), py::arg("total_size_bytes") = counter_value(accumulated_),
            py::arg("pool_datasets") = new_list(spec_.attr("pool_datasets")),
            py::arg("share_uploads") = spec_.attr("share_uploads"));
    }

  private:
    void add_upload(py::handle up) {
        files_.need_set();
        py::object source = s_.path_type(up.attr("local")).attr("resolve")();
        if (!truthy(source.attr("exists")())) {
            py::str msg = py::str("Upload target does not exist: ") + py::str(source);
            PyErr_SetObject(PyExc_FileNotFoundError, msg.ptr());
            throw py::error_already_set();
        }
        py::object to = up.attr("to");
        const bool absolute = truthy(to) && truthy(to.attr("startswith")("/"));
        // A relative target that names the workspace root itself (".", "./",
        // "sub/..") is no target: its files must not reappear under it.
        const bool at_root = truthy(to) && !absolute && names_root(to);
        const bool has_to = truthy(to) && !at_root;
        if (truthy(source.attr("is_file")())) {
            add_upload_file(source, to, absolute, has_to);
        } else if (!has_to && !root_.is_none() && source.equal(root_)) {
            if (truthy(up.attr("follow_symlinks"))) add_root_through_links(source);
        } else {
            add_upload_directory(up, source, to, absolute, has_to, at_root);
        }
    }

    void add_upload_file(const py::object &source, const py::object &to, bool absolute, bool has_to) {
        py::object rel, file_to = none_;
        if (absolute) {
            rel = py::str("__mounts__/") + to.attr("lstrip")("/");
            file_to = to;
        } else if (has_to) {
            rel = slashes(to);
        } else {
            py::object inside = inside_root(source, root_);
            rel = inside.is_none() ? py::object(source.attr("name")) : inside;
        }
        files_.add(source, rel, file_to);
    }

    // The root itself: its files already have their entries and their bytes
    // are counted. Only files the root walk could not see (through followed
    // links) are added, and only they are counted.
    void add_root_through_links(const py::object &source) {
        py::list own;
        own.append(py::int_(0));
        py::object before = py::int_(0);
        walk(source, py::str(""), ignore_, true, none_, own, [&] { files_.need_set(); },
             [&](py::handle path, py::handle rel, const struct stat *st, py::handle key) {
                 // The native walk counts a whole batch ahead of its files:
                 // each file's own size is what it added.
                 py::object delta;
                 if (st) {
                     delta = py::reinterpret_steal<py::object>(
                         PyLong_FromLongLong(static_cast<long long>(st->st_size)));
                     if (!delta) throw py::error_already_set();
                 } else {
                     py::object now = counter_value(own);
                     delta = now - before;
                     before = now;
                 }
                 if (files_.contains(rel)) return;
                 py::object total = counter_value(accumulated_) + delta;
                 if (PyList_SetItem(accumulated_.ptr(), 0, total.inc_ref().ptr()) < 0) throw py::error_already_set();
                 if (!cap_.is_none()) {
                     py::object cap_int = py::reinterpret_steal<py::object>(PyNumber_Long(cap_.ptr()));
                     if (!cap_int) throw py::error_already_set();
                     if (total > cap_int) raise_too_large(cap_int, rel);
                 }
                 files_.add(path, rel, none_, st, key);
             });
    }

    void add_upload_directory(py::handle up, const py::object &source, const py::object &to, bool absolute,
                              bool has_to, bool at_root) {
        py::object base, target_prefix = none_;
        if (absolute) {
            target_prefix = to.attr("rstrip")("/");
            base = py::str("__mounts__") + target_prefix;
        } else if (has_to) {
            base = slashes(to).attr("rstrip")("/");
        } else if (at_root) {
            base = py::str("");
        } else {
            py::object inside = inside_root(source, root_);
            base = inside.is_none() ? py::object(source.attr("name")) : inside;
        }
        const bool follow = truthy(up.attr("follow_symlinks"));
        const Py_ssize_t base_len = PyUnicode_GET_LENGTH(py::str(base).ptr());
        walk(source, py::str(base), ignore_, follow, cap_, accumulated_, [&] { files_.need_set(); },
             [&](py::handle path, py::handle rel, const struct stat *st, py::handle key) {
                 py::object file_to = none_;
                 if (!target_prefix.is_none()) {
                     py::object inside = base_len ? py::object(py::reinterpret_borrow<py::str>(rel)[py::slice(
                                                        base_len + 1, PyUnicode_GET_LENGTH(rel.ptr()), 1)])
                                                  : py::reinterpret_borrow<py::object>(rel);
                     file_to = target_prefix + py::str("/") + inside;
                 }
                 files_.add(path, rel, file_to, st, key);
             });
    }

    void hash_files_natively() {
        hashed_ = resolve_pending([&](std::vector<PendingFile> &items) { items = std::move(files_.pending); }, root_,
                                  &prefetch_);
    }

    void hash_files_late_bound() { hashed_ = attr("_resolve_manifest_files")(files_.as_list(), root_); }

    State &s_;
    py::object spec_;
    py::object root_ = py::none();
    py::list ignore_;
    py::object spec_ignore_;
    Collector files_;
    py::list accumulated_;
    py::object cap_;
    py::object none_ = py::none();
    std::optional<BuildGcPause> gc_pause_;
    CachePrefetch prefetch_;
    py::object hashed_;
};

py::object build_manifest(py::object spec, py::object extra_ignore) {
    ManifestBuild b(std::move(spec));
    b.choose_root();
    b.gather_ignore_patterns(std::move(extra_ignore));
    b.pause_collector_and_prefetch_cache();
    b.walk_root();
    b.add_uploads();
    b.warn_if_large();
    b.warn_windows_targets();
    b.hash_files();
    return b.manifest();
}

long long merge_pool_entries(py::object built, py::object entries) {
    py::set existing;
    for (py::handle f : built.attr("files")) existing.add(f.attr("relpath"));
    long long injected = 0;
    for (py::handle entry : entries) {
        py::object rel = entry.attr("get")("relpath");
        if (!truthy(rel)) rel = py::str("");
        rel = slashes(rel).attr("lstrip")("/");
        py::object digest = entry.attr("get")("sha256");
        if (!truthy(rel) || !truthy(digest) || existing.contains(rel)) continue;
        existing.add(rel);
        py::object size = entry.attr("get")("size");
        if (!truthy(size)) size = py::int_(0);
        PyObject *n = PyNumber_Long(size.ptr());
        if (!n) throw py::error_already_set();
        size = py::reinterpret_steal<py::object>(n);
        built.attr("files").attr("append")(attr("ManifestFile")(
            py::arg("relpath") = rel, py::arg("sha256") = digest, py::arg("size") = size, py::arg("mode") = 0644,
            py::arg("local_path") = attr("POOL_LOCAL_PATH"), py::arg("from_pool") = true));
        built.attr("total_size_bytes") = py::object(built.attr("total_size_bytes")) + size;
        ++injected;
    }
    return injected;
}

}  // namespace

void init_build(py::module_ &m) {
    m.def("build_manifest", &build_manifest, py::arg("spec"), py::kw_only(), py::arg("extra_ignore") = py::none(),
          "Describes the workspace as a manifest of hashed files.");
    m.def("merge_pool_entries", &merge_pool_entries, py::arg("built"), py::arg("entries"),
          "Appends a team-pool dataset's entries to the manifest; returns how many were added.");
}

}  // namespace kestrin::workspace
