// The stack reserve a call through a wrapper keeps.
#pragma once

#include <cstdint>

#include "overflow.hpp"

namespace kestrin::overflow::wrappers {

// Every call through a wrapper enters the interpreter again from C, so a
// recursion through one takes machine stack per level where the plain
// function's took none. CPython 3.12 and later stop such C-level recursion
// by a count of their own; 3.11 counts it against the recursion limit the
// program set, and a program that raised that limit ran off the end of the
// stack. The wrappers therefore stop a call, with the interpreter's own
// RecursionError, when less than a reserve of this thread's stack is left.
// The lowest addresses of this thread's stack (it grows down), which the
// wrappers leave to what one more level and the C code it calls need.
struct StackReserve {
    uintptr_t low = 0;
    uintptr_t size = 0;  // 0: unknown, only the interpreter's own limits hold
    bool known = false;
};

// This thread's reserve, as the thread's stack bounds give it.
StackReserve learn_stack_reserve();

// The reserve of the calling thread, learnt at its first call.
inline thread_local StackReserve stack_reserve __attribute__((tls_model("initial-exec")));

// True, with RecursionError set, when this call runs in the reserve of this
// thread's stack. A frame outside the thread's own stack (code running on a
// stack of its own making) is never refused.
inline bool stack_exhausted() {
    if (__builtin_expect(!stack_reserve.known, 0)) stack_reserve = learn_stack_reserve();
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (__builtin_expect(here - stack_reserve.low >= stack_reserve.size, 1)) return false;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return true;
}

}  // namespace kestrin::overflow::wrappers
