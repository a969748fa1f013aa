// _RemoteFile and _RemoteDir: path objects that carry a file's bytes or a
// directory's zip archive and write them out on their first use as a path.
#include "argdepot.hpp"

#include "common/forwarder.hpp"

namespace kestrin::argdepot {

namespace {

// A name joined to a fresh temporary directory must stay inside it: names
// that step out of it or that normalise to nothing are replaced.
py::object safe_name(py::object name, const char *fallback, bool keep_empty) {
    // Tested as text, never converted: a name decoded from bytes that are not
    // UTF-8 carries surrogates, and the file system takes it back as it came.
    if (!PyUnicode_Check(name.ptr())) throw py::type_error("the stored name is not text");
    // An empty name is kept only when keep_empty is set; for a directory it then joins to the
    // temporary directory itself, so the archive unpacks straight into it.
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) return keep_empty ? name : py::str(fallback);
    py::object os = attr("os");
    // Membership is asked of the str itself, so each part is a substring test, and a failed test
    // raises instead of reading as absent.
    auto holds = [&](py::handle part) {
        int r = PySequence_Contains(name.ptr(), part.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    py::object alt = os.attr("altsep");
    // Rejected names, for example: "..", "a/b", a name holding a NUL, or on Windows "a\b"; where
    // os.altsep is None only "/" and os.sep are tested.
    bool bad = name.equal(py::str(".")) || name.equal(py::str("..")) || holds(py::str("/")) ||
               holds(os.attr("sep")) || holds(py::str(std::string(1, '\0'))) || (!alt.is_none() && holds(alt));
    return bad ? py::object(py::str(fallback)) : name;
}

// Each call creates a new directory under the system temporary location, named with the given
// prefix; nothing here removes it.
py::object mkdtemp(const char *prefix) {
    py::dict kw;
    kw["prefix"] = prefix;
    return call(import_module("tempfile").attr("mkdtemp"), py::tuple(), kw);
}

void file_init(py::object self, py::object data, py::object filename) {
    require_exact(data, &PyBytes_Type, "data");
    require_exact(filename, &PyUnicode_Type, "filename");
    self.attr("_data") = data;
    self.attr("_filename") = filename;
    self.attr("_path") = py::none();
}

// _path stays None until both the write and the close succeed, so a failed attempt caches nothing
// and the next use starts over in a fresh temporary directory.
py::object file_materialize(py::object self) {
    py::object path = self.attr("_path");
    if (!path.is_none()) return path;
    py::object tmp = mkdtemp("kestrin_files_");
    py::object target =
        attr("os").attr("path").attr("join")(tmp, safe_name(self.attr("_filename"), "file", false));
    py::object builtins_open = import_module("builtins").attr("open");
    py::object f = call0(builtins_open, target, "wb");
    // If the write fails, the pending error is set aside while the file is closed and is then
    // rethrown, so the write's error is the one that surfaces.
    try {
        call0(f.attr("write"), self.attr("_data"));
    } catch (...) {
        py::error_scope keep;
        guard_ordinary([&] { f.attr("close")(); });
        throw;
    }
    call(f.attr("close"), py::tuple());
    self.attr("_path") = target;
    return target;
}

void dir_init(py::object self, py::object data, py::object dirname, py::object file_count) {
    require_exact(data, &PyBytes_Type, "data");
    require_exact(dirname, &PyUnicode_Type, "dirname");
    py::object count = int_arg(file_count, "file_count");
    self.attr("_data") = data;
    self.attr("_dirname") = dirname;
    self.attr("_file_count") = count;
    self.attr("_path") = py::none();
}

// Unpacks the stored zip bytes from memory into a fresh temporary directory on first use and
// caches the result in _path, as file_materialize does.
py::object dir_materialize(py::object self) {
    py::object path = self.attr("_path");
    if (!path.is_none()) return path;
    py::object io = import_module("io");
    py::object zipfile = import_module("zipfile");
    py::object tmp = mkdtemp("kestrin_dirs_");
    py::object os = attr("os");
    py::object target = os.attr("path").attr("join")(tmp, safe_name(self.attr("_dirname"), "dir", true));
    py::dict mk;
    // Needed because an empty dirname makes target the temporary directory just created, which
    // already exists.
    mk["exist_ok"] = true;
    call(os.attr("makedirs"), py::make_tuple(target), mk);
    py::object zf = call0(zipfile.attr("ZipFile"), call0(io.attr("BytesIO"), self.attr("_data")), "r");
    try {
        call0(zf.attr("extractall"), target);
    } catch (...) {
        py::error_scope keep;
        guard_ordinary([&] { zf.attr("close")(); });
        throw;
    }
    call(zf.attr("close"), py::tuple());
    self.attr("_path") = target;
    return target;
}

// Looks _materialize up on the instance, so __fspath__ and __str__ both follow any override of it,
// and either one triggers the write.
py::object own_materialize(py::object self) { return call(self.attr("_materialize"), py::tuple()); }

// Reports only the stored name and byte count; it does not materialise.
py::str file_repr(py::object self) {
    return py::str("RemoteFile({}, {} bytes)")
        .format(py::repr(self.attr("_filename")), py::len(self.attr("_data")));
}

py::str dir_repr(py::object self) {
    return py::str("RemoteDir({}, {} files, {} bytes)")
        .format(py::repr(self.attr("_dirname")), py::str(self.attr("_file_count")), py::len(self.attr("_data")));
}

template <class Fn>
void method(py::dict &ns, const char *name, Fn &&fn) {
    // Wrapped as an instance method so the builtin function receives the instance as self when
    // looked up through it, as a function in a class body would.
    ns[name] = instance_method(py::cpp_function(std::forward<Fn>(fn), py::name(name), py::arg("self")));
}

// Built with the metaclass of os.PathLike and PathLike as its only base, so the result is a real
// PathLike subclass; __module__ and __qualname__ make it report itself under this module.
py::object make_class(py::module_ &m, const char *name, py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    py::object pathlike = attr("os").attr("PathLike");
    py::object meta = py::type::of(pathlike);
    return meta(py::str(name), py::make_tuple(pathlike), ns);
}

}  // namespace

void init_remote_objects(py::module_ &m) {
    {
        py::dict ns;
        ns["__doc__"] = py::str(
            "A file's bytes that become a real file, in a new temporary directory,\n"
            "on the first use of the object as a path.");
        ns["__init__"] = forwarding_function(m, "_RemoteFile.__init__", "self, data, filename", "self, data, filename",
                                             py::cpp_function(&file_init, py::name("_init")));
        method(ns, "_materialize", &file_materialize);
        method(ns, "__fspath__", &own_materialize);
        method(ns, "__str__", &own_materialize);
        method(ns, "__repr__", &file_repr);
        m.attr("_RemoteFile") = make_class(m, "_RemoteFile", ns);
    }
    {
        py::dict ns;
        ns["__doc__"] = py::str(
            "A directory's zip archive that is unpacked, in a new temporary\n"
            "directory, on the first use of the object as a path.");
        ns["__init__"] =
            forwarding_function(m, "_RemoteDir.__init__", "self, data, dirname, file_count",
                                "self, data, dirname, file_count", py::cpp_function(&dir_init, py::name("_init")));
        method(ns, "_materialize", &dir_materialize);
        method(ns, "__fspath__", &own_materialize);
        method(ns, "__str__", &own_materialize);
        method(ns, "__repr__", &dir_repr);
        m.attr("_RemoteDir") = make_class(m, "_RemoteDir", ns);
    }
}

}  // namespace kestrin::argdepot
