// Pure helpers for callers that assemble an environment specification: the
// package lines of a requirements text, and a saved environment merged with
// extra packages and a Python version.
#include "pool.hpp"

namespace kestrin::pool {

namespace {

// Two stateless helpers are registered on the module through define. parse_requirements_text
// splits a requirements text into lines and strips each one. It drops blank and whole-line
// comments, cuts inline comments and sorts the lines that start with "-" apart from the package
// specifiers. merge_environment takes the "pip_packages" and "python_version" of a saved
// environment dict. It appends the given packages the saved list lacks and returns the Python
// version to use, with an explicit one winning.
py::object method(py::handle obj, const char *name) {
    PyObject *r = PyObject_CallMethod(obj.ptr(), name, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// s[:end].rstrip()
py::object cut(py::handle s, Py_ssize_t end) {
    PyObject *head = PyUnicode_Substring(s.ptr(), 0, end);
    if (!head) throw py::error_already_set();
    return method(py::reinterpret_steal<py::object>(head), "rstrip");
}

// Example: "numpy>=1.26  # pinned\n-r base.txt\n\n# note" gives (["numpy>=1.26"], ["-r
// base.txt"]).
py::tuple parse_requirements_text(py::object text) {
    require_str(text, "text");
    // Splits on "\n", "\r\n", "\r" and the other Unicode line boundaries, without keeping them.
    PyObject *raw = PyUnicode_Splitlines(text.ptr(), 0);
    if (!raw) throw py::error_already_set();
    py::list lines = py::reinterpret_steal<py::list>(raw);
    py::str space_hash(" #"), tab_hash("\t#");

    py::list specs, ignored;
    for (py::handle line : lines) {
        py::object s = method(line, "strip");
        Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        if (n == 0 || PyUnicode_READ_CHAR(s.ptr(), 0) == '#') continue;
        // A comment starts at a blank or a tab followed by "#"; a bare "#"
        // inside a specifier (name#egg) belongs to it.
        for (const py::str &marker : {space_hash, tab_hash}) {
            // -2 means the search raised and -1 means not found. The second marker is searched in
            // what the first cut left.
            Py_ssize_t at = PyUnicode_Find(s.ptr(), marker.ptr(), 0, PyUnicode_GET_LENGTH(s.ptr()), 1);
            if (at == -2) throw py::error_already_set();
            if (at >= 0) s = cut(s, at);
        }
        (PyUnicode_READ_CHAR(s.ptr(), 0) == '-' ? ignored : specs).append(s);
    }
    return py::make_tuple(specs, ignored);
}

// A missing key and a key stored as None both give None.
py::object dict_get(py::handle d, const char *key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), py::str(key).ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

py::tuple merge_environment(py::object env, py::object pip_packages, py::object python_version) {
    require_exact(env, &PyDict_Type, "env");
    require_opt_str(python_version, "python_version");

    py::list saved;
    py::object env_list = dict_get(env, "pip_packages");
    if (truthy(env_list)) {
        // Each saved entry is turned into str, so a non-str entry is compared by its text.
        for (py::handle p : env_list) {
            PyObject *text = PyObject_Str(p.ptr());
            if (!text) throw py::error_already_set();
            saved.append(py::reinterpret_steal<py::object>(text));
        }
    }

    // `merged` is a copy, so appending to it leaves `saved` as the fixed set that new entries are
    // checked against.
    PyObject *copy = PyList_GetSlice(saved.ptr(), 0, PY_SSIZE_T_MAX);
    if (!copy) throw py::error_already_set();
    py::list merged = py::reinterpret_steal<py::list>(copy);
    if (truthy(pip_packages)) {
        py::list extra;
        // A single str is one package, not a sequence of characters.
        if (PyUnicode_Check(pip_packages.ptr())) {
            extra.append(pip_packages);
        } else {
            PyObject *l = PySequence_List(pip_packages.ptr());
            if (!l) throw py::error_already_set();
            extra = py::reinterpret_steal<py::list>(l);
        }
        // Only the saved entries count: repeated new entries all stay.
        for (py::handle p : extra) {
            // Example: saved ["numpy"] with pip_packages ["numpy", "pandas"] gives ["numpy",
            // "pandas"].
            int seen = PySequence_Contains(saved.ptr(), p.ptr());
            if (seen < 0) throw py::error_already_set();
            if (!seen) merged.append(p);
        }
    }

    py::object version = py::none();
    // An explicit non-empty version wins. Otherwise the saved one is used when truthy, and else
    // the version is None.
    if (nonempty_str(python_version)) {
        version = python_version;
    } else {
        py::object saved_version = dict_get(env, "python_version");
        if (truthy(saved_version)) version = saved_version;
    }
    return py::make_tuple(merged, version);
}

}  // namespace

void init_requirements(py::module_ &m) {
    define(m, "parse_requirements_text", "text", "text", py::cpp_function(&parse_requirements_text),
           "The package specifiers and the option lines of a requirements text, as (specs, ignored).");
    define(m, "merge_environment", "env, pip_packages=None, python_version=None", "env, pip_packages, python_version",
           py::cpp_function(&merge_environment),
           "A saved environment's packages followed by the new ones it lacks, and the Python version to use, "
           "as (merged, python_version).");
}

}  // namespace kestrin::pool
