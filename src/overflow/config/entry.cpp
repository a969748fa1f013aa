// Placeholder until overflow() lands with the monitor.
#include "overflow.hpp"

namespace kestrin::overflow {
void init_entry(py::module_ &m) { m.attr("_active_monitor") = py::none(); }
}  // namespace kestrin::overflow
