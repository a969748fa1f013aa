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
//
// The short stretches of C++ between such calls are marked with BusyFrame;
// whoever shuts the machinery down before the interpreter finalizes (the
// monitor's stop, run at exit) waits briefly for other threads to leave them.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

namespace kestrin {

// Frames of all threads inside marked C++ stretches, and this thread's share.
inline std::atomic<int> &busy_frames() {
    static std::atomic<int> n{0};
    return n;
}
// Initial-exec: read straight from the thread pointer, not through
// __tls_get_addr, since every wrapped call counts itself in and out.
inline int &own_busy_frames() {
    static thread_local int n __attribute__((tls_model("initial-exec"))) = 0;
    return n;
}

// Every change of the count is made with the GIL held, so changes never race
// and need no locked read-modify-write; only the waiter reads it without the
// GIL, and an atomic load sees a whole value.
inline void add_busy_frames(int n) {
    std::atomic<int> &all = busy_frames();
    all.store(all.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

class BusyFrame {
  public:
    BusyFrame() {
        add_busy_frames(1);
        ++own_busy_frames();
    }
    ~BusyFrame() {
        add_busy_frames(-1);
        --own_busy_frames();
    }
    BusyFrame(const BusyFrame &) = delete;
    BusyFrame &operator=(const BusyFrame &) = delete;
};

[[noreturn]] inline void park_thread_forever() {
    for (;;) pause();
}

// `fn` must own nothing whose destructor touches Python (no py::object
// locals or temporaries): its frame lies below the catch and is unwound.
template <class Fn>
decltype(auto) parked_on_exit(Fn &&fn) {
    // While inside, every C++ frame of this thread is safe: an unwind would
    // stop right here. So this thread's marked frames do not count.
    struct Lend {
        int &own = own_busy_frames();
        int mine = own;
        Lend() {
            if (mine) add_busy_frames(-mine);
            own = 0;
        }
        ~Lend() {
            if (mine) add_busy_frames(mine);
            own = mine;
        }
    } lend;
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

// Waits, with the GIL released, until no other thread is inside a marked
// stretch, or `seconds` have passed. The GIL must be held.
inline void wait_for_other_busy_frames(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (busy_frames().load() - own_busy_frames() > 0 && std::chrono::steady_clock::now() < deadline) {
        Py_BEGIN_ALLOW_THREADS usleep(500);
        Py_END_ALLOW_THREADS
    }
}

}  // namespace kestrin
