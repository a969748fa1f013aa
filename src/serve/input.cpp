#include "input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

void seek_after(py::handle fh, py::handle pos, Py_ssize_t offset) {
    py::object at = py::reinterpret_steal<py::object>(PyNumber_Add(pos.ptr(), py::int_(offset).ptr()));
    if (!at) throw py::error_already_set();
    seek_to(fh, at);
}

// Where the line that starts at `start` ends: its length and the length of
// its line end ("\n", "\r\n" or a lone "\r"); false when no line end has
// been read yet. A "\r" that is the last unit read so far may be the first
// half of a "\r\n" still being written, so it waits for the next unit,
// unless `cr_final` says the writer has stopped after it.
template <class At>
bool next_line_end(At &&at, Py_ssize_t n, Py_ssize_t start, Py_ssize_t &len, Py_ssize_t &end_len,
                   bool cr_final = false) {
    for (Py_ssize_t i = start; i < n; ++i) {
        const Py_UCS4 c = at(i);
        if (c == '\n') {
            len = i - start;
            end_len = 1;
            return true;
        }
        if (c == '\r') {
            if (i + 1 >= n && !cr_final) return false;
            len = i - start;
            end_len = i + 1 < n && at(i + 1) == '\n' ? 2 : 1;
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

[[noreturn]] void refuse(int err, const char *reason, py::handle path) {
    std::string text = std::string("Refusing the session input path: ") + reason;
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, text, path);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace

int open_nofollow(py::object path, int flags) {
    // The input file sits at a predictable path in a shared directory: a
    // link planted there must not redirect the append-open or the reads.
#ifdef O_NOFOLLOW
    flags |= O_NOFOLLOW;
#endif
    // A FIFO there would block the open until someone writes to it.
    flags |= O_NONBLOCK;
    int fd;
    try {
        // A file created here is the owner's alone.
        fd = global("os").attr("open")(path, flags, 0600).cast<int>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) || !is_symlink(path)) throw;
        py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            ELOOP, "Refusing to follow a symbolic link at the session input path", path);
        PyErr_SetObject(PyExc_OSError, err.ptr());
        py::error_already_set refused;
        ensure_context(refused, e);
        throw refused;
    }
    // Whoever else can write the file can put prompts into the session.
    struct stat st;
    const char *reason = nullptr;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
        reason = "its status cannot be read";
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
        reason = "it is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
        reason = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        err = EPERM;
        reason = "it belongs to another user";
    } else if (st.st_mode & S_IWOTH) {
        err = EPERM;
        reason = "every user may write it";
    } else {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    refuse(err, reason, path);
}

py::object open_input(py::handle path, const char *mode) {
    py::object open = builtin("open");
    py::dict kwargs;
    kwargs["opener"] = py::reinterpret_borrow<py::object>(state().opener);
    return open(path, mode, **kwargs);
}

py::list read_new_lines(py::handle fh, bool cr_final) {
    py::list lines;
    for (;;) {
        py::object pos = call_method(fh, "tell");
        py::object line = call_method(fh, "readline");
        PyObject *l = line.ptr();
        if (PyBytes_Check(l)) {
            // Lines are cut from bytes and decoded only once complete, so a
            // character split across two writes never meets the decoder. A
            // line read here ends at its "\n" or at the end of what has been
            // written; a lone "\r" inside it ends a line too.
            const char *data = PyBytes_AS_STRING(l);
            const Py_ssize_t n = PyBytes_GET_SIZE(l);
            auto at = [data](Py_ssize_t i) { return static_cast<Py_UCS4>(static_cast<unsigned char>(data[i])); };
            Py_ssize_t start = 0, len = 0, end_len = 0;
            while (start < n && next_line_end(at, n, start, len, end_len, cr_final)) {
                PyObject *text = PyUnicode_DecodeUTF8(data + start, len, "replace");
                if (!text) throw py::error_already_set();
                lines.append(py::reinterpret_steal<py::object>(text));
                start += len + end_len;
            }
            if (n == 0 || start < n) {
                // The rest is still being written: read again from its start.
                seek_after(fh, pos, start);
                return lines;
            }
        } else if (PyUnicode_Check(l)) {
            // A text stream's positions cannot be computed, so its line is
            // taken whole or not at all. A "\r" ends the line a stream with
            // newline="" gives; it is complete once something follows it.
            const Py_ssize_t n = PyUnicode_GET_LENGTH(l);
            const Py_UCS4 last = n ? PyUnicode_READ_CHAR(l, n - 1) : 0;
            bool complete = last == '\n';
            if (last == '\r') {
                py::object after = call_method(fh, "tell");
                py::object peek = py::reinterpret_steal<py::object>(PyObject_CallMethod(fh.ptr(), "read", "i", 1));
                if (!peek) throw py::error_already_set();
                complete = PyObject_IsTrue(peek.ptr()) == 1;
                if (complete) seek_to(fh, after);
            }
            if (!complete) {
                seek_to(fh, pos);
                return lines;
            }
            auto at = [l](Py_ssize_t i) { return PyUnicode_READ_CHAR(l, i); };
            Py_ssize_t start = 0, len = 0, end_len = 0;
            while (start < n) {
                if (!next_line_end(at, n, start, len, end_len)) {
                    len = n - 1 - start;  // the final lone "\r"
                    end_len = 1;
                }
                PyObject *text = PyUnicode_Substring(l, start, start + len);
                if (!text) throw py::error_already_set();
                lines.append(py::reinterpret_steal<py::object>(text));
                start += len + end_len;
            }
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
