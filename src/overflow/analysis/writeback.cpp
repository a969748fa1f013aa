// In-place write-back: make the caller's object equal to its post-call copy
// while it stays the same object, so every reference the caller holds sees
// the new content. Every refusal is a _StateSyncError raised before `local`
// is touched; the monitor relies on that to undo completed steps by calling
// the same function again with a deep copy of the original.
//
// Given `sent` (a copy of the object as it was when the call went out), a
// function carries over only what the remote run changed against it: the
// items, keys, members, byte runs or array elements that differ between
// `sent` and `remote`. What other threads changed in the caller's object
// meanwhile, elsewhere, stays. Arrays and tensors are compared element by
// element on their bytes, so NaN, -0.0 and integers of any width count as
// changed exactly when their stored value changed. Where the two changes
// cannot both hold (a list or byte array whose length changed both here
// and remotely) the write-back refuses with an ordinary error, before
// touching anything, and the caller runs the call itself.
//
// Called as fn(local, sent, remote) the same diff undoes a completed step:
// it puts back the sent value of exactly what the step changed.
#include "analysis/late.hpp"
#include "overflow/analysis/frames.py.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrin::overflow::analysis {

namespace {

void replace_whole_slice(py::handle local, py::handle remote) {
    if (PySequence_SetSlice(local.ptr(), 0, PY_SSIZE_T_MAX, remote.ptr()) < 0) throw py::error_already_set();
}

// Equal atoms of one type: 1, 1.0 and True are different values here.
bool same_atom(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The caller's object and the sent copy can no longer both take the remote
// change; nothing has been touched.
[[noreturn]] void raise_conflict(const char *kind) {
    PyErr_Format(PyExc_RuntimeError, "%s write-back: the caller's %s changed its length during the remote run", kind,
                 kind);
    throw py::error_already_set();
}

// The caller changed, while the call was out, something the remote run
// changed too: applying the run's value would silently drop the caller's.
[[noreturn]] void refuse_overwrite(const char *kind) {
    PyErr_Format(state().submit_error.ptr(), "%s write-back: changed here while the call was out, and by the call",
                 kind);
    throw py::error_already_set();
}

bool same_sequence(py::handle a, py::handle b) {
    Py_ssize_t n = PySequence_Size(a.ptr()), m = PySequence_Size(b.ptr());
    if (n < 0 || m < 0) throw py::error_already_set();
    if (n != m) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object x = own(PySequence_GetItem(a.ptr(), i)), y = own(PySequence_GetItem(b.ptr(), i));
        if (!same_atom(x, y)) return false;
    }
    return true;
}

void diff_list(py::handle local, py::handle sent, py::handle remote) {
    Py_ssize_t ns = py::len(sent), nr = py::len(remote), nl = py::len(local);
    py::list s = py::list(py::reinterpret_borrow<py::object>(sent)), r = py::list(py::reinterpret_borrow<py::object>(remote));
    if (ns == nr) {
        std::vector<Py_ssize_t> changed;
        for (Py_ssize_t i = 0; i < ns; ++i)
            if (!same_atom(s[i], r[i])) changed.push_back(i);
        if (changed.empty()) return;
        if (nl != ns) raise_conflict("list");
        for (Py_ssize_t i : changed) {
            py::object here = own(PySequence_GetItem(local.ptr(), i));
            if (!same_atom(here, s[i]) && !same_atom(here, r[i])) refuse_overwrite("list");
        }
        for (Py_ssize_t i : changed)
            if (PySequence_SetItem(local.ptr(), i, r[i].ptr()) < 0) throw py::error_already_set();
        return;
    }
    // Items appended to what was sent: appended here too, after whatever
    // others appended meanwhile, as two local appends would land.
    if (nr > ns && same_sequence(s, own(PySequence_GetSlice(r.ptr(), 0, ns)))) {
        py::object tail = own(PySequence_GetSlice(r.ptr(), ns, nr));
        if (PySequence_SetSlice(local.ptr(), nl, nl, tail.ptr()) < 0) throw py::error_already_set();
        return;
    }
    if (!same_sequence(local, s)) raise_conflict("list");
    replace_whole_slice(local, r);
}

// The keys the call left, in the order it left them; keys the caller added
// meanwhile follow them, in their own order. Values stay the objects they are.
void keep_order(py::handle local, py::handle remote) {
    py::list have = py::list(py::reinterpret_borrow<py::object>(local).attr("keys")());
    py::list want;
    py::object l = py::reinterpret_borrow<py::object>(local);
    for (py::handle k : py::reinterpret_borrow<py::object>(remote).attr("keys")())
        if (l.contains(k)) want.append(k);
    for (py::handle k : have)
        if (!py::reinterpret_borrow<py::object>(remote).contains(k)) want.append(k);
    if (py::len(want) != py::len(have)) return;
    bool same = true;
    for (size_t i = 0; i < py::len(have) && same; ++i) same = have[i].ptr() == want[i].ptr() || have[i].equal(want[i]);
    if (same) return;
    py::list items;
    for (py::handle k : want) items.append(py::make_tuple(k, l[k]));
    l.attr("clear")();
    for (py::handle kv : items) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        if (PyObject_SetItem(local.ptr(), t[0].ptr(), t[1].ptr()) < 0) throw py::error_already_set();
    }
}

void diff_dict(py::handle local, py::handle sent, py::handle remote) {
    py::dict s = py::reinterpret_borrow<py::dict>(sent);
    py::object l = py::reinterpret_borrow<py::object>(local), r = py::reinterpret_borrow<py::object>(remote);
    py::list entries = py::list(r.attr("items")());
    // The keys the run set or removed, checked against what the caller did
    // to them meanwhile before any is touched.
    auto changed_here = [&](py::handle k, PyObject *before) {
        PyObject *now = PyDict_Check(local.ptr()) ? PyDict_GetItemWithError(local.ptr(), k.ptr()) : nullptr;
        if (!now && PyErr_Occurred()) throw py::error_already_set();
        if (!PyDict_Check(local.ptr())) {
            if (!l.contains(k)) return before != nullptr;
            py::object v = l[k];
            return !before || !same_atom(v, before);
        }
        if (!now) return before != nullptr;
        return !before || !same_atom(now, before);
    };
    py::list set_keys;
    for (py::handle e : entries) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(e);
        PyObject *before = PyDict_GetItemWithError(s.ptr(), kv[0].ptr());
        if (!before && PyErr_Occurred()) throw py::error_already_set();
        if (before && same_atom(before, kv[1])) continue;
        if (changed_here(kv[0], before) && !(l.contains(kv[0]) && same_atom(py::object(l[kv[0]]), kv[1])))
            refuse_overwrite("dict");
        set_keys.append(kv);
    }
    py::list removed;
    for (py::handle k : py::list(s.attr("keys")())) {
        if (r.contains(k)) continue;
        PyObject *before = PyDict_GetItemWithError(s.ptr(), k.ptr());
        if (!before && PyErr_Occurred()) throw py::error_already_set();
        if (l.contains(k) && changed_here(k, before)) refuse_overwrite("dict");
        removed.append(k);
    }
    for (py::handle e : set_keys) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(e);
        if (PyObject_SetItem(local.ptr(), kv[0].ptr(), kv[1].ptr()) < 0) throw py::error_already_set();
    }
    for (py::handle k : removed) l.attr("pop")(k, py::none());
    keep_order(local, remote);
}

void diff_set(py::handle local, py::handle sent, py::handle remote) {
    py::object s = py::reinterpret_borrow<py::object>(sent), r = py::reinterpret_borrow<py::object>(remote);
    py::object added = own(PyNumber_Subtract(py::set(r).ptr(), py::set(s).ptr()));
    py::object gone = own(PyNumber_Subtract(py::set(s).ptr(), py::set(r).ptr()));
    if (py::len(gone)) local.attr("difference_update")(gone);
    if (py::len(added)) local.attr("update")(added);
}

void diff_bytearray(py::handle local, py::handle sent, py::handle remote) {
    auto as_string = [](py::handle v) -> std::string { return py::bytes(own(PyBytes_FromObject(v.ptr()))); };
    std::string s = as_string(sent), r = as_string(remote);
    Py_ssize_t nl = py::len(local);
    if (s.size() == r.size()) {
        bool any = s != r;
        if (!any) return;
        if (nl != static_cast<Py_ssize_t>(s.size())) raise_conflict("bytearray");
        std::string here = as_string(local);
        for (size_t k = 0; k < s.size(); ++k)
            if (s[k] != r[k] && here[k] != s[k] && here[k] != r[k]) refuse_overwrite("bytearray");
        // Each run of changed bytes goes over as one slice.
        size_t i = 0, n = s.size();
        while (i < n) {
            if (s[i] == r[i]) { ++i; continue; }
            size_t j = i;
            while (j < n && s[j] != r[j]) ++j;
            py::bytes run(r.data() + i, j - i);
            if (PySequence_SetSlice(local.ptr(), i, j, run.ptr()) < 0) throw py::error_already_set();
            i = j;
        }
        return;
    }
    if (as_string(local) != s) raise_conflict("bytearray");
    replace_whole_slice(local, remote);
}

// Per element: does `a` hold other bytes than `b` (arrays of one shape and
// dtype)? A boolean array of their shape.
py::object changed_elements(const py::object &np, py::object a, py::object b) {
    Py_ssize_t itemsize = py::int_(a.attr("dtype").attr("itemsize"));
    py::object shape = a.attr("shape");
    // Elements of 1, 2, 4 or 8 bytes are compared as unsigned integers of
    // their width (one comparison each); other widths byte by byte.
    const char *same_width = itemsize == 1 ? "uint8" : itemsize == 2 ? "uint16" : itemsize == 4 ? "uint32"
                           : itemsize == 8 ? "uint64" : nullptr;
    if (same_width) {
        auto flat = [&](py::object x) {
            return np.attr("ascontiguousarray")(x).attr("reshape")(-1).attr("view")(np.attr(same_width));
        };
        return np.attr("not_equal")(flat(a), flat(b)).attr("reshape")(shape);
    }
    auto rows = [&](py::object x) {
        return np.attr("ascontiguousarray")(x).attr("reshape")(-1).attr("view")(np.attr("uint8")).attr("reshape")(-1, itemsize);
    };
    return np.attr("any")(np.attr("not_equal")(rows(a), rows(b)), py::arg("axis") = 1).attr("reshape")(shape);
}

// Whether two arrays of one shape and dtype hold the same bytes, at memory
// speed where both are contiguous; -1 when that cannot be read directly.
int same_array_bytes(py::handle a, py::handle b) {
    Py_buffer va, vb;
    if (PyObject_GetBuffer(a.ptr(), &va, PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        return -1;
    }
    if (PyObject_GetBuffer(b.ptr(), &vb, PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        PyBuffer_Release(&va);
        return -1;
    }
    int same = va.len == vb.len;
    if (same && va.len) {
        Py_BEGIN_ALLOW_THREADS same = std::memcmp(va.buf, vb.buf, static_cast<size_t>(va.len)) == 0;
        Py_END_ALLOW_THREADS
    }
    PyBuffer_Release(&va);
    PyBuffer_Release(&vb);
    return same;
}

bool can_diff_array(const py::object &np, py::handle a) {
    py::object dt = a.attr("dtype");
    return !truthy(dt.attr("hasobject")) && py::int_(dt.attr("itemsize")) > py::int_(0);
}

py::object changed_tensor_elements(const py::object &torch, py::object a, py::object b) {
    Py_ssize_t itemsize = py::int_(a.attr("element_size")());
    py::object shape = a.attr("shape");
    // As for arrays: one integer comparison per element of 1, 2, 4 or 8
    // bytes (torch's signed integers: only equality is asked).
    const char *same_width = itemsize == 1 ? "uint8" : itemsize == 2 ? "int16" : itemsize == 4 ? "int32"
                           : itemsize == 8 ? "int64" : nullptr;
    if (same_width) {
        auto flat = [&](py::object x) {
            return x.attr("detach")().attr("contiguous")().attr("reshape")(-1).attr("view")(torch.attr(same_width));
        };
        return torch.attr("ne")(flat(a), flat(b)).attr("reshape")(shape);
    }
    auto rows = [&](py::object x) {
        return x.attr("detach")().attr("contiguous")().attr("reshape")(-1).attr("view")(torch.attr("uint8")).attr("reshape")(-1, itemsize);
    };
    return torch.attr("ne")(rows(a), rows(b)).attr("any")(py::arg("dim") = 1).attr("reshape")(shape);
}

void sync_bytearray(py::object local, py::object remote, py::object sent) {
    auto bytes_like = [](py::handle v) {
        return is_instance(v, builtin_type(&PyByteArray_Type)) || is_instance(v, builtin_type(&PyBytes_Type));
    };
    if (!bytes_like(remote)) raise_sync("bytearray write-back type mismatch");
    if (!sent.is_none() && bytes_like(sent)) return diff_bytearray(local, sent, remote);
    replace_whole_slice(local, remote);
}

void sync_list(py::object local, py::object remote, py::object sent) {
    if (!is_instance(remote, builtin_type(&PyList_Type))) raise_sync("list write-back type mismatch");
    if (!sent.is_none() && is_instance(sent, builtin_type(&PyList_Type))) return diff_list(local, sent, remote);
    replace_whole_slice(local, remote);
}

void sync_dict(py::object local, py::object remote, py::object sent) {
    if (!is_instance(remote, builtin_type(&PyDict_Type))) raise_sync("dict write-back type mismatch");
    if (!sent.is_none() && is_instance(sent, builtin_type(&PyDict_Type))) return diff_dict(local, sent, remote);
    local.attr("clear")();
    local.attr("update")(remote);
}

void sync_set(py::object local, py::object remote, py::object sent) {
    auto set_like = [](py::handle v) {
        return is_instance(v, builtin_type(&PySet_Type)) || is_instance(v, builtin_type(&PyFrozenSet_Type));
    };
    if (!set_like(remote)) raise_sync("set write-back type mismatch");
    if (!sent.is_none() && set_like(sent)) return diff_set(local, sent, remote);
    local.attr("clear")();
    local.attr("update")(remote);
}

bool differ(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void sync_ndarray(py::object local, py::object remote, py::object sent) {
    py::object np = numpy_module();
    if (np.is_none() || !is_instance(remote, np.attr("ndarray"))) raise_sync("ndarray write-back type mismatch");
    // Broadcasting or casting would silently change what the caller holds.
    if (differ(local.attr("shape"), remote.attr("shape")) || differ(local.attr("dtype"), remote.attr("dtype")))
        raise_sync("ndarray write-back shape/dtype mismatch");
    if (!truthy(local.attr("flags").attr("writeable"))) raise_sync("ndarray not writeable");
    if (!sent.is_none() && is_instance(sent, np.attr("ndarray")) && !differ(sent.attr("shape"), remote.attr("shape")) &&
        !differ(sent.attr("dtype"), remote.attr("dtype")) && can_diff_array(np, remote)) {
        py::object by_call = changed_elements(np, remote, sent);
        // Nothing changed here, the common case, is one comparison of memory.
        if (same_array_bytes(local, sent) != 1) {
            py::object by_caller = changed_elements(np, local, sent);
            if (truthy(np.attr("any")(by_call & by_caller & changed_elements(np, local, remote))))
                refuse_overwrite("ndarray");
        }
        np.attr("copyto")(local, remote, py::arg("where") = by_call);
        return;
    }
    np.attr("copyto")(local, remote);
}

// A tensor's changed elements copied into `local` (same shape and dtype,
// off CUDA, checked by the caller), under no_grad.
void copy_changed(const py::object &torch, py::object local, py::object remote, py::object sent);

// Refuses when an element the remote run changed was changed here too, to
// another value (tensors of one shape and dtype, off CUDA).
void refuse_tensor_overwrite(const py::object &torch, py::object local, py::object remote, py::object sent) {
    py::object by_caller = changed_tensor_elements(torch, local, sent);
    if (!truthy(by_caller.attr("any")())) return;
    py::object both = changed_tensor_elements(torch, remote, sent) & by_caller & changed_tensor_elements(torch, local, remote);
    if (truthy(both.attr("any")())) refuse_overwrite("tensor");
}

// The module's state entries that the remote run changed, copied element by
// element into the caller's parameters and buffers; false when the entries
// do not line up one to one (the strict load then says why).
bool diff_module(const py::object &torch, py::object local, py::object remote, py::object sent) {
    py::dict l = local.attr("state_dict")(), r = remote.attr("state_dict")(), s = sent.attr("state_dict")();
    if (py::len(l) != py::len(r) || py::len(s) != py::len(r)) return false;
    py::object tensor = torch.attr("Tensor");
    auto other_form = [](const py::object &a, const py::object &b) {
        return differ(py::tuple(a.attr("shape")), py::tuple(b.attr("shape"))) || differ(a.attr("dtype"), b.attr("dtype"));
    };
    py::list entries;
    for (auto item : r) {
        if (!l.contains(item.first) || !s.contains(item.first)) return false;
        py::object lt = l[item.first], st = s[item.first], rt = py::reinterpret_borrow<py::object>(item.second);
        if (!is_instance(lt, tensor) || !is_instance(st, tensor) || !is_instance(rt, tensor)) return false;
        if (truthy(lt.attr("is_cuda")) || truthy(rt.attr("is_cuda"))) return false;
        if (other_form(lt, rt)) return false;
        // Converted by the run: the caller's tensor took the run's whole
        // before this (see _whole_rest); there is nothing left to diff.
        if (other_form(st, rt)) continue;
        entries.append(item.first);
    }
    for (py::handle k : entries) refuse_tensor_overwrite(torch, l[k], r[k], s[k]);
    for (py::handle k : entries) copy_changed(torch, l[k], r[k], s[k]);
    return true;
}

// The copiers of modules, optimizers and tensors carry a state_dict or the
// elements; the rest of what a call can change on such an object (training
// flags, gradients, requires_grad, hooks, other attributes) is compared
// between as sent and as left by _whole_rest, before anything is touched:
// it comes back with the copier's part, or the whole result is refused.
py::object plan_rest(const py::object &local, const py::object &remote, const py::object &sent) {
    return state().mod.get("_whole_rest")(local, remote, sent);
}

void carry_rest(const py::object &rest, const char *failed, bool first = false) {
    if (rest.is_none()) return;
    try {
        if (first)
            rest.attr("first")();
        else
            rest();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || e.matches(state().state_sync_error)) throw;
        raise_sync_from(e, failed);
    }
}

// Carries: the values of the state_dict (parameters, persistent buffers,
// extra state); with the rest, parameters and buffers the run converted to
// another dtype, device or shape, as a .to() here leaves them.
void sync_module(py::object local, py::object remote, py::object sent) {
    py::object torch = torch_module();
    if (torch.is_none() || !is_instance(remote, torch.attr("nn").attr("Module")))
        raise_sync("module write-back type mismatch");
    bool diff = !sent.is_none() && is_instance(sent, torch.attr("nn").attr("Module"));
    py::object rest = plan_rest(local, remote, diff ? sent : py::object(py::none()));
    // A module whose parts the run made of another class (a lazy layer
    // materialised) takes the run's state whole: what was sent of those
    // parts has no values to tell a change by.
    if (diff && truthy(state().mod.get("_travelled").attr("recast")())) diff = false;
    // Tensors the run converted take their new dtype first: the state_dict
    // then carries values between tensors of one dtype, never casting.
    carry_rest(rest, "module write-back failed: ", true);
    try {
        if (!diff || !diff_module(torch, local, remote, sent)) {
            py::object sd = remote.attr("state_dict")();
            local.attr("load_state_dict")(sd, py::arg("strict") = true);
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || e.matches(state().submit_error)) throw;
        raise_sync_from(e, "module load_state_dict failed: ");
    }
    carry_rest(rest, "module write-back failed: ");
}

// An optimizer's state (step counts, moments keyed by parameter) is one
// whole: it goes back whole. Carries: the state_dict.
void sync_optimizer(py::object local, py::object remote, py::object sent) {
    py::object torch = torch_module();
    if (torch.is_none() || !is_instance(remote, torch.attr("optim").attr("Optimizer")))
        raise_sync("optimizer write-back type mismatch");
    bool diff = !sent.is_none() && is_instance(sent, torch.attr("optim").attr("Optimizer"));
    py::object rest = plan_rest(local, remote, diff ? sent : py::object(py::none()));
    // Its state is cast to its parameters' dtype as it loads: they take the
    // run's first.
    carry_rest(rest, "optimizer write-back failed: ", true);
    try {
        py::object sd = remote.attr("state_dict")();
        local.attr("load_state_dict")(sd);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_sync_from(e, "optimizer load_state_dict failed: ");
    }
    carry_rest(rest, "optimizer write-back failed: ");
}

// `with ctx: body()` with the statement's own exit protocol: __exit__ sees
// the body's error and may swallow it.
template <class Body>
void with_context(py::object ctx, Body &&body) {
    py::object exit = ctx.attr("__exit__");
    ctx.attr("__enter__")();
    try {
        body();
    } catch (py::error_already_set &e) {
        py::object suppress;
        try {
            suppress = exit(e.type(), e.value(), e.trace() ? e.trace() : py::none());
        } catch (py::error_already_set &from_exit) {
            set_context(from_exit, e.value());
            throw;
        }
        if (truthy(suppress)) return;
        throw;
    }
    exit(py::none(), py::none(), py::none());
}

void copy_changed(const py::object &torch, py::object local, py::object remote, py::object sent) {
    py::object mask = changed_tensor_elements(torch, remote, sent);
    if (!truthy(mask.attr("any")())) return;
    with_context(torch.attr("no_grad")(), [&] { local.attr("copy_")(torch.attr("where")(mask, remote, local)); });
}

void sync_tensor(py::object local, py::object remote, py::object sent) {
    py::object torch = torch_module();
    if (torch.is_none() || !is_instance(remote, torch.attr("Tensor"))) raise_sync("tensor write-back type mismatch");
    bool on_cuda = false;
    try {
        on_cuda = truthy(local.attr("is_cuda"));
        if (!on_cuda) on_cuda = truthy(remote.attr("is_cuda"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_sync_from(e, "tensor device probe failed: ");
    }
    // A copy into device memory from a host-side result would need the
    // device here; the caller runs locally instead.
    if (on_cuda) raise_sync("tensor write-back on cuda unsupported");
    py::object ls = own(PySequence_Tuple(local.attr("shape").ptr()));
    py::object rs = own(PySequence_Tuple(remote.attr("shape").ptr()));
    if (differ(ls, rs) || differ(local.attr("dtype"), remote.attr("dtype")))
        raise_sync("tensor write-back shape/dtype mismatch");
    bool diff = false;
    if (!sent.is_none() && is_instance(sent, torch.attr("Tensor")) && !truthy(sent.attr("is_cuda"))) {
        py::object ss = own(PySequence_Tuple(sent.attr("shape").ptr()));
        diff = !differ(ss, rs) && !differ(sent.attr("dtype"), remote.attr("dtype"));
    }
    // Carries: the elements.
    py::object rest = plan_rest(local, remote, diff ? sent : py::object(py::none()));
    try {
        // no_grad: a leaf that requires grad may not be written in place otherwise.
        if (diff) {
            refuse_tensor_overwrite(torch, local, remote, sent);
            copy_changed(torch, local, remote, sent);
        } else
            with_context(torch.attr("no_grad")(), [&] { local.attr("copy_")(remote); });
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || e.matches(state().submit_error)) throw;
        raise_sync_from(e, "tensor copy_ failed: ");
    }
    carry_rest(rest, "tensor write-back failed: ");
}

// A random generator object's state: numpy's Generator and RandomState,
// random.Random (and subclasses that keep its state), torch.Generator. A
// null object when `obj` is none of them.
py::object generator_state(py::handle obj) {
    py::object sys_modules = import_module("sys").attr("modules");
    py::object npr = sys_modules.attr("get")("numpy.random");
    if (!npr.is_none()) {
        if (is_instance(obj, npr.attr("Generator"))) return obj.attr("bit_generator").attr("state");
        if (is_instance(obj, npr.attr("RandomState"))) return obj.attr("get_state")();
    }
    py::object rnd = sys_modules.attr("get")("random");
    if (!rnd.is_none() && is_instance(obj, rnd.attr("Random"))) return obj.attr("getstate")();
    py::object torch = torch_module();
    if (!torch.is_none() && is_instance(obj, torch.attr("Generator"))) return obj.attr("get_state")();
    return py::object();
}

void set_generator_state(py::handle obj, py::handle st) {
    py::object npr = import_module("sys").attr("modules").attr("get")("numpy.random");
    if (!npr.is_none() && is_instance(obj, npr.attr("Generator"))) {
        obj.attr("bit_generator").attr("state") = st;
        return;
    }
    if (!npr.is_none() && is_instance(obj, npr.attr("RandomState"))) {
        obj.attr("set_state")(st);
        return;
    }
    py::object torch = torch_module();
    if (!torch.is_none() && is_instance(obj, torch.attr("Generator"))) {
        obj.attr("set_state")(st);
        return;
    }
    obj.attr("setstate")(st);
}

// Two states of one kind of generator hold the same numbers to come. The
// states hold arrays and tensors, which refuse a plain comparison and whose
// pickled forms differ between equal copies.
bool same_state(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    if (!py::type::of(a).is(py::type::of(b))) return false;
    if (PyTuple_Check(a.ptr()) || PyList_Check(a.ptr())) {
        py::sequence x = py::reinterpret_borrow<py::sequence>(a), y = py::reinterpret_borrow<py::sequence>(b);
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!same_state(x[i], y[i])) return false;
        return true;
    }
    if (PyDict_Check(a.ptr())) {
        py::dict x = py::reinterpret_borrow<py::dict>(a), y = py::reinterpret_borrow<py::dict>(b);
        if (x.size() != y.size()) return false;
        for (auto item : x)
            if (!y.contains(item.first) || !same_state(item.second, y[item.first])) return false;
        return true;
    }
    py::object np = numpy_module();
    if (!np.is_none() && is_instance(a, np.attr("ndarray")))
        return truthy(np.attr("array_equal")(a, b)) && py::reinterpret_borrow<py::object>(a).attr("dtype").equal(
                                                          py::reinterpret_borrow<py::object>(b).attr("dtype"));
    py::object torch = torch_module();
    if (!torch.is_none() && is_instance(a, torch.attr("Tensor"))) return truthy(torch.attr("equal")(a, b));
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The caller's generator takes the state the call left it in. A generator
// drawn from here meanwhile cannot also have the call's draws: refused.
void sync_generator(py::object local, py::object remote, py::object sent) {
    py::object mine, theirs;
    try {
        mine = generator_state(local);
        theirs = generator_state(remote);
        if (!mine || !theirs || !py::type::of(local).is(py::type::of(remote)))
            raise_sync("generator write-back type mismatch");
        if (!sent.is_none()) {
            py::object before = generator_state(sent);
            if (!before) raise_sync("generator write-back type mismatch");
            if (same_state(before, theirs)) return;
            // Not a fault of the function: the call runs here this time.
            if (!same_state(before, mine)) {
                PyErr_SetString(state().submit_error.ptr(), "the generator was drawn from here during the remote run");
                throw py::error_already_set();
            }
        }
        set_generator_state(local, theirs);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e) || e.matches(state().state_sync_error) || e.matches(state().submit_error)) throw;
        raise_sync_from(e, "generator write-back failed: ");
    }
}

py::object instance_namespace(py::handle obj) {
    py::object d = own_attributes(obj);
    if (!PyDict_CheckExact(d.ptr())) return py::object();
    return d;
}

// An instance whose whole state is its __dict__, as the pickler takes it:
// classes written in Python only, without slots or a pickling of their own.
bool plain_instance(py::handle obj) {
    py::handle base = py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    py::object cls = py::type::of(obj);
    for (const char *name : {"__reduce_ex__", "__reduce__", "__getstate__"}) {
        py::object mine = attr_or(cls, name, py::none()), plain = attr_or(base, name, py::none());
        if (!mine.is(plain)) return false;
    }
    if (py::hasattr(cls, "__setstate__")) return false;
    for (py::handle c : py::tuple(cls.attr("__mro__"))) {
        if (c.is(base)) continue;
        if (!(reinterpret_cast<PyTypeObject *>(c.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
        if (py::reinterpret_borrow<py::object>(c).attr("__dict__").contains("__slots__")) return false;
    }
    return static_cast<bool>(instance_namespace(obj));
}

// Equal values, arrays and tensors by their elements; values that cannot
// be compared count as different.
bool same_value(py::handle a, py::handle b) {
    try {
        return same_state(a, b);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// An instance of the caller's takes what the call changed in its
// attributes: mutable ones in place through their own write-back, others
// rebound; one that changed and can take neither refuses before anything is
// touched.
void sync_instance(py::object local, py::object remote, py::object sent) {
    py::object ld = instance_namespace(local), rd = instance_namespace(remote);
    py::object sd = sent.is_none() ? py::object() : instance_namespace(sent);
    if (!plain_instance(local) || !ld || !rd || !py::type::of(local).attr("__qualname__").equal(py::type::of(remote).attr("__qualname__")))
        raise_sync("instance write-back type mismatch");
    struct Action {
        py::object key, value, fn, before;
        bool remove;
    };
    std::vector<Action> actions;
    py::dict l = py::reinterpret_borrow<py::dict>(ld), r = py::reinterpret_borrow<py::dict>(rd);
    py::object diff_set = py::reinterpret_borrow<py::object>(diff_capable());
    for (auto item : r) {
        py::object k = py::reinterpret_borrow<py::object>(item.first), rv = py::reinterpret_borrow<py::object>(item.second);
        py::object sv = (sd && sd.contains(k)) ? py::object(sd[k]) : py::object();
        if (sv && same_value(sv, rv)) continue;
        if (l.contains(k)) {
            py::object lv = l[k];
            py::object fn = outer_sync_fn(lv);
            if (!fn.is_none()) {
                actions.push_back({k, rv, fn, sv ? sv : py::none(), false});
                continue;
            }
        }
        if (!truthy(state().mod.get("_is_immutable_atom")(rv)) && l.contains(k) && !(sv && same_value(sv, l[k])))
            raise_sync("instance write-back: an attribute changed here and remotely");
        actions.push_back({k, rv, py::none(), py::none(), false});
    }
    if (sd)
        for (auto item : py::reinterpret_borrow<py::dict>(sd))
            if (!r.contains(item.first)) actions.push_back({py::reinterpret_borrow<py::object>(item.first), py::none(), py::none(), py::none(), true});
    for (Action &a : actions) {
        if (a.remove) {
            l.attr("pop")(a.key, py::none());
        } else if (!a.fn.is_none()) {
            if (!a.before.is_none() && diff_set.contains(a.fn))
                call_guarded_with(a.fn, l[a.key], a.value, a.before);
            else
                call_guarded_with(a.fn, l[a.key], a.value);
        } else {
            l[a.key] = a.value;
        }
    }
}

// A tuple cannot change, but the objects it holds can: each changed item
// takes its change through its own write-back; an item with none, or a
// tuple of another length, refuses before anything is touched.
void sync_tuple(py::object local, py::object remote, py::object sent) {
    if (!PyTuple_Check(remote.ptr()) || py::len(remote) != py::len(local) ||
        (!sent.is_none() && (!PyTuple_Check(sent.ptr()) || py::len(sent) != py::len(local))))
        raise_sync("tuple write-back shape mismatch");
    py::tuple l = py::reinterpret_borrow<py::tuple>(local), r = py::reinterpret_borrow<py::tuple>(remote);
    py::object diff_set = py::reinterpret_borrow<py::object>(diff_capable());
    std::vector<std::pair<size_t, py::object>> steps;
    for (size_t i = 0; i < l.size(); ++i) {
        py::object before = sent.is_none() ? py::object() : py::object(py::reinterpret_borrow<py::tuple>(sent)[i]);
        if (before && same_value(before, r[i])) continue;
        if (!before && same_value(l[i], r[i])) continue;
        py::object fn = outer_sync_fn(l[i]);
        if (fn.is_none()) raise_sync("tuple write-back: an item without a write-back changed");
        steps.emplace_back(i, fn);
    }
    for (auto &step : steps) {
        size_t i = step.first;
        if (!sent.is_none() && diff_set.contains(step.second))
            call_guarded_with(step.second, l[i], r[i], py::reinterpret_borrow<py::tuple>(sent)[i]);
        else
            call_guarded_with(step.second, l[i], r[i]);
    }
}

}  // namespace

namespace {

// A value of an exact built-in kind that compares by value: None, a bool,
// int, float, str or bytes.
bool plain_value(PyObject *v) {
    PyTypeObject *tp = Py_TYPE(v);
    return v == Py_None || tp == &PyBool_Type || tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyUnicode_Type ||
           tp == &PyBytes_Type;
}

// An exact dict (or OrderedDict), list or tuple that holds plain values
// alone, or an empty set; read without running Python.
bool plain_container(PyObject *v) {
    PyTypeObject *tp = Py_TYPE(v);
    if (tp == &PyDict_Type || PyODict_CheckExact(v)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &value))
            if (!plain_value(key) || !plain_value(value)) return false;
        return true;
    }
    if (tp == &PyList_Type || tp == &PyTuple_Type) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        PyObject **items = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!plain_value(items[i])) return false;
        return true;
    }
    // A set's items are read through its iterator; an empty one is plain.
    if (tp == &PySet_Type || tp == &PyFrozenSet_Type) return PySet_GET_SIZE(v) == 0;
    return false;
}

// Whether the class of `o` pickles its instances through a reduction of its
// own (__reduce_ex__ or __reduce__ other than object's).
bool own_reduction(py::handle o) {
    static PyObject *names[2] = {PyUnicode_InternFromString("__reduce_ex__"), PyUnicode_InternFromString("__reduce__")};
    static PyObject *plain[2] = {PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), names[0]),
                                 PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), names[1])};
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(o.ptr()));
    for (int i = 0; i < 2; ++i) {
        PyObject *mine = PyObject_GetAttr(cls, names[i]);
        if (!mine) throw py::error_already_set();
        bool own = mine != plain[i];
        Py_DECREF(mine);
        if (own) return true;
    }
    return false;
}

}  // namespace

// How a caller object outside the arguments takes the remote run's change:
// an argument's write-back where it has one, a generator's state, or an
// instance's attributes one by one. None where no write-back is exact.
py::object outer_sync_fn(py::handle obj) {
    py::object fn = state().mod.get("_roundtrippable")(obj);
    if (!fn.is_none()) return fn;
    if (generator_state(obj)) return state().mod.get("_sync_generator");
    if (PyTuple_CheckExact(obj.ptr())) return state().mod.get("_sync_tuple");
    if (is_instance(obj, builtin_type(&PyType_Type)) || PyModule_Check(obj.ptr()) || PyCallable_Check(obj.ptr()))
        return py::none();
    if (plain_instance(obj)) return state().mod.get("_sync_instance");
    return py::none();
}

namespace {

// What is known of a class for dict_state_instance: (its version tag when
// judged, the verdict). A type keeps its tag until it or a base is changed
// (a method set on it, say), and no two types ever share one, so an entry
// whose tag still matches is about this very class as it is now.
struct ClassVerdict {
    unsigned int tag;
    bool ok;
};

std::unordered_map<PyTypeObject *, ClassVerdict> &class_verdicts() {
    static auto *verdicts = new std::unordered_map<PyTypeObject *, ClassVerdict>();
    return *verdicts;
}

// The class's part of the rule: classes written in Python on top of object
// alone, without slots, callables aside, whose pickling is the standard one
// of object (a __getstate__ and a __setstate__ of their own are allowed:
// what they do is read on each instance and where the copy is made).
bool judge_dict_state_class(PyTypeObject *tp) {
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || tp->tp_dictoffset == 0 || tp->tp_call) return false;
    py::handle cls(reinterpret_cast<PyObject *>(tp));
    py::handle base(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    for (py::handle c : py::reinterpret_borrow<py::tuple>(tp->tp_mro)) {
        if (c.is(base)) continue;
        if (!(reinterpret_cast<PyTypeObject *>(c.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
        PyObject *own = reinterpret_cast<PyTypeObject *>(c.ptr())->tp_dict;
        if (!own || PyDict_GetItemString(own, "__slots__")) return false;
    }
    for (const char *name : {"__reduce_ex__", "__reduce__"}) {
        py::object mine = attr_or(cls, name, py::none()), plain = attr_or(base, name, py::none());
        if (!mine.is(plain)) return false;
    }
    for (const char *name : {"__getnewargs_ex__", "__getnewargs__"})
        if (py::hasattr(cls, name)) return false;
    return true;
}

bool dict_state_class(PyTypeObject *tp) {
    auto &cache = class_verdicts();
    auto tagged = [tp] { return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag != 0; };
    if (tagged()) {
        auto hit = cache.find(tp);
        if (hit != cache.end() && hit->second.tag == tp->tp_version_tag) return hit->second.ok;
    }
    bool ok = judge_dict_state_class(tp);
    // The lookups above give the class a tag when it can have one.
    if (tagged()) {
        if (cache.size() > 4096) cache.clear();
        cache[tp] = {tp->tp_version_tag, ok};
    }
    return ok;
}

py::handle copyreg_newobj() {
    static PyObject *fn = py::object(import_module("copyreg").attr("__newobj__")).release().ptr();
    return fn;
}

}  // namespace

// An instance whose pickled state is its own __dict__: the class pickles
// the standard way, and its __reduce_ex__ gives the copyreg reconstruction
// of this very class with a dict holding each attribute of the instance as
// that very value. More keys than the instance has are allowed only to a
// class with a __setstate__ of its own (a version tag it pops again, say);
// that the copy then has the instance's attributes exactly is checked where
// the call runs, on the copy, before the run. Such an instance (one whose
// class has a __getstate__ or __setstate__ of its own, such as a
// scikit-learn estimator's) is written back attribute by attribute by the
// travelled restore, as the objects deeper in what travels are.
bool dict_state_instance(py::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (!dict_state_class(tp)) return false;
    // A plain instance (no pickling hook of its own) is not one of these:
    // as an argument it keeps the call here, as it always has.
    if (plain_instance(obj)) return false;
    if (!state().mod.get("_roundtrippable")(obj).is_none() || generator_state(obj)) return false;
    py::object ns = instance_namespace(obj);
    if (!ns) return false;
    py::dict d = py::reinterpret_borrow<py::dict>(ns);
    bool ok = false;
    guard_ordinary([&] {
        py::object rv = obj.attr("__reduce_ex__")(5);
        if (!PyTuple_CheckExact(rv.ptr())) return;
        py::tuple t = py::reinterpret_borrow<py::tuple>(rv);
        if (t.size() < 2 || t.size() > 5 || PyTuple_GET_ITEM(rv.ptr(), 0) != copyreg_newobj().ptr()) return;
        PyObject *args = PyTuple_GET_ITEM(rv.ptr(), 1);
        if (!PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 1 ||
            PyTuple_GET_ITEM(args, 0) != reinterpret_cast<PyObject *>(tp))
            return;
        for (Py_ssize_t i = 3; i < PyTuple_GET_SIZE(rv.ptr()); ++i)
            if (PyTuple_GET_ITEM(rv.ptr(), i) != Py_None) return;
        py::object st = t.size() > 2 ? py::object(t[2]) : py::object(py::none());
        if (st.is_none()) {
            ok = d.size() == 0;
            return;
        }
        if (!PyDict_CheckExact(st.ptr())) return;
        PyObject *state_dict = st.ptr();
        for (auto item : d) {
            PyObject *v = PyDict_GetItemWithError(state_dict, item.first.ptr());  // borrowed
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return;
            }
            if (v != item.second.ptr()) return;
        }
        if (PyDict_GET_SIZE(state_dict) != static_cast<Py_ssize_t>(d.size()) &&
            !py::hasattr(py::handle(reinterpret_cast<PyObject *>(tp)), "__setstate__"))
            return;
        ok = true;
    });
    return ok;
}

py::set &diff_capable() {
    static py::set *fns = new py::set();
    return *fns;
}

py::set &carries_attributes() {
    static py::set *fns = new py::set();
    return *fns;
}

namespace {

py::object &frame_namespace() {
    static py::object *ns = new py::object();
    return *ns;
}

struct FrameClass {
    PyObject *pandas = nullptr;  // the module it was found in (compared only)
    py::object cls;
    bool fixed = false;
};

}  // namespace

// pandas' NDFrame class when pandas is loaded and its frames are written
// back whole (frames.py), else None. Found once for a pandas whose answer
// cannot change (copy-on-write always on); asked at each call of one where
// it is an option. Nothing but a module-table lookup without pandas.
py::object frame_class() {
    PyObject *pd = PyDict_GetItemString(PyImport_GetModuleDict(), "pandas");  // borrowed
    if (!pd) return py::none();
    static FrameClass *kept = new FrameClass();
    if (kept->fixed && kept->pandas == pd) return kept->cls;
    py::object ns = frame_namespace();
    if (!ns) return py::none();
    auto found = unpack_exact(ns["_frame_class"](), 2);
    if (truthy(found[1])) {
        kept->pandas = pd;
        kept->cls = found[0];
        kept->fixed = true;
    }
    return found[0];
}

void add_writeback_functions(py::module_ &m) {
    {
        // The frame copier is Python: it works through pandas' own means.
        py::dict into;
        into["__name__"] = m.attr("__name__");
        into["__builtins__"] = import_module("builtins");
        into["_StateSyncError"] = state().state_sync_error;
        into["_SubmitError"] = state().submit_error;
        py::dict ns = exec_python_private(m, embedded::overflow_analysis_frames, into);
        frame_namespace() = ns;
        m.attr("_sync_frame") = ns["_sync_frame"];
        m.attr("_frame_held") = ns["_frame_held"];
        m.attr("_frame_sets_kept") = ns["_frame_sets_kept"];
        diff_capable().add(m.attr("_sync_frame"));
        carries_attributes().add(m.attr("_sync_frame"));
    }
    auto def = [&](const char *name, void (*fn)(py::object, py::object, py::object)) {
        m.def(name, fn, py::arg("local"), py::arg("remote"), py::arg("sent") = py::none());
        diff_capable().add(m.attr(name));
    };
    def("_sync_bytearray", &sync_bytearray);
    def("_sync_ndarray", &sync_ndarray);
    def("_sync_list", &sync_list);
    def("_sync_dict", &sync_dict);
    def("_sync_set", &sync_set);
    def("_sync_module", &sync_module);
    def("_sync_optimizer", &sync_optimizer);
    def("_sync_tensor", &sync_tensor);
    def("_sync_generator", &sync_generator);
    def("_sync_instance", &sync_instance);
    def("_sync_tuple", &sync_tuple);
    for (const char *name : {"_sync_module", "_sync_optimizer", "_sync_tensor"}) carries_attributes().add(m.attr(name));
    m.def("_outer_sync", [](py::object obj) { return outer_sync_fn(obj); }, py::arg("obj"));
    // The items of the instance dictionary of each object that pickles
    // through a reduction of its class's own (a library's own saving, which
    // makes the object and all it holds anew where it loads), that a
    // write-back compares as values of their own: not None, a bool, int,
    // float, str or bytes, nor a dict, list or tuple of those alone, nor an
    // empty set; the names in `skip` left out. From `obj`, and with
    // `below`, through the table of that name of each object, and of theirs,
    // each once (a torch module's submodules, as its named_modules() walks
    // them); what such an object holds is made anew with it. Most of a
    // module's attributes are its empty hook tables and its sizes: a
    // model's hundreds of submodules are passed over without running Python.
    m.def(
        "_remade_items",
        [](py::handle obj, py::object below, py::frozenset skip) {
            py::list out;
            std::vector<std::pair<py::object, bool>> todo{{py::reinterpret_borrow<py::object>(obj), false}};
            std::unordered_set<PyObject *> seen;
            while (!todo.empty()) {
                py::object o = std::move(todo.back().first);
                bool remade = todo.back().second || own_reduction(o);
                todo.pop_back();
                if (!seen.insert(o.ptr()).second) continue;
                py::object d = own_attributes(o);
                if (!d || !PyDict_Check(d.ptr())) continue;
                PyObject *key, *value;
                Py_ssize_t pos = 0;
                while (remade && PyDict_Next(d.ptr(), &pos, &key, &value)) {
                    if (plain_value(value) || plain_container(value)) continue;
                    int skipped = PySet_Contains(skip.ptr(), key);
                    if (skipped < 0) throw py::error_already_set();
                    if (!skipped) out.append(py::make_tuple(py::handle(key), py::handle(value)));
                }
                if (below.is_none()) continue;
                PyObject *table = PyDict_GetItemWithError(d.ptr(), below.ptr());
                if (!table) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    continue;
                }
                if (!PyDict_Check(table)) continue;
                pos = 0;
                while (PyDict_Next(table, &pos, &key, &value))
                    if (value != Py_None) todo.emplace_back(py::reinterpret_borrow<py::object>(value), remade);
            }
            return out;
        },
        py::arg("obj"), py::arg("below"), py::arg("skip"));
}

}  // namespace kestrin::overflow::analysis
