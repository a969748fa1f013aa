// Module state of kestrin.workspace shared by the manifest half's files.
#pragma once

#include "common/common.hpp"

#include <string>
#include <vector>

namespace kestrin::workspace {

namespace py = pybind11;

// Objects kept for the life of the interpreter. Allocated once and never
// freed: destructors running after finalisation would touch a dead runtime.
struct State {
    ModuleRef mod;
    py::object path_type;       // pathlib.Path
    py::object too_large;       // WorkspaceTooLargeError
    // The module's own functions and classes as defined at import. A call
    // site takes its C++ fast path only while the module attribute is still
    // the original; a rebound attribute is called like any Python callable.
    py::object orig_matches_ignore;
    py::object name_matches_ignore;  // interned "matches_ignore"
    py::object orig_walk_tree;
    py::object orig_sha256_file;
    py::object orig_stat_signature;
    py::object orig_hash_cache_hit;
    py::object orig_load_hash_cache;
    py::object orig_resolve;
    py::object orig_manifest_file;
    py::object orig_hash_cache_dir;
    py::object orig_hash_cache_path;
    py::object orig_detect_windows;
    py::object orig_warn_windows;
};

State &state();

// Current value of a module attribute (late binding).
inline py::object attr(const char *name) { return state().mod.get(name); }
// True while the module attribute is still `original`.
inline bool is_original(const char *name, const py::object &original) {
    return state().mod.peek(name) == original.ptr();
}
// The same with the attribute name as an interned str (for per-file checks).
inline bool is_original(const py::object &name, const py::object &original) {
    return PyDict_GetItem(state().mod.dict().ptr(), name.ptr()) == original.ptr();
}

// Integer value of a setting as int() gives it, clamped to the long long range.
long long setting_int(const char *name);
bool setting_true(const char *name);


// <cache base>/<sub>, created with its parents when possible unless `create`
// is false (a failure to create it is ignored). The cache base is read from
// the environment at each call: KESTRIN_CACHE_DIR when set and non-empty,
// else ~/.kestrin_cache.
py::object cache_subdir(const char *sub, bool create = true);

// OSError (or its errno subclass) as the os functions raise it for `filename`;
// kNotRegular gives the error for a file that is not a regular file.
constexpr int kNotRegular = -1;
py::object make_oserror(int err, py::handle filename);

// list(x): always a new list (py::list(x) would share an existing list).
inline py::list new_list(py::handle x) {
    PyObject *l = PySequence_List(x.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// Logs through the module's current `logger` attribute.
void log_args(const char *level, const char *msg, const py::tuple &args);
template <class... Args>
void log(const char *level, const char *msg, Args &&...args) {
    log_args(level, msg, py::make_tuple(std::forward<Args>(args)...));
}

// Module init steps, in the order the module defines its names.
void init_settings(py::module_ &m);
void init_hash_cache_helpers(py::module_ &m);
void init_input_types(py::module_ &m);
void init_ignore(py::module_ &m);
void init_manifest_types(py::module_ &m);
void init_sha256_file(py::module_ &m);
void init_walk(py::module_ &m);
void init_error(py::module_ &m);
void init_winpath(py::module_ &m);
void init_resolve(py::module_ &m);
void init_build(py::module_ &m);
void init_exports(py::module_ &m);

}  // namespace kestrin::workspace
