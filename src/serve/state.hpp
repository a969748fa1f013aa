// Module-wide state of kestrin.serve and the late-bound lookups its
// functions share.
//
// Everything a serve function reads by name (the marker texts, the helpers,
// `time`, `json`, `os`, `print`) is looked up at each use, the way a Python
// function sees its globals, so callers and tests can rebind any of it.
#pragma once

#include "common/common.hpp"

namespace kestrin::serve {

namespace py = pybind11;

struct State {
    PyObject *globals = nullptr;          // the module's dict
    PyObject *builtins = nullptr;         // dict of the builtins module
    PyObject *iterable = nullptr;         // collections.abc.Iterable
    PyObject *flush_kwnames = nullptr;    // ("flush",)
    PyObject *opener = nullptr;           // open() opener that refuses symlinks
    PyObject *response_iter_type = nullptr;
    // The helpers as installed at import; while a module attribute still
    // holds one of these, the loop calls its C++ body directly.
    PyObject *orig_read_new_lines = nullptr;
    PyObject *orig_parse_input = nullptr;
    PyObject *orig_emit = nullptr;
    PyObject *orig_emit_token = nullptr;
    PyObject *orig_call_handler = nullptr;
    PyObject *orig_iter_response = nullptr;
};

// Lives for the life of the process: nothing here is released at exit, so no
// destructor runs after the interpreter is gone.
State &state();

// A module global as a Python function sees it: NameError when unbound.
py::object global(const char *name);

// A name looked up like a Python function looks up a builtin: the module's
// globals first, then the builtins.
py::object builtin(const char *name);

// True when `obj` counts as a number for the int/float argument checks:
// anything int() or float() takes as a number (not a text).
bool is_number(py::handle obj);

// `str(obj)`, exactly as the interpreter's str() gives it.
py::str str_of(py::handle obj);

// `str(obj)` for exact texts without a copy, `format(obj, "")` otherwise,
// as an f-string field would render it.
py::str field_text(py::handle obj);

// Gives the error held by `e` the implicit context `context` when it has
// none yet (the interpreter chains errors raised while another is handled;
// this covers errors that were restored rather than raised).
void ensure_context(py::error_already_set &e, py::error_already_set &context);

// The exception object held by `e`, with its traceback attached (before 3.12
// a fetched exception keeps its traceback apart).
py::handle exception_of(py::error_already_set &e);

}  // namespace kestrin::serve
