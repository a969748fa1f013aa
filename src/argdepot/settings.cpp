// Imports, logger, the settings read once at import, and the helpers every
// file of the module leans on.
#include "argdepot.hpp"

#include "common/digest.hpp"

#include <cstring>

namespace kestrin::argdepot {

// Heap-allocated and never deleted, so the shared state is never destroyed during static teardown
// at exit.
State &state() {
    static State *s = new State();
    return *s;
}

// Values beyond the long long range are clamped to its ends instead of raising.
long long setting_int(const char *name) { return clamped_int(attr(name)); }

py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    PyObject *f = fn.ptr(), *a = args.ptr(), *k = kwargs.ptr();
    PyObject *r = call_parked(f, a, k);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

std::string cut_queries(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t http = text.find("http", i);
        if (http == std::string::npos) break;
        bool is_url = text.compare(http, 7, "http://") == 0 || text.compare(http, 8, "https://") == 0;
        if (!is_url) {
            out.append(text, i, http + 4 - i);
            i = http + 4;
            continue;
        }
        // The URL runs to the first blank, quote or closing bracket.
        size_t end = http;
        while (end < text.size() && !std::strchr(" \t\r\n'\"<>()[]{}", text[end])) ++end;
        // A '?' beyond the URL's end belongs to later text and is left alone.
        size_t q = text.find('?', http);
        if (q != std::string::npos && q < end) {
            out.append(text, i, q - i);
        } else {
            out.append(text, i, end - i);
        }
        i = end;
    }
    out.append(text, i, std::string::npos);
    return out;
}

// If str() of the object fails, a placeholder naming its type is returned instead of an error.
py::str redacted(py::handle obj) {
    std::string text;
    bool ok = guard_ordinary([&] {
        py::str s(obj);
        // Text that is not valid UTF-8 (lone surrogates) is written escaped.
        text = py::reinterpret_steal<py::bytes>(
                   PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"))
                   .cast<std::string>();
    });
    if (!ok) return py::str("<unprintable " + std::string(Py_TYPE(obj.ptr())->tp_name) + ">");
    return py::str(cut_queries(text));
}

// An exact int is returned as is; other numbers go through int(), so 3.9 gives 3 and True gives 1;
// non-numbers raise a TypeError naming the argument.
py::object int_arg(py::handle obj, const char *argname) {
    if (PyLong_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    if (!PyNumber_Check(obj.ptr())) raise_arg_type_error(argname, "int", obj);
    PyObject *n = PyNumber_Long(obj.ptr());
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

double float_arg(py::handle obj, const char *argname) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    if (!PyNumber_Check(obj.ptr())) raise_arg_type_error(argname, "float", obj);
    return to_double(obj);
}

// None passes, as does an exact str; a str subclass or any other type raises TypeError.
void require_str_result(py::handle obj) {
    if (obj.is_none() || PyUnicode_CheckExact(obj.ptr())) return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

// The digest runs with the GIL released, so other threads keep running while a large payload is
// hashed.
std::string sha256_hex_nogil(const char *data, size_t len) {
    std::array<unsigned char, 32> d{};
    parked_on_exit([&] {
        Py_BEGIN_ALLOW_THREADS d = digest::sha256(data, len);
        Py_END_ALLOW_THREADS
    });
    return digest::to_hex(d.data(), d.size());
}

py::dict auth_headers(py::handle self) {
    py::dict h;
    h["Authorization"] = py::str("Bearer ") + py::str(self.attr("api_key"));
    return h;
}

// Environment overrides are read once here; a value that int() cannot parse raises, and the import
// fails.
void init_settings(py::module_ &m) {
    for (const char *name : {"logging", "os", "sys", "threading", "time"}) m.attr(name) = import_module(name);
    m.attr("logger") = m.attr("logging").attr("getLogger")("kestrin.argdepot");
    m.attr("_DEFAULT_SIZE_THRESHOLD") = py::int_(52428800);
    m.attr("_DATA_MULTIPART_THRESHOLD") = env_int_strict("ORRISK_DATA_MULTIPART_THRESHOLD_BYTES", "134217728");
    m.attr("_DATA_MULTIPART_PART_SIZE") = env_int_strict("ORRISK_DATA_MULTIPART_PART_SIZE_BYTES", "67108864");
    m.attr("_DATA_MULTIPART_MAX_PARTS") = py::int_(10000);
    m.attr("_DATA_UPLOAD_CONCURRENCY") = env_int_strict("ORRISK_DATA_UPLOAD_CONCURRENCY", "4");
    m.attr("_DATA_UPLOAD_MAX_RETRIES") = env_int_strict("ORRISK_DATA_UPLOAD_MAX_RETRIES", "5");
    // Bounds of a directory argument packed into the call.
    m.attr("_DIR_MAX_FILES") = py::int_(10000);
    m.attr("_DIR_MAX_BYTES") = py::int_(1LL << 30);
    // The back-off wait between part attempts; tests rebind it.
    m.attr("_sleep") = m.attr("time").attr("sleep");
}

}  // namespace kestrin::argdepot
