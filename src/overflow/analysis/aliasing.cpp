// Do objects that a remote run would write back share memory with other
// objects of the call?
//
// Arguments travel as separate copies: a tensor and a view of it come back
// unrelated, and writing both back lets the stale one overwrite what the
// other changed; a run that writes one and then reads the other also sees
// what a local run would not, which is why a read-only array (never written
// back itself) still counts when it views memory that is. The same object
// twice is harmless: it travels once and comes back once.
//
// Each object taking part covers a byte range: a numpy array its bounds
// (what numpy's may-share-memory test compares), a tensor its whole storage
// (so two views of one storage always meet), a torch module the storages of
// its parameters and buffers. Two ranges of different objects that meet on
// one device, at least one of them written back, are an overlap.
#include "analysis/late.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrin::overflow::analysis {

namespace {

struct Range {
    std::string device;
    uintptr_t low, high;  // [low, high)
    size_t owner;         // the object it belongs to
    bool writes;          // that object gets a write-back
};

uintptr_t as_address(py::handle v) {
    py::object n = own(PyNumber_Long(v.ptr()));
    size_t a = PyLong_AsSize_t(n.ptr());
    if (a == static_cast<size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return a;
}

long long as_ll(py::handle v) {
    long long x = PyLong_AsLongLong(own(PyNumber_Long(v.ptr())).ptr());
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

class Collector {
  public:
    explicit Collector(std::vector<Range> &out) : out_(out) {}

    // Adds the ranges of one written-back object.
    void add(py::handle obj, bool writes, const py::object &np, const py::object &torch) {
        if (!first_sight(obj)) return;
        size_t owner = next_owner_++;
        writes_ = writes;
        guarded([&] {
            if (!np.is_none() && is_instance(obj, np.attr("ndarray"))) return add_array(obj, owner);
            if (torch.is_none()) return;
            if (is_instance(obj, torch.attr("Tensor"))) return add_tensor(obj, owner);
            if (is_instance(obj, torch.attr("nn").attr("Module")))
                for (const char *kind : {"parameters", "buffers"})
                    for (py::handle t : obj.attr(kind)())
                        if (first_sight(t)) add_tensor(t, owner);
        });
    }

  private:
    // The same object met again travels once: it cannot disagree with itself.
    bool first_sight(py::handle obj) {
        if (!seen_.insert(obj.ptr()).second) return false;
        keep_.push_back(py::reinterpret_borrow<py::object>(obj));
        return true;
    }

    // An object whose memory cannot be read is taken to share none.
    template <class Fn>
    void guarded(Fn &&fn) {
        try {
            fn();
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
        }
    }

    void push(std::string device, uintptr_t low, uintptr_t high, size_t owner) {
        if (high > low) out_.push_back({std::move(device), low, high, owner, writes_});
    }

    void add_array(py::handle a, size_t owner) {
        py::dict iface = a.attr("__array_interface__");
        uintptr_t data = as_address(py::tuple(iface["data"])[0]);
        py::tuple shape(iface["shape"]);
        for (py::handle n : shape)
            if (as_ll(n) == 0) return;
        py::object strides = iface.attr("get")("strides");
        long long itemsize = as_ll(a.attr("itemsize"));
        if (strides.is_none()) return push("cpu", data, data + as_ll(a.attr("nbytes")), owner);
        long long low = 0, high = itemsize;
        py::tuple st(strides);
        for (size_t i = 0; i < shape.size(); ++i) {
            long long span = (as_ll(shape[i]) - 1) * as_ll(st[i]);
            (span < 0 ? low : high) += span;
        }
        push("cpu", data + low, data + high, owner);
    }

    void add_tensor(py::handle t, size_t owner) {
        py::object storage = t.attr("untyped_storage")();
        uintptr_t data = as_address(storage.attr("data_ptr")());
        if (data == 0) return;  // no memory of its own (empty, meta)
        uintptr_t nbytes = as_address(storage.attr("nbytes")());
        push(std::string(py::str(storage.attr("device"))), data, data + nbytes, owner);
    }

    std::vector<Range> &out_;
    std::unordered_set<PyObject *> seen_;
    std::vector<py::object> keep_;
    size_t next_owner_ = 0;
    bool writes_ = false;
};

// The two furthest ends seen so far that belong to distinct owners: a range
// that starts before either end, under another owner, meets it.
class Ends {
  public:
    bool met_by(const Range &r) const {
        for (const End &e : {first_, second_})
            if (e.set && e.owner != r.owner && e.high > r.low) return true;
        return false;
    }
    void add(const Range &r) {
        if (first_.set && first_.owner == r.owner) {
            first_.high = std::max(first_.high, r.high);
        } else if (second_.set && second_.owner == r.owner) {
            second_.high = std::max(second_.high, r.high);
        } else if (!second_.set || second_.high < r.high) {
            second_ = End{r.high, r.owner, true};
        }
        if (second_.set && (!first_.set || second_.high > first_.high)) std::swap(first_, second_);
    }

  private:
    struct End {
        uintptr_t high = 0;
        size_t owner = 0;
        bool set = false;
    } first_, second_;
};

// Whether a range meets an earlier one of another owner with at least one of
// the two written back, sweeping each device's ranges by their start.
bool any_overlap(std::vector<Range> &ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) {
        return a.device != b.device ? a.device < b.device : a.low < b.low;
    });
    const std::string *device = nullptr;
    Ends all, writing;
    for (const Range &r : ranges) {
        if (!device || *device != r.device) {
            device = &r.device;
            all = writing = Ends();
        }
        if ((r.writes ? all : writing).met_by(r)) return true;
        all.add(r);
        if (r.writes) writing.add(r);
    }
    return false;
}

}  // namespace

bool writeback_targets_overlap(const py::list &values) {
    const ModuleRef &mod = state().mod;
    py::object np = numpy_module(), torch = torch_module();
    if (np.is_none() && torch.is_none()) return false;
    py::object roundtrippable = mod.get("_roundtrippable");
    py::object attr_syncs = mod.get("_object_attr_syncs");
    Py_ssize_t cap = as_cap(mod.get("_CONTAINER_SCAN_CAP"));
    std::vector<std::pair<py::object, bool>> parts;  // (object, written back)
    bool any_writes = false;
    auto take = [&](py::handle obj, bool writes) {
        parts.emplace_back(py::reinterpret_borrow<py::object>(obj), writes);
        any_writes = any_writes || writes;
    };
    for (py::handle value : values) {
        if (!roundtrippable(value).is_none())
            take(value, true);
        else if (read_only_array(value))
            take(value, false);
        py::dict syncs(attr_syncs(value));
        for (auto item : syncs) take(value.attr(item.first), true);
        // Read-only arrays among the attributes, as far as the write-back
        // map looks.
        py::object ns = own_attributes(value);
        if (!PyDict_Check(ns.ptr()) || PyDict_GET_SIZE(ns.ptr()) == 0) continue;
        py::list entries = head_items(ns.attr("items")(), cap);
        for (py::handle entry : entries) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            if (!syncs.contains(kv[0]) && read_only_array(kv[1])) take(kv[1], false);
        }
    }
    if (parts.size() < 2 || !any_writes) return false;
    std::vector<Range> ranges;
    Collector collect(ranges);
    for (const auto &[obj, writes] : parts) collect.add(obj, writes, np, torch);
    return any_overlap(ranges);
}

}  // namespace kestrin::overflow::analysis
