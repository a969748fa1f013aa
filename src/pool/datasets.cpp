// A team-pool dataset, named by name or id, resolved into the file entries a
// workspace manifest can carry.
#include "pool.hpp"

namespace kestrin::pool {

namespace {

// Calls the record's own `get`, so any object with a mapping-style `get` works; a missing key
// gives `fallback`, None unless one is passed.
py::object get(py::handle mapping, const char *key, py::handle fallback = py::none()) {
    return mapping.attr("get")(key, fallback);
}

// obj[:] for text and other sequences; anything else is refused the way
// slicing refuses it.
py::object sequence_copy(py::handle obj) {
    // An exact str is returned itself, since a full slice of it would be an equal immutable
    // string.
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    // Objects without the sequence protocol get the same text slicing gives; an int, for example,
    // raises "'int' object is not subscriptable".
    if (!PySequence_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    // The slice from 0 to PY_SSIZE_T_MAX takes every element, so the entry holds a new sequence
    // rather than the reply's own object.
    PyObject *r = PySequence_GetSlice(obj.ptr(), 0, PY_SSIZE_T_MAX);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::int_ as_int(py::handle obj) {
    // int(obj): a float 12.7 becomes 12 and a numeric text "42" becomes 42; anything else raises.
    PyObject *r = PyNumber_Long(obj.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

[[noreturn]] void raise_runtime(py::handle name_or_id, const char *before, py::handle after) {
    // For "Foo", " not found. Available: " and "a, b" the message reads "Team pool dataset 'Foo'
    // not found. Available: a, b", with repr quoting the name.
    py::object message = py::str("Team pool dataset {}{}{}").format(py::repr(name_or_id), py::str(before), after);
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

py::list fetch_dataset_entries(py::object name_or_id, py::object org_id, py::object api_key, py::object api_url,
                               py::object timeout) {
    require_str(name_or_id, "name_or_id");
    require_opt_str(org_id, "org_id");
    require_opt_str(api_key, "api_key");
    require_opt_str(api_url, "api_url");
    // The timeout is converted once and shared by both requests through `kwargs`.
    py::float_ seconds = number_as_float(timeout, "timeout");
    py::dict kwargs;
    kwargs["org_id"] = org_id;
    kwargs["api_key"] = api_key;
    kwargs["api_url"] = api_url;
    kwargs["timeout"] = seconds;

    // `list_datasets` is looked up on the module at call time, so a rebound helper is used. A
    // listing without "datasets" counts as empty.
    py::object listing = call(attr("list_datasets"), py::tuple(), kwargs);
    py::object datasets = get(listing, "datasets", py::list());

    // The first record that matches by id or, case-insensitively, by name
    // wins, whichever of the two tests it passes.
    py::object wanted = name_or_id.attr("lower")();
    py::object dataset_id = py::none();
    for (py::handle record : datasets) {
        // The id test uses `name_or_id` as given, so it is case-sensitive; only the name test is
        // lowered.
        int match = PyObject_RichCompareBool(get(record, "id").ptr(), name_or_id.ptr(), Py_EQ);
        if (match < 0) throw py::error_already_set();
        if (!match) {
            py::object name = get(record, "name");
            // A missing or empty name compares as "", so it never matches a non-empty query.
            if (!truthy(name)) name = py::str("");
            match = PyObject_RichCompareBool(name.attr("lower")().ptr(), wanted.ptr(), Py_EQ);
            if (match < 0) throw py::error_already_set();
        }
        if (match) {
            // A record matched by name but without an id raises here. A record whose id is None
            // leaves `dataset_id` None after the break, which then reports "not found".
            dataset_id = record[py::str("id")];
            break;
        }
    }
    if (dataset_id.is_none()) {
        py::list names;
        // Missing or empty names show as "?". The list is sorted, and an empty listing prints
        // "(none)".
        for (py::handle record : datasets) {
            py::object name = get(record, "name");
            names.append(truthy(name) ? name : py::str("?"));
        }
        if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
        py::object available = py::str(", ").attr("join")(names);
        if (!truthy(available)) available = py::str("(none)");
        raise_runtime(name_or_id, " not found. Available: ", available);
    }

    py::object dataset = call(attr("get_dataset"), py::make_tuple(dataset_id), kwargs);
    py::list entries;
    for (py::handle blob : get(dataset, "blobs", py::list())) {
        // Blobs without a truthy sha256 are skipped. The relpath falls back to the sha, and a
        // missing or zero size becomes 0.
        if (!truthy(get(blob, "sha256"))) continue;
        py::object sha = blob[py::str("sha256")];
        py::object relpath = get(blob, "relpath");
        if (!truthy(relpath)) relpath = sha;
        py::object size = get(blob, "size_bytes");
        py::dict entry;
        entry["relpath"] = sequence_copy(relpath);
        entry["sha256"] = sha;
        entry["size"] = truthy(size) ? as_int(size) : py::int_(0);
        entries.append(entry);
    }
    // This also fires when every blob was skipped for lacking a sha256.
    if (PyList_GET_SIZE(entries.ptr()) == 0)
        raise_runtime(name_or_id, " contains no files; contribute data to it first.", py::str(""));
    return entries;
}

}  // namespace

void init_datasets(py::module_ &m) {
    define(m, "fetch_dataset_entries", "name_or_id, *, org_id=None, api_key=None, api_url=None, timeout=30.0",
           "name_or_id, org_id, api_key, api_url, timeout", py::cpp_function(&fetch_dataset_entries),
           "The file entries (relpath, sha256, size) of a team-pool dataset named by name or id.");
}

}  // namespace kestrin::pool
