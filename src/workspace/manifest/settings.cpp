// Imports, logger, fixed tables and the settings read once at import.
#include "manifest/state.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

namespace kestrin::workspace {

// Allocated on first call and never deleted, so no destructor runs for the State or its Python
// objects at process exit.
State &state() {
    static State *s = new State();
    return *s;
}

long long setting_int(const char *name) { return clamped_int(attr(name)); }

// PyObject_IsTrue returns -1 when the value's truth test raises, and that error is passed on.
bool setting_true(const char *name) {
    int t = PyObject_IsTrue(attr(name).ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// An empty KESTRIN_CACHE_DIR counts as unset. Example: unset with sub 'hashes' gives Path.home() /
// '.kestrin_cache' / 'hashes'; set to '/x' it gives Path('/x') / 'hashes'.
py::object cache_subdir(const char *sub, bool create) {
    py::object base = attr("os").attr("environ").attr("get")("KESTRIN_CACHE_DIR");
    py::object dir;
    int set = base.is_none() ? 0 : PyObject_IsTrue(base.ptr());
    if (set < 0) throw py::error_already_set();
    if (set) {
        dir = state().path_type(base);
    } else {
        PyObject *j = PyNumber_TrueDivide(state().path_type.attr("home")().ptr(), py::str(".kestrin_cache").ptr());
        if (!j) throw py::error_already_set();
        dir = py::reinterpret_steal<py::object>(j);
    }
    PyObject *j = PyNumber_TrueDivide(dir.ptr(), py::str(sub).ptr());
    if (!j) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(j);
    // The directory and its parents are created only on request, and an existing directory is not
    // an error.
    if (create) guard_ordinary([&] { out.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true); });
    return out;
}

// The arguments reach the logger separately, so the %-formatting is left to logging and is done
// only when the level is enabled.
void log_args(const char *level, const char *msg, const py::tuple &args) {
    // Logged in the middle of a build too (the large-workspace warning comes
    // every time): the collector stays as the build has it, since switching
    // it on would start a collection of everything the build has made.
    attr("logger").attr(level)(py::str(msg), *args);
}

// OSError built from (errno, text, filename) becomes the errno's subclass, so ENOENT yields
// FileNotFoundError with filename set.
py::object make_oserror(int err, py::handle filename) {
    // A FIFO, socket or device has no errno of its own for "not a file to
    // read": EINVAL with a text that says what is wrong.
    PyObject *e = err == kNotRegular
                      ? PyObject_CallFunction(PyExc_OSError, "isO", EINVAL, "Not a regular file", filename.ptr())
                      : PyObject_CallFunction(PyExc_OSError, "isO", err, strerror(err), filename.ptr());
    if (!e) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(e);
}

namespace {

// int() of the variable's text, or of the default text when it is unset; a
// text int() refuses stops the import with int()'s own ValueError.
py::object env_int(py::object &environ, const char *var, const std::string &default_text) {
    // The text follows int() rules, so surrounding whitespace and underscores between digits are
    // accepted.
    py::object text = environ.attr("get")(var);
    if (text.is_none()) text = py::str(default_text);
    PyObject *n = PyNumber_Long(text.ptr());
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

// Exactly "0", "false", "False" and "" switch a setting off.
bool env_on(py::object &environ, const char *var, const char *default_text) {
    py::object text = environ.attr("get")(var);
    if (text.is_none()) text = py::str(default_text);
    // Any other text, such as 'no' or 'FALSE', leaves the setting on.
    for (const char *off : {"0", "false", "False", ""}) {
        if (text.equal(py::str(off))) return false;
    }
    return true;
}

// These helpers keep the results as Python ints of any size, and a failure surfaces as
// error_already_set.
py::object floordiv(py::handle a, py::handle b) {
    PyObject *r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object mul(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

void init_settings(py::module_ &m) {
    for (const char *name : {"dataclasses", "fnmatch", "hashlib", "inspect", "logging", "os", "re", "sys",
                             "threading"}) {
        m.attr(name) = import_module(name);
    }
    py::object dataclasses = m.attr("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    py::object pathlib = import_module("pathlib");
    m.attr("Path") = pathlib.attr("Path");
    // cache_subdir and ChildPaths build their paths through state().path_type, so they depend on
    // this assignment.
    state().path_type = pathlib.attr("Path");
    py::object typing = import_module("typing");
    for (const char *name : {"Any", "Callable", "Iterable", "Optional", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("httpx") = import_module("httpx");

    m.attr("logger") = m.attr("logging").attr("getLogger")("kestrin.workspace");

    m.attr("_WIN_ABS_PATH_RE") =
        m.attr("re").attr("compile")(py::str(R"(['"]([A-Za-z]:[\\/][A-Za-z0-9_. \-/\\]{1,256})['"])"));
    m.attr("DEFAULT_IGNORE_PATTERNS") = py::make_tuple(
        ".git/", "__pycache__/", "*.pyc", "*.pyo", ".venv/", "venv/", "env/", "node_modules/", ".cursor/", ".idea/",
        ".vscode/", ".DS_Store", ".pytest_cache/", ".mypy_cache/", ".ruff_cache/", ".kestrin_cache/", "*.egg-info/",
        ".coverage", "htmlcov/");
    m.attr("DEFAULT_MAX_BYTES") = py::int_(5368709120LL);
    m.attr("WARN_BYTES") = py::int_(104857600LL);
    m.attr("CHUNK_SIZE") = py::int_(1048576);

    // Each setting is parsed before the next is read, so a bad value stops
    // the import at the first bad setting.
    py::object environ = m.attr("os").attr("environ");
    // Each default is text parsed the same way as an environment value, so a default and a set
    // value behave alike.
    m.attr("MULTIPART_THRESHOLD_BYTES") = env_int(environ, "ORRISK_MULTIPART_THRESHOLD_BYTES", "134217728");
    m.attr("MULTIPART_PART_SIZE_BYTES") = env_int(environ, "ORRISK_MULTIPART_PART_SIZE_BYTES", "16777216");
    m.attr("MULTIPART_MAX_PARTS") = py::int_(10000);
    m.attr("R2_MAX_OBJECT_BYTES") = env_int(environ, "ORRISK_R2_MAX_OBJECT_BYTES", "5492060580741");
    m.attr("UPLOAD_SMALL_FANOUT") = env_int(environ, "ORRISK_UPLOAD_SMALL_FANOUT", "64");
    m.attr("UPLOAD_MEMORY_BUDGET_BYTES") = env_int(environ, "ORRISK_UPLOAD_MEMORY_BUDGET_BYTES", "1073741824");
    py::object inflight = env_int(environ, "ORRISK_UPLOAD_TARGET_INFLIGHT_PARTS", "16");
    m.attr("UPLOAD_TARGET_INFLIGHT_PARTS") = inflight;
    // The small-part default is the text of the general value already parsed. Setting only
    // ORRISK_UPLOAD_TARGET_INFLIGHT_PARTS=24 therefore makes both values 24.
    m.attr("UPLOAD_TARGET_INFLIGHT_PARTS_SMALL") =
        env_int(environ, "ORRISK_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", py::str(inflight).cast<std::string>());
    m.attr("UPLOAD_SMALL_PART_BYTES") = env_int(environ, "ORRISK_UPLOAD_SMALL_PART_BYTES", "33554432");
    m.attr("UPLOAD_LARGE_FILE_CONCURRENCY") = env_int(environ, "ORRISK_UPLOAD_LARGE_FILE_CONCURRENCY", "3");
    m.attr("UPLOAD_MAX_RETRIES") = env_int(environ, "ORRISK_UPLOAD_MAX_RETRIES", "5");
    m.attr("OUTPUT_DOWNLOAD_FANOUT") = env_int(environ, "ORRISK_OUTPUT_DOWNLOAD_FANOUT", "8");
    m.attr("_DOWNLOAD_CHUNK_BYTES") = env_int(environ, "ORRISK_DOWNLOAD_CHUNK_BYTES", "8388608");
    py::object cpus = m.attr("os").attr("cpu_count")();
    // cpu_count() may return None; None or 0 falls back to 4. The default worker count is capped
    // at 8: 12 CPUs give 8, and 2 give 2.
    long long n_cpu = (cpus.is_none() || !PyObject_IsTrue(cpus.ptr())) ? 4 : cpus.cast<long long>();
    m.attr("UPLOAD_HASH_WORKERS") =
        env_int(environ, "ORRISK_HASH_WORKERS", std::to_string(n_cpu < 8 ? n_cpu : 8));
    m.attr("HASH_CACHE_ENABLED") = py::bool_(env_on(environ, "ORRISK_HASH_CACHE", "1"));

    // With the defaults: per_file = max(16, 16) = 16, by_count = 3 * 16 = 48, and by_budget =
    // 1073741824 // 16777216 = 64. That gives conns = 64 + max(48, 64) + 8 = 136, so the pool gets
    // min(512, 136) = 136. The max(1, ...) keeps a part size of 0 from dividing by zero.
    py::object parts_max = py::module_::import("builtins").attr("max");
    py::object parts_min = py::module_::import("builtins").attr("min");
    py::object per_file = parts_max(m.attr("UPLOAD_TARGET_INFLIGHT_PARTS"), m.attr("UPLOAD_TARGET_INFLIGHT_PARTS_SMALL"));
    py::object by_count = mul(m.attr("UPLOAD_LARGE_FILE_CONCURRENCY"), per_file);
    py::object by_budget =
        floordiv(m.attr("UPLOAD_MEMORY_BUDGET_BYTES"), parts_max(py::int_(1), m.attr("MULTIPART_PART_SIZE_BYTES")));
    py::object conns = add(add(m.attr("UPLOAD_SMALL_FANOUT"), parts_max(by_count, by_budget)), py::int_(8));
    m.attr("_TRANSFER_POOL_CONNECTIONS") = parts_min(py::int_(512), conns);
    m.attr("_PROACTIVE") = py::bool_(env_on(environ, "ORRISK_PROACTIVE", "1"));
    // The socket ceiling is the pool size capped at 256, which is 136 with the defaults.
    m.attr("_UPLOAD_SOCKET_CEILING") = parts_min(py::int_(256), m.attr("_TRANSFER_POOL_CONNECTIONS"));
}

void init_exports(py::module_ &m) {
    // download_outputs joins the list once the output download defines it.
    py::list all;
    for (const char *name : {"DEFAULT_IGNORE_PATTERNS", "DEFAULT_MAX_BYTES", "WARN_BYTES", "Upload", "Output",
                             "Workspace", "BuiltManifest", "ManifestFile", "WorkspaceClient",
                             "WorkspaceTooLargeError", "build_manifest", "detect_project_root", "download_outputs",
                             "load_gitignore", "matches_ignore", "upload_workspace"}) {
        // download_outputs is listed only if the module already defines it when this runs. Every
        // other name is added whether or not it is defined yet.
        if (name == std::string("download_outputs") && !PyObject_HasAttrString(m.ptr(), name)) continue;
        all.append(py::str(name));
    }
    m.attr("__all__") = all;
}

}  // namespace kestrin::workspace
