// Objects that an offloaded call has in flight.
//
// An offloaded call works on a copy of its arguments; what the remote run
// changed is written back when it returns. A wrapped call on another thread
// that used one of those objects meanwhile would read a state the remote run
// has already moved past, and its own change could be overwritten by, or
// overwrite, the write-back. Without overflow() both calls would have run
// here one after the other on the same objects, so that is what happens:
// such a call waits until the offloaded one has written back.
//
// The table is keyed by object identity and read and changed only with the
// GIL held; waiting happens on a threading.Condition (which lets the GIL go
// and stays interruptible by Ctrl-C). A forked child starts with an empty
// table: the threads that held objects do not exist there.
#include "monitor/inflight.hpp"

#include <pythread.h>
#include <unistd.h>

#include <unordered_map>

namespace kestrin::overflow::inflight {

namespace {

struct Entry {
    unsigned long thread;
    long count;
    py::object keep;  // the object stays alive (and its id unique) while held
};

std::unordered_map<PyObject *, Entry> &table() {
    static auto *t = new std::unordered_map<PyObject *, Entry>();
    return *t;
}

pid_t table_pid = 0;
PyObject *condition_obj = nullptr;

// After a fork the entries name threads of the parent: dropped without
// releasing anything (their references are the parent's to give back).
void forget_after_fork() {
    if (table_pid == getpid()) return;
    auto *fresh = new std::unordered_map<PyObject *, Entry>();
    for (auto &[k, e] : table()) e.keep.release();
    table().swap(*fresh);
    // the old map leaks: its contents were the parent's
    condition_obj = nullptr;
    table_pid = getpid();
}

py::object condition() {
    forget_after_fork();
    if (!condition_obj) condition_obj = import_module("threading").attr("Condition")().release().ptr();
    return py::reinterpret_borrow<py::object>(condition_obj);
}

bool blocked(const std::vector<py::object> &objects) {
    if (table().empty()) return false;
    unsigned long me = PyThread_get_thread_ident();
    for (const py::object &o : objects) {
        auto it = table().find(o.ptr());
        if (it != table().end() && it->second.thread != me) return true;
    }
    return false;
}

// With `cond` held: waits until none of `objects` is held by another thread.
// The condition is let go however the wait ends.
template <class Then>
void under_condition(Then &&then, const std::vector<py::object> &objects) {
    py::object cond = condition();
    cond.attr("acquire")();
    try {
        while (blocked(objects)) cond.attr("wait")(1.0);
        then(cond);
    } catch (...) {
        guard_ordinary([&] { cond.attr("release")(); });
        throw;
    }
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
    // The common case, nothing in flight anywhere, costs one test.
    if (table().empty()) return 0;
    try {
        forget_after_fork();
        std::vector<py::object> objects = call_objects(args, kwargs);
        if (!blocked(objects)) return 0;
        under_condition([](py::object &) {}, objects);
    } catch (py::error_already_set &e) {
        e.restore();
        return -1;
    }
    return 0;
}

Hold::Hold(std::vector<py::object> objects) : objects_(std::move(objects)) {
    if (objects_.empty()) return;
    under_condition(
        [&](py::object &) {
            unsigned long me = PyThread_get_thread_ident();
            for (const py::object &o : objects_) {
                auto it = table().find(o.ptr());
                if (it == table().end())
                    table().emplace(o.ptr(), Entry{me, 1, o});
                else
                    ++it->second.count;
            }
            table_pid = getpid();
            held_ = true;
        },
        objects_);
}

void Hold::release() {
    if (!held_) return;
    held_ = false;
    // The entries go first, with only the GIL: an interrupt while taking the
    // condition below must not leave objects held. A waiter tests the table
    // with the condition held and sleeps inside it, so the notification
    // that follows cannot slip in between; and waiters look again every
    // second in any case.
    for (const py::object &o : objects_) {
        auto it = table().find(o.ptr());
        if (it == table().end()) continue;
        if (--it->second.count <= 0) table().erase(it);
    }
    py::object cond = condition();
    cond.attr("acquire")();
    guard_ordinary([&] { cond.attr("notify_all")(); });
    cond.attr("release")();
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

}  // namespace kestrin::overflow::inflight
