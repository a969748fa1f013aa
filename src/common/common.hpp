// Glue shared by every kestrin extension module.
//
// Everything here is small on purpose: argument checks with the fixed type
// error text, the "ordinary error" guard, late-bound module lookups, the
// logging bridge and the loader for functions that must be real Python code.
#pragma once

#include <pybind11/pybind11.h>

#include "common/embedded.hpp"
#include "common/pycompat.hpp"
#include "common/shutdown.hpp"

#include <string>
#include <vector>
#include <utility>

namespace kestrin {

namespace py = pybind11;

// bool(obj), with the interpreter's error raised as a C++ exception.
inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Takes ownership of a new reference; a null one raises the pending error.
inline py::object own(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// ---------------------------------------------------------------------------
// Exact argument checks
// ---------------------------------------------------------------------------

// Sets TypeError "Argument '%.200s' has incorrect type (expected %.200s,
// got %.200s)" and returns nullptr, so C-level callers can `return` it.
PyObject *set_arg_type_error(const char *argname, const char *expected, PyObject *got);

// Throws py::error_already_set carrying the fixed type error text.
[[noreturn]] void raise_arg_type_error(const char *argname, const char *expected, py::handle got);

// True when `obj` is exactly `type` (subclasses refused), or None when allowed.
inline bool is_exact(PyObject *obj, PyTypeObject *type, bool allow_none = false) {
    return Py_TYPE(obj) == type || (allow_none && obj == Py_None);
}

// Checks `obj` is exactly of `type`; the expected name is the type's own
// name (for example "str", "int", "tuple").
inline void require_exact(py::handle obj, PyTypeObject *type, const char *argname,
                          bool allow_none = false) {
    if (!is_exact(obj.ptr(), type, allow_none)) raise_arg_type_error(argname, type->tp_name, obj);
}

// Converts like the interpreter's float(x) (so strings, __float__ and
// __index__ all behave as they do there); raises whatever float() raises.
double to_double(py::handle obj);

// A parameter declared as a float or as a whole number: any real number is
// converted as float() / int() would convert it; anything else, text and
// complex numbers included, raises the fixed type error naming `argname`.
py::float_ number_as_float(py::handle obj, const char *argname);
py::int_ number_as_int(py::handle obj, const char *argname);

// ---------------------------------------------------------------------------
// Ordinary errors
// ---------------------------------------------------------------------------

// The guards of this package swallow only the Exception family; interrupts,
// exit requests and generator exits always pass through.
inline bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// True when the currently raised Python error (PyErr_Occurred) is ordinary.
inline bool pending_is_ordinary() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

// Runs `fn`; an ordinary error is swallowed and reported through `on_error`
// (which receives the error object); anything else is rethrown untouched.
// Returns true when `fn` completed.
template <class Fn, class OnError>
bool guard_ordinary(Fn &&fn, OnError &&on_error) {
    try {
        std::forward<Fn>(fn)();
        return true;
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        std::forward<OnError>(on_error)(e);
        return false;
    }
}

template <class Fn>
bool guard_ordinary(Fn &&fn) {
    return guard_ordinary(std::forward<Fn>(fn), [](py::error_already_set &) {});
}

// Makes `context` the implicit __context__ of the exception held by `e`,
// for fallbacks that raise while an earlier error is being handled.
void set_context(py::error_already_set &e, py::handle context);

// ---------------------------------------------------------------------------
// Late binding
// ---------------------------------------------------------------------------

// A module whose attributes are looked up in its dictionary at every use, so
// tests and callers can rebind settings and helpers after import.
class ModuleRef {
  public:
    ModuleRef() = default;
    explicit ModuleRef(py::handle module) { bind(module); }

    void bind(py::handle module);
    bool bound() const { return static_cast<bool>(dict_); }

    // The attribute as it is now; raises AttributeError when missing.
    py::object get(const char *name) const;
    // The attribute, or `fallback` when it is missing.
    py::object get(const char *name, py::handle fallback) const;
    // Borrowed lookup without raising; nullptr when missing.
    PyObject *peek(const char *name) const;
    void set(const char *name, py::handle value) const;

    py::handle module() const { return module_; }
    py::dict dict() const { return dict_; }
    std::string name() const;

  private:
    py::object module_;
    py::dict dict_;
};

// getattr(obj, name, fallback) where only a missing attribute (AttributeError)
// selects the fallback; any other error propagates.
py::object attr_or(py::handle obj, const char *name, py::handle fallback);

// The attribute dictionary an object holds of its own, read as the
// interpreter's generic lookup reads it, so no class's __getattribute__ or
// __getattr__ runs; None for an object without one, and for a class (whose
// namespace is not instance state).
py::object own_attributes(py::handle obj);

// `a, b, ... = item` for n names, with the interpreter's own errors: items
// are read only as far as needed to tell that there are too many.
std::vector<py::object> unpack_exact(py::handle item, int n);

// callable(*args, **kwargs) for calls that run user code or may run long (an
// argument's __sizeof__, __reduce__ or __deepcopy__, a write-back, the service
// client): made through call_parked with every argument owned out here, so a
// daemon thread that the interpreter ends inside the call at exit is parked
// there and releases nothing. Raises like the call.
inline py::object call_guarded(py::handle callable, const py::tuple &args, const py::dict &kwargs = py::dict()) {
    PyObject *r = call_parked(callable.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

template <class... Args>
py::object call_guarded_with(py::handle callable, Args &&...args) {
    return call_guarded(callable, py::make_tuple(std::forward<Args>(args)...));
}

// `sys.modules.get(name)` without importing anything; None when absent.
py::object loaded_module(const char *name);

// `importlib.import_module(name)`, for imports deferred to the call that
// needs them.
py::object import_module(const char *name);

// ---------------------------------------------------------------------------
// Integer settings
// ---------------------------------------------------------------------------

// int() of the environment variable's text, or of `default_text` when the
// variable is unset; a text int() refuses raises int()'s own ValueError (so a
// bad setting stops the import that reads it).
py::object env_int_strict(const char *var, const char *default_text);

// int(value) as a C integer, clamped to the long long range.
long long clamped_int(py::handle value);

// ---------------------------------------------------------------------------
// Logging bridge
// ---------------------------------------------------------------------------

// `logging.getLogger(name)` driven with the standard deferred formatting:
// message and arguments are handed over apart, so records keep msg and args.
class Logger {
  public:
    Logger() = default;
    explicit Logger(const char *name) { bind(name); }
    void bind(const char *name);

    py::object logger() const { return logger_; }

    template <class... Args> void debug(const char *msg, Args &&...args) const {
        log("debug", msg, std::forward<Args>(args)...);
    }
    template <class... Args> void info(const char *msg, Args &&...args) const {
        log("info", msg, std::forward<Args>(args)...);
    }
    template <class... Args> void warning(const char *msg, Args &&...args) const {
        log("warning", msg, std::forward<Args>(args)...);
    }
    template <class... Args> void error(const char *msg, Args &&...args) const {
        log("error", msg, std::forward<Args>(args)...);
    }

    template <class... Args>
    void log(const char *method, const char *msg, Args &&...args) const {
        logger_.attr(method)(py::str(msg), std::forward<Args>(args)...);
    }

  private:
    py::object logger_;
};

// ---------------------------------------------------------------------------
// Functions that must be real Python code
// ---------------------------------------------------------------------------

// Compiles `source` with the module's dictionary as globals, so the functions
// it defines have `__module__` set to the module's name and see its other
// attributes. Returns the names the source bound (a fresh dict view) so the
// caller can pick them. `filename` names the code in tracebacks.
py::dict exec_python(py::module_ module, const char *source, const char *filename);

// Compiles `source` in a private namespace whose `__name__` is the module's
// name: the functions it defines report that module, but cloudpickle, not
// finding them as module attributes, sends them by value.
py::dict exec_python_private(py::module_ module, const char *source, const char *filename,
                             py::object into = py::none());

// The name an embedded file is compiled under: where the build installed it
// inside the package, beside the module's own shared library. Tracebacks
// then show its lines from the installed file wherever kestrin was built,
// and anything that tells a program's code from its libraries' (coverage,
// the monitor's user-code test) sees an installed library.
py::str embedded_filename(const EmbeddedPython &file);

// exec_python and exec_python_private for an embedded file, under
// embedded_filename.
py::dict exec_python(py::module_ module, const EmbeddedPython &file);
py::dict exec_python_private(py::module_ module, const EmbeddedPython &file, py::object into = py::none());

// ---------------------------------------------------------------------------
// Plain classes with C++ method bodies
// ---------------------------------------------------------------------------

// Wraps a C++ callable taking `self` first as an instance method, so it binds
// like a function defined in a class body.
py::object instance_method(py::cpp_function fn);

// Adds `fn` (taking `self` first) to a class namespace as a method.
template <class Fn, class... Extra>
void def_method(py::dict &ns, const char *name, Fn &&fn, const Extra &...extra) {
    ns[name] = instance_method(py::cpp_function(std::forward<Fn>(fn), py::name(name), extra...));
}

// Builds `type(name, (object,), namespace)` with `__module__` and
// `__qualname__` set, i.e. an ordinary class with an instance dictionary.
py::object make_plain_class(py::module_ module, const char *name, py::dict ns);

}  // namespace kestrin
