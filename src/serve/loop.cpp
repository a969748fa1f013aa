#include "loop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "input.hpp"
#include "markers.hpp"
#include "turn.hpp"

namespace kestrin::serve {

namespace {

// time.monotonic() and time.sleep() are looked up at each use, so a test can
// drive the clock and Ctrl-C lands in an ordinary interpreter sleep.
py::object clock() { return global("time").attr("monotonic")(); }

double seconds(py::handle reading) {
    double v = PyFloat_AsDouble(reading.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Calls the module's current binding of helper `name`; while it is still the
// function installed at import, its C++ body runs without the call protocol.
template <class Fast, class... Args>
py::object helper(const char *name, PyObject *original, Fast &&fast, Args &&...args) {
    py::object fn = global(name);
    if (fn.ptr() == original) return fast();
    return fn(std::forward<Args>(args)...);
}

py::object lookup(py::handle record, const char *key, py::handle fallback) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *v = PyDict_GetItemString(record.ptr(), key);
        return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
    }
    return record.attr("get")(key, fallback);
}

void emit_turn_error(py::handle turn, py::error_already_set &error) {
    // Printed while `error` is being handled: a failure here carries it as
    // its context, as it would in an except clause.
    try {
        py::str text = str_of(exception_of(error));
        emit(marker_line("TURN_ERROR", {str_of(turn), b64_text(text)}));
    } catch (py::error_already_set &e) {
        ensure_context(e, error);
        throw;
    }
}

py::object finish(py::object history) {
    if (!PyList_CheckExact(history.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(history.ptr())->tp_name);
        throw py::error_already_set();
    }
    return history;
}

void append(py::handle history, py::handle record) {
    if (PyList_Check(history.ptr())) {
        if (PyList_Append(history.ptr(), record.ptr()) < 0) throw py::error_already_set();
        return;
    }
    history.attr("append")(record);
}

py::dict history_record(const char *role, py::handle content) {
    py::dict record;
    record["role"] = py::str(role);
    record["content"] = content;
    return record;
}

class Session {
  public:
    Session(py::object handler, py::object history, bool has_timeout, double timeout, double poll)
        : handler_(std::move(handler)), history_(std::move(history)), has_timeout_(has_timeout),
          timeout_(timeout), poll_(poll) {
        last_activity_ = seconds(clock());
        last_heartbeat_ = seconds(clock());
    }

    py::object run(py::handle fh) {
        const State &st = state();
        PyObject *r = PyObject_CallMethod(fh.ptr(), "seek", "ii", 0, SEEK_END);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        binary_ = is_binary(fh);
        emit(global("SESSION_READY"));
        for (;;) {
            py::object lines;
            const bool at_start = at_line_start(fh);
            if (at_start) {
                lines = helper("_read_new_lines", st.orig_read_new_lines,
                               [&] { return py::object(read_new_lines(fh)); }, fh);
                if (!truthy(lines) && global("_read_new_lines").ptr() == st.orig_read_new_lines) {
                    lines = line_ended_by_last_cr(fh);
                }
            }
            if (!at_start || !truthy(lines)) {
                if (rewind_if_emptied(fh)) continue;
                if (idle_expired()) return finish(history_);
                sleep();
                continue;
            }
            for (py::handle raw : lines) {
                if (!serve_line(py::reinterpret_borrow<py::object>(raw))) return finish(history_);
            }
        }
    }

  private:
    // True when the idle time-out has passed; prints a heartbeat when due.
    bool idle_expired() {
        py::object reading = clock();
        double now = seconds(reading);
        if (has_timeout_ && now - last_activity_ > timeout_) return true;
        if (now - last_heartbeat_ >= seconds(global("HEARTBEAT_INTERVAL"))) {
            PyObject *whole = PyNumber_Long(reading.ptr());
            if (!whole) throw py::error_already_set();
            emit(marker_line("HEARTBEAT", {str_of(py::reinterpret_steal<py::object>(whole))}));
            last_heartbeat_ = now;
        }
        return false;
    }

    void sleep() { global("time").attr("sleep")(poll_); }

    static long long tell(py::handle fh) {
        PyObject *r = PyObject_CallMethod(fh.ptr(), "tell", nullptr);
        if (!r) throw py::error_already_set();
        const long long pos = PyLong_AsLongLong(r);
        Py_DECREF(r);
        if (pos == -1 && PyErr_Occurred()) throw py::error_already_set();
        return pos;
    }

    static void seek(py::handle fh, long long pos) {
        PyObject *r = PyObject_CallMethod(fh.ptr(), "seek", "L", pos);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }

    static py::bytes read(py::handle fh, Py_ssize_t n) {
        PyObject *r = PyObject_CallMethod(fh.ptr(), "read", "n", n);
        if (!r) throw py::error_already_set();
        py::object data = py::reinterpret_steal<py::object>(r);
        if (!PyBytes_Check(r)) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(r)->tp_name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::bytes>(data);
    }

    // Positions are byte offsets only in a binary stream.
    static bool is_binary(py::handle fh) {
        PyObject *r = PyObject_CallMethod(fh.ptr(), "read", "n", static_cast<Py_ssize_t>(0));
        if (!r) throw py::error_already_set();
        const bool binary = PyBytes_Check(r);
        Py_DECREF(r);
        return binary;
    }

    // Whether the place reached is the start of a line, so reading on takes
    // whole records only. A writer that cut the file short and wrote past
    // the old place before this poll (or cut it inside a record, or left a
    // line unfinished when the session started) leaves it inside a record:
    // that record's end is skipped to, and false is returned while its end
    // has not been written yet. A "\n" right after a "\r" that already
    // ended a line is the second half of that "\r\n" and ends nothing.
    bool at_line_start(py::handle fh) {
        if (!binary_) return true;
        const long long pos = tell(fh);
        if (pos <= 0) return true;
        seek(fh, pos - 1);
        py::bytes before = read(fh, 2);
        const char *b = PyBytes_AS_STRING(before.ptr());
        const Py_ssize_t nb = PyBytes_GET_SIZE(before.ptr());
        if (nb == 0 || b[0] == '\n') {
            seek(fh, pos);  // nothing there (cut short: handled after the poll) or a line start
            return true;
        }
        if (b[0] == '\r') {
            seek(fh, nb == 2 && b[1] == '\n' ? pos + 1 : pos);
            return true;
        }
        seek(fh, pos);
        long long at = pos;
        for (;;) {
            py::bytes chunk = read(fh, 65536);
            const char *c = PyBytes_AS_STRING(chunk.ptr());
            const Py_ssize_t n = PyBytes_GET_SIZE(chunk.ptr());
            if (n == 0) {
                seek(fh, pos);
                return false;
            }
            for (Py_ssize_t k = 0; k < n; ++k) {
                if (c[k] == '\n' || c[k] == '\r') {
                    at += k + 1;
                    if (c[k] == '\r' && k + 1 < n && c[k + 1] == '\n') ++at;
                    seek(fh, at);
                    return true;
                }
            }
            at += n;
        }
    }

    // A record ended by a lone "\r" cannot be told from the first half of a
    // "\r\n" until something follows it; a writer that then waits for the
    // answer would wait for ever. When a second poll in a row finds the file
    // unchanged and ending in that "\r", the "\r" ends the line.
    py::object line_ended_by_last_cr(py::handle fh) {
        py::list none;
        if (!binary_) return std::move(none);
        PyObject *fd_obj = PyObject_CallMethod(fh.ptr(), "fileno", nullptr);
        if (!fd_obj) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return std::move(none);
        }
        const long fd = PyLong_AsLong(fd_obj);
        Py_DECREF(fd_obj);
        if (fd == -1 && PyErr_Occurred()) throw py::error_already_set();
        struct stat st;
        char last = 0;
        const long long pos = tell(fh);
        const bool waiting = ::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > pos &&
                             ::pread(static_cast<int>(fd), &last, 1, st.st_size - 1) == 1 && last == '\r';
        if (!waiting) {
            held_cr_ = {-1, -1};
            return std::move(none);
        }
        const std::pair<long long, long long> now{pos, static_cast<long long>(st.st_size)};
        if (held_cr_ != now) {
            held_cr_ = now;  // seen once: the "\n" of a "\r\n" may still come
            return std::move(none);
        }
        held_cr_ = {-1, -1};
        return read_new_lines(fh, true);
    }

    // A file now shorter than the place reached was emptied (or cut short)
    // by its writer, who starts again from its beginning: reading on from the
    // old place would take the middle of a later record for a whole one.
    static bool rewind_if_emptied(py::handle fh) {
        PyObject *fd_obj = PyObject_CallMethod(fh.ptr(), "fileno", nullptr);
        if (!fd_obj) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();  // not a file of its own: nothing to compare
            return false;
        }
        const long fd = PyLong_AsLong(fd_obj);
        Py_DECREF(fd_obj);
        if (fd == -1 && PyErr_Occurred()) throw py::error_already_set();
        struct stat st;
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        PyObject *r = PyObject_CallMethod(fh.ptr(), "tell", nullptr);
        if (!r) throw py::error_already_set();
        const long long pos = PyLong_AsLongLong(r);
        Py_DECREF(r);
        if (pos == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (static_cast<long long>(st.st_size) >= pos) return false;
        r = PyObject_CallMethod(fh.ptr(), "seek", "i", 0);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        return true;
    }

    // Serves one input line; false when it asks the session to stop.
    bool serve_line(py::object raw) {
        const State &st = state();
        py::object msg = helper("_parse_input", st.orig_parse_input, [&] { return parse_input(raw); }, raw);
        if (msg.is_none()) return true;
        if (truthy(lookup(msg, "stop", Py_None))) return false;
        py::object prompt = lookup(msg, "text", Py_None);
        if (!truthy(prompt)) return true;
        last_activity_ = seconds(clock());

        py::object turn;
        try {
            py::object given = lookup(msg, "turn", py::int_(0));
            PyObject *t = PyNumber_Long(given.ptr());
            if (!t) throw py::error_already_set();
            turn = py::reinterpret_steal<py::object>(t);
        } catch (py::error_already_set &e) {
            // A turn number that is not one is the writer's mistake: report
            // it against turn 0 and keep serving.
            if (!is_ordinary(e)) throw;
            emit_turn_error(py::int_(0), e);
            return true;
        }

        emit(marker_line("TURN_START", {str_of(turn)}));
        py::list pieces;
        try {
            py::object response = helper("_call_handler", st.orig_call_handler,
                                         [&] { return call_handler(handler_, prompt, history_); },
                                         handler_, prompt, history_);
            py::object stream = helper("_iter_response", st.orig_iter_response,
                                       [&] { return iter_response(response); }, response);
            py::iterator it = py::iter(stream);
            response = py::object();
            stream = py::object();
            for (PyObject *piece; (piece = PyIter_Next(it.ptr()));) {
                py::object p = py::reinterpret_steal<py::object>(piece);
                if (PyList_Append(pieces.ptr(), piece) < 0) throw py::error_already_set();
                call_emit_token(turn, p);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) {
                touch_activity(&e);
                throw;
            }
            try {
                emit_turn_error(turn, e);
            } catch (py::error_already_set &print_error) {
                touch_activity(&print_error);
                throw;
            }
            touch_activity(nullptr);
            return true;
        }
        last_activity_ = seconds(clock());
        PyObject *answer = PyUnicode_Join(py::str("").ptr(), pieces.ptr());
        if (!answer) throw py::error_already_set();
        py::object joined = py::reinterpret_steal<py::object>(answer);
        append(history_, history_record("user", prompt));
        append(history_, history_record("assistant", joined));
        emit(marker_line("TURN_END", {str_of(turn)}));
        return true;
    }

    // The idle time-out counts from the end of the last handler run, however
    // it ended. On a way out by exception (`pending`) the clock is still
    // read, and a failure of the clock carries the pending error as context.
    void touch_activity(py::error_already_set *pending) {
        try {
            last_activity_ = seconds(clock());
        } catch (py::error_already_set &e) {
            if (pending) ensure_context(e, *pending);
            throw;
        }
    }

    py::object handler_;
    py::object history_;
    bool has_timeout_;
    double timeout_;
    double poll_;
    double last_activity_ = 0;
    double last_heartbeat_ = 0;
    bool binary_ = false;
    // Place and size at the poll that last found the file ending in a lone
    // "\r" after the place reached.
    std::pair<long long, long long> held_cr_{-1, -1};
};

}  // namespace

py::object serve_loop(py::object handler, py::object history, py::object idle_timeout,
                      py::object poll_interval, py::object input_path) {
    bool has_timeout = !idle_timeout.is_none();
    double timeout = 0;
    if (has_timeout) {
        if (!is_number(idle_timeout)) raise_arg_type_error("idle_timeout", "float", idle_timeout);
        timeout = to_double(idle_timeout);
    }
    double poll = seconds(poll_interval);
    require_exact(input_path, &PyUnicode_Type, "input_path");
    if (history.is_none()) history = py::list();

    Session session(handler, history, has_timeout, timeout, poll);
    try {
        open_input(input_path, "ab").attr("close")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    py::object fh = open_input(input_path, "rb");
    py::object result;
    try {
        result = session.run(fh);
    } catch (py::error_already_set &e) {
        try {
            fh.attr("close")();
        } catch (py::error_already_set &close_error) {
            ensure_context(close_error, e);
            throw;
        }
        throw;
    }
    fh.attr("close")();
    return result;
}

}  // namespace kestrin::serve
