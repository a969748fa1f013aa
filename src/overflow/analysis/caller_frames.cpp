// Where an offloaded call runs, the user's function runs below frames that
// stand for the caller's frames above the call (the envelope's `_through`),
// and those below the worker's and the envelope's own. The interpreter and
// every tool that walks the frames from the innermost outwards
// (sys._getframe, traceback.extract_stack, inspect.stack, faulthandler, a
// warning's stacklevel, a debugger) must see what they see in the caller's
// process: the caller's frames and the program's, nothing of ours. So while
// the call runs, the outermost frame standing for the caller's is made the
// outermost frame of the thread: its link to the frame that called it is
// cleared, and put back as soon as the call returns, whichever way.
//
// Nothing on the way back reads that link while it is cleared: the frame
// holding it is the one that called this function, and it returns (and is
// unlinked) only after the link is back. A frame that returns restores the
// thread's current frame from its own record (a Python function entered
// from C keeps the frame it was entered under in the C frame of its own
// evaluation); a generator or a coroutine links itself anew to whichever
// frame resumes it; a frame object's f_back is read from the link when asked
// for, and a frame object that outlives its frame takes its caller when the
// frame ends (inside the call, never the frame holding the cleared link);
// a traceback records the frames an exception passes as it passes them.
// Threads started inside have chains of their own. What the envelope itself
// must see above the cut (the gate that hands the caller's signals to the
// user's code, the judges of what the run leaves behind) it finds through
// `cuts`: {the frame whose link is cleared: the frame above it}, kept only
// while the cut stands.
//
// This holds for the interpreters whose frames are laid out and walked as
// above (3.11 to 3.13, with the global interpreter lock). A free-threaded
// interpreter's collector walks each thread's frames to find what their
// stacks hold: a frame it did not reach would lose what it holds. Elsewhere
// the call runs plainly, under the machinery's frames.
#include "overflow.hpp"

#include "overflow/analysis/interp_frames.hpp"

#include <climits>

#ifdef KESTRIN_INTERP_FRAMES
#define KESTRIN_CALLER_FRAMES 1
#endif

namespace kestrin::overflow {
namespace {

#ifdef KESTRIN_CALLER_FRAMES
_PyInterpreterFrame *current_frame(PyThreadState *ts) {
#if PY_VERSION_HEX >= 0x030D0000
    return ts->current_frame;
#else
    return ts->cframe ? ts->cframe->current_frame : nullptr;
#endif
}
#endif

// _call_cut(fn, cuts): fn() with the calling frame made the outermost frame
// of the thread while it runs. Called from a Python frame; where the frame
// is not what is expected (called from C, nothing above it), fn() plainly.
PyObject *call_cut(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyDict_CheckExact(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_call_cut(fn, cuts)");
        return nullptr;
    }
    PyObject *fn = args[0], *cuts = args[1];
#ifndef KESTRIN_CALLER_FRAMES
    (void)cuts;
    return PyObject_CallNoArgs(fn);
#else
    _PyInterpreterFrame *here = current_frame(PyThreadState_Get());
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    if (!here || !frame || frame->f_frame != here || !here->previous) return PyObject_CallNoArgs(fn);
    PyFrameObject *back = PyFrame_GetBack(frame);  // new reference or NULL
    if (!back) return PyObject_CallNoArgs(fn);
    int kept = PyDict_SetItem(cuts, reinterpret_cast<PyObject *>(frame), reinterpret_cast<PyObject *>(back));
    Py_DECREF(back);
    if (kept < 0) {
        PyErr_Clear();
        return PyObject_CallNoArgs(fn);
    }
    _PyInterpreterFrame *above = here->previous;
    here->previous = nullptr;
    PyObject *result = PyObject_CallNoArgs(fn);
    here->previous = above;
    // The record goes; what the call raised stays raised.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *raised = PyErr_GetRaisedException();
    if (PyDict_DelItem(cuts, reinterpret_cast<PyObject *>(frame)) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyDict_DelItem(cuts, reinterpret_cast<PyObject *>(frame)) < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
#endif
    return result;
#endif
}

// The recursion a thread has used and may use, as the interpreter counts it
// for the limit (Python frames from 3.12; frames and some C calls before).
int depth_used(PyThreadState *ts) {
#if PY_VERSION_HEX >= 0x030C0000
    return ts->py_recursion_limit - ts->py_recursion_remaining;
#else
    return ts->recursion_limit - ts->recursion_remaining;
#endif
}

void depth_shift(PyThreadState *ts, int by) {
#if PY_VERSION_HEX >= 0x030C0000
    ts->py_recursion_remaining -= by;
#else
    ts->recursion_remaining -= by;
#endif
}

// _call_at_depth(fn, limit, depth): fn() counted against the recursion limit
// `limit` as a call made from a frame `depth` deep, as the caller's frame the
// calling frame stands for is: a call made N frames deep runs N frames deep,
// whatever this process's own frames under it, and meets the limit where it
// does there. (Before 3.12 this function's own call is counted while it
// runs, as the wrapper's call is not in the caller's process: the count set
// includes it.) The limit is set as the interpreter sets
// it, keeping every thread's depth; afterwards this thread's depth is its
// own again, and the limit this process had, unless the call set another.
PyObject *call_at_depth(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    int limit = 0, depth = 0;
    if (nargs != 3 || !PyLong_CheckExact(args[1]) || !PyLong_CheckExact(args[2])) {
        PyErr_SetString(PyExc_TypeError, "_call_at_depth(fn, limit, depth)");
        return nullptr;
    }
    long l = PyLong_AsLong(args[1]), d = PyLong_AsLong(args[2]);
    if (PyErr_Occurred()) return nullptr;
    // What no interpreter counts to: the call runs at this process's depth.
    if (l < 1 || l > INT_MAX || d < 0 || d > l) return PyObject_CallNoArgs(args[0]);
    limit = static_cast<int>(l);
    depth = static_cast<int>(d);
    PyThreadState *ts = PyThreadState_Get();
    int own = Py_GetRecursionLimit();
    if (limit != own) Py_SetRecursionLimit(limit);
    int by = depth - depth_used(ts);
    depth_shift(ts, by);
    PyObject *result = PyObject_CallNoArgs(args[0]);
    depth_shift(ts, -by);
    if (limit != own && Py_GetRecursionLimit() == limit) Py_SetRecursionLimit(own);
    return result;
}

PyMethodDef call_at_depth_def = {"_call_at_depth",
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_at_depth)),
                                 METH_FASTCALL,
                                 "_call_at_depth(fn, limit, depth): fn() with the calling frame counted at "
                                 "`depth` against the recursion limit `limit`."};

PyMethodDef call_cut_def = {"_call_cut", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_cut)),
                            METH_FASTCALL,
                            "_call_cut(fn, cuts): fn() with the calling frame the outermost of the thread "
                            "while it runs; cuts[that frame] is the frame above it meanwhile."};

}  // namespace

void init_caller_frames(py::module_ &m) {
    // Raw: what the call raises passes through untouched.
    PyObject *f = PyCFunction_NewEx(&call_cut_def, nullptr, m.attr("__name__").ptr());
    if (!f) throw py::error_already_set();
    m.add_object("_call_cut", py::reinterpret_steal<py::object>(f));
    for (PyMethodDef *def : {&call_at_depth_def}) {
        PyObject *g = PyCFunction_NewEx(def, nullptr, m.attr("__name__").ptr());
        if (!g) throw py::error_already_set();
        m.add_object(def->ml_name, py::reinterpret_steal<py::object>(g));
    }
}

}  // namespace kestrin::overflow
