// Entry of every wrapped call: forward rescan, re-entrancy, decision, then a
// timed local run or the remote run with its fallback to a local run.
#include "common/shutdown.hpp"
#include "monitor/dispatch_core.hpp"
#include "monitor/inflight.hpp"

namespace kestrin::overflow {

namespace {

using core::Names;
using core::names;
using core::originals;
using core::Self;

inline py::object steal(PyObject *p) { return py::reinterpret_steal<py::object>(p); }

// logger.warning(msg, a, b); -1 on error.
int warn(const char *msg, PyObject *a, PyObject *b) {
    PyObject *r = PyObject_CallMethod(state().log.logger().ptr(), "warning", "sOO", msg, a, b);
    Py_XDECREF(r);
    return r ? 0 : -1;
}

PyObject *run_thunk(PyObject *thunk) { return state().run_local(thunk); }

// How many runs of this thread are the local run that replaces a failed or
// refused offload. The wrapped calls such a run makes run here too: that
// run is the one the failure asked for, and a helper sent out from inside
// it would be sent again at every such call, to be refused there for what
// refused the call around it.
thread_local int fallback_depth = 0;

struct InFallback {
    InFallback() { ++fallback_depth; }
    ~InFallback() { --fallback_depth; }
    InFallback(const InFallback &) = delete;
    InFallback &operator=(const InFallback &) = delete;
};

// The monitor's own work on a wrapped call (the rescan, the decision) does
// not exist without the monitor: a debugger stepping into the call, and any
// other tracer or profiler of the program, sees the function's own frames
// first, as without it. The call itself runs traced as usual.
struct Untraced {
    PyThreadState *ts = PyThreadState_Get();
    Untraced() { PyThreadState_EnterTracing(ts); }
    ~Untraced() { PyThreadState_LeaveTracing(ts); }
    Untraced(const Untraced &) = delete;
    Untraced &operator=(const Untraced &) = delete;
};

// A local run of a dispatched call, with its arguments marked in use so an
// offloaded call of another thread waits before copying them.
PyObject *run_marked(PyObject *args, PyObject *kwargs, PyObject *thunk) {
    return inflight::run_shared(args, kwargs, &run_thunk, thunk);
}

// ---------------------------------------------------------------------------
// Forward rescan while the discovery window is open
// ---------------------------------------------------------------------------

// -1 only for errors that are not ordinary; ordinary ones close the window.
int forward_rescan(const Self &self) {
    const Names &n = names();
    auto attempt = [&]() -> int {
        py::object open = steal(self.get(n._forward_open));
        if (!open) return -1;
        int is_open = core::truth(open.ptr());
        if (is_open <= 0) return is_open;
        py::object globals = steal(self.get(n._caller_globals));
        if (!globals) return -1;
        if (globals.is_none()) return 0;
        py::object now = steal(core::read_clock(self));
        if (!now) return -1;
        py::object started = steal(self.get(n._hook_started_at));
        if (!started) return -1;
        py::object elapsed = steal(PyNumber_Subtract(now.ptr(), started.ptr()));
        if (!elapsed) return -1;
        PyObject *deadline = core::mod_peek("_HOOK_DEADLINE");
        if (!deadline) return -1;
        int within = PyObject_RichCompareBool(elapsed.ptr(), deadline, Py_LT);
        if (within < 0) return -1;
        if (!within) {
            if (PyObject_SetAttr(self.obj(), n._forward_open, Py_False) < 0) return -1;
            note_forward_end(py::handle(self.obj()), "deadline");
            return 0;
        }
        py::object r = steal(core::call_method(self.obj(), n._wrap_scope, {globals.ptr()}));
        if (!r) return -1;
        py::object pending = steal(core::call_method(self.obj(), n._forward_pending, {}));
        if (!pending) return -1;
        return PyObject_SetAttr(self.obj(), n._forward_open, pending.ptr());
    };
    if (attempt() >= 0) return 0;
    if (!pending_is_ordinary()) return -1;
    PyErr_Clear();
    return PyObject_SetAttr(self.obj(), n._forward_open, Py_False);
}

// ---------------------------------------------------------------------------
// _executing
// ---------------------------------------------------------------------------

// The thread-local store's attribute dict for this thread, as `tls.__dict__`
// gives it, remembered for the last store and thread seen: a plain
// threading.local keeps one dict per thread for as long as both live (the
// store is held here, and thread state ids are never reused). Reading an
// attribute of such a store is a lookup in that dict, falling back to the
// ordinary lookup when the name is missing.
struct LocalMemo {
    PyObject *tls = nullptr;
    uint64_t thread = 0;
    PyObject *dict = nullptr;
};
LocalMemo local_memo;

PyTypeObject *plain_local_type() {
    static PyTypeObject *type = [] {
        PyObject *mod = PyImport_ImportModule("_thread");
        PyObject *t = mod ? PyObject_GetAttrString(mod, "_local") : nullptr;
        Py_XDECREF(mod);
        if (!t || !PyType_Check(t)) {
            PyErr_Clear();
            Py_XDECREF(t);
            return static_cast<PyTypeObject *>(nullptr);
        }
        return reinterpret_cast<PyTypeObject *>(t);  // kept for the process
    }();
    return type;
}

// tls.stack, new reference or nullptr with an error set.
PyObject *local_stack(PyObject *tls) {
    PyTypeObject *local = plain_local_type();
    if (local && Py_IS_TYPE(tls, local)) {
        uint64_t thread = PyThreadState_GetID(PyThreadState_Get());
        LocalMemo &m = local_memo;
        if (m.tls != tls || m.thread != thread || !m.dict) {
            PyObject *d = PyObject_GetAttr(tls, names().__dict__);
            if (!d) return nullptr;
            if (!PyDict_CheckExact(d)) {
                Py_DECREF(d);
                return PyObject_GetAttr(tls, names().stack);
            }
            Py_XSETREF(m.tls, Py_NewRef(tls));
            Py_XSETREF(m.dict, d);
            m.thread = thread;
        }
        PyObject *v = PyDict_GetItemWithError(m.dict, names().stack);
        if (v) return Py_NewRef(v);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(tls, names().stack);
}

PyObject *executing(const Self &self) {
    py::object tls = steal(self.get(names()._tls));
    if (!tls) return nullptr;
    PyObject *stack = local_stack(tls.ptr());
    if (!stack) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    } else if (stack != Py_None) {
        return stack;
    }
    Py_XDECREF(stack);
    stack = PySet_New(nullptr);
    if (!stack) return nullptr;
    if (PyObject_SetAttr(tls.ptr(), names().stack, stack) < 0) {
        Py_DECREF(stack);
        return nullptr;
    }
    return stack;
}

PyObject *call_executing(const Self &self) {
    if (self.own(core::kExecuting)) return executing(self);
    return core::call_method(self.obj(), names()._executing, {});
}

// ---------------------------------------------------------------------------
// _dispatch_inner
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The stand: the program's signal handlers while a call is the main thread's
// work (see _stand_arm in the envelope)
// ---------------------------------------------------------------------------

enum SpanPhase { kMachinery = 0, kLocal = 1, kLanding = 2 };

// One dispatched call of the main thread, from the wrapper's first
// instruction to its return. While its machinery runs (the decision, the
// client's start, the sends, the run, the write-back), a signal goes to its
// window; while the call runs here, to the program's handler as it is; while
// what a handler raised is being landed in the call run here, the landing
// signal raises it.
struct Span {
    Span *outer = nullptr;
    // The span whose window takes the signals: a call made inside another
    // call's machinery (code of the program's that the machinery runs)
    // belongs to that one.
    Span *route = this;
    int phase = kMachinery;
    PyObject *window = nullptr;
    PyObject *landing = nullptr;
    bool landed = false;
};

Span *span_top = nullptr;
unsigned long main_ident = 0;
bool stand_armed = false;

inline py::object steal_obj(PyObject *p) { return py::reinterpret_steal<py::object>(p); }

bool on_main_thread() {
    if (!main_ident) {
        Untraced own;
        PyObject *threading = PyImport_ImportModule("threading");
        PyObject *main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
        PyObject *ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
        unsigned long id = ident ? PyLong_AsUnsignedLong(ident) : 0;
        Py_XDECREF(ident);
        Py_XDECREF(main);
        Py_XDECREF(threading);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        main_ident = id;
    }
    return PyThread_get_thread_ident() == main_ident;
}

// The window of a span, made at its first need; nullptr with an error set,
// or None off the main thread.
PyObject *span_window(Span *s) {
    if (!s->window) {
        Untraced own;
        PyObject *f = core::mod_peek("_window_open");
        if (!f) return nullptr;
        s->window = PyObject_CallNoArgs(f);
    }
    return s->window;
}

// Whether the landing thread's signal is the one now handled.
bool landing_signal() {
    PyObject *flag = core::mod_peek("_LANDING");
    if (!flag || !PyList_Check(flag) || PyList_GET_SIZE(flag) < 1) {
        PyErr_Clear();
        return false;
    }
    if (PyList_GET_ITEM(flag, 0) != Py_True) return false;
    PyList_SetItem(flag, 0, Py_NewRef(Py_False));
    // A landing's signal comes while its call lands. With no call landing,
    // the flag was left by a landing whose signal some other handler took:
    // this signal is the program's, and must not be dropped for it.
    for (Span *l = span_top; l; l = l->outer)
        if (l->phase == kLanding) return true;
    return false;
}

// The stand's handler: a built-in, so that what the program's handler
// raises through it carries no frame of ours.
PyObject *stand_handler(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "a signal handler takes the signal number and the frame");
        return nullptr;
    }
    if (landing_signal()) {
        // The landing's own signal: raised in the call that lands it (a
        // call it made in turn may be running), else dropped.
        for (Span *l = span_top; l; l = l->outer) {
            if (l->phase != kLanding || !l->landing) continue;
            PyObject *exc = l->landing;
            l->landing = nullptr;
            l->landed = true;
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
            Py_DECREF(exc);
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    Span *s = span_top ? span_top->route : nullptr;
    if (s && s->phase == kMachinery) {
        PyObject *w = span_window(s);
        if (!w) return nullptr;
        if (w != Py_None) {
            PyObject *r = PyObject_CallMethod(w, "on_signal", "OO", args[0], args[1]);
            // Waiting for another thread's call, the machinery would keep
            // it until that call ends: it ends the wait instead.
            if (r && inflight::waiting() && land_held_signal() < 0) Py_CLEAR(r);
            return r;
        }
    }
    PyObject *table = core::mod_peek("_STAND");
    if (!table) return nullptr;
    PyObject *h = PyDict_GetItemWithError(table, args[0]);
    if (!h) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    Py_INCREF(h);
    PyObject *r = PyObject_Vectorcall(h, args, 2, nullptr);
    Py_DECREF(h);
    return r;
}

PyMethodDef stand_def = {"_stand_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&stand_handler)),
                         METH_FASTCALL, nullptr};

// Once a process (again after a monitor's stop): the stand behind the
// program's handlers. Errors are ordinary only: the call goes on without it.
void arm_stand() {
    if (stand_armed) return;
    stand_armed = true;
    Untraced own;
    static PyObject *handler = PyCFunction_New(&stand_def, nullptr);
    PyObject *f = handler ? core::mod_peek("_stand_arm") : nullptr;
    PyObject *r = f ? PyObject_CallOneArg(f, handler) : nullptr;
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
}

// The span of this thread's call: pushed by dispatch on the main thread.
class SpanScope {
  public:
    SpanScope() {
        if (!on_main_thread()) return;
        if (span_top && span_top->route->phase == kMachinery) span_.route = span_top->route;
        span_.outer = span_top;
        span_top = &span_;
        on_ = true;
        // After the span is in place: a signal that comes while the stand
        // goes up is this call's.
        arm_stand();
    }
    ~SpanScope() {
        if (!on_) return;
        span_top = span_.outer;
        if (span_.window) {
            PyObject *pending = core::fetch_raised();
            close_window(&span_);
            if (pending) core::restore_raised(pending);
            Py_DECREF(span_.window);
        }
        Py_XDECREF(span_.landing);
    }
    SpanScope(const SpanScope &) = delete;
    SpanScope &operator=(const SpanScope &) = delete;

    // `_WINDOW` back to the window of the call around this one.
    static void close_window(Span *s) {
        if (!s->window || s->window == Py_None || s->route != s) return;
        PyObject *outer = (s->outer && s->outer->route->window) ? s->outer->route->window : Py_None;
        PyObject *f = core::mod_peek("_window_close");
        PyObject *r = f ? PyObject_CallFunctionObjArgs(f, s->window, outer, nullptr) : nullptr;
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    }

  private:
    Span span_;
    bool on_ = false;
};

// The span of the call being dispatched on this thread, its own (not one it
// belongs to), or nullptr.
Span *own_span() {
    Span *s = span_top;
    if (!s || s->route != s || !on_main_thread()) return nullptr;
    return s;
}

// A call run here: what the program's handlers raise reaches it as on a
// local call; what one raised while the call was decided or prepared, and
// that no run was handed, lands in it as soon as its code runs (its
// `finally`, `with` and `except` run), or, when it returned first, is raised
// after its return.
PyObject *run_here(PyObject *args, PyObject *kwargs, PyObject *thunk) {
    Span *s = own_span();
    if (!s) return run_marked(args, kwargs, thunk);
    PyObject *held = nullptr;
    if (s->window && s->window != Py_None) {
        Untraced own;
        PyObject *f = core::mod_peek("_window_unheld");
        if (!f) return nullptr;
        held = PyObject_CallOneArg(f, s->window);
        if (!held) return nullptr;
        if (held == Py_None) Py_CLEAR(held);
    }
    if (!held) {
        s->phase = kLocal;
        return run_marked(args, kwargs, thunk);
    }
    PyObject *done;
    {
        Untraced own;
        PyObject *f = core::mod_peek("_window_land_start");
        // The frame the call is made from: the call's code runs above it.
        PyObject *caller = reinterpret_cast<PyObject *>(PyEval_GetFrame());
        done = f ? PyObject_CallOneArg(f, caller ? caller : Py_None) : nullptr;
    }
    if (!done) {
        Py_DECREF(held);
        return nullptr;
    }
    Py_XSETREF(s->landing, held);
    s->landed = false;
    s->phase = kLanding;
    PyObject *out = run_marked(args, kwargs, thunk);
    PyObject *err = out ? nullptr : core::fetch_raised();
    // The landing signal sent, then taken here while it still lands.
    PyObject *r = PyObject_CallMethod(done, "acquire", nullptr);
    Py_XDECREF(r);
    Py_DECREF(done);
    if (!r) PyErr_Clear();
    int checked = PyErr_CheckSignals();
    // Raised by the landing after the call's return, or never landed (the
    // call ended first by another handler's exception, or by its own).
    PyObject *late = checked < 0 ? core::fetch_raised() : nullptr;
    if (!late && s->landing) {
        late = s->landing;
        s->landing = nullptr;
    }
    s->phase = kLocal;
    if (err) {
        Py_XDECREF(late);
        core::restore_raised(err);
        return nullptr;
    }
    if (late) {
        Py_XDECREF(out);
        core::restore_raised(late);
        return nullptr;
    }
    return out;
}

// Whether the arguments of a call whose remote run failed name the main
// script's classes by reference as they stand now (bytes an object pickled
// itself, holding what it was given after its first call went): the run
// could not load them there, which says nothing of the function. The
// failure is not counted against it; its kind of arguments is judged at
// each later call, which stays here while they name the script and goes
// when they no longer do.
bool carried_by_reference(const Self &self, PyObject *func, PyObject *sig, PyObject *args, PyObject *kwargs) {
    PyObject *pending = core::fetch_raised();
    bool named = false;
    try {
        named = core::carry_failed(self.obj(), func, sig, args, kwargs);
    } catch (py::error_already_set &) {
        // Not told: counted as any failure.
    }
    if (pending) core::restore_raised(pending);
    return named;
}

// What happens after a failed offload: learn from the failure, then run the
// call locally, all while the failure is being handled.
PyObject *after_failure(const Self &self, PyObject *failure, PyObject *func, PyObject *sig, PyObject *name,
                        PyObject *thunk, PyObject *args, PyObject *kwargs) {
    const Names &n = names();
    // The local run is not made inside the handling of our failure: an error
    // of the user's function is theirs alone, with the context it has when
    // the call runs here (the caller's own handled exception, if any), and
    // its traceback starts at the caller's frames.
    auto account = [&]() -> int {
        if (PyErr_GivenExceptionMatches(failure, state().submit_error.ptr())) {
            // Not sent, or declined where it was sent: silent, unless the
            // declined run had shown something here (it drew on pyplot's
            // figures, found only after it ran), which the local run repeats.
            if (!core::take_remote_run_shown()) return 0;
            return warn("cloud offload of %s() failed (%s) \u2014 running locally; the call runs again from its start",
                        name, failure);
        }
        bool sync_failed = PyErr_GivenExceptionMatches(failure, state().state_sync_error.ptr());
        bool permanent = sync_failed;
        if (!sync_failed) {
            PyObject *cls_name = PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(failure)), n.__name__);
            if (!cls_name) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
                PyErr_Clear();
            } else {
                permanent = PyUnicode_Check(cls_name) && PyUnicode_CompareWithASCIIString(cls_name, "SerializationError") == 0;
                Py_DECREF(cls_name);
            }
        }
        if (permanent) {
            py::object incompatible = steal(self.get(n._offload_incompatible));
            if (!incompatible || core::set_add(incompatible.ptr(), sig) < 0) return -1;
        } else if (!carried_by_reference(self, func, sig, args, kwargs)) {
            py::object r = steal(core::call_method(self.obj(), n._note_offload_failure, {sig}));
            if (!r) return -1;
        }
        // What the remote run showed before it failed is shown again by the
        // local run, which starts the call over: the line says so.
        bool again = core::take_remote_run_shown();
        return sync_failed
                   ? warn(again ? "overflow write-back for %s() unsafe (%s) \u2014 running locally; the call runs again "
                                  "from its start"
                                : "overflow write-back for %s() unsafe (%s) \u2014 running locally",
                          name, failure)
                   : warn(again ? "cloud offload of %s() failed (%s) \u2014 running locally; the call runs again from "
                                  "its start"
                                : "cloud offload of %s() failed (%s) \u2014 running locally",
                          name, failure);
    };
    if (account() < 0) return nullptr;
    InFallback fallback;
    return run_here(args, kwargs, thunk);
}

// 1 when `failure` went through a frame of an installed signal handler of
// Python code (it was raised here by the program's handler, not by the
// offload), 0 when not, -1 with an error set.
int raised_by_handler(PyObject *failure) {
    PyObject *check = core::mod_peek("_raised_by_handler");
    if (!check) {
        PyErr_Clear();
        return 0;
    }
    PyObject *verdict = PyObject_CallOneArg(check, failure);
    if (!verdict) return -1;
    int is = PyObject_IsTrue(verdict);
    Py_DECREF(verdict);
    return is;
}

// The window of one offloaded call (see _window_open in the envelope): its
// handlers put back on every way out.
class Window {
  public:
    Window() = default;
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;
    ~Window() {
        if (w_.ptr() && !w_.is_none() && !closed_) {
            PyObject *pending = core::fetch_raised();
            if (!close()) PyErr_Clear();
            if (pending) core::restore_raised(pending);
        }
    }

    // The window of this call's span (made now when no signal made it
    // earlier), or one of its own without a span.
    bool open() {
        span_ = own_span();
        if (span_) {
            PyObject *w = span_window(span_);
            if (!w) return false;
            w_ = py::reinterpret_borrow<py::object>(w);
            if (!w_.is_none()) {
                // The current window from now on (one made by a signal is
                // already).
                PyObject *cur = core::mod_peek("_WINDOW");
                if (cur && PyList_Check(cur) && PyList_GET_SIZE(cur) > 0)
                    PyList_SetItem(cur, 0, Py_NewRef(w));
            }
            return true;
        }
        PyObject *f = core::mod_peek("_window_open");
        if (!f) return false;
        w_ = steal(PyObject_CallNoArgs(f));
        return bool(w_);
    }

    // The machinery is over: a signal reaches the program's handler from
    // now on. Keeps a raised error raised across the call.
    bool close() {
        if (w_.is_none() || closed_) return true;
        closed_ = true;
        PyObject *pending = core::fetch_raised();
        bool ok = true;
        if (span_) {
            span_->phase = kLocal;
            SpanScope::close_window(span_);
        } else {
            ok = bool(call("_window_close", w_.ptr()));
        }
        if (pending) {
            if (!ok) PyErr_Clear();
            core::restore_raised(pending);
            return true;
        }
        return ok;
    }

    // What the program's handlers raised for after the return, raised here.
    bool after() {
        if (w_.is_none()) return true;
        py::object exc = call("_window_after", w_.ptr());
        if (!exc) return false;
        if (!PyExceptionInstance_Check(exc.ptr())) return true;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        return false;
    }

    // New reference: None (run here), the exception to raise, or nullptr.
    PyObject *failed(PyObject *failure) {
        if (w_.is_none()) return Py_NewRef(Py_None);
        PyObject *f = core::mod_peek("_window_failed");
        return f ? PyObject_CallFunctionObjArgs(f, w_.ptr(), failure, nullptr) : nullptr;
    }

    py::object replay() {
        if (w_.is_none()) return py::none();
        PyObject *f = core::mod_peek("_window_replay");
        return steal(f ? PyObject_CallOneArg(f, w_.ptr()) : nullptr);
    }

    bool replayed(const py::object &timers) {
        if (timers.is_none()) return true;
        PyObject *pending = core::fetch_raised();
        bool ok = bool(call("_window_replayed", timers.ptr()));
        if (pending) {
            if (!ok) PyErr_Clear();
            core::restore_raised(pending);
            return false;
        }
        return ok;
    }

  private:
    static py::object call(const char *name, PyObject *arg) {
        PyObject *f = core::mod_peek(name);
        return steal(f ? PyObject_CallOneArg(f, arg) : nullptr);
    }
    py::object w_ = py::none();
    Span *span_ = nullptr;
    bool closed_ = false;
};

PyObject *dispatch_inner(const Self &self, PyObject *func, PyObject *args, PyObject *kwargs, PyObject *sig,
                         PyObject *name, PyObject *thunk, bool is_method) {
    const Names &n = names();
    // An argument that an offloaded call of another thread has in flight is
    // used after that call's write-back, as a run here would have.
    if (inflight::wait_free(args, kwargs) < 0) return nullptr;
    // With the default clock the two readings stay plain doubles.
    int direct_clock = core::clock_is_default(self);
    if (direct_clock < 0) return nullptr;
    double t0 = 0.0;
    py::object start;
    if (direct_clock) {
        if (!core::monotonic_now(&t0)) return nullptr;
    } else {
        start = steal(core::read_clock(self));
        if (!start) return nullptr;
    }

    py::object decision;
    {
        Untraced own;
        decision = steal(core::call_should_offload(self, func, args, kwargs, is_method));
    }
    if (!decision) {
        // A decision that fails runs the call locally, untimed and unlogged.
        if (!pending_is_ordinary()) return nullptr;
        PyObject *failure = core::fetch_raised();
        int by_handler = raised_by_handler(failure);
        if (by_handler > 0) {
            core::restore_raised(failure);
            return nullptr;
        }
        Py_DECREF(failure);
        if (by_handler < 0) return nullptr;
        return run_here(args, kwargs, thunk);
    }
    py::object action, reason;
    if (PyObject *shared = core::shared_reason(decision.ptr())) {
        action = state().action_local;
        reason = py::reinterpret_borrow<py::object>(shared);
    } else {
        action = steal(PyObject_GetAttr(decision.ptr(), n.action));
        if (!action) return nullptr;
    }

    if (action.ptr() == state().action_local.ptr()) {
        if (!reason) {
            reason = steal(PyObject_GetAttr(decision.ptr(), n.reason));
            if (!reason) return nullptr;
        }
        decision = py::object();
        py::object result = steal(run_here(args, kwargs, thunk));
        if (!result) return nullptr;
        double dt;
        int still_default = direct_clock ? core::clock_is_default(self) : 0;
        if (still_default < 0) return nullptr;
        if (still_default) {
            double t1;
            if (!core::monotonic_now(&t1)) return nullptr;
            dt = t1 - t0;
            if (core::call_record_local_time(self, func, sig, dt, reason.ptr()) < 0) return nullptr;
            return result.release().ptr();
        }
        if (!start) {
            // The clock was replaced during the run: the new one is read and
            // the start reading taken as the float it was.
            start = steal(PyFloat_FromDouble(t0));
            if (!start) return nullptr;
        }
        py::object end = steal(core::read_clock(self));
        if (!end) return nullptr;
        if (PyFloat_CheckExact(end.ptr()) && PyFloat_CheckExact(start.ptr())) {
            dt = PyFloat_AS_DOUBLE(end.ptr()) - PyFloat_AS_DOUBLE(start.ptr());
        } else {
            py::object diff = steal(PyNumber_Subtract(end.ptr(), start.ptr()));
            if (!diff) return nullptr;
            dt = PyFloat_AsDouble(diff.ptr());
            if (dt == -1.0 && PyErr_Occurred()) return nullptr;
        }
        if (core::call_record_local_time(self, func, sig, dt, reason.ptr()) < 0) return nullptr;
        return result.release().ptr();
    }

    // What a handler raised while the call was decided keeps it here, where
    // it lands at once: sent, it would only be ended as it started there.
    if (Span *sp = own_span(); sp && sp->window && sp->window != Py_None) {
        py::object holds;
        {
            Untraced own;
            PyObject *f = core::mod_peek("_window_holds");
            if (!f) return nullptr;
            holds = steal(PyObject_CallOneArg(f, sp->window));
        }
        if (!holds) return nullptr;
        if (holds.ptr() == Py_True) return run_here(args, kwargs, thunk);
    }

    // The call goes out: what the program's signal handlers raise from now
    // to the run's end goes to the run where it runs (see _window_send);
    // None off the main thread.
    Window window;
    if (!window.open()) return nullptr;

    // Starting the prewarm thread is outside the fallback; the call is
    // announced by `_cloud_execute` once no check can keep it here, and an
    // error of the announcement reaches the caller as this one's would.
    py::object r = steal(core::call_method(self.obj(), n._maybe_prewarm, {}));
    if (!r) return nullptr;

    py::object result;
    int gpu = core::call_under_pressure(self, true);
    if (gpu >= 0) {
        core::note_offload_is_method(is_method);
        result = steal(core::call_method(self.obj(), n._cloud_execute, {func, args, kwargs, gpu ? Py_True : Py_False}));
        if (result) {
            core::take_remote_run_shown();
            py::object failures = steal(self.get(n._offload_failures));
            py::object popped =
                failures ? steal(PyObject_CallMethod(failures.ptr(), "pop", "OO", sig, Py_None)) : py::object();
            if (popped) {
                if (!window.close()) return nullptr;
                if (!window.after()) return nullptr;
                return result.release().ptr();
            }
            result = py::object();
        }
    }
    if (!window.close()) return nullptr;
    if (gpu >= 0 && core::take_announce_failed()) return nullptr;
    if (!pending_is_ordinary()) return nullptr;
    PyObject *failure = core::fetch_raised();
    // A run that was handed what a handler raised is over: its ending, or
    // that exception, reaches the caller; the call never runs again.
    PyObject *instead = window.failed(failure);
    if (!instead) {
        Py_DECREF(failure);
        return nullptr;
    }
    if (instead != Py_None) {
        core::take_remote_run_shown();
        Py_DECREF(failure);
        core::restore_raised(instead);
        return nullptr;
    }
    Py_DECREF(instead);
    // An exception one of the program's signal handlers raised here while
    // the call was out (a time limit) is the program's, as it would have
    // been during a local run: the run is over, nothing of it is applied,
    // and the call does not run again.
    int by_handler = raised_by_handler(failure);
    if (by_handler != 0) {
        if (by_handler > 0) {
            core::take_remote_run_shown();
            core::restore_raised(failure);
        } else {
            Py_DECREF(failure);
        }
        return nullptr;
    }
    // The call runs here: the signals kept while it was out come again in
    // the local run, when it has run as long as the call had.
    py::object timers = window.replay();
    if (!timers) {
        Py_DECREF(failure);
        return nullptr;
    }
    PyObject *out = after_failure(self, failure, func, sig, name, thunk, args, kwargs);
    Py_DECREF(failure);
    if (!window.replayed(timers)) {
        Py_XDECREF(out);
        return nullptr;
    }
    return out;
}

PyObject *call_dispatch_inner(const Self &self, PyObject *func, PyObject *args, PyObject *kwargs, PyObject *sig,
                              PyObject *name, PyObject *thunk, bool is_method) {
    if (self.own(core::kDispatchInner))
        return dispatch_inner(self, func, args, kwargs, sig, name, thunk, is_method);
    return core::call_method(self.obj(), names()._dispatch_inner,
                             {func, args, kwargs, sig, name, thunk, is_method ? Py_True : Py_False});
}

// ---------------------------------------------------------------------------
// _dispatch
// ---------------------------------------------------------------------------

PyObject *dispatch(const Self &self, PyObject *func, PyObject *args, PyObject *kwargs, PyObject *sig, PyObject *name,
                   PyObject *thunk, bool is_method) {
    struct Depth {
        Depth() { ++dispatch_depth(); }
        ~Depth() { --dispatch_depth(); }
    } depth;
    if (!PyTuple_CheckExact(args)) return set_arg_type_error("args", "tuple", args);
    if (!PyDict_CheckExact(kwargs)) return set_arg_type_error("kwargs", "dict", kwargs);
    if (!PyTuple_CheckExact(sig)) return set_arg_type_error("sig", "tuple", sig);
    if (!PyUnicode_CheckExact(name)) return set_arg_type_error("name", "str", name);
    // From the wrapper's first instruction to the return, the program's
    // signal handlers act on this call, never on the machinery around it.
    SpanScope span;

    {
        Untraced own;
        if (forward_rescan(self) < 0) return nullptr;
    }

    if (fallback_depth > 0) return run_thunk(thunk);

    py::object stack = steal(call_executing(self));
    if (!stack) return nullptr;
    // For a built-in set and a plain key, one insertion tells whether the key
    // was there already (the set did not grow) and saves hashing it twice.
    bool added = false;
    if (PySet_CheckExact(stack.ptr()) && plain_key(sig)) {
        Py_ssize_t before = PySet_GET_SIZE(stack.ptr());
        if (PySet_Add(stack.ptr(), sig) < 0) return nullptr;
        if (PySet_GET_SIZE(stack.ptr()) == before) return run_thunk(thunk);
        added = true;
    } else {
        int nested = core::contains(stack.ptr(), sig);
        if (nested < 0) return nullptr;
        if (nested) return run_thunk(thunk);
    }

    // A bound method found in a namespace (say `train = trainer.train`) is a
    // method call: the function and its receiver are decided, sent and
    // written back like any other method's.
    py::object plain, full;
    if (PyMethod_Check(func)) {
        plain = py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(func));
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        full = steal(PyTuple_New(nargs + 1));
        if (!full) {
            if (added) {
                PyObject *err = core::fetch_raised();
                if (core::set_discard(stack.ptr(), sig) < 0) PyErr_Clear();
                core::restore_raised(err);
            }
            return nullptr;
        }
        PyObject *receiver = PyMethod_GET_SELF(func);
        Py_INCREF(receiver);
        PyTuple_SET_ITEM(full.ptr(), 0, receiver);
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyObject *a = PyTuple_GET_ITEM(args, i);
            Py_INCREF(a);
            PyTuple_SET_ITEM(full.ptr(), i + 1, a);
        }
        func = plain.ptr();
        args = full.ptr();
        is_method = true;
    }

    if (!added && core::set_add(stack.ptr(), sig) < 0) return nullptr;
    PyObject *result = call_dispatch_inner(self, func, args, kwargs, sig, name, thunk, is_method);
    PyObject *err = result ? nullptr : core::fetch_raised();
    int gone = core::set_discard(stack.ptr(), sig);
    if (err) {
        if (gone < 0) PyErr_Clear();  // the call's own error wins
        core::restore_raised(err);
        return nullptr;
    }
    if (gone < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// The wrappers' direct entry: the body of `_dispatch` without a method call,
// taken while `monitor._dispatch` is the one defined here.
bool dispatch_direct(PyObject *monitor, PyObject *func, PyObject *args, PyObject *kwargs, PyObject *sig,
                     PyObject *name, PyObject *thunk, bool is_method, PyObject **result) {
    try {
        Self self(monitor);
        if (!self.own(core::kDispatch)) return false;
        *result = dispatch(self, func, args, kwargs, sig, name, thunk, is_method);
    } catch (py::error_already_set &e) {
        e.restore();
        *result = nullptr;
    } catch (py::builtin_exception &e) {
        e.set_error();
        *result = nullptr;
    } catch (std::exception &) {
        *result = core::translate_current_exception();
    }
    return true;
}

// The re-entrancy test of `_dispatch`, for the wrappers to take before they
// pack a call: a nested call of a function already under dispatch on this
// thread then costs no more machine stack than a direct call, so recursion
// through a wrapper reaches as deep as the interpreter lets C-level calls go.
// Taken only where `_dispatch` and `_executing` are the monitor's own and no
// forward rescan is due (that comes before the test); anything else
// dispatches as usual.
int nested_direct_body(PyObject *monitor, PyObject *sig) {
    Self self(monitor);
    if (!self.own(core::kDispatch) || !self.own(core::kExecuting)) return 0;
    PyObject *open = self.get(names()._forward_open);
    if (!open) return -1;
    int is_open = core::truth(open);
    Py_DECREF(open);
    if (is_open != 0) return is_open < 0 ? -1 : 0;
    py::object tls = steal(self.get(names()._tls));
    if (!tls) return -1;
    PyObject *stack = local_stack(tls.ptr());
    if (!stack) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int nested;
    if (PySet_CheckExact(stack) && plain_key(sig))
        nested = PySet_GET_SIZE(stack) == 0 ? 0 : PySet_Contains(stack, sig);
    else
        nested = stack == Py_None ? 0 : core::contains(stack, sig);
    Py_DECREF(stack);
    return nested;
}

int nested_direct(PyObject *monitor, PyObject *sig) {
    try {
        return nested_direct_body(monitor, sig);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::exception &) {
        core::translate_current_exception();
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Python-facing entries
// ---------------------------------------------------------------------------

PyObject *m_dispatch(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[7];
    if (!core::parse_args("_dispatch", {"func", "args", "kwargs", "sig", "name", "thunk", "is_method"}, 7, 6, args,
                          nargs, kwnames, a))
        return nullptr;
    int is_method = a[6] ? PyObject_IsTrue(a[6]) : 0;
    if (is_method < 0) return nullptr;
    return dispatch(Self(self), a[0], a[1], a[2], a[3], a[4], a[5], is_method);
}

PyObject *m_executing(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[1];
    if (!core::parse_args("_executing", {}, 0, 0, args, nargs, kwnames, a)) return nullptr;
    return executing(Self(self));
}

PyObject *m_dispatch_inner(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[7];
    if (!core::parse_args("_dispatch_inner", {"func", "args", "kwargs", "sig", "name", "thunk", "is_method"}, 7, 7,
                          args, nargs, kwnames, a))
        return nullptr;
    if (!PyTuple_CheckExact(a[1])) return set_arg_type_error("args", "tuple", a[1]);
    if (!PyDict_CheckExact(a[2])) return set_arg_type_error("kwargs", "dict", a[2]);
    if (!PyTuple_CheckExact(a[3])) return set_arg_type_error("sig", "tuple", a[3]);
    if (!PyUnicode_CheckExact(a[4])) return set_arg_type_error("name", "str", a[4]);
    int is_method = PyObject_IsTrue(a[6]);
    if (is_method < 0) return nullptr;
    return dispatch_inner(Self(self), a[0], a[1], a[2], a[3], a[4], a[5], is_method);
}

}  // namespace

int land_held_signal() {
    // This call's own window, in its machinery: a call that belongs to the
    // machinery of another leaves what was kept to that one.
    Span *s = own_span();
    if (!s || s->phase != kMachinery || !s->window || s->window == Py_None) return 0;
    Untraced own;
    PyObject *f = core::mod_peek("_window_unheld");
    if (!f) return -1;
    PyObject *held = PyObject_CallOneArg(f, s->window);
    if (!held) return -1;
    if (held == Py_None) {
        Py_DECREF(held);
        return 0;
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(held)), held);
    Py_DECREF(held);
    return -1;
}

void disarm_stand() {
    if (!stand_armed) return;
    PyObject *f = core::mod_peek("_stand_disarm");
    PyObject *r = f ? PyObject_CallNoArgs(f) : nullptr;
    if (!r) {
        PyErr_Clear();
        return;
    }
    Py_DECREF(r);
    // Armed again by the next call made on the main thread, when disarmed.
    PyObject *handler = core::mod_peek("_STAND");
    if (handler && PyDict_Check(handler) && PyDict_GET_SIZE(handler) == 0) stand_armed = false;
}

void add_dispatch_methods(py::dict &ns) {
    core::Originals &o = originals();
    o.dispatch = core::def_raw<m_dispatch>(ns, "_dispatch", "($self, func, args, kwargs, sig, name, thunk, is_method=False)");
    o.executing = core::def_raw<m_executing>(ns, "_executing", "($self)");
    o.dispatch_inner = core::def_raw<m_dispatch_inner>(ns, "_dispatch_inner",
                                                       "($self, func, args, kwargs, sig, name, thunk, is_method)");
    state().dispatch_direct = &dispatch_direct;
    state().nested_direct = &nested_direct;
}

}  // namespace kestrin::overflow
