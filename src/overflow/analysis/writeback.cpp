// In-place write-back: make the caller's object equal to its post-call copy
// while it stays the same object, so every reference the caller holds sees
// the new content. Every refusal is a _StateSyncError raised before `local`
// is touched; the monitor relies on that to undo completed steps by calling
// the same function again with a deep copy of the original.
#include "analysis/late.hpp"

namespace kestrin::overflow::analysis {

namespace {

py::handle builtin_type(PyTypeObject *t) { return py::handle(reinterpret_cast<PyObject *>(t)); }

void replace_whole_slice(py::handle local, py::handle remote) {
    if (PySequence_SetSlice(local.ptr(), 0, PY_SSIZE_T_MAX, remote.ptr()) < 0) throw py::error_already_set();
}

void sync_bytearray(py::object local, py::object remote) {
    if (!is_instance(remote, builtin_type(&PyByteArray_Type)) && !is_instance(remote, builtin_type(&PyBytes_Type)))
        raise_sync("bytearray write-back type mismatch");
    replace_whole_slice(local, remote);
}

void sync_list(py::object local, py::object remote) {
    if (!is_instance(remote, builtin_type(&PyList_Type))) raise_sync("list write-back type mismatch");
    replace_whole_slice(local, remote);
}

void sync_dict(py::object local, py::object remote) {
    if (!is_instance(remote, builtin_type(&PyDict_Type))) raise_sync("dict write-back type mismatch");
    local.attr("clear")();
    local.attr("update")(remote);
}

void sync_set(py::object local, py::object remote) {
    if (!is_instance(remote, builtin_type(&PySet_Type)) && !is_instance(remote, builtin_type(&PyFrozenSet_Type)))
        raise_sync("set write-back type mismatch");
    local.attr("clear")();
    local.attr("update")(remote);
}

bool differ(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void sync_ndarray(py::object local, py::object remote) {
    py::object np = numpy_module();
    if (np.is_none() || !is_instance(remote, np.attr("ndarray"))) raise_sync("ndarray write-back type mismatch");
    // Broadcasting or casting would silently change what the caller holds.
    if (differ(local.attr("shape"), remote.attr("shape")) || differ(local.attr("dtype"), remote.attr("dtype")))
        raise_sync("ndarray write-back shape/dtype mismatch");
    if (!truthy(local.attr("flags").attr("writeable"))) raise_sync("ndarray not writeable");
    np.attr("copyto")(local, remote);
}

void sync_module(py::object local, py::object remote) {
    py::object torch = torch_module();
    if (torch.is_none() || !is_instance(remote, torch.attr("nn").attr("Module")))
        raise_sync("module write-back type mismatch");
    try {
        py::object sd = remote.attr("state_dict")();
        local.attr("load_state_dict")(sd, py::arg("strict") = true);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_sync_from(e, "module load_state_dict failed: ");
    }
}

void sync_optimizer(py::object local, py::object remote) {
    py::object torch = torch_module();
    if (torch.is_none() || !is_instance(remote, torch.attr("optim").attr("Optimizer")))
        raise_sync("optimizer write-back type mismatch");
    try {
        py::object sd = remote.attr("state_dict")();
        local.attr("load_state_dict")(sd);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_sync_from(e, "optimizer load_state_dict failed: ");
    }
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

void sync_tensor(py::object local, py::object remote) {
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
    try {
        // no_grad: a leaf that requires grad may not be written in place otherwise.
        with_context(torch.attr("no_grad")(), [&] { local.attr("copy_")(remote); });
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        raise_sync_from(e, "tensor copy_ failed: ");
    }
}

}  // namespace

void add_writeback_functions(py::module_ &m) {
    m.def("_sync_bytearray", &sync_bytearray, py::arg("local"), py::arg("remote"));
    m.def("_sync_ndarray", &sync_ndarray, py::arg("local"), py::arg("remote"));
    m.def("_sync_list", &sync_list, py::arg("local"), py::arg("remote"));
    m.def("_sync_dict", &sync_dict, py::arg("local"), py::arg("remote"));
    m.def("_sync_set", &sync_set, py::arg("local"), py::arg("remote"));
    m.def("_sync_module", &sync_module, py::arg("local"), py::arg("remote"));
    m.def("_sync_optimizer", &sync_optimizer, py::arg("local"), py::arg("remote"));
    m.def("_sync_tensor", &sync_tensor, py::arg("local"), py::arg("remote"));
}

}  // namespace kestrin::overflow::analysis
