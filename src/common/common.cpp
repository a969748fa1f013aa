/*
 * Shared helpers for the extension: argument coercion that raises TypeErrors in the interpreter's
 * own wording, attribute and module-dict lookups that avoid making exceptions, iterable unpacking
 * that mirrors Python's messages, environment integers, and running embedded Python source into a
 * module or a private namespace. ModuleRef holds a module and its dict once bind has run, so bind
 * must come before get, set, peek or name. run_source is the shared core of exec_python and
 * exec_python_private and reports which names the source bound.
 */
#include "common/common.hpp"

#include <climits>

namespace kestrin {

// Sets the error and returns nullptr, so C-API style callers can return its result directly.
PyObject *set_arg_type_error(const char *argname, const char *expected, PyObject *got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, expected, Py_TYPE(got)->tp_name);
    return nullptr;
}

void raise_arg_type_error(const char *argname, const char *expected, py::handle got) {
    set_arg_type_error(argname, expected, got.ptr());
    throw py::error_already_set();
}

// Exact floats skip the conversion call; other values go through float(), and the temporary result
// is released once its value is read.
double to_double(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    PyObject *f = PyNumber_Float(obj.ptr());
    if (!f) throw py::error_already_set();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

// Complex numbers pass PyNumber_Check but have no single real value, so they are rejected here.
static bool is_real_number(PyObject *obj) { return PyNumber_Check(obj) && !PyComplex_Check(obj); }

py::float_ number_as_float(py::handle obj, const char *argname) {
    if (!is_real_number(obj.ptr())) raise_arg_type_error(argname, "float", obj);
    return py::float_(to_double(obj));
}

py::int_ number_as_int(py::handle obj, const char *argname) {
    if (!is_real_number(obj.ptr())) raise_arg_type_error(argname, "int", obj);
    PyObject *i = PyNumber_Long(obj.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i);
}

// Does nothing when context is null or is the raised exception itself, which would make the
// exception its own context. PyException_SetContext steals a reference, so a new one is released
// into it.
void set_context(py::error_already_set &e, py::handle context) {
    if (!context) return;
    PyObject *value = e.value().ptr();
    if (value && value != context.ptr()) {
        PyException_SetContext(value, py::reinterpret_borrow<py::object>(context).release().ptr());
    }
}

void ModuleRef::bind(py::handle module) {
    module_ = py::reinterpret_borrow<py::object>(module);
    dict_ = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
}

// Returns a borrowed reference, or null without setting an error when the name is absent.
PyObject *ModuleRef::peek(const char *name) const {
    PyObject *v = PyDict_GetItemString(dict_.ptr(), name);  // borrowed, no error
    return v;
}

py::object ModuleRef::get(const char *name) const {
    PyObject *v = peek(name);
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", this->name().c_str(), name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// When the name is absent, fallback is returned as given, with a new reference.
py::object ModuleRef::get(const char *name, py::handle fallback) const {
    PyObject *v = peek(name);
    return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
}

void ModuleRef::set(const char *name, py::handle value) const {
    if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

std::string ModuleRef::name() const {
    PyObject *n = PyDict_GetItemString(dict_.ptr(), "__name__");
    // Falls back to "?" when __name__ is missing or is not text.
    if (n && PyUnicode_Check(n)) return PyUnicode_AsUTF8(n);
    return "?";
}

py::object attr_or(py::handle obj, const char *name, py::handle fallback) {
    // A missing attribute costs no AttributeError made, formatted and
    // dropped: many are asked for at every call.
    PyObject *v = nullptr;
    int rc = pycompat::optional_attr_string(obj.ptr(), name, &v);
    if (rc < 0) throw py::error_already_set();
    if (rc > 0) return py::reinterpret_steal<py::object>(v);
    return py::reinterpret_borrow<py::object>(fallback);
}

// Returns the instance __dict__, or None for classes and for objects that have none; errors other
// than AttributeError propagate.
py::object own_attributes(py::handle obj) {
    if (PyType_Check(obj.ptr())) return py::none();
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (d) return py::reinterpret_steal<py::object>(d);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// An exact tuple of length n takes the fast path; anything else is iterated with Python's own
// messages. For example, a list of three with n = 2 gives "too many values to unpack (expected
// 2)", and two items with n = 3 give "not enough values to unpack (expected 3, got 2)".
std::vector<py::object> unpack_exact(py::handle item, int n) {
    std::vector<py::object> out;
    out.reserve(n);
    PyObject *v = item.ptr();
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == n) {
        for (int k = 0; k < n; ++k) out.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, k)));
        return out;
    }
    PyObject *it = PyObject_GetIter(v);
    if (!it) {
        // The generic TypeError is replaced only for objects that are neither iterable nor
        // sequences; TypeErrors raised by an __iter__ are kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    for (int k = 0; k < n; ++k) {
        PyObject *x = PyIter_Next(iter.ptr());
        if (!x) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, k);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(x));
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
    }
    // PyIter_Next also returns null on error, so a failure while probing for an extra item
    // surfaces here.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Looks only in sys.modules and never imports; returns None when the module is not loaded.
py::object loaded_module(const char *name) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *m = PyDict_GetItemString(modules, name);
    if (!m) return py::none();
    return py::reinterpret_borrow<py::object>(m);
}

py::object import_module(const char *name) {
    PyObject *m = PyImport_ImportModule(name);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// The default text goes through the same int() parse as an environment value, so "4" and " 4 "
// give 4, while "4.0" raises ValueError.
py::object env_int_strict(const char *var, const char *default_text) {
    py::object text = import_module("os").attr("environ").attr("get")(var);
    if (text.is_none()) text = py::str(default_text);
    PyObject *n = PyNumber_Long(text.ptr());
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

// Out-of-range values saturate: 2**70 gives LLONG_MAX and -(2**70) gives LLONG_MIN.
long long clamped_int(py::handle value) {
    PyObject *n = PyNumber_Long(value.ptr());
    if (!n) throw py::error_already_set();
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(n, &overflow);
    Py_DECREF(n);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

void Logger::bind(const char *name) { logger_ = import_module("logging").attr("getLogger")(name); }

// Compiles and runs source in globals, then returns the names that are new or now point to a
// different object; a name rebound to the very same object is not reported.
static py::dict run_source(py::dict globals, const char *source, const char *filename) {
    py::object builtins = import_module("builtins");
    py::object code = builtins.attr("compile")(py::str(source), py::str(filename), "exec");
    // A copy: py::dict(globals) would be the same dict, and nothing would
    // ever look bound.
    py::dict before = py::reinterpret_steal<py::dict>(PyDict_Copy(globals.ptr()));
    if (!before) throw py::error_already_set();
    builtins.attr("exec")(code, globals);
    py::dict bound;
    for (auto item : globals) {
        PyObject *old = PyDict_GetItemWithError(before.ptr(), item.first.ptr());
        if (!old && PyErr_Occurred()) throw py::error_already_set();
        if (old != item.second.ptr()) bound[item.first] = item.second;
    }
    return bound;
}

py::dict exec_python(py::module_ module, const char *source, const char *filename) {
    return run_source(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr())), source, filename);
}

// Without into, the source runs in a fresh namespace that shares only the module's __name__ and
// builtins, so nothing it defines lands on the module; the whole namespace is returned, not only
// the bound names.
py::dict exec_python_private(py::module_ module, const char *source, const char *filename, py::object into) {
    // `into`: the namespace of files run before this one, for code that is
    // one module made of several files.
    if (!into.is_none()) {
        py::dict ns = into.cast<py::dict>();
        run_source(ns, source, filename);
        return ns;
    }
    py::dict ns;
    ns["__name__"] = module.attr("__name__");
    ns["__builtins__"] = import_module("builtins");
    run_source(ns, source, filename);
    return ns;
}

// Wraps fn so that it receives its instance as self when stored in a class, as a plain Python
// function does.
py::object instance_method(py::cpp_function fn) {
    PyObject *m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// Existing __module__ and __qualname__ entries in ns are kept; the class is made by type with
// object as its only base.
py::object make_plain_class(py::module_ module, const char *name, py::dict ns) {
    if (!ns.contains("__module__")) ns["__module__"] = module.attr("__name__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = py::str(name);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(py::str(name), py::make_tuple(py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type)), ns);
}

}  // namespace kestrin
