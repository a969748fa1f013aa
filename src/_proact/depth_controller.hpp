// The upload depth controller: how many parts of one multipart upload may be
// in flight, grown while the measured goodput keeps improving.
#pragma once

#include "common/common.hpp"

namespace kestrin::proact {

namespace py = pybind11;

// Builds the `DepthController` class for `module`. It is an ordinary Python
// class (only base `object`, instance dictionary) whose method bodies are
// C++: callers may read and set its fields, patch its methods and pickle it.
// The tuning constants are read from the module's dictionary at each use.
py::object make_depth_controller(py::module_ module);

}  // namespace kestrin::proact
