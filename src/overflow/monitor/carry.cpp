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
//
// Two more things are decided before a call goes, without loading anything
// of it here: what its pickled form names by reference (carry.py reads it,
// bytes that objects pickled themselves included), and whether what it
// carries holds a drawing of matplotlib's (a walk of what the objects hold,
// as the collector sees it).
#include "monitor/carry.hpp"

#include "monitor/dispatch_core.hpp"
#include "overflow/monitor/carry.py.h"

#include <cstring>
#include <unordered_map>

#ifndef Py_T_OBJECT_EX
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif
#include <unordered_set>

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

// ---------------------------------------------------------------------------
// What the pickled form names by reference
// ---------------------------------------------------------------------------

namespace kestrin::overflow::carry {

namespace {

// carry.py, compiled into a namespace of its own on first use: it stays out
// of the module's attributes and never travels. Compiling runs Python, which
// may let another thread in: both may compile, and the first namespace
// stored is kept (no lock is waited on with the GIL held).
PyObject *carry_namespace = nullptr;

py::object carry_function(const char *name) {
    if (!carry_namespace) {
        py::module_ m = py::reinterpret_borrow<py::module_>(state().mod.module());
        py::dict ns = exec_python_private(m, embedded::overflow_monitor_carry);
        if (!carry_namespace) carry_namespace = ns.release().ptr();  // kept for the process
    }
    return py::reinterpret_borrow<py::dict>(carry_namespace)[name];
}

}  // namespace

bool loads_there(py::handle obj) {
    return truthy(call_guarded_with(carry_function("_carry_loads_there"), obj));
}

py::object lost_read(py::handle codes, py::handle values) { return carry_function("_lost_read")(codes, values); }

py::object changing_method(py::handle codes, py::handle values, py::handle self_mutates) {
    return carry_function("_changing_method")(codes, values, self_mutates);
}

py::object path_writer(py::handle codes, const PathHolders &held, py::handle tokens, py::handle func,
                       py::handle args, py::handle kwargs) {
    return carry_function("_path_writer")(codes, held.types, held.paths, tokens, func, args, kwargs);
}

// ---------------------------------------------------------------------------
// Drawings among what travels
// ---------------------------------------------------------------------------

namespace {

// What the walk takes before it says it cannot tell.
constexpr size_t kDrawingWalkCap = size_t(1) << 22;

// A type's attribute from the module's own dictionary, as a borrowed
// reference: no module __getattr__ runs.
PyTypeObject *loaded_type(const char *module, const char *name) {
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    if (!modules || !PyDict_Check(modules)) return nullptr;
    PyObject *m = PyDict_GetItemString(modules, module);  // borrowed
    if (!m || !PyModule_Check(m)) return nullptr;
    PyObject *t = PyDict_GetItemString(PyModule_GetDict(m), name);  // borrowed
    return t && PyType_Check(t) ? reinterpret_cast<PyTypeObject *>(t) : nullptr;
}

// Looks for an instance of `target` (a drawing's Artist, the compiler's
// context).
struct DrawingWalk {
    PyTypeObject *target = nullptr;
    PyTypeObject *ndarray = nullptr;
    std::unordered_set<PyObject *> seen;
    std::vector<py::object> pending;  // owned: reading an object array runs numpy
    bool found = false;
    bool over = false;

    static int visit(PyObject *o, void *arg) {
        auto *walk = static_cast<DrawingWalk *>(arg);
        walk->consider(o);
        return walk->found || walk->over ? 1 : 0;
    }

    void consider(PyObject *o) {
        if (!o || found || over) return;
        PyTypeObject *t = Py_TYPE(o);
        if (PyType_IsSubtype(t, target)) {
            found = true;
            return;
        }
        // Classes, modules and code travel by name or hold nothing of the
        // call's; what a class or module binds is the reach's to judge.
        if (PyType_Check(o) || PyModule_Check(o) || PyCode_Check(o) || PyFrame_Check(o)) return;
        if (ndarray && PyType_IsSubtype(t, ndarray)) {
            take_object_array(o);
            return;
        }
        // An object that holds no other object's reference, or a tuple or
        // dict that the collector found to hold atoms only.
        if (!PyObject_IS_GC(o) || !PyObject_GC_IsTracked(o)) return;
        if (!seen.insert(o).second) return;
        if (seen.size() > kDrawingWalkCap) {
            over = true;
            return;
        }
        pending.push_back(py::reinterpret_borrow<py::object>(o));
    }

    // An array of objects holds them outside what the collector sees: its
    // elements are taken one by one. Other arrays hold numbers only.
    void take_object_array(PyObject *o) {
        if (!seen.insert(o).second) return;
        py::handle a(o);
        bool objects = false;
        guard_ordinary([&] { objects = truthy(a.attr("dtype").attr("hasobject")); });
        if (!objects) return;
        py::object items;
        if (!guard_ordinary([&] { items = a.attr("ravel")().attr("tolist")(); }) || !PyList_Check(items.ptr())) {
            over = true;  // cannot be read: cannot be told
            return;
        }
        pending.push_back(std::move(items));
    }

    void expand(PyObject *o) {
        // A function takes its closure and defaults along, not its module's
        // globals (what it reads of those is the reach's).
        if (PyFunction_Check(o)) {
            consider(PyFunction_GetClosure(o));
            consider(PyFunction_GetDefaults(o));
            consider(PyFunction_GetKwDefaults(o));
            return;
        }
        traverseproc traverse = Py_TYPE(o)->tp_traverse;
        if (traverse) traverse(o, &DrawingWalk::visit, this);
    }

    Drawing run(const std::vector<py::object> &roots) {
        for (const py::object &r : roots) consider(r.ptr());
        while (!pending.empty() && !found && !over) {
            py::object o = std::move(pending.back());
            pending.pop_back();
            expand(o.ptr());
        }
        if (found) return Drawing::held;
        return over ? Drawing::unknown : Drawing::none;
    }
};

}  // namespace

bool drawings_loaded() { return loaded_type("matplotlib.artist", "Artist") != nullptr; }

Drawing holds_drawing(const std::vector<py::object> &roots) {
    DrawingWalk walk;
    walk.target = loaded_type("matplotlib.artist", "Artist");
    if (!walk.target) return Drawing::none;
    walk.ndarray = loaded_type("numpy", "ndarray");
    return walk.run(roots);
}

// ---------------------------------------------------------------------------
// Objects holding a path among what travels
// ---------------------------------------------------------------------------

namespace {

constexpr size_t kPathWalkCap = size_t(1) << 22;

bool heap_instance(PyObject *o) {
    return PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE) && !PyType_Check(o) && !PyModule_Check(o);
}

bool has_instance_dict(PyTypeObject *t) {
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) return true;
#endif
    return t->tp_dictoffset != 0;
}

// The same walk as the drawings', told the name each path is held under:
// an instance's attribute (its dictionary, its slots) or a dictionary's
// text key.
struct PathWalk {
    PyTypeObject *ndarray = nullptr;
    PyTypeObject *monitor = nullptr;
    std::unordered_set<PyObject *> seen;
    std::vector<py::object> pending;
    std::unordered_map<PyTypeObject *, bool> fspath;
    std::unordered_set<PyTypeObject *> met;
    PathHolders out;
    bool over = false;

    // A text (a bare file name is one), bytes naming a folder, or an object
    // of a class with __fspath__.
    bool path_like(PyObject *o) {
        if (PyUnicode_Check(o)) return PyUnicode_GET_LENGTH(o) > 0;
        if (PyBytes_Check(o)) return std::memchr(PyBytes_AS_STRING(o), '/', size_t(PyBytes_GET_SIZE(o))) != nullptr;
        PyTypeObject *t = Py_TYPE(o);
        if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) return false;
        auto it = fspath.find(t);
        if (it != fspath.end()) return it->second;
        int has = PyObject_HasAttrString(reinterpret_cast<PyObject *>(t), "__fspath__");
        if (has < 0) PyErr_Clear();
        return fspath[t] = has == 1;
    }

    void note(PyObject *name, PyObject *value, PyObject *holder) {
        if (!PyUnicode_Check(name) || !path_like(value)) return;
        if (PyDict_Contains(out.paths.ptr(), name) != 0) {
            PyErr_Clear();
            return;
        }
        py::object owner = holder ? py::reinterpret_borrow<py::object>(
                                        reinterpret_cast<PyObject *>(Py_TYPE(holder))).attr("__qualname__")
                                  : py::str("dict");
        out.paths[py::handle(name)] = py::make_tuple(owner, py::handle(value));
    }

    static int visit(PyObject *o, void *arg) {
        auto *walk = static_cast<PathWalk *>(arg);
        walk->consider(o);
        return walk->over ? 1 : 0;
    }

    void consider(PyObject *o) {
        if (!o || over) return;
        PyTypeObject *t = Py_TYPE(o);
        if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || o == Py_None) return;
        if (PyType_Check(o) || PyModule_Check(o) || PyCode_Check(o) || PyFrame_Check(o)) return;
        // The monitor a wrapper of the program's functions refers to never
        // travels (its pickled state is empty of the program's objects).
        if (t == monitor) return;
        // An array's items are data (a column of file names is no folder
        // the program names for writing).
        if (ndarray && PyType_IsSubtype(t, ndarray)) return;
        // An empty container holds nothing to name (a torch module keeps a
        // dozen empty tables of hooks).
        if ((PyDict_Check(o) && PyDict_GET_SIZE(o) == 0) || (PyAnySet_Check(o) && PySet_GET_SIZE(o) == 0) ||
            ((PyList_CheckExact(o) || PyTuple_CheckExact(o)) && Py_SIZE(o) == 0))
            return;
        // A dictionary of texts only is one the collector no longer tracks,
        // and its keys name what it holds.
        if (!PyDict_Check(o) && (!PyObject_IS_GC(o) || !PyObject_GC_IsTracked(o))) return;
        if (!seen.insert(o).second) return;
        if (seen.size() > kPathWalkCap) {
            over = true;
            return;
        }
        if (heap_instance(o) && met.insert(t).second)
            out.types.append(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t)));
        pending.push_back(py::reinterpret_borrow<py::object>(o));
    }

    // An instance holds what its dictionary and its slots hold; the
    // dictionary is read as it is stored, whatever the class answers to
    // reads (a torch module's __getattr__, a data frame's).
    void take_instance(PyObject *o) {
        PyTypeObject *t = Py_TYPE(o);
        for (PyTypeObject *k = t; k && PyType_HasFeature(k, Py_TPFLAGS_HEAPTYPE); k = k->tp_base) {
            for (PyMemberDef *m = k->tp_members; m && m->name; ++m) {
                if (m->type != Py_T_OBJECT_EX || (m->flags & Py_READONLY)) continue;
                PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + m->offset);
                if (!v) continue;
                // Held while looked at: a class's lookup of __fspath__ may
                // run code.
                py::object held = py::reinterpret_borrow<py::object>(v);
                py::object name = py::str(m->name);
                note(name.ptr(), v, o);
            }
        }
        if (!has_instance_dict(t)) return;
        PyObject *d = PyObject_GenericGetDict(o, nullptr);
        if (!d) {
            PyErr_Clear();
            return;
        }
        py::object dict = py::reinterpret_steal<py::object>(d);
        if (!PyDict_Check(d)) return;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k), held = py::reinterpret_borrow<py::object>(v);
            note(k, v, o);
        }
        consider(d);
    }

    void expand(PyObject *o) {
        if (heap_instance(o)) take_instance(o);
        if (PyDict_Check(o)) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &k, &v)) {
                py::object key = py::reinterpret_borrow<py::object>(k), held = py::reinterpret_borrow<py::object>(v);
                note(k, v, nullptr);
            }
        }
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            // Items read in place: a long list of numbers costs a type test
            // each. The size is read again at each item and an item held
            // while it is looked at: a class's lookup of __fspath__ may run
            // code, and another thread with it.
            bool list = PyList_CheckExact(o);
            for (Py_ssize_t i = 0; i < Py_SIZE(o) && !over; ++i) {
                PyObject *item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
                PyTypeObject *t = Py_TYPE(item);
                if (t == &PyFloat_Type || t == &PyLong_Type) continue;
                py::object held = py::reinterpret_borrow<py::object>(item);
                consider(item);
            }
        } else if (PyFunction_Check(o)) {
            consider(PyFunction_GetClosure(o));
            consider(PyFunction_GetDefaults(o));
            consider(PyFunction_GetKwDefaults(o));
        } else if (traverseproc traverse = Py_TYPE(o)->tp_traverse) {
            traverse(o, &PathWalk::visit, this);
        }
    }
};

}  // namespace

PathHolders path_holders(const std::vector<py::object> &roots) {
    PathWalk walk;
    walk.ndarray = loaded_type("numpy", "ndarray");
    py::object monitor = mod().get("_OverflowMonitor");
    if (PyType_Check(monitor.ptr())) walk.monitor = reinterpret_cast<PyTypeObject *>(monitor.ptr());
    for (const py::object &r : roots) walk.consider(r.ptr());
    while (!walk.pending.empty() && !walk.over) {
        py::object o = std::move(walk.pending.back());
        walk.pending.pop_back();
        walk.expand(o.ptr());
    }
    // Too much to tell: the run itself stops such a write where it happens.
    if (walk.over) {
        PathHolders none;
        none.over = true;
        return none;
    }
    return std::move(walk.out);
}

namespace {

PyTypeObject *compiler_context() { return loaded_type("torch._dynamo.eval_frame", "OptimizeContext"); }

}  // namespace

bool compiler_loaded() { return compiler_context() != nullptr; }

Compiled holds_compiled(const PathHolders &held, const std::vector<py::object> &classes) {
    PyTypeObject *context = compiler_context();
    if (!context) return Compiled::none;
    if (held.over) return Compiled::unknown;
    for (py::handle t : held.types)
        if (PyType_Check(t.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(t.ptr()), context))
            return Compiled::held;
    if (classes.empty()) return Compiled::none;
    // What the classes bind: a method compiled where the class is defined
    // is a function whose closure holds the context.
    std::vector<py::object> roots;
    for (const py::object &k : classes) roots.push_back(k.attr("__dict__"));
    DrawingWalk walk;
    walk.target = context;
    walk.ndarray = loaded_type("numpy", "ndarray");
    switch (walk.run(roots)) {
        case Drawing::held:
            return Compiled::held;
        case Drawing::unknown:
            return Compiled::unknown;
        default:
            return Compiled::none;
    }
}

}  // namespace kestrin::overflow::carry
