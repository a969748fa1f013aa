// The last tests before a call may leave the process: the ordered safety
// checks and the transitive side-effect walk behind one of them.
#include "config/wrappers/wrappers.hpp"
#include "monitor/carry.hpp"
#include "monitor/decision_ambient.hpp"
#include "monitor/dispatch_core.hpp"

#include <unordered_set>

namespace kestrin::overflow {

namespace {

py::object sig_key_py(py::handle func) {
    PyObject *k = core::sig_key_of(func.ptr());
    if (!k) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(k);
}

// Any entry of the module's token table `table` occurs in `text`.
bool token_hit(const char *table, py::handle text) {
    int hit = core::any_token(table, text.ptr());
    if (hit < 0) throw py::error_already_set();
    return hit != 0;
}

py::object local(const char *reason) { return mod().get("_local")(state().reason_enum.attr(reason)); }

// Positional arguments in order, then keyword values in the dict's order.
py::list argument_values(const py::tuple &args, const py::dict &kwargs) {
    py::list values;
    for (auto a : args) values.append(a);
    for (auto item : kwargs) values.append(item.second);
    return values;
}

void check_call(py::handle args, py::handle kwargs) {
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs");
}

// ---------------------------------------------------------------------------
// Transitive side-effect walk
// ---------------------------------------------------------------------------

py::object resolve_callee(py::object self, py::object node, py::object func) {
    py::object ast = import_module("ast");
    py::object name;
    if (py::isinstance(node, ast.attr("Name")))
        name = node.attr("id");
    else if (py::isinstance(node, ast.attr("Attribute")))
        name = node.attr("attr");
    else
        return py::none();

    py::object obj = py::none();
    guard_ordinary([&] {
        py::object vars = import_module("inspect").attr("getclosurevars")(func);
        obj = vars.attr("nonlocals").attr("get")(name);
        if (obj.is_none()) obj = vars.attr("globals").attr("get")(name);
    }, [&](py::error_already_set &) { obj = py::none(); });
    if (obj.is_none()) {
        py::object globals = attr_or(func, "__globals__", py::dict());
        obj = globals.attr("get")(name);
    }
    if (obj.is_none()) return py::none();
    // See through the wrappers this module installs, told by their types:
    // what the name holds is any object of the program's, and reading an
    // attribute of it could run its code (a mock records the read).
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (tp == state().callable_type)
        obj = py::reinterpret_borrow<py::object>(reinterpret_cast<wrappers::CallableObject *>(obj.ptr())->original);
    else if (tp == state().method_type)
        obj = py::reinterpret_borrow<py::object>(reinterpret_cast<wrappers::MethodObject *>(obj.ptr())->func);
    else if (tp == state().bound_type)
        obj = py::reinterpret_borrow<py::object>(reinterpret_cast<wrappers::BoundObject *>(obj.ptr())->func);
    if (PyFunction_Check(obj.ptr()) || (PyMethod_Check(obj.ptr()) && PyFunction_Check(PyMethod_GET_FUNCTION(obj.ptr()))))
        return obj;
    return py::none();
}

// Says once per function that its reach is larger than the setting lets
// the monitor follow, so its calls run here.
void note_reach_cap(py::object self, py::object func) {
    guard_ordinary([&] {
        py::object noted = attr_or(self, "_reach_cap_noted", py::none());
        if (!PySet_CheckExact(noted.ptr())) {
            noted = py::set();
            self.attr("_reach_cap_noted") = noted;
        }
        py::object key = sig_key_py(func);
        if (PySet_Contains(noted.ptr(), key.ptr()) == 1) return;
        PySet_Add(noted.ptr(), key.ptr());
        state().log.warning("overflow: %s() reaches more of the program's functions than KESTRIN_OVERFLOW_EFFECT_CAP "
                            "(%s) lets it follow; its calls run here",
                            attr_or(func, "__qualname__", func), mod().get("_EFFECT_VISIT_CAP"));
    });
}

// Each of the program's functions a run of `func` reaches (the reach of the
// call: through its globals, closures and defaults, the program's modules
// and classes, in any module of the program) is judged as the function
// itself; a reach too large to walk whole keeps the call here.
bool transitive_full(py::object self, py::object func) {
    auto walked = unpack_exact(mod().get("_outer_functions")(func, self.attr("_is_user_code"),
                                                             mod().get("_is_immutable_atom")),
                               2);
    py::list functions(walked[0]);
    if (!truthy(walked[1]) || py::int_(py::len(functions)) > mod().get("_EFFECT_VISIT_CAP")) {
        note_reach_cap(self, func);
        return true;
    }
    for (py::handle h : functions) {
        auto item = unpack_exact(h, 2);
        py::object f = item[0];
        py::object src = self.attr("_get_src")(f);
        if (token_hit("_SIDE_EFFECT_TOKENS", src) || token_hit("_LOCAL_READ_TOKENS", src)) return true;
        if (!py::bool_(src)) continue;
        if (core::ambient_source_reason(src, f) || core::reaches_pyplot(f)) return true;
        // The name rule is a shortcut for what the code plainly changes; a
        // special method the code may never run is left to the comparison
        // of what the run changed.
        if (truthy(item[1]) && analysis::changes_outer_state(f, src)) return true;
    }
    return false;
}

// The verdict is kept with the function's reach, and judged again when the
// reach is walked again (the program bound another helper where the
// function finds one, say).
bool transitive_effect(py::object self, py::object func) {
    py::object key = sig_key_py(func);
    py::object cache = self.attr("_effect_cache");
    py::object reach = mod().get("_outer_judged")(func, self.attr("_is_user_code"), mod().get("_is_immutable_atom"));
    py::object cached = cache.attr("get")(key);
    py::object kept = reach.attr("verdict");
    if (!cached.is_none() && !kept.is_none()) return py::bool_(cached);
    bool result = py::bool_(self.attr("_transitive_full")(func));
    cache[key] = py::bool_(result);
    reach.attr("verdict") = py::bool_(result);
    return result;
}

// ---------------------------------------------------------------------------
// Safety checks
// ---------------------------------------------------------------------------

bool self_mutates_gate(py::object self, py::object func) {
    py::object key = sig_key_py(func);
    py::object cache = self.attr("_self_mut_cache");
    py::object cached = cache.attr("get")(key);
    if (!cached.is_none()) return py::bool_(cached);
    py::object result = mod().get("_self_mutates")(self.attr("_get_src")(func));
    cache[key] = result;
    return py::bool_(result);
}

py::object fast_unpicklable(py::object self, py::object func, py::object args, py::object kwargs) {
    check_call(args, kwargs);
    py::object types = mod().get("_unpicklable_types")();
    if (!py::bool_(types)) return py::none();
    py::object closure = attr_or(func, "__closure__", py::none());
    if (!closure.is_none()) {
        for (py::handle cell : closure) {
            PyObject *contents = PyObject_GetAttrString(cell.ptr(), "cell_contents");
            if (!contents) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
                PyErr_Clear();  // an empty cell
                continue;
            }
            py::object value = py::reinterpret_steal<py::object>(contents);
            if (py::isinstance(value, types)) return py::str("closure");
        }
    }
    for (py::handle value : argument_values(args, kwargs))
        if (py::isinstance(value, types)) return py::str("arg");
    // What the call reaches outside its arguments travels with it or is
    // sent beside it: an open file or a lock there cannot.
    py::object values = mod().get("_outer_values")(func, self.attr("_is_user_code"), mod().get("_is_immutable_atom"));
    for (py::handle value : values)
        if (py::isinstance(value, types)) return py::str("reach");
    return py::none();
}

// What the call carries: its arguments (the receiver among them), the
// function (its closure and defaults) and the caller's objects it reaches.
std::vector<py::object> carried_roots(py::object self, py::object func, const py::tuple &args, const py::dict &kwargs) {
    std::vector<py::object> roots;
    for (py::handle a : args) roots.push_back(py::reinterpret_borrow<py::object>(a));
    for (auto item : kwargs) roots.push_back(py::reinterpret_borrow<py::object>(item.second));
    roots.push_back(func);
    py::object reached = mod().get("_outer_values")(func, self.attr("_is_user_code"), mod().get("_is_immutable_atom"));
    for (py::handle value : reached) roots.push_back(py::reinterpret_borrow<py::object>(value));
    return roots;
}

// A drawing of matplotlib's among what the call carries (`roots`). What the
// call draws on a copy could not come back into the caller's own figure as
// it is (the figure and its axes are the caller's, pyplot's current figure
// among them), so it is drawn here; one that cannot be told is drawn here
// too.
bool travels_drawing(py::handle func, const std::vector<py::object> &roots) {
    if (!carry::drawings_loaded()) return false;
    carry::Drawing found = carry::holds_drawing(roots);
    if (found == carry::Drawing::none) return false;
    state().log.debug("%s() runs locally: %s", attr_or(func, "__qualname__", func),
                      found == carry::Drawing::held
                          ? "what it carries holds a matplotlib drawing (a figure, its axes, an artist), which "
                            "cannot come back into the caller's own figure"
                          : "what it carries is too large to tell whether it holds a matplotlib drawing");
    return true;
}

py::tuple call_codes(py::object self, py::object func);

// Code the call reaches that writes by a path the call carries (a
// checkpoint callback's folder, a trainer's root its callbacks save under,
// a logger's file name): a file written where the call runs cannot come
// back, and the run would be stopped there, or refused after it ran, and
// run again here. It runs here at once.
bool writes_held_path(py::object self, py::object func, const carry::PathHolders &held, const py::tuple &args,
                      const py::dict &kwargs) {
    bool given = false;
    for (py::handle a : argument_values(args, kwargs))
        if (PyUnicode_Check(a.ptr()) || (PyType_HasFeature(Py_TYPE(a.ptr()), Py_TPFLAGS_HEAPTYPE) &&
                                         PyObject_HasAttrString(py::type::of(a).ptr(), "__fspath__") == 1))
            given = true;
    if (!py::len(held.paths) && !given) return false;
    py::object found = py::none();
    bool ok = guard_ordinary([&] {
        found = carry::path_writer(call_codes(self, func), held, py::tuple(mod().get("_SIDE_EFFECT_TOKENS")), func,
                                   args, kwargs);
    });
    if (!ok || found.is_none()) return false;
    auto what = unpack_exact(found, 3);
    state().log.debug("%s() runs locally: it reaches %s(), which writes by a path it carries (%s is %r), and files "
                      "written where the call runs cannot come back",
                      attr_or(func, "__qualname__", func), what[1], what[0], what[2]);
    return true;
}

// The program's classes (of its main script, or of a module of its files)
// among `held.types` and their bases: what they bind is the program's code,
// which the call runs wherever it goes. Whose each module is, is kept by
// its name (not by class: a class the program makes and drops stays
// dropped).
std::vector<py::object> program_classes(py::object self, const carry::PathHolders &held) {
    std::vector<py::object> out;
    std::unordered_set<PyObject *> seen;
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    py::object kept = attr_or(self, "_program_modules", py::none());
    if (!PyDict_CheckExact(kept.ptr())) {
        kept = py::dict();
        self.attr("_program_modules") = kept;
    }
    for (py::handle t : held.types) {
        if (!PyType_Check(t.ptr())) continue;
        PyObject *mro = reinterpret_cast<PyTypeObject *>(t.ptr())->tp_mro;  // borrowed
        if (!mro || !PyTuple_Check(mro)) continue;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject *k = PyTuple_GET_ITEM(mro, i);
            if (!PyType_Check(k) || !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(k), Py_TPFLAGS_HEAPTYPE))
                continue;
            if (!seen.insert(k).second) continue;
            // Read from the class's own dictionary: no metaclass code runs.
            PyObject *name = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(k)->tp_dict, "__module__");
            if (!name || !PyUnicode_CheckExact(name)) continue;
            PyObject *known = PyDict_GetItemWithError(kept.ptr(), name);  // borrowed
            if (!known && PyErr_Occurred()) throw py::error_already_set();
            bool mine = known == Py_True;
            if (!known) {
                mine = PyUnicode_CompareWithASCIIString(name, "__main__") == 0;
                PyObject *m = modules && PyDict_Check(modules) ? PyDict_GetItem(modules, name) : nullptr;  // borrowed
                if (!mine && !(m && PyModule_Check(m))) continue;  // not loaded (yet): asked again
                if (!mine) {
                    PyObject *file = PyModule_GetFilenameObject(m);
                    if (!file) PyErr_Clear();
                    py::object held_file = py::reinterpret_steal<py::object>(file);
                    if (file && PyUnicode_CheckExact(file)) mine = truthy(self.attr("_is_user_code")(held_file));
                }
                if (PyDict_SetItem(kept.ptr(), name, mine ? Py_True : Py_False) < 0) throw py::error_already_set();
            }
            if (mine) out.push_back(py::reinterpret_borrow<py::object>(k));
        }
    }
    return out;
}

// Code torch's compiler compiled among what the call carries (a compiled
// model as an argument or held by one, a compiled function a global of the
// program holds, a method of the program's classes compiled where it is
// defined): the compiler keeps what it makes of it in the process that runs
// it, where none of it can come back, so the run would be refused after it
// ended and run again here. It runs here at once, as the same walk that
// looks for paths tells.
bool carries_compiled(py::object self, py::handle func, const carry::PathHolders &held) {
    if (!carry::compiler_loaded()) return false;
    carry::Compiled found = carry::holds_compiled(held, program_classes(self, held));
    if (found == carry::Compiled::none) return false;
    state().log.debug("%s() runs locally: %s", attr_or(func, "__qualname__", func),
                      found == carry::Compiled::held
                          ? "what it carries holds code torch's compiler compiled (a compiled module or function), "
                            "whose guards, kernels and caches stay in the process that runs it and cannot come back"
                          : "what it carries is too large to tell whether it holds code torch's compiler compiled");
    return true;
}

// Such an argument travels when it is compared with its copy as it comes
// back, or written back attribute by attribute as an instance whose state is
// its dictionary, and its copy loads intact where the call runs (nothing of
// it lost or asked of the program's code on the way). Not an iterator: any
// use of it changes it (each item taken moves it on), and no write-back puts
// its position back, so it would come back changed and the call would run
// again here.
bool travels_compared(py::handle value) {
    if (PyIter_Check(value.ptr())) return false;
    if (!core::compared_on_return(value) && !analysis::dict_state_instance(value)) return false;
    bool intact = false;
    bool ok = guard_ordinary([&] { intact = truthy(mod().get("_outer_intact")(py::make_tuple(value))); });
    return ok && intact;
}

bool state_transfer_ok(py::object self, py::object args, py::object kwargs, py::object is_method) {
    check_call(args, kwargs);
    py::list pool;
    for (auto a : args) pool.append(a);
    if (py::bool_(is_method) && py::len(pool)) {
        if (!py::bool_(mod().get("_fully_syncable")(pool[0]))) return false;
        pool.attr("pop")(0);
    }
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) pool.append(item.second);
    py::object classify = mod().get("_arg_state_class");
    for (py::handle value : pool)
        if (classify(value).equal(py::str("unsyncable")) && !travels_compared(value)) return false;
    // Copies of objects that share memory cannot all be written back.
    return !analysis::writeback_targets_overlap(argument_values(py::reinterpret_borrow<py::tuple>(args),
                                                                py::reinterpret_borrow<py::dict>(kwargs)));
}

bool needs_writeback(py::object self, py::object args, py::object kwargs) {
    check_call(args, kwargs);
    for (py::handle value : argument_values(args, kwargs)) {
        if (mod().get("_arg_state_class")(value).equal(py::str("sync"))) return true;
        if (py::len(mod().get("_object_attr_syncs")(value))) return true;
    }
    return false;
}

py::object cheap_size(py::object self, py::object args, py::object kwargs) {
    check_call(args, kwargs);
    py::object total = py::int_(0);
    for (py::handle value : argument_values(args, kwargs)) {
        total = total + mod().get("_obj_size")(value, 0);
        if (total > self.attr("max_payload_bytes")) break;
    }
    return total;
}

py::tuple pickle_key(const py::object &args, const py::object &kwargs) {
    py::list key;
    for (auto a : args) key.append(py::type::of(a).attr("__name__"));
    py::list names = py::reinterpret_borrow<py::dict>(kwargs).attr("keys")();
    names.attr("sort")();
    for (auto name : names)
        key.append(py::make_tuple(name, py::type::of(kwargs[name]).attr("__name__")));
    return py::tuple(key);
}

// Pickling runs the arguments' own __reduce__ and __getstate__; what they
// return is judged as it would load where the call runs.
bool carry_trial(const py::object &args, const py::object &kwargs) {
    bool ok = false;
    guard_ordinary([&] {
        carry::Sending sending;
        ok = carry::loads_there(py::make_tuple(args, kwargs));
    });
    return ok;
}

bool picklable(py::object self, py::object args, py::object kwargs) {
    check_call(args, kwargs);
    py::tuple tkey = pickle_key(args, kwargs);
    // Arguments of this kind once named the main script by reference only
    // after their first call went (a member pickled by the object's own
    // __getstate__, set later): what they carry is judged at each call.
    if (self.attr("_pickle_each_call").contains(tkey)) return carry_trial(args, kwargs);
    py::object cache = self.attr("_pickle_cache");
    py::object cached = cache.attr("get")(tkey);
    if (!cached.is_none()) return py::bool_(cached);
    bool ok = carry_trial(args, kwargs);
    cache[tkey] = py::bool_(ok);
    return ok;
}

// Whether what the call carries besides its arguments loads where it runs as
// it is here: the function pickled as the call pickles it (by value, with
// the program's lru_cache functions it reaches), and each of the caller's
// objects it reaches copied and loaded again intact; the pickled forms of
// both are read for the main script's classes named by reference, which
// the process where the call runs does not have. A call that fails this
// would fail there (or run on a copy that behaves otherwise) and come back
// to run here with a warning; it runs here at once instead. Decided once per
// function, on its first call that gets this far.
bool carried(py::object self, py::object func, py::object args, py::object kwargs) {
    check_call(args, kwargs);
    py::object key = sig_key_py(func);
    py::object cache = self.attr("_carry_cache");
    // A function whose reach once named the script by reference only after
    // its first call went is judged at each call (see carry_failed).
    bool each_call = self.attr("_pickle_each_call").contains(key);
    py::object cached = each_call ? py::object(py::none()) : cache.attr("get")(key);
    if (!cached.is_none()) return py::bool_(cached);
    py::object reach = py::none();
    bool ok = guard_ordinary([&] {
        reach = py::tuple(mod().get("_outer_in")(func, self.attr("_is_user_code"), mod().get("_is_immutable_atom"),
                                                 args, kwargs))[1];
    });
    // A torch object it reads that no run could bring back keeps the call
    // here before any copy of it is made (a library's own save and load).
    if (ok) {
        bool kept = true;
        ok = guard_ordinary([&] { kept = truthy(mod().get("_whole_kept")(reach)); }) && !kept;
    }
    if (ok) {
        py::object token = self.attr("_register_by_value")(func);
        ok = guard_ordinary([&] {
            carry::Sending sending;
            ok = carry::loads_there(func);
            for (py::handle value : reach) {
                if (!ok) break;
                ok = carry::loads_there(value);
            }
        }) && ok;
        self.attr("_unregister_by_value")(token);
    }
    if (ok) {
        bool intact = false;
        ok = guard_ordinary([&] { intact = py::bool_(mod().get("_outer_intact")(reach)); }) && intact;
    }
    if (!each_call) cache[key] = py::bool_(ok);
    return ok;
}

// An argument (the receiver among them) whose own pickling leaves out or
// resets an attribute the call reads (a framework's module without the
// trainer it is attached to): where the call runs the copy lacks it, so
// the call would fail there or take another branch, and run again here.
// The code objects of `func` and of the program's functions its run reaches.
py::tuple call_codes(py::object self, py::object func) {
    py::list codes;
    py::object code = attr_or(func, "__code__", py::none());
    if (PyCode_Check(code.ptr())) codes.append(code);
    py::object reach = mod().get("_outer_judged")(func, self.attr("_is_user_code"), mod().get("_is_immutable_atom"));
    for (py::handle f : reach.attr("functions")) {
        py::object c = attr_or(f, "__code__", py::none());
        if (PyCode_Check(c.ptr())) codes.append(c);
    }
    return py::tuple(codes);
}

bool loses_what_it_reads(py::object self, py::object func, const py::tuple &args, const py::dict &kwargs) {
    py::object found = py::none();
    bool ok = guard_ordinary([&] { found = carry::lost_read(call_codes(self, func), argument_values(args, kwargs)); });
    if (!ok || found.is_none()) return false;
    auto what = unpack_exact(found, 2);
    state().log.debug("%s() runs locally: a copy of its %s argument, as that class pickles it, has no %s as here, "
                      "which the call reads",
                      attr_or(func, "__qualname__", func), what[0], what[1]);
    return true;
}

// An argument compared as it comes back (it has no copier) that the call
// changes through a method of its class (a trial that records what the
// objective suggests and reports): the change cannot be written back, and
// the result would be refused after the whole run.
bool changes_compared(py::object self, py::object func, const py::tuple &args, const py::dict &kwargs) {
    py::list compared;
    for (py::handle value : argument_values(args, kwargs))
        if (core::compared_on_return(value)) compared.append(value);
    if (!py::len(compared)) return false;
    py::object found = py::none();
    bool ok = guard_ordinary(
        [&] { found = carry::changing_method(call_codes(self, func), compared, mod().get("_self_mutates")); });
    if (!ok || found.is_none()) return false;
    auto what = unpack_exact(found, 2);
    state().log.debug("%s() runs locally: it calls %s.%s(), which changes its %s argument, and that change cannot "
                      "be written back",
                      attr_or(func, "__qualname__", func), what[0], what[1], what[0]);
    return true;
}

}  // namespace

namespace core {

bool carry_failed(PyObject *self_ptr, PyObject *func_ptr, PyObject *sig, PyObject *args_ptr, PyObject *kwargs_ptr) {
    py::object self = py::reinterpret_borrow<py::object>(self_ptr);
    py::object func = py::reinterpret_borrow<py::object>(func_ptr);
    py::object args = py::reinterpret_borrow<py::object>(args_ptr);
    py::object kwargs = py::reinterpret_borrow<py::object>(kwargs_ptr);
    if (!PyTuple_CheckExact(args_ptr) || !PyDict_CheckExact(kwargs_ptr)) return false;
    if (!carry_trial(args, kwargs)) {
        py::tuple tkey = pickle_key(args, kwargs);
        self.attr("_pickle_each_call").attr("add")(tkey);
        self.attr("_pickle_cache").attr("pop")(tkey, py::none());
        return true;
    }
    // What the function reaches (a module's object given such a member
    // since its first call) was judged at that call only: judged again, and
    // from now on at each call if it names the script now.
    self.attr("_carry_cache").attr("pop")(py::handle(sig), py::none());
    if (carried(self, func, args, kwargs)) return false;
    self.attr("_pickle_each_call").attr("add")(py::handle(sig));
    return true;
}

}  // namespace core

namespace {

// A function of the program's with an lru_cache that the call reaches and
// whose cache holds entries here. Where the call runs that cache starts
// empty, so each call there would redo the work the entries save here: the
// entries cannot be read out of the cache to travel with the call (and they
// can be large), so the call runs here while the cache is warm.
bool reaches_warm_cache(py::object self, py::object func) {
    static PyObject *lru = [] {
        py::object t = attr_or(import_module("functools"), "_lru_cache_wrapper", py::none());
        return PyType_Check(t.ptr()) ? t.release().ptr() : nullptr;
    }();
    if (!lru) return false;  // the pure-Python lru_cache makes plain functions
    py::object reach = mod().get("_outer_judged")(func, self.attr("_is_user_code"), mod().get("_is_immutable_atom"));
    py::list walked(reach.attr("functions"));
    py::object cache_info;
    for (py::handle link : reach.attr("links")) {
        if (!PyTuple_Check(link.ptr()) || PyTuple_GET_SIZE(link.ptr()) != 3) continue;
        PyObject *value = PyTuple_GET_ITEM(link.ptr(), 2);
        if (Py_TYPE(value) != reinterpret_cast<PyTypeObject *>(lru)) continue;
        PyObject *d = PyObject_GenericGetDict(value, nullptr);
        if (!d) throw py::error_already_set();
        py::object own = py::reinterpret_steal<py::object>(d);
        PyObject *inner = PyDict_Check(d) ? PyDict_GetItemString(d, "__wrapped__") : nullptr;  // borrowed
        if (!inner || PySequence_Contains(walked.ptr(), inner) != 1) continue;
        if (!cache_info) cache_info = py::reinterpret_borrow<py::object>(lru).attr("cache_info");
        py::object info = cache_info(py::handle(value));
        if (py::int_(py::tuple(info)[3]).cast<long long>() > 0) return true;  // currsize
    }
    return false;
}

// ---------------------------------------------------------------------------
// Results that live by their autograd graph
// ---------------------------------------------------------------------------

bool tensor_requires_grad(py::handle torch, py::handle value) {
    return py::isinstance(value, torch.attr("Tensor")) && py::bool_(value.attr("requires_grad"));
}

// A module's graph may start at a parameter, at a buffer that requires grad
// or at a plain tensor attribute (which torch registers as neither), in the
// module itself or in any of its submodules.
bool module_holds_grad(py::handle torch, py::handle module) {
    for (py::handle sub : module.attr("modules")()) {
        py::object attrs = sub.attr("__dict__");
        if (!PyDict_Check(attrs.ptr())) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(attrs)) {
            if (tensor_requires_grad(torch, item.second)) return true;
        }
        for (const char *registry : {"_parameters", "_buffers"}) {
            PyObject *held = PyDict_GetItemString(attrs.ptr(), registry);  // borrowed
            if (!held || !PyDict_Check(held)) continue;
            for (auto item : py::reinterpret_borrow<py::dict>(held))
                if (tensor_requires_grad(torch, item.second)) return true;
        }
    }
    return false;
}

// A tensor that requires grad, or a module holding one, in `value` or in the
// lists, tuples and dicts it holds (a few levels deep).
bool holds_grad(py::handle torch, py::handle value, int depth) {
    if (py::isinstance(value, torch.attr("Tensor"))) return py::bool_(value.attr("requires_grad"));
    if (py::isinstance(value, torch.attr("nn").attr("Module"))) return module_holds_grad(torch, value);
    if (depth <= 0) return false;
    if (PyDict_Check(value.ptr())) {
        for (py::handle v : value.attr("values")())
            if (holds_grad(torch, v, depth - 1)) return true;
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (py::handle v : value)
            if (holds_grad(torch, v, depth - 1)) return true;
    }
    return false;
}

// The forward (or __call__) of a torch module, called with grad mode on while
// the module or an argument holds something that requires grad: the caller
// wants the result's autograd graph (it will run backward through it), and a
// graph cannot travel back from a remote run. Such a call is not sent; the
// same function under no_grad, or with nothing requiring grad, still may be.
bool result_needs_graph(py::handle func, const py::tuple &args, const py::dict &kwargs, bool is_method) {
    if (!is_method || py::len(args) == 0) return false;
    py::object torch = mod().get("_torch")();
    if (torch.is_none()) return false;
    py::object name = attr_or(func, "__name__", py::none());
    if (!PyUnicode_CheckExact(name.ptr())) return false;
    if (!name.equal(py::str("forward")) && !name.equal(py::str("__call__"))) return false;
    if (!py::isinstance(args[0], torch.attr("nn").attr("Module"))) return false;
    if (!py::bool_(torch.attr("is_grad_enabled")())) return false;
    constexpr int kDepth = 3;
    for (py::handle value : argument_values(args, kwargs))
        if (holds_grad(torch, value, kDepth)) return true;
    return false;
}

// The first argument's write-back gives it the whole state the run left in
// its copy (a pandas frame: `df.loc[...] = ...`, `df.columns = ...`,
// `df.index.name = ...` are changes of its state, not of attributes the
// copy could lose), so writing through such attributes is no reason to
// stay; an attribute the frame's state does not hold (`df.note = ...`)
// would be lost on the way back, and still is.
bool first_argument_taken_whole(py::handle args, py::handle src) {
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0) return false;
    py::object frame = analysis::frame_class();
    py::handle first(PyTuple_GET_ITEM(args.ptr(), 0));
    return !frame.is_none() && PyObject_IsInstance(first.ptr(), frame.ptr()) == 1 &&
           mod().get("_roundtrippable")(first).is(mod().get("_sync_frame")) &&
           truthy(mod().get("_frame_sets_kept")(first, src));
}

py::object offload_safety(py::object self, py::object func, py::object args, py::object kwargs, py::object is_method) {
    check_call(args, kwargs);
    // The user's debugger, tracer or profiler follows this thread: it must
    // see the call run, stop at its breakpoints and record its lines. What
    // would have to travel is a live object of this process, as with torch's
    // own recording tracers below.
    if (user_tracer_active(self)) return local("UNPICKLABLE");
    py::object inspect = import_module("inspect");
    if (py::bool_(inspect.attr("isgeneratorfunction")(func)) || py::bool_(inspect.attr("iscoroutinefunction")(func)) ||
        py::bool_(inspect.attr("isasyncgenfunction")(func)))
        return local("GENERATOR");
    py::object src = self.attr("_get_src")(func);
    if (!py::bool_(src)) return local("INCOMPATIBLE");
    if (token_hit("_LOCAL_READ_TOKENS", src)) return local("LOCAL_IO");
    if (token_hit("_SIDE_EFFECT_TOKENS", src)) return local("SIDE_EFFECT");
    if (const char *ambient = core::ambient_refusal(self, func, src)) return local(ambient);
    if (!first_argument_taken_whole(args, src) && py::bool_(self.attr("_self_mutates_gate")(func)))
        return local("SELF_MUTATION");
    if (py::bool_(mod().get("_has_live_cuda_tensor")(args, kwargs))) return local("LIVE_CUDA");
    if (py::bool_(mod().get("_closure_has_live_cuda")(func))) return local("LIVE_CUDA");
    if (result_needs_graph(func, py::reinterpret_borrow<py::tuple>(args), py::reinterpret_borrow<py::dict>(kwargs),
                           py::bool_(is_method))) {
        state().log.debug("%s() runs locally: grad mode is on and it holds tensors that require grad, so its "
                          "result needs an autograd graph that cannot travel back",
                          attr_or(func, "__qualname__", func));
        return local("UNPICKLABLE");
    }
    if (py::bool_(self.attr("_transitive_effect")(func))) return local("SIDE_EFFECT");
    {
        py::tuple call_args = py::reinterpret_borrow<py::tuple>(args);
        py::dict call_kwargs = py::reinterpret_borrow<py::dict>(kwargs);
        std::vector<py::object> roots = carried_roots(self, func, call_args, call_kwargs);
        carry::PathHolders held = carry::path_holders(roots);
        if (carries_compiled(self, func, held)) return local("UNPICKLABLE");
        if (writes_held_path(self, func, held, call_args, call_kwargs)) return local("SIDE_EFFECT");
        // Before anything of the call is copied or loaded here (a copy of a
        // figure of pyplot's loads as a new figure of pyplot's).
        if (travels_drawing(func, roots)) return local("UNSYNCABLE_MUTATION");
    }
    if (!py::bool_(self.attr("_state_transfer_ok")(args, kwargs, py::bool_(is_method))))
        return local("UNSYNCABLE_MUTATION");
    if (changes_compared(self, func, py::reinterpret_borrow<py::tuple>(args), py::reinterpret_borrow<py::dict>(kwargs)))
        return local("UNSYNCABLE_MUTATION");
    if (self.attr("_cheap_size")(args, kwargs) > self.attr("max_payload_bytes")) return local("TOO_LARGE");
    py::object screen = self.attr("_fast_unpicklable")(func, args, kwargs);
    if (screen.equal(py::str("closure"))) {
        self.attr("_offload_incompatible").attr("add")(sig_key_py(func));
        return local("UNPICKLABLE");
    }
    if (screen.equal(py::str("arg")) || screen.equal(py::str("reach"))) return local("UNPICKLABLE");
    if (!py::bool_(self.attr("_picklable")(args, kwargs))) return local("UNPICKLABLE");
    if (!py::bool_(self.attr("_carried")(func, args, kwargs))) return local("UNPICKLABLE");
    if (loses_what_it_reads(self, func, py::reinterpret_borrow<py::tuple>(args),
                            py::reinterpret_borrow<py::dict>(kwargs)))
        return local("UNPICKLABLE");
    if (reaches_warm_cache(self, func)) return local("UNPICKLABLE");
    // A set copied where the call runs iterates in that process's order;
    // where that can be the caller's only under the same hash seed, the
    // executing process is asked, and once one has answered no, such calls
    // stay here.
    int order = core::hash_order(args, kwargs);
    if (order == 2 || (order == 1 && py::bool_(attr_or(self, "_foreign_hash_seed", py::bool_(false)))))
        return local("UNPICKLABLE");
    return mod().get("_OFFLOAD");
}

}  // namespace

namespace core {

bool compared_on_return(py::handle value) {
    PyObject *p = value.ptr();
    if (PyType_Check(p) || PyModule_Check(p) || PyCallable_Check(p)) return false;
    if (truthy(mod().get("_is_immutable_atom")(value))) return false;
    for (PyTypeObject *t : {&PyList_Type, &PyDict_Type, &PySet_Type, &PyFrozenSet_Type, &PyTuple_Type, &PyByteArray_Type})
        if (PyObject_TypeCheck(p, t)) return false;
    if (!mod().get("_roundtrippable")(value).is_none()) return false;
    // A plain instance takes a change attribute by attribute, as before;
    // so does an instance whose pickled state is its dictionary, as an
    // argument.
    return analysis::outer_sync_fn(value).is_none() && !analysis::dict_state_instance(value);
}

bool same_pickled(py::handle a, py::handle b) {
    bool same = false;
    guard_ordinary([&] { same = truthy(mod().get("_travelled").attr("same_form")(a, b)); });
    return same;
}

void add_safety_methods(py::dict &ns) {
    def_method(ns, "_offload_safety", &offload_safety, py::arg("self"), py::arg("func"), py::arg("args"), py::arg("kwargs"),
               py::arg("is_method") = false);
    def_method(ns, "_self_mutates_gate", &self_mutates_gate, py::arg("self"), py::arg("func"));
    def_method(ns, "_fast_unpicklable", &fast_unpicklable, py::arg("self"), py::arg("func"), py::arg("args"), py::arg("kwargs"));
    def_method(ns, "_transitive_effect", &transitive_effect, py::arg("self"), py::arg("func"));
    def_method(ns, "_transitive_full", &transitive_full, py::arg("self"), py::arg("func"));
    def_method(ns, "_resolve_callee", &resolve_callee, py::arg("self"), py::arg("node"), py::arg("func"));
    def_method(ns, "_state_transfer_ok", &state_transfer_ok, py::arg("self"), py::arg("args"), py::arg("kwargs"),
               py::arg("is_method") = false);
    def_method(ns, "_needs_writeback", &needs_writeback, py::arg("self"), py::arg("args"), py::arg("kwargs"));
    def_method(ns, "_cheap_size", &cheap_size, py::arg("self"), py::arg("args"), py::arg("kwargs"));
    def_method(ns, "_picklable", &picklable, py::arg("self"), py::arg("args"), py::arg("kwargs"));
    def_method(ns, "_carried", &carried, py::arg("self"), py::arg("func"), py::arg("args"), py::arg("kwargs"));
}

}  // namespace core

}  // namespace kestrin::overflow
