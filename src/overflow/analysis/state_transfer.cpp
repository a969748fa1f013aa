// Argument state classification: can an argument change in place, and if it
// can, which write-back function carries its new state home?
//
// The functions call one another (and pick write-back functions) through
// their module globals, so a patched helper is honoured. While the globals
// still hold our own functions, the calls stay in C++ and share one scan
// context per top-level call: the settings are read once, and the verdict for
// each tuple or frozenset is computed once by identity. Without that memo a
// tuple that repeats one shared inner tuple costs cap^depth element tests.
#include "analysis/late.hpp"

#include <unordered_map>
#include <vector>

namespace kestrin::overflow::analysis {

namespace {

Global g_is_atom("_is_immutable_atom");
Global g_atoms_only("_atoms_only_container");
Global g_roundtrip("_roundtrippable");
Global g_atoms("_IMMUTABLE_ATOMS");
Global g_sync_bytearray("_sync_bytearray"), g_sync_ndarray("_sync_ndarray"), g_sync_module("_sync_module"),
    g_sync_optimizer("_sync_optimizer"), g_sync_tensor("_sync_tensor"), g_sync_list("_sync_list"),
    g_sync_dict("_sync_dict"), g_sync_set("_sync_set"), g_sync_frame("_sync_frame");

struct StateScan {
    py::object atoms;
    Py_ssize_t cap;
    bool atom_own, atoms_only_own, roundtrip_own;
    std::unordered_map<PyObject *, bool> atom_memo;  // tuples and frozensets
    std::vector<py::object> keep;                    // memo keys stay alive

    StateScan()
        : atoms(g_atoms.get()),
          cap(scan_cap()),
          atom_own(g_is_atom.untouched()),
          atoms_only_own(g_atoms_only.untouched()),
          roundtrip_own(g_roundtrip.untouched()) {}
};

py::tuple &tuple_or_frozenset() {
    static py::tuple *t = new py::tuple(py::make_tuple(builtin_type(&PyTuple_Type), builtin_type(&PyFrozenSet_Type)));
    return *t;
}
py::tuple &list_or_set() {
    static py::tuple *t = new py::tuple(py::make_tuple(builtin_type(&PyList_Type), builtin_type(&PySet_Type)));
    return *t;
}
py::tuple &plain_containers() {
    static py::tuple *t =
        new py::tuple(py::make_tuple(builtin_type(&PyList_Type), builtin_type(&PyDict_Type),
                                     builtin_type(&PySet_Type), builtin_type(&PyByteArray_Type)));
    return *t;
}

// Runs `fn(item)` over an iterable until it returns false; false then.
template <class Fn>
bool all_of(py::handle iterable, Fn &&fn) {
    // The user's containers run their own __iter__ and __next__ here.
    py::object it = own(PyObject_GetIter(iterable.ptr()));
    while (true) {
        PyObject *raw = PyIter_Next(it.ptr());
        if (!raw) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return true;
        }
        py::object item = py::reinterpret_steal<py::object>(raw);
        if (!fn(item)) return false;
    }
}

// `k, v = pair`, as the interpreter unpacks an item of items().
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    auto v = unpack_exact(pair, 2);
    return {std::move(v[0]), std::move(v[1])};
}

bool is_atom(StateScan &s, py::handle obj);

// A read-only array cannot have been changed by a correct run, so it needs
// no write-back (and could not take one). Its elements can, when they are
// objects: such an array stays out of both classes.
bool is_atom_impl(StateScan &s, py::handle obj) {
    if (is_instance(obj, s.atoms)) return true;
    if (!is_instance(obj, tuple_or_frozenset()))
        return read_only_array(obj) && !truthy(obj.attr("dtype").attr("hasobject"));
    auto hit = s.atom_memo.find(obj.ptr());
    if (hit != s.atom_memo.end()) return hit->second;
    RecursionGuard guard(" while testing for an immutable value");
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw py::error_already_set();
    bool verdict = n <= s.cap && all_of(obj, [&](py::handle item) { return is_atom(s, item); });
    s.keep.push_back(py::reinterpret_borrow<py::object>(obj));
    s.atom_memo.emplace(obj.ptr(), verdict);
    return verdict;
}

// _is_immutable_atom(obj) through its global name.
bool is_atom(StateScan &s, py::handle obj) {
    if (s.atom_own) return is_atom_impl(s, obj);
    return truthy(g_is_atom.get()(obj));
}

bool atoms_only_impl(StateScan &s, py::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > s.cap) return false;
    if (is_instance(obj, list_or_set())) return all_of(obj, [&](py::handle item) { return is_atom(s, item); });
    if (is_instance(obj, builtin_type(&PyDict_Type))) {
        py::object items = obj.attr("items")();
        return all_of(items, [&](py::handle pair) {
            auto kv = unpack_pair(pair);
            return is_atom(s, kv.first) && is_atom(s, kv.second);
        });
    }
    return false;
}

bool atoms_only(StateScan &s, py::handle obj) {
    if (s.atoms_only_own) return atoms_only_impl(s, obj);
    return truthy(g_atoms_only.get()(obj));
}

py::object roundtrip_impl(StateScan &s, py::handle obj) {
    if (is_instance(obj, builtin_type(&PyByteArray_Type))) return g_sync_bytearray.get();
    py::object np = numpy_module();
    if (!np.is_none() && is_instance(obj, np.attr("ndarray"))) {
        if (!array_writeable(obj)) return py::none();
        return g_sync_ndarray.get();
    }
    py::object torch = torch_module();
    if (!torch.is_none()) {
        if (is_instance(obj, torch.attr("nn").attr("Module"))) return g_sync_module.get();
        if (is_instance(obj, torch.attr("optim").attr("Optimizer"))) return g_sync_optimizer.get();
        if (is_instance(obj, torch.attr("Tensor"))) return g_sync_tensor.get();
    }
    py::object frame = frame_class();
    if (!frame.is_none() && is_instance(obj, frame)) return g_sync_frame.get();
    if (is_instance(obj, builtin_type(&PyList_Type)) && atoms_only(s, obj)) return g_sync_list.get();
    if (is_instance(obj, builtin_type(&PyDict_Type)) && atoms_only(s, obj)) return g_sync_dict.get();
    if (is_instance(obj, builtin_type(&PySet_Type)) && atoms_only(s, obj)) return g_sync_set.get();
    return py::none();
}

// _roundtrippable(obj) through its global name.
py::object roundtrip(StateScan &s, py::handle obj) {
    if (s.roundtrip_own) return roundtrip_impl(s, obj);
    return g_roundtrip.get()(obj);
}

// obj's own dictionary when it is a dict, else None.
py::object instance_dict(py::handle obj) {
    py::object d = own_attributes(obj);
    if (!is_instance(d, builtin_type(&PyDict_Type))) return py::none();
    return d;
}

py::dict object_attr_syncs(StateScan &s, py::handle obj) {
    py::dict out;
    if (is_atom(s, obj) || is_instance(obj, plain_containers())) return out;
    if (is_numpy_array(obj)) return out;
    py::object d = instance_dict(obj);
    if (d.is_none()) return out;
    py::object entries = own(PySequence_List(d.attr("items")().ptr()));
    Py_ssize_t k = head_length(PyList_GET_SIZE(entries.ptr()), s.cap);
    for (Py_ssize_t i = 0; i < k; ++i) {
        auto kv = unpack_pair(PyList_GET_ITEM(entries.ptr(), i));
        py::object fn = roundtrip(s, kv.second);
        if (!fn.is_none()) out[kv.first] = fn;
    }
    return out;
}

bool starts_with_underscore(py::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), py::str("_").ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return truthy(name.attr("startswith")("_"));
}

bool fully_syncable(StateScan &s, py::handle obj) {
    if (is_atom(s, obj)) return true;
    bool own_fn = !roundtrip(s, obj).is_none();
    py::object d = instance_dict(obj);
    if (d.is_none()) return own_fn;
    Py_ssize_t n = PyObject_Size(d.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > s.cap) return false;
    return all_of(d.attr("items")(), [&](py::handle pair) {
        auto kv = unpack_pair(pair);
        if (is_atom(s, kv.second) || !roundtrip(s, kv.second).is_none()) return true;
        // An object with a write-back of its own carries its private state
        // with it; one without must account for every attribute.
        return own_fn && starts_with_underscore(kv.first);
    });
}

}  // namespace

void define_state_transfer(py::module_ &m) {
    remember_library_accessors();
    m.def(
        "_is_immutable_atom",
        [](py::object obj) {
            StateScan s;
            return is_atom_impl(s, obj);
        },
        py::arg("obj"));
    add_writeback_functions(m);
    m.def(
        "_atoms_only_container",
        [](py::object obj) {
            StateScan s;
            return atoms_only_impl(s, obj);
        },
        py::arg("obj"));
    m.def(
        "_roundtrippable",
        [](py::object obj) {
            StateScan s;
            return roundtrip_impl(s, obj);
        },
        py::arg("obj"));
    m.def(
        "_arg_state_class",
        [](py::object obj) -> py::str {
            StateScan s;
            if (is_atom(s, obj)) return py::str("immutable");
            if (!roundtrip(s, obj).is_none()) return py::str("sync");
            return py::str("unsyncable");
        },
        py::arg("obj"));
    m.def(
        "_object_attr_syncs",
        [](py::object obj) {
            StateScan s;
            return object_attr_syncs(s, obj);
        },
        py::arg("obj"));
    m.def(
        "_fully_syncable",
        [](py::object obj) {
            StateScan s;
            return fully_syncable(s, obj);
        },
        py::arg("obj"));

    for (Global *g : {&g_is_atom, &g_atoms_only, &g_roundtrip}) g->remember_original();
}

}  // namespace kestrin::overflow::analysis

namespace kestrin::overflow {
void init_state_transfer(py::module_ &m) { analysis::define_state_transfer(m); }
}  // namespace kestrin::overflow
