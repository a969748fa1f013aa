// upload_workspace: team-pool merge, the manifest post, the upload plan, the
// whole-file path and the two tiers of the multipart policy (small files by
// presigned PUT on a wide pool, large files by multipart a few at a time
// under the memory budget), then the completion request.
#include "transfer/transfer.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace kestrin::workspace {

// ---------------------------------------------------------------------------
// Cancellation after Ctrl-C
// ---------------------------------------------------------------------------

namespace {
thread_local PyObject *t_cancel = nullptr;  // strong reference while set
}

py::object current_cancel() {
    if (!t_cancel) return py::none();
    return py::reinterpret_borrow<py::object>(t_cancel);
}

CancelScope::CancelScope(py::handle cancel) : prev_(t_cancel) {
    if (cancel.is_none()) {
        t_cancel = nullptr;
    } else {
        t_cancel = cancel.ptr();
        Py_INCREF(t_cancel);
    }
}

CancelScope::~CancelScope() {
    Py_XDECREF(t_cancel);
    t_cancel = prev_;
}

// ---------------------------------------------------------------------------
// Interpreter exit
// ---------------------------------------------------------------------------
//
// A daemon thread still inside an upload when the interpreter finalizes would
// be unwound at its next wait for the GIL, through C++ frames that own Python
// objects. So the first call registers an exit handler that completes one
// process-wide future (every wait below includes it) and then waits, with
// the GIL released, for the calls in progress to unwind normally. It runs
// before the interpreter joins the threads of thread pools (a worker blocked
// in a stalled request would hold that join up for the client's time-out),
// and shuts down the connections of storage requests in progress so that
// such a worker ends at once.

namespace {

std::atomic<int> g_active{0};
PyObject *g_exit = nullptr;  // the exit future; kept for the life of the process

void at_exit() {
    if (truthy(py::handle(g_exit).attr("done")())) return;
    guard_ordinary([] { py::handle(g_exit).attr("set_result")(py::none()); });
    py::object sleep = import_module("time").attr("sleep");
    for (int i = 0; i < 500 && g_active.load() > 0; ++i) {
        guard_ordinary([] { cut_storage_in_use(); });
        call_long(sleep, py::make_tuple(0.01));
    }
}

// A thread the interpreter will wait for, besides our own pools' workers:
// a call in progress may belong to it, and must then run to its end.
bool waited_for_threads_remain() {
    bool found = false;
    guard_ordinary([&] {
        py::object threading = import_module("threading");
        py::object main = threading.attr("main_thread")();
        for (py::handle t : threading.attr("enumerate")()) {
            if (t.is(main) || truthy(t.attr("daemon"))) continue;
            if (py::str(t.attr("name")).cast<std::string>().rfind("kestrin-", 0) == 0) continue;
            found = true;
        }
    });
    return found;
}

// Before the interpreter joins non-daemon threads and the thread pools' workers.
void at_threads_exit() {
    if (!waited_for_threads_remain()) at_exit();
}

}  // namespace

ActiveCall::ActiveCall() {
    if (!g_exit) {
        py::object fut = import_module("concurrent.futures").attr("Future")();
        // Called before the thread pools' own hook (registered after it);
        // atexit's runs once every thread the interpreter waits for ended.
        guard_ordinary([&] {
            import_module("concurrent.futures.thread");  // its hook first, so it is called after ours
            import_module("threading").attr("_register_atexit")(
                py::cpp_function(&at_threads_exit, py::name("_stop_transfers_before_join")));
        });
        import_module("atexit").attr("register")(py::cpp_function(&at_exit, py::name("_stop_uploads_at_exit")));
        g_exit = fut.release().ptr();
    }
    ++g_active;
}

ActiveCall::~ActiveCall() { --g_active; }

py::object exit_future() { return g_exit ? py::reinterpret_borrow<py::object>(g_exit) : py::none(); }

bool cancelled(py::handle cancel) {
    if (g_exit && truthy(py::handle(g_exit).attr("done")())) return true;
    return !cancel.is_none() && truthy(cancel.attr("done")());
}

[[noreturn]] void raise_cancelled() {
    // Ended by the interpreter's exit rather than by Ctrl-C: the thread that
    // ran the transfer ends as quietly as any daemon thread at exit (threading
    // reports no SystemExit), and the program keeps its own exit code.
    const bool exiting = g_exit && truthy(py::handle(g_exit).attr("done")());
    PyErr_SetNone(exiting ? PyExc_SystemExit : PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

// Waits for every future of `futs` in completion order. The first failure is
// raised once all of them have ended (nothing is cancelled); an interrupt
// (here, or signalled through the call's cancel future) cancels what has not
// started and returns at once.
void drain(py::handle pool, py::list futs) {
    py::object futures = import_module("concurrent.futures");
    py::object cancel = current_cancel();
    py::list waiting = new_list(futs);
    if (!cancel.is_none()) waiting.append(cancel);
    py::object at_exit_fut = exit_future();
    if (!at_exit_fut.is_none()) waiting.append(at_exit_fut);
    py::object failure = py::none();
    try {
        // One waiter for all of them: waiting anew on every future after each
        // completion would cost time in the square of their number.
        py::object next = import_module("builtins").attr("next");
        py::object done_in_order = futures.attr("as_completed")(waiting);
        // The cancel future completes only on Ctrl-C: count the jobs instead
        // of waiting for the iterator to end.
        for (size_t left = py::len(futs); left > 0; --left) {
            py::object f = call_long(next, py::make_tuple(done_in_order));
            if (f.is(cancel) || f.is(at_exit_fut)) raise_cancelled();
            if (!f.attr("exception")().is_none()) {
                failure = f;
                break;
            }
        }
    } catch (py::error_already_set &e) {
        if (is_ordinary(e)) throw;
        py::dict kwargs;
        kwargs["wait"] = false;
        kwargs["cancel_futures"] = true;
        guard_ordinary([&] { pool.attr("shutdown")(**kwargs); });
        throw;
    }
    py::dict kwargs;
    kwargs["wait"] = true;
    call_long(pool.attr("shutdown"), py::tuple(), kwargs);
    if (!failure.is_none()) failure.attr("result")();
}

py::object new_pool(long long workers, const char *prefix) {
    return import_module("concurrent.futures")
        .attr("ThreadPoolExecutor")(py::arg("max_workers") = std::max(1LL, workers),
                                    py::arg("thread_name_prefix") = prefix);
}

namespace {

long long int_or_zero(py::handle v) {
    py::object x = truthy(v) ? py::reinterpret_borrow<py::object>(v) : py::int_(0);
    return to_ll(own(PyNumber_Long(x.ptr())));
}

long long entry_size(py::handle mf) { return int_or_zero(mf.attr("size")); }

// `reply.get(key)` with a false value read as `empty`.
py::object field_or(py::handle reply, const char *key, py::object empty) {
    py::object v = reply.attr("get")(key);
    return truthy(v) ? v : empty;
}

// What one call shares with its worker threads.
struct Upload {
    py::object client, on_file, cancel;
    py::dict put_urls;
    py::object presign_endpoint;  // None or text
    py::dict mp_endpoints;
    long long part_size = 0, total = 0;
    bool checksum_parts = false;
    std::atomic<long long> done{0};
    py::list small, large;

    bool presigning() const { return PyUnicode_Check(presign_endpoint.ptr()) && truthy(presign_endpoint); }
};
using UploadPtr = std::shared_ptr<Upload>;

void progress(Upload &u, py::handle mf) {
    if (u.on_file.is_none()) return;
    long long count = ++u.done;
    guard_ordinary([&] {
        call_long(u.on_file, py::make_tuple(mf, py::int_(count), py::int_(u.total)));
    });
}

// Runs `fn` on a worker thread with the call's cancel future visible to the
// waits below it.
template <class Fn>
py::cpp_function worker(const UploadPtr &u, const char *name, Fn fn) {
    return py::cpp_function(
        [u, fn](py::args args) {
            CancelScope scope(u->cancel);
            if (cancelled(u->cancel)) raise_cancelled();
            fn(args);
        },
        py::name(name));
}

// ---------------------------------------------------------------------------
// Whole-file path and tiers
// ---------------------------------------------------------------------------

void legacy_one(Upload &u, py::handle item) {
    py::object sha = item[py::int_(0)], mf = item[py::int_(1)];
    call_long(u.client.attr("upload_blob"), py::make_tuple(u.put_urls[sha], mf.attr("local_path")),
              [&] {
                  py::dict k;
                  k["sha256"] = sha;
                  return k;
              }());
    progress(u, mf);
}

py::object small_remint(const UploadPtr &u, py::object sha, py::object url) {
    py::list one;
    one.append(sha);
    py::object reply = call_long(u->client.attr("presign_blobs"), py::make_tuple(u->presign_endpoint, one));
    py::object urls = truthy(reply) ? field_or(reply, "urls", py::dict()) : py::dict();
    py::object v = truthy(urls) ? urls.attr("get")(sha, url) : url;
    if (!v.is_none() && !PyUnicode_CheckExact(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    return v;
}

void small_one(const UploadPtr &up, py::object sha, py::object mf, py::object url) {
    Upload &u = *up;
    require_exact(sha, &PyUnicode_Type, "sha");
    require_exact(url, &PyUnicode_Type, "url", true);
    if (u.presigning()) {
        if (url.is_none()) {
            progress(u, mf);
            return;
        }
        py::object ck = attr("_sha256_to_checksum_b64")(sha);
        py::cpp_function remint([up, sha, url]() { return small_remint(up, sha, url); }, py::name("_remint"));
        py::dict kwargs;
        kwargs["checksum_b64"] = ck;
        kwargs["remint"] = remint;
        call_long(u.client.attr("upload_blob_single"), py::make_tuple(url, mf.attr("local_path")), kwargs);
    } else {
        py::dict kwargs;
        kwargs["sha256"] = sha;
        call_long(u.client.attr("upload_blob"), py::make_tuple(u.put_urls[sha], mf.attr("local_path")), kwargs);
    }
    progress(u, mf);
}

void run_small(const UploadPtr &up) {
    Upload &u = *up;
    const long long n = static_cast<long long>(py::len(u.small));
    py::object pool = new_pool(std::min(setting_int("UPLOAD_SMALL_FANOUT"), n), "kestrin-upload-small");
    py::cpp_function job = worker(up, "_small_one", [up](py::args a) { small_one(up, a[0], a[1], a[2]); });
    py::object submit = pool.attr("submit");
    py::list futs;
    try {
        if (u.presigning()) {
            for (long long i = 0; i < n; i += 256) {
                if (cancelled(u.cancel)) raise_cancelled();
                py::list batch = py::reinterpret_steal<py::list>(
                    own(PyList_GetSlice(u.small.ptr(), i, std::min(n, i + 256))).release());
                py::list shas;
                for (py::handle item : batch) shas.append(item[py::int_(0)]);
                py::object reply = call_long(u.client.attr("presign_blobs"), py::make_tuple(u.presign_endpoint, shas));
                py::object urls = field_or(reply, "urls", py::dict());
                urls = own(PyDict_Check(urls.ptr()) ? PyDict_Copy(urls.ptr()) : PyObject_CallMethod(urls.ptr(), "copy", nullptr));
                for (py::handle s : field_or(reply, "skip", py::list())) urls.attr("pop")(s, py::none());
                for (py::handle item : batch) {
                    py::object sha = item[py::int_(0)];
                    futs.append(submit(job, sha, item[py::int_(1)], urls.attr("get")(sha)));
                }
            }
        } else {
            for (py::handle item : u.small) futs.append(submit(job, item[py::int_(0)], item[py::int_(1)], py::none()));
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            py::dict kwargs;
            kwargs["wait"] = false;
            kwargs["cancel_futures"] = true;
            guard_ordinary([&] { pool.attr("shutdown")(**kwargs); });
            throw;
        }
        // The uploads already submitted run to their end first.
        try {
            drain(pool, futs);
        } catch (py::error_already_set &later) {
            if (!is_ordinary(later)) throw;
        }
        throw;
    }
    drain(pool, futs);
}

void large_one(const UploadPtr &up, py::object item, long long conc) {
    Upload &u = *up;
    require_exact(item, &PyTuple_Type, "item");
    std::vector<py::object> pair = unpack_exact(item, 2);
    py::object sha = pair[0], mf = pair[1];
    py::dict kwargs;
    kwargs["checksum_parts"] = py::bool_(u.checksum_parts);
    kwargs["concurrency"] = py::int_(conc);
    call_long(u.client.attr("upload_blob_multipart"),
              py::make_tuple(sha, mf.attr("local_path"), py::int_(entry_size(mf)), py::int_(u.part_size),
                             u.mp_endpoints),
              kwargs);
    progress(u, mf);
}

void run_large(const UploadPtr &up) {
    Upload &u = *up;
    const long long mem_cap = std::max(1LL, setting_int("UPLOAD_MEMORY_BUDGET_BYTES") / std::max(1LL, u.part_size));
    const long long conc = std::max(
        1LL, std::min({setting_int("UPLOAD_LARGE_FILE_CONCURRENCY"), static_cast<long long>(py::len(u.large)), mem_cap}));
    py::object pool = new_pool(conc, "kestrin-upload-large");
    py::cpp_function job = worker(up, "_large_one", [up, conc](py::args a) { large_one(up, a[0], conc); });
    py::list futs;
    for (py::handle item : u.large) futs.append(pool.attr("submit")(job, item));
    drain(pool, futs);
}

// ---------------------------------------------------------------------------
// upload_workspace
// ---------------------------------------------------------------------------

[[noreturn]] void team_pool_error(py::list paths) {
    std::string msg = "Team pool blobs not resolvable for: ";
    size_t n = py::len(paths);
    for (size_t i = 0; i < std::min<size_t>(5, n); ++i) {
        if (i) msg += ", ";
        msg += py::str(paths[i]).cast<std::string>();
    }
    if (n > 5) msg += "\xe2\x80\xa6";
    msg += ". Either this is not a team run (use a team-provisioned API key, or belong to exactly one organization) "
           "or the data was removed from the pool \xe2\x80\x94 re-contribute it or drop pool_datasets.";
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw py::error_already_set();
}

// The multipart policy of the manifest reply, read whatever "enabled" says.
struct MultipartPolicy {
    bool enabled = false;
    py::object threshold;
};

// Team-pool datasets become ordinary manifest entries.
void merge_team_pool_datasets(py::handle built, py::handle client) {
    py::object datasets = attr_or(built, "pool_datasets", py::none());
    if (!truthy(datasets)) return;
    py::object pool = import_module("kestrin.pool");
    for (py::handle ds : new_list(built.attr("pool_datasets"))) {
        py::dict kwargs;
        kwargs["api_key"] = client.attr("api_key");
        kwargs["api_url"] = client.attr("api_url");
        py::object entries = call_long(pool.attr("fetch_dataset_entries"), py::make_tuple(ds), kwargs);
        py::object n = attr("merge_pool_entries")(built, entries);
        log("info", "workspace: pulled %d file(s) from team pool dataset %r", n, ds);
    }
    py::setattr(built, "pool_datasets", py::list());
}

py::object post_built_manifest(py::handle job_id, py::handle built, py::handle client) {
    py::object payload = built.attr("to_manifest_dict")();
    return call_long(client.attr("post_manifest"), py::make_tuple(job_id, payload));
}

// The blobs the service asks for ("put_urls") and those it holds ("skip").
py::object read_requested_blobs(py::handle resp, Upload &u) {
    py::object put_urls = field_or(resp, "put_urls", py::dict());
    u.put_urls = expect_dict_or_none(put_urls);
    return own(PySet_New(field_or(resp, "skip", py::list()).ptr()));
}

// A blob only the team pool holds cannot be uploaded from here.
void refuse_team_pool_blobs(py::handle built, const Upload &u) {
    py::list pool_missing;
    for (py::handle f : built.attr("files")) {
        if (truthy(f.attr("from_pool")) && u.put_urls.contains(f.attr("sha256"))) pool_missing.append(f.attr("relpath"));
    }
    if (py::len(pool_missing) > 0) {
        pool_missing.attr("sort")();
        team_pool_error(pool_missing);
    }
}

MultipartPolicy read_multipart_policy(py::handle resp, Upload &u) {
    py::object mp = field_or(resp, "multipart", py::dict());
    py::object get = mp.attr("get");
    MultipartPolicy policy;
    py::object proto_v = get("upload_protocol");
    long long proto = truthy(proto_v) ? to_ll(own(PyNumber_Long(proto_v.ptr()))) : 1;
    policy.enabled = truthy(get("enabled")) && proto >= 2;
    py::object th = get("threshold_bytes");
    policy.threshold = truthy(th) ? own(PyNumber_Long(th.ptr())) : attr("MULTIPART_THRESHOLD_BYTES");
    py::object ps = get("part_size_bytes");
    py::object part_size = truthy(ps) ? own(PyNumber_Long(ps.ptr())) : attr("MULTIPART_PART_SIZE_BYTES");
    u.part_size = to_ll(part_size);
    u.checksum_parts = truthy(get("checksum_parts", false));
    u.presign_endpoint = get("presign_endpoint");
    for (const char *key : {"create_endpoint", "presign_parts_endpoint", "complete_endpoint", "abort_endpoint"}) {
        u.mp_endpoints[key] = get(key, "");
    }
    return policy;
}

// Each distinct blob once, from the first file that has it, when the service
// asks for it and does not hold it.
py::list plan_pending_blobs(py::handle unique, Upload &u, py::handle skip) {
    py::list pending;
    for (auto kv : py::reinterpret_borrow<py::dict>(unique)) {
        if (u.put_urls.contains(kv.first) && PySet_Contains(skip.ptr(), kv.first.ptr()) != 1) {
            pending.append(py::make_tuple(kv.first, kv.second));
        }
    }
    u.total = static_cast<long long>(py::len(pending));
    return pending;
}

void report_plan(py::handle on_plan, py::handle pending, py::handle unique, long long total) {
    if (on_plan.is_none()) return;
    guard_ordinary([&] {
        long long bytes = 0;
        for (py::handle item : pending) bytes += entry_size(item[py::int_(1)]);
        call_long(on_plan, py::make_tuple(py::int_(total), py::int_((long long)py::len(unique) - total), py::int_(bytes)));
    });
}

// Multipart policy off: every blob by one PUT to the manifest reply's URL.
void run_whole_file_path(const UploadPtr &up, py::handle pending, py::handle max_workers) {
    long long workers = std::min(std::max(to_ll(max_workers), 1LL), up->total);
    py::object pool = new_pool(workers, "kestrin-upload");
    py::cpp_function job = worker(up, "_legacy_one", [up](py::args a) { legacy_one(*up, a[0]); });
    py::list futs;
    for (py::handle item : pending) futs.append(pool.attr("submit")(job, item));
    drain(pool, futs);
}

// Multipart policy on: small files and large files in their tiers, side by
// side when both have files, each largest first.
void run_multipart_tiers(const UploadPtr &up, py::handle pending, py::handle threshold) {
    Upload &u = *up;
    const long long limit = to_ll(threshold);
    for (py::handle item : pending) {
        (entry_size(item[py::int_(1)]) <= limit ? u.small : u.large).append(item);
    }
    py::object by_size = py::cpp_function([](py::handle item) { return -entry_size(item[py::int_(1)]); });
    u.small.attr("sort")(py::arg("key") = by_size);
    u.large.attr("sort")(py::arg("key") = by_size);
    const bool has_small = py::len(u.small) > 0, has_large = py::len(u.large) > 0;
    if (has_small && has_large) {
        py::object pool = new_pool(2, "kestrin-upload-tier");
        py::list futs;
        futs.append(pool.attr("submit")(worker(up, "_run_small", [up](py::args) { run_small(up); })));
        futs.append(pool.attr("submit")(worker(up, "_run_large", [up](py::args) { run_large(up); })));
        drain(pool, futs);
    } else if (has_small) {
        run_small(up);
    } else {
        run_large(up);
    }
}

void upload_pending_blobs(const UploadPtr &up, py::handle pending, const MultipartPolicy &policy,
                          py::handle max_workers) {
    Upload &u = *up;
    u.cancel = import_module("concurrent.futures").attr("Future")();
    try {
        if (!policy.enabled) {
            run_whole_file_path(up, pending, max_workers);
        } else {
            run_multipart_tiers(up, pending, policy.threshold);
        }
    } catch (py::error_already_set &e) {
        // Ctrl-C: the worker threads stop at their next wait, leaving their
        // journals with every finished part; closing the pools ends the
        // requests still under way instead of waiting for them.
        if (!is_ordinary(e)) {
            guard_ordinary([&] { u.cancel.attr("set_result")(py::none()); });
            guard_ordinary([&] { u.client.attr("close")(); });
        }
        throw;
    }
}

py::object client_complete_uploads(py::handle client, py::handle job_id) {
    return call_long(client.attr("complete_uploads"), py::make_tuple(job_id));
}

py::object upload_workspace(py::object job_id, py::object built, py::object client, py::object on_file,
                            py::object on_plan, py::object max_workers_arg) {
    ActiveCall active;
    py::object max_workers = to_int_arg(max_workers_arg, "max_workers");
    require_exact(job_id, &PyUnicode_Type, "job_id");
    merge_team_pool_datasets(built, client);
    py::object resp = post_built_manifest(job_id, built, client);

    auto up = std::make_shared<Upload>();
    up->client = client;
    up->on_file = on_file;
    py::object skip = read_requested_blobs(resp, *up);
    refuse_team_pool_blobs(built, *up);
    MultipartPolicy policy = read_multipart_policy(resp, *up);
    py::object unique = built.attr("unique_blobs")();
    py::list pending = plan_pending_blobs(unique, *up, skip);
    report_plan(on_plan, pending, unique, up->total);
    if (up->total > 0) upload_pending_blobs(up, pending, policy, max_workers);
    return client_complete_uploads(client, job_id);
}

}  // namespace

void init_upload_workspace(py::module_ &m) {
    m.def("upload_workspace", &upload_workspace, py::arg("job_id"), py::arg("built"), py::arg("client"),
          py::kw_only(), py::arg("on_file") = py::none(), py::arg("on_plan") = py::none(), py::arg("max_workers") = 8,
          "Uploads the blobs of a built manifest for a job and returns the service's completion reply.");
}

}  // namespace kestrin::workspace
