/*
 * Runs one turn's handler and turns its answer into a stream of text pieces. call_handler retries
 * with the prompt alone after a TypeError. iter_response wraps the answer in a heap-type iterator
 * that inspects it only on the first next().
 */
#include "turn.hpp"

namespace kestrin::serve {

py::object call_handler(py::object handler, py::object prompt, py::object history) {
    require_exact(prompt, &PyUnicode_Type, "prompt");
    require_exact(history, &PyList_Type, "history");
    try {
        return handler(prompt, history);
    } catch (py::error_already_set &first) {
        // Any TypeError from the two-argument call, raised by the call itself or inside the
        // handler's body, leads to the retry; other errors propagate.
        if (!first.matches(PyExc_TypeError)) throw;
        // Handlers may take the prompt alone. The retry runs while the first
        // error counts as handled, so its own failure is chained to it.
        PyObject *saved = PyErr_GetHandledException();
        // The retry sees the first error as being handled; the previous handled exception, a new
        // reference, is restored and released right after the call.
        PyErr_SetHandledException(exception_of(first).ptr());
        PyObject *args[1] = {prompt.ptr()};
        PyObject *r = PyObject_Vectorcall(handler.ptr(), args, 1, nullptr);
        PyErr_SetHandledException(saved);
        Py_XDECREF(saved);
        if (!r) {
            py::error_already_set second;
            // The retry's error takes the first error as implicit context unless it already has
            // one, as a raise inside an except block would.
            ensure_context(second, first);
            throw second;
        }
        return py::reinterpret_steal<py::object>(r);
    }
}

namespace {

// A lazy iterator with generator semantics: nothing is looked at before the
// first piece is asked for, and once it fails or ends it stays ended.
struct ResponseIter {
    PyObject_HEAD
    PyObject *response;  // until the first piece is asked for
    PyObject *items;     // the response's iterator while it is being pulled
};

int ri_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *it = reinterpret_cast<ResponseIter *>(self);
    Py_VISIT(it->response);
    Py_VISIT(it->items);
    // Instances of a heap type hold a reference to their type, so traversal reports it and dealloc
    // releases it after freeing the object.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int ri_clear(PyObject *self) {
    auto *it = reinterpret_cast<ResponseIter *>(self);
    Py_CLEAR(it->response);
    Py_CLEAR(it->items);
    return 0;
}

void ri_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ri_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Steals item: a str, subclasses included, is returned as is; anything else is replaced by str()
// of it, or null with an error if that fails.
PyObject *piece_of(PyObject *item) {
    if (PyUnicode_Check(item)) return item;
    PyObject *s = PyObject_Str(item);
    Py_DECREF(item);
    return s;
}

PyObject *ri_next(PyObject *self) {
    auto *it = reinterpret_cast<ResponseIter *>(self);
    if (it->response) {
        PyObject *response = it->response;
        it->response = nullptr;
        // A str response is one whole piece; a non-iterable one such as 42 becomes the single
        // piece "42". Either way items stays null, so the next call ends the iteration.
        if (PyUnicode_Check(response)) return response;
        int iterable = PyObject_IsInstance(response, state().iterable);
        if (iterable < 0) {
            Py_DECREF(response);
            return nullptr;
        }
        if (!iterable) return piece_of(response);
        it->items = PyObject_GetIter(response);
        Py_DECREF(response);
        if (!it->items) return nullptr;
    }
    if (!it->items) return nullptr;
    PyObject *item = PyIter_Next(it->items);
    PyObject *piece = item ? piece_of(item) : nullptr;
    // Cleared on exhaustion and on failure alike, so every later call returns null with no error
    // and the iterator stays ended.
    if (!piece) Py_CLEAR(it->items);
    return piece;
}

}  // namespace

py::object make_response_iter_type(py::module_ m) {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)ri_dealloc},
        {Py_tp_traverse, (void *)ri_traverse},
        {Py_tp_clear, (void *)ri_clear},
        {Py_tp_iter, (void *)PyObject_SelfIter},
        {Py_tp_iternext, (void *)ri_next},
        {0, nullptr},
    };
    // Python code cannot create instances; only iter_response makes them.
    static PyType_Spec spec = {
        "kestrin.serve.response_iterator",
        sizeof(ResponseIter),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *type = PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr);
    if (!type) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(type);
}

py::object iter_response(py::object response) {
    auto *tp = reinterpret_cast<PyTypeObject *>(state().response_iter_type);
    auto *it = PyObject_GC_New(ResponseIter, tp);
    if (!it) throw py::error_already_set();
    it->response = response.release().ptr();
    it->items = nullptr;
    // Tracked only after both fields are set, so the collector never traverses an uninitialised
    // pointer.
    PyObject_GC_Track(it);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(it));
}

}  // namespace kestrin::serve
