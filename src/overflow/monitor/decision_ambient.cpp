// Calls that depend on what only this process has stay here: the process
// environment (it holds secrets and is never sent), the program's arguments,
// its working directory and standard input; files written by path (where the
// call is sent such a file would be written somewhere else, or lost); the
// process-wide logging and warning configuration a call changes; callbacks of
// numpy's error handling and context variables, which cannot be carried;
// pyplot's figures (a call drawing on the current figure must draw on the
// caller's); a debugger the call would start (it reads standard input); code
// that handles Ctrl-C itself (an interrupt arrives here, never where the
// call runs, so its handler would never run and what it keeps would be
// lost); a
// tracer, compiler, transform or profiler of torch recording on the calling
// thread (what it records is this process's, and it would record the
// envelope's own tensor work).
// Everything else a call reads without naming it travels in the envelope.
//
// The source test works on the syntax tree, by name: `os.environ`,
// `from os import environ` and `o.environ` after `import os as o` all hit. A
// source that does not parse cannot be judged and keeps the call here.
#include "monitor/decision_ambient.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrin::overflow::core {

namespace {

using NameSet = std::unordered_set<std::string>;

// Read anywhere, as an attribute: environment, arguments, working directory,
// home directory, standard input.
const NameSet kReadAttrs = {"environ",  "environb",   "getenv",   "getenvb",  "putenv",  "unsetenv",
                          "argv",     "orig_argv",  "getcwd",   "getcwdb",  "chdir",   "fchdir",
                          "expanduser", "expandvars", "abspath", "realpath", "relpath", "stdin"};
// The same, imported by name.
const NameSet kReadNames = {"environ", "environb", "getenv", "getenvb", "putenv",     "unsetenv",   "argv",
                          "getcwd",  "getcwdb",  "chdir",  "fchdir",  "expanduser", "expandvars", "abspath",
                          "realpath", "stdin"};
// Methods that read the working or home directory when called.
const NameSet kReadCalls = {"cwd", "home", "absolute", "resolve"};
// Argument parsers that read sys.argv when given no arguments.
const NameSet kArgvParsers = {"parse_args", "parse_known_args", "parse_intermixed_args", "parse_known_intermixed_args"};

// Writers by path: pathlib, os, numpy, pandas, torch, imaging and plotting.
const NameSet kWriteCalls = {"touch",        "mkdir",          "makedirs",      "write_text",     "write_bytes",
                           "unlink",       "rmdir",          "removedirs",    "rename",         "symlink_to",
                           "hardlink_to",  "link_to",        "chmod",         "lchmod",         "chown",
                           "lchown",       "symlink",        "save",          "savez",          "savez_compressed",
                           "savetxt",      "tofile",         "to_csv",        "to_parquet",     "to_pickle",
                           "to_feather",   "to_hdf",         "to_sql",        "to_json",        "to_excel",
                           "to_stata",     "to_orc",         "to_xml",        "to_netcdf",      "to_zarr",
                           "imwrite",      "imsave",         "savefig",       "save_pretrained", "save_model",
                           "save_weights", "save_checkpoint"};
// Writers only when given somewhere to write (else they return text).
const NameSet kWriteWithTarget = {"to_html", "to_latex", "to_markdown", "to_string"};
// Writers imported by name.
const NameSet kWriteNames = {"savez",   "savez_compressed", "savetxt", "imwrite", "imsave",
                           "savefig", "makedirs",         "mkdir",   "rmdir",   "unlink", "symlink"};
// Process-wide logging configuration.
const NameSet kLogConfig = {"basicConfig", "dictConfig", "fileConfig", "addHandler", "removeHandler", "captureWarnings",
                          "setLevel"};
// Process-wide warning filters (kept inside catch_warnings they stay the call's).
const NameSet kWarnConfig = {"simplefilter", "filterwarnings", "resetwarnings"};
// Debuggers, which stop the call and read standard input.
const NameSet kDebugCalls = {"set_trace", "breakpointhook", "post_mortem"};
const NameSet kDebuggers = {"pdb", "ipdb", "pudb"};

std::string text_of(py::handle s) { return s.cast<std::string>(); }

// Names the function's code (or code nested in it) binds locally: an except
// clause naming one of them names a value known only as the code runs.
void local_names(py::handle code, std::unordered_set<std::string> &out) {
    for (const char *field : {"co_varnames", "co_cellvars"})
        for (py::handle n : code.attr(field)) out.insert(text_of(n));
    py::object code_type = py::type::of(code);
    for (py::handle k : code.attr("co_consts"))
        if (py::isinstance(k, code_type)) local_names(k, out);
}

// What an except clause's type expression names, looked up without running
// any of the program's code: a name of the function's globals, closure or
// builtins, and attributes of modules and classes under it. Empty when that
// cannot be known.
std::optional<py::object> resolve_static(py::handle expr, py::handle func, const py::object &ast,
                                         const std::unordered_set<std::string> &locals) {
    if (py::isinstance(expr, ast.attr("Name"))) {
        std::string id = text_of(expr.attr("id"));
        if (locals.count(id)) return std::nullopt;
        py::object code = attr_or(func, "__code__", py::none());
        py::object closure = attr_or(func, "__closure__", py::none());
        if (!code.is_none() && !closure.is_none()) {
            py::tuple free = code.attr("co_freevars");
            for (size_t i = 0; i < py::len(free); ++i) {
                if (text_of(free[i]) != id) continue;
                PyObject *v = PyCell_Get(py::tuple(closure)[i].ptr());
                if (!v) {
                    PyErr_Clear();
                    return std::nullopt;
                }
                return py::reinterpret_steal<py::object>(v);
            }
        }
        py::object globals = attr_or(func, "__globals__", py::none());
        if (!PyDict_Check(globals.ptr())) return std::nullopt;
        py::str key(id);
        PyObject *v = PyDict_GetItemWithError(globals.ptr(), key.ptr());  // borrowed
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject *b = PyDict_GetItemString(globals.ptr(), "__builtins__");  // borrowed
        py::object builtins = b ? py::reinterpret_borrow<py::object>(b) : import_module("builtins");
        if (PyModule_Check(builtins.ptr())) builtins = py::reinterpret_borrow<py::object>(PyModule_GetDict(builtins.ptr()));
        if (!PyDict_Check(builtins.ptr())) return std::nullopt;
        v = PyDict_GetItemWithError(builtins.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    if (py::isinstance(expr, ast.attr("Attribute"))) {
        auto base = resolve_static(expr.attr("value"), func, ast, locals);
        if (!base) return std::nullopt;
        py::str key(text_of(expr.attr("attr")));
        std::vector<py::object> dicts;
        if (PyModule_Check(base->ptr())) {
            dicts.push_back(py::reinterpret_borrow<py::object>(PyModule_GetDict(base->ptr())));
        } else if (PyType_Check(base->ptr())) {
            for (py::handle t : base->attr("__mro__")) dicts.push_back(t.attr("__dict__"));
        } else {
            return std::nullopt;
        }
        for (const py::object &d : dicts) {
            PyObject *v = PyObject_GetItem(d.ptr(), key.ptr());
            if (v) return py::reinterpret_steal<py::object>(v);
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Whether `value` (a class or a tuple of them) catches KeyboardInterrupt;
// anything else cannot be told and counts as catching it.
bool catches_interrupt_value(py::handle value, int depth) {
    if (PyType_Check(value.ptr())) {
        int sub = PyObject_IsSubclass(PyExc_KeyboardInterrupt, value.ptr());
        if (sub < 0) throw py::error_already_set();
        return sub != 0;
    }
    if (PyTuple_Check(value.ptr()) && depth < 8) {
        for (py::handle item : value)
            if (catches_interrupt_value(item, depth + 1)) return true;
        return false;
    }
    return true;
}

bool clause_catches_interrupt(py::handle type, py::handle func, const py::object &ast,
                              const std::unordered_set<std::string> &locals) {
    if (type.is_none()) return true;  // a bare except
    if (py::isinstance(type, ast.attr("Tuple"))) {
        for (py::handle elt : type.attr("elts"))
            if (clause_catches_interrupt(elt, func, ast, locals)) return true;
        return false;
    }
    auto value = resolve_static(type, func, ast, locals);
    return !value || catches_interrupt_value(*value, 0);
}

// signal.signal(SIGINT, ...) (under any import): the signal named, unless it
// is plainly another one.
bool installs_interrupt_handler(py::handle call, const py::object &ast) {
    py::object f = call.attr("func");
    bool named = (py::isinstance(f, ast.attr("Attribute")) && text_of(f.attr("attr")) == "signal") ||
                 (py::isinstance(f, ast.attr("Name")) && text_of(f.attr("id")) == "signal");
    if (!named) return false;
    py::list args = call.attr("args");
    if (!py::len(args)) return true;
    py::object first = args[0];
    std::string name;
    if (py::isinstance(first, ast.attr("Attribute")))
        name = text_of(first.attr("attr"));
    else if (py::isinstance(first, ast.attr("Name")))
        name = text_of(first.attr("id"));
    else if (py::isinstance(first, ast.attr("Constant")))
        return !PyLong_Check(first.attr("value").ptr()) || py::int_(first.attr("value")).cast<long>() == 2;
    if (name.rfind("SIG", 0) == 0 && name.find('_') == std::string::npos) return name == "SIGINT";
    return true;
}

}  // namespace

bool handles_interrupt(const py::list &nodes, py::handle func) {
    py::object ast = import_module("ast");
    py::object handler = ast.attr("ExceptHandler"), call = ast.attr("Call");
    std::unordered_set<std::string> locals;
    bool locals_known = false;
    py::object target = attr_or(func, "__func__", func);
    for (py::handle node : nodes) {
        if (py::isinstance(node, call)) {
            if (installs_interrupt_handler(node, ast)) return true;
            continue;
        }
        if (!py::isinstance(node, handler)) continue;
        if (!locals_known) {
            py::object code = attr_or(target, "__code__", py::none());
            if (!code.is_none()) local_names(code, locals);
            locals_known = true;
        }
        if (clause_catches_interrupt(node.attr("type"), target, ast, locals)) return true;
    }
    return false;
}

const char *ambient_source_reason(py::handle src, py::handle func) {
    py::object ast = import_module("ast");
    py::object tree;
    try {
        tree = ast.attr("parse")(import_module("textwrap").attr("dedent")(src));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return "INCOMPATIBLE";
    }
    py::object Attribute = ast.attr("Attribute"), Name = ast.attr("Name"), Call = ast.attr("Call"), Arg = ast.attr("arg");
    py::list nodes = py::list(ast.attr("walk")(tree));
    // Its Ctrl-C handling acts on this process (a handler installed, cleanup
    // run, a partial result kept): an effect a run elsewhere cannot have.
    if (handles_interrupt(nodes, func)) return "SIDE_EFFECT";
    // A parameter named like one of the names above is the caller's value.
    std::unordered_set<std::string> params;
    for (py::handle node : nodes)
        if (py::isinstance(node, Arg)) params.insert(text_of(node.attr("arg")));
    bool scoped_warnings = py::str(src).attr("find")("catch_warnings").cast<long>() >= 0;
    const char *found = nullptr;
    auto side_effect = [&] {
        if (!found) found = "SIDE_EFFECT";
    };
    py::object Import = ast.attr("Import"), ImportFrom = ast.attr("ImportFrom");
    for (py::handle node : nodes) {
        if (py::isinstance(node, Import) || py::isinstance(node, ImportFrom)) {
            std::vector<std::string> modules;
            if (py::isinstance(node, ImportFrom)) {
                if (!node.attr("module").is_none()) modules.push_back(text_of(node.attr("module")));
            } else {
                for (py::handle alias : node.attr("names")) modules.push_back(text_of(alias.attr("name")));
            }
            for (const std::string &m : modules)
                if (kDebuggers.count(m.substr(0, m.find('.')))) return "LOCAL_IO";
            continue;
        }
        if (py::isinstance(node, Attribute)) {
            if (kReadAttrs.count(text_of(node.attr("attr")))) return "LOCAL_IO";
            continue;
        }
        if (py::isinstance(node, Name)) {
            std::string id = text_of(node.attr("id"));
            if (kReadNames.count(id) && !params.count(id)) return "LOCAL_IO";
            continue;
        }
        if (!py::isinstance(node, Call)) continue;
        py::object f = node.attr("func");
        std::string name;
        bool by_name = false;
        if (py::isinstance(f, Attribute)) {
            name = text_of(f.attr("attr"));
        } else if (py::isinstance(f, Name)) {
            name = text_of(f.attr("id"));
            by_name = true;
            if (params.count(name)) continue;
        } else {
            continue;
        }
        bool has_args = py::len(node.attr("args")) > 0 || py::len(node.attr("keywords")) > 0;
        if (!by_name && kReadCalls.count(name)) return "LOCAL_IO";
        if (by_name && (name == "input" || name == "breakpoint")) return "LOCAL_IO";
        if (kDebugCalls.count(name)) return "LOCAL_IO";
        if (kArgvParsers.count(name)) {
            bool given = py::len(node.attr("args")) > 0;
            for (py::handle kw : node.attr("keywords"))
                if (!kw.attr("arg").is_none() && text_of(kw.attr("arg")) == "args") given = true;
            if (!given) return "LOCAL_IO";
        }
        if (by_name ? kWriteNames.count(name) : kWriteCalls.count(name)) {
            // A path is renamed to a destination given by position or as
            // `target`/`dst`; a rename given only other keywords renames
            // labels (a pandas frame's columns or index), not a file.
            bool labels = false;
            if (!by_name && name == "rename" && py::len(node.attr("args")) == 0 && py::len(node.attr("keywords")) > 0) {
                labels = true;
                for (py::handle kw : node.attr("keywords")) {
                    py::object arg = kw.attr("arg");
                    if (arg.is_none()) {
                        labels = false;  // **kwargs: anything
                        break;
                    }
                    std::string k = text_of(arg);
                    if (k == "target" || k == "dst" || k == "src") labels = false;
                }
            }
            if (!labels) side_effect();
        }
        if (!by_name && kWriteWithTarget.count(name) && has_args) side_effect();
        if (kLogConfig.count(name)) side_effect();
        if (!by_name && name == "disable" && py::isinstance(f.attr("value"), Name) &&
            text_of(f.attr("value").attr("id")) == "logging")
            side_effect();
        if (kWarnConfig.count(name) && !scoped_warnings) side_effect();
    }
    return found;
}

namespace {

// The value is pyplot, or a function or object of pyplot's (imported by
// name, under any alias).
bool is_pyplot_value(py::handle value, py::handle pyplot) {
    if (value.is(pyplot)) return true;
    if (PyModule_Check(value.ptr())) return false;
    // A module's own names are plain: classes, functions, instances.
    if (!PyType_Check(value.ptr()) && !PyFunction_Check(value.ptr()) && !PyCFunction_Check(value.ptr())) return false;
    py::object owner = py::none();
    guard_ordinary([&] { owner = attr_or(value, "__module__", py::none()); });
    return PyUnicode_Check(owner.ptr()) && py::str(owner).equal(py::str("matplotlib.pyplot"));
}

// A recording tracer, compiler, functional transform, tensor mode or
// profiler of torch on this thread. A question torch cannot answer counts as
// recording: the call then runs here, where it would have run anyway.
bool torch_records(py::handle torch) {
    bool recording = true;
    guard_ordinary([&] {
        py::object C = torch.attr("_C");
        recording = !C.attr("_get_tracing_state")().is_none() ||
                    py::bool_(torch.attr("compiler").attr("is_compiling")()) ||
                    !C.attr("_functorch").attr("peek_interpreter_stack")().is_none() ||
                    py::int_(C.attr("_len_torch_dispatch_stack")()).cast<long>() > 0 ||
                    py::bool_(C.attr("_autograd").attr("_profiler_enabled")());
    });
    return recording;
}

}  // namespace

bool reaches_pyplot(py::handle func) {
    py::object target = attr_or(func, "__func__", func);
    py::object code = attr_or(target, "__code__", py::none());
    if (code.is_none()) return false;
    py::object globals = attr_or(target, "__globals__", py::none());
    py::object closure = attr_or(target, "__closure__", py::none());
    py::object pyplot = import_module("sys").attr("modules").attr("get")("matplotlib.pyplot");
    if (!pyplot.is_none() && !closure.is_none()) {
        for (py::handle cell : closure) {
            py::object value = py::none();
            guard_ordinary([&] { value = cell.attr("cell_contents"); });
            if (is_pyplot_value(value, pyplot)) return true;
        }
    }
    bool has_globals = PyDict_Check(globals.ptr());
    py::object code_type = py::type::of(code);
    py::list pending;
    pending.append(code);
    while (py::len(pending)) {
        py::object c = pending.attr("pop")();
        for (py::handle n : c.attr("co_names")) {
            // Imported inside the code, or reached as an attribute of
            // matplotlib (under any alias of it).
            if (PyUnicode_Check(n.ptr())) {
                std::string name = text_of(n);
                if (name == "pyplot" || name == "pylab" || name == "matplotlib.pyplot" ||
                    name.rfind("matplotlib.pyplot.", 0) == 0)
                    return true;
            }
            if (pyplot.is_none() || !has_globals) continue;
            PyObject *value = PyDict_GetItemWithError(globals.ptr(), n.ptr());  // borrowed
            if (!value && PyErr_Occurred()) throw py::error_already_set();
            if (value && is_pyplot_value(py::reinterpret_borrow<py::object>(value), pyplot)) return true;
        }
        for (py::handle k : c.attr("co_consts"))
            if (py::isinstance(k, code_type)) pending.append(k);
    }
    return false;
}

const char *ambient_state_reason(py::handle func) {
    py::object modules = import_module("sys").attr("modules");
    py::object torch = modules.attr("get")("torch");
    if (!torch.is_none() && torch_records(torch)) return "UNPICKLABLE";
    if (reaches_pyplot(func)) return "SIDE_EFFECT";
    // numpy calling back or logging through an object of the caller's on a
    // floating-point error: that object cannot be where the call runs.
    py::object np = modules.attr("get")("numpy");
    if (!np.is_none()) {
        py::object modes = py::none();
        guard_ordinary([&] { modes = np.attr("geterr")().attr("values")(); });
        if (!modes.is_none())
            for (py::handle mode : modes)
                if (py::str(mode).equal(py::str("call")) || py::str(mode).equal(py::str("log"))) return "UNPICKLABLE";
    }
    // A context variable the function reads (a global or closed-over one, in
    // its code or the code nested in it) holds the caller's value only here.
    py::object cv = modules.attr("get")("contextvars");
    if (cv.is_none()) return nullptr;
    py::object var_type = cv.attr("ContextVar");
    py::object target = attr_or(func, "__func__", func);
    py::object globals = attr_or(target, "__globals__", py::none());
    py::object code = attr_or(target, "__code__", py::none());
    py::object closure = attr_or(target, "__closure__", py::none());
    if (!closure.is_none()) {
        for (py::handle cell : closure) {
            py::object value = py::none();
            guard_ordinary([&] { value = cell.attr("cell_contents"); });
            if (py::isinstance(value, var_type)) return "UNPICKLABLE";
        }
    }
    if (code.is_none() || !PyDict_Check(globals.ptr())) return nullptr;
    py::object code_type = py::type::of(code);
    py::list pending;
    pending.append(code);
    while (py::len(pending)) {
        py::object c = pending.attr("pop")();
        for (py::handle n : c.attr("co_names")) {
            PyObject *value = PyDict_GetItemWithError(globals.ptr(), n.ptr());  // borrowed
            if (!value && PyErr_Occurred()) throw py::error_already_set();
            if (value && py::isinstance(py::handle(value), var_type)) return "UNPICKLABLE";
        }
        for (py::handle k : c.attr("co_consts"))
            if (py::isinstance(k, code_type)) pending.append(k);
    }
    return nullptr;
}

namespace {

// What a set's elements make its order depend on, worst first.
enum class Hashes { kFixed = 0, kSeed = 1, kProcess = 2 };

Hashes element_hashes(PyObject *e, int depth);

// The worst of the items of a tuple, set or frozenset.
Hashes items_hashes(PyObject *c, int depth) {
    Hashes worst = Hashes::kFixed;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(c));
    if (!it) throw py::error_already_set();
    while (PyObject *x = PyIter_Next(it.ptr())) {
        Hashes h = element_hashes(x, depth + 1);
        Py_DECREF(x);
        if (h > worst) worst = h;
        if (worst == Hashes::kProcess) break;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return worst;
}

Hashes element_hashes(PyObject *e, int depth) {
    PyTypeObject *t = Py_TYPE(e);
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyComplex_Type) return Hashes::kFixed;
#if PY_VERSION_HEX >= 0x030C0000
    if (e == Py_None) return Hashes::kFixed;
#endif
    if (t == &PyUnicode_Type || t == &PyBytes_Type) return Hashes::kSeed;
    if ((t == &PyTuple_Type || t == &PyFrozenSet_Type) && depth < 32) return items_hashes(e, depth);
    // By address, or by whatever a class of the program's computes.
    return Hashes::kProcess;
}

// Whether a set built from `s`'s items in its order iterates in that order:
// that is how the copy where the call runs is built.
bool rebuilds_in_order(PyObject *s) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_List(s));
    if (!items) throw py::error_already_set();
    py::object again = py::reinterpret_steal<py::object>(
        PyFrozenSet_CheckExact(s) ? PyFrozenSet_New(items.ptr()) : PySet_New(items.ptr()));
    if (!again) throw py::error_already_set();
    if (PySet_GET_SIZE(again.ptr()) != PyList_GET_SIZE(items.ptr())) return false;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(again.ptr()));
    if (!it) throw py::error_already_set();
    Py_ssize_t i = 0;
    bool same = true;
    while (PyObject *x = PyIter_Next(it.ptr())) {
        same = same && x == PyList_GET_ITEM(items.ptr(), i);
        ++i;
        Py_DECREF(x);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return same;
}

bool has_instance_dict(PyTypeObject *t) {
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) return true;
#endif
    return t->tp_dictoffset != 0;
}

}  // namespace

int hash_order(py::handle args, py::handle kwargs) {
    // Lists, tuples, dicts and the instance dictionaries of plain objects
    // are looked through; nothing the walk does runs code of the program's.
    constexpr size_t kBudget = 10'000'000;
    size_t seen_items = 0;
    Hashes worst = Hashes::kFixed;
    std::unordered_set<PyObject *> visited;
    std::vector<py::object> stack;
    stack.push_back(py::reinterpret_borrow<py::object>(args));
    stack.push_back(py::reinterpret_borrow<py::object>(kwargs));
    auto push = [&](PyObject *o) {
        PyTypeObject *t = Py_TYPE(o);
        if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBytes_Type ||
            t == &PyBool_Type || o == Py_None)
            return;
        stack.push_back(py::reinterpret_borrow<py::object>(o));
    };
    while (!stack.empty()) {
        py::object o = std::move(stack.back());
        stack.pop_back();
        PyObject *p = o.ptr();
        if (!visited.insert(p).second) continue;
        if (++seen_items > kBudget) return static_cast<int>(Hashes::kProcess);  // cannot tell: stays here
        if (PyAnySet_Check(p)) {
            if (PySet_GET_SIZE(p) > 1) {
                Hashes h = PyAnySet_CheckExact(p) ? items_hashes(p, 0) : Hashes::kProcess;
                if (h != Hashes::kProcess && !rebuilds_in_order(p)) h = Hashes::kProcess;
                if (h > worst) worst = h;
                if (worst == Hashes::kProcess) return static_cast<int>(worst);
            }
            py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(p));
            if (!it) throw py::error_already_set();
            while (PyObject *x = PyIter_Next(it.ptr())) {
                push(x);
                Py_DECREF(x);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        } else if (PyList_Check(p) || PyTuple_Check(p)) {
            py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(p, ""));
            if (!items) throw py::error_already_set();
            Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            seen_items += static_cast<size_t>(n);
            for (Py_ssize_t i = 0; i < n; ++i) push(PySequence_Fast_GET_ITEM(items.ptr(), i));
        } else if (PyDict_Check(p)) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            seen_items += static_cast<size_t>(PyDict_GET_SIZE(p));
            while (PyDict_Next(p, &pos, &k, &v)) {
                push(k);
                push(v);
            }
        } else if (has_instance_dict(Py_TYPE(p)) && !PyType_Check(p) && !PyModule_Check(p) &&
                   Py_TYPE(p)->tp_getattro == PyObject_GenericGetAttr) {
            PyObject *d = PyObject_GenericGetDict(p, nullptr);
            if (!d) {
                PyErr_Clear();
                continue;
            }
            stack.push_back(py::reinterpret_steal<py::object>(d));
        }
    }
    return static_cast<int>(worst);
}

const char *ambient_refusal(py::object self, py::object func, py::object src) {
    py::object key = sig_key(func);
    py::object cache = attr_or(self, "_ambient_cache", py::none());
    if (!PyDict_CheckExact(cache.ptr())) {
        cache = py::dict();
        self.attr("_ambient_cache") = cache;
    }
    py::object cached = cache.attr("get")(key);
    const char *reason;
    if (!cached.is_none()) {
        std::string text = text_of(cached);
        static const char *const kReasons[] = {"LOCAL_IO", "SIDE_EFFECT", "INCOMPATIBLE"};
        reason = nullptr;
        for (const char *r : kReasons)
            if (text == r) reason = r;
    } else {
        reason = ambient_source_reason(src, func);
        cache[key] = py::str(reason ? reason : "");
    }
    if (reason) return reason;
    return ambient_state_reason(func);
}

}  // namespace kestrin::overflow::core
