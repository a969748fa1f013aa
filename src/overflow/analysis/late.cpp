/*
 * Reads module globals by an interned key at each use, so a name rebound from Python is seen by
 * the next reader. The torch and numpy accessors skip the Python call while their global is still
 * the object recorded by remember_library_accessors, so that call must run before the global is
 * rebound. Scan caps become C sizes and are applied to iterables with slice semantics. The raise
 * helpers set _StateSyncError as the pending exception and throw it, the second one chaining it to
 * an earlier error.
 */
#include "analysis/late.hpp"

namespace kestrin::overflow::analysis {

PyObject *Global::key() const {
    // The key is made on first use; when interning fails key_ stays null, so the next call tries
    // again.
    if (!key_) {
        key_ = PyUnicode_InternFromString(name_);
        if (!key_) throw py::error_already_set();
    }
    return key_;
}

PyObject *Global::peek() const {
    // A missing name returns null with no error set, so only a pending error makes this a failure.
    PyObject *v = PyDict_GetItemWithError(state().mod.dict().ptr(), key());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object Global::get() const {
    PyObject *v = peek();
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name_);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

void Global::remember_original() {
    PyObject *v = peek();
    // A new reference keeps the recorded object alive after the global is rebound. A missing
    // global records null, which is_original never matches.
    Py_XINCREF(v);
    Py_XSETREF(original_, v);
}

namespace {
Global g_torch("_torch"), g_numpy("_numpy");
Global g_scan_cap("_CONTAINER_SCAN_CAP");
}  // namespace

void remember_library_accessors() {
    g_torch.remember_original();
    g_numpy.remember_original();
}

py::object torch_module() {
    PyObject *f = g_torch.peek();
    // With the load-time accessor still in place, loaded_torch() gives the module without a Python
    // call; otherwise the replacement is called, and a deleted global raises NameError.
    if (g_torch.is_original(f)) return loaded_torch();
    return g_torch.get()();
}

py::object numpy_module() {
    PyObject *f = g_numpy.peek();
    if (g_numpy.is_original(f)) return loaded_numpy();
    return g_numpy.get()();
}

bool is_numpy_array(py::handle obj) {
    py::object np = numpy_module();
    return !np.is_none() && is_instance(obj, np.attr("ndarray"));
}

bool array_writeable(py::handle array) {
    py::object flags = attr_or(array, "flags", py::none());
    return flags.is_none() || truthy(flags.attr("writeable"));
}

Py_ssize_t as_cap(py::handle cap) {
    py::object idx = own(PyNumber_Index(cap.ptr()));
    // -1 is also a valid result, so only a pending error marks a failure; a float cap has already
    // raised TypeError in PyNumber_Index.
    Py_ssize_t v = PyNumber_AsSsize_t(idx.ptr(), nullptr);  // saturates
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

Py_ssize_t scan_cap() { return as_cap(g_scan_cap.get()); }

py::list head_items(py::handle iterable, Py_ssize_t cap) {
    // A negative cap counts from the end, so the whole iterable must be read first: 5 items with
    // cap -2 give head_length 3, items 0 to 2.
    if (cap < 0) {
        py::list all = py::reinterpret_steal<py::list>(own(PySequence_List(iterable.ptr())).release());
        Py_ssize_t k = head_length(PyList_GET_SIZE(all.ptr()), cap);
        return py::reinterpret_steal<py::list>(own(PyList_GetSlice(all.ptr(), 0, k)).release());
    }
    py::list out;
    if (cap == 0) return out;
    py::object it = own(PyObject_GetIter(iterable.ptr()));
    Py_ssize_t taken = 0;
    // At most cap items are pulled, so an endless iterator with cap 3 still yields three items.
    while (taken < cap) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        int rc = PyList_Append(out.ptr(), item);
        Py_DECREF(item);
        if (rc < 0) throw py::error_already_set();
        ++taken;
    }
    return out;
}

void raise_sync(const char *text) {
    PyErr_SetString(state().state_sync_error.ptr(), text);
    throw py::error_already_set();
}

void raise_sync_from(py::error_already_set &cause, const char *prefix) {
    // Take the cause back as a normalised exception with its traceback, the
    // way `raise _StateSyncError(...) from cause` would see it.
    cause.restore();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Attaches the traceback to the exception object so it is not lost when tb is released below.
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    py::object cause_value = py::reinterpret_steal<py::object>(value);

    py::object text = own(PyUnicode_Concat(py::str(prefix).ptr(), py::str(cause_value).ptr()));
    py::object error = state().state_sync_error(text);
    PyException_SetCause(error.ptr(), cause_value.inc_ref().ptr());    // steals
    PyException_SetContext(error.ptr(), cause_value.inc_ref().ptr());  // steals
    // Sets the new error as pending under its own type, with the cause attached.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace kestrin::overflow::analysis
