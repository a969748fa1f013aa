// Marker lines on standard output: their exact text and how they are printed.
#pragma once

#include <initializer_list>

#include "state.hpp"

namespace kestrin::serve {

// Base64 (standard alphabet, padded, one line) of the UTF-8 bytes of `text`;
// a text that cannot be encoded strictly raises the interpreter's error.
py::str b64_text(py::handle text);

// The current value of the module constant `marker`, then `fields` (at most
// three texts), joined by single spaces.
py::str marker_line(const char *marker, std::initializer_list<py::handle> fields);

// `_emit`'s body: print(line, flush=True) through the interpreter's print.
void print_line(py::handle line);

// Prints `line` through whatever `_emit` is bound to now.
void emit(py::handle line);

// `_emit_token`'s body; `turn` must already be an int and `chunk` a str.
void emit_token(py::handle turn, py::handle chunk);

// `_emit_token(turn, chunk)` through whatever it is bound to now.
void call_emit_token(py::handle turn, py::handle chunk);

// The module functions, with their argument checks.
void py_emit(py::object line);
void py_emit_token(py::object turn, py::object chunk);

}  // namespace kestrin::serve
