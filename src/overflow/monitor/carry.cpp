// What an offloaded call carries must load where it runs, as it is here.
//
// The call is pickled by the service client with cloudpickle, which sends
// the program's functions by value but an lru_cache function (an object of
// functools' own type) by the name it stands under; a function of the main
// script then cannot be found where the call runs. The only hook that
// reaches the client's pickler without changing it is the standard
// reduction table, which every pickler consults for that type: an entry
// there answers as the type itself does, except on the thread that is
// sending a call.
#include "monitor/carry.hpp"

#include "monitor/dispatch_core.hpp"

namespace kestrin::overflow::carry {

namespace {

thread_local int sending_depth = 0;

PyObject *lru_type = nullptr;        // functools._lru_cache_wrapper
PyObject *previous_reducer = nullptr;  // the table's entry before ours, if any
bool installed = false;

// The plain function an lru_cache wrapper of the program's holds, when the
// call's pickler would send that function by value (the main script's, or a
// module registered by value); empty otherwise. Read from the wrapper's own
// dictionary, where functools.update_wrapper put it.
py::dict own_dict(PyObject *wrapper) {
    PyObject *d = PyObject_GenericGetDict(wrapper, nullptr);
    if (!d) throw py::error_already_set();
    if (!PyDict_Check(d)) {
        Py_DECREF(d);
        return py::dict();
    }
    return py::reinterpret_steal<py::dict>(d);
}

py::object by_value_target(PyObject *wrapper) {
    py::dict dict = own_dict(wrapper);
    PyObject *func = PyDict_GetItemString(dict.ptr(), "__wrapped__");  // borrowed
    if (!func || !PyFunction_Check(func)) return py::object();
    PyObject *module = PyFunction_GetModule(func);  // borrowed
    if (!module || !PyUnicode_Check(module)) return py::object();
    py::object name = py::reinterpret_borrow<py::object>(module);
    bool by_value = name.equal(py::str("__main__"));
    if (!by_value) {
        PyObject *modules = PySys_GetObject("modules");  // borrowed
        PyObject *cloudpickle = modules ? PyDict_GetItemString(modules, "cloudpickle") : nullptr;
        if (cloudpickle) {
            py::object registry = py::reinterpret_borrow<py::object>(cloudpickle).attr("list_registry_pickle_by_value")();
            by_value = registry.contains(name);
        }
    }
    return by_value ? py::reinterpret_borrow<py::object>(func) : py::object();
}

// functools' own constructor of the type, with the wrapper's parameters and
// the attributes update_wrapper gave it; its cache starts empty there.
py::object by_value_reduction(PyObject *wrapper, const py::object &func) {
    py::object params = py::reinterpret_borrow<py::object>(wrapper).attr("cache_parameters")();
    py::object functools = import_module("functools");
    py::dict state(own_dict(wrapper).attr("copy")());
    return py::make_tuple(py::reinterpret_borrow<py::object>(lru_type),
                          py::make_tuple(func, params["maxsize"], params["typed"], functools.attr("_CacheInfo")),
                          state);
}

PyObject *reduce_lru(PyObject *, PyObject *obj) {
    try {
        if (sending_depth > 0 && Py_TYPE(obj) == reinterpret_cast<PyTypeObject *>(lru_type)) {
            py::object func = by_value_target(obj);
            if (func) return by_value_reduction(obj, func).release().ptr();
        }
        if (previous_reducer) return PyObject_CallOneArg(previous_reducer, obj);
        // As the type answers without the table: the name it stands under.
        return PyObject_CallMethod(obj, "__reduce__", nullptr);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

PyMethodDef reduce_def = {"_reduce_lru_cache_wrapper", reduce_lru, METH_O, nullptr};

// Puts the entry in the standard reduction table, once per process, when the
// first call is about to be pickled (importing the module changes nothing).
void install() {
    if (installed) return;
    installed = true;
    py::object functools = import_module("functools");
    py::object type = functools.attr("_lru_cache_wrapper");
    if (!PyType_Check(type.ptr())) return;  // the pure-Python lru_cache makes plain functions
    py::object table = import_module("copyreg").attr("dispatch_table");
    if (!PyDict_Check(table.ptr())) return;
    PyObject *previous = PyDict_GetItemWithError(table.ptr(), type.ptr());  // borrowed
    if (!previous && PyErr_Occurred()) throw py::error_already_set();
    PyObject *fn = PyCFunction_NewEx(&reduce_def, nullptr, nullptr);
    if (!fn) throw py::error_already_set();
    py::object reducer = py::reinterpret_steal<py::object>(fn);
    previous_reducer = Py_XNewRef(previous);  // kept for the process
    lru_type = type.release().ptr();           // kept for the process
    table[py::handle(lru_type)] = reducer;
}

}  // namespace

Sending::Sending() {
    // Without the entry the call is pickled as before; the trial then finds
    // what cannot travel.
    guard_ordinary([] { install(); });
    ++sending_depth;
}

Sending::~Sending() { --sending_depth; }

}  // namespace kestrin::overflow::carry
