// Where embedded Python is compiled from, as far as tracebacks and tools see.
#include "common/common.hpp"

#include <dlfcn.h>

namespace kestrin {

namespace {

// This shared library's own path: each module links its own copy of this
// file, so the address of a function here names the module's library, found
// wherever the package was installed, however it was imported.
const std::string &library_dir() {
    static const std::string dir = [] {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void *>(&library_dir), &info) || !info.dli_fname) return std::string();
        std::string path = info.dli_fname;
        auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    }();
    return dir;
}

}  // namespace

py::str embedded_filename(const EmbeddedPython &file) {
    const std::string &dir = library_dir();
    // Without a path of its own (a library loaded from memory) the code is
    // named as generated code is: nothing reads a file for it.
    if (dir.empty()) return py::str("<kestrin/" + std::string(file.path) + ">");
    return import_module("os.path").attr("abspath")(py::str(dir + "/_embedded/" + file.path));
}

py::dict exec_python(py::module_ module, const EmbeddedPython &file) {
    return exec_python(module, file.source, py::str(embedded_filename(file)).cast<std::string>().c_str());
}

py::dict exec_python_private(py::module_ module, const EmbeddedPython &file, py::object into) {
    return exec_python_private(module, file.source, py::str(embedded_filename(file)).cast<std::string>().c_str(),
                               into);
}

}  // namespace kestrin
