// Objects that wrapped calls are using.
//
// An offloaded call works on a copy of its arguments; what the remote run
// changed is written back when it returns. A wrapped call on another thread
// that used one of those objects meanwhile would read a state the remote run
// has already moved past, and its own change could be overwritten by the
// write-back (an element both changed can only take one of the two values).
// Without overflow() such calls run here, one after the other or side by
// side on the same objects, and every change lands. So an offloaded call
// marks its objects exclusively from the copy it sends to its write-back;
// a call run here waits for exclusive marks of other threads on its
// arguments, which end when their write-back is done. An offloaded call
// that finds its objects in use by calls running here on other threads
// does not wait for them (one may be waiting for it): it runs here too.
//
// A call run here marks nothing: it only puts a record of its arguments on
// the list of local runs for as long as it runs (a few pointer writes on
// its own stack), and an offloaded call that is about to mark its objects
// looks through that list. The common case, nothing offloaded anywhere,
// thus costs a local call one test and two list links, whatever its
// arguments.
//
// The table and the list are read and changed only with the GIL held;
// waiting happens on a threading.Condition (which lets the GIL go and stays
// interruptible by Ctrl-C). A forked child starts with an empty table and
// only its own thread's local runs: the threads that held objects do not
// exist there.
#include "monitor/inflight.hpp"
#include "monitor/dispatch_core.hpp"

#include <pthread.h>
#include <pythread.h>
#include <unistd.h>

#include <optional>
#include <unordered_map>

namespace kestrin::overflow::inflight {

namespace {

struct Entry {
    unsigned long thread = 0;  // the offloading thread
    long count = 0;
    py::object keep;  // the object stays alive (and its id unique) while marked
};

// A call running here: its arguments, borrowed from the caller, which holds
// them for as long as the run lasts.
struct LocalRun {
    PyObject *args;
    PyObject *kwargs;
    unsigned long thread;
    LocalRun *prev = nullptr;
    LocalRun *next = nullptr;
};

LocalRun *runs_head = nullptr;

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

// In a forked child only the forking thread exists: the local runs of the
// others never end there, so they come off the list at once (their records
// stay where they were, in memory no thread uses any more). Pointer work
// only, as a handler run inside fork must be.
void keep_own_runs_in_child() {
    unsigned long me = PyThread_get_thread_ident();
    LocalRun *kept = nullptr, *last = nullptr;
    for (LocalRun *r = runs_head; r; r = r->next) {
        if (r->thread != me) continue;
        if (last) last->next = r;
        else kept = r;
        r->prev = last;
        last = r;
    }
    if (last) last->next = nullptr;
    runs_head = kept;
}

[[maybe_unused]] const int child_handler_registered = pthread_atfork(nullptr, nullptr, &keep_own_runs_in_child);

py::object condition() {
    if (!condition_obj) condition_obj = import_module("threading").attr("Condition")().release().ptr();
    return py::reinterpret_borrow<py::object>(condition_obj);
}

// Whether one of `objects` is marked exclusively by another thread.
bool blocked(const std::vector<py::object> &objects) {
    if (table().empty()) return false;
    unsigned long me = PyThread_get_thread_ident();
    for (const py::object &o : objects) {
        auto it = table().find(o.ptr());
        if (it != table().end() && it->second.count > 0 && it->second.thread != me) return true;
    }
    return false;
}

// Whether one of `objects` is an argument of a call of another thread
// running here.
bool used_by_local_runs(const std::vector<py::object> &objects) {
    unsigned long me = PyThread_get_thread_ident();
    for (LocalRun *r = runs_head; r; r = r->next) {
        if (r->thread == me) continue;
        for (const py::object &used : call_objects(r->args, r->kwargs))
            for (const py::object &o : objects)
                if (used.ptr() == o.ptr()) return true;
    }
    return false;
}

// Waits until no other thread marks `objects` exclusively; the condition
// is let go however the wait ends. Called only when blocked() said so a
// moment ago.
//
// The wait is where the program's Ctrl-C ends the call, as it would end the
// call run here: the other thread's call may be out for as long as it runs,
// so what a handler raised while this call was in its machinery (kept from
// it until the call runs) is raised here, before the wait and at the signal
// that comes during it.
thread_local int waiting_depth = 0;

struct Waiting {
    Waiting() { ++waiting_depth; }
    ~Waiting() { --waiting_depth; }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;
};

void wait_until_free(const std::vector<py::object> &objects) {
    Waiting waiting;
    if (land_held_signal() < 0) throw py::error_already_set();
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

void mark(const std::vector<py::object> &objects) {
    unsigned long me = PyThread_get_thread_ident();
    for (const py::object &o : objects) {
        Entry &e = table()[o.ptr()];
        if (!e.keep) e.keep = o;
        e.thread = me;
        ++e.count;
    }
}

// Takes the marks off; wakes waiters when there are any. The table changes
// with only the GIL held, so an interrupt while taking the condition
// cannot leave objects marked; waiters look again every second in any case.
void unmark(const std::vector<py::object> &objects) {
    for (const py::object &o : objects) {
        auto it = table().find(o.ptr());
        if (it == table().end()) continue;
        if (--it->second.count <= 0) table().erase(it);
    }
    if (waiters == 0) return;
    py::object cond = condition();
    cond.attr("acquire")();
    guard_ordinary([&] { cond.attr("notify_all")(); });
    cond.attr("release")();
}

// Puts a local run on the list for as long as it lives; however the run
// ends (a C++ unwind included) it comes off again.
class LocalRunRecord {
  public:
    LocalRunRecord(PyObject *args, PyObject *kwargs) : run_{args, kwargs, PyThread_get_thread_ident()} {
        run_.next = runs_head;
        if (runs_head) runs_head->prev = &run_;
        runs_head = &run_;
    }
    ~LocalRunRecord() {
        if (run_.prev) run_.prev->next = run_.next;
        else if (runs_head == &run_) runs_head = run_.next;
        if (run_.next) run_.next->prev = run_.prev;
    }
    LocalRunRecord(const LocalRunRecord &) = delete;
    LocalRunRecord &operator=(const LocalRunRecord &) = delete;

  private:
    LocalRun run_;
};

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

bool waiting() { return waiting_depth > 0; }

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

Hold::Hold(std::vector<py::object> objects) : objects_(std::move(objects)) {
    if (objects_.empty()) return;
    forget_after_fork();
    if (blocked(objects_)) wait_until_free(objects_);
    // Objects that calls of other threads are using here right now: a copy
    // taken now could miss what they are about to change, and waiting for
    // them could wait for ever (one of them may be waiting for this call).
    // The call runs here with them instead, as it would without offloading.
    if (used_by_local_runs(objects_)) {
        PyErr_SetString(state().submit_error.ptr(), "arguments in use by calls running here");
        throw py::error_already_set();
    }
    // Nothing since the last look let another thread run.
    mark(objects_);
    held_ = true;
}

void Hold::release() {
    if (!held_) return;
    held_ = false;
    unmark(objects_);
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
    // An argument an offloaded call took since dispatch first looked is
    // used after its write-back. Between this look and the record below
    // no other thread runs, so an offloaded call either is seen here or
    // sees this run.
    if (wait_free(args, kwargs) < 0) return nullptr;
    LocalRunRecord record(args, kwargs);
    return run(thunk);
}

}  // namespace kestrin::overflow::inflight
