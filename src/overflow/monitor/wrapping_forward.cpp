// Forward-definition discovery: the caller module's public top-level
// functions that do not exist yet when the monitor starts are wrapped as
// soon as the module defines them, by a temporary first-sight trace hook on
// the starting thread, by the load gate's periodic rescan and by dispatch.
//
// The hook hands every event to the tracer that would have had it without
// the monitor: a new frame's "call" event to the thread's previous trace
// function, the caller frame's own events to that frame's own previous
// local tracer (and to nothing when it had none), so debuggers, coverage
// and `trace` keep working.
#include "monitor/wrapping_util.hpp"

#include <cstring>

namespace kestrin::overflow {

namespace {

py::object sys_module() { return state().mod.get("sys"); }

// The interpreter's own sys.settrace or sys.gettrace, made from the sys
// module's definition, whatever its attribute holds now: a debugger
// replaces `sys.settrace` with a function that warns about (or undoes) any
// other caller, and the hook, which hands every event on to the debugger's
// tracer and gives the thread back to it, must not set that off. The
// attribute serves where the definition cannot be read.
py::object interpreter_sys_function(const char *name) {
    py::object sys = sys_module();
    if (PyModule_Check(sys.ptr())) {
        if (PyModuleDef *def = PyModule_GetDef(sys.ptr())) {
            for (PyMethodDef *ml = def->m_methods; ml && ml->ml_name; ++ml) {
                if (std::strcmp(ml->ml_name, name) != 0) continue;
                PyObject *fn = PyCFunction_NewEx(ml, sys.ptr(), nullptr);
                if (!fn) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(fn);
            }
        } else if (PyErr_Occurred()) {
            PyErr_Clear();
        }
    }
    return sys.attr(name);
}

py::object sys_settrace() {
    static PyObject *fn = interpreter_sys_function("settrace").release().ptr();
    return py::reinterpret_borrow<py::object>(fn);
}

py::object sys_gettrace() {
    static PyObject *fn = interpreter_sys_function("gettrace").release().ptr();
    return py::reinterpret_borrow<py::object>(fn);
}

bool is_event(py::handle event, const char *name) {
    return PyUnicode_Check(event.ptr()) && PyUnicode_CompareWithASCIIString(event.ptr(), name) == 0;
}

// A module setting, looked up at each use (an interned name).
py::object mod_attr(PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(state().mod.dict().ptr(), name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "module has no attribute '%U'", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

double elapsed(py::handle self) {
    return to_double(KESTRIN_ATTR(self, "_clock")()) - to_double(KESTRIN_ATTR(self, "_hook_started_at"));
}

// The hook's own limit it has reached, if any: its call cap, then its
// deadline (the clock is read only when the cap has not been reached).
const char *hook_limit_reached(py::handle self) {
    if (greater(KESTRIN_ATTR(self, "_hook_calls"), mod_attr(KESTRIN_NAME("_HOOK_CALL_CAP")))) return "call cap";
    if (elapsed(self) > to_double(mod_attr(KESTRIN_NAME("_HOOK_DEADLINE")))) return "deadline";
    return nullptr;
}

// The collected names the caller's namespace still lacks, sorted.
py::list pending_names(py::handle self) {
    py::list out;
    py::object globals = KESTRIN_ATTR(self, "_caller_globals");
    if (globals.is_none()) return out;
    for (auto name : py::list(KESTRIN_ATTR(self, "_forward_names"))) {
        int has = PySequence_Contains(globals.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) out.append(name);
    }
    out.attr("sort")();
    return out;
}

// The source text the module's loader gives for the frame's module; empty
// when there is none (a loader that reads the file finds it gone as well).
py::object loader_source(py::handle frame) {
    py::object text;
    guard_ordinary([&] {
        py::object globals = frame.attr("f_globals");
        if (!PyDict_Check(globals.ptr())) return;
        PyObject *loader = PyDict_GetItemString(globals.ptr(), "__loader__");
        PyObject *name = PyDict_GetItemString(globals.ptr(), "__name__");
        if (!loader || !name || !PyUnicode_Check(name)) return;
        py::object got = py::reinterpret_borrow<py::object>(loader).attr("get_source")(
            py::reinterpret_borrow<py::object>(name));
        if (PyUnicode_Check(got.ptr())) text = got;
    });
    return text;
}

// The caller's module has no source to scan (`python -c`, standard input,
// an interactive session, a notebook cell): the functions it defines after
// this call are never wrapped, under any policy. That is said once, where it
// happens, instead of the program silently running as without the line.
// What the namespace holds already is wrapped as anywhere: a function whose
// code has a source (a notebook's earlier cells, the script of `python -i`)
// is the program's own and may go out.
void warn_no_source(py::handle caller_frame, py::handle filename) {
    py::object module = py::str("?");
    guard_ordinary([&] {
        py::object globals = caller_frame.attr("f_globals");
        PyObject *name = PyDict_Check(globals.ptr()) ? PyDict_GetItemString(globals.ptr(), "__name__") : nullptr;
        if (name && PyUnicode_Check(name)) module = py::reinterpret_borrow<py::object>(name);
    });
    state().log.warning("overflow: module %s has no source file to scan (%s): the functions it defines from now on "
                        "are not wrapped, and their calls run here",
                        module, filename);
}

void forward_scan(py::object self, py::object caller_frame) {
    py::object filename = caller_frame.attr("f_code").attr("co_filename");
    if (!PyUnicode_Check(filename.ptr()) || PyUnicode_GET_LENGTH(filename.ptr()) == 0 ||
        PyUnicode_READ_CHAR(filename.ptr(), 0) == '<') {
        warn_no_source(caller_frame, filename);
        return;
    }
    py::object text;
    bool on_disk = true;
    guard_ordinary([&] {
        py::object path = import_module("pathlib").attr("Path")(filename);
        on_disk = truthy(path.attr("exists")());
        text = path.attr("read_text")(py::arg("encoding") = "utf-8");
    });
    // A module that is no file of its own (a zipapp's __main__, a module
    // inside an archive on sys.path) has its source from its loader, as
    // tracebacks and inspect get it.
    if (!text && !on_disk) text = loader_source(caller_frame);
    if (!text) {
        warn_no_source(caller_frame, filename);
        return;
    }
    py::object tree;
    guard_ordinary([&] { tree = state().mod.get("ast").attr("parse")(text); });
    if (!tree) return;
    self.attr("_collect_top_defs")(tree.attr("body"));
}

void collect_top_defs(py::object self, py::object body) {
    require_exact(body, &PyList_Type, "body");
    py::object ast = state().mod.get("ast");
    py::object func_types = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
    py::object if_type = ast.attr("If"), try_type = ast.attr("Try");
    py::object with_types = py::make_tuple(ast.attr("With"), ast.attr("AsyncWith"));
    py::object names = self.attr("_forward_names");
    py::object recurse = self.attr("_collect_top_defs");
    for (auto node : py::list(body)) {
        if (py::isinstance(node, func_types)) {
            py::object name = node.attr("name");
            if (PyUnicode_Check(name.ptr()) && !starts_with_underscore(name)) names.attr("add")(name);
        } else if (py::isinstance(node, if_type)) {
            recurse(node.attr("body"));
            recurse(node.attr("orelse"));
        } else if (py::isinstance(node, try_type)) {
            recurse(node.attr("body"));
            recurse(node.attr("orelse"));
            recurse(node.attr("finalbody"));
            for (auto handler : py::list(node.attr("handlers"))) recurse(handler.attr("body"));
        } else if (py::isinstance(node, with_types)) {
            recurse(node.attr("body"));
        }
    }
}

bool forward_pending(py::object self) {
    if (self.attr("_caller_globals").is_none()) return false;
    for (auto name : py::list(self.attr("_forward_names"))) {
        py::object globals = self.attr("_caller_globals");
        if (globals.is_none()) return false;
        int has = PySequence_Contains(globals.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) return true;
    }
    return false;
}

// The caller frame's own local tracer as the hook last saw it (none when
// the hook was never installed).
py::object caller_trace(py::handle self) {
    py::object t = attr_if_present(self, KESTRIN_NAME("_caller_trace"));
    return t ? t : py::none();
}

bool caller_trace_lines(py::handle self) {
    py::object v = attr_if_present(self, KESTRIN_NAME("_caller_trace_lines"));
    return !v || truthy(v);
}

// The hook itself, or one of the bound references to it that it hands the
// caller frame as its local tracer.
bool is_hook_of(py::handle self, py::handle tracer) {
    py::object stored = KESTRIN_ATTR(self, "_hook_fn");
    if (!stored.is_none() && tracer.is(stored)) return true;
    if (!PyMethod_Check(tracer.ptr())) return false;
    py::object own = KESTRIN_ATTR(self, "_first_sight_hook");
    return PyMethod_Check(own.ptr()) && PyMethod_GET_SELF(tracer.ptr()) == PyMethod_GET_SELF(own.ptr()) &&
           PyMethod_GET_FUNCTION(tracer.ptr()) == PyMethod_GET_FUNCTION(own.ptr());
}

#if PY_VERSION_HEX >= 0x030C0000
// Where the interpreter has a monitoring interface, the hook asks it for the
// line and return events of the caller module's own code object alone: no
// trace function is set, so the thread's tracer (a debugger's, coverage's)
// is never touched, and no other code pays anything while the hook lives.
// Its events go to the monitor's (patchable) `_first_sight_hook` as the
// caller frame's "line" and "return". Without a free tool id the hook falls
// back to a trace function.
constexpr int hook_tool_ids[] = {4, 3};

bool install_monitoring(py::object self, py::object frame) {
    py::object monitoring = attr_if_present(sys_module(), KESTRIN_NAME("monitoring"));
    if (!monitoring) return false;
    int tool = -1;
    for (int id : hook_tool_ids) {
        if (!py::object(monitoring.attr("get_tool")(id)).is_none()) continue;
        if (guard_ordinary([&] { monitoring.attr("use_tool_id")(id, "kestrin.overflow"); })) {
            tool = id;
            break;
        }
    }
    if (tool < 0) return false;
    py::object events = monitoring.attr("events");
    py::object code = frame.attr("f_code");
    // Held by the callbacks until they are unregistered.
    py::object monitor = self;
    py::cpp_function on_line([monitor](py::object, py::object) {
        py::object frame = KESTRIN_ATTR(monitor, "_caller_frame");
        if (!frame.is_none()) KESTRIN_ATTR(monitor, "_first_sight_hook")(frame, "line", py::none());
    });
    py::cpp_function on_return([monitor](py::object, py::object, py::object value) {
        py::object frame = KESTRIN_ATTR(monitor, "_caller_frame");
        if (!frame.is_none()) KESTRIN_ATTR(monitor, "_first_sight_hook")(frame, "return", value);
    });
    try {
        monitoring.attr("register_callback")(tool, events.attr("LINE"), on_line);
        monitoring.attr("register_callback")(tool, events.attr("PY_RETURN"), on_return);
        monitoring.attr("set_local_events")(tool, code, events.attr("LINE") | events.attr("PY_RETURN"));
    } catch (py::error_already_set &) {
        guard_ordinary([&] { monitoring.attr("register_callback")(tool, events.attr("LINE"), py::none()); });
        guard_ordinary([&] { monitoring.attr("register_callback")(tool, events.attr("PY_RETURN"), py::none()); });
        guard_ordinary([&] { monitoring.attr("free_tool_id")(tool); });
        throw;
    }
    self.attr("_hook_tool") = py::int_(tool);
    self.attr("_hook_code") = code;
    return true;
}

void uninstall_monitoring(py::handle self) {
    py::object tool = attr_if_present(self, KESTRIN_NAME("_hook_tool"));
    if (!tool || tool.is_none()) return;
    set_attr(self, KESTRIN_NAME("_hook_tool"), py::none());
    py::object code = KESTRIN_ATTR(self, "_hook_code");
    set_attr(self, KESTRIN_NAME("_hook_code"), py::none());
    py::object monitoring = sys_module().attr("monitoring");
    py::object events = monitoring.attr("events");
    guard_ordinary([&] { monitoring.attr("set_local_events")(tool, code, 0); });
    guard_ordinary([&] { monitoring.attr("register_callback")(tool, events.attr("LINE"), py::none()); });
    guard_ordinary([&] { monitoring.attr("register_callback")(tool, events.attr("PY_RETURN"), py::none()); });
    guard_ordinary([&] { monitoring.attr("free_tool_id")(tool); });
}
#else
bool install_monitoring(py::object, py::object) { return false; }
void uninstall_monitoring(py::handle) {}
#endif

#if PY_VERSION_HEX < 0x030C0000
// Without a monitoring interface the hook must be the thread's trace
// function, and the interpreter then calls it for every new frame. Where it
// has no tracer to hand events on to, it is installed behind a C function
// that lets other code's events go at the cost of a comparison: the
// Python-level hook sees every event of the caller frame, and one "call"
// event of other code in every `other_calls_per_look`, enough for it to
// notice its deadline or a stopped monitor while the module's code is away.
// sys.gettrace() still gives the hook, and giving the thread back goes
// through sys.settrace as before.
constexpr long other_calls_per_look = 1024;
long other_calls = 0;

const char *event_name(int what) {
    switch (what) {
    case PyTrace_CALL: return "call";
    case PyTrace_EXCEPTION: return "exception";
    case PyTrace_LINE: return "line";
    case PyTrace_RETURN: return "return";
    case PyTrace_OPCODE: return "opcode";
    default: return nullptr;
    }
}

// The caller frame at installation, only ever compared: the Python-level
// hook tells the caller frame by the monitor's own field.
PyObject *c_caller_frame = nullptr;

int c_first_sight(PyObject *hook, PyFrameObject *frame, int what, PyObject *arg) {
    if (reinterpret_cast<PyObject *>(frame) != c_caller_frame) {
        if (what != PyTrace_CALL || ++other_calls < other_calls_per_look) return 0;
        other_calls = 0;
    }
    const char *name = event_name(what);
    if (!name) return 0;
    PyObject *event = PyUnicode_InternFromString(name);
    if (!event) return -1;
    PyObject *args[] = {reinterpret_cast<PyObject *>(frame), event, arg ? arg : Py_None};
    PyObject *result = PyObject_Vectorcall(hook, args, 3, nullptr);
    Py_DECREF(event);
    if (!result) {
        // As the interpreter treats a failing trace function.
        PyEval_SetTrace(nullptr, nullptr);
        return -1;
    }
    Py_DECREF(result);
    return 0;
}

bool install_c_tracer(py::handle self, py::handle hook) {
    if (!KESTRIN_ATTR(self, "_original_trace").is_none() || !PyMethod_Check(hook.ptr())) return false;
    other_calls = 0;
    c_caller_frame = KESTRIN_ATTR(self, "_caller_frame").ptr();
    PyEval_SetTrace(&c_first_sight, hook.ptr());
    return true;
}
#else
bool install_c_tracer(py::handle, py::handle) { return false; }
#endif

void install_hook(py::object self) {
    if (truthy(self.attr("_hook_installed"))) return;
    py::object frame = self.attr("_caller_frame");
    if (frame.is_none()) return;
    self.attr("_original_trace") = sys_gettrace()();
    self.attr("_hook_started_at") = self.attr("_clock")();
    self.attr("_hook_calls") = py::int_(0);
    self.attr("_forward_noted") = py::bool_(false);
    py::object hook = self.attr("_first_sight_hook");
    self.attr("_hook_fn") = hook;
    if (install_monitoring(self, frame)) {
        // The caller frame keeps its own tracer, which the interpreter
        // calls as before.
        self.attr("_caller_trace") = py::none();
        self.attr("_caller_trace_lines") = py::bool_(true);
        self.attr("_hook_installed") = py::bool_(true);
        return;
    }
    // The caller frame's own local tracer (a debugger's, `trace`'s) and
    // whether it asked for line events: its events go on to it, and it is
    // put back when the hook goes.
    self.attr("_caller_trace") = py::none();
    self.attr("_caller_trace_lines") = py::bool_(true);
    guard_ordinary([&] {
        py::object prior = frame.attr("f_trace");
        py::object lines = frame.attr("f_trace_lines");
        self.attr("_caller_trace") = prior;
        self.attr("_caller_trace_lines") = py::bool_(truthy(lines));
        frame.attr("f_trace_lines") = py::bool_(true);
        frame.attr("f_trace") = hook;
    });
    if (!install_c_tracer(self, hook)) sys_settrace()(hook);
    self.attr("_hook_installed") = py::bool_(true);
}

void uninstall_hook(py::object self) {
    if (!truthy(self.attr("_hook_installed"))) return;
    uninstall_monitoring(self);
    py::object hook = self.attr("_hook_fn");
    guard_ordinary([&] {
        if (py::object(sys_gettrace()()).is(hook)) sys_settrace()(self.attr("_original_trace"));
    });
    guard_ordinary([&] {
        py::object frame = self.attr("_caller_frame");
        if (!frame.is_none() && is_hook_of(self, frame.attr("f_trace"))) {
            frame.attr("f_trace") = caller_trace(self);
            frame.attr("f_trace_lines") = py::bool_(caller_trace_lines(self));
        }
    });
    self.attr("_hook_installed") = py::bool_(false);
    self.attr("_hook_fn") = py::none();
}

// Calls the previous trace function; its ordinary errors count as "no local
// trace function".
py::object chain(py::handle original, py::handle frame, py::handle event, py::handle arg) {
    py::object result = py::none();
    guard_ordinary([&] {
        PyObject *args[] = {frame.ptr(), event.ptr(), arg.ptr()};
        PyObject *r = PyObject_Vectorcall(original.ptr(), args, 3, nullptr);
        if (!r) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(r);
    });
    return result;
}

// Some tracers (coverage's C tracer) make themselves the thread's trace
// function again when they are called for a "call" event. While the hook is
// installed it takes the thread back, so it keeps seeing new frames and keeps
// handing their events on; a tracer that switched tracing off or installed
// something else is left alone.
void reclaim_thread_trace(py::handle self, py::handle original) {
    if (!truthy(KESTRIN_ATTR(self, "_hook_installed"))) return;
    guard_ordinary([&] {
        if (py::object(sys_gettrace()()).is(original)) sys_settrace()(KESTRIN_ATTR(self, "_hook_fn"));
    });
}

// One wrapping pass over the caller's namespace; its ordinary errors are
// ignored (the hook must not fail the traced code).
void rescan_caller(py::handle self) {
    guard_ordinary([&] { KESTRIN_ATTR(self, "_wrap_scope")(KESTRIN_ATTR(self, "_caller_globals")); });
}

// The hook goes at one of its limits. Whatever the module defined up to
// this event is wrapped first, however long ago its last line event was.
void end_hook_at_limit(py::handle self, const char *limit) {
    rescan_caller(self);
    note_forward_end(self, limit);
    KESTRIN_ATTR(self, "_uninstall_hook")();
}

py::object first_sight_hook(py::object self, py::object frame, py::object event, py::object arg) {
    bool own_frame = frame.is(py::object(KESTRIN_ATTR(self, "_caller_frame")));
    if (truthy(KESTRIN_ATTR(self, "_hook_installed"))) {
        // Only the caller module's own top-level events count against the
        // cap: that is the code the hook watches. Imports, library code and
        // the monitor's own work (an offload) run in other frames, however
        // many calls they make.
        if (own_frame) {
            PyObject *calls = PyNumber_Add(KESTRIN_ATTR(self, "_hook_calls").ptr(), py::int_(1).ptr());
            if (!calls) throw py::error_already_set();
            set_attr(self, KESTRIN_NAME("_hook_calls"), py::reinterpret_steal<py::object>(calls));
        }
        if (!truthy(KESTRIN_ATTR(self, "_running"))) {
            KESTRIN_ATTR(self, "_uninstall_hook")();
        } else if (const char *limit = hook_limit_reached(self)) {
            end_hook_at_limit(self, limit);
        }
    }

    py::object original = KESTRIN_ATTR(self, "_original_trace");
    if (!own_frame) {
        if (original.is_none()) return py::none();
        py::object local = chain(original, frame, event, arg);
        if (is_event(event, "call")) reclaim_thread_trace(self, original);
        return local;
    }

    // The caller frame's event goes to the frame's own local tracer, which
    // without the monitor would have had it; what that tracer returns
    // becomes its successor, as the interpreter would make it.
    py::object prior_local = caller_trace(self);
    if (!prior_local.is_none() && (caller_trace_lines(self) || !is_event(event, "line"))) {
        py::object next = chain(prior_local, frame, event, arg);
        if (!next.is_none()) {
            prior_local = next;
            set_attr(self, KESTRIN_NAME("_caller_trace"), next);
        }
    }

    if (is_event(event, "line")) {
        if (truthy(KESTRIN_ATTR(self, "_running")) && truthy(KESTRIN_ATTR(self, "_hook_installed"))) {
            rescan_caller(self);
            if (!truthy(KESTRIN_ATTR(self, "_forward_pending")())) {
                KESTRIN_ATTR(self, "_uninstall_hook")();
            } else if (const char *limit = hook_limit_reached(self)) {
                note_forward_end(self, limit);
                KESTRIN_ATTR(self, "_uninstall_hook")();
            }
        }
    } else if (is_event(event, "return") && truthy(KESTRIN_ATTR(self, "_hook_installed"))) {
        // The module's top-level code is ending: last chance to wrap.
        rescan_caller(self);
        set_attr(self, KESTRIN_NAME("_forward_open"), py::bool_(false));
        note_forward_end(self, nullptr);
        KESTRIN_ATTR(self, "_uninstall_hook")();
    }

    if (truthy(KESTRIN_ATTR(self, "_hook_installed"))) return KESTRIN_ATTR(self, "_first_sight_hook");
    return prior_local;
}

void periodic_rescan(py::object self) {
    if (!truthy(KESTRIN_ATTR(self, "_running"))) return;
    if (!truthy(KESTRIN_ATTR(self, "_forward_open")) || KESTRIN_ATTR(self, "_caller_globals").is_none()) return;
    // Tested again under the scope lock, so a rescan that raced with stop
    // neither wraps nor reopens discovery.
    PyLockGuard lock(KESTRIN_ATTR(self, "_scope_lock"));
    if (!truthy(KESTRIN_ATTR(self, "_running"))) return;
    if (elapsed(self) < to_double(mod_attr(KESTRIN_NAME("_HOOK_DEADLINE")))) {
        KESTRIN_ATTR(self, "_wrap_scope")(KESTRIN_ATTR(self, "_caller_globals"));
        set_attr(self, KESTRIN_NAME("_forward_open"), KESTRIN_ATTR(self, "_forward_pending")());
    } else {
        set_attr(self, KESTRIN_NAME("_forward_open"), py::bool_(false));
        note_forward_end(self, "deadline");
    }
}

}  // namespace

bool user_tracer_active(py::handle self) {
    // The thread's trace function: a debugger's (pdb, an IDE's), coverage's
    // or any sys.settrace tracer, unless it is the first-sight hook standing
    // alone (installed while the thread had no tracer of its own).
    PyThreadState *ts = PyThreadState_Get();
    if (ts->c_tracefunc) {
        bool own = false;
#if PY_VERSION_HEX < 0x030C0000
        own = ts->c_tracefunc == &c_first_sight;
#endif
        if (!own && ts->c_traceobj) {
            py::object hook = attr_or(self, "_hook_fn", py::none());
            own = !hook.is_none() && ts->c_traceobj == hook.ptr() &&
                  attr_or(self, "_original_trace", py::none()).is_none();
        }
        if (!own) return true;
    }
    // A profiler of the thread (cProfile and profile before 3.12, any
    // sys.setprofile or threading.setprofile function) records the call's
    // frames as a tracer does: kestrin never sets one of its own.
    if (ts->c_profilefunc) return true;
#if PY_VERSION_HEX >= 0x030C0000
    // A tool of sys.monitoring other than the hook (which registers under
    // kestrin's own name).
    static PyObject *get_tool = [] {
        py::object monitoring = attr_if_present(sys_module(), KESTRIN_NAME("monitoring"));
        return monitoring ? py::object(monitoring.attr("get_tool")).release().ptr() : nullptr;
    }();
    if (get_tool) {
        for (int id = 0; id < 6; ++id) {
            py::object name = py::reinterpret_steal<py::object>(PyObject_CallFunction(get_tool, "i", id));
            if (!name) throw py::error_already_set();
            if (name.is_none()) continue;
            if (!(PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "kestrin.overflow") == 0))
                return true;
        }
    }
#endif
    return false;
}

void note_forward_end(py::handle self, const char *limit) {
    guard_ordinary([&] {
        py::object noted = attr_if_present(self, KESTRIN_NAME("_forward_noted"));
        if (noted && truthy(noted)) return;
        py::list names = pending_names(self);
        if (py::len(names) == 0) return;
        set_attr(self, KESTRIN_NAME("_forward_noted"), py::bool_(true));
        py::object globals = KESTRIN_ATTR(self, "_caller_globals");
        py::object module = py::none();
        if (PyDict_Check(globals.ptr())) {
            PyObject *m = PyDict_GetItemString(globals.ptr(), "__name__");
            if (m) module = py::reinterpret_borrow<py::object>(m);
        }
        py::str listed = py::str(", ").attr("join")(names);
        if (limit)
            state().log.warning("overflow: discovery of functions %s defines later ended at its %s with %s not "
                                "defined yet; defined from now on, they run unwrapped",
                                module, py::str(limit), listed);
        else
            state().log.info("overflow: the top-level code of %s ended without defining %s", module, listed);
    });
}

void add_forward_methods(py::dict &ns) {
    def_method(ns, "_forward_scan", &forward_scan, py::arg("self"), py::arg("caller_frame"));
    def_method(ns, "_collect_top_defs", &collect_top_defs, py::arg("self"), py::arg("body"));
    def_method(ns, "_forward_pending", &forward_pending, py::arg("self"));
    def_method(ns, "_install_hook", &install_hook, py::arg("self"));
    def_method(ns, "_uninstall_hook", &uninstall_hook, py::arg("self"));
    def_method(ns, "_first_sight_hook", &first_sight_hook, py::arg("self"), py::arg("frame"), py::arg("event"),
               py::arg("arg"));
    def_method(ns, "_periodic_rescan", &periodic_rescan, py::arg("self"));
}

}  // namespace kestrin::overflow
