// Payload size estimate: exact for bytes, text, arrays and tensors, sampled
// for containers, the shallow object size for everything else.
//
// The estimate exists to be cheaper than pickling, so it runs in C++ with a
// few shortcuts that never change a result:
// - each (container, depth) pair is estimated once per top-level call and
//   remembered by identity, so shared or self-referencing containers cost
//   one pass per distinct object instead of cap^depth;
// - instance tests against numpy/torch classes that keep the default
//   instance check are answered from the type for the built-in scalars,
//   whose class cannot lie;
// - the shallow size of the fixed-size built-in scalars (and of ints by
//   their bit length) is taken once from sys.getsizeof and reused.
#include "analysis/late.hpp"

#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::overflow::analysis {

namespace {

Global g_depth("_SIZE_DEPTH");
// sys, and sys.getsizeof as defined there (a patched one is honoured, but
// only the original may be answered from the scalar cache). Set at init.
PyObject *g_sys = nullptr;
PyObject *g_builtin_getsizeof = nullptr;
PyObject *g_default_instancecheck = nullptr;  // type.__instancecheck__

// An estimate: a C integer while it fits, the interpreter's int beyond.
struct Bytes {
    long long small = 0;
    py::object big;  // set once the value left the C range

    py::object to_py() const { return big ? big : py::reinterpret_steal<py::object>(PyLong_FromLongLong(small)); }

    static Bytes of(py::handle pyint) {
        Bytes b;
        b.assign(pyint);
        return b;
    }

    void add(long long x) {
        long long r;
        if (!big && !__builtin_add_overflow(small, x, &r)) {
            small = r;
            return;
        }
        assign(own(PyNumber_Add(to_py().ptr(), py::int_(x).ptr())));
    }

    void add(const Bytes &o) {
        if (!o.big) return add(o.small);
        assign(own(PyNumber_Add(to_py().ptr(), o.big.ptr())));
    }

    // int(self * n / k), with the interpreter's correctly rounded true
    // division of ints (exact in double while both sides stay below 2**53).
    void scale(Py_ssize_t n, Py_ssize_t k) {
        constexpr long long exact = 1LL << 53;
        long long product;
        if (!big && !__builtin_mul_overflow(small, static_cast<long long>(n), &product) && product < exact &&
            product > -exact && k < exact) {
            small = static_cast<long long>(static_cast<double>(product) / static_cast<double>(k));
            return;
        }
        py::object num = own(PyNumber_Multiply(to_py().ptr(), py::int_(n).ptr()));
        py::object quotient = own(PyNumber_TrueDivide(num.ptr(), py::int_(k).ptr()));
        assign(own(PyNumber_Long(quotient.ptr())));
    }

  private:
    void assign(py::handle pyint) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(pyint.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) {
            big = py::reinterpret_borrow<py::object>(pyint);
        } else {
            big = py::object();
            small = v;
        }
    }
};

// The built-in value types: their __class__ is their type, so an instance
// test against a class with the default instance check is a subtype test.
bool honest_builtin(PyTypeObject *t) {
    return t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyUnicode_Type ||
           t == &PyBytes_Type || t == &PyComplex_Type || t == Py_TYPE(Py_None) || t == &PyList_Type ||
           t == &PyTuple_Type || t == &PyDict_Type || t == &PySet_Type || t == &PyFrozenSet_Type ||
           t == &PyByteArray_Type;
}

// isinstance(obj, cls) for one class fixed for the whole call.
class ClassTest {
  public:
    void bind(py::object cls) {
        cls_ = std::move(cls);
        plain_ = false;
        if (!PyType_Check(cls_.ptr())) return;
        PyTypeObject *meta = Py_TYPE(cls_.ptr());
        if (meta == &PyType_Type) {
            plain_ = true;
            return;
        }
        PyObject *check = PyObject_GetAttrString(reinterpret_cast<PyObject *>(meta), "__instancecheck__");
        if (!check) throw py::error_already_set();
        plain_ = check == g_default_instancecheck;
        Py_DECREF(check);
    }
    bool bound() const { return static_cast<bool>(cls_); }
    bool test(PyObject *obj) const {
        if (plain_ && honest_builtin(Py_TYPE(obj)))
            return PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject *>(cls_.ptr())) != 0;
        return is_instance(obj, cls_);
    }
    // True when no instance of the built-in type `t` can pass the test.
    bool never_claims(PyTypeObject *t) const {
        return plain_ && honest_builtin(t) && !PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(cls_.ptr()));
    }

  private:
    py::object cls_;
    bool plain_ = false;
};

// sys.getsizeof of the fixed-size built-in scalars never changes (their
// types are immutable), and an int's depends on its bit length alone.
struct ShallowCache {
    long long flt = -1, cpx = -1, none = -1, boolean[2] = {-1, -1};
    long long ints[2][65];
    ShallowCache() {
        for (auto &row : ints)
            for (auto &v : row) v = -1;
    }
};
ShallowCache &shallow_cache() {
    static ShallowCache *c = new ShallowCache();
    return *c;
}

int scalar_index(PyTypeObject *t) {
    if (t == &PyFloat_Type) return 0;
    if (t == &PyLong_Type) return 1;
    if (t == &PyBool_Type) return 2;
    if (t == Py_TYPE(Py_None)) return 3;
    if (t == &PyComplex_Type) return 4;
    return -1;
}

// The cache slot of an exact built-in scalar, or nullptr for an int beyond
// the C range.
long long *scalar_slot(PyObject *obj, int index) {
    ShallowCache &c = shallow_cache();
    switch (index) {
        case 0: return &c.flt;
        case 2: return &c.boolean[obj == Py_True];
        case 3: return &c.none;
        case 4: return &c.cpx;
        default: break;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) return nullptr;
    unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    int bits = mag ? 64 - __builtin_clzll(mag) : 0;
    return &c.ints[v < 0][bits];
}

// (container, depth) -> estimate for one top-level call; open addressing
// keyed by identity. The scan keeps every key alive until it ends.
class Memo {
  public:
    const Bytes *find(PyObject *obj, long long depth) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = index(obj, depth);; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (!s.obj) return nullptr;
            if (s.obj == obj && s.depth == depth) return &s.value;
        }
    }
    void insert(PyObject *obj, long long depth, const Bytes &value) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        for (size_t i = index(obj, depth);; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (!s.obj) {
                s = Slot{obj, depth, value};
                ++used_;
                return;
            }
            if (s.obj == obj && s.depth == depth) {
                s.value = value;
                return;
            }
        }
    }

  private:
    struct Slot {
        PyObject *obj = nullptr;
        long long depth = 0;
        Bytes value;
    };
    size_t index(PyObject *obj, long long depth) const {
        uint64_t h = (reinterpret_cast<uintptr_t>(obj) >> 4) ^ (static_cast<uint64_t>(depth) * 0x9e3779b97f4a7c15ULL);
        h *= 0xff51afd7ed558ccdULL;
        return static_cast<size_t>(h >> 17) & mask_;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.resize(old.empty() ? 64 : old.size() * 2);
        mask_ = slots_.size() - 1;
        used_ = 0;
        for (Slot &s : old)
            if (s.obj) insert(s.obj, s.depth, s.value);
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0, used_ = 0;
};

struct SizeScan {
    Py_ssize_t cap = 0;
    long long max_depth = 0;
    py::object numpy, torch;
    ClassTest ndarray, tensor, module, optimizer;
    py::object getsizeof;
    bool getsizeof_own = false;
    // Per built-in scalar type: 1 when the library tests cannot claim it,
    // 0 when they might, -1 before the first one is met.
    signed char scalar_skips_libs[5] = {-1, -1, -1, -1, -1};
    // The last scalar or container estimate, for runs of one shared object
    // (held, so its address cannot be reused by another object meanwhile).
    py::object last_obj;
    long long last_depth = 0;
    Bytes last_value;
    Memo memo;
    std::vector<py::object> keep;  // memo keys stay alive for the call

    void remember_last(PyObject *obj, long long depth, const Bytes &value) {
        if (last_obj.ptr() != obj) last_obj = py::reinterpret_borrow<py::object>(obj);
        last_depth = depth;
        last_value = value;
    }
};

long long as_depth(py::handle v) {
    int overflow = 0;
    long long d = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return d;
}

// A depth argument: an int as it is, another number truncated, anything
// else refused.
py::object depth_arg(py::handle v) {
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!PyNumber_Check(v.ptr()) || PyComplex_Check(v.ptr())) raise_arg_type_error("depth", "int", v);
    return own(PyNumber_Long(v.ptr()));
}

void start_scan(SizeScan &s) {
    s.cap = scan_cap();
    s.max_depth = as_depth(own(PyNumber_Index(g_depth.get().ptr())));
    s.numpy = numpy_module();
    s.torch = torch_module();
    s.getsizeof = own(PyObject_GetAttrString(g_sys, "getsizeof"));
    s.getsizeof_own = s.getsizeof.ptr() == g_builtin_getsizeof;
}

// sys.getsizeof(obj), or 512 when it fails with an ordinary error.
Bytes shallow(SizeScan &s, PyObject *obj) {
    try {
        // The object's own __sizeof__ may run anything, for any time.
        py::object r = call_guarded_with(s.getsizeof, py::handle(obj));
        return Bytes::of(own(PyNumber_Long(r.ptr())));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return Bytes{512, {}};
    }
}

// The shallow size of an exact built-in scalar through the cache; false
// when the cache has no slot for it.
bool cached_scalar(SizeScan &s, PyObject *obj, int index, long long &out) {
    long long *slot = scalar_slot(obj, index);
    if (!slot) return false;
    if (*slot < 0) {
        Bytes b = shallow(s, obj);
        if (b.big || b.small < 0) return false;
        *slot = b.small;
    }
    out = *slot;
    return true;
}

Bytes guarded_int(py::object (*compute)(PyObject *), PyObject *obj) {
    try {
        return Bytes::of(own(PyNumber_Long(compute(obj).ptr())));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return Bytes{};
    }
}

py::object tensor_bytes(PyObject *t) {
    py::handle h(t);
    return py::object(h.attr("element_size")() * h.attr("nelement")());
}

// torch.<package>.<name>, or None when the loaded torch has no such class
// (a stand-in module that offers tensors only).
py::object optional_class(const py::object &torch, const char *package, const char *name) {
    py::object pkg = attr_or(torch, package, py::none());
    return pkg.is_none() ? pkg : attr_or(pkg, name, py::none());
}

void bind_torch_classes(SizeScan &s) {
    if (s.tensor.bound()) return;
    s.tensor.bind(s.torch.attr("Tensor"));
    py::object module = optional_class(s.torch, "nn", "Module");
    if (!module.is_none()) s.module.bind(module);
    py::object optimizer = optional_class(s.torch, "optim", "Optimizer");
    if (!optimizer.is_none()) s.optimizer.bind(optimizer);
}

// The tensors of a module or an optimizer travel with it, and a storage
// shared by several of them (tied weights, a buffer viewing a parameter)
// travels once: what pickling it sends.
class Storages {
  public:
    void add(py::handle tensor, Bytes &acc) {
        try {
            py::object storage = tensor.attr("untyped_storage")();
            py::object nbytes = own(PyNumber_Long(storage.attr("nbytes")().ptr()));
            py::object ptr = own(PyNumber_Long(storage.attr("data_ptr")().ptr()));
            uintptr_t address = PyLong_AsSize_t(ptr.ptr());
            if (address == static_cast<uintptr_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
            std::string device = py::str(storage.attr("device"));
            if (device == "meta") return;  // shapes only: no bytes travel
            // No memory of its own (empty): nothing to share.
            if (address != 0 && !seen_.emplace(std::move(device), address).second) return;
            acc.add(Bytes::of(nbytes));
        } catch (py::error_already_set &e) {
            // A tensor without a readable storage (sparse, say) counts as a
            // lone tensor does.
            if (!is_ordinary(e)) throw;
            acc.add(guarded_int(&tensor_bytes, tensor.ptr()));
        }
    }

  private:
    std::set<std::pair<std::string, uintptr_t>> seen_;
};

Bytes module_bytes(SizeScan &, py::handle module) {
    Storages storages;
    Bytes total;
    for (const char *kind : {"parameters", "buffers"})
        for (py::handle t : module.attr(kind)()) storages.add(t, total);
    return total;
}

// The optimizer's own state (moments, step counts); the parameters it
// steers belong to their module.
Bytes optimizer_bytes(SizeScan &s, py::handle optimizer) {
    Storages storages;
    Bytes total;
    py::object state = optimizer.attr("state");
    for (py::handle per_param : state.attr("values")()) {
        if (!PyDict_Check(per_param.ptr())) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(per_param)) {
            py::handle value = item.second;
            if (s.tensor.test(value.ptr())) {
                storages.add(value, total);
            } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
                for (py::handle v : value)
                    if (s.tensor.test(v.ptr())) storages.add(v, total);
            }
        }
    }
    return total;
}

// An estimate that fails with an ordinary error counts 0, as for a tensor.
Bytes guarded_bytes(Bytes (*compute)(SizeScan &, py::handle), SizeScan &s, PyObject *obj) {
    try {
        return compute(s, obj);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return Bytes{};
    }
}

py::object dict_values_head(PyObject *dict, Py_ssize_t cap);
void sampled_into(SizeScan &s, py::handle seq, long long depth, Bytes &acc, Py_ssize_t n = -1);

// Adds the estimate of `obj` at `depth` to `acc`.
void size_into(SizeScan &s, PyObject *obj, long long depth, Bytes &acc) {
    if (obj == s.last_obj.ptr() && depth == s.last_depth) return acc.add(s.last_value);
    PyTypeObject *t = Py_TYPE(obj);
    // 1. bytes, bytearray and text: their length.
    if (t == &PyUnicode_Type) return acc.add(PyUnicode_GET_LENGTH(obj));
    if (t == &PyBytes_Type) return acc.add(PyBytes_GET_SIZE(obj));
    if (t == &PyByteArray_Type) return acc.add(PyByteArray_GET_SIZE(obj));
    if (PyBytes_Check(obj) || PyByteArray_Check(obj) || PyUnicode_Check(obj)) {
        Py_ssize_t n = PyObject_Size(obj);
        if (n < 0) throw py::error_already_set();
        return acc.add(n);
    }
    // Built-in scalars are never arrays or tensors unless a library class
    // claims them; settle that once per type and go straight to rule 6.
    int scalar = scalar_index(t);
    if (scalar >= 0 && s.getsizeof_own) {
        signed char &skips = s.scalar_skips_libs[scalar];
        if (skips < 0) {
            bool ok = true;
            if (!s.numpy.is_none()) {
                if (!s.ndarray.bound()) s.ndarray.bind(s.numpy.attr("ndarray"));
                ok = s.ndarray.never_claims(t);
            }
            if (ok && !s.torch.is_none()) {
                bind_torch_classes(s);
                ok = s.tensor.never_claims(t) && (!s.module.bound() || s.module.never_claims(t)) &&
                     (!s.optimizer.bound() || s.optimizer.never_claims(t));
            }
            skips = ok ? 1 : 0;
        }
        long long v;
        if (skips && cached_scalar(s, obj, scalar, v)) {
            s.remember_last(obj, depth, Bytes{v, {}});
            return acc.add(v);
        }
    }
    // 2. numpy arrays: their byte count.
    if (!s.numpy.is_none()) {
        if (!s.ndarray.bound()) s.ndarray.bind(s.numpy.attr("ndarray"));
        if (s.ndarray.test(obj))
            return acc.add(guarded_int([](PyObject *o) { return py::object(py::handle(o).attr("nbytes")); }, obj));
    }
    // 3. torch tensors: element size times element count; modules and
    // optimizers: the storages of their tensors, each counted once.
    if (!s.torch.is_none()) {
        bind_torch_classes(s);
        if (s.tensor.test(obj)) return acc.add(guarded_int(&tensor_bytes, obj));
        if (s.module.bound() && s.module.test(obj)) return acc.add(guarded_bytes(&module_bytes, s, obj));
        if (s.optimizer.bound() && s.optimizer.test(obj)) return acc.add(guarded_bytes(&optimizer_bytes, s, obj));
    }
    // 4./5. containers below the depth limit: their sampled elements.
    bool sequence = PyList_Check(obj) || PyTuple_Check(obj) || PySet_Check(obj);
    if ((sequence || PyDict_Check(obj)) && depth < s.max_depth) {
        if (const Bytes *hit = s.memo.find(obj, depth)) {
            Bytes value = *hit;
            s.remember_last(obj, depth, value);
            return acc.add(value);
        }
        RecursionGuard guard(" while estimating a payload size");
        Bytes total;
        if (t == &PyList_Type || t == &PyTuple_Type) {
            sampled_into(s, obj, depth, total);
        } else if (t == &PyDict_Type) {
            sampled_into(s, dict_values_head(obj, s.cap), depth, total, PyDict_GET_SIZE(obj));
        } else {
            // A subclass's own __iter__ (or values()) runs here.
            py::object items = own(PySequence_List(sequence ? obj : py::handle(obj).attr("values")().ptr()));
            sampled_into(s, items, depth, total);
        }
        s.keep.push_back(py::reinterpret_borrow<py::object>(obj));
        s.memo.insert(obj, depth, total);
        s.remember_last(obj, depth, total);
        return acc.add(total);
    }
    // 6. everything else: the shallow size.
    acc.add(shallow(s, obj));
}

// The first values of a dict, as list(d.values())[:cap] gives them.
py::object dict_values_head(PyObject *dict, Py_ssize_t cap) {
    Py_ssize_t k = head_length(PyDict_GET_SIZE(dict), cap);
    py::list out(k);
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (i < k && PyDict_Next(dict, &pos, &key, &value)) {
        Py_INCREF(value);
        PyList_SET_ITEM(out.ptr(), i++, value);
    }
    return out;
}

// Adds the estimate of the elements of a list or tuple `seq` of `n` elements
// (the length of `seq` itself unless only its head was taken).
void sampled_into(SizeScan &s, py::handle seq, long long depth, Bytes &acc, Py_ssize_t n) {
    if (n < 0) n = PySequence_Fast_GET_SIZE(seq.ptr());
    Py_ssize_t k = head_length(n, s.cap);
    // Elements are read through a copy of the head: an element's own size
    // hook could change a list while it is walked.
    py::object head = own(PySequence_GetSlice(seq.ptr(), 0, k));
    long long next = depth == LLONG_MAX ? depth : depth + 1;
    Bytes total;
    for (Py_ssize_t i = 0; i < k; ++i) size_into(s, PySequence_Fast_GET_ITEM(head.ptr(), i), next, total);
    if (k > 0 && n > k) total.scale(n, k);
    acc.add(total);
}

}  // namespace

void add_size_functions(py::module_ &m) {
    g_sys = import_module("sys").release().ptr();
    g_builtin_getsizeof = own(PyObject_GetAttrString(g_sys, "getsizeof")).release().ptr();
    g_default_instancecheck =
        own(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyType_Type), "__instancecheck__")).release().ptr();
    m.def(
        "_obj_size",
        [](py::object obj, py::object depth) {
            long long d = as_depth(depth_arg(depth));
            SizeScan s;
            start_scan(s);
            Bytes total;
            size_into(s, obj.ptr(), d, total);
            return total.to_py();
        },
        py::arg("obj"), py::arg("depth"));
    m.def(
        "_sampled_size",
        [](py::object seq, py::object depth) {
            require_exact(seq, &PyList_Type, "seq");
            long long d = as_depth(depth_arg(depth));
            SizeScan s;
            start_scan(s);
            Bytes total;
            sampled_into(s, seq, d, total);
            return total.to_py();
        },
        py::arg("seq"), py::arg("depth"));
}

}  // namespace kestrin::overflow::analysis
