// The monitor class is an ordinary Python class (instance dictionary, fields
// callers may read and set, methods they may patch) whose method bodies are
// C++. Each file of this folder adds its group of methods to the namespace
// the class is built from.
#pragma once

#include "overflow.hpp"

namespace kestrin::overflow {

// Adds `fn` (taking `self` first) to the class namespace as a method.
template <class Fn, class... Extra>
void def_method(py::dict &ns, const char *name, Fn &&fn, const Extra &...extra) {
    ns[name] = instance_method(py::cpp_function(std::forward<Fn>(fn), py::name(name), extra...));
}

void add_construction_methods(py::dict &ns);  // __init__, __getstate__, __setstate__, field defaults
void add_decision_methods(py::dict &ns);      // heaviness, side-effect walk, safety checks, decision, learning
void add_remote_methods(py::dict &ns);        // client session, remote call, write-back
void add_dispatch_methods(py::dict &ns);      // _dispatch
// The program's signal handlers back in place of the stand's (dispatch.cpp).
void disarm_stand();
// What the program's signal handlers raised while this thread's call was in
// its machinery, and that no run was handed, raised now: -1 with it set, 0
// when there is none (dispatch.cpp). For a wait of the machinery that only
// the call's end would otherwise end.
int land_held_signal();
void add_wrapping_methods(py::dict &ns);      // namespace/class/module wrapping, forward discovery, user-code test
void add_lifecycle_methods(py::dict &ns);     // start, stop

// After a remote run: method wrappers of the wrapped classes that unpickling
// the run's values replaced are put back (wrapping.cpp). Never raises.
void rewrap_returned_classes(py::handle self);

// Ends a session's service client: `progress` off, then
// `__exit__(None, None, None)`; an ordinary error of either is dropped and
// skips what follows (lifecycle.cpp).
void close_client(py::handle client);

// Makes the monitor one of those renewed in a forked child (forking.cpp).
void track_for_fork(py::handle monitor);

// Logs, once per start, the public functions the caller's module has not
// defined when forward discovery ends: at one of its limits (`limit` names
// it; defined later, they stay unwrapped), or at the end of the module's
// top-level code (null). Nothing when none are missing; never raises
// (wrapping_forward.cpp).
void note_forward_end(py::handle self, const char *limit);
// A debugger, tracer, profiler or sys.monitoring tool of the user's is
// active on the calling thread (kestrin's own first-sight hook does not
// count).
bool user_tracer_active(py::handle self);

}  // namespace kestrin::overflow
