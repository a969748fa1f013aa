// Interpreter shutdown and C++ frames.
//
// CPython 3.11/3.12 end a daemon thread that wants the GIL back during
// finalization with pthread_exit, which force-unwinds the thread's stack. The
// destructors of C++ frames on that stack would then release Python objects
// without the GIL while the interpreter is being torn down, crashing the
// exiting process. Calls from C++ into code that may run long (the user's
// function, the service client) go through `parked_on_exit`, which catches
// that unwind at the deepest C++ frame and parks the thread instead: the
// process is exiting anyway, and a parked thread touches nothing.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

#include <utility>

namespace kestrin {

[[noreturn]] inline void park_thread_forever() {
    for (;;) pause();
}

template <class Fn>
decltype(auto) parked_on_exit(Fn &&fn) {
    try {
        return std::forward<Fn>(fn)();
    } catch (abi::__forced_unwind &) {
        park_thread_forever();
    }
}

}  // namespace kestrin
