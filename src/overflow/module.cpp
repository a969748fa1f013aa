#include "common/common.hpp"

namespace py = pybind11;

PYBIND11_MODULE(overflow, m, py::mod_gil_not_used()) {
    m.doc() = "Offloads a program's heavy function calls to the service.";
}
