// The workspace record types: real Python classes passed through
// dataclasses.dataclass, with C++ bodies for their few methods.
#include "manifest/state.hpp"

#include <vector>

namespace kestrin::workspace {

namespace {

// Required fields get no class attribute. Value fields share the one given object as their
// default. NewList fields get a fresh list per instance through default_factory.
enum class Default { Required, Value, NewList };

struct FieldSpec {
    const char *name;
    const char *annotation;
    Default kind;
    py::object value;
};

// Builds the class namespace with text annotations, defaults and the given methods, then applies
// dataclasses.dataclass. Field order is the vector order. dataclass raises TypeError if a Required
// field follows a defaulted one, so required fields must come first.
py::object make_dataclass(py::module_ &m, const char *name, const std::vector<FieldSpec> &fields,
                          py::dict methods) {
    py::dict ns;
    py::dict annotations;
    py::object field = m.attr("dataclasses").attr("field");
    py::object list_type = py::reinterpret_borrow<py::object>((PyObject *)&PyList_Type);
    for (auto &f : fields) {
        // Annotations are stored as text and are not evaluated here.
        annotations[py::str(f.name)] = py::str(f.annotation);
        if (f.kind == Default::Value) ns[py::str(f.name)] = f.value;
        if (f.kind == Default::NewList) ns[py::str(f.name)] = field(py::arg("default_factory") = list_type);
    }
    ns["__annotations__"] = annotations;
    // Methods are inserted after the field defaults, so a method named like a field would replace
    // that field's default.
    for (auto item : methods) ns[item.first] = item.second;
    py::object cls = make_plain_class(m, name, ns);
    return m.attr("dataclasses").attr("dataclass")(cls);
}

// Exactly one of path and pattern must be truthy. An empty string counts as absent, so
// Output(path="") raises the first error.
void output_post_init(py::object self) {
    bool has_path = truthy(self.attr("path"));
    bool has_pattern = truthy(self.attr("pattern"));
    if (!has_path && !has_pattern) throw py::value_error("Output requires either path= or pattern=");
    if (has_path && has_pattern) throw py::value_error("Output cannot have both path= and pattern=");
}

// root defaults to the string "auto", not None, so Workspace() reports inputs.
// Workspace(root=None) with empty uploads and pool_datasets returns False.
bool workspace_has_inputs(py::object self) {
    if (truthy(self.attr("uploads"))) return true;
    if (truthy(self.attr("pool_datasets"))) return true;
    return !self.attr("root").is_none();
}

// Produces the serialisable body. Each file contributes only relpath, sha256, size, mode and to.
// local_path and from_pool are left out.
py::dict manifest_to_dict(py::object self) {
    py::dict body;
    body["workspace_root"] = self.attr("workspace_root");
    py::list files;
    for (py::handle f : self.attr("files")) {
        py::dict d;
        d["relpath"] = f.attr("relpath");
        d["sha256"] = f.attr("sha256");
        d["size"] = f.attr("size");
        d["mode"] = f.attr("mode");
        d["to"] = f.attr("to");
        files.append(d);
    }
    body["files"] = files;
    py::list outputs;
    py::object output_cls = attr("Output");
    // Items that are not instances of the module's current Output attribute are skipped silently.
    // An isinstance failure propagates instead.
    for (py::handle o : self.attr("outputs")) {
        int is = PyObject_IsInstance(o.ptr(), output_cls.ptr());
        if (is < 0) throw py::error_already_set();
        if (!is) continue;
        py::dict d;
        d["path"] = o.attr("path");
        d["pattern"] = o.attr("pattern");
        py::object save_to = o.attr("save_to");
        if (save_to.is_none()) {
            d["save_to"] = py::none();
        } else {
            // str() proper: py::str would pass a text subclass through as is.
            PyObject *text = PyObject_Str(save_to.ptr());
            if (!text) throw py::error_already_set();
            d["save_to"] = py::reinterpret_steal<py::object>(text);
        }
        d["required"] = o.attr("required");
        outputs.append(d);
    }
    body["outputs"] = outputs;
    body["auto_outputs"] = self.attr("auto_outputs");
    // Copied into a new list, so later changes to the dict do not reach the manifest's own ignore
    // list.
    body["ignore"] = new_list(self.attr("ignore"));
    body["total_size_bytes"] = self.attr("total_size_bytes");
    body["share_uploads"] = self.attr("share_uploads");
    return body;
}

// Maps each digest to the first file that has it, and dict order follows the files order. Example:
// files a(h1), b(h2), c(h1) give {h1: a, h2: b}.
py::dict manifest_unique_blobs(py::object self) {
    py::dict blobs;
    for (py::handle f : self.attr("files")) {
        py::object digest = f.attr("sha256");
        // setdefault keeps an entry that already exists, so duplicate digests after the first are
        // ignored.
        if (PyDict_SetDefault(blobs.ptr(), digest.ptr(), f.ptr()) == nullptr) throw py::error_already_set();
    }
    return blobs;
}

}  // namespace

// Upload, Output and Workspace are defined in this order. Each is set as a module attribute as
// soon as it exists.
void init_input_types(py::module_ &m) {
    py::object none = py::none();
    py::object no = py::bool_(false);

    m.attr("Upload") = make_dataclass(m, "Upload",
                                      {{"local", "Union[str, Path]", Default::Required, {}},
                                       {"to", "Optional[str]", Default::Value, none},
                                       {"follow_symlinks", "bool", Default::Value, no}},
                                      py::dict());

    py::dict output_methods;
    output_methods["__post_init__"] = instance_method(py::cpp_function(&output_post_init, py::name("__post_init__")));
    m.attr("Output") = make_dataclass(m, "Output",
                                      {{"path", "Optional[str]", Default::Value, none},
                                       {"pattern", "Optional[str]", Default::Value, none},
                                       {"save_to", "Optional[Union[str, Path]]", Default::Value, none},
                                       {"required", "bool", Default::Value, no}},
                                      output_methods);

    py::dict workspace_methods;
    workspace_methods["has_inputs"] =
        instance_method(py::cpp_function(&workspace_has_inputs, py::name("has_inputs")));
    m.attr("Workspace") = make_dataclass(m, "Workspace",
                                         {{"root", "Optional[Union[str, Path]]", Default::Value, py::str("auto")},
                                          {"uploads", "list[Upload]", Default::NewList, {}},
                                          {"outputs", "Union[list[Output], str]", Default::Value, py::str("auto")},
                                          {"ignore", "list[str]", Default::NewList, {}},
                                          {"max_size_bytes", "Optional[int]", Default::Value, none},
                                          {"workspace_root_on_vm", "str", Default::Value, py::str("/workspace")},
                                          {"pool_datasets", "list[str]", Default::NewList, {}},
                                          {"share_uploads", "Optional[bool]", Default::Value, none}},
                                         workspace_methods);
}

void init_manifest_types(py::module_ &m) {
    py::object none = py::none();
    py::object no = py::bool_(false);
    m.attr("ManifestFile") = make_dataclass(m, "ManifestFile",
                                            {{"relpath", "str", Default::Required, {}},
                                             {"sha256", "str", Default::Required, {}},
                                             {"size", "int", Default::Required, {}},
                                             {"mode", "int", Default::Required, {}},
                                             {"local_path", "Path", Default::Required, {}},
                                             {"to", "Optional[str]", Default::Value, none},
                                             {"from_pool", "bool", Default::Value, no}},
                                            py::dict());
    // Recorded so call sites can tell whether ManifestFile has since been rebound and, if so, fall
    // back to calling the rebound attribute.
    state().orig_manifest_file = m.attr("ManifestFile");

    // Built with the module's path type from state, so the path type must be set before this step
    // runs.
    m.attr("POOL_LOCAL_PATH") = state().path_type(py::str("<team-pool>"));

    // to_manifest_dict and unique_blobs are plain functions wrapped as instance methods, so self
    // is the BuiltManifest instance.
    py::dict methods;
    methods["to_manifest_dict"] = instance_method(py::cpp_function(&manifest_to_dict, py::name("to_manifest_dict")));
    methods["unique_blobs"] = instance_method(py::cpp_function(&manifest_unique_blobs, py::name("unique_blobs")));
    m.attr("BuiltManifest") = make_dataclass(m, "BuiltManifest",
                                             {{"workspace_root", "str", Default::Required, {}},
                                              {"files", "list[ManifestFile]", Default::Required, {}},
                                              {"outputs", "list[Output]", Default::Required, {}},
                                              {"auto_outputs", "bool", Default::Required, {}},
                                              {"ignore", "list[str]", Default::Required, {}},
                                              {"total_size_bytes", "int", Default::Required, {}},
                                              {"pool_datasets", "list[str]", Default::NewList, {}},
                                              {"share_uploads", "Optional[bool]", Default::Value, none}},
                                             methods);
}

// Creates the error as a subclass of RuntimeError. The same class object is kept in state and
// exported as a module attribute.
void init_error(py::module_ &m) {
    PyObject *cls = PyErr_NewException("kestrin.workspace.WorkspaceTooLargeError", PyExc_RuntimeError, nullptr);
    if (!cls) throw py::error_already_set();
    state().too_large = py::reinterpret_steal<py::object>(cls);
    m.attr("WorkspaceTooLargeError") = state().too_large;
}

}  // namespace kestrin::workspace
