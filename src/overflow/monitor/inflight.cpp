// Objects that wrapped calls are using.
//
// An offloaded call works on a copy of its arguments; what the remote run
// changed is written back when it returns. A wrapped call on another thread
// that used one of those objects meanwhile would read a state the remote run
// has already moved past, and its own change could be overwritten by the
// write-back (an element both changed can only take one of the two values).
// Without overflow() such calls run here, one after the other or side by
// side on the same objects, and every change lands. So an offloaded call
// marks its objects exclusively from the copy it sends to its write-back,
// and a call run here marks them shared; either waits for exclusive marks
// of other threads, which end when their write-back is done. An offloaded
// call that finds its objects in use by calls running here on other threads
// does not wait for them (one may be waiting for it): it runs here too.
//
// The table is keyed by object identity and read and changed only with the
// GIL held; waiting happens on a threading.Condition (which lets the GIL go
// and stays interruptible by Ctrl-C). A forked child starts with an empty
// table: the threads that held objects do not exist there.
#include "monitor/inflight.hpp"
#include "monitor/dispatch_core.hpp"

#include <pythread.h>
#include <unistd.h>

#include <optional>
#include <unordered_map>

namespace kestrin::overflow::inflight {

namespace {

struct Entry {
    unsigned long exclusive_thread = 0;
    long exclusive = 0;                               // count, on exclusive_thread
    std::unordered_map<unsigned long, long> shared;  // thread -> count
    py::object keep;  // the object stays alive (and its id unique) while marked
};

using Table = std::unordered_map<PyObject *, Entry>;

Table *table_ptr = new Table();
Table &table() { return *table_ptr; }

pid_t table_pid = 0;
PyObject *condition_obj = nullptr;
long waiters = 0;

// After a fork the entries name threads of the parent: dropped without
// releasing anything (their references are the parent's to give back).
void forget_after_fork() {
    pid_t now = getpid();
    if (table_pid == now) return;
    if (table_pid != 0) {
        for (auto &kv : table()) kv.second.keep.release();
        table_ptr = new Table();  // the old one leaks with the parent's state
        condition_obj = nullptr;
        waiters = 0;
    }
    table_pid = now;
}

py::object condition() {
    if (!condition_obj) condition_obj = import_module("threading").attr("Condition")().release().ptr();
    return py::reinterpret_borrow<py::object>(condition_obj);
}

bool others_share(const Entry &e, unsigned long me) {
    for (const auto &kv : e.shared)
        if (kv.first != me && kv.second > 0) return true;
    return false;
}

// Whether one of `objects` is marked exclusively by another thread.
bool blocked(const std::vector<py::object> &objects) {
    if (table().empty()) return false;
    unsigned long me = PyThread_get_thread_ident();
    for (const py::object &o : objects) {
        auto it = table().find(o.ptr());
        if (it != table().end() && it->second.exclusive > 0 && it->second.exclusive_thread != me) return true;
    }
    return false;
}

// Whether one of `objects` is in use by a call of another thread running
// here.
bool shared_by_others(const std::vector<py::object> &objects) {
    if (table().empty()) return false;
    unsigned long me = PyThread_get_thread_ident();
    for (const py::object &o : objects) {
        auto it = table().find(o.ptr());
        if (it != table().end() && others_share(it->second, me)) return true;
    }
    return false;
}

// Waits until no other thread marks `objects` exclusively; the condition
// is let go however the wait ends. Called only when blocked() said so a
// moment ago.
void wait_until_free(const std::vector<py::object> &objects) {
    py::object cond = condition();
    cond.attr("acquire")();
    ++waiters;
    try {
        // Looked at again with the condition held: a release in between
        // is seen here, one after this is notified.
        while (blocked(objects)) cond.attr("wait")(1.0);
    } catch (...) {
        --waiters;
        guard_ordinary([&] { cond.attr("release")(); });
        throw;
    }
    --waiters;
    cond.attr("release")();
}

void mark(const std::vector<py::object> &objects, bool exclusive) {
    unsigned long me = PyThread_get_thread_ident();
    for (const py::object &o : objects) {
        Entry &e = table()[o.ptr()];
        if (!e.keep) e.keep = o;
        if (exclusive) {
            e.exclusive_thread = me;
            ++e.exclusive;
        } else {
            ++e.shared[me];
        }
    }
}

// Takes the marks off; wakes waiters when there are any. The table changes
// with only the GIL held, so an interrupt while taking the condition
// cannot leave objects marked; waiters look again every second in any case.
void unmark(const std::vector<py::object> &objects, bool exclusive) {
    unsigned long me = PyThread_get_thread_ident();
    for (const py::object &o : objects) {
        auto it = table().find(o.ptr());
        if (it == table().end()) continue;
        Entry &e = it->second;
        if (exclusive) {
            if (--e.exclusive <= 0) e.exclusive = 0;
        } else {
            auto s = e.shared.find(me);
            if (s != e.shared.end() && --s->second <= 0) e.shared.erase(s);
        }
        if (e.exclusive == 0 && e.shared.empty()) table().erase(it);
    }
    if (waiters == 0) return;
    py::object cond = condition();
    cond.attr("acquire")();
    guard_ordinary([&] { cond.attr("notify_all")(); });
    cond.attr("release")();
}

bool immutable_builtin(PyObject *v) {
    return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
           PyBytes_CheckExact(v) || PyBool_Check(v) || PyComplex_CheckExact(v) || PyTuple_CheckExact(v) ||
           PyFrozenSet_CheckExact(v);
}

}  // namespace

std::vector<py::object> call_objects(py::handle args, py::handle kwargs) {
    std::vector<py::object> out;
    auto take = [&](PyObject *v) {
        if (!immutable_builtin(v)) out.push_back(py::reinterpret_borrow<py::object>(v));
    };
    if (PyTuple_Check(args.ptr()))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) take(PyTuple_GET_ITEM(args.ptr(), i));
    if (PyDict_Check(kwargs.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &k, &v)) take(v);
    }
    return out;
}

int wait_free(PyObject *args, PyObject *kwargs) {
    // The common case, nothing marked anywhere, costs one test.
    if (table().empty()) return 0;
    try {
        forget_after_fork();
        std::vector<py::object> objects = call_objects(args, kwargs);
        if (blocked(objects)) wait_until_free(objects);
    } catch (py::error_already_set &e) {
        e.restore();
        return -1;
    }
    return 0;
}

Hold::Hold(std::vector<py::object> objects, bool exclusive) : objects_(std::move(objects)), exclusive_(exclusive) {
    if (objects_.empty()) return;
    forget_after_fork();
    if (blocked(objects_)) wait_until_free(objects_);
    // Objects that calls of other threads are using here right now: a copy
    // taken now could miss what they are about to change, and waiting for
    // them could wait for ever (one of them may be waiting for this call).
    // The call runs here with them instead, as it would without offloading.
    if (exclusive_ && shared_by_others(objects_)) {
        PyErr_SetString(state().submit_error.ptr(), "arguments in use by calls running here");
        throw py::error_already_set();
    }
    // Nothing since the last look let another thread run.
    mark(objects_, exclusive_);
    held_ = true;
}

void Hold::release() {
    if (!held_) return;
    held_ = false;
    unmark(objects_, exclusive_);
}

Hold::~Hold() {
    if (!held_) return;
    // Reached only when an error is already on its way out; the release must
    // not replace it.
    try {
        release();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("kestrin.overflow in-flight release");
    }
}

PyObject *run_shared(PyObject *args, PyObject *kwargs, PyObject *(*run)(PyObject *), PyObject *thunk) {
    std::vector<py::object> objects;
    std::optional<Hold> hold;
    try {
        objects = call_objects(args, kwargs);
        if (!objects.empty()) hold.emplace(std::move(objects), false);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    PyObject *r = run(thunk);
    if (!hold) return r;
    PyObject *err = r ? nullptr : core::fetch_raised();
    try {
        hold->release();
    } catch (py::error_already_set &e) {
        if (err) {
            e.discard_as_unraisable("kestrin.overflow in-flight release");
        } else {
            Py_XDECREF(r);
            e.restore();
            return nullptr;
        }
    }
    if (err) core::restore_raised(err);
    return r;
}

}  // namespace kestrin::overflow::inflight
