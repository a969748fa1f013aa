// Does a function change state that outlives the call outside its own
// arguments?
//
// A remote run changes copies: of the arguments, which come back and are
// written into the caller's objects, but also of the module-level objects,
// closed-over objects and mutable default values that the function reaches
// by name, which do not come back. A function that changes one of those
// (`RESULTS[name] = score`, `SEEN.append(x)`, a memo dict in a closure, a
// `cache={}` default) must run here, as one with a `global` statement does.
//
// From the syntax tree of the function's source and its code object:
// - outer names: its free variables; its parameters whose default is a
//   mutable object; names it neither binds nor receives that its module
//   globals hold (a module itself only through an attribute of it, so
//   `np.sort(x)` is a library call while `os.environ.update(...)` changes
//   module state); `type(x)` or `x.__class__` (class state); and, in a
//   method, `self.<name>` where the class body holds a mutable `<name>`
//   shared by all instances;
// - local names bound straight from an outer object (`c = CACHE`,
//   `for row in TABLE`) count as outer too;
// - a change is an item or attribute assignment, augmented assignment or
//   deletion whose target is reached from an outer name, an augmented
//   assignment to a mutable default parameter itself, a call of a mutating
//   method on an object reached from an outer name, an outer object passed
//   as `out=`, or setattr/delattr on one.
// Source that cannot be parsed cannot be judged: the function stays local.
#include "analysis/late.hpp"

#include <set>
#include <string>

namespace kestrin::overflow::analysis {

namespace {

const std::set<std::string> &mutating_methods() {
    static const std::set<std::string> names = {
        "append", "extend", "insert", "remove", "pop", "popitem", "clear", "update", "setdefault", "add",
        "discard", "sort", "reverse", "__setitem__", "__delitem__", "__setattr__", "__delattr__", "__iadd__",
        "__ior__", "__isub__", "__imul__", "appendleft", "extendleft", "popleft", "rotate", "difference_update",
        "intersection_update", "symmetric_difference_update", "fill", "put", "itemset", "resize", "setflags",
        "register", "move_to_end",
    };
    return names;
}

std::string text(py::handle v) { return py::str(v); }

class Judge {
  public:
    Judge(py::object func) : ast_(import_module("ast")), func_(std::move(func)) {
        py::object code = func_.attr("__code__");
        for (py::handle n : py::tuple(code.attr("co_freevars"))) free_.insert(text(n));
        collect_locals(code);
        globals_ = attr_or(func_, "__globals__", py::dict());
        // Parameters whose default is a mutable object.
        py::object is_atom = state().mod.get("_is_immutable_atom");
        py::tuple names(code.attr("co_varnames"));
        Py_ssize_t argcount = py::int_(code.attr("co_argcount"));
        py::object defaults = attr_or(func_, "__defaults__", py::none());
        if (!defaults.is_none()) {
            py::tuple d(defaults);
            Py_ssize_t first = argcount - static_cast<Py_ssize_t>(d.size());
            for (size_t i = 0; i < d.size(); ++i)
                if (first + static_cast<Py_ssize_t>(i) >= 0 && !py::bool_(is_atom(d[i])))
                    mutable_defaults_.insert(text(names[first + i]));
        }
        // A method's receiver: its class's mutable class attributes are
        // shared by every instance (`self.registry.append(x)` with
        // `registry = []` in the class body changes the class).
        if (argcount > 0) {
            receiver_ = text(names[0]);
            owner_ = owning_class();
        }
        py::object kwdefaults = attr_or(func_, "__kwdefaults__", py::none());
        if (PyDict_Check(kwdefaults.ptr()))
            for (auto item : py::reinterpret_borrow<py::dict>(kwdefaults))
                if (!py::bool_(is_atom(item.second))) mutable_defaults_.insert(text(item.first));
    }

    bool changes(py::object tree) {
        // Local aliases of outer objects, to a fixed point (each round can
        // only add names).
        for (int round = 0; round < 4; ++round) {
            size_t before = aliases_.size();
            for (py::handle node : ast_.attr("walk")(tree)) note_alias(node);
            if (aliases_.size() == before) break;
        }
        for (py::handle node : ast_.attr("walk")(tree))
            if (is_change(node)) return true;
        return false;
    }

  private:
    bool is(py::handle node, const char *cls) { return py::isinstance(node, ast_.attr(cls)); }

    void collect_locals(py::handle code) {
        for (const char *field : {"co_varnames", "co_cellvars"})
            for (py::handle n : py::tuple(code.attr(field))) locals_.insert(text(n));
        py::object code_type = py::type::of(code);
        for (py::handle c : py::tuple(code.attr("co_consts")))
            if (py::isinstance(c, code_type)) collect_locals(c);
    }

    // The class whose body defined the function, found by its qualified
    // name among the module globals; None when there is none.
    py::object owning_class() {
        py::object qual = attr_or(func_, "__qualname__", py::none());
        if (!PyUnicode_Check(qual.ptr())) return py::none();
        std::string q = text(qual);
        size_t dot = q.rfind('.');
        if (dot == std::string::npos || q.find('<') != std::string::npos) return py::none();
        py::object obj = py::reinterpret_borrow<py::object>(globals_);
        bool first = true;
        size_t start = 0;
        while (start < dot) {
            size_t end = q.find('.', start);
            if (end == std::string::npos || end > dot) end = dot;
            std::string part = q.substr(start, end - start);
            py::object next = py::none();
            // Past the module, only through classes: what the name holds may
            // be any object of the program's, whose attribute read could run
            // its code.
            if (!first && !PyType_Check(obj.ptr())) return py::none();
            guard_ordinary([&] { next = first ? obj.attr("get")(part) : attr_or(obj, part.c_str(), py::none()); });
            if (next.is_none()) return py::none();
            obj = next;
            first = false;
            start = end + 1;
        }
        return PyType_Check(obj.ptr()) ? obj : py::none();
    }

    // `self.<name>` names a mutable attribute of the class (or a base),
    // not a method, property or other descriptor.
    bool shared_class_attribute(const std::string &name) {
        if (owner_.is_none()) return false;
        py::object is_atom = state().mod.get("_is_immutable_atom");
        for (py::handle k : py::tuple(owner_.attr("__mro__"))) {
            py::object d = attr_or(k, "__dict__", py::none());
            py::object value = py::none();
            bool found = false;
            guard_ordinary([&] {
                if (d.contains(py::str(name))) {
                    value = d[py::str(name)];
                    found = true;
                }
            });
            if (!found) continue;
            // A descriptor is told by its type, as the attribute lookup does.
            static PyObject *get_name = PyUnicode_InternFromString("__get__");
            if (PyCallable_Check(value.ptr()) || pycompat::type_lookup(Py_TYPE(value.ptr()), get_name)) return false;
            return !py::bool_(is_atom(value));
        }
        return false;
    }

    bool global_name(const std::string &name, bool through_attribute) {
        if (locals_.count(name) || free_.count(name)) return false;
        py::object value = globals_.attr("get")(name);
        if (value.is_none()) return false;
        // A module or a function named directly is what is called, not what
        // is changed.
        if (!through_attribute && (PyModule_Check(value.ptr()) || PyFunction_Check(value.ptr()))) return false;
        // An immutable value cannot be changed in place (only rebound, which
        // takes a `global` statement).
        return !py::bool_(state().mod.get("_is_immutable_atom")(value));
    }

    bool outer_name(const std::string &name, bool through_attribute) {
        return free_.count(name) || mutable_defaults_.count(name) || aliases_.count(name) ||
               global_name(name, through_attribute);
    }

    // Whether the object `node` (an expression) is reached from an outer
    // name. `depth` counts the attribute and item steps taken so far.
    bool outer_expr(py::handle node, int depth = 0) {
        if (is(node, "Name")) return outer_name(text(node.attr("id")), depth > 1);
        if (is(node, "Attribute")) {
            std::string attr = text(node.attr("attr"));
            if (attr == "__class__") return true;
            py::object base = node.attr("value");
            if (!receiver_.empty() && is(base, "Name") && text(base.attr("id")) == receiver_ &&
                shared_class_attribute(attr))
                return true;
            return outer_expr(base, depth + 1);
        }
        if (is(node, "Subscript")) return outer_expr(node.attr("value"), depth + 1);
        if (is(node, "Call")) {
            py::object f = node.attr("func");
            if (is(f, "Name") && text(f.attr("id")) == "type" && py::len(node.attr("args")) == 1 &&
                !locals_.count("type") && !globals_.contains("type"))
                return true;
        }
        if (is(node, "Starred")) return outer_expr(node.attr("value"), depth);
        return false;
    }

    void note_alias(py::handle node) {
        py::object value, targets;
        if (is(node, "Assign")) {
            value = node.attr("value");
            targets = node.attr("targets");
        } else if (is(node, "For") || is(node, "comprehension")) {
            value = node.attr("iter");
            targets = py::make_tuple(node.attr("target"));
        } else if (is(node, "NamedExpr")) {
            value = node.attr("value");
            targets = py::make_tuple(node.attr("target"));
        } else {
            return;
        }
        bool from_outer = (is(value, "Name") || is(value, "Attribute") || is(value, "Subscript")) &&
                          outer_expr(value, 2);
        if (!from_outer) return;
        for (py::handle t : targets)
            if (is(t, "Name")) aliases_.insert(text(t.attr("id")));
    }

    bool changed_target(py::handle t) {
        if (is(t, "Tuple") || is(t, "List")) {
            for (py::handle e : t.attr("elts"))
                if (changed_target(e)) return true;
            return false;
        }
        if (is(t, "Starred")) return changed_target(t.attr("value"));
        if (is(t, "Attribute") || is(t, "Subscript")) return outer_expr(t.attr("value"), 2);
        return false;
    }

    bool is_change(py::handle node) {
        if (is(node, "Assign") || is(node, "Delete")) {
            for (py::handle t : node.attr("targets"))
                if (changed_target(t)) return true;
            return false;
        }
        if (is(node, "AnnAssign")) return !node.attr("value").is_none() && changed_target(node.attr("target"));
        if (is(node, "AugAssign")) {
            py::object t = node.attr("target");
            // `cache += [x]` on a list default extends that very list.
            if (is(t, "Name")) return mutable_defaults_.count(text(t.attr("id"))) > 0;
            return changed_target(t);
        }
        if (!is(node, "Call")) return false;
        py::object f = node.attr("func");
        if (is(f, "Attribute") && mutating_methods().count(text(f.attr("attr"))) && outer_expr(f.attr("value"), 1))
            return true;
        if (is(f, "Name")) {
            std::string n = text(f.attr("id"));
            if ((n == "setattr" || n == "delattr") && py::len(node.attr("args")) >= 1 &&
                outer_expr(node.attr("args")[py::int_(0)], 2))
                return true;
        }
        for (py::handle kw : node.attr("keywords")) {
            py::object arg = kw.attr("arg");
            if (!arg.is_none() && text(arg) == "out" && outer_expr(kw.attr("value"), 2)) return true;
        }
        return false;
    }

    py::object ast_, func_, globals_, owner_ = py::none();
    std::string receiver_;
    std::set<std::string> free_, locals_, mutable_defaults_, aliases_;
};

}  // namespace

bool changes_outer_state(py::object func, py::object src) {
    if (!py::hasattr(func, "__code__") || !py::bool_(src)) return false;
    py::object ast = import_module("ast");
    py::object tree;
    bool parsed = guard_ordinary([&] { tree = ast.attr("parse")(import_module("textwrap").attr("dedent")(src)); });
    if (!parsed) return true;
    Judge judge(func);
    return judge.changes(tree);
}

}  // namespace kestrin::overflow::analysis
