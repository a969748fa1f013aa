// Means the envelope watches a run with where an offloaded call runs, at a
// cost of a few C instructions for what it does not ask about: the start of
// code objects (envelope/observe.py) and the interpreter's audit events
// (envelope/lasting.py).
//
// The envelope sees each code object of the program's start. From 3.12 on
// the interpreter's own monitoring reports a code object's start until it is
// told to stop at that code object. Turning its events on or off, or on
// again everywhere for what was stopped, makes the interpreter instrument
// anew every frame of every thread and every code object as it next runs
// (about 0.1 ms for the worker's stack each time, three times per call when
// each call turned them on and off, and much more for all the code that runs
// after): so the events are turned on once and stay on, a code object known
// to be no program's is stopped for good, and one of the program's is
// stopped only once it has started many times within one call; the next
// call turns those on again one by one, through a second tool's events of
// that code object alone. A code object between costs a C function call
// per start and a mark read. 3.11 has no
// such thing: a profile or trace function, even a
// C one, sends every instruction of every frame through the interpreter's
// tracing path (several times slower for all code, the libraries' too). What
// 3.11 does offer is the frame-evaluation function of PEP 523, which every
// frame passes through as it starts or resumes and which leaves the
// interpreter's fast paths on; the one thing it takes is the inlining of
// Python-to-Python calls. Here each frame costs one read of a mark kept on
// its code object (the code objects' extra slots, which exist for exactly
// this): a code object already reported for the calls watching now, or
// known to be no program's, passes at once, and only a code object not yet
// decided reaches the envelope's Python.
#include "overflow.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "overflow/analysis/interp_frames.hpp"

#if defined(KESTRIN_INTERP_FRAMES) && PY_VERSION_HEX < 0x030C0000
#define KESTRIN_FRAME_HOOK 1
// The kind of a local that lives in a cell (internal/pycore_code.h).
#ifndef CO_FAST_CELL
#define CO_FAST_CELL 0x40
#endif
// What a code object's co_extra points to (Objects/codeobject.c, 3.11).
struct CodeExtra {
    Py_ssize_t ce_size;
    void *ce_extras[1];
};
#endif

namespace kestrin::overflow {

#ifdef KESTRIN_FRAME_HOOK
namespace {

// Marks kept in a code object's extra slot: (epoch << 2) | 1 once every
// watching call has been told of it; (generation << 2) | 2 once it is known
// not to be the program's. A new watching call moves the epoch, so that
// each call is told of each code object anew; a new set of program modules
// moves the generation. Plain data, set up before any code runs and never
// torn down: frames may pass after the module's teardown.
struct Starts {
    PyObject *callback;  // strong while installed
    _PyFrameEvalFunction below;
    // An evaluator that put itself in front of ours while we watched and
    // handed us its frames (we were the one it keeps beneath it, as a JIT
    // compiler's evaluator does): ours stands in front of it again and
    // hands it each frame, so that every frame still passes here first.
    _PyFrameEvalFunction front;
    Py_ssize_t index;
    uintptr_t epoch;
    uintptr_t generation;
    uintptr_t told;     // (epoch << 2) | 1
    uintptr_t foreign;  // (generation << 2) | 2
    bool installed;
    // Something else took the frame-evaluation function while we watched
    // and we could not stand in front of it again: what it evaluates
    // itself we may not see.
    bool displaced;
};

Starts g_starts = {nullptr, nullptr, nullptr, -1, 1, 1, (1 << 2) | 1, (1 << 2) | 2, false, false};

inline int &in_callback() {
    static thread_local int depth __attribute__((tls_model("initial-exec"))) = 0;
    return depth;
}

// Set while this thread is inside the evaluator ours hands its frames to:
// a frame reaching ours then is one that evaluator hands on to what it keeps
// beneath it (ours), not one the interpreter starts.
inline bool &in_front() {
    static thread_local bool inside __attribute__((tls_model("initial-exec"))) = false;
    return inside;
}

inline PyObject *eval_below(PyThreadState *ts, _PyInterpreterFrame *frame, int throwflag) {
    _PyFrameEvalFunction below = g_starts.below;
    if (below) return below(ts, frame, throwflag);
    return _PyEval_EvalFrameDefault(ts, frame, throwflag);
}

inline uintptr_t mark_of(PyCodeObject *code) {
    auto *extra = static_cast<CodeExtra *>(code->co_extra);
    Py_ssize_t index = g_starts.index;
    return extra && index < extra->ce_size ? reinterpret_cast<uintptr_t>(extra->ce_extras[index]) : 0;
}

// The first positional argument of a frame about to run, borrowed, or
// nullptr: as the caller passed it, or, in a frame that already ran (a
// generator resumed), the value of the cell it was moved into.
PyObject *first_argument(_PyInterpreterFrame *frame) {
    PyCodeObject *code = frame->f_code;
    if (code->co_argcount <= 0) return nullptr;
    PyObject *v = frame->localsplus[0];
    if (v && _PyInterpreterFrame_LASTI(frame) >= 0 &&
        (PyBytes_AS_STRING(code->co_localspluskinds)[0] & CO_FAST_CELL) && PyCell_Check(v))
        v = PyCell_GET(v);
    return v;
}

// Tells the envelope that `frame`'s code starts; 0, or -1 with its error set.
int report(_PyInterpreterFrame *frame, uintptr_t mark) {
    Starts &s = g_starts;
    // The marks as they stand now: a call that starts watching while the
    // envelope looks is told of this code object again.
    uintptr_t told = s.told, foreign = s.foreign;
    PyObject *callback = s.callback;
    Py_INCREF(callback);
    PyObject *code = reinterpret_cast<PyObject *>(frame->f_code);
    PyObject *first = first_argument(frame);
    PyObject *args[3] = {code, frame->f_globals, first};
    ++in_callback();
    PyObject *answer = PyObject_Vectorcall(callback, args, first ? 3 : 2, nullptr);
    --in_callback();
    Py_DECREF(callback);
    if (!answer) return -1;
    long verdict = PyLong_Check(answer) ? PyLong_AsLong(answer) : 0;
    Py_DECREF(answer);
    if (verdict == -1 && PyErr_Occurred()) return -1;
    uintptr_t now = verdict == 1 ? told : verdict == 2 ? foreign : mark;
    if (now != mark && _PyCode_SetExtra(code, s.index, reinterpret_cast<void *>(now)) < 0) return -1;
    return 0;
}

// Shows `frame`'s code to the envelope unless its mark says it was shown,
// then has `eval` evaluate it.
template <typename Eval>
inline PyObject *watch(PyThreadState *ts, _PyInterpreterFrame *frame, int throwflag, Eval eval) {
    Starts &s = g_starts;
    if (!s.callback || in_callback()) return eval(ts, frame, throwflag);
    uintptr_t mark = mark_of(frame->f_code);
    if (mark == s.told || mark == s.foreign) return eval(ts, frame, throwflag);
    // A frame that is thrown into (a generator's throw) carries its
    // exception: it waits while the envelope looks.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    if (throwflag) PyErr_Fetch(&type, &value, &tb);
    if (report(frame, mark) < 0) {
        // The envelope's own failures are caught in its Python; what
        // reaches here is raised into the program (an interrupt): the frame
        // is entered with it, as a generator is thrown into, so that it
        // leaves the frame as it would have from its first instruction.
        if (throwflag) _PyErr_ChainExceptions(type, value, tb);
        return eval(ts, frame, 1);
    }
    if (throwflag) PyErr_Restore(type, value, tb);
    return eval(ts, frame, throwflag);
}

PyObject *watch_frame(PyThreadState *ts, _PyInterpreterFrame *frame, int throwflag);
PyObject *watch_in_front(PyThreadState *ts, _PyInterpreterFrame *frame, int throwflag);

// `current`, not ours, stands where the interpreter looks and hands ours a
// frame (ours is the one it keeps beneath it, as a compiler's evaluator
// does while a compiled function runs): while ours watches, it stands in
// front of that one again, handing it each frame, so that every frame still
// passes here first; that one finds ours again where it puts itself back. A
// second one besides it is more than ours can stand in front of.
void take_front(PyThreadState *ts, _PyFrameEvalFunction current) {
    Starts &s = g_starts;
    if (current == &watch_in_front || !s.installed || !s.callback) return;
    if (s.front && s.front != current) {
        s.displaced = true;
        return;
    }
    s.front = current;
    _PyInterpreterState_SetEvalFrameFunc(ts->interp, &watch_in_front);
}

// A frame handed here by the evaluator in front of ours, or by one ours
// stands in front of: evaluated by what lies beneath ours, its own calls
// starting in front again.
PyObject *eval_handed(PyThreadState *ts, _PyInterpreterFrame *frame, int throwflag) {
    bool &inside = in_front();
    bool was = inside;
    inside = false;
    PyObject *result = eval_below(ts, frame, throwflag);
    inside = was;
    return result;
}

PyObject *eval_through_front(PyThreadState *ts, _PyInterpreterFrame *frame, int throwflag) {
    _PyFrameEvalFunction front = g_starts.front;
    bool &inside = in_front();
    if (!front || inside) return eval_handed(ts, frame, throwflag);
    inside = true;
    PyObject *result = front(ts, frame, throwflag);
    inside = false;
    return result;
}

PyObject *watch_handed(PyThreadState *ts, _PyInterpreterFrame *frame, int throwflag,
                       _PyFrameEvalFunction current) {
    take_front(ts, current);
    return watch(ts, frame, throwflag,
                 [](PyThreadState *t, _PyInterpreterFrame *f, int th) { return eval_handed(t, f, th); });
}

// The evaluator while nothing stands in front of ours.
PyObject *watch_frame(PyThreadState *ts, _PyInterpreterFrame *frame, int throwflag) {
    _PyFrameEvalFunction current = _PyInterpreterState_GetEvalFrameFunc(ts->interp);
    if (current != &watch_frame) return watch_handed(ts, frame, throwflag, current);
    return watch(ts, frame, throwflag,
                 [](PyThreadState *t, _PyInterpreterFrame *f, int th) { return eval_below(t, f, th); });
}

// The evaluator once ours stands in front of another.
PyObject *watch_in_front(PyThreadState *ts, _PyInterpreterFrame *frame, int throwflag) {
    _PyFrameEvalFunction current = _PyInterpreterState_GetEvalFrameFunc(ts->interp);
    if (current != &watch_in_front) return watch_handed(ts, frame, throwflag, current);
    return watch(ts, frame, throwflag,
                 [](PyThreadState *t, _PyInterpreterFrame *f, int th) { return eval_through_front(t, f, th); });
}

}  // namespace
#elif PY_VERSION_HEX >= 0x030C0000
#define KESTRIN_MONITOR_STARTS 1
namespace {

// Marks kept in a code object's extra slot: (epoch << 8) | (starts << 2) | 1
// once every watching call has been told of it (counting its starts since);
// (epoch << 8) | 3 once it has been stopped in this epoch; (generation << 8)
// | 2 once it is known not to be the program's. As with the frame hook, a
// new watching call moves the epoch and a new set of program modules the
// generation.
constexpr uintptr_t kTold = 1, kForeign = 2, kStopped = 3;
constexpr int kCountShift = 2;
constexpr uintptr_t kCountMask = uintptr_t(63) << kCountShift;
constexpr int kEpochShift = 8;
// Starts of one code object of the program's within one epoch after which
// it is stopped: each costs a C call until then, and the next call turns it
// on again.
constexpr uintptr_t kStopAfter = 16;

struct Starts {
    PyObject *callback = nullptr;    // strong: the envelope's judge
    PyObject *monitoring = nullptr;  // sys.monitoring, strong once found
    PyObject *disable = nullptr;     // sys.monitoring.DISABLE, strong
    PyObject *hook = nullptr;        // the function the interpreter calls
    Py_ssize_t index = -1;
    int tool = -1;
    // The tool whose events of a code object alone turn it on again (-1:
    // none was free, and every stopped one is turned on again at once).
    int rearm = -1;
    uintptr_t epoch = 1;
    uintptr_t generation = 1;
    // The program's code objects stopped in this epoch, strong.
    std::vector<PyObject *> stopped;
    // Everything stopped is to be turned on again at once.
    bool restart = false;
};

Starts &g_starts() {
    static Starts *s = new Starts();  // never destroyed: starts may be reported after module teardown
    return *s;
}

inline uintptr_t told_mark(const Starts &s) { return (s.epoch << kEpochShift) | kTold; }
inline uintptr_t foreign_mark(const Starts &s) { return (s.generation << kEpochShift) | kForeign; }
inline uintptr_t stopped_mark(const Starts &s) { return (s.epoch << kEpochShift) | kStopped; }

inline int &in_callback() {
    static thread_local int depth __attribute__((tls_model("initial-exec"))) = 0;
    return depth;
}

inline PyObject *disable(const Starts &s) { return Py_NewRef(s.disable); }

// Tells the envelope that `code`, the code of the frame now starting, starts;
// returns its verdict (0, 1 or 2), or -1 with its error set.
long report(Starts &s, PyObject *code) {
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    if (!frame) return 0;
    PyObject *globals = PyFrame_GetGlobals(frame);
    PyObject *first = nullptr;
    auto *co = reinterpret_cast<PyCodeObject *>(code);
    if (co->co_argcount > 0) {
        PyObject *names = PyCode_GetVarnames(co);
        if (names && PyTuple_Check(names) && PyTuple_GET_SIZE(names) > 0)
            first = PyFrame_GetVar(frame, PyTuple_GET_ITEM(names, 0));
        Py_XDECREF(names);
        if (!first) PyErr_Clear();  // unbound (deleted already): none
    }
    PyObject *callback = Py_NewRef(s.callback);
    PyObject *args[3] = {code, globals, first};
    ++in_callback();
    PyObject *answer = PyObject_Vectorcall(callback, args, first ? 3 : 2, nullptr);
    --in_callback();
    Py_DECREF(callback);
    Py_DECREF(globals);
    Py_XDECREF(first);
    if (!answer) return -1;
    long verdict = PyLong_Check(answer) ? PyLong_AsLong(answer) : 0;
    Py_DECREF(answer);
    return verdict;
}

// The interpreter's PY_START callback: (code, offset).
PyObject *code_started(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    Starts &s = g_starts();
    if (nargs < 1 || !PyCode_Check(args[0])) Py_RETURN_NONE;
    PyObject *code = args[0];
    void *extra = nullptr;
    if (PyUnstable_Code_GetExtra(code, s.index, &extra) < 0) return nullptr;
    uintptr_t mark = reinterpret_cast<uintptr_t>(extra);
    // No program's, or stopped in this epoch already (the other tool, on
    // for it too, reports it as well).
    if (mark == foreign_mark(s) || mark == stopped_mark(s)) return disable(s);
    if ((mark & ~kCountMask) == told_mark(s)) {
        uintptr_t starts = ((mark & kCountMask) >> kCountShift) + 1;
        if (starts >= kStopAfter) {
            if (s.rearm < 0) {
                s.restart = true;
            } else {
                if (PyUnstable_Code_SetExtra(code, s.index, reinterpret_cast<void *>(stopped_mark(s))) < 0)
                    return nullptr;
                s.stopped.push_back(Py_NewRef(code));
            }
            return disable(s);
        }
        if (PyUnstable_Code_SetExtra(code, s.index,
                                     reinterpret_cast<void *>((mark & ~kCountMask) | (starts << kCountShift))) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }
    // The envelope's own code run while it looks is judged when it runs
    // outside of that.
    if (!s.callback || in_callback()) Py_RETURN_NONE;
    // The marks as they stand now: a call that starts watching while the
    // envelope looks is told of this code object again.
    uintptr_t told = told_mark(s), foreign = foreign_mark(s);
    long verdict = report(s, code);
    if (verdict == -1 && PyErr_Occurred()) return nullptr;  // an interrupt: raised where the code starts
    uintptr_t now = verdict == 1 ? told : verdict == 2 ? foreign : mark;
    if (now != mark && PyUnstable_Code_SetExtra(code, s.index, reinterpret_cast<void *>(now)) < 0) return nullptr;
    if (verdict == 2) return disable(s);
    Py_RETURN_NONE;
}

PyMethodDef code_started_def = {"_kestrin_code_started", reinterpret_cast<PyCFunction>(
                                    reinterpret_cast<void (*)()>(&code_started)),
                                METH_FASTCALL, nullptr};

constexpr int start_tool_ids[] = {4, 3};
// kestrin's own name: a call decided where a tool of another name is on
// runs here, for that tool (a debugger, a profiler) to see it.
constexpr const char *kToolName = "kestrin.overflow";

bool holds(const Starts &s, int tool) {
    py::object name = py::reinterpret_borrow<py::object>(s.monitoring).attr("get_tool")(tool);
    return !name.is_none() && py::cast<std::string>(name) == kToolName;
}

// Whether our tool still holds its id with its events on: someone may have
// freed it or turned them off, and then starts went unseen.
bool tool_intact(const Starts &s) {
    if (s.tool < 0) return false;
    if (!holds(s, s.tool)) return false;
    py::object mon = py::reinterpret_borrow<py::object>(s.monitoring);
    long events = py::cast<long>(mon.attr("get_events")(s.tool));
    long wanted = py::cast<long>(mon.attr("events").attr("PY_START"));
    return (events & wanted) == wanted;
}

// Takes a tool id and turns its PY_START events on for good; false where no
// id is free.
bool install_tool(Starts &s) {
    if (!s.monitoring) {
        py::object mon = py::getattr(py::module_::import("sys"), "monitoring", py::none());
        if (mon.is_none()) return false;
        if (s.index < 0) {
            s.index = PyUnstable_Eval_RequestCodeExtraIndex(nullptr);
            if (s.index < 0) {
                PyErr_Clear();
                return false;
            }
        }
        s.hook = PyCFunction_New(&code_started_def, nullptr);
        if (!s.hook) throw py::error_already_set();
        s.disable = py::object(mon.attr("DISABLE")).release().ptr();
        s.monitoring = mon.release().ptr();
    }
    py::object mon = py::reinterpret_borrow<py::object>(s.monitoring);
    auto take = [&](int other) {
        for (int id : start_tool_ids) {
            if (id == other || !py::object(mon.attr("get_tool")(id)).is_none()) continue;
            try {
                mon.attr("use_tool_id")(id, kToolName);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) throw;
                continue;
            }
            return id;
        }
        return -1;
    };
    int tool = take(-1);
    if (tool < 0) return false;
    py::object start = mon.attr("events").attr("PY_START");
    mon.attr("register_callback")(tool, start, py::handle(s.hook));
    mon.attr("set_events")(tool, start);
    s.tool = tool;
    if (s.rearm >= 0 && !holds(s, s.rearm)) s.rearm = -1;
    if (s.rearm < 0) {
        s.rearm = take(tool);
        if (s.rearm >= 0) mon.attr("register_callback")(s.rearm, start, py::handle(s.hook));
    }
    // Marks of an earlier tool's time may be stale: judged anew.
    ++s.epoch;
    ++s.generation;
    return true;
}

}  // namespace
#endif

namespace {

// The audit hook. One added from Python is called for every audit event of
// the process for the rest of its life, each call building the event's
// name, iterating the hook list and entering a Python function: builtins.id
// alone raises one per id() call, thousands in a deepcopy. This one, added
// once, answers every event in C unless a run is watched and the event is
// one the envelope asks about; then it calls the envelope's hook.
struct Effects {
    bool added = false;
    PyObject *callback = nullptr;  // strong while armed
    PyInterpreterState *interp = nullptr;
    // Views into `held`, looked up without copying the event's name.
    std::unordered_set<std::string_view> names;
    std::vector<std::unique_ptr<std::string>> held;
};

Effects &effects() {
    static Effects *e = new Effects();  // never destroyed: events may come after module teardown
    return *e;
}

// builtins.id raises its audit event at every call, and with any hook in
// the process the interpreter builds the event's arguments and walks the
// hook list for it: a tenth to a third of a deepcopy's time, only because
// our hook is there and ignores the event. Once ours is added, id answers at
// once where nothing could see the event: no hook but ours, none asking for
// it. The function object stays what it was (its identity, name, hash and
// equality come from its object, its method's C function and its module,
// all unchanged); only its call and its method's flags change. Its flags
// gain METH_COEXIST, meaningless for a function, so that the interpreter's
// call sites for plain one-argument builtins, which call the C function
// directly, leave it to the vectorcall instead.
struct QuietId {
    PyObject *function = nullptr;  // builtins.id, strong once patched
    vectorcallfunc audited = nullptr;
    PyMethodDef method{};
    // A hook not ours was there before ours or was added since: every
    // id() is audited as before.
    bool others = false;
    // The envelope asks for builtins.id itself.
    bool asked = false;
};

QuietId &quiet_id() {
    static QuietId *q = new QuietId();  // never destroyed, as the hook
    return *q;
}

PyObject *quiet_id_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    QuietId &q = quiet_id();
    if (q.others || q.asked || PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames)))
        return q.audited(callable, args, nargsf, kwnames);
    return PyLong_FromVoidPtr(args[0]);
}

PyObject *note_probe(void *seen) {
    *static_cast<bool *>(seen) = true;
    Py_RETURN_NONE;
}

// Whether any audit hook is in the process now: the interpreter builds an
// event's arguments only when there is one to give them to.
bool any_audit_hook() {
    bool seen = false;
    if (PySys_Audit("kestrin.overflow.probe", "O&", &note_probe, &seen) < 0) {
        PyErr_Clear();
        return true;
    }
    return seen;
}

// Right after our hook is added, while `others` is still known.
void quiet_builtin_id(bool others) {
#ifdef WITH_DTRACE
    // Its audit probe may be attached at any time: nothing can tell.
    return;
#endif
    QuietId &q = quiet_id();
    q.others = others;
    if (others || q.function) return;
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    PyObject *f = builtins ? PyDict_GetItemString(builtins, "id") : nullptr;
    if (!f || !PyCFunction_CheckExact(f)) return;
    auto *fn = reinterpret_cast<PyCFunctionObject *>(f);
    if (!fn->vectorcall || fn->m_ml->ml_flags != METH_O || std::strcmp(fn->m_ml->ml_name, "id") != 0) return;
    q.method = *fn->m_ml;
    q.method.ml_flags = METH_O | METH_COEXIST;
    q.audited = fn->vectorcall;
    q.function = Py_NewRef(f);
    fn->m_ml = &q.method;
    fn->vectorcall = &quiet_id_call;
}

int effects_hook(const char *event, PyObject *args, void *) {
    Effects &e = effects();
    if (event[0] == 's' && std::strcmp(event, "sys.addaudithook") == 0) quiet_id().others = true;
    PyObject *callback = e.callback;
    if (!callback || e.names.find(std::string_view(event)) == e.names.end()) return 0;
    // Hooks added from C serve every interpreter of the process; the
    // callback is the one of the interpreter that asked.
    if (PyInterpreterState_Get() != e.interp) return 0;
    PyObject *name = PyUnicode_FromString(event);
    if (!name) return -1;
    Py_INCREF(callback);
    PyObject *call_args[2] = {name, args};
    PyObject *answer = PyObject_Vectorcall(callback, call_args, 2, nullptr);
    Py_DECREF(callback);
    Py_DECREF(name);
    if (!answer) return -1;
    Py_DECREF(answer);
    return 0;
}

}  // namespace

void init_run_watch(py::module_ &m) {
    // _watch_effects(callback, names=None) -> bool: from now on
    // `callback(event, args)` is called for the audit events named (an
    // iterable of texts; None: those named last); what it raises stops the
    // operation. _watch_effects(None) stops that (the hook stays, answering
    // every event at once: hooks cannot be removed).
    m.def("_watch_effects", [](py::object callback, py::object names) -> bool {
        Effects &e = effects();
        if (callback.is_none()) {
            Py_CLEAR(e.callback);
            return true;
        }
        if (!names.is_none()) {
            std::vector<std::unique_ptr<std::string>> held;
            std::unordered_set<std::string_view> wanted;
            for (py::handle n : names) {
                held.push_back(std::make_unique<std::string>(py::cast<std::string>(n)));
                wanted.insert(*held.back());
            }
            quiet_id().asked = wanted.count("builtins.id") > 0;
            e.names = std::move(wanted);
            e.held = std::move(held);
        }
        if (!e.added) {
            bool others = any_audit_hook();
            if (PySys_AddAuditHook(&effects_hook, nullptr) < 0) {
                // An audit hook of someone else's refused it: the caller
                // adds its own.
                if (PyErr_ExceptionMatches(PyExc_Exception)) {
                    PyErr_Clear();
                    return false;
                }
                throw py::error_already_set();
            }
            e.added = true;
            quiet_builtin_id(others);
        }
        e.interp = PyInterpreterState_Get();
        Py_INCREF(callback.ptr());
        Py_XSETREF(e.callback, callback.ptr());
        return true;
    }, py::arg("callback"), py::arg("names") = py::none());
    // _watch_code_starts(callback) -> bool: from now on `callback(code,
    // globals[, first argument])` is called as a code object not yet decided
    // starts; it answers 0 (tell again), 1 (told: not again until
    // _code_starts_anew) or 2 (no program's: not again until
    // _code_starts_anew(True)). False where the interpreter cannot do this
    // cheaply (the caller has means of its own there).
    m.def("_watch_code_starts", [](py::object callback) -> bool {
#ifdef KESTRIN_FRAME_HOOK
        Starts &s = g_starts;
        if (s.index < 0) {
            s.index = _PyEval_RequestCodeExtraIndex(nullptr);
            if (s.index < 0) {
                PyErr_Clear();
                return false;
            }
        }
        PyInterpreterState *interp = PyInterpreterState_Get();
        if (!s.installed) {
            _PyFrameEvalFunction current = _PyInterpreterState_GetEvalFrameFunc(interp);
            s.below = current == &watch_frame || current == &watch_in_front || current == &_PyEval_EvalFrameDefault
                          ? nullptr
                          : current;
            _PyInterpreterState_SetEvalFrameFunc(interp, &watch_frame);
            s.installed = true;
            s.displaced = false;
            s.front = nullptr;
        }
        Py_INCREF(callback.ptr());
        Py_XSETREF(s.callback, callback.ptr());
        return true;
#elif defined(KESTRIN_MONITOR_STARTS)
        Starts &s = g_starts();
        if (!tool_intact(s)) {
            if (s.tool >= 0) {
                // Our id was taken from us: it is another's now.
                s.tool = -1;
            }
            if (!install_tool(s)) return false;
        }
        Py_INCREF(callback.ptr());
        Py_XSETREF(s.callback, callback.ptr());
        return true;
#else
        return false;
#endif
    });
    // _unwatch_code_starts() -> bool: stops; True when every frame since
    // _watch_code_starts passed here first.
    m.def("_unwatch_code_starts", []() -> bool {
#ifdef KESTRIN_FRAME_HOOK
        Starts &s = g_starts;
        Py_CLEAR(s.callback);
        if (!s.installed) return true;
        bool whole = !s.displaced;
        PyInterpreterState *interp = PyInterpreterState_Get();
        _PyFrameEvalFunction current = _PyInterpreterState_GetEvalFrameFunc(interp);
        if (current == &watch_frame || current == &watch_in_front) {
            _PyInterpreterState_SetEvalFrameFunc(interp, s.below ? s.below : &_PyEval_EvalFrameDefault);
            s.installed = false;
            // What stood in front of ours puts itself in front of what it
            // finds next time.
            s.front = nullptr;
        } else {
            // Another evaluator stands on ours and may call it still: ours
            // stays, passing every frame on.
            whole = false;
        }
        return whole;
#elif defined(KESTRIN_MONITOR_STARTS)
        // The events stay on: the judge keeps answering (no watcher: each
        // code object is the program's or not) and code that is no
        // program's is stopped for good.
        return tool_intact(g_starts());
#else
        return true;
#endif
    });
    // _code_starts_whole() -> bool: whether every frame since
    // _watch_code_starts passed here first.
    m.def("_code_starts_whole", []() -> bool {
#ifdef KESTRIN_FRAME_HOOK
        Starts &s = g_starts;
        _PyFrameEvalFunction current = _PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Get());
        return !s.displaced && (!s.installed || current == &watch_frame || current == &watch_in_front);
#elif defined(KESTRIN_MONITOR_STARTS)
        return tool_intact(g_starts());
#else
        return true;
#endif
    });
    // _code_starts_anew(program=False): the code objects told are told again
    // (a new call watches); with `program`, those judged no program's too
    // (the program's modules are others now).
    m.def("_code_starts_anew", [](bool program) {
#ifdef KESTRIN_FRAME_HOOK
        Starts &s = g_starts;
        s.told = (++s.epoch << 2) | 1;
        if (program) s.foreign = (++s.generation << 2) | 2;
#elif defined(KESTRIN_MONITOR_STARTS)
        Starts &s = g_starts();
        ++s.epoch;
        if (program) ++s.generation;
        std::vector<PyObject *> stopped;
        stopped.swap(s.stopped);
        bool restart = s.restart || program;
        if (!restart && !stopped.empty()) {
            // Each stopped code object starts again through the other tool's
            // events of it alone (off first: one it had stopped is on again).
            try {
                py::object mon = py::reinterpret_borrow<py::object>(s.monitoring);
                py::object set_local = mon.attr("set_local_events");
                py::object start = mon.attr("events").attr("PY_START");
                for (PyObject *code : stopped) {
                    set_local(s.rearm, py::handle(code), 0);
                    set_local(s.rearm, py::handle(code), start);
                }
            } catch (py::error_already_set &) {
                // The tool was taken from us: everything starts again.
                s.rearm = -1;
                restart = true;
            }
        }
        for (PyObject *code : stopped) Py_DECREF(code);
        if (restart && s.tool >= 0) {
            // What was stopped starts again: told anew, or judged anew.
            s.restart = false;
            py::reinterpret_borrow<py::object>(s.monitoring).attr("restart_events")();
        }
#endif
    }, py::arg("program") = false);
}

}  // namespace kestrin::overflow
