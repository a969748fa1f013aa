// The size estimate of one call argument, without serialising it.
//
// Exact built-in types cannot carry the attributes the estimate looks for
// (nbytes, memory_usage, the remote file's fields), so for them the tests
// that would fail are skipped; every other object goes through the full
// sequence of attribute tests.
#include "argdepot.hpp"

#include <climits>

namespace kestrin::argdepot {

namespace {

PyObject *s_data, *s_filename, *s_nbytes, *s_memory_usage, *s_sum, *s_deep;

// Running byte count: a C integer while it fits, else a Python int.
struct Total {
    long long small = 0;
    py::object big;

    void add(long long v) {
        if (!big && !__builtin_add_overflow(small, v, &small)) return;
        add(py::reinterpret_steal<py::object>(PyLong_FromLongLong(v)));
    }
    void add(py::object v) {
        if (!big) {
            long long r = 0;
            int overflow = 0;
            r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow && !__builtin_add_overflow(small, r, &small)) return;
            big = py::reinterpret_steal<py::object>(PyLong_FromLongLong(small));
        }
        PyObject *s = PyNumber_Add(big.ptr(), v.ptr());
        if (!s) throw py::error_already_set();
        big = py::reinterpret_steal<py::object>(s);
    }
    // A size past LLONG_MAX (a __sizeof__ near the largest index, plus the
    // header) must not wrap negative.
    void add_size(size_t v) {
        if (v <= static_cast<size_t>(LLONG_MAX)) return add(static_cast<long long>(v));
        add(own(PyLong_FromSize_t(v)));
    }
    py::object result() const {
        if (big) return big;
        return py::reinterpret_steal<py::object>(PyLong_FromLongLong(small));
    }
};

// hasattr(obj, name): only AttributeError means absent. Returns the
// attribute (new reference) or null; other errors are thrown.
py::object lookup(PyObject *obj, PyObject *name) {
    PyObject *v = nullptr;
    if (pycompat::optional_attr(obj, name, &v) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

bool has(PyObject *obj, PyObject *name) { return static_cast<bool>(lookup(obj, name)); }

// True when `obj` certainly has no attribute `name`: its type's lookup is the
// generic one, it has no instance dictionary, and neither the type nor its
// bases define the name. Saves the failed lookup on the common array types.
bool surely_absent(PyObject *obj, PyObject *name) {
    PyTypeObject *t = Py_TYPE(obj);
    return t->tp_getattro == PyObject_GenericGetAttr && t->tp_dictoffset == 0 && !pycompat::type_lookup(t, name);
}

py::object to_int(PyObject *v) {
    PyObject *n = PyNumber_Long(v);
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

size_t getsizeof(PyObject *obj) {
    size_t n = pycompat::sys_getsizeof(obj);
    if (n == static_cast<size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// Types whose instances never have the looked-for attributes.
bool plain_builtin(PyTypeObject *t) {
    return t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || t == Py_TYPE(Py_None) ||
           t == &PyComplex_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type ||
           t == &PySet_Type || t == &PyFrozenSet_Type;
}

// The shallow size of an exact float, str or bytes, the common items, which
// runs no Python code (so a borrowed reference to the item stays good); -1
// for anything else.
inline long long quick_size(PyObject *obj) {
    PyTypeObject *t = Py_TYPE(obj);
    if (t == &PyFloat_Type) return static_cast<long long>(sizeof(PyFloatObject));
    if (t == &PyUnicode_Type) return static_cast<long long>(PyUnicode_GET_LENGTH(obj));
    if (t == &PyBytes_Type) return static_cast<long long>(PyBytes_GET_SIZE(obj));
    return -1;
}

void shallow(PyObject *obj, Total &total) {
    if (long long q = quick_size(obj); q >= 0) return total.add(q);
    PyTypeObject *t = Py_TYPE(obj);
    if (!plain_builtin(t)) {
        if (py::object nb = lookup(obj, s_nbytes)) {
            total.add(to_int(nb.ptr()));
            return;
        }
        if (PyBytes_Check(obj)) return total.add(static_cast<long long>(PyBytes_GET_SIZE(obj)));
        if (PyByteArray_Check(obj)) return total.add(static_cast<long long>(PyByteArray_GET_SIZE(obj)));
        if (PyUnicode_Check(obj)) return total.add(static_cast<long long>(PyUnicode_GET_LENGTH(obj)));
    }
    total.add_size(getsizeof(obj));
}

py::object estimate(PyObject *obj) {
    Total total;
    PyTypeObject *t = Py_TYPE(obj);
    bool plain = plain_builtin(t) || t == &PyUnicode_Type || t == &PyBytes_Type || t == &PyByteArray_Type;
    if (!plain) {
        if (surely_absent(obj, s_data)) {
            // Not a remote file: go straight to the array test.
        } else if (py::object data = lookup(obj, s_data)) {
            if (has(obj, s_filename)) {
                Py_ssize_t n = PyObject_Length(data.ptr());
                if (n < 0) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(PyLong_FromSsize_t(n));
            }
        }
        if (py::object nb = lookup(obj, s_nbytes)) return to_int(nb.ptr());
        if (py::object mu = lookup(obj, s_memory_usage)) {
            py::dict kw;
            kw[py::handle(s_deep)] = py::bool_(true);
            py::object usage = call(mu, py::tuple(), kw);
            if (py::object sum = lookup(usage.ptr(), s_sum)) return to_int(call(sum, py::tuple()).ptr());
            return to_int(usage.ptr());
        }
    }
    if (PyBytes_Check(obj)) return py::reinterpret_steal<py::object>(PyLong_FromSsize_t(PyBytes_GET_SIZE(obj)));
    if (PyByteArray_Check(obj))
        return py::reinterpret_steal<py::object>(PyLong_FromSsize_t(PyByteArray_GET_SIZE(obj)));
    if (PyUnicode_Check(obj))
        return py::reinterpret_steal<py::object>(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(obj)));
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        total.add_size(getsizeof(obj));
        if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
            // Items are read by index each time: a list may shrink under a
            // size hook that runs meanwhile.
            bool is_list = PyList_CheckExact(obj);
            for (Py_ssize_t i = 0;; ++i) {
                Py_ssize_t n = is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
                if (i >= n) break;
                PyObject *item = is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
                if (long long q = quick_size(item); q >= 0) {
                    total.add(q);
                    continue;
                }
                Py_INCREF(item);
                py::object hold = py::reinterpret_steal<py::object>(item);
                shallow(item, total);
            }
        } else {
            py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(obj));
            if (!it) throw py::error_already_set();
            while (PyObject *item = PyIter_Next(it.ptr())) {
                py::object hold = py::reinterpret_steal<py::object>(item);
                shallow(item, total);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return total.result();
    }
    if (PyDict_Check(obj)) {
        total.add_size(getsizeof(obj));
        if (PyDict_CheckExact(obj)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            Py_ssize_t size = PyDict_GET_SIZE(obj);
            while (PyDict_Next(obj, &pos, &k, &v)) {
                long long qk = quick_size(k), qv = quick_size(v);
                if (qk >= 0 && qv >= 0) {
                    total.add(qk);
                    total.add(qv);
                    continue;
                }
                py::object hk = py::reinterpret_borrow<py::object>(k), hv = py::reinterpret_borrow<py::object>(v);
                shallow(k, total);
                shallow(v, total);
                if (PyDict_GET_SIZE(obj) != size) {
                    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                    throw py::error_already_set();
                }
            }
        } else {
            py::object items = py::reinterpret_borrow<py::object>(obj).attr("items")();
            for (py::handle pair : items) {
                auto kv = unpack_exact(pair, 2);
                shallow(kv[0].ptr(), total);
                shallow(kv[1].ptr(), total);
            }
        }
        return total.result();
    }
    return own(PyLong_FromSize_t(getsizeof(obj)));
}

// A plain builtin function (no pybind11 dispatch): it is called once per
// argument of every offloaded call.
PyObject *estimate_arg_size(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *obj = nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs == 1 && nkw == 0) {
        obj = args[0];
    } else if (nargs == 0 && nkw == 1 && PyUnicode_Check(PyTuple_GET_ITEM(kwnames, 0)) &&
               PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "obj") == 0) {
        obj = args[0];
    } else if (nkw) {
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject *k = PyTuple_GET_ITEM(kwnames, i);
            if (PyUnicode_CompareWithASCIIString(k, "obj") != 0 || nargs) {
                if (nargs && PyUnicode_CompareWithASCIIString(k, "obj") == 0)
                    PyErr_SetString(PyExc_TypeError, "estimate_arg_size() got multiple values for argument 'obj'");
                else
                    PyErr_Format(PyExc_TypeError, "estimate_arg_size() got an unexpected keyword argument '%S'", k);
                return nullptr;
            }
        }
        PyErr_Format(PyExc_TypeError, "estimate_arg_size() takes exactly one argument (%zd given)", nargs + nkw);
        return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "estimate_arg_size() takes exactly one argument (%zd given)", nargs);
        return nullptr;
    }
    try {
        return estimate(obj).release().ptr();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            e.restore();
            return nullptr;
        }
        return PyLong_FromLong(0);
    }
}

PyMethodDef estimate_def = {
    "estimate_arg_size", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&estimate_arg_size)),
    METH_FASTCALL | METH_KEYWORDS,
    "estimate_arg_size($module, /, obj)\n--\n\n"
    "A cheap byte-size estimate of one call argument, without serialising it.\n\n"
    "Array-like objects count their ``nbytes``, tables their deep memory use,\n"
    "bytes and text their length, lists, tuples and dicts their own size plus\n"
    "the shallow size of each direct item; anything else its interpreter size.\n"
    "An argument that cannot be sized gives 0."};

py::object shallow_size(py::object obj) {
    Total total;
    shallow(obj.ptr(), total);
    return total.result();
}

PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

}  // namespace

void init_estimate(py::module_ &m) {
    s_data = intern("_data");
    s_filename = intern("_filename");
    s_nbytes = intern("nbytes");
    s_memory_usage = intern("memory_usage");
    s_sum = intern("sum");
    s_deep = intern("deep");
    PyObject *fn = PyCFunction_NewEx(&estimate_def, nullptr, m.attr("__name__").ptr());
    if (!fn) throw py::error_already_set();
    m.attr("estimate_arg_size") = py::reinterpret_steal<py::object>(fn);
    m.def("_shallow_size", &shallow_size, py::arg("obj"));
    state().orig_estimate = m.attr("estimate_arg_size");
}

}  // namespace kestrin::argdepot
