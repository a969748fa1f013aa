/*
 * Builds the pathlib paths of a directory's entries in one of two ways: the ordinary `parent /
 * name`, or, in builds for Python 3.11 and 3.12, by allocating an object of the parent's class and
 * setting its drive, root, parts and string slots through their descriptors. ChildPaths parses its
 * parent once into drv_, root_ and parts_. child and subdirectory then copy that parts list,
 * append the name and fill the new object from it. Direct filling is used only after
 * direct_paths_work has matched direct children against joined ones on probe parents, and only for
 * parents whose class is exactly the one Path(".") makes.
 */
#include "manifest/pathmake.hpp"

namespace kestrin::workspace {

namespace {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
// Only these two version ranges have a slot layout that parsed and make_direct handle; on any
// other version the direct code compiles out and child joins through the number protocol.
#define KESTRIN_DIRECT_PATHS 1
#endif

#ifdef KESTRIN_DIRECT_PATHS
#if PY_VERSION_HEX < 0x030C0000
// 3.11: _drv, _root, _parts (the root first), _str.
const char *kPartsAttr = "_parts";
#else
// 3.12: _raw_paths, _drv, _root, _tail_cached (without the root), _str.
const char *kPartsAttr = "_tail";
#endif

// The slot descriptors of the concrete path class, looked up once.
struct Slots {
    // raw stays null on 3.11, where no _raw_paths slot is looked up or set.
    PyObject *drv = nullptr, *root = nullptr, *parts = nullptr, *raw = nullptr, *str = nullptr;
};

// Accepts the class attribute only if its type has a setter, as a __slots__ member does; any other
// layout is refused with a type_error.
PyObject *slot(PyTypeObject *tp, const char *name) {
    PyObject *d = PyObject_GetAttrString(reinterpret_cast<PyObject *>(tp), name);
    if (!d) throw py::error_already_set();
    if (!Py_TYPE(d)->tp_descr_set) {
        Py_DECREF(d);
        throw py::type_error("unexpected path layout");
    }
    return d;  // kept for the life of the interpreter
}

// Caches the descriptors of one class at a time, and a call with another class looks them all up
// again. Slots is filled in a local first, so a lookup that throws leaves the earlier cache and
// cached_type unchanged.
const Slots &slots_of(PyTypeObject *tp) {
    static PyTypeObject *cached_type = nullptr;
    static Slots s;
    if (cached_type != tp) {
        Slots fresh;
        fresh.drv = slot(tp, "_drv");
        fresh.root = slot(tp, "_root");
#if PY_VERSION_HEX < 0x030C0000
        fresh.parts = slot(tp, "_parts");
#else
        fresh.parts = slot(tp, "_tail_cached");
        fresh.raw = slot(tp, "_raw_paths");
#endif
        fresh.str = slot(tp, "_str");
        s = fresh;
        cached_type = tp;
    }
    return s;
}

// Calls the descriptor's setter directly, with the same effect as assigning the slot on obj.
void set(PyObject *descr, PyObject *obj, PyObject *value) {
    if (Py_TYPE(descr)->tp_descr_set(descr, obj, value) < 0) throw py::error_already_set();
}

// tp_alloc runs neither __new__ nor __init__ of the path class, so every slot the probes read must
// be set here. Example: parent parts ['rel', 'dir'] and name 'f.tar.gz' give a new list ['rel',
// 'dir', 'f.tar.gz'], and the parent's list is left untouched.
py::object make_direct(const py::object &parent, const py::object &drv, const py::object &root,
                       const py::object &parts, py::handle name, py::handle text, py::object *parts_out = nullptr) {
    PyTypeObject *tp = Py_TYPE(parent.ptr());
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw py::error_already_set();
    py::object self = py::reinterpret_steal<py::object>(obj);
    const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    py::object child_parts = py::reinterpret_steal<py::object>(PyList_New(n + 1));
    if (!child_parts) throw py::error_already_set();
    // PyList_SET_ITEM steals a reference, so each copied item and the name are increfed first.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(parts.ptr(), i);
        Py_INCREF(item);
        PyList_SET_ITEM(child_parts.ptr(), i, item);
    }
    Py_INCREF(name.ptr());
    PyList_SET_ITEM(child_parts.ptr(), n, name.ptr());
    const Slots &sl = slots_of(tp);
#if PY_VERSION_HEX >= 0x030C0000
    // On 3.12 the raw path list holds only the joined text, as for a path built from one string
    // argument.
    py::list raw;
    raw.append(text);
    set(sl.raw, obj, raw.ptr());
#endif
    set(sl.drv, obj, drv.ptr());
    set(sl.root, obj, root.ptr());
    set(sl.parts, obj, child_parts.ptr());
    set(sl.str, obj, text.ptr());
    // A path holds only text and lists of text, so it can never be part of
    // a reference cycle: like the interpreter's own untracking of tuples and
    // dicts of atomic values, the paths made here (one per file of a build)
    // are left out of the cyclic collector's work.
    PyObject_GC_UnTrack(child_parts.ptr());
#if PY_VERSION_HEX >= 0x030C0000
    PyObject_GC_UnTrack(raw.ptr());
#endif
    PyObject_GC_UnTrack(obj);
    // The caller gets the child's own parts list, which subdirectory keeps as the next parent's
    // parts_, so no parse is needed.
    if (parts_out) *parts_out = child_parts;
    return self;
}

// On 3.11 the private _drv and _root are read; on 3.12 the public drive and root properties are
// read. The parts list comes from kPartsAttr in both cases.
void parsed(const py::object &parent, py::object &drv, py::object &root, py::object &parts) {
#if PY_VERSION_HEX < 0x030C0000
    drv = parent.attr("_drv");
    root = parent.attr("_root");
#else
    drv = parent.attr("drive");
    root = parent.attr("root");
#endif
    parts = parent.attr(kPartsAttr);
    // make_direct reads this list with the unchecked list macros, so anything but an exact list is
    // refused here.
    if (!PyList_CheckExact(parts.ptr())) throw py::type_error("unexpected path layout");
}

// str(parent / name) the way the walk derives it.
py::object joined_text(const py::object &parent, const char *name) {
    // Examples: '.' gives 'f.tar.gz', '/' gives '/f.tar.gz', and 'rel/dir' gives
    // 'rel/dir/f.tar.gz'.
    py::str p(parent);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
    const Py_UCS4 last = n ? PyUnicode_READ_CHAR(p.ptr(), n - 1) : 0;
    if (n == 1 && last == '.') return py::str(name);
    if (last == '/') return p + py::str(name);
    return p + py::str("/") + py::str(name);
}

// Whether directly made children behave as joined ones on probe paths.
bool direct_paths_work() {
    bool ok = false;
    guard_ordinary([&] {
        py::object path_type = state().path_type;
        py::object pickle = import_module("pickle");
        py::object os = import_module("os");
        // The probes cover an absolute parent, a relative one, the root, '.' (whose child text
        // drops the dot) and a single name. The multi-suffix child name exercises suffixes and
        // with_name.
        for (const char *base : {"/kestrin-probe/dir", "rel/dir", "/", ".", "a"}) {
            py::object parent = path_type(base);
            py::object drv, root, parts;
            parsed(parent, drv, root, parts);
            const char *name = "f.tar.gz";
            py::object a = make_direct(parent, drv, root, parts, py::str(name), joined_text(parent, name));
            py::object b = parent.attr("__truediv__")(name);
            auto same = [](const py::object &x, const py::object &y) { return x.equal(y); };
            // Any difference leaves ok false, and the direct route is then off for the rest of the
            // process. The checks include pickled bytes, hash and ordering in either direction.
            if (!same(a, b) || !same(py::str(a), py::str(b)) || !same(py::repr(a), py::repr(b)) ||
                py::hash(a) != py::hash(b) || !same(a.attr("parts"), b.attr("parts")) ||
                !same(a.attr("parent"), b.attr("parent")) || !same(a.attr("name"), b.attr("name")) ||
                !same(a.attr("suffixes"), b.attr("suffixes")) || !same(a.attr("as_posix")(), b.attr("as_posix")()) ||
                !same(os.attr("fspath")(a), os.attr("fspath")(b)) ||
                !same(a.attr("joinpath")("z"), b.attr("joinpath")("z")) ||
                !same(a.attr("with_name")("q"), b.attr("with_name")("q")) ||
                !same(a.attr("relative_to")(parent), b.attr("relative_to")(parent)) ||
                !same(pickle.attr("dumps")(a), pickle.attr("dumps")(b)) || !same(a.attr("is_absolute")(),
                                                                               b.attr("is_absolute")()) ||
                (a < b) || (b < a)) {
                return;
            }
        }
        ok = true;
    });
    return ok;
}

bool direct_enabled() {
    // -1 means not yet probed, so the probe runs at most once and its answer is kept.
    static int state_ = -1;  // decided once, on first use
    if (state_ < 0) state_ = direct_paths_work() ? 1 : 0;
    return state_ == 1;
}
#endif

}  // namespace

ChildPaths::ChildPaths(py::object parent) : parent_(std::move(parent)) {
#ifdef KESTRIN_DIRECT_PATHS
    // Found on the first construction from the class of Path('.'). Subclasses and other path
    // classes use the ordinary join.
    static PyObject *concrete = nullptr;  // the class Path() makes here (PosixPath)
    if (!concrete) concrete = py::type::of(state().path_type(".")).release().ptr();
    if (reinterpret_cast<PyObject *>(Py_TYPE(parent_.ptr())) == concrete && direct_enabled()) {
        // The parent is parsed under guard_ordinary, and its result sets direct_.
        direct_ = guard_ordinary([&] { parsed(parent_, drv_, root_, parts_); });
    }
#endif
}

// The sub-helper reuses drv and root unchanged and takes the child's parts list from make_direct.
std::unique_ptr<ChildPaths> ChildPaths::subdirectory(py::handle name, py::handle text) const {
#ifdef KESTRIN_DIRECT_PATHS
    if (direct_) {
        std::unique_ptr<ChildPaths> sub(new ChildPaths());
        sub->parent_ = make_direct(parent_, drv_, root_, parts_, name, text, &sub->parts_);
        sub->drv_ = drv_;
        sub->root_ = root_;
        sub->direct_ = true;
        return sub;
    }
#endif
    // Null tells the caller that no direct helper can be made.
    return nullptr;
}

py::object ChildPaths::child(py::handle name, py::handle text) const {
#ifdef KESTRIN_DIRECT_PATHS
    if (direct_) return make_direct(parent_, drv_, root_, parts_, name, text);
#endif
    // The ordinary route is parent / name through the number protocol; a Python exception comes
    // back as error_already_set.
    PyObject *p = PyNumber_TrueDivide(parent_.ptr(), name.ptr());
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

}  // namespace kestrin::workspace
