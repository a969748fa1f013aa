// Absolute Windows drive paths ("C:\...") do not resolve on the Linux machine
// that runs the job: find them and warn before anything is sent.
#include "manifest/state.hpp"

#include <string>

namespace kestrin::workspace {

namespace {

// The text is at least three characters long and starts with any Unicode letter, a colon and a
// backslash or slash. For example, "C:\x" and "d:/" pass, but "C:" and "C:x" fail. Only the first
// three characters are read.
bool is_windows_absolute_text(PyObject *s) {
    if (PyUnicode_GET_LENGTH(s) < 3) return false;
    Py_UCS4 a = PyUnicode_READ_CHAR(s, 0), b = PyUnicode_READ_CHAR(s, 1), c = PyUnicode_READ_CHAR(s, 2);
    return Py_UNICODE_ISALPHA(a) && b == ':' && (c == '\\' || c == '/');
}

// A non-str argument raises a type error before any character is read, because the reading macros
// assume a str.
bool is_windows_absolute(py::object s) {
    if (!PyUnicode_Check(s.ptr())) raise_arg_type_error("s", "str", s);
    return is_windows_absolute_text(s.ptr());
}

// The check is called through the module attribute _is_windows_absolute, so a replacement set on
// the module is used. Its result is judged by Python truthiness, and a failing truth test raises.
bool call_is_windows_absolute(py::handle s) {
    py::object r = attr("_is_windows_absolute")(s);
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// Returns group 1 of each _WIN_ABS_PATH_RE match, with each distinct path kept once in first-seen
// order. Empty text returns an empty list without running the pattern.
py::list scan_string_for_win_paths(py::object text) {
    require_exact(text, &PyUnicode_Type, "text");
    py::list out;
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return out;
    py::set seen;
    for (py::handle m : attr("_WIN_ABS_PATH_RE").attr("finditer")(text)) {
        py::object path = m.attr("group")(1);
        if (seen.contains(path)) continue;
        seen.add(path);
        out.append(path);
    }
    return out;
}

// Keeps (label, path) tuples in the order they were recorded. A pair whose "label::path" key was
// already recorded is dropped.
struct Findings {
    py::list list;
    py::set keys;
    void record(py::object label, py::object path) {
        py::object key = py::str(label) + py::str("::") + py::str(path);
        if (keys.contains(key)) return;
        keys.add(key);
        list.append(py::make_tuple(label, path));
    }
};

bool has_attr(py::handle o, const char *name) { return PyObject_HasAttrString(o.ptr(), name) == 1; }

py::list detect_windows_absolute_paths(py::object func, py::object args, py::object kwargs, py::object uploads) {
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs", /*allow_none=*/true);
    // When kwargs is None or empty, it is replaced by a fresh empty dict, so the keyword loop
    // below finds nothing.
    py::dict kw = (!kwargs.is_none() && PyDict_GET_SIZE(kwargs.ptr()) > 0) ? py::reinterpret_borrow<py::dict>(kwargs)
                                                                        : py::dict();
    Findings found;
    if (!func.is_none()) {
        // The source stays empty when getsource raises OSError or TypeError, so such a function
        // adds no findings. Any other error propagates.
        py::object source = py::str("");
        try {
            source = attr("inspect").attr("getsource")(func);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError)) throw;
        }
        // The scan goes through the module attribute, so a replacement set on the module applies
        // here too.
        py::list paths = attr("_scan_string_for_win_paths")(source);
        if (paths.size()) {
            // The label uses __qualname__ if present, then __name__, then "<func>". For example, a
            // method gives "function source (Cls.run)".
            py::object qual = has_attr(func, "__qualname__") ? func.attr("__qualname__")
                              : has_attr(func, "__name__")   ? func.attr("__name__")
                                                             : py::str("<func>");
            py::str label = py::str("function source (") + py::str(qual) + py::str(")");
            for (py::handle p : paths) found.record(label, py::reinterpret_borrow<py::object>(p));
        }
    }
    // i counts every positional argument, not only strings, so "args[2]" names the argument's real
    // position.
    Py_ssize_t i = 0;
    for (py::handle a : args) {
        if (PyUnicode_Check(a.ptr()) && call_is_windows_absolute(a)) {
            found.record(py::str("args[" + std::to_string(i) + "]"), py::reinterpret_borrow<py::object>(a));
        }
        ++i;
    }
    for (auto item : kw) {
        if (PyUnicode_Check(item.second.ptr()) && call_is_windows_absolute(item.second)) {
            // The key is shown with repr, for example kwargs['out'].
            found.record(py::str("kwargs[") + py::repr(item.first) + py::str("]"),
                         py::reinterpret_borrow<py::object>(item.second));
        }
    }
    if (!uploads.is_none()) {
        // Each upload must have a "to" attribute. A target that is false, such as an empty string,
        // is skipped before the check.
        for (py::handle up : uploads) {
            py::object target = up.attr("to");
            int t = PyObject_IsTrue(target.ptr());
            if (t < 0) throw py::error_already_set();
            if (t && call_is_windows_absolute(target)) {
                found.record(py::str("Upload(to=") + py::repr(target) + py::str(")"), target);
            }
        }
    }
    return found.list;
}

// Same as Python's format(o) with an empty spec.
py::str format(py::handle o) {
    PyObject *r = PyObject_Format(o.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

void warn_windows_absolute_paths(py::object findings, py::object stream) {
    require_exact(findings, &PyList_Type, "findings");
    // Every entry must unpack to exactly two items. All entries are unpacked before anything is
    // written, so one malformed entry raises with nothing printed or logged.
    if (PyList_GET_SIZE(findings.ptr()) == 0) return;
    std::vector<std::pair<py::object, py::object>> pairs;
    for (py::handle item : findings) {
        auto v = unpack_exact(item, 2);
        pairs.emplace_back(v[0], v[1]);
    }
    // With no stream given, sys.stderr is looked up at call time. If it is missing, None is passed
    // and print uses its own default.
    if (stream.is_none()) {
        PyObject *err = PySys_GetObject("stderr");  // borrowed
        stream = err ? py::reinterpret_borrow<py::object>(err) : py::object(py::none());
    }
    py::list lines;
    lines.append(py::str("WARNING: Detected absolute Windows path(s) that will NOT resolve inside the Linux VM:"));
    for (auto &pr : pairs) {
        lines.append(py::str("   - ") + format(pr.second) + py::str("   (from ") + format(pr.first) + py::str(")"));
    }
    lines.append(py::str(
        "   The VM is Linux and has no 'C:' drive. Use a relative path (auto-workspace mirrors your project root and "
        "chdirs into it), or map the directory explicitly with Upload(local=..., to='/data/...') and reference the "
        "POSIX target inside your function."));
    py::str message = py::str("\n").attr("join")(lines);
    // The same block is printed to the stream, wrapped in guard_ordinary, and then logged once as
    // a warning.
    guard_ordinary([&] { py::module_::import("builtins").attr("print")(message, py::arg("file") = stream); });
    attr("logger").attr("warning")(message);
}

}  // namespace

void init_winpath(py::module_ &m) {
    m.def("_is_windows_absolute", &is_windows_absolute, py::arg("s"));
    m.def("_scan_string_for_win_paths", &scan_string_for_win_paths, py::arg("text"));
    m.def("detect_windows_absolute_paths", &detect_windows_absolute_paths, py::kw_only(),
          py::arg("func") = py::none(), py::arg("args") = py::tuple(), py::arg("kwargs") = py::none(),
          py::arg("uploads") = py::none(),
          "Labelled absolute Windows paths found in a function's source, call arguments and upload targets.");
    m.def("warn_windows_absolute_paths", &warn_windows_absolute_paths, py::arg("findings"), py::kw_only(),
          py::arg("stream") = py::none(), "Prints and logs one warning block about the findings.");
    // The registered functions are kept in state as the originals. Other code can compare against
    // them to tell whether a module attribute has been replaced.
    state().orig_detect_windows = m.attr("detect_windows_absolute_paths");
    state().orig_warn_windows = m.attr("warn_windows_absolute_paths");
}

}  // namespace kestrin::workspace
