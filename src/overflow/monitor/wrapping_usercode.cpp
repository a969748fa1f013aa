// Which source files belong to the user's program: everything outside the
// interpreter's installation, site-packages and this package.
#include "monitor/wrapping_util.hpp"

namespace kestrin::overflow {

namespace {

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
