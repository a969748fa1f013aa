// Do the objects a remote run would write back share memory?
//
// Arguments travel as separate copies: a tensor and a view of it come back
// unrelated, and writing both back lets the stale one overwrite what the
// other changed (a run that reads one after writing the other also sees
// something a local run would not). The same object twice is harmless: it
// travels once and comes back once.
//
// Each object that would get a write-back of its own (an argument, or an
// attribute with a write-back function) covers a byte range: a numpy array
// its bounds (what numpy's may-share-memory test compares), a tensor its
// whole storage (so two views of one storage always meet), a torch module
// the storages of its parameters and buffers. Two ranges of different
// objects that meet on one device are an overlap.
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
    size_t owner;         // the written-back object it belongs to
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
    void add(py::handle obj, const py::object &np, const py::object &torch) {
        if (!first_sight(obj)) return;
        size_t owner = next_owner_++;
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
        if (high > low) out_.push_back({std::move(device), low, high, owner});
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
};

// Whether ranges of two different owners meet: after sorting by device and
// start, a range meets an earlier one exactly when one of them ends past its
// start; keeping the two furthest ends of distinct owners is enough.
bool any_overlap(std::vector<Range> &ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) {
        return a.device != b.device ? a.device < b.device : a.low < b.low;
    });
    const std::string *device = nullptr;
    struct End {
        uintptr_t high;
        size_t owner;
        bool set;
    } first{}, second{};
    for (const Range &r : ranges) {
        if (!device || *device != r.device) {
            device = &r.device;
            first = second = End{};
        }
        if (first.set && first.owner != r.owner && first.high > r.low) return true;
        if (second.set && second.owner != r.owner && second.high > r.low) return true;
        End e{r.high, r.owner, true};
        if (first.set && first.owner == r.owner) {
            first.high = std::max(first.high, r.high);
        } else if (second.set && second.owner == r.owner) {
            second.high = std::max(second.high, r.high);
        } else if (!second.set || second.high < r.high) {
            second = e;
        }
        if (second.set && (!first.set || second.high > first.high)) std::swap(first, second);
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
    std::vector<py::object> targets;
    for (py::handle value : values) {
        if (!roundtrippable(value).is_none()) targets.push_back(py::reinterpret_borrow<py::object>(value));
        for (auto item : py::dict(attr_syncs(value))) targets.push_back(value.attr(item.first));
    }
    if (targets.size() < 2) return false;
    std::vector<Range> ranges;
    Collector collect(ranges);
    for (const py::object &t : targets) collect.add(t, np, torch);
    return any_overlap(ranges);
}

}  // namespace kestrin::overflow::analysis
