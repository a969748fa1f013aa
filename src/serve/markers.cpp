/*
 * Builds the marker lines written to standard output and prints them. A line is the current text
 * of a marker constant, then up to three fields, joined by single spaces; token text travels as
 * padded base64 so any piece fits on one line. emit and call_emit_token run the C++ body directly
 * while _emit or _emit_token is still the function installed at import, and call the rebound
 * object otherwise.
 */
#include "markers.hpp"

#include <cstring>

namespace kestrin::serve {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes 4 characters for each full 3 bytes, packing them into one 24-bit value and taking 6 bits
// at a time from the top. A tail of 1 byte gives two characters and two '=', a tail of 2 gives
// three and one '='; out must hold (n + 2) / 3 * 4 characters.
void b64_encode(const unsigned char *in, Py_ssize_t n, Py_UCS1 *out) {
    Py_ssize_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8 | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (n - i == 1) {
        unsigned v = (unsigned)in[i] << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

// Joins texts with single spaces; one allocation when all are ASCII, which
// every marker line is unless a marker constant was rebound.
py::str join_texts(const py::object *parts, size_t count) {
    // One separator fewer than parts, so count must be at least one: parts of lengths 1, 2 and 4
    // give 2 + 7 = 9 characters.
    Py_ssize_t total = (Py_ssize_t)count - 1;
    bool ascii = true;
    for (size_t i = 0; i < count; ++i) {
        total += PyUnicode_GET_LENGTH(parts[i].ptr());
        ascii = ascii && PyUnicode_IS_ASCII(parts[i].ptr());
    }
    // A non-ASCII part cannot be copied byte for byte into a 1-byte buffer, so the interpreter's
    // join builds the line instead.
    if (!ascii) {
        py::list items(0);
        for (size_t i = 0; i < count; ++i) items.append(parts[i]);
        PyObject *joined = PyUnicode_Join(py::str(" ").ptr(), items.ptr());
        if (!joined) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(joined);
    }
    PyObject *line = PyUnicode_New(total, 127);
    if (!line) throw py::error_already_set();
    Py_UCS1 *out = PyUnicode_1BYTE_DATA(line);
    for (size_t i = 0; i < count; ++i) {
        if (i) *out++ = ' ';
        Py_ssize_t n = PyUnicode_GET_LENGTH(parts[i].ptr());
        std::memcpy(out, PyUnicode_1BYTE_DATA(parts[i].ptr()), (size_t)n);
        out += n;
    }
    return py::reinterpret_steal<py::str>(line);
}

// _emit_token's `turn`: an int as it is, another number through int().
py::object as_turn(py::handle turn) {
    // An exact int passes unchanged; a bool, a float or another numeric type goes through int(),
    // so 3.9 becomes 3 and True becomes 1. Anything else, a numeric-looking text included, is a
    // type error.
    if (PyLong_CheckExact(turn.ptr())) return py::reinterpret_borrow<py::object>(turn);
    if (!is_number(turn)) raise_arg_type_error("turn", "int", turn);
    PyObject *v = PyNumber_Long(turn.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

}  // namespace

py::str b64_text(py::handle text) {
    const char *data;
    Py_ssize_t n;
    py::object encoded;  // keeps a non-ASCII text's UTF-8 bytes alive
    if (PyUnicode_IS_ASCII(text.ptr())) {
        data = (const char *)PyUnicode_1BYTE_DATA(text.ptr());
        n = PyUnicode_GET_LENGTH(text.ptr());
    } else {
        PyObject *b = PyUnicode_AsUTF8String(text.ptr());
        if (!b) throw py::error_already_set();
        encoded = py::reinterpret_steal<py::object>(b);
        data = PyBytes_AS_STRING(b);
        n = PyBytes_GET_SIZE(b);
    }
    // Base64 length for n bytes: 5 bytes give (5 + 2) / 3 * 4 = 8 characters, the last one
    // padding.
    PyObject *out = PyUnicode_New((n + 2) / 3 * 4, 127);
    if (!out) throw py::error_already_set();
    b64_encode((const unsigned char *)data, n, PyUnicode_1BYTE_DATA(out));
    return py::reinterpret_steal<py::str>(out);
}

py::str marker_line(const char *marker, std::initializer_list<py::handle> fields) {
    py::object parts[4];  // the marker and at most three fields
    size_t count = 0;
    // The constant is read at each call and rendered as an f-string field would render it, so
    // rebinding it changes every later line.
    parts[count++] = field_text(global(marker));
    for (auto f : fields) parts[count++] = py::reinterpret_borrow<py::str>(f);
    return join_texts(parts, count);
}

void print_line(py::handle line) {
    py::object print = builtin("print");
    // One positional argument plus the kwnames tuple ("flush",) makes this print(line,
    // flush=True); print is looked up in the module's globals before the builtins.
    PyObject *args[2] = {line.ptr(), Py_True};
    PyObject *r = PyObject_Vectorcall(print.ptr(), args, 1, state().flush_kwnames);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void emit(py::handle line) {
    py::object fn = global("_emit");
    if (fn.ptr() == state().orig_emit) {
        py_emit(py::reinterpret_borrow<py::object>(line));
        return;
    }
    fn(line);
}

void emit_token(py::handle turn, py::handle chunk) {
    // An empty piece prints nothing and leaves the turn cache untouched.
    if (PyUnicode_GET_LENGTH(chunk.ptr()) == 0) return;
    // A turn prints its number once per piece: keep the text of the last one.
    static PyObject *last_turn = nullptr, *last_text = nullptr;
    // The cache compares identity, not value, and keeps strong references to the last turn object
    // and its text for the life of the process.
    if (turn.ptr() != last_turn) {
        py::str text = str_of(turn);
        Py_XSETREF(last_turn, py::reinterpret_borrow<py::object>(turn).release().ptr());
        Py_XSETREF(last_text, text.release().ptr());
    }
    py::str b64 = b64_text(chunk);
    emit(marker_line("TURN_TOKEN", {py::handle(last_text), b64}));
}

void call_emit_token(py::handle turn, py::handle chunk) {
    py::object fn = global("_emit_token");
    if (fn.ptr() == state().orig_emit_token) {
        py_emit_token(py::reinterpret_borrow<py::object>(turn), py::reinterpret_borrow<py::object>(chunk));
        return;
    }
    fn(turn, chunk);
}

void py_emit(py::object line) {
    require_exact(line, &PyUnicode_Type, "line");
    print_line(line);
}

void py_emit_token(py::object turn, py::object chunk) {
    py::object t = as_turn(turn);
    require_exact(chunk, &PyUnicode_Type, "chunk");
    emit_token(t, chunk);
}

}  // namespace kestrin::serve
