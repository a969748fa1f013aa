#include "common/common.hpp"
#include "depth_controller.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_proact, m, py::mod_gil_not_used()) {
    m.doc() = "Adaptive number of multipart upload parts in flight.";
    // Tuning: read by the controller at each use, so they can be rebound.
    m.attr("_MIN_WAVE_PARTS") = 4;     // fewest finished parts in one wave
    m.attr("_SAMPLES_PER_DEPTH") = 2;  // waves measured before a depth is judged
    m.attr("_EPS") = 0.05;             // relative gain that counts as better
    m.attr("_GROW") = 1.5;             // depth growth factor per step
    m.attr("DepthController") = kestrin::proact::make_depth_controller(m);
}
