#include "state.hpp"

namespace kestrin::serve {

State &state() {
    static State *s = new State();
    return *s;
}

py::object global(const char *name) {
    PyObject *v = state().module.peek(name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object builtin(const char *name) {
    PyObject *v = state().module.peek(name);
    if (!v) v = PyDict_GetItemString(state().builtins, name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool is_number(py::handle obj) {
    PyObject *o = obj.ptr();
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
    if (value && e.trace()) {
        PyObject *tb = PyException_GetTraceback(value);
        if (tb) Py_DECREF(tb);
        else PyException_SetTraceback(value, e.trace().ptr());
    }
    return value;
}

void ensure_context(py::error_already_set &e, py::error_already_set &context_error) {
    PyObject *value = e.value().ptr();
    py::handle context = exception_of(context_error);
    if (!context || !value || value == context.ptr()) return;
    PyObject *old = PyException_GetContext(value);
    if (old) {
        Py_DECREF(old);
        return;
    }
    set_context(e, context);
}

}  // namespace kestrin::serve
