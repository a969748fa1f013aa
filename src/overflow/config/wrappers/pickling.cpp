// How a wrapper is pickled.
#include "config/wrappers/wrappers.hpp"

#include <algorithm>
#include <vector>

namespace kestrin::overflow::wrappers {

namespace {

// operator.itemgetter(0): the reconstructor that names a plain function by
// reference (`itemgetter(0)((func,))` is `func`) and needs nothing of ours
// where it is unpickled.
PyObject *first_item = nullptr;

// The pickler classes of the standard library (the C one and the Python
// one every pure-Python pickler builds on), and the Python one's own saver of
// functions, which writes them by reference. Set by init_pickling.
PyObject *s_self_name = nullptr;
PyObject *c_pickler = nullptr, *py_pickler = nullptr, *std_function_saver = nullptr;

// The pickler that asked for this reduction, where the code running shows
// it: a pickler in the innermost Python frame's variables (`self` in a
// pickler's own method, or the caller's pickler when a C pickler was called
// from a function). None when there is none to see (the C pickler called by
// pickle.dumps, or from a module's top level, whose variables are all its
// globals). Told by type alone, so looking runs no code of the objects seen.
py::object asking_pickler() {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return py::none();
    auto is_pickler = [](PyObject *o) {
        return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(c_pickler)) ||
               PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(py_pickler));
    };
    py::object found = py::none();
    // A class body's namespace may be a mapping of the program's own making:
    // whatever looking into it raises means no pickler is seen there.
    PyObject *locals = PyFrame_GetLocals(frame);
    PyObject *globals = locals ? PyFrame_GetGlobals(frame) : nullptr;
    if (locals && globals && locals != globals) {
        PyObject *self = PyObject_GetItem(locals, s_self_name);
        if (self && is_pickler(self)) {
            found = py::reinterpret_steal<py::object>(self);
        } else {
            Py_XDECREF(self);
            PyErr_Clear();
            PyObject *values = PyMapping_Values(locals);
            for (Py_ssize_t i = 0, n = values && PyList_Check(values) ? PyList_GET_SIZE(values) : 0; i < n; ++i) {
                if (is_pickler(PyList_GET_ITEM(values, i))) {
                    found = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values, i));
                    break;
                }
            }
            Py_XDECREF(values);
        }
    }
    PyErr_Clear();
    Py_XDECREF(globals);
    Py_XDECREF(locals);
    return found;
}

// Whether a pure-Python pickler writes plain functions its own way (by
// value) rather than by reference as the standard one does: its own saver of
// functions replaces the standard one. Told by what the pickler does, not by
// where it comes from (a copy of a by-value pickler inside another package
// is one too). A pickler with a reduction hook is not asked: the hook has
// already seen the wrapper as the function it stands for and left it to be
// written by reference.
bool writes_functions_itself(py::handle pickler) {
    py::handle function_type(reinterpret_cast<PyObject *>(&PyFunction_Type));
    py::object dispatch = py::getattr(pickler, "dispatch", py::none());
    if (!PyDict_Check(dispatch.ptr())) return false;
    PyObject *saver = PyDict_GetItemWithError(dispatch.ptr(), function_type.ptr());
    if (!saver && PyErr_Occurred()) throw py::error_already_set();
    return saver && saver != std_function_saver;
}

// 1 when the pickler that asked writes plain functions its own way (by
// value), 0 otherwise, -1 with an error set when asking it failed.
int by_value_pickler() {
    try {
        py::object pickler = asking_pickler();
        if (pickler.is_none()) return 0;
        return writes_functions_itself(pickler) ? 1 : 0;
    } catch (py::error_already_set &e) {
        e.restore();
        return -1;
    }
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

// The reduction of a wrapper of `target`, asked for by a pickler whose own
// way with functions did not take the wrapper: the C pickler, or one whose
// reduction hook judged the wrapper, standing under its name, a function to
// write by reference. Pickling the plain function wrote a reference to the
// name it stands under, which now holds the wrapper (pickle checks that
// itself, and unpickling gives whatever stands there then); where the name
// holds something else (the plain function again once the monitor stopped),
// the plain function is handed to the pickler to write as it writes it. A
// pure-Python pickler that writes functions by value reaches here only when
// its table lacks the wrappers (see save_wrapper): it gets the plain function.
PyObject *reduce_wrapper(PyObject *self, PyObject *target, PyObject *qualname) {
    int by_value = by_value_pickler();
    if (by_value < 0) return nullptr;
    // The reconstructor is the standard library's, which every pickler
    // writes by reference: one of ours would have to be written by value,
    // which a pickler that only borrows a by-value saver for functions (the
    // standard pickler once dill has extended it) cannot do, while the
    // plain function itself it writes as it always did.
    if (by_value || !stands_at_its_name(self)) return Py_BuildValue("(O((O)))", first_item, target);
    return Py_NewRef(qualname);
}

PyTypeObject *callable_type = nullptr, *method_type = nullptr;

// The entry of the wrapper types in a pure-Python pickler's table of savers
// (pickle._Pickler and what builds on it: dill, joblib's picklers and
// hasher). It hands the wrapper to the pickler's own saver of functions
// where the wrapper stands under the function's name, so the pickler judges
// it as it judged the plain function there (by reference, or by value for
// the main script's) and writes the same bytes; elsewhere the pickler saves
// the plain function itself. Without it, a reduction would add a
// reconstructor around the function and a hash of the pickle would differ.
PyObject *save_wrapper(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "expected (pickler, wrapper)");
        return nullptr;
    }
    PyObject *pickler = args[0], *obj = args[1];
    PyObject *target;
    if (Py_TYPE(obj) == callable_type) {
        target = reinterpret_cast<CallableObject *>(obj)->original;
    } else if (Py_TYPE(obj) == method_type) {
        target = reinterpret_cast<MethodObject *>(obj)->func;
    } else {
        PyErr_SetString(PyExc_TypeError, "not a wrapper");
        return nullptr;
    }
    if (!stands_at_its_name(obj)) return PyObject_CallMethod(pickler, "save", "O", target);
    PyObject *dispatch = PyObject_GetAttrString(pickler, "dispatch");
    if (!dispatch) return nullptr;
    PyObject *saver = PyDict_Check(dispatch)
                          ? PyDict_GetItemWithError(dispatch, reinterpret_cast<PyObject *>(&PyFunction_Type))
                          : nullptr;
    Py_XINCREF(saver);
    Py_DECREF(dispatch);
    if (!saver) {
        if (PyErr_Occurred()) return nullptr;
        return PyObject_CallMethod(pickler, "save_global", "O", obj);
    }
    PyObject *r = PyObject_CallFunctionObjArgs(saver, pickler, obj, nullptr);
    Py_DECREF(saver);
    return r;
}

PyMethodDef save_def = {"_save_wrapper", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(save_wrapper)),
                        METH_FASTCALL, nullptr};

PyObject *saver_entry = nullptr;  // save_wrapper as a callable, made once
bool filed = false;

// Files the entry in the table of pickle._Pickler and of every subclass
// made so far that keeps a table of its own (dill and joblib copy the
// table when they are imported: those imported later copy the entry).
void file_in_tables(PyObject *saver) {
    std::vector<PyObject *> todo{py_pickler};
    std::vector<PyObject *> seen;
    while (!todo.empty()) {
        PyObject *cls = todo.back();
        todo.pop_back();
        if (std::find(seen.begin(), seen.end(), cls) != seen.end()) continue;
        seen.push_back(cls);
        PyObject *table = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls)->tp_dict, "dispatch");
        if (table && PyDict_Check(table)) {
            for (PyTypeObject *t : {callable_type, method_type}) {
                int has = PyDict_Contains(table, reinterpret_cast<PyObject *>(t));
                if (has < 0) throw py::error_already_set();
                if (!has && PyDict_SetItem(table, reinterpret_cast<PyObject *>(t), saver) < 0)
                    throw py::error_already_set();
            }
        }
        py::list subs = py::reinterpret_borrow<py::object>(cls).attr("__subclasses__")();
        for (py::handle sub : subs) todo.push_back(sub.ptr());  // classes live while pickle holds them
    }
}

}  // namespace

bool stands_at_its_name(PyObject *wrapper) {
    PyObject *qualname;
    if (Py_TYPE(wrapper) == callable_type)
        qualname = reinterpret_cast<CallableObject *>(wrapper)->qualname;
    else if (Py_TYPE(wrapper) == method_type)
        qualname = reinterpret_cast<MethodObject *>(wrapper)->qualname;
    else
        return false;
    PyObject *module_name = PyObject_GetAttr(wrapper, s_module);
    if (!module_name) {
        PyErr_Clear();
        return false;
    }
    PyObject *found = stands_under(module_name, qualname);
    Py_DECREF(module_name);
    bool named = found == wrapper;
    Py_XDECREF(found);
    return named;
}

void init_pickling(PyTypeObject *callable, PyTypeObject *method) {
    callable_type = callable;
    method_type = method;
    PyObject *operator_mod = PyImport_ImportModule("operator");
    if (!operator_mod) throw py::error_already_set();
    first_item = PyObject_CallMethod(operator_mod, "itemgetter", "i", 0);  // kept for the process
    Py_DECREF(operator_mod);
    if (!first_item) throw py::error_already_set();
    py::module_ pickle = py::module_::import("pickle");
    c_pickler = py::object(pickle.attr("Pickler")).release().ptr();    // kept for the process
    py::object py_class = pickle.attr("_Pickler");
    py_pickler = py_class.release().ptr();
    if (!PyType_Check(c_pickler) || !PyType_Check(py_pickler)) throw py::type_error("pickle's picklers are not classes");
    // The standard library's own saver of functions is the class's
    // save_global (its table files functions under it). The table itself
    // may already hold another: a by-value pickler imported before this
    // module (dill) puts its own saver there, and compared with that, its
    // pickler would look like the standard one and get a reference.
    PyObject *own = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(py_pickler)->tp_dict, "save_global");
    if (!own) throw py::type_error("pickle._Pickler has no save_global");
    std_function_saver = Py_NewRef(own);  // kept for the process
    s_self_name = PyUnicode_InternFromString("self");
    if (!s_self_name) throw py::error_already_set();
    saver_entry = PyCFunction_NewEx(&save_def, nullptr, nullptr);  // kept for the process
    if (!saver_entry) throw py::error_already_set();
}

// When the first wrapper is made, not when the module loads: loading
// defines things and changes nothing of the interpreter's. Filing is
// best-effort: a table that refuses leaves that pickler with the wrapper's
// reduction, which writes the same function with a reconstructor around it.
void file_pickler_entries() {
    if (filed || !saver_entry) return;
    filed = true;
    try {
        file_in_tables(saver_entry);
    } catch (py::error_already_set &) {
        PyErr_Clear();
    }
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
