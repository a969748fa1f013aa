// One turn's handler call and the stream of text pieces it answers with.
#pragma once

#include "state.hpp"

namespace kestrin::serve {

// `_call_handler(handler, prompt, history)`, with its argument checks.
py::object call_handler(py::object handler, py::object prompt, py::object history);

// Creates the iterator type behind `_iter_response`; called once at import.
py::object make_response_iter_type(py::module_ m);

// `_iter_response(response)`: pieces pulled from `response` one at a time.
py::object iter_response(py::object response);

}  // namespace kestrin::serve
