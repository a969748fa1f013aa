// The envelope every offloaded call travels in; its Python, which runs on
// both sides of the call, is the files of envelope/ beside this file, one
// concern each, compiled in this order into one namespace here and where the
// call runs.
#include "overflow.hpp"
#include "overflow/analysis/envelope/actors.py.h"
#include "overflow/analysis/envelope/ambient.py.h"
#include "overflow/analysis/envelope/core.py.h"
#include "overflow/analysis/envelope/events.py.h"
#include "overflow/analysis/envelope/lasting.py.h"
#include "overflow/analysis/envelope/observe.py.h"
#include "overflow/analysis/envelope/reach.py.h"
#include "overflow/analysis/envelope/whole.py.h"

namespace kestrin::overflow {

// Each embedded file is executed with the namespace that the previous one returned, starting from
// None, so a later file can use names an earlier one defined. The order of `files`, not the order
// of the includes above, sets the order in which they run.
void init_envelope(py::module_ &m) {
    const EmbeddedPython *files[] = {
        &embedded::overflow_analysis_envelope_ambient, &embedded::overflow_analysis_envelope_events,
        &embedded::overflow_analysis_envelope_reach, &embedded::overflow_analysis_envelope_whole,
        &embedded::overflow_analysis_envelope_observe,
        &embedded::overflow_analysis_envelope_lasting, &embedded::overflow_analysis_envelope_actors,
        &embedded::overflow_analysis_envelope_core,
    };
    py::object ns = py::none();
    py::list parts;
    for (const EmbeddedPython *file : files) {
        ns = exec_python_private(m, *file, ns);
        // Alongside, `parts` gathers each file's (source text, filename) pair in that same order.
        // The pairs go to the namespace's own `_make_loader`, and what it returns is kept as
        // `_ENVELOPE_SOURCE`.
        parts.append(py::make_tuple(py::str(file->source), embedded_filename(*file)));
    }
    // The cast throws if the final namespace is not a dict.
    py::dict env = ns.cast<py::dict>();
    env["_ENVELOPE_SOURCE"] = env["_make_loader"](parts);
    // Only these names become attributes of the module. A name that the envelope files no longer
    // define makes the lookup raise at import, so this list must change along with those files.
    for (const char *name : {"_context_shim", "_context_in", "_context_out", "_source_wanted", "_outer_in",
                             "_context_lock", "_context_conflict", "_context_open", "_context_end",
                             "_context_refused", "_settings_wanted", "_whole_out", "_whole_kept", "_whole_snapshot",
                             "_whole_args_back", "_whole_back_pairs", "_whole_outer_back", "_whole_rest", "_outer_intact", "_outer_ship",
                             "_outer_back", "_outer_functions", "_outer_values", "_outer_judged", "_OuterPlace",
                             "_outer_rebind", "_raised_by_handler", "_program_acts", "_watched_changed", "_window_open", "_window_send", "_window_again",
                             "_window_back", "_window_ended", "_window_close", "_window_after", "_window_failed",
                             "_window_replay", "_window_replayed", "_window_received", "_window_unheld", "_window_holds",
                             "_stand_arm", "_stand_disarm", "_STAND", "_WINDOW", "_LANDING", "_window_land_start",
                             "_loaded_here"})
        m.attr(name) = env[name];
}

}  // namespace kestrin::overflow
