// Whether a call depends on what only this process has (its environment,
// arguments, working directory, files written by path, process-wide logging
// and warning configuration, state that cannot travel); see
// decision_ambient.cpp.
#pragma once

#include "monitor/dispatch_core.hpp"

namespace kestrin::overflow::core {

// The name of the `Reason` that keeps a call with this source local, or null.
// `func` (the function whose source it is) gives the names its except
// clauses mean.
const char *ambient_source_reason(py::handle src, py::handle func);
// Whether code (the nodes of its syntax tree) handles Ctrl-C itself: an
// except clause that can catch KeyboardInterrupt (a clause whose type cannot
// be told counts), or a SIGINT handler installed.
bool handles_interrupt(const py::list &nodes, py::handle func);
// The same for the state the call would need carried, read at each call.
const char *ambient_state_reason(py::handle func);
// The code of `func` (or the code nested in it) uses pyplot: imports it, or
// names a global or closed-over value that is pyplot or one of its own.
bool reaches_pyplot(py::handle func);
// How the iteration order of the sets anywhere in a call's arguments would
// fare where the call runs: 0 kept, 1 kept only where the hash seed is this
// process's (their items hash text or bytes), 2 not kept (items hashed by
// address or by the program's own code, or a copy built in their order
// iterates in another).
int hash_order(py::handle args, py::handle kwargs);
// Both, the source verdict cached per function on the monitor.
const char *ambient_refusal(py::object self, py::object func, py::object src);

}  // namespace kestrin::overflow::core
