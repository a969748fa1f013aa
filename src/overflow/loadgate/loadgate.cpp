// Placeholder until the load gate lands.
#include "overflow.hpp"

namespace kestrin::overflow {
void init_pynvml(py::module_ &) {}
void init_gpu_reduce(py::module_ &) {}
void init_loadgate(py::module_ &) {}
}  // namespace kestrin::overflow
