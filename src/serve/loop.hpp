// The session serve loop.
#pragma once

#include "state.hpp"

namespace kestrin::serve {

py::object serve_loop(py::object handler, py::object history, py::object idle_timeout,
                      py::object poll_interval, py::object input_path);

}  // namespace kestrin::serve
