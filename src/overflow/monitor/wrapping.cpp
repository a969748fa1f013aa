// Wrapping of the user's namespaces, classes and modules, and the restoration
// of everything wrapped. Every pass holds the monitor's re-entrant scope lock,
// so scans and restorations never overlap.
#include "monitor/wrapping_util.hpp"

namespace kestrin::overflow {

namespace {

bool is_plain_function(py::handle obj) { return Py_IS_TYPE(obj.ptr(), &PyFunction_Type); }

// id(obj), the key of the wrapping registries.
py::object identity(py::handle obj) {
    PyObject *i = PyLong_FromVoidPtr(obj.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

// A wrapper installed by another monitor that has stopped passes every call
// straight through and would be skipped as "already wrapped" for good. Gives
// the plain object it stands for, or an empty object when `obj` is not such a
// stale wrapper.
py::object stale_underlying(py::handle self, py::handle obj) {
    State &st = state();
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (tp != st.callable_type && tp != st.bound_type && tp != st.method_type) return py::object();
    py::object monitor = attr_if_present(obj, KESTRIN_NAME("_monitor"));
    if (!monitor || monitor.is_none() || monitor.is(self)) return py::object();
    py::object running = attr_if_present(monitor, KESTRIN_NAME("_running"));
    if (!running || truthy(running)) return py::object();
    if (tp == st.callable_type) return obj.attr("_original");
    if (tp == st.method_type) return obj.attr("_func");
    // A bound method found in a namespace: rebuild the plain bound method.
    py::object func = obj.attr("_func"), receiver = obj.attr("_obj");
    PyObject *m = PyMethod_New(func.ptr(), receiver.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// The binding decision for a callable: code from a user file that the
// heaviness predictions call heavy gets a function wrapper.
void consider_callable(py::object self, py::handle name, py::handle obj, py::handle ns) {
    // Only functions and bound methods have code of their own to judge.
    PyObject *code = plain_code(obj.ptr());
    if (!code) return;
    py::object filename = py::reinterpret_borrow<py::object>(reinterpret_cast<PyCodeObject *>(code)->co_filename);
    if (!truthy(user_code(self, filename))) return;
    if (truthy(KESTRIN_ATTR(self, "_predict_heavy")(obj)) || truthy(KESTRIN_ATTR(self, "_relaxed_heavy")(obj)))
        KESTRIN_ATTR(self, "_register_wrap")(obj, name, ns);
}

// The class's own dictionary (not its metaclass's view of it).
py::object own_dict(py::handle cls) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *d = PyType_GetDict(reinterpret_cast<PyTypeObject *>(cls.ptr()));
#else
    PyObject *d = Py_XNewRef(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
#endif
    if (!d) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(d);
}

// The source file of the module that defined a class, as inspect.getfile
// finds it, read from the class's and the module's own dictionaries; empty
// when there is none (a built-in class, a module without a file).
py::object class_source_file(py::handle cls) {
    py::object d = own_dict(cls);
    if (!d || !PyDict_Check(d.ptr())) return py::object();
    PyObject *module_name = PyDict_GetItemWithError(d.ptr(), KESTRIN_NAME("__module__"));  // borrowed
    if (!module_name || !PyUnicode_Check(module_name)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    PyObject *module = modules && PyDict_Check(modules) ? PyDict_GetItemWithError(modules, module_name) : nullptr;
    if (!module || !PyModule_Check(module)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    PyObject *file = PyDict_GetItemWithError(PyModule_GetDict(module), KESTRIN_NAME("__file__"));  // borrowed
    if (!file || !PyUnicode_Check(file)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(file);
}

PyObject *own_wrap_one = nullptr;  // the class's own _wrap_one entry

void wrap_one(py::object self, py::object name, py::object obj, py::object ns);

void wrap_scope(py::object self, py::object ns) {
    require_exact(ns, &PyDict_Type, "namespace");
    PyLockGuard lock(KESTRIN_ATTR(self, "_scope_lock"));
    // A pass that waited for the lock while the monitor stopped must not put
    // wrappers back after stop has restored the namespace.
    if (!truthy(KESTRIN_ATTR(self, "_running"))) return;
    PyObject *items = PyDict_Items(ns.ptr());
    if (!items) throw py::error_already_set();
    py::list snapshot = py::reinterpret_steal<py::list>(items);
    // Rescans repeat often: skip the attribute call per binding unless the
    // method was replaced.
    bool direct = is_own_method(self, KESTRIN_NAME("_wrap_one"), own_wrap_one);
    py::object patched = direct ? py::object() : KESTRIN_ATTR(self, "_wrap_one");
    for (auto item : snapshot) {
        py::object name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
        py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
        guard_ordinary([&] {
            if (direct)
                wrap_one(self, name, value, ns);
            else
                patched(name, value, ns);
        });
    }
}

void wrap_one(py::object self, py::object name, py::object obj, py::object ns) {
    require_exact(name, &PyUnicode_Type, "name");
    if (starts_with_underscore(name)) return;
    if (is_installed_wrapper(obj)) {
        py::object plain = stale_underlying(self, obj);
        if (!plain || Py_IS_TYPE(obj.ptr(), state().method_type)) return;
        consider_callable(self, name, plain, ns);
        // Not ours now (not heavy, or already wrapped under another name):
        // the stopped monitor's restore never happened, so do it here.
        PyObject *current = PyDict_GetItemWithError(ns.ptr(), name.ptr());
        if (!current && PyErr_Occurred()) throw py::error_already_set();
        if (current == obj.ptr()) ns[name] = plain;
        return;
    }
    if (PyType_Check(obj.ptr())) {
        if (truthy(KESTRIN_ATTR(self, "_wrap_methods"))) KESTRIN_ATTR(self, "_wrap_class")(obj);
        return;
    }
    if (PyModule_Check(obj.ptr())) {
        self.attr("_maybe_wrap_module")(obj);
        return;
    }
    consider_callable(self, name, obj, ns);
}

void register_wrap(py::object self, py::object func_obj, py::object name, py::object ns) {
    require_exact(name, &PyUnicode_Type, "name");
    require_exact(ns, &PyDict_Type, "namespace");
    py::object wrapped = self.attr("_wrapped");
    py::object fid = identity(func_obj);
    if (wrapped.contains(fid)) return;
    const ModuleRef &mod = state().mod;
    py::object wrapper;
    py::object func;
    if (PyMethod_Check(func_obj.ptr())) func = py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(func_obj.ptr()));
    if (func && PyFunction_Check(func.ptr())) {
        // A bound method bound to a public name (`train = trainer.train`):
        // its calls are method calls, so the receiver is checked and written
        // back like any method's instead of its remote changes being lost.
        py::object receiver = func_obj.attr("__self__");
        py::object method_name = attr_if_present(func, KESTRIN_NAME("__name__"));
        if (!method_name || !PyUnicode_CheckExact(method_name.ptr())) method_name = name;
        wrapper = mod.get("_BoundOverflow")(func, receiver, self, mod.get("_sig_key")(func), method_name);
        wrapper.attr("_overflow_wrapped") = py::bool_(true);
    } else {
        wrapper = mod.get("_OverflowCallable")(func_obj, self);
    }
    ns[name] = wrapper;
    wrapped[fid] = py::make_tuple(func_obj, name, ns);
}

void unwrap_all(py::object self) {
    PyLockGuard lock(self.attr("_scope_lock"));
    py::object wrapped = self.attr("_wrapped");
    for (auto record : py::list(wrapped.attr("values")())) {
        py::object name = py::str("?");
        guard_ordinary(
            [&] {
                py::tuple rec = py::reinterpret_borrow<py::tuple>(record);
                py::object func = rec[0];
                name = rec[1];
                py::object ns = rec[2];
                py::object current = ns.attr("get")(name, state().unset);
                if (!current.is(state().unset) && is_installed_wrapper(current)) ns[name] = func;
            },
            [&](py::error_already_set &e) { state().log.error("Failed to unwrap %s: %s", name, e.value()); });
    }
    wrapped.attr("clear")();

    py::object classes = self.attr("_wrapped_classes");
    for (auto record : py::list(classes.attr("values")())) {
        guard_ordinary([&] {
            py::tuple rec = py::reinterpret_borrow<py::tuple>(record);
            py::object cls = rec[0];
            for (auto pair : rec[1]) {
                guard_ordinary([&] {
                    py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
                    py::object own = cls.attr("__dict__");
                    py::object current = own.attr("get")(p[0], state().unset);
                    if (!current.is(state().unset) && is_installed_wrapper(current)) py::setattr(cls, p[0], p[1]);
                });
            }
        });
    }
    classes.attr("clear")();
    self.attr("_wrapped_modules").attr("clear")();
}

void wrap_class(py::object self, py::object cls) {
    py::object classes = self.attr("_wrapped_classes");
    py::object cid = identity(cls);
    if (classes.contains(cid)) return;

    py::object cls_file = class_source_file(cls);
    if (!cls_file || !truthy(user_code(self, cls_file))) return;

    bool excluded = true;
    guard_ordinary([&] {
        py::object enum_base = state().mod.get("enum").attr("Enum");
        int exc = PyObject_IsSubclass(cls.ptr(), PyExc_BaseException);
        if (exc < 0) throw py::error_already_set();
        int en = exc ? 0 : PyObject_IsSubclass(cls.ptr(), enum_base.ptr());
        if (en < 0) throw py::error_already_set();
        excluded = exc || en;
    });
    if (excluded) return;

    State &st = state();
    py::list items;
    py::object attrs = own_dict(cls);
    if (!attrs || !PyDict_Check(attrs.ptr())) return;
    py::list snapshot = py::reinterpret_steal<py::list>(PyDict_Items(attrs.ptr()));
    if (!snapshot) throw py::error_already_set();
    for (auto item : snapshot) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object name = pair[0], raw = pair[1];
        if (!PyUnicode_Check(name.ptr()) || starts_with_underscore(name)) continue;
        py::object func = raw;
        bool stale = false;
        if (Py_IS_TYPE(raw.ptr(), st.method_type)) {
            py::object plain = stale_underlying(self, raw);
            if (!plain || !is_plain_function(plain)) continue;
            func = plain;
            stale = true;
        } else if (!is_plain_function(raw)) {
            continue;
        }
        bool user = false;
        guard_ordinary([&] { user = truthy(user_code(self, func.attr("__code__").attr("co_filename"))); });
        if (user) {
            try {
                py::setattr(cls, name, st.mod.get("_OverflowMethod")(func, self, name));
                items.append(py::make_tuple(name, func));
                continue;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
            }
        }
        // A stopped monitor's descriptor that is not replaced by ours goes
        // back to the plain function it stood for.
        if (stale) guard_ordinary([&] { py::setattr(cls, name, func); });
    }
    if (!items.empty()) classes[cid] = py::make_tuple(cls, items);
}

// A by-value copy of `original`: the same qualified name, first line and
// bytecode (the copy's file name is not kept by the trip).
bool same_code(py::handle copy, py::handle original) {
    py::object a = copy.attr("__code__"), b = original.attr("__code__");
    for (const char *field : {"co_qualname", "co_firstlineno", "co_code"})
        if (!a.attr(field).equal(b.attr(field))) return false;
    return true;
}

}  // namespace

// A remote run hands the receiver back by value, and unpickling it sets every
// attribute of its class again on the very class object (cloudpickle tracks
// classes it sent by value): the method descriptors come back as by-value
// copies of the plain functions, and the class would run locally for good.
// Puts the descriptor back, holding the original function, wherever such a
// copy of the same function replaced it.
void rewrap_returned_classes(py::handle self) {
    guard_ordinary([&] {
        py::object classes = KESTRIN_ATTR(self, "_wrapped_classes");
        if (PyDict_CheckExact(classes.ptr()) && PyDict_GET_SIZE(classes.ptr()) == 0) return;
        PyLockGuard lock(KESTRIN_ATTR(self, "_scope_lock"));
        // After stop, what stands in the classes is the user's business.
        if (!truthy(KESTRIN_ATTR(self, "_running"))) return;
        State &st = state();
        for (auto record : py::list(classes.attr("values")())) {
            guard_ordinary([&] {
                py::tuple rec = py::reinterpret_borrow<py::tuple>(record);
                py::object cls = rec[0];
                for (auto pair : rec[1]) {
                    py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
                    py::object name = p[0], func = p[1];
                    py::object current = cls.attr("__dict__").attr("get")(name);
                    if (!is_plain_function(current) || current.is(func) || !same_code(current, func)) continue;
                    py::setattr(cls, name, st.mod.get("_OverflowMethod")(func, self, name));
                }
            });
        }
    });
}

namespace {

void maybe_wrap_module(py::object self, py::object mod) {
    // From the module's own dictionary: a module without `__file__` (a
    // package without one, a module made in memory) would otherwise ask its
    // own `__getattr__`, the program's or a library's code, at every scan.
    PyObject *ns = PyModule_GetDict(mod.ptr());  // borrowed
    if (!ns) throw py::error_already_set();
    PyObject *file = PyDict_GetItemWithError(ns, KESTRIN_NAME("__file__"));  // borrowed
    if (!file) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object source_file = py::reinterpret_borrow<py::object>(file);
    if (!PyUnicode_Check(file) || PyUnicode_GET_LENGTH(file) == 0) return;
    if (!truthy(user_code(self, source_file))) return;
    py::object modules = self.attr("_wrapped_modules");
    py::object mid = identity(mod);
    if (modules.contains(mid)) return;
    // Recorded before the scan so modules that import each other end the
    // recursion.
    modules.attr("add")(mid);
    self.attr("_wrap_scope")(py::reinterpret_borrow<py::object>(ns));
}

}  // namespace

void add_wrapping_methods(py::dict &ns) {
    add_forward_methods(ns);
    add_usercode_methods(ns);
    def_method(ns, "_wrap_scope", &wrap_scope, py::arg("self"), py::arg("namespace"));
    def_method(ns, "_wrap_one", &wrap_one, py::arg("self"), py::arg("name"), py::arg("obj"), py::arg("namespace"));
    own_wrap_one = py::object(ns["_wrap_one"]).release().ptr();  // kept with the class
    def_method(ns, "_wrap_class", &wrap_class, py::arg("self"), py::arg("cls"));
    def_method(ns, "_maybe_wrap_module", &maybe_wrap_module, py::arg("self"), py::arg("mod"));
    def_method(ns, "_register_wrap", &register_wrap, py::arg("self"), py::arg("func_obj"), py::arg("name"),
               py::arg("namespace"));
    def_method(ns, "_unwrap_all", &unwrap_all, py::arg("self"));
}

}  // namespace kestrin::overflow
