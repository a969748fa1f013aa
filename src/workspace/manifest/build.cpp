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
// `fn` as it is yielded.
template <class Fn, class OnBackslash>
void walk(py::handle root, py::object base_rel, py::object ignore, bool follow, py::object cap, py::object counter,
          OnBackslash &&on_backslash, Fn &&fn) {
    if (is_original("_walk_tree", state().orig_walk_tree)) {
        TreeWalk w(py::reinterpret_borrow<py::object>(root), base_rel, ignore, follow, cap, counter);
        State &s = state();
        if (!is_original(s.name_matches_ignore, s.orig_matches_ignore)) {
            // A rebound matcher is called file by file, never ahead of the
            // files already handed on.
            py::object path, rel, key;
            struct stat st;
            while (w.next(path, rel, &st, &key)) {
                if (w.backslash_dirs()) on_backslash();
                fn(path, rel, &st, key);
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            }
            return;
        }
        // The status queries of a batch run on up to two of the hashing
        // threads' budget, while this thread lists the next directories:
        // more stat threads only wait for this one (and compete with it on a
        // busy machine).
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
        return;
    }
    py::object it = attr("_walk_tree")(root, py::arg("base_rel") = base_rel, py::arg("ignore") = ignore,
                                       py::arg("follow_symlinks") = py::bool_(follow), py::arg("cap_bytes") = cap,
                                       py::arg("accumulated") = counter);
    on_backslash();  // a rebound walk may yield anything
    for (py::handle pair : it) {
        auto v = unpack_exact(pair, 2);
        fn(v[0], v[1], nullptr, py::handle());
    }
}

py::object counter_value(const py::list &counter) {
    PyObject *v = PyList_GetItem(counter.ptr(), 0);
    if (!v) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

py::object build_manifest(py::object spec, py::object extra_ignore) {
    State &s = state();

    // 1. Root.
    py::object root_spec = spec.attr("root");
    py::object root = py::none();
    if (equals_text(root_spec, "auto")) {
        root = attr("detect_project_root")();
    } else if (!root_spec.is_none()) {
        root = s.path_type(root_spec).attr("resolve")();
        if (!truthy(root.attr("is_dir")())) {
            // Built as a Python text: a name that is not valid UTF-8 must
            // still reach the message.
            py::str msg = py::str("Workspace root does not exist or is not a directory: ") + py::str(root);
            PyErr_SetObject(PyExc_ValueError, msg.ptr());
            throw py::error_already_set();
        }
    }

    // 2. Ignore list: defaults, the root's .gitignore, the caller's patterns.
    py::list ignore;
    for (py::handle p : attr("DEFAULT_IGNORE_PATTERNS")) ignore.append(p);
    if (!root.is_none()) {
        for (py::handle p : attr("load_gitignore")(root)) ignore.append(p);
    }
    py::object spec_ignore = spec.attr("ignore");
    for (py::handle p : spec_ignore) ignore.append(p);
    if (!extra_ignore.is_none() && truthy(extra_ignore)) {
        for (py::handle p : extra_ignore) ignore.append(p);
    }

    // 3.
    Collector files;
    py::list accumulated;
    accumulated.append(py::int_(0));
    py::object cap = spec.attr("max_size_bytes");
    py::object none = py::none();

    // From here to the last record the build makes objects that all survive
    // it; with the module's own walk, matcher and hashing it runs no Python
    // code of its own, so the collector stays off until then.
    std::optional<BuildGcPause> gc_pause;
    gc_pause.emplace(is_original("_walk_tree", s.orig_walk_tree) &&
                     is_original(s.name_matches_ignore, s.orig_matches_ignore) &&
                     is_original("_resolve_manifest_files", s.orig_resolve) &&
                     is_original("ManifestFile", s.orig_manifest_file));

    // The hash cache is read while the tree is walked.
    CachePrefetch prefetch;
    if (is_original("_resolve_manifest_files", s.orig_resolve)) prefetch.start(root);

    // 4. Root walk, never following links.
    if (!root.is_none()) {
        walk(root, py::str(""), ignore, false, cap, accumulated, [&] { files.need_set(); },
             [&](py::handle path, py::handle rel, const struct stat *st, py::handle key) {
                 files.add(path, rel, none, st, key);
             });
    }

    // 5. Uploads.
    for (py::handle up : spec.attr("uploads")) {
        files.need_set();
        py::object source = s.path_type(up.attr("local")).attr("resolve")();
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
            py::object rel, file_to = none;
            if (absolute) {
                rel = py::str("__mounts__/") + to.attr("lstrip")("/");
                file_to = to;
            } else if (has_to) {
                rel = slashes(to);
            } else {
                py::object inside = inside_root(source, root);
                rel = inside.is_none() ? py::object(source.attr("name")) : inside;
            }
            files.add(source, rel, file_to);
            continue;
        }

        py::object base, target_prefix = none;
        if (absolute) {
            target_prefix = to.attr("rstrip")("/");
            base = py::str("__mounts__") + target_prefix;
        } else if (has_to) {
            base = slashes(to).attr("rstrip")("/");
        } else if (at_root) {
            base = py::str("");
        } else {
            py::object inside = inside_root(source, root);
            base = inside.is_none() ? py::object(source.attr("name")) : inside;
        }
        const bool follow = truthy(up.attr("follow_symlinks"));

        if (!has_to && !root.is_none() && source.equal(root)) {
            // The root itself: its files already have their entries and their
            // bytes are counted. Only files the root walk could not see
            // (through followed links) are added, and only they are counted.
            if (!follow) continue;
            py::list own;
            own.append(py::int_(0));
            py::object before = py::int_(0);
            walk(source, py::str(""), ignore, true, none, own, [&] { files.need_set(); },
                 [&](py::handle path, py::handle rel, const struct stat *st, py::handle key) {
                // The native walk counts a whole batch ahead of its files:
                // each file's own size is what it added.
                py::object delta;
                if (st) {
                    delta = py::reinterpret_steal<py::object>(PyLong_FromLongLong(static_cast<long long>(st->st_size)));
                    if (!delta) throw py::error_already_set();
                } else {
                    py::object now = counter_value(own);
                    delta = now - before;
                    before = now;
                }
                if (files.contains(rel)) return;
                py::object total = counter_value(accumulated) + delta;
                if (PyList_SetItem(accumulated.ptr(), 0, total.inc_ref().ptr()) < 0) throw py::error_already_set();
                if (!cap.is_none()) {
                    py::object cap_int = py::reinterpret_steal<py::object>(PyNumber_Long(cap.ptr()));
                    if (!cap_int) throw py::error_already_set();
                    if (total > cap_int) raise_too_large(cap_int, rel);
                }
                files.add(path, rel, none, st, key);
            });
            continue;
        }

        const Py_ssize_t base_len = PyUnicode_GET_LENGTH(py::str(base).ptr());
        walk(source, py::str(base), ignore, follow, cap, accumulated, [&] { files.need_set(); },
             [&](py::handle path, py::handle rel, const struct stat *st, py::handle key) {
            py::object file_to = none;
            if (!target_prefix.is_none()) {
                py::object inside = base_len ? py::object(py::reinterpret_borrow<py::str>(rel)[py::slice(
                                                   base_len + 1, PyUnicode_GET_LENGTH(rel.ptr()), 1)])
                                             : py::reinterpret_borrow<py::object>(rel);
                file_to = target_prefix + py::str("/") + inside;
            }
            files.add(path, rel, file_to, st, key);
        });
    }

    // 6. Large-workspace warning.
    py::object total = counter_value(accumulated);
    if (total >= attr("WARN_BYTES")) {
        PyObject *mb = PyNumber_TrueDivide(total.ptr(), py::int_(1048576).ptr());
        if (!mb) throw py::error_already_set();
        log("warning",
            "Workspace is large (%.1f MB). Consider adding entries to .gitignore or using Upload(...) for the "
            "directories you really need.",
            py::reinterpret_steal<py::object>(mb));
    }

    // 7. Windows paths in upload targets.
    {
        GcAllow allow(!is_original("detect_windows_absolute_paths", s.orig_detect_windows) ||
                      !is_original("warn_windows_absolute_paths", s.orig_warn_windows));
        py::object findings = attr("detect_windows_absolute_paths")(py::arg("uploads") = spec.attr("uploads"));
        if (truthy(findings)) attr("warn_windows_absolute_paths")(findings);
    }

    // 8. Hashing.
    py::object hashed;
    if (is_original("_resolve_manifest_files", s.orig_resolve)) {
        hashed = resolve_pending([&](std::vector<PendingFile> &items) { items = std::move(files.pending); }, root,
                                 &prefetch);
    } else {
        hashed = attr("_resolve_manifest_files")(files.as_list(), root);
    }

    gc_pause.reset();

    // 9. Outputs.
    py::object outputs_spec = spec.attr("outputs");
    const bool auto_outputs = equals_text(outputs_spec, "auto");
    py::list outputs = auto_outputs ? py::list() : new_list(outputs_spec);

    // 10.
    return attr("BuiltManifest")(
        py::arg("workspace_root") = spec.attr("workspace_root_on_vm"), py::arg("files") = hashed,
        py::arg("outputs") = outputs, py::arg("auto_outputs") = py::bool_(auto_outputs),
        py::arg("ignore") = new_list(spec_ignore), py::arg("total_size_bytes") = counter_value(accumulated),
        py::arg("pool_datasets") = new_list(spec.attr("pool_datasets")),
        py::arg("share_uploads") = spec.attr("share_uploads"));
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
