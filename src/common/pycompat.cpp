#include "common/pycompat.hpp"

#include <cstdint>
#include <cstring>

namespace kestrin::pycompat {

namespace {

size_t sizeof_call(PyObject *obj, PyTypeObject *type);

// Whether sys.getsizeof counts a header for a built-in class, which was
// never allocated with one: some releases do (3.11.7, 3.12.1), others do not
// (3.13.0), and a module built against one release may run on another of
// the same version. So it is read once off the interpreter's own
// sys.getsizeof (while that is the built-in one); the version is only the
// guess when it cannot be asked.
bool static_types_get_header() {
    static int known = -1;
    if (known >= 0) return known;
    known = PY_VERSION_HEX < 0x030D0000;
    PyObject *f = PySys_GetObject("getsizeof");  // borrowed
    if (!f || !PyCFunction_Check(f)) return known;
    PyObject *self = PyCFunction_GET_SELF(f);
    if (!self || !PyModule_Check(self) || std::strcmp(reinterpret_cast<PyCFunctionObject *>(f)->m_ml->ml_name, "getsizeof") != 0)
        return known;
    PyObject *name = PyModule_GetNameObject(self);
    bool is_sys = name && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "sys") == 0;
    Py_XDECREF(name);
    auto *probe = reinterpret_cast<PyObject *>(&PyLong_Type);
    PyObject *full = is_sys ? PyObject_CallOneArg(f, probe) : nullptr;
    size_t bare = full ? sizeof_call(probe, Py_TYPE(probe)) : static_cast<size_t>(-1);
    if (full && bare != static_cast<size_t>(-1)) {
        size_t n = PyLong_AsSize_t(full);
        if (!(n == static_cast<size_t>(-1) && PyErr_Occurred())) known = n != bare;
    }
    Py_XDECREF(full);
    PyErr_Clear();
    return known;
}

// What sys.getsizeof adds to __sizeof__ for an object of type `type`.
size_t pre_header(PyObject *obj, PyTypeObject *type) {
    if (Py_IS_TYPE(obj, &PyType_Type) &&
        !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(obj), Py_TPFLAGS_HEAPTYPE) && !static_types_get_header())
        return 0;
#if PY_VERSION_HEX >= 0x030C0000
    const unsigned long before_object = Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF;
#else
    const unsigned long before_object = Py_TPFLAGS_MANAGED_DICT;
#endif
    size_t n = 0;
#ifndef Py_GIL_DISABLED
    // The collector's two links (PyGC_Head) before every object it tracks.
    if (PyType_IS_GC(type)) n += 2 * sizeof(uintptr_t);
#endif
    // The instance dict (and from 3.12 the weak reference list) kept in the
    // two words before the object rather than in it.
    if (type->tp_flags & before_object) n += 2 * sizeof(PyObject *);
    return n;
}

// obj.__sizeof__() as the interpreter calls it, checked: (size_t)-1 with
// the error set on failure.
size_t sizeof_call(PyObject *obj, PyTypeObject *type) {
    static PyObject *name = nullptr;
    if (!name && !(name = PyUnicode_InternFromString("__sizeof__"))) return static_cast<size_t>(-1);
    // Looked up on the type, as the interpreter looks up special methods:
    // an instance attribute of that name is not the object's size.
    PyObject *meth = type_lookup(type, name);
    if (!meth) {
        PyErr_Format(PyExc_TypeError, "Type %.100s doesn't define __sizeof__", type->tp_name);
        return static_cast<size_t>(-1);
    }
    Py_INCREF(meth);  // the call may delete it from the class
    PyObject *res;
    if (Py_IS_TYPE(meth, &PyMethodDescr_Type) || PyFunction_Check(meth)) {
        // Binding then calling with no arguments is calling with the object.
        res = PyObject_Vectorcall(meth, &obj, 1, nullptr);
    } else if (descrgetfunc get = Py_TYPE(meth)->tp_descr_get) {
        PyObject *bound = get(meth, obj, reinterpret_cast<PyObject *>(type));
        res = bound ? PyObject_CallNoArgs(bound) : nullptr;
        Py_XDECREF(bound);
    } else {
        res = PyObject_CallNoArgs(meth);
    }
    Py_DECREF(meth);
    if (!res) return static_cast<size_t>(-1);
    Py_ssize_t size = PyLong_AsSsize_t(res);
    Py_DECREF(res);
    if (size == -1 && PyErr_Occurred()) return static_cast<size_t>(-1);
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "__sizeof__() should return >= 0");
        return static_cast<size_t>(-1);
    }
    return static_cast<size_t>(size);
}

}  // namespace

size_t sys_getsizeof(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    size_t size = sizeof_call(obj, type);
    if (size == static_cast<size_t>(-1)) return size;
    return size + pre_header(obj, type);
}

}  // namespace kestrin::pycompat
