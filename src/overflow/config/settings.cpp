// Module state of kestrin.overflow that loading establishes: imports, the
// logger, environment helpers, token tables, scalar settings and the
// decision vocabulary (load steps 1 to 6).
#include "overflow.hpp"
#include "common/service.hpp"

#include <initializer_list>

#include <structmember.h>

namespace kestrin::overflow {

namespace {

// Each name is passed whole as the base tuple for _HEAVY_LIBS; read_token_tables later keeps only
// the part before the first dot of every entry, for _HEAVY_ROOTS.
const char *const kHeavyLibs[] = {
    "torch", "tensorflow", "jax", "numpy", "pandas", "sklearn", "scipy", "transformers", "cv2", "xgboost",
    "lightgbm", "PIL", "diffusers", "keras", "cupy", "numba", "polars", "onnxruntime", "vllm", "accelerate",
    "sentence_transformers", "timm", "catboost", "statsmodels", "librosa", "faiss", "lightning",
    "pytorch_lightning", "torchvision", "torchaudio", "ultralytics", "kornia", "skimage", "spacy", "gensim",
    "open3d", "trimesh"};

// The entries are kept exactly as written, trailing parenthesis included, and str_tuple turns them
// into Python str objects unchanged.
const char *const kComputeTokens[] = {
    "@", ".dot(", ".matmul(", ".einsum(", ".solve(", ".svd(", ".inv(", ".cuda(", ".to(", "device=", ".fit(",
    ".train(", ".backward(", ".forward(", ".predict(", ".transform(", ".generate(", ".encode(", ".lstsq(",
    ".eig(", ".eigh(", ".qr(", ".cholesky(", ".fft(", ".ifft(", ".conv(", ".conv2d(", ".fit_transform(",
    ".partial_fit(", ".cluster(", ".simulate(", ".minimize("};

const char *const kNameTokens[] = {
    "train", "fit", "embed", "inference", "forward", "encode", "generate", "simulate", "render", "compute",
    "optimize", "backprop", "matmul", "solve", "predict", "evaluate", "transform", "cluster", "detect",
    "segment", "classify", "reconstruct", "denoise", "convolve", "featurize", "tokenize", "finetune",
    "pretrain", "distill", "benchmark"};

const char *const kLocalReadTokens[] = {
    "open(", ".read_csv(", ".read_parquet(", "np.load(", ".read_text(", ".read_bytes(", "glob.glob(",
    "os.listdir(", ".imread(", "loadtxt(", ".read_json(", ".read_excel(", ".read_feather(", ".read_hdf(",
    ".read_pickle(", "Image.open(", "torchaudio.load(", "librosa.load(", "sf.read(", ".from_file(",
    "read_image(", ".scandir("};

const char *const kSideEffectTokens[] = {
    "torch.save(", "np.save(", "np.savez(", "np.savetxt(", ".savetxt(", ".to_csv(", ".to_parquet(",
    ".to_pickle(", ".to_feather(", ".to_hdf(", ".to_sql(", ".to_json(", ".to_excel(", ".write_text(",
    ".write_bytes(", ".tofile(", ".dump(", "pickle.dump(", "json.dump(", "yaml.dump(", ".imwrite(",
    ".savefig(", ".save(", "os.makedirs(", "os.mkdir(", "os.remove(", "os.rmdir(", "os.unlink(", "os.rename(",
    "os.replace(", "shutil.", "requests.", "httpx.", "urllib.request", "subprocess.", ".execute(",
    ".executemany(", ".commit(", "global ", "nonlocal ", "wandb.log", "mlflow.log", ".add_scalar(",
    ".add_image(", "SummaryWriter", ".put_object(", ".upload_file(", ".download_file(", ".log_metric(",
    ".log_artifact(", "boto3.", ".sendall(", ".publish("};

const char *const kGpuSrcTokens[] = {
    ".cuda(", ".to('cuda", ".to(\"cuda", "device=\"cuda", "device='cuda", "torch.cuda", "DataParallel",
    "DistributedDataParallel", "load_in_8bit", "load_in_4bit", "bitsandbytes", "flash_attn", "xformers",
    "cupy.", "jax.device"};

// The only table here that is not given to env_tokens: read_token_tables turns it straight into a
// frozenset, so no environment variable adds to it.
const char *const kReserved[] = {"gpu", "gpu_count", "cpu", "memory", "provider",
                                 "timeout", "python_version", "workspace", "spot", "pip_packages"};

// N is deduced from the array, so adding an entry to a table needs no count kept in step.
template <size_t N>
py::tuple str_tuple(const char *const (&items)[N]) {
    // If a py::str conversion throws part way, the partly filled tuple is released by its
    // destructor before the exception leaves.
    py::tuple t(N);
    for (size_t i = 0; i < N; ++i) t[i] = py::str(items[i]);
    return t;
}

// ---- decision record: a fixed two-slot type without dict or weakref ----

struct DecisionObject {
    // Only the two reference slots follow the header, so the type has neither an instance dict nor
    // a weakref list, and setting any attribute other than action or reason fails.
    PyObject_HEAD
    PyObject *action;
    PyObject *reason;
};

// Both arguments are required and may be given by position or keyword; a second __init__ call on
// the same object replaces both values.
int decision_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"action", "reason", nullptr};
    PyObject *action, *reason;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:Decision", const_cast<char **>(kwlist), &action, &reason))
        return -1;
    auto *d = reinterpret_cast<DecisionObject *>(self);
    // The new value is owned before Py_XSETREF stores it and releases the old one, so
    // re-initialising with the same object never drops it to zero.
    Py_INCREF(action);
    Py_XSETREF(d->action, action);
    Py_INCREF(reason);
    Py_XSETREF(d->reason, reason);
    return 0;
}

// The type is visited as well, because each instance of a type made from a spec holds a reference
// to that heap type.
int decision_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *d = reinterpret_cast<DecisionObject *>(self);
    Py_VISIT(d->action);
    Py_VISIT(d->reason);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Py_CLEAR leaves the slots null, after which reading them through the T_OBJECT_EX members raises
// AttributeError instead of returning None.
int decision_clear(PyObject *self) {
    auto *d = reinterpret_cast<DecisionObject *>(self);
    Py_CLEAR(d->action);
    Py_CLEAR(d->reason);
    return 0;
}

// Untracking comes first so the collector never sees a half-cleared object, and the type is read
// before tp_free and released last, dropping the reference the instance held.
void decision_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    decision_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// T_OBJECT_EX with flags 0: both members are writable from Python, and a null slot reads as
// AttributeError.
PyMemberDef decision_members[] = {
    {"action", T_OBJECT_EX, offsetof(DecisionObject, action), 0, nullptr},
    {"reason", T_OBJECT_EX, offsetof(DecisionObject, reason), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot decision_slots[] = {
    {Py_tp_init, (void *)decision_init},
    {Py_tp_traverse, (void *)decision_traverse},
    {Py_tp_clear, (void *)decision_clear},
    {Py_tp_dealloc, (void *)decision_dealloc},
    {Py_tp_members, decision_members},
    {0, nullptr},
};

PyType_Spec decision_spec = {
    "kestrin.overflow.Decision",
    sizeof(DecisionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    decision_slots,
};

// Uses the functional Enum call with (name, value) pairs; module and qualname are set so the enum
// reports the module's __name__ and this name, which pickle uses to find it by reference.
py::object make_enum(py::module_ &m, py::object enum_base, const char *name,
                     std::initializer_list<std::pair<const char *, const char *>> members) {
    py::list items;
    for (auto &[k, v] : members) items.append(py::make_tuple(k, v));
    py::object e = enum_base(name, items, py::arg("module") = m.attr("__name__"), py::arg("qualname") = name);
    return e;
}

}  // namespace

// Skips decision_init: tp_alloc returns zeroed storage, and both slots are filled directly with
// new references. state().decision_type must already be set, so this can only run after
// define_decision_vocabulary.
py::object make_decision(py::handle action, py::handle reason) {
    PyTypeObject *tp = state().decision_type;
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw py::error_already_set();
    auto *d = reinterpret_cast<DecisionObject *>(obj);
    // release() hands the new reference to the struct field, which decision_clear later drops.
    d->action = py::reinterpret_borrow<py::object>(action).release().ptr();
    d->reason = py::reinterpret_borrow<py::object>(reason).release().ptr();
    // The reference from tp_alloc becomes the returned object's, so no extra count is left behind.
    return py::reinterpret_steal<py::object>(obj);
}

// Looks Decision and Action up among the module's globals at each call.
py::object local_decision(py::handle reason) {
    const ModuleRef &mod = state().mod;
    py::object decision = mod.get("Decision");
    py::object action = mod.get("Action");
    // Whatever the module's Decision is now gets called; while it is still the type above, this
    // goes through decision_init, and the reason is not checked.
    return decision(action.attr("LOCAL"), reason);
}

namespace {

// Standard modules and typing names, as a Python module would hold them.
void bind_standard_modules(py::module_ &m) {
    // Each import's result is stored as a module attribute under the same name.
    for (const char *name : {"ast", "atexit", "enum", "inspect", "logging", "os", "sys", "textwrap", "threading",
                             "time", "types", "warnings"})
        m.attr(name) = import_module(name);
    py::object typing = import_module("typing");
    for (const char *name : {"Any", "Callable", "Dict", "List", "Optional", "Set", "Tuple"})
        m.attr(name) = typing.attr(name);
}

// Logger, default URL, sentinel.
void bind_logger_and_sentinel(py::module_ &m, State &st) {
    // The logger is bound under the package name before it is published as the module's logger
    // attribute.
    st.log.bind("kestrin.overflow");
    m.attr("logger") = st.log.logger();
    m.attr("_DEFAULT_API_URL") = py::str(kDefaultApiUrl);
    // Calling object() yields a fresh plain instance with an identity of its own, so code can test
    // `is _UNSET` to tell "not given" apart from None.
    st.unset = py::reinterpret_steal<py::object>(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
    m.attr("_UNSET") = st.unset;
}

// Environment helpers.
void bind_environment_helpers(py::module_ &m) {
    // The value is converted with to_double and then tested, so any object that to_double accepts
    // can be checked.
    m.def("_is_finite", [](py::object val) { return is_finite(to_double(val)); }, py::arg("val"));
    m.def("_env_float", &env_float, py::arg("name"), py::arg("default"));
    m.def("_env_int", &env_int, py::arg("name"), py::arg("default"));
    m.def("_env_bool", &env_bool, py::arg("name"), py::arg("default"));
    m.def("_env_tokens", &env_tokens, py::arg("name"), py::arg("base"));
}

// Token tables, each extended from its variable.
void read_token_tables(py::module_ &m) {
    // The environment variable name is passed as a Python str together with the compiled-in tuple,
    // and whatever env_tokens returns is stored on the module.
    auto table = [&](const char *attr, const char *var, py::tuple base) {
        m.attr(attr) = env_tokens(py::str(var), base);
    };
    table("_HEAVY_LIBS", "KESTRIN_OVERFLOW_HEAVY_LIBS", str_tuple(kHeavyLibs));
    table("_COMPUTE_TOKENS", "KESTRIN_OVERFLOW_COMPUTE_TOKENS", str_tuple(kComputeTokens));
    table("_NAME_TOKENS", "KESTRIN_OVERFLOW_NAME_TOKENS", str_tuple(kNameTokens));
    table("_LOCAL_READ_TOKENS", "KESTRIN_OVERFLOW_LOCAL_READ_TOKENS", str_tuple(kLocalReadTokens));
    table("_SIDE_EFFECT_TOKENS", "KESTRIN_OVERFLOW_SIDE_EFFECT_TOKENS", str_tuple(kSideEffectTokens));
    m.attr("_RESERVED") = py::frozenset(str_tuple(kReserved));
    table("_GPU_SRC_TOKENS", "KESTRIN_OVERFLOW_GPU_TOKENS", str_tuple(kGpuSrcTokens));
    // Reads _HEAVY_LIBS back from the module, so it has to run after that table is stored and
    // picks up any environment additions.
    py::set roots;
    for (auto lib : py::reinterpret_borrow<py::tuple>(m.attr("_HEAVY_LIBS")))
        roots.add(lib.attr("split")(".", 1)[py::int_(0)]);
    m.attr("_HEAVY_ROOTS") = py::frozenset(roots);
    // The types int, float, complex, bool, str, bytes and NoneType, held as a tuple so it can be
    // given to isinstance; the handles are borrowed and make_tuple adds references.
    m.attr("_IMMUTABLE_ATOMS") = py::make_tuple(
        py::handle((PyObject *)&PyLong_Type), py::handle((PyObject *)&PyFloat_Type),
        py::handle((PyObject *)&PyComplex_Type), py::handle((PyObject *)&PyBool_Type),
        py::handle((PyObject *)&PyUnicode_Type), py::handle((PyObject *)&PyBytes_Type),
        py::handle((PyObject *)Py_TYPE(Py_None)));
}

// Scalar settings, each stored before the next is read.
void read_scalar_settings(py::module_ &m) {
    // Each default is wrapped as a Python float or int and passed with the variable name; the
    // helper's result is stored as the module attribute.
    auto f = [&](const char *attr, const char *var, double d) { m.attr(attr) = env_float(py::str(var), py::float_(d)); };
    auto i = [&](const char *attr, const char *var, long d) { m.attr(attr) = env_int(py::str(var), py::int_(d)); };
    i("_CONTAINER_SCAN_CAP", "KESTRIN_OVERFLOW_SCAN_CAP", 4096);
    i("_GLOBAL_SCAN_CAP", "KESTRIN_OVERFLOW_GLOBAL_SCAN_CAP", 512);
    i("_SIZE_DEPTH", "KESTRIN_OVERFLOW_SIZE_DEPTH", 4);
    // The payload limit goes through payload_bytes with a default given in megabytes, not through
    // the i or f helpers.
    m.attr("_MAX_PAYLOAD_BYTES_DEFAULT") = payload_bytes(py::str("KESTRIN_OVERFLOW_MAX_PAYLOAD_MB"), 256.0);
    f("_MIN_SECONDS_DEFAULT", "KESTRIN_OVERFLOW_MIN_SECONDS", 2.0);
    f("_COOLDOWN_BASE_DEFAULT", "KESTRIN_OVERFLOW_COOLDOWN", 30.0);
    f("_COOLDOWN_CAP_DEFAULT", "KESTRIN_OVERFLOW_COOLDOWN_CAP", 600.0);
    f("_LOOP_HOT_WINDOW", "KESTRIN_OVERFLOW_LOOP_WINDOW", 20.0);
    i("_LOOP_HOT_MAX", "KESTRIN_OVERFLOW_LOOP_MAX", 3);
    f("_HOOK_DEADLINE", "KESTRIN_OVERFLOW_HOOK_DEADLINE", 8.0);
    i("_HOOK_CALL_CAP", "KESTRIN_OVERFLOW_HOOK_CALL_CAP", 20000);
    i("_OFFLOAD_FAIL_MAX", "KESTRIN_OVERFLOW_OFFLOAD_FAIL_MAX", 3);
    // These two values are fixed here; no environment variable changes them.
    m.attr("_GPU_FREE_MIN") = py::float_(8.0);
    m.attr("_GPU_OTHERS_MIN") = py::float_(60.0);
    f("_PROC_RSS_MIN", "KESTRIN_OVERFLOW_PROC_RSS_MIN", 25.0);
    f("_MEM_ON", "KESTRIN_OVERFLOW_MEM_ON", 90.0);
    f("_MEM_OFF", "KESTRIN_OVERFLOW_MEM_OFF", 80.0);
    i("_EFFECT_VISIT_CAP", "KESTRIN_OVERFLOW_EFFECT_CAP", 500);
    {
        // cast<double>() throws if env_float returned something that is not a number.
        double v = env_float(py::str("KESTRIN_OVERFLOW_SAMPLE_INTERVAL"), py::float_(0.25)).cast<double>();
        // A floor of 0.01: 0.005, a negative value or NaN (the comparison is false for it) all
        // give 0.01, while 0.25 stays 0.25.
        m.attr("_SAMPLE_INTERVAL") = py::float_(v > 0.01 ? v : 0.01);
    }
    i("_HYST_ON", "KESTRIN_OVERFLOW_HYSTERESIS_ON", 4);
    i("_HYST_OFF", "KESTRIN_OVERFLOW_HYSTERESIS_OFF", 4);
    f("_CPU_ON_MARGIN", "KESTRIN_OVERFLOW_CPU_ON_MARGIN", 5.0);
    f("_CPU_OFF_MARGIN", "KESTRIN_OVERFLOW_CPU_OFF_MARGIN", 15.0);
}

// Decision vocabulary: Action, Reason, Decision, _local and _OFFLOAD.
void define_decision_vocabulary(py::module_ &m, State &st) {
    py::object enum_base = import_module("enum").attr("Enum");
    py::object action = make_enum(m, enum_base, "Action", {{"OFFLOAD", "offload"}, {"LOCAL", "local"}});
    m.attr("Action") = action;
    // The members are cached in State so C code can use them without looking them up in the
    // module.
    st.action_offload = action.attr("OFFLOAD");
    st.action_local = action.attr("LOCAL");
    py::object reason = make_enum(m, enum_base, "Reason",
                                  {{"POLICY_OFF", "policy_off"},
                                   {"NOT_HEAVY", "not_heavy"},
                                   {"DEMOTED", "demoted"},
                                   {"NOT_OVERLOADED", "not_overloaded"},
                                   {"LOOP_HOT", "loop_hot"},
                                   {"COOLDOWN", "cooldown"},
                                   {"UNPICKLABLE", "unpicklable"},
                                   {"TOO_LARGE", "too_large"},
                                   {"LOCAL_IO", "local_io"},
                                   {"SIDE_EFFECT", "side_effect"},
                                   {"GENERATOR", "generator"},
                                   {"LIVE_CUDA", "live_cuda"},
                                   {"UNSYNCABLE_MUTATION", "unsyncable_mutation"},
                                   {"INCOMPATIBLE", "incompatible"},
                                   {"UNPROVEN", "unproven"},
                                   {"SELF_MUTATION", "self_mutation"},
                                   {"OFFLOAD_OK", "offload_ok"}});
    m.attr("Reason") = reason;
    st.reason_enum = reason;

    // Tied to module m; the new reference is stolen into the module attribute below, while State
    // keeps the same pointer without a reference of its own.
    PyObject *dtype = PyType_FromModuleAndSpec(m.ptr(), &decision_spec, nullptr);
    if (!dtype) throw py::error_already_set();
    // Set before make_decision runs at the end of this function, because that call reads it.
    st.decision_type = reinterpret_cast<PyTypeObject *>(dtype);
    m.attr("Decision") = py::reinterpret_steal<py::object>(dtype);
    m.def("_local", &local_decision, py::arg("reason"));
    // One shared Decision instance built without __init__, holding Action.OFFLOAD and
    // Reason.OFFLOAD_OK.
    m.attr("_OFFLOAD") = make_decision(st.action_offload, reason.attr("OFFLOAD_OK"));
}

// Internal errors.
void define_internal_errors(py::module_ &m, State &st) {
    auto new_error = [&](const char *qualified, const char *attr) {
        // PyErr_NewException splits the dotted name at its last dot, so each class gets
        // "kestrin.overflow" as its __module__; the base class is Exception.
        PyObject *e = PyErr_NewException(qualified, PyExc_Exception, nullptr);
        if (!e) throw py::error_already_set();
        py::object err = py::reinterpret_steal<py::object>(e);
        m.attr(attr) = err;
        return err;
    };
    st.state_sync_error = new_error("kestrin.overflow._StateSyncError", "_StateSyncError");
    st.submit_error = new_error("kestrin.overflow._SubmitError", "_SubmitError");
}

}  // namespace

// Module state in the documented order, one stage per step.
void init_config(py::module_ &m) {
    // The steps run in order and any of them may throw; on a throw the module keeps the attributes
    // set by the earlier steps.
    State &st = state();
    bind_standard_modules(m);
    bind_logger_and_sentinel(m, st);
    bind_environment_helpers(m);
    read_token_tables(m);
    read_scalar_settings(m);
    // Must come before anything calls make_decision or _local, since both depend on the Decision
    // type defined here.
    define_decision_vocabulary(m, st);
    define_internal_errors(m, st);
}

}  // namespace kestrin::overflow
