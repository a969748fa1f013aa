// Placeholder; built with the monitor.
#include "monitor/monitor.hpp"

namespace kestrin::overflow {
void init_exclude_prefixes(py::module_ &) {}
void add_wrapping_methods(py::dict &) {}
}  // namespace kestrin::overflow
