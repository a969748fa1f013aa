// Safety probes of a call: live CUDA state in its arguments or in what the
// function captures, stores into the first parameter's attributes, and the
// types whose instances cannot travel. Load order: CUDA probes,
// _self_mutates, _UNPICKLABLE_TYPES, _unpicklable_types, then the sizes.
#include "analysis/late.hpp"

namespace kestrin::overflow::analysis {

namespace {

// Read from the module at each call. None means the table is not made yet, and unpicklable_types
// stores the tuple there only once every member was dealt with.
Global g_unpicklable("_UNPICKLABLE_TYPES");
// The threading module as the globals hold it now, so a rebound name is the one used to make the
// lock instances.
Global g_threading("threading");

// ---- live CUDA ----------------------------------------------------------

// Runs `fn`; an ordinary error counts as "no CUDA state here".
template <class Fn>
bool or_false(Fn &&fn) {
    try {
        return fn();
    } catch (py::error_already_set &e) {
        // Errors that is_ordinary rejects are rethrown unchanged, not turned into false.
        if (!is_ordinary(e)) throw;
        return false;
    }
}

bool any_cuda(py::handle tensors) {
    py::object it = own(PyObject_GetIter(tensors.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object t = py::reinterpret_steal<py::object>(raw);
        if (truthy(t.attr("is_cuda"))) return true;
    }
    // PyIter_Next returns null both at the end and on failure, and only a pending error tells them
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

// Parameters first, then buffers; the first tensor on a device decides.
bool module_walk(py::handle module) {
    // Buffers are walked only when no parameter is on CUDA.
    return any_cuda(module.attr("parameters")()) || any_cuda(module.attr("buffers")());
}

bool tensor_cuda(py::handle torch, py::handle o) {
    return or_false([&] { return is_instance(o, torch.attr("Tensor")) && truthy(o.attr("is_cuda")); });
}

bool module_cuda(py::handle torch, py::handle o) {
    return or_false([&] { return is_instance(o, torch.attr("nn").attr("Module")) && module_walk(o); });
}

// Each test has its own guard, so an ordinary error in the tensor test still lets the module test
// run.
bool check(py::handle torch, py::handle o) { return tensor_cuda(torch, o) || module_cuda(torch, o); }

// Unlike check, a single guard covers both tests, so an ordinary error in the tensor test ends
// with false without trying the module test. Without torch loaded the answer is false.
bool obj_has_live_cuda(py::handle o) {
    py::object torch = torch_module();
    if (torch.is_none()) return false;
    return or_false([&] {
        if (is_instance(o, torch.attr("Tensor"))) return truthy(o.attr("is_cuda"));
        if (is_instance(o, torch.attr("nn").attr("Module"))) return module_walk(o);
        return false;
    });
}

// The items one container level down that the probes look at, or None for
// a value they do not open. Errors of opening reach the caller.
py::object opened(py::handle o, Py_ssize_t cap) {
    // Built once and never deleted, so no destructor touches Python at exit. Subclasses of these
    // types are opened too.
    static py::tuple *sequences = new py::tuple(py::make_tuple(
        builtin_type(&PyList_Type), builtin_type(&PyTuple_Type), builtin_type(&PySet_Type)));
    if (is_instance(o, *sequences)) return head_items(o, cap);
    // Only values are probed, not keys: with cap 2, {a: t1, b: t2, c: t3} gives [t1, t2] in
    // insertion order.
    if (is_instance(o, builtin_type(&PyDict_Type))) return head_items(o.attr("values")(), cap);
    return py::none();
}

// Each pool entry is tested, then at most cap of its items one level down. Containers nested
// deeper are not opened.
template <class Test>
bool pool_has_cuda(py::handle pool, Py_ssize_t cap, Test &&test) {
    for (py::handle o : pool) {
        if (test(o)) return true;
        py::object inner = opened(o, cap);
        if (inner.is_none()) continue;
        for (py::handle item : inner)
            if (test(item)) return true;
    }
    return false;
}

// A new list holding first's items followed by second's.
py::list concat(py::handle first, py::handle second) {
    py::list pool = py::reinterpret_steal<py::list>(own(PySequence_List(first.ptr())).release());
    for (py::handle v : second) pool.append(v);
    return pool;
}

bool has_live_cuda_tensor(py::object args, py::object kwargs) {
    py::object torch = torch_module();
    if (torch.is_none()) return false;
    // Positional arguments and keyword values form one pool, and keyword names are not probed.
    py::list pool = concat(args, kwargs.attr("values")());
    // Read once per probe, so a change to _CONTAINER_SCAN_CAP takes effect at the next call.
    Py_ssize_t cap = scan_cap();
    return pool_has_cuda(pool, cap, [&](py::handle o) { return check(torch, o); });
}

bool closure_has_live_cuda(py::object func) {
    if (torch_module().is_none()) return false;
    py::object cv;
    try {
        cv = import_module("inspect").attr("getclosurevars")(func);
    } catch (py::error_already_set &e) {
        // A TypeError or ValueError from getclosurevars means the closure is not read and the
        // answer is false. Any other error propagates.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return false;
        throw;
    }
    // Both nonlocal cells and referenced globals are probed. The builtins and unbound names that
    // getclosurevars also reports are not.
    py::list pool = concat(cv.attr("nonlocals").attr("values")(), cv.attr("globals").attr("values")());
    Py_ssize_t cap = scan_cap();
    return pool_has_cuda(pool, cap, [](py::handle o) { return obj_has_live_cuda(o); });
}

// ---- self-mutation ------------------------------------------------------

struct AstNames {
    // The ast classes, looked up once per self_mutates call and shared by its helpers.
    py::object ast, walk, function_defs, assign_or_delete, aug_or_ann, attribute, subscript, name;
    AstNames() : ast(import_module("ast")) {
        walk = ast.attr("walk");
        function_defs = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
        assign_or_delete = py::make_tuple(ast.attr("Assign"), ast.attr("Delete"));
        aug_or_ann = py::make_tuple(ast.attr("AugAssign"), ast.attr("AnnAssign"));
        attribute = ast.attr("Attribute");
        subscript = ast.attr("Subscript");
        name = ast.attr("Name");
    }
};

bool names_receiver(const AstNames &a, py::handle node, py::handle receiver) {
    if (!is_instance(node, a.name)) return false;
    // The names are compared with Python equality; -1 means the comparison raised.
    int eq = PyObject_RichCompareBool(node.attr("id").ptr(), receiver.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

// `recv.attr` anywhere, or `recv.attr[...]`.
bool touches_receiver(const AstNames &a, py::handle node, py::handle receiver) {
    // Only the immediate value is checked, and walk visits every subnode, so the target recv.a.b
    // matches through its inner recv.a. A plain recv[0] never matches.
    if (is_instance(node, a.attribute)) return names_receiver(a, node.attr("value"), receiver);
    if (is_instance(node, a.subscript)) {
        py::object value = node.attr("value");
        return is_instance(value, a.attribute) && names_receiver(a, value.attr("value"), receiver);
    }
    return false;
}

bool self_mutates(py::object src) {
    require_exact(src, &PyUnicode_Type, "src");
    // Empty source defines no function, so it reports no mutation.
    if (PyUnicode_GET_LENGTH(src.ptr()) == 0) return false;
    AstNames a;
    py::object tree;
    try {
        py::object text = import_module("textwrap").attr("dedent")(src);
        tree = a.ast.attr("parse")(text);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    py::object def;
    // Only the first top-level def or async def is judged, decorated or not. A source whose first
    // definition is a class or a lambda reports false.
    for (py::handle stmt : tree.attr("body")) {
        if (is_instance(stmt, a.function_defs)) {
            def = py::reinterpret_borrow<py::object>(stmt);
            break;
        }
    }
    if (!def) return false;
    py::object args = def.attr("args");
    // The receiver is the first positional parameter, counting positional-only ones first. With
    // only *args or keyword-only parameters there is none, and the answer is false.
    py::list params = concat(args.attr("posonlyargs"), args.attr("args"));
    if (params.empty()) return false;
    py::object receiver = params[0].attr("arg");

    // Nested function bodies are walked too, with the same receiver name.
    for (py::handle node : a.walk(def)) {
        py::object targets;
        if (is_instance(node, a.assign_or_delete))
            targets = node.attr("targets");
        else if (is_instance(node, a.aug_or_ann))
            targets = py::make_tuple(node.attr("target"));
        else
            continue;
        // Targets are walked whole, so (a, recv.x) = pair and del recv.x[k] both count. A call
        // such as recv.items.append(v) is no assignment and is not seen.
        for (py::handle target : targets)
            for (py::handle sub : a.walk(target))
                if (touches_receiver(a, sub, receiver)) return true;
    }
    return false;
}

// ---- unpicklable types --------------------------------------------------

py::object unpicklable_types() {
    py::object cached = g_unpicklable.get();
    if (!cached.is_none()) return cached;
    py::list found;
    // A type that cannot be had (its module missing) is left out for good;
    // any other error (what a signal handler raised in the middle of an
    // import) leaves the table unmade, to be made whole at the next call.
    bool whole = true;
    // Each member is tried on its own, so one failure does not lose the others.
    auto member = [&](auto &&add) {
        try {
            add();
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) whole = false;
        }
    };
    member([&] { found.append(import_module("io").attr("IOBase")); });
    member([&] { found.append(import_module("socket").attr("socket")); });
    member([&] { found.append(import_module("sqlite3").attr("Connection")); });
    member([&] {
        py::object threading = g_threading.get();
        // Locks are made and their types taken. If RLock fails after Lock succeeded, Lock stays in
        // this call's result.
        found.append(py::type::of(threading.attr("Lock")()));
        found.append(py::type::of(threading.attr("RLock")()));
    });
    py::tuple types(found);
    // An incomplete tuple is still returned to this caller but is not cached.
    if (whole) state().mod.set("_UNPICKLABLE_TYPES", types);
    return types;
}

}  // namespace

void define_probes(py::module_ &m) {
    m.def("_has_live_cuda_tensor", &has_live_cuda_tensor, py::arg("args"), py::arg("kwargs"));
    m.def("_obj_has_live_cuda", [](py::object o) { return obj_has_live_cuda(o); }, py::arg("o"));
    m.def("_closure_has_live_cuda", &closure_has_live_cuda, py::arg("func"));
    m.def("_self_mutates", &self_mutates, py::arg("src"));
    // This must exist before the first _unpicklable_types call, because g_unpicklable.get() raises
    // NameError on a missing name.
    m.attr("_UNPICKLABLE_TYPES") = py::none();
    m.def("_unpicklable_types", &unpicklable_types);
    add_size_functions(m);
}

}  // namespace kestrin::overflow::analysis

namespace kestrin::overflow {
void init_probes(py::module_ &m) { analysis::define_probes(m); }
}  // namespace kestrin::overflow
