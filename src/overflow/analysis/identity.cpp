// Function identity, source retrieval and the heavy-library reference scan.
#include "overflow.hpp"

#include <algorithm>

namespace kestrin::overflow {

namespace {

// Whether the top-level package of obj's module is one of `_HEAVY_ROOTS`. For example,
// "torch.nn.modules" gives the root "torch". A module name that is not a string, or is empty,
// counts as not heavy.
bool module_root_heavy(py::handle obj) {
    py::object name;
    if (PyModule_Check(obj.ptr())) {
        name = attr_or(obj, "__name__", py::str(""));
    } else {
        // An instance of a Python class finds its class's __module__; one of
        // a C type (a numpy array) has none of its own: ask its class.
        PyObject *own = nullptr;
        // An absent `__module__` gives rc 0 without raising an error. Any other error propagates.
        int rc = pycompat::optional_attr_string(obj.ptr(), "__module__", &own);
        if (rc < 0) throw py::error_already_set();
        if (rc > 0) {
            name = py::reinterpret_steal<py::object>(own);
        } else {
            name = attr_or(py::type::handle_of(obj), "__module__", py::str(""));
        }
    }
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) return false;
    // `split(".", 1)[0]` keeps only the text before the first dot, or the whole name if it has no
    // dot.
    py::object root = name.attr("split")(".", 1)[py::int_(0)];
    py::object roots = state().mod.get("_HEAVY_ROOTS");
    // The containment test goes through the sequence protocol, so `_HEAVY_ROOTS` may be any
    // container that supports `in`.
    int hit = PySequence_Contains(roots.ptr(), root.ptr());
    if (hit < 0) throw py::error_already_set();
    return hit != 0;
}

// One value of the scan: a heavy hit, or an ordinary error that skips it.
bool heavy_value(py::handle value) {
    try {
        return module_root_heavy(value);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// Checks the global names the code refers to, then its closure cells, against the heavy roots.
// Both loops share one counter capped by `_GLOBAL_SCAN_CAP`. Reaching the cap returns false
// without scanning the rest. For example, with a cap of 3 and 2 names, only 1 cell is checked.
bool refs_heavy_lib(py::handle func) {
    py::object code = attr_or(func, "__code__", py::none());
    if (code.is_none()) return false;
    py::object globals = attr_or(func, "__globals__", py::none());
    // A `__globals__` that is not a dict is treated as empty, so every name is skipped.
    if (!PyDict_Check(globals.ptr())) globals = py::dict();
    long cap = py::int_(state().mod.get("_GLOBAL_SCAN_CAP")).cast<long>();
    long seen = 0;
    for (auto name : code.attr("co_names")) {
        if (seen >= cap) return false;
        ++seen;
        // `co_names` also lists attribute names and builtins. Names not bound in globals are
        // skipped, and None values are skipped too.
        PyObject *value = PyDict_GetItemWithError(globals.ptr(), name.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (value == Py_None) continue;
        if (heavy_value(py::reinterpret_borrow<py::object>(value))) return true;
    }
    py::object closure = attr_or(func, "__closure__", py::none());
    if (closure.is_none()) return false;
    py::tuple cells = py::tuple(closure);
    // Cells pair with `co_freevars` by position. The `min` keeps the loop within the shorter of
    // the two.
    size_t pairs = std::min(py::len(code.attr("co_freevars")), py::len(cells));
    for (size_t i = 0; i < pairs; ++i) {
        py::handle cell = cells[i];
        if (seen >= cap) return false;
        ++seen;
        PyObject *contents = PyObject_GetAttrString(cell.ptr(), "cell_contents");
        if (!contents) {
            // An empty cell raises ValueError when its contents are read. That cell is skipped,
            // and any other error propagates.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        if (heavy_value(py::reinterpret_steal<py::object>(contents))) return true;
    }
    return false;
}

}  // namespace

// The key is (filename, qualname, first line) taken from the code object, using `co_name` when
// there is no `co_qualname`. A callable without `__code__` gets (repr, `__name__` or "?", 0)
// instead.
py::object sig_key(py::handle func) {
    py::object code = attr_or(func, "__code__", py::none());
    if (code.is_none()) {
        py::object r = py::repr(func);
        return py::make_tuple(r, attr_or(func, "__name__", py::str("?")), 0);
    }
    py::object name = code.attr("co_name");
    py::object qualname = attr_or(code, "co_qualname", name);
    return py::make_tuple(code.attr("co_filename"), qualname, code.attr("co_firstlineno"));
}

py::str safe_getsource(py::handle func) {
    try {
        return import_module("inspect").attr("getsource")(func);
    } catch (py::error_already_set &e) {
        // `inspect.getsource` failing with OSError, TypeError or IndexError yields an empty
        // string. Any other error propagates.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_TypeError) || e.matches(PyExc_IndexError)) return py::str("");
        throw;
    }
}

py::object loaded_torch() { return loaded_module("torch"); }
py::object loaded_numpy() { return loaded_module("numpy"); }

void init_identity(py::module_ &m) {
    m.def("_sig_key", [](py::object func) { return sig_key(func); }, py::arg("func"));
    m.def("_safe_getsource", [](py::object func) { return safe_getsource(func); }, py::arg("func"));
    m.def("_module_root_heavy", [](py::object obj) { return module_root_heavy(obj); }, py::arg("obj"));
    m.def("_refs_heavy_lib", [](py::object func) { return refs_heavy_lib(func); }, py::arg("func"));
}

void init_loaded_libs(py::module_ &m) {
    m.def("_torch", &loaded_torch);
    m.def("_numpy", &loaded_numpy);
}

}  // namespace kestrin::overflow
