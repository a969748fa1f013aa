/*
 * Builds a one-line Python function that passes its arguments to a C++ body. The source is
 * compiled in a fresh namespace that carries the module's name, so the function reports that
 * module.
 */
#include "common/forwarder.hpp"

#include <cstring>

namespace kestrin {

py::object forwarding_function(py::module_ module, const char *qualname, const char *params,
                               const char *call_args, py::handle body) {
    const char *dot = std::strrchr(qualname, '.');
    std::string name = dot ? dot + 1 : qualname;
    std::string source = "def " + name + "(" + params + "):\n    return _body(" + call_args + ")\n";

    py::dict ns;
    ns["__name__"] = module.attr("__name__");
    ns["__builtins__"] = import_module("builtins");
    ns["_body"] = body;
    py::object builtins = import_module("builtins");
    std::string filename = "<" + module.attr("__name__").cast<std::string>() + "." + qualname + ">";
    builtins.attr("exec")(builtins.attr("compile")(py::str(source), py::str(filename), "exec"), ns);
    py::object fn = ns[py::str(name)];
    // The def statement binds only the last component of the name, so the full dotted path, such
    // as Cls.__init__, is set afterwards.
    fn.attr("__qualname__") = py::str(qualname);
    return fn;
}

}  // namespace kestrin
