// Placeholder; built with the monitor.
#include "monitor/monitor.hpp"

namespace kestrin::overflow {
void add_lifecycle_methods(py::dict &) {}
}  // namespace kestrin::overflow
