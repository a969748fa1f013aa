// Real Python functions whose bodies are C++.
//
// pybind11 treats any function it builds under the name "__init__" or
// "__setstate__" as a constructor of a pybind11 class and refuses every
// other `self`, so those methods of plain classes (see make_plain_class)
// cannot be cpp_functions themselves. A one-line Python function that hands
// its arguments to the C++ body takes their place; as a bonus, argument
// errors and inspect.signature are the interpreter's own.
#pragma once

#include "common/common.hpp"

namespace kestrin {

// Compiles `def <name>(<params>): return _body(<call_args>)`, where <name> is
// the last dotted component of `qualname`, with `body` bound to `_body` in a
// private namespace whose `__name__` is the module's name. The function's
// `__module__` is the module's name and its `__qualname__` is `qualname`.
// Example: forwarding_function(m, "Cls.__init__", "self, a, *, b=None",
//                              "self, a, b", py::cpp_function(...))
py::object forwarding_function(py::module_ module, const char *qualname, const char *params,
                               const char *call_args, py::handle body);

}  // namespace kestrin
