// Local file and directory arguments: values that name an existing local
// file or directory become _RemoteFile / _RemoteDir objects carrying their
// content.
//
// A directory argument is bounded: the root directory is never taken, only
// regular files (and links to them) are read, never pipes, sockets or
// devices, and a tree beyond _DIR_MAX_FILES files or _DIR_MAX_BYTES bytes
// stays a plain path.
#include "argdepot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrin::argdepot {

namespace {

// Imported on each call, so the class tested against is whatever pathlib exports at that moment.
py::object path_type() { return import_module("pathlib").attr("Path"); }

// Subclasses of pathlib.Path count too; an error raised by the isinstance check propagates as a
// Python exception instead of reading as "not a path".
bool is_path(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), path_type().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A string counts only if it holds a forward slash or the platform separator, so is_local turns
// down a bare name such as "data.csv" even when that file exists in the working directory.
bool written_as_path(py::object obj) {
    if (!PyUnicode_Check(obj.ptr())) raise_arg_type_error("obj", "str", obj);
    py::object sep = attr("os").attr("sep");
    return PySequence_Contains(obj.ptr(), py::str("/").ptr()) == 1 || PySequence_Contains(obj.ptr(), sep.ptr()) == 1;
}

// The real path of the root equals its own dirname ("/" gives "/"), while any other directory
// differs from its parent ("/home" gives "/"); links are resolved first, so a link to the root
// counts as the root.
bool is_root(py::handle obj) {
    py::object osp = attr("os").attr("path");
    py::object real = osp.attr("realpath")(obj);
    return real.equal(osp.attr("dirname")(real));
}

// The shared rules of the two path tests; `kind` is "file" or "dir".
bool is_local(py::object obj, bool dir) {
    // Path objects ask their own is_file/is_dir and skip the string filters below.
    if (is_path(obj)) {
        bool yes = truthy(obj.attr(dir ? "is_dir" : "is_file")());
        return yes && !(dir && is_root(obj));
    }
    // Anything that is neither a Path nor a str (bytes, numbers, containers) is never local.
    if (!PyUnicode_Check(obj.ptr())) return false;
    // Strings over 4095 characters are refused before any filesystem call is made.
    if (PyUnicode_GET_LENGTH(obj.ptr()) > 4095) return false;
    // Strings with these URL schemes are refused even if a local path of that name exists.
    for (const char *prefix : {"http://", "https://", "s3://", "gs://"}) {
        if (truthy(obj.attr("startswith")(prefix))) return false;
    }
    // Looked up on the module at each call, so rebinding _string_written_as_path changes this
    // test.
    if (!truthy(attr("_string_written_as_path")(obj))) return false;
    py::object osp = attr("os").attr("path");
    bool yes = truthy(osp.attr(dir ? "isdir" : "isfile")(obj));
    return yes && !(dir && is_root(obj));
}

bool is_local_file(py::object obj) { return is_local(obj, false); }
bool is_local_dir(py::object obj) { return is_local(obj, true); }

// errno is set just before the OSError is built from it, so the error carries the saved code and
// the path as its filename, not whatever a later call left in errno.
[[noreturn]] void raise_oserror(int err, py::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

// The whole content of a regular file, read without ever blocking on a pipe
// or device that took its place; None when the path is not a regular file.
// With a `limit` of 0 or more, a file that holds more bytes than that (it
// grew since it was listed, or its size was never reported) is not read to
// its end: `over` is set and None returned.
py::object read_regular(py::handle path, long long limit = -1, bool *over = nullptr) {
    // The path goes through os.fspath and the filesystem encoding, so str, bytes and path-like
    // objects all reach open() as bytes.
    py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fs) throw py::error_already_set();
    PyObject *enc = nullptr;
    if (!PyUnicode_FSConverter(fs.ptr(), &enc)) throw py::error_already_set();
    py::object encoded = py::reinterpret_steal<py::object>(enc);
    const char *name = PyBytes_AS_STRING(encoded.ptr());
    int fd = -1, err = 0;
    struct stat st {};
    parked_on_exit([&] {
        // O_NONBLOCK keeps open() from waiting on a FIFO with no writer; open and fstat run
        // without the GIL, and open is retried on EINTR.
        Py_BEGIN_ALLOW_THREADS do { fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC); } while (fd < 0 && errno == EINTR);
        if (fd < 0) err = errno;
        else if (fstat(fd, &st) != 0) err = errno;
        Py_END_ALLOW_THREADS
    });
    if (fd < 0) raise_oserror(err, path);
    // fstat on the opened descriptor decides, not the name: a path swapped for a pipe or device
    // after the caller's test yields None here.
    if (err || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (err) raise_oserror(err, path);
        return py::none();
    }
    // The buffer starts at the reported size; a reported size of 0 gives an empty buffer that the
    // growth branch below enlarges.
    size_t cap = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    auto beyond = [&](size_t n) { return limit >= 0 && n > static_cast<unsigned long long>(limit); };
    // Example: limit 100 and reported size 150 returns None with over set before any byte is read.
    if (beyond(cap)) {
        ::close(fd);
        if (over) *over = true;
        return py::none();
    }
    PyObject *buf = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
    if (!buf) {
        ::close(fd);
        throw py::error_already_set();
    }
    size_t got = 0;
    for (;;) {
        // With the buffer full, one more byte is read to tell the end of the file apart from a
        // file that grew.
        if (got == cap) {
            // The file grew since its size was read: keep reading to EOF.
            char probe;
            ssize_t n;
            do { n = ::read(fd, &probe, 1); } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                err = n < 0 ? errno : 0;
                break;
            }
            if (beyond(got + 1)) {
                ::close(fd);
                Py_DECREF(buf);
                if (over) *over = true;
                return py::none();
            }
            // Growth from 0 gives 4096 and from 4096 gives 12288; with a limit the buffer never
            // exceeds limit + 1 bytes, just enough to notice that the limit was passed.
            cap = cap * 2 + 4096;
            if (limit >= 0) cap = std::min<size_t>(cap, static_cast<size_t>(limit) + 1);
            if (pycompat::bytes_resize(&buf, static_cast<Py_ssize_t>(cap)) < 0) {
                ::close(fd);
                throw py::error_already_set();
            }
            PyBytes_AS_STRING(buf)[got++] = probe;
            continue;
        }
        ssize_t n = 0;
        char *dst = PyBytes_AS_STRING(buf) + got;
        size_t want = cap - got;
        parked_on_exit([&] {
            Py_BEGIN_ALLOW_THREADS do { n = ::read(fd, dst, want); } while (n < 0 && errno == EINTR);
            if (n < 0) err = errno;
            Py_END_ALLOW_THREADS
        });
        // A read error ends the loop with its errno kept in err; the error is raised only after
        // the descriptor is closed.
        if (n < 0) break;
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (beyond(got)) {
            ::close(fd);
            Py_DECREF(buf);
            if (over) *over = true;
            return py::none();
        }
    }
    ::close(fd);
    if (err) {
        Py_DECREF(buf);
        raise_oserror(err, path);
    }
    // Trims the buffer to the bytes read, e.g. a 12288-byte buffer holding 5000 bytes becomes 5000
    // bytes.
    if (got != cap && pycompat::bytes_resize(&buf, static_cast<Py_ssize_t>(got)) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(buf);
}

// Returns (zip archive bytes, files packed); the tree is listed and checked against the bounds in
// full before any file is read.
py::tuple zip_directory(py::object dir_path) {
    py::object os = attr("os");
    py::object osp = os.attr("path");
    py::object zipfile = import_module("zipfile");
    // Read at each call, so rebinding the module settings takes effect on the next directory.
    long long max_files = setting_int("_DIR_MAX_FILES");
    long long max_bytes = setting_int("_DIR_MAX_BYTES");

    // First the list of regular files, stopping as soon as the tree is over
    // its bounds, so a huge tree is never read.
    py::list members;
    long long total = 0, count = 0;
    // os.walk does not descend into linked directories by default, while os.stat follows links, so
    // a link to a regular file is counted by its target.
    py::object walk = call0(os.attr("walk"), dir_path);
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(walk.ptr()));
    if (!it) throw py::error_already_set();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object step = py::reinterpret_steal<py::object>(raw);
        auto rdf = unpack_exact(step, 3);
        for (py::handle name : rdf[2]) {
            py::object full = osp.attr("join")(rdf[0], name);
            py::object st = call0(os.attr("stat"), full);
            long long mode = st.attr("st_mode").cast<long long>();
            // Pipes, sockets and devices are skipped and count toward neither bound.
            if (!S_ISREG(static_cast<mode_t>(mode))) continue;
            ++count;
            total += st.attr("st_size").cast<long long>();
            // Example: with _DIR_MAX_FILES at 3, the fourth regular file raises _DirectoryTooLarge
            // carrying (max_files, max_bytes), which remote_dir reads back.
            if (count > max_files || total > max_bytes) {
                PyErr_SetObject(state().too_large.ptr(), py::make_tuple(max_files, max_bytes).ptr());
                throw py::error_already_set();
            }
            // Each entry pairs the full path with its name inside the archive, relative to the
            // directory given.
            members.append(py::make_tuple(full, osp.attr("relpath")(full, dir_path)));
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object buffer = import_module("io").attr("BytesIO")();
    py::dict zk;
    zk["compression"] = zipfile.attr("ZIP_DEFLATED");
    py::object zf = call(zipfile.attr("ZipFile"), py::make_tuple(buffer, "w"), zk);
    long long file_count = 0;
    long long packed = 0;
    try {
        for (py::handle member : members) {
            auto fa = unpack_exact(member, 2);
            // The bound holds for the bytes read, not only for the sizes
            // listed: a file may grow while the tree is packed.
            bool over = false;
            // Each file may hold only the bytes still free under max_bytes: bound 1000 with 800
            // already packed lets this file hold at most 200.
            py::object data = read_regular(fa[0], std::max(0LL, max_bytes - packed), &over);
            if (over) {
                PyErr_SetObject(state().too_large.ptr(), py::make_tuple(max_files, max_bytes).ptr());
                throw py::error_already_set();
            }
            // A member that stopped being a regular file since it was listed is skipped and not
            // counted.
            if (data.is_none()) continue;  // no longer a regular file
            packed += PyBytes_GET_SIZE(data.ptr());
            // ZipInfo.from_file takes the stored name from fa[1] and the timestamp and mode from
            // the file on disk.
            py::object info = call0(zipfile.attr("ZipInfo").attr("from_file"), fa[0], fa[1]);
            py::dict wk;
            wk["compress_type"] = zipfile.attr("ZIP_DEFLATED");
            call(zf.attr("writestr"), py::make_tuple(info, data), wk);
            ++file_count;
        }
    } catch (...) {
        // error_scope keeps the pending error aside while the archive is closed, so that error,
        // not one from closing, is what propagates.
        py::error_scope keep;
        guard_ordinary([&] { zf.attr("close")(); });
        throw;
    }
    // Closing writes the archive's central directory into the buffer, so it must come before
    // getvalue.
    call(zf.attr("close"), py::tuple());
    return py::make_tuple(buffer.attr("getvalue")(), py::int_(file_count));
}

// Only _DirectoryTooLarge is caught: the warning names the bounds from its args and the argument
// comes back unchanged; any other error propagates.
py::object remote_dir(py::object obj, py::object path, py::object name) {
    try {
        auto zc = unpack_exact(call0(attr("_zip_directory"), path), 2);
        return attr("_RemoteDir")(zc[0], name, zc[1]);
    } catch (py::error_already_set &e) {
        if (!e.matches(state().too_large)) throw;
        py::tuple bounds = py::reinterpret_borrow<py::tuple>(e.value().attr("args"));
        log("warning", "Directory argument %s holds more than %d files or %d bytes; it stays a plain path",
            py::repr(obj), bounds[0], bounds[1]);
        return obj;
    }
}

// A regular file becomes _RemoteFile(content, base name); a file that stopped being regular
// between the test and the open stays as given.
py::object resolve_one(py::object obj) {
    py::object osp = attr("os").attr("path");
    bool path = is_path(obj), text = PyUnicode_Check(obj.ptr());
    if ((path && truthy(obj.attr("is_file")())) || (text && truthy(osp.attr("isfile")(obj)))) {
        py::object data = read_regular(obj);
        if (data.is_none()) return obj;
        py::object name = path ? py::object(obj.attr("name")) : py::object(osp.attr("basename")(obj));
        return attr("_RemoteFile")(data, py::str(name));
    }
    if ((path && truthy(obj.attr("is_dir")())) || (text && truthy(osp.attr("isdir")(obj)))) {
        if (is_root(obj)) return obj;
        if (path) return remote_dir(obj, obj, obj.attr("name"));
        // Trailing separators are stripped so "data/" yields the name "data", not an empty base
        // name.
        py::object stripped = obj.attr("rstrip")("/\\");
        return remote_dir(obj, path_type()(obj), py::str(osp.attr("basename")(stripped)));
    }
    return obj;
}

py::tuple resolve_file_args(py::object args, py::object kwargs) {
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs");
    long long files_found = 0;
    std::function<py::object(py::object, int)> walk = [&](py::object obj, int depth) -> py::object {
        if (truthy(attr("_is_local_file")(obj)) || truthy(attr("_is_local_dir")(obj))) {
            ++files_found;
            return attr("_resolve_one")(obj);
        }
        // Top-level arguments are depth 0; items of a list, tuple or dict are tested at depth 1
        // and never walked further, so a path nested two levels deep stays a string.
        if (depth > 0) return obj;
        if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
            py::list resolved;
            for (py::handle item : obj) resolved.append(walk(py::reinterpret_borrow<py::object>(item), depth + 1));
            // Exact lists and tuples are rebuilt directly; subclasses are rebuilt through their
            // own type.
            if (PyList_CheckExact(obj.ptr())) return std::move(resolved);
            if (PyTuple_CheckExact(obj.ptr())) return py::tuple(resolved);
            py::object cls = py::type::of(obj);
            // A named tuple takes one argument per field.
            if (PyTuple_Check(obj.ptr()) && py::hasattr(cls, "_fields") && py::hasattr(cls, "_make"))
                return cls.attr("_make")(resolved);
            // Other list or tuple subclasses are called with the list of resolved items.
            return cls(resolved);
        }
        // Any dict, subclass or not, comes back as a plain dict with the same keys and resolved
        // values.
        if (PyDict_Check(obj.ptr())) {
            py::dict out;
            py::object items = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.attr("items")().ptr()));
            while (PyObject *raw = PyIter_Next(items.ptr())) {
                py::object item = py::reinterpret_steal<py::object>(raw);
                auto kv = unpack_exact(item, 2);
                out[kv[0]] = walk(kv[1], depth + 1);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::move(out);
        }
        return obj;
    };
    py::list new_args;
    for (py::handle a : args) new_args.append(walk(py::reinterpret_borrow<py::object>(a), 0));
    py::dict new_kwargs;
    py::object items = py::reinterpret_steal<py::object>(PyObject_GetIter(kwargs.attr("items")().ptr()));
    while (PyObject *raw = PyIter_Next(items.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        auto kv = unpack_exact(item, 2);
        new_kwargs[kv[0]] = walk(kv[1], 0);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::make_tuple(py::tuple(new_args), new_kwargs, py::int_(files_found));
}

}  // namespace

// Its args carry (max_files, max_bytes) as raised by _zip_directory.
void init_files(py::module_ &m) {
    state().too_large = py::reinterpret_steal<py::object>(
        PyErr_NewException("kestrin.argdepot._DirectoryTooLarge", PyExc_Exception, nullptr));
    m.attr("_DirectoryTooLarge") = state().too_large;
    // resolve_file_args, is_local and remote_dir reach these helpers through module attributes, so
    // rebinding one on the module changes how arguments are resolved.
    m.def("_string_written_as_path", &written_as_path, py::arg("obj"));
    m.def("_is_local_file", &is_local_file, py::arg("obj"));
    m.def("_is_local_dir", &is_local_dir, py::arg("obj"));
    m.def("_resolve_one", &resolve_one, py::arg("obj"));
    m.def("_zip_directory", &zip_directory, py::arg("dir_path"));
    m.def("resolve_file_args", &resolve_file_args, py::arg("args"), py::arg("kwargs"),
          "Replaces call arguments that name local files or directories by objects\n"
          "carrying their content; returns (args, kwargs, files_found).");
}

}  // namespace kestrin::argdepot
