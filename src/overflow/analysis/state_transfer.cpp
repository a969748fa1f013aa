// Placeholder until argument classification and write-back land.
#include "overflow.hpp"

namespace kestrin::overflow {
void init_state_transfer(py::module_ &) {}
void init_probes(py::module_ &) {}
}  // namespace kestrin::overflow
