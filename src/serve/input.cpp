#include "input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kestrin::serve {

namespace {

bool is_symlink(py::handle path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) {
        PyErr_Clear();
        return false;
    }
    struct stat st;
    bool link = lstat(PyBytes_AS_STRING(encoded), &st) == 0 && S_ISLNK(st.st_mode);
    Py_DECREF(encoded);
    return link;
}

py::object call_method(py::handle obj, const char *name) {
    PyObject *r = PyObject_CallMethod(obj.ptr(), name, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void seek_to(py::handle fh, py::handle pos) {
    PyObject *r = PyObject_CallMethod(fh.ptr(), "seek", "O", pos.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// A complete line without its "\n" and a "\r" just before it.
Py_ssize_t content_length(const char *data, Py_ssize_t n) {
    n -= 1;
    if (n > 0 && data[n - 1] == '\r') n -= 1;
    return n;
}

}  // namespace

int open_nofollow(py::object path, int flags) {
    // The input file sits at a predictable path in a shared directory: a
    // link planted there must not redirect the append-open or the reads.
#ifdef O_NOFOLLOW
    flags |= O_NOFOLLOW;
#endif
    try {
        return global("os").attr("open")(path, flags, 0666).cast<int>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) || !is_symlink(path)) throw;
        py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            ELOOP, "Refusing to follow a symbolic link at the session input path", path);
        PyErr_SetObject(PyExc_OSError, err.ptr());
        py::error_already_set refused;
        ensure_context(refused, e);
        throw refused;
    }
}

py::object open_input(py::handle path, const char *mode) {
    py::object open = builtin("open");
    py::dict kwargs;
    kwargs["opener"] = py::reinterpret_borrow<py::object>(state().opener);
    return open(path, mode, **kwargs);
}

py::list read_new_lines(py::handle fh) {
    py::list lines;
    for (;;) {
        py::object pos = call_method(fh, "tell");
        py::object line = call_method(fh, "readline");
        PyObject *l = line.ptr();
        if (PyBytes_Check(l)) {
            // Lines are cut from bytes and decoded only once complete, so a
            // character split across two writes never meets the decoder.
            const char *data = PyBytes_AS_STRING(l);
            Py_ssize_t n = PyBytes_GET_SIZE(l);
            if (n == 0 || data[n - 1] != '\n') {
                seek_to(fh, pos);
                return lines;
            }
            PyObject *text = PyUnicode_DecodeUTF8(data, content_length(data, n), "replace");
            if (!text) throw py::error_already_set();
            lines.append(py::reinterpret_steal<py::object>(text));
        } else if (PyUnicode_Check(l)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(l);
            if (n == 0 || PyUnicode_READ_CHAR(l, n - 1) != '\n') {
                seek_to(fh, pos);
                return lines;
            }
            Py_ssize_t end = n - 1;
            if (end > 0 && PyUnicode_READ_CHAR(l, end - 1) == '\r') end -= 1;
            PyObject *text = PyUnicode_Substring(l, 0, end);
            if (!text) throw py::error_already_set();
            lines.append(py::reinterpret_steal<py::object>(text));
        } else {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(l)->tp_name);
            throw py::error_already_set();
        }
    }
}

py::object parse_input(py::object line) {
    require_exact(line, &PyUnicode_Type, "line");
    py::object stripped = call_method(line, "strip");
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) return py::none();
    int stop = PyObject_RichCompareBool(stripped.ptr(), global("STOP_LINE").ptr(), Py_EQ);
    if (stop < 0) throw py::error_already_set();
    py::dict record;
    if (stop) {
        record["stop"] = py::bool_(true);
        return record;
    }
    py::object loads = global("json").attr("loads");
    py::object value;
    // Whatever makes a line unreadable as JSON (not JSON at all, nesting too
    // deep, an integer too long) leaves it a plain-text prompt: bad input
    // must not end the session.
    bool decoded = guard_ordinary([&] {
        value = loads(stripped);
        if (!PyDict_Check(value.ptr())) value = str_of(value);
    });
    if (decoded && PyDict_Check(value.ptr())) return value;
    record["text"] = decoded ? value : stripped;
    return record;
}

}  // namespace kestrin::serve
