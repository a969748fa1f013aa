// Interpreter shutdown and C++ frames.
//
// CPython 3.11/3.12 end a daemon thread that wants the GIL back during
// finalization with pthread_exit, which force-unwinds the thread's stack. The
// destructors of C++ frames on that stack would then release Python objects
// without the GIL while the interpreter is being torn down, crashing the
// exiting process. (3.13 and later park such a thread inside the interpreter
// instead, and nothing is unwound.)
//
// Any call into Python can end up there: an attribute read, a comparison, a
// hash or an iteration runs user code that may release the GIL. So no list of
// guarded call sites closes this; the unwind itself is stopped. Every module
// links its C++ frames to the personality routine of exit_park.cpp, which the
// unwinder asks before it cleans up any frame of ours: during finalization it
// parks the thread at the innermost such frame, before any destructor runs.
// The process is exiting anyway, and a parked thread touches nothing.
//
// `parked_on_exit` and the helpers below catch the same unwind at one call
// site; they stay for the code that uses them, and cost nothing.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <unistd.h>

#include <utility>

#include "common/pycompat.hpp"

namespace kestrin {

// The interpreter has begun finalizing; safe to ask without the GIL.
inline bool interpreter_finalizing() { return pycompat::is_finalizing(); }

[[noreturn]] inline void park_thread_forever() {
    for (;;) pause();
}

// `fn` must own nothing whose destructor touches Python (no py::object
// locals or temporaries): its frame lies below the catch and is unwound.
template <class Fn>
decltype(auto) parked_on_exit(Fn &&fn) {
    try {
        return std::forward<Fn>(fn)();
    } catch (abi::__forced_unwind &) {
        park_thread_forever();
    }
}

// callable(*args, **kwargs) (kwargs may be null) on a thread that may be
// parked at exit; the guarded frame owns nothing. New reference or null.
inline PyObject *call_parked(PyObject *callable, PyObject *args, PyObject *kwargs) {
    return parked_on_exit([=] { return PyObject_Call(callable, args, kwargs); });
}

// len(obj), iter(obj), next(it) and list(obj) the same way: they run the
// object's own __len__, __iter__ or __next__, which may take any time.
inline Py_ssize_t size_parked(PyObject *obj) {
    return parked_on_exit([=] { return PyObject_Size(obj); });
}
inline PyObject *iter_parked(PyObject *obj) {
    return parked_on_exit([=] { return PyObject_GetIter(obj); });
}
inline PyObject *next_parked(PyObject *it) {
    return parked_on_exit([=] { return PyIter_Next(it); });
}
inline PyObject *list_parked(PyObject *obj) {
    return parked_on_exit([=] { return PySequence_List(obj); });
}

}  // namespace kestrin
