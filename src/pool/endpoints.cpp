// The team data-pool and saved-environment endpoints: one request each.
#include "pool.hpp"

namespace kestrin::pool {

namespace {

// The parameters every endpoint ends with, and how the forwarder passes them.
constexpr const char *kTailParams = "org_id=None, api_key=None, api_url=None, timeout=30.0";
// `define` forwards these names in order into the trailing parameters of each C++ body, so they
// must stay aligned with kTailParams and with `check_tail`'s arguments.
constexpr const char *kTailArgs = "org_id, api_key, api_url, timeout";

// The shared trailing arguments after validation, with the timeout already a float.
struct Tail {
    py::object org_id, api_key, api_url;
    py::float_ timeout;
};

// The arguments are checked in the order org_id, api_key, api_url, timeout, and the first bad one
// raises.
Tail check_tail(py::object org_id, py::object api_key, py::object api_url, py::object timeout) {
    require_opt_str(org_id, "org_id");
    require_opt_str(api_key, "api_key");
    require_opt_str(api_url, "api_url");
    return Tail{std::move(org_id), std::move(api_key), std::move(api_url), number_as_float(timeout, "timeout")};
}

// A list, or a subclass of one, with at least one element. None and [] both count as not given.
bool nonempty_list(py::handle obj) { return PyList_Check(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) > 0; }

// The full slice returns a new plain list, so the body never holds the caller's list object.
py::list copy_list(py::handle list) {
    PyObject *l = PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX);
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

py::object share(py::object shas, py::object job_id, py::object relpaths, py::object argdepot, py::object dataset,
                 py::object org_id, py::object api_key, py::object api_url, py::object timeout) {
    // Every type check runs before `prepare`, so a wrong-typed argument fails before the key is
    // resolved.
    require_opt_list(shas, "shas");
    require_opt_str(job_id, "job_id");
    require_opt_list(relpaths, "relpaths");
    require_opt_str(argdepot, "argdepot");
    require_opt_str(dataset, "dataset");
    Tail tail = check_tail(org_id, api_key, api_url, timeout);

    // The key comes first: a call without one fails on the key even when
    // it names no content.
    Target t = prepare(tail.api_key, tail.api_url);
    py::dict body;
    // Only non-empty values enter the body, and argdepot goes under "data_key". For example,
    // share(job_id="j1") sends {"job_id": "j1"}. Any one field passes the check below.
    if (nonempty_list(shas)) body["shas"] = copy_list(shas);
    if (nonempty_str(job_id)) body["job_id"] = job_id;
    if (nonempty_list(relpaths)) body["relpaths"] = copy_list(relpaths);
    if (nonempty_str(argdepot)) body["data_key"] = argdepot;
    if (nonempty_str(dataset)) body["dataset"] = dataset;
    // This check runs after `prepare`, so a missing key is reported ahead of an empty request.
    if (PyDict_GET_SIZE(body.ptr()) == 0) throw py::value_error("share() needs at least one of: shas, job_id, argdepot");
    // `org_params` turns org_id into the query parameters, and the body travels separately.
    return send(t, "post", "/v1/corporate/data-pool/contribute", org_params(tail.org_id), body, tail.timeout);
}

py::object list_items(py::object limit, py::object offset, py::object sort, py::object kind, py::object org_id,
                      py::object api_key, py::object api_url, py::object timeout) {
    // Limit and offset are converted to ints first, so a non-numeric value fails before the other
    // checks.
    py::int_ lim = number_as_int(limit, "limit");
    py::int_ off = number_as_int(offset, "offset");
    require_str(sort, "sort");
    require_opt_str(kind, "kind");
    Tail tail = check_tail(org_id, api_key, api_url, timeout);

    Target t = prepare(tail.api_key, tail.api_url);
    // dict() copies whatever mapping `org_params` returns, so the page fields below go into a
    // fresh dict and leave its result untouched.
    PyObject *copy = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), org_params(tail.org_id).ptr());
    if (!copy) throw py::error_already_set();
    py::dict query = py::reinterpret_steal<py::dict>(copy);
    query["limit"] = lim;
    query["offset"] = off;
    query["sort"] = sort;
    // Sort is always sent (default 'newest'), while kind is sent only when it is a non-empty str.
    if (nonempty_str(kind)) query["kind"] = kind;
    // An empty handle means the GET carries no body.
    return send(t, "get", "/v1/corporate/data-pool", query, py::handle(), tail.timeout);
}

py::object save_environment(py::object name, py::object pip_packages, py::object python_version,
                            py::object base_image, py::object description, py::object org_id, py::object api_key,
                            py::object api_url, py::object timeout) {
    require_str(name, "name");
    require_opt_list(pip_packages, "pip_packages");
    require_opt_str(python_version, "python_version");
    require_opt_str(base_image, "base_image");
    require_opt_str(description, "description");
    Tail tail = check_tail(org_id, api_key, api_url, timeout);

    Target t = prepare(tail.api_key, tail.api_url);
    py::dict body;
    body["name"] = name;
    // None or [] becomes a fresh empty list, so the body always has a list. A non-empty list is
    // sent as the caller's own object, and the other optional fields go out as given, None
    // included.
    body["pip_packages"] = nonempty_list(pip_packages) ? pip_packages : py::object(py::list());
    body["python_version"] = python_version;
    body["base_image"] = base_image;
    body["description"] = description;
    return send(t, "post", "/v1/corporate/environments", org_params(tail.org_id), body, tail.timeout);
}

// The endpoints without a body: a method, a collection path and, for some,
// an identifier appended as one escaped segment.
struct Plain {
    const char *name;
    const char *method;
    const char *path;
    // When set, the endpoint takes one positional argument of this name, and the path, which ends
    // in "/", gets the escaped value appended.
    const char *identifier;  // the positional parameter's name, or nullptr
    const char *doc;
};

// These specs live for the whole process: `def_plain` captures pointers to them in the functions
// it defines.
const Plain kRemove{"remove", "delete", "/v1/corporate/data-pool/blobs/", "sha256",
                    "Deletes one blob from the team's data pool."};
const Plain kListDatasets{"list_datasets", "get", "/v1/corporate/data-pool/datasets", nullptr,
                          "Lists the team's datasets."};
const Plain kGetDataset{"get_dataset", "get", "/v1/corporate/data-pool/datasets/", "dataset_id",
                        "Reads one dataset of the team."};
const Plain kListEnvironments{"list_environments", "get", "/v1/corporate/environments", nullptr,
                              "Lists the team's saved environments."};
const Plain kGetEnvironment{"get_environment", "get", "/v1/corporate/environments/", "name_or_id",
                            "Reads one saved environment by name or id."};
const Plain kDeleteEnvironment{"delete_environment", "delete", "/v1/corporate/environments/", "name_or_id",
                               "Deletes one saved environment by name or id."};

// For example, get_environment("my env") requests "/v1/corporate/environments/my%20env", since
// quote_segment turns the space into %20.
py::object plain_request(const Plain &p, py::handle identifier, const Tail &tail) {
    Target t = prepare(tail.api_key, tail.api_url);
    std::string path = p.path;
    if (p.identifier) path += quote_segment(identifier);
    return send(t, p.method, path, org_params(tail.org_id), py::handle(), tail.timeout);
}

void def_plain(py::module_ &m, const Plain &p) {
    const Plain *spec = &p;
    if (p.identifier) {
        // For kRemove the params become "sha256, *, org_id=None, api_key=None, api_url=None,
        // timeout=30.0" and the args "sha256, org_id, api_key, api_url, timeout".
        std::string params = std::string(p.identifier) + ", *, " + kTailParams;
        std::string args = std::string(p.identifier) + ", " + kTailArgs;
        define(m, p.name, params.c_str(), args.c_str(),
            py::cpp_function([spec](py::object ident, py::object org_id, py::object api_key, py::object api_url,
                                    py::object timeout) {
                // The order is identifier type, then the tail, then emptiness. An empty identifier
                // with a bad timeout therefore reports the timeout, and an empty identifier never
                // reaches `prepare`.
                require_str(ident, spec->identifier);
                Tail tail = check_tail(org_id, api_key, api_url, timeout);
                refuse_empty(ident, spec->identifier);
                return plain_request(*spec, ident, tail);
            }),
            p.doc);
    } else {
        // Endpoints without an identifier take only the keyword-only tail.
        std::string params = std::string("*, ") + kTailParams;
        define(m, p.name, params.c_str(), kTailArgs,
            py::cpp_function([spec](py::object org_id, py::object api_key, py::object api_url, py::object timeout) {
                Tail tail = check_tail(org_id, api_key, api_url, timeout);
                // No identifier is passed, since `plain_request` appends one only when the spec
                // names it.
                return plain_request(*spec, py::handle(), tail);
            }),
            p.doc);
    }
}

}  // namespace

void init_endpoints(py::module_ &m) {
    // Share's default timeout is 120 seconds, against 30 for every other endpoint.
    define(m, "share",
        "*, shas=None, job_id=None, relpaths=None, argdepot=None, dataset=None, org_id=None, api_key=None, "
        "api_url=None, timeout=120.0",
        "shas, job_id, relpaths, argdepot, dataset, org_id, api_key, api_url, timeout", py::cpp_function(&share),
        "Contributes blobs, a job's files or a stored data key to the team's data pool.");
    define(m, "list_items",
        "*, limit=200, offset=0, sort='newest', kind=None, org_id=None, api_key=None, api_url=None, timeout=30.0",
        "limit, offset, sort, kind, org_id, api_key, api_url, timeout", py::cpp_function(&list_items),
        "Lists one page of the team's data-pool items.");

    // `fetch_dataset_entries` reaches list_datasets and get_dataset through the module by name, so
    // their signatures and reply keys feed that resolution.
    def_plain(m, kRemove);
    def_plain(m, kListDatasets);
    def_plain(m, kGetDataset);
    define(m, "save_environment",
        "name, *, pip_packages=None, python_version=None, base_image=None, description=None, org_id=None, "
        "api_key=None, api_url=None, timeout=30.0",
        "name, pip_packages, python_version, base_image, description, org_id, api_key, api_url, timeout",
        py::cpp_function(&save_environment), "Saves an environment for the team.");
    def_plain(m, kListEnvironments);
    def_plain(m, kGetEnvironment);
    def_plain(m, kDeleteEnvironment);
}

}  // namespace kestrin::pool
