// The interpreter internals kestrin leans on for speed, each in this one
// place behind the check of the versions it is known to exist in (3.11 to
// 3.13), with the public equivalent everywhere else. No other file names a
// private (underscore) interpreter function.
//
// Building with -DKESTRIN_PUBLIC_API_ONLY takes the public equivalents on
// every version, which is how they are tried before an interpreter needs them.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstring>

#if PY_VERSION_HEX < 0x030E0000 && !defined(KESTRIN_PUBLIC_API_ONLY)
#define KESTRIN_PRIVATE_API 1
#endif

namespace kestrin::pycompat {

// The signature of a METH_FASTCALL | METH_KEYWORDS function (public from 3.13).
#if PY_VERSION_HEX >= 0x030D0000
using FastCallKw = PyCFunctionFastWithKeywords;
#else
using FastCallKw = _PyCFunctionFastWithKeywords;
#endif

// getattr(obj, name) where only AttributeError means absent, without raising
// and catching it: 1 with a new reference in *out, 0 with *out null, or -1
// with the error set.
inline int optional_attr(PyObject *obj, PyObject *name, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return _PyObject_LookupAttr(obj, name, out);
#endif
}

// The same by a name given as C text.
inline int optional_attr_string(PyObject *obj, const char *name, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttrString(obj, name, out);
#else
    PyObject *n = PyUnicode_FromString(name);
    if (!n) {
        *out = nullptr;
        return -1;
    }
    int rc = _PyObject_LookupAttr(obj, n, out);
    Py_DECREF(n);
    return rc;
#endif
}

// The interpreter has begun finalizing; safe to ask without the GIL
// (public from 3.13).
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// `name` looked up along the type's MRO, descriptors not bound: a borrowed
// reference, or null (never with an error set). The private one answers
// from the interpreter's type attribute cache.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
#ifdef KESTRIN_PRIVATE_API
    return _PyType_Lookup(type, name);
#else
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        PyObject *dict = PyType_GetDict(base);
#else
        PyObject *dict = Py_XNewRef(base->tp_dict);
#endif
        if (!dict) continue;
        // The type keeps its dictionary, so the value stays borrowed from it.
        PyObject *v = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict);
        if (v) return v;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
#endif
}

// dict[key] for an exact dict and a key whose hash is already known:
// borrowed, or null (with an error set only when the lookup failed).
inline PyObject *dict_get_known_hash(PyObject *dict, PyObject *key, Py_hash_t hash) {
#ifdef KESTRIN_PRIVATE_API
    return _PyDict_GetItem_KnownHash(dict, key, hash);
#else
    (void)hash;
    return PyDict_GetItemWithError(dict, key);
#endif
}

// Resizes a bytes object that nobody else has seen yet. On failure *pv is
// released and set to null, and -1 returned with the error set.
inline int bytes_resize(PyObject **pv, Py_ssize_t size) {
#ifdef KESTRIN_PRIVATE_API
    return _PyBytes_Resize(pv, size);
#else
    PyObject *old = *pv;
    PyObject *fresh = PyBytes_FromStringAndSize(nullptr, size);
    if (fresh) std::memcpy(PyBytes_AS_STRING(fresh), PyBytes_AS_STRING(old), std::min(size, PyBytes_GET_SIZE(old)));
    Py_DECREF(old);
    *pv = fresh;
    return fresh ? 0 : -1;
#endif
}

// sys.getsizeof(obj) (the interpreter's own, never a patched one) through
// the public API: the type's __sizeof__ plus what the allocator puts before
// the object. (size_t)-1 with the error set on failure; a size can exceed
// PY_SSIZE_T_MAX by that header, as it can in sys.getsizeof.
size_t sys_getsizeof(PyObject *obj);

}  // namespace kestrin::pycompat
