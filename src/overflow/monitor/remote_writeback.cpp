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
// Each step compares the object with that copy: where the caller changed
// (from a thread beside the call, which no mark holds back) what the run
// changed too, it refuses the result before anything is applied (see
// analysis/writeback.cpp). An object that went out to be written back and
// no longer gets a step (its attribute was rebound meanwhile, or it has
// grown past what the write-back functions take) would lose the run's
// change: the result is refused and the call runs here.
#include "monitor/dispatch_core.hpp"

#include <vector>

namespace kestrin::overflow {

namespace {

struct Step {
    py::object local, remote, fn, sent;
};

[[noreturn]] void refuse_unplanned() {
    PyErr_SetString(state().submit_error.ptr(),
                    "an object sent to be written back no longer takes the call's change");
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
    py::set unchanged;  // compared arguments the run left as they went
    // An object the caller reaches by two ways (one list passed twice, an
    // attribute two arguments share) is one object where the call ran too:
    // the pair takes the run's change once. A second step would apply a
    // diff again (a list grown twice).
    py::set stepped;
    auto push = [&](py::object local, py::object remote, py::object fn, py::object from) {
        py::object key = py::make_tuple(builtin_id(local), builtin_id(remote));
        if (stepped.contains(key)) return;
        stepped.add(key);
        plan.push_back({std::move(local), std::move(remote), std::move(fn), std::move(from)});
    };
    auto add = [&](py::handle local, py::handle remote) {
        py::object key = builtin_id(local);
        if (!sent.is_none() && sent.contains(key) && core::compared_on_return(local)) {
            py::object before = sent[key];
            if (core::same_pickled(before, remote)) {
                unchanged.add(key);
                return;
            }
            // Changed there: it has no write-back, so the result is refused
            // before anything is applied.
            py::object what = py::str(py::type::of(local).attr("__name__"));
            py::object error = state().state_sync_error(
                py::str("a change the call made to its {} argument cannot be written back").format(what));
            PyErr_SetObject(state().state_sync_error.ptr(), error.ptr());
            throw py::error_already_set();
        }
        py::object fn = roundtrippable(local);
        if (!fn.is_none()) {
            push(py::reinterpret_borrow<py::object>(local), py::reinterpret_borrow<py::object>(remote), fn,
                 sent_for(local, fn));
            if (analysis::carries_attributes().contains(fn)) return;
        }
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
            push(value, remote_ns[item.first], afn, sent_for(value, afn));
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
    size_t argument_steps = plan.size();
    if (!outer.is_none()) {
        for (py::handle entry : outer) {
            auto parts = unpack_exact(entry, 3);
            // A place the call bound to another object is bound here too.
            py::object fn = py::isinstance(parts[0], mod.get("_OuterPlace")) ? mod.get("_outer_rebind")
                                                                             : analysis::outer_sync_fn(parts[0]);
            if (fn.is_none()) {
                py::object what = py::str(py::type::of(parts[0]).attr("__name__"));
                py::object error = state().state_sync_error(py::str("a change the call made to a {} it reaches cannot be written back").format(what));
                PyErr_SetObject(state().state_sync_error.ptr(), error.ptr());
                throw py::error_already_set();
            }
            bool diff = !parts[1].is_none() && analysis::diff_capable().contains(fn);
            push(parts[0], parts[2], fn, diff ? parts[1] : py::object());
        }
    }

    // Every object that went out to be written back has its step.
    if (!sent.is_none()) {
        py::set planned;
        for (size_t i = 0; i < argument_steps; ++i) planned.add(builtin_id(plan[i].local));
        for (auto key : unchanged) planned.add(key);
        for (auto item : py::reinterpret_borrow<py::dict>(sent))
            if (!planned.contains(item.first)) refuse_unplanned();
    }

    py::object deepcopy = core::snapshot_copier();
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

// A torch object's deep copy lacks its parameters' gradients; with torch
// loaded, the copy takes them.
py::object snapshot_copier() {
    if (!state().mod.get("_torch")().is_none()) return state().mod.get("_whole_snapshot");
    return import_module("copy").attr("deepcopy");
}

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
