// Placeholder; built with the monitor.
#include "monitor/monitor.hpp"

namespace kestrin::overflow {
void add_decision_methods(py::dict &) {}
}  // namespace kestrin::overflow
