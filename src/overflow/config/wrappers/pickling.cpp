// How a wrapper is pickled.
#include "config/wrappers/wrappers.hpp"

namespace kestrin::overflow::wrappers {

namespace {

// operator.itemgetter(0): the reconstructor that names a plain function by
// reference (`itemgetter(0)((func,))` is `func`) and needs nothing of ours
// where it is unpickled.
PyObject *first_item = nullptr;

// cloudpickle asks for this reduction from its own pickler's frame. It writes
// functions by value, so there a wrapper becomes the function it wraps (named
// through `_identity`, which travels by value too) and never travels.
bool by_value_pickler() {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return false;
    PyObject *globals = PyFrame_GetGlobals(frame);
    if (!globals) {
        PyErr_Clear();
        return false;
    }
    bool found = false;
    if (PyDict_Check(globals)) {
        PyObject *name = PyDict_GetItemWithError(globals, s_name);
        if (name && PyUnicode_Check(name)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(name);
            found = PyUnicode_CompareWithASCIIString(name, "cloudpickle") == 0 ||
                    (n > 12 && PyUnicode_Tailmatch(name, s_cloudpickle_dot, 0, 12, -1) == 1);
        }
        PyErr_Clear();
    }
    Py_DECREF(globals);
    return found;
}

// What stands at `module.qualname` now, or nullptr (nothing raised) when it
// cannot be told here.
PyObject *stands_under(PyObject *module_name, PyObject *qualname) {
    if (!PyUnicode_Check(module_name) || !PyUnicode_Check(qualname)) return nullptr;
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    PyObject *obj = modules && PyDict_Check(modules) ? PyDict_GetItemWithError(modules, module_name) : nullptr;
    if (!obj) {
        PyErr_Clear();
        return nullptr;
    }
    Py_INCREF(obj);
    PyObject *parts = PyUnicode_Split(qualname, s_dot, -1);
    if (!parts) {
        PyErr_Clear();
        Py_DECREF(obj);
        return nullptr;
    }
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(parts); obj && i < n; ++i) {
        PyObject *next = PyObject_GetAttr(obj, PyList_GET_ITEM(parts, i));
        Py_DECREF(obj);
        obj = next;
    }
    Py_DECREF(parts);
    if (!obj) PyErr_Clear();
    return obj;
}

// The reduction of a wrapper of `target`. For a pickler by value: the
// wrapped function. Otherwise what pickling the plain function did before
// the monitor came: a reference to the name it stands under, which now holds
// the wrapper (pickle checks that itself, and unpickling gives whatever
// stands there then); where the name holds the plain function again (the
// monitor stopped), that function by reference.
PyObject *reduce_wrapper(PyObject *self, PyObject *target, PyObject *qualname) {
    if (by_value_pickler()) {
        PyObject *identity = state().mod.peek("_identity");
        if (!identity) {
            PyErr_SetString(PyExc_AttributeError, "module 'kestrin.overflow' has no attribute '_identity'");
            return nullptr;
        }
        return Py_BuildValue("(O(O))", identity, target);
    }
    PyObject *module_name = PyObject_GetAttr(self, s_module);
    if (!module_name) return nullptr;
    PyObject *found = stands_under(module_name, qualname);
    Py_DECREF(module_name);
    bool plain = found && found == target;
    Py_XDECREF(found);
    if (plain) return Py_BuildValue("(O((O)))", first_item, target);
    return Py_NewRef(qualname);
}

}  // namespace

void init_pickling() {
    PyObject *operator_mod = PyImport_ImportModule("operator");
    if (!operator_mod) throw py::error_already_set();
    first_item = PyObject_CallMethod(operator_mod, "itemgetter", "i", 0);  // kept for the process
    Py_DECREF(operator_mod);
    if (!first_item) throw py::error_already_set();
}

PyObject *callable_reduce(PyObject *self, PyObject *) {
    auto *w = reinterpret_cast<CallableObject *>(self);
    return reduce_wrapper(self, w->original, w->qualname);
}

PyObject *method_reduce(PyObject *self, PyObject *) {
    auto *w = reinterpret_cast<MethodObject *>(self);
    return reduce_wrapper(self, w->func, w->qualname);
}

PyObject *bound_reduce(PyObject *self, PyObject *) {
    auto *w = reinterpret_cast<BoundObject *>(self);
    PyObject *getattr_fn = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");
    if (!getattr_fn) {
        PyErr_SetString(PyExc_RuntimeError, "builtins.getattr is missing");
        return nullptr;
    }
    return Py_BuildValue("(O(OO))", getattr_fn, w->obj, w->name);
}

}  // namespace kestrin::overflow::wrappers
