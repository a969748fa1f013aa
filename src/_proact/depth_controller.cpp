#include "depth_controller.hpp"

#include "common/forwarder.hpp"

namespace kestrin::proact {

namespace {

// Every field lives in the instance dictionary and all arithmetic goes through
// the interpreter's number protocol, so fields a caller sets (or a clock that
// returns ints) behave exactly as they would in a class written in Python.

struct Env {
    ModuleRef module;      // tuning constants, looked up at each use
    py::object time_mod;   // default clock source
    py::object builtin_min;
};

py::object own(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Depths and byte counts accept any number: an int stays as it is, other
// numbers go through int() (2.9 -> 2, True -> 1). Text is refused even though
// int() would parse it: a depth of "4" is a caller's bug, not a number.
py::object to_int(py::handle v, const char *argname) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!PyNumber_Check(v.ptr())) raise_arg_type_error(argname, "int", v);
    return own(PyNumber_Long(v.ptr()));
}

py::object to_float(py::handle v, const char *argname) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!PyNumber_Check(v.ptr())) raise_arg_type_error(argname, "float", v);
    return own(PyNumber_Float(v.ptr()));
}

// Two-argument max()/min() as the builtins pick: the first wins ties.
py::object larger(py::object a, py::object b) { return b > a ? b : a; }
py::object smaller(py::object a, py::object b) { return b < a ? b : a; }

void set(py::handle self, const char *name, py::handle value) { py::setattr(self, name, value); }
py::object get(py::handle self, const char *name) { return self.attr(name); }

void init(const Env &env, py::object self, py::object floor, py::object cap, py::object clock) {
    py::object lo = larger(py::int_(1), to_int(floor, "floor"));
    set(self, "floor", lo);
    py::object hi = larger(lo, to_int(cap, "cap"));
    set(self, "cap", hi);
    set(self, "_clock", truthy(clock) ? clock : env.time_mod.attr("monotonic"));
    set(self, "_target", lo);
    set(self, "_frozen", py::bool_(hi <= lo));
    set(self, "_ref_goodput", py::none());
    set(self, "_best_target", lo);
    set(self, "_wave_t0", py::none());
    set(self, "_wave_bytes", py::int_(0));
    set(self, "_wave_parts", py::int_(0));
    set(self, "_discard_next", py::bool_(false));
    set(self, "_samples", py::list());
    py::list trajectory;
    trajectory.append(lo);
    set(self, "trajectory", trajectory);
}

void record(const Env &env, py::object self, py::object nbytes) {
    py::object n = to_int(nbytes, "nbytes");
    if (truthy(get(self, "_frozen"))) return;

    // The clock is read before anything changes, so a failing clock leaves
    // the controller as it was.
    py::object now = get(self, "_clock")();
    if (get(self, "_wave_t0").is_none()) set(self, "_wave_t0", now);
    // A negative count adds no bytes but the part still counts toward the wave.
    set(self, "_wave_bytes", get(self, "_wave_bytes") + larger(py::int_(0), n));
    py::object parts = get(self, "_wave_parts") + py::int_(1);
    set(self, "_wave_parts", parts);
    // Small depths still need a few parts per wave, or one slow part would
    // decide the measurement; the size follows the depth as it is now.
    if (parts < larger(env.module.get("_MIN_WAVE_PARTS"), get(self, "_target"))) return;

    // The wave's clock starts when its first part finishes, so that part's
    // bytes count without its own transfer time.
    py::object min_elapsed = py::float_(1e-6);
    py::object elapsed = now - get(self, "_wave_t0");
    if (!(elapsed > min_elapsed)) elapsed = min_elapsed;
    py::object goodput = get(self, "_wave_bytes") / elapsed;
    set(self, "_wave_t0", py::none());
    set(self, "_wave_bytes", py::int_(0));
    set(self, "_wave_parts", py::int_(0));

    // The first wave after a depth change still carries parts sent at the old
    // depth; it says nothing about the new one.
    if (truthy(get(self, "_discard_next"))) {
        set(self, "_discard_next", py::bool_(false));
        return;
    }
    py::object samples = get(self, "_samples");
    samples.attr("append")(goodput);
    if (py::int_(py::len(samples)) < env.module.get("_SAMPLES_PER_DEPTH")) return;
    // The worst wave judges the depth: one lucky wave must not buy a step.
    py::object measured = env.builtin_min(samples);
    set(self, "_samples", py::list());
    self.attr("_observe")(measured);
}

void observe(const Env &env, py::object self, py::object goodput_arg) {
    py::object goodput = to_float(goodput_arg, "goodput");
    py::object ref = get(self, "_ref_goodput");
    if (ref.is_none() ||
        goodput >= ref * (py::int_(1) + env.module.get("_EPS"))) {
        set(self, "_best_target", get(self, "_target"));
        set(self, "_ref_goodput", goodput);
        self.attr("_grow")();
    } else {
        set(self, "_target", get(self, "_best_target"));
        set(self, "_frozen", py::bool_(true));
    }
    get(self, "trajectory").attr("append")(get(self, "_target"));
}

void grow(const Env &env, py::object self) {
    py::object target = get(self, "_target");
    py::object cap = get(self, "cap");
    if (target >= cap) {
        set(self, "_frozen", py::bool_(true));
        return;
    }
    py::object scaled = own(PyNumber_Long((target * env.module.get("_GROW")).ptr()));
    set(self, "_target", smaller(cap, larger(target + py::int_(1), scaled)));
    set(self, "_discard_next", py::bool_(true));
    set(self, "_samples", py::list());
}

}  // namespace

py::object make_depth_controller(py::module_ module) {
    Env env{ModuleRef(module), import_module("time"), import_module("builtins").attr("min")};

    py::dict ns;
    ns["__doc__"] = py::str(
        "Decides how many parts of one multipart upload may be in flight.\n\n"
        "Starts at `floor`, measures goodput in waves of finished parts and raises\n"
        "the depth step by step (never above `cap`) while each step gains at least\n"
        "5%; at the first step that does not, it returns to the best depth and\n"
        "stays there.");
    ns["__init__"] = forwarding_function(
        module, "DepthController.__init__", "self, floor, cap, *, clock=None", "self, floor, cap, clock",
        py::cpp_function([env](py::object self, py::object floor, py::object cap,
                               py::object clock) { init(env, self, floor, cap, clock); },
                         py::name("_init")));
    ns["target"] = instance_method(py::cpp_function(
        [](py::object self) { return get(self, "_target"); }, py::name("target"), py::arg("self"),
        "The number of parts allowed in flight now."));
    ns["record"] = instance_method(py::cpp_function(
        [env](py::object self, py::object nbytes) { record(env, self, nbytes); }, py::name("record"),
        py::arg("self"), py::arg("nbytes"), "Reports one finished part of `nbytes` bytes."));
    ns["_observe"] = instance_method(py::cpp_function(
        [env](py::object self, py::object goodput) { observe(env, self, goodput); },
        py::name("_observe"), py::arg("self"), py::arg("goodput")));
    ns["_grow"] = instance_method(py::cpp_function(
        [env](py::object self) { grow(env, self); }, py::name("_grow"), py::arg("self")));
    return make_plain_class(module, "DepthController", ns);
}

}  // namespace kestrin::proact
