// Environment readers: a bad value never raises, logs or stops the program;
// it gives the caller's default.
#include "overflow.hpp"

#include <cmath>

namespace kestrin::overflow {

bool is_finite(double v) { return std::isfinite(v); }

// os.environ.get(name): looked up at every call so changes made through
// os.environ are seen by the next reader.
static py::object environ_get(py::handle name) {
    static py::object *environ = nullptr;
    if (!environ) environ = new py::object(import_module("os").attr("environ"));
    return environ->attr("get")(name);
}

// True when `text` holds a lone surrogate (U+D800..U+DFFF).
static bool has_surrogates(PyObject *text) {
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return false;
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

static void require_name(py::handle name) { require_exact(name, &PyUnicode_Type, "name"); }

// float(text) as the interpreter does it; nullopt on TypeError/ValueError.
static bool parse_float_text(py::handle value, double &out) {
    PyObject *f = PyFloat_FromString(value.ptr());
    if (!f) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return false;
        }
        throw py::error_already_set();
    }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

py::object env_float(py::handle name, py::handle deflt) {
    require_name(name);
    double d = to_double(deflt);
    py::object value = environ_get(name);
    if (value.is_none()) return py::float_(d);
    double parsed;
    if (!parse_float_text(value, parsed) || !is_finite(parsed)) return py::float_(d);
    return py::float_(parsed);
}

py::object env_int(py::handle name, py::handle deflt) {
    require_name(name);
    py::object d = py::reinterpret_borrow<py::object>(deflt);
    if (!PyLong_CheckExact(deflt.ptr())) {
        bool numeric = PyLong_Check(deflt.ptr()) || PyFloat_Check(deflt.ptr()) ||
                       (PyNumber_Check(deflt.ptr()) && !PyComplex_Check(deflt.ptr()));
        if (!numeric) raise_arg_type_error("default", "int", deflt);
        PyObject *i = PyNumber_Long(deflt.ptr());
        if (!i) throw py::error_already_set();
        d = py::reinterpret_steal<py::object>(i);
    }
    py::object value = environ_get(name);
    if (value.is_none()) return d;
    double parsed;
    if (!parse_float_text(value, parsed) || !is_finite(parsed)) return d;
    PyObject *i = PyLong_FromDouble(parsed);
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

bool env_bool(py::handle name, py::handle deflt) {
    require_name(name);
    int truth = PyObject_IsTrue(deflt.ptr());
    if (truth < 0) throw py::error_already_set();
    py::object value = environ_get(name);
    if (value.is_none() || !PyUnicode_Check(value.ptr())) return truth != 0;
    // Bytes that are not UTF-8 reach os.environ as lone surrogates: such a
    // value cannot be read as a switch at all, so it gives the default.
    if (has_surrogates(value.ptr())) return truth != 0;
    py::object v = value.attr("strip")().attr("lower")();
    for (const char *word : {"1", "true", "yes", "on"})
        if (PyUnicode_CompareWithASCIIString(v.ptr(), word) == 0) return true;
    return false;
}

py::object env_tokens(py::handle name, py::handle base) {
    require_name(name);
    require_exact(base, &PyTuple_Type, "base");
    py::object value = environ_get(name);
    if (value.is_none() || PyUnicode_GET_LENGTH(value.ptr()) == 0) return py::reinterpret_borrow<py::object>(base);
    py::list pieces = value.attr("replace")("\n", ",").attr("split")(",");
    py::list extra;
    for (auto piece : pieces) {
        py::object s = piece.attr("strip")();
        if (PyUnicode_GET_LENGTH(s.ptr()) > 0) extra.append(s);
    }
    if (extra.empty()) return py::reinterpret_borrow<py::object>(base);
    py::list out;
    py::set seen;
    auto add = [&](py::handle tok) {
        if (!seen.contains(tok)) {
            seen.add(tok);
            out.append(tok);
        }
    };
    for (auto tok : py::reinterpret_borrow<py::tuple>(base)) add(tok);
    for (auto tok : extra) add(tok);
    return py::tuple(out);
}

py::object payload_bytes(py::handle env_name, double default_mb) {
    double mb = env_float(env_name, py::float_(default_mb)).cast<double>();
    double bytes = mb * 1024.0 * 1024.0;
    // A huge but finite megabyte value overflows the byte count; treat it
    // like any other unusable setting instead of failing the caller.
    if (!is_finite(bytes)) bytes = default_mb * 1024.0 * 1024.0;
    PyObject *i = PyLong_FromDouble(bytes);
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

}  // namespace kestrin::overflow
