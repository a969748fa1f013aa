// Write-back of the state a remote run changed into the caller's objects.
//
// All or nothing: every object about to change is deep-copied first, and if
// a copy cannot be made nothing is applied. When any step fails, every step
// applied so far, and the failing one (which may have changed its object
// half-way), is restored from its copy in reverse order before the same
// error is raised again, so a local re-run starts from the caller's own
// state.
//
// Copying and writing back run the objects' own code (__deepcopy__, item and
// attribute assignment), so each such call is a guarded one.
//
// With `sent` (id of each object written back -> its copy taken when the
// call went out) a step carries over only what the remote run changed, and
// its undo puts back only that; such a step needs no copy of its own.
//
// Before anything is applied, every object about to be written (an argument,
// an attribute of one, an outer object the call reached) is compared with its
// state when the call went out: a change made here meanwhile (by a thread the
// program runs beside the call, which no mark holds back) would be
// overwritten, so the remote result is refused and the call runs here. The
// same holds when an object that went out to be written back no longer gets
// a step (its attribute was rebound, or it has grown out of what the
// write-back functions take): its remote change would be dropped.
#include "common/digest.hpp"
#include "monitor/dispatch_core.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

namespace kestrin::overflow {

namespace {

struct Step {
    py::object local, remote, fn, sent;
};

// An object's pickled form, seen without keeping it: the digest of the
// stream, and the out-of-band buffers (an array's data, compared in place).
struct Pickled {
    std::array<unsigned char, 32> digest{};
    py::list buffers;
};

Pickled pickled_state(py::handle obj) {
    auto sha = std::make_shared<digest::Sha256>();
    Pickled out;
    py::list buffers = out.buffers;
    py::cpp_function write([sha](py::handle data) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
        sha->update(view.buf, static_cast<size_t>(view.len));
        Py_ssize_t n = view.len;
        PyBuffer_Release(&view);
        return n;
    });
    py::cpp_function keep([buffers](py::handle buffer) mutable {
        buffers.append(buffer);
        return false;
    });
    py::object file = import_module("types").attr("SimpleNamespace")(py::arg("write") = write);
    py::object pickler = import_module("cloudpickle").attr("CloudPickler")(file, py::arg("protocol") = 5,
                                                                          py::arg("buffer_callback") = keep);
    call_guarded_with(pickler.attr("dump"), obj);
    out.digest = sha->digest();
    return out;
}

bool same_bytes(py::handle a, py::handle b) {
    Py_buffer va, vb;
    if (PyObject_GetBuffer(a.ptr(), &va, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return false;
    }
    if (PyObject_GetBuffer(b.ptr(), &vb, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        PyBuffer_Release(&va);
        return false;
    }
    bool same = va.len == vb.len;
    if (same && va.len) {
        Py_BEGIN_ALLOW_THREADS same = std::memcmp(va.buf, vb.buf, static_cast<size_t>(va.len)) == 0;
        Py_END_ALLOW_THREADS
    }
    PyBuffer_Release(&va);
    PyBuffer_Release(&vb);
    return same;
}

// Whether `now` holds the state `then` was given when the call went out. One
// that cannot be pickled cannot be told apart: it counts as changed.
bool unchanged_since(py::handle now, py::handle then) {
    Pickled a, b;
    if (!guard_ordinary([&] {
            a = pickled_state(now);
            b = pickled_state(then);
        }))
        return false;
    if (a.digest != b.digest || py::len(a.buffers) != py::len(b.buffers)) return false;
    for (size_t i = 0; i < py::len(a.buffers); ++i)
        if (!same_bytes(a.buffers[i], b.buffers[i])) return false;
    return true;
}

[[noreturn]] void refuse_changed_here() {
    PyErr_SetString(state().submit_error.ptr(),
                    "an object the call writes back was changed here while the call was out");
    throw py::error_already_set();
}

void apply_writeback(py::object self, py::object args, py::object kwargs, py::object post_args,
                     py::object post_kwargs, py::object sent, py::object outer) {
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs");
    require_exact(post_args, &PyTuple_Type, "post_args");
    require_exact(post_kwargs, &PyDict_Type, "post_kwargs");
    require_exact(sent, &PyDict_Type, "sent", true);
    py::object builtin_id = import_module("builtins").attr("id");
    // The copy sent for `local`, when one was taken and its function can use it.
    auto sent_for = [&](py::handle local, const py::object &fn) -> py::object {
        if (sent.is_none() || !analysis::diff_capable().contains(fn)) return py::object();
        py::object key = builtin_id(local);
        if (!sent.contains(key)) return py::object();
        return sent[key];
    };
    const ModuleRef &mod = state().mod;
    py::object roundtrippable = mod.get("_roundtrippable");
    py::object attr_syncs = mod.get("_object_attr_syncs");

    std::vector<Step> plan;
    auto add = [&](py::handle local, py::handle remote) {
        py::object fn = roundtrippable(local);
        if (!fn.is_none())
            plan.push_back({py::reinterpret_borrow<py::object>(local), py::reinterpret_borrow<py::object>(remote), fn,
                            sent_for(local, fn)});
        py::object syncs = attr_syncs(local);
        if (!py::bool_(syncs)) return;
        PyObject *ns = PyObject_GetAttrString(remote.ptr(), "__dict__");
        if (!ns) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        py::object remote_ns = py::reinterpret_steal<py::object>(ns);
        if (!PyDict_Check(remote_ns.ptr())) return;
        for (auto item : py::reinterpret_borrow<py::dict>(syncs)) {
            if (!remote_ns.contains(item.first)) continue;
            py::object value = local.attr(item.first), afn = py::reinterpret_borrow<py::object>(item.second);
            plan.push_back({value, remote_ns[item.first], afn, sent_for(value, afn)});
        }
    };

    py::tuple a = py::reinterpret_borrow<py::tuple>(args), pa = py::reinterpret_borrow<py::tuple>(post_args);
    size_t n = std::min(py::len(a), py::len(pa));
    for (size_t i = 0; i < n; ++i) add(a[i], pa[i]);
    py::dict pk = py::reinterpret_borrow<py::dict>(post_kwargs);
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs))
        if (pk.contains(item.first)) add(item.second, pk[item.first]);

    // The caller's objects outside the arguments that the remote run
    // changed: (local, as sent, as left). Each takes the change as an
    // argument would, or the whole result is refused here, before anything
    // is applied.
    if (!outer.is_none()) {
        for (py::handle entry : outer) {
            auto parts = unpack_exact(entry, 3);
            py::object fn = analysis::outer_sync_fn(parts[0]);
            if (fn.is_none()) {
                py::object what = py::str(py::type::of(parts[0]).attr("__name__"));
                py::object error = state().state_sync_error(py::str("a change the call made to a {} it reaches cannot be written back").format(what));
                PyErr_SetObject(state().state_sync_error.ptr(), error.ptr());
                throw py::error_already_set();
            }
            bool diff = !parts[1].is_none() && analysis::diff_capable().contains(fn);
            plan.push_back({parts[0], parts[2], fn, diff ? parts[1] : py::object()});
        }
    }

    // Nothing is written over a change made here while the call was out,
    // and nothing that went out to come back is left out.
    size_t argument_steps = plan.size() - (outer.is_none() ? 0 : py::len(outer));
    if (!sent.is_none()) {
        py::dict copies = py::reinterpret_borrow<py::dict>(sent);
        for (size_t i = 0; i < argument_steps; ++i)
            if (!copies.contains(builtin_id(plan[i].local))) refuse_changed_here();
        for (auto item : copies) {
            bool found = false;
            for (size_t i = 0; i < argument_steps && !found; ++i) found = builtin_id(plan[i].local).equal(item.first);
            if (!found) refuse_changed_here();
        }
        std::unordered_set<PyObject *> compared;
        for (size_t i = 0; i < argument_steps; ++i) {
            if (!compared.insert(plan[i].local.ptr()).second) continue;
            if (!unchanged_since(plan[i].local, copies[builtin_id(plan[i].local)])) refuse_changed_here();
        }
    }
    if (!outer.is_none()) {
        size_t i = argument_steps;
        for (py::handle entry : outer) {
            auto parts = unpack_exact(entry, 3);
            if (!parts[1].is_none() && !unchanged_since(plan[i].local, parts[1])) refuse_changed_here();
            ++i;
        }
    }

    py::object deepcopy = import_module("copy").attr("deepcopy");
    std::vector<py::object> snapshots;
    snapshots.reserve(plan.size());
    for (const Step &step : plan) {
        if (step.sent) {
            snapshots.push_back(py::none());  // undone by the diff in reverse
            continue;
        }
        // A step that could not be undone is not started at all.
        snapshots.push_back(core::writeback_snapshot(deepcopy, step.local));
    }

    std::vector<size_t> applied;
    for (size_t i = 0; i < plan.size(); ++i) {
        try {
            if (plan[i].sent)
                call_guarded_with(plan[i].fn, plan[i].local, plan[i].remote, plan[i].sent);
            else
                call_guarded_with(plan[i].fn, plan[i].local, plan[i].remote);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            auto undo = [&](size_t j) {
                guard_ordinary([&] {
                    if (plan[j].sent)
                        call_guarded_with(plan[j].fn, plan[j].local, plan[j].sent, plan[j].remote);
                    else
                        call_guarded_with(plan[j].fn, plan[j].local, snapshots[j]);
                });
            };
            // A diff step refuses before it touches anything; undoing it
            // would apply the reverse of a change that never happened.
            if (!plan[i].sent) undo(i);
            for (auto it = applied.rbegin(); it != applied.rend(); ++it) undo(*it);
            throw;
        }
        applied.push_back(i);
    }
}

}  // namespace

namespace core {

py::object writeback_snapshot(py::handle deepcopy, py::handle value) {
    try {
        return call_guarded_with(deepcopy, value);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        py::object error = state().state_sync_error(py::str("write-back snapshot failed: ") + py::str(e.value()));
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(state().state_sync_error.ptr(), error.ptr());
        throw py::error_already_set();
    }
}

void add_writeback_methods(py::dict &ns) {
    def_method(ns, "_apply_writeback", &apply_writeback, py::arg("self"), py::arg("args"), py::arg("kwargs"), py::arg("post_args"),
               py::arg("post_kwargs"), py::arg("sent") = py::none(), py::arg("outer") = py::none());
}

}  // namespace core

}  // namespace kestrin::overflow
