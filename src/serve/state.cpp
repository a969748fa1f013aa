/*
 * Holds the module-wide State and the lookups the serve functions share. A name resolves against
 * the module dict at every use, then the builtins dict for builtin(), through interned keys cached
 * per C string. Small helpers cover number checks, text conversion and exception chaining.
 */
#include "state.hpp"

#include <utility>
#include <vector>

namespace kestrin::serve {

State &state() {
    static State *s = new State();
    return *s;
}

// Names are looked up at every use, on the token path several times a
// piece: each C name is turned into an interned key once.
static PyObject *key(const char *name) {
    // Keyed by the C string's address, not its text, and scanned linearly; keys are never
    // released, like the rest of State.
    static std::vector<std::pair<const char *, PyObject *>> *keys =
        new std::vector<std::pair<const char *, PyObject *>>();
    for (const auto &k : *keys)
        if (k.first == name) return k.second;
    PyObject *k = PyUnicode_InternFromString(name);
    if (!k) throw py::error_already_set();
    keys->emplace_back(name, k);
    return k;
}

static PyObject *lookup(PyObject *dict, const char *name) {
    // Null with no pending error means the name is unbound; null with one is a failed lookup and
    // is raised.
    PyObject *v = PyDict_GetItemWithError(dict, key(name));  // borrowed
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object global(const char *name) {
    PyObject *v = lookup(state().globals, name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object builtin(const char *name) {
    PyObject *v = lookup(state().globals, name);
    if (!v) v = lookup(state().builtins, name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool is_number(py::handle obj) {
    PyObject *o = obj.ptr();
    // Subclasses of int and float count; other types count when they define __index__, __int__ or
    // __float__, so a str such as "12" does not.
    if (PyLong_Check(o) || PyFloat_Check(o)) return true;
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    return nb && (nb->nb_index || nb->nb_int || nb->nb_float);
}

py::str str_of(py::handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str field_text(py::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::str>(obj);
    PyObject *s = PyObject_Format(obj.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::handle exception_of(py::error_already_set &e) {
    PyObject *value = e.value().ptr();
    // The traceback held by e is attached only when the exception has none of its own.
    if (value && e.trace()) {
        PyObject *tb = PyException_GetTraceback(value);
        if (tb) Py_DECREF(tb);
        else PyException_SetTraceback(value, e.trace().ptr());
    }
    // Borrowed: valid only as long as e holds the exception.
    return value;
}

void ensure_context(py::error_already_set &e, py::error_already_set &context_error) {
    PyObject *value = e.value().ptr();
    py::handle context = exception_of(context_error);
    // Nothing is chained when either side is missing or both are the same object, which would make
    // an exception its own context.
    if (!context || !value || value == context.ptr()) return;
    PyObject *old = PyException_GetContext(value);
    if (old) {
        Py_DECREF(old);
        return;
    }
    set_context(e, context);
}

}  // namespace kestrin::serve
