// DataOffloader: its construction and pickled state, the serialised upload
// cascade with its content-addressed cache, the lifetime of data keys, and
// the offload of a call's large arguments.
#include "argdepot.hpp"

#include "common/forwarder.hpp"
#include "common/pylock.hpp"

#include <algorithm>

namespace kestrin::argdepot {

namespace {

// A fresh threading.Lock. getstate leaves `_keys_lock` out of the pickled state and setstate makes
// a new one here, so every unpickled copy guards its own `_pending_keys`.
py::object new_lock() { return attr("threading").attr("Lock")(); }

void init(py::object self, py::object api_url, py::object api_key, py::object size_threshold,
          py::object progress_factory) {
    require_exact(api_url, &PyUnicode_Type, "api_url");
    require_exact(api_key, &PyUnicode_Type, "api_key");
    // When no threshold is given, the module-level `_DEFAULT_SIZE_THRESHOLD` is read at
    // construction time. A given value must pass `int_arg`, so a non-integer fails here rather
    // than at the first comparison in offload_large_args.
    py::object threshold =
        size_threshold.is_none() ? attr("_DEFAULT_SIZE_THRESHOLD") : int_arg(size_threshold, "size_threshold");
    self.attr("api_url") = api_url;
    self.attr("api_key") = api_key;
    self.attr("_size_threshold") = threshold;
    self.attr("_pending_keys") = py::list();
    self.attr("_keys_lock") = new_lock();
    self.attr("_upload_cache") = py::dict();
    self.attr("_progress_factory") = progress_factory;
}

py::dict getstate(py::object self) {
    // This is a shallow copy, so the pickled state still carries `_pending_keys` and
    // `_upload_cache`. Only the lock is removed from it.
    py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
    if (!state) throw py::error_already_set();
    // A state without `_keys_lock` raises KeyError. That error is cleared, so pickling still
    // succeeds.
    if (PyDict_DelItemString(state.ptr(), "_keys_lock") < 0) PyErr_Clear();
    return state;
}

void setstate(py::object self, py::object st) {
    // The update runs before the new lock is made, so any `_keys_lock` present in `st` is
    // overwritten and never shared with the object it came from.
    self.attr("__dict__").attr("update")(st);
    self.attr("_keys_lock") = new_lock();
}

// The digests of what this thread's uploads stored, by data key, while
// offload_large_args collects them: `_upload` is called through the
// instance and may be replaced, so the key it returns is matched against
// what the module's own upload stored under it.
thread_local PyObject *t_stored = nullptr;  // a dict, borrowed from the caller's frame

// This saves the thread's previous dict pointer and restores it on destruction. A nested scope,
// such as an `_upload` that itself offloads, leaves the outer collection intact. Copying is
// deleted so the restore happens exactly once.
class StoredScope {
  public:
    explicit StoredScope(py::dict &stored) : prev_(t_stored) { t_stored = stored.ptr(); }
    ~StoredScope() { t_stored = prev_; }
    StoredScope(const StoredScope &) = delete;
    StoredScope &operator=(const StoredScope &) = delete;

  private:
    PyObject *prev_;
};

void note_stored(py::handle key, const py::str &content_hash) {
    // Outside any scope this does nothing. A failed insert, such as an unhashable key, is cleared
    // so that the upload still returns its key.
    if (t_stored && PyDict_SetItem(t_stored, key.ptr(), content_hash.ptr()) < 0) PyErr_Clear();
}

// Calls a guarded caller callback; ordinary errors are swallowed.
void quietly(const std::function<void()> &fn) { guard_ordinary(fn); }

py::object upload(py::object self, py::object arg, py::object label) {
    require_exact(label, &PyUnicode_Type, "label");
    py::object serialized;
    try {
        py::object cloudpickle = import_module("cloudpickle");
        serialized = call0(cloudpickle.attr("dumps"), arg);
        if (!PyBytes_Check(serialized.ptr())) throw py::type_error("cloudpickle.dumps gave no bytes");
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log("warning", "Cannot serialise arg for offload: %s", redacted(e.value()));
        return py::none();
    }
    // The SHA-256 of the pickled bytes is the cache key. Two arguments that pickle to identical
    // bytes therefore share one data key and one upload.
    std::string digest = sha256_hex_nogil(PyBytes_AS_STRING(serialized.ptr()), PyBytes_GET_SIZE(serialized.ptr()));
    py::str content_hash(digest);
    py::object cache = self.attr("_upload_cache");
    py::object cached_key = cache.attr("get")(content_hash);
    if (!cached_key.is_none()) {
        log("debug", "Upload cache hit hash=%s \xe2\x86\x92 key=%s", py::str(digest.substr(0, 12)), cached_key);
        // A cache hit is recorded too, so offload_large_args can still attach a digest to a key it
        // did not upload this time.
        note_stored(cached_key, content_hash);
        return cached_key;
    }
    Py_ssize_t size = PyBytes_GET_SIZE(serialized.ptr());
    py::int_ py_size(size);
    // The timeout allows at least 300 seconds, or one second per 256 KiB. A 100 MiB payload
    // (104857600 / 262144) gets 400 seconds, while a 10 MiB one gets 40, which rises to 300.
    py::float_ upload_timeout(std::max(300.0, static_cast<double>(size) / 262144.0));

    py::object progress = py::none();
    py::object data_key = py::none();
    try {
        import_module("httpx");
        py::object factory = self.attr("_progress_factory");
        if (!factory.is_none()) {
            py::object threshold = self.attr("UPLOAD_PROGRESS_THRESHOLD");
            // A progress object is made only at or above `UPLOAD_PROGRESS_THRESHOLD` (5242880
            // bytes by default). If the factory fails, progress stays None and the upload goes
            // ahead without it.
            if (py_size >= threshold) {
                quietly([&] { progress = call0(factory, label, py_size); });
            }
        }
        // Each path is looked up on the instance, so a replaced or subclassed method is the one
        // called. All paths receive the same bytes, size, timeout and progress object.
        auto transport = [&](const char *name) {
            data_key = call0(self.attr(name), serialized, py_size, upload_timeout, progress);
        };
        try {
            // The multipart path is tried only above `_DATA_MULTIPART_THRESHOLD`. Its None
            // (service declined, or failure after an abort) leads on to the direct PUT and then to
            // the legacy path.
            if (py_size > attr("_DATA_MULTIPART_THRESHOLD")) transport("_upload_multipart_to_r2");
            // An empty key stores nothing: the next path is tried.
            if (!truthy(data_key)) transport("_upload_direct_to_r2");
            if (!truthy(data_key)) transport("_upload_legacy");
        } catch (...) {
            // Any exception closes the progress object before propagating. Ordinary errors then
            // reach the outer handler below and become None.
            if (!progress.is_none()) quietly([&] { call(progress.attr("close"), py::tuple()); });
            throw;
        }
        if (!progress.is_none()) quietly([&] { call(progress.attr("close"), py::tuple()); });
        // When no path returned a key, nothing is cached or queued for deletion.
        if (!truthy(data_key)) return py::none();
        note_stored(data_key, content_hash);
        cache[content_hash] = data_key;
        {
            // The key is appended under the lock because flush_keys rebuilds `_pending_keys` under
            // the same lock; otherwise a key appended mid-rebuild could be lost.
            PyLockGuard hold(self.attr("_keys_lock"));
            self.attr("_pending_keys").attr("append")(data_key);
        }
        return data_key;
    } catch (py::error_already_set &e) {
        // An ordinary failure logs a warning and yields None, and the caller then leaves the
        // argument inline in the call.
        if (!is_ordinary(e)) throw;
        log("warning", "Data upload error: %s", redacted(e.value()));
        return py::none();
    }
}

// Drops every cache entry that maps to one of `keys`; an entry that another
// thread has meanwhile pointed at a fresh key stays.
void forget_cached(py::object self, py::handle keys) {
    py::object cache = self.attr("_upload_cache");
    // The loop walks a snapshot list of the items, so deleting entries while looping is allowed.
    // An unhashable value makes PySet_Contains fail; the error is cleared and that entry is
    // skipped.
    for (py::handle item : py::list(cache.attr("items")())) {
        auto kv = unpack_exact(item, 2);
        int hit = PySet_Contains(keys.ptr(), kv[1].ptr());
        if (hit < 0) {
            PyErr_Clear();
            continue;
        }
        if (!hit) continue;
        // For a real dict, the entry is deleted only if it still maps to the very object seen in
        // the snapshot. For any other mapping, `now` stays null and the entry is popped without
        // that check.
        PyObject *now = PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), kv[0].ptr()) : nullptr;
        if (PyErr_Occurred()) throw py::error_already_set();
        if (now == kv[1].ptr()) {
            if (PyDict_DelItem(cache.ptr(), kv[0].ptr()) < 0) PyErr_Clear();
        } else if (!PyDict_Check(cache.ptr())) {
            cache.attr("pop")(kv[0], py::none());
        }
    }
}

void flush_keys(py::object self, py::object keys) {
    require_exact(keys, &PyList_Type, "keys");
    py::list list = keys;
    if (list.empty()) return;
    py::object httpx;
    try {
        // Without httpx nothing can be deleted, so the call returns early and the keys stay
        // pending for a later flush.
        httpx = import_module("httpx");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return;
        throw;
    }
    py::object flushed = py::reinterpret_steal<py::object>(PySet_New(list.ptr()));
    if (!flushed) throw py::error_already_set();
    // A key being deleted must never answer an upload of the same content,
    // not even one made while the deletes are on their way: its entries
    // leave the cache before the first delete is sent.
    forget_cached(self, flushed);
    std::string base = py::str(self.attr("api_url")).cast<std::string>();
    for (py::handle key : list) {
        // Each delete is guarded on its own, so one failing request, including a timeout after 10
        // seconds, does not stop the remaining keys.
        quietly([&] {
            py::dict kw;
            kw["headers"] = auth_headers(self);
            kw["timeout"] = 10.0;
            call(httpx.attr("delete"), py::make_tuple(py::str(base + "/v1/data/") + py::str(key)), kw);
        });
    }
    {
        PyLockGuard hold(self.attr("_keys_lock"));
        py::list remaining;
        py::object seen = py::reinterpret_steal<py::object>(PySet_New(nullptr));
        // `_pending_keys` is rebuilt without the flushed keys and without repeats, keeping
        // first-seen order. Pending [a, b, a, c] with {b} flushed becomes [a, c]. A flushed key
        // leaves the list whatever its delete returned.
        for (py::handle k : py::list(self.attr("_pending_keys"))) {
            if (PySet_Contains(flushed.ptr(), k.ptr()) == 1 || PySet_Contains(seen.ptr(), k.ptr()) == 1) continue;
            // A failed membership test returns -1 and leaves an error set. That error is raised
            // here.
            if (PyErr_Occurred()) throw py::error_already_set();
            PySet_Add(seen.ptr(), k.ptr());
            remaining.append(k);
        }
        self.attr("_pending_keys") = remaining;
    }
    log("debug", "Flushed %d data key(s)", py::int_(list.size()));
}

void flush_all(py::object self) {
    py::list keys;
    {
        // The keys are copied under the lock, but flush_keys runs outside it. flush_keys takes
        // `_keys_lock` itself, and a threading.Lock is not reentrant.
        PyLockGuard hold(self.attr("_keys_lock"));
        keys = py::list(self.attr("_pending_keys"));
    }
    if (!keys.empty()) {
        log("info", "Flushing %d remaining data key(s)\xe2\x80\xa6", py::int_(keys.size()));
        self.attr("flush_keys")(keys);
    }
    // The whole cache is emptied even when no keys were pending.
    self.attr("_upload_cache").attr("clear")();
}

// The SHA-256 under which `key` sits in the upload cache, or None.
py::object digest_of(py::object self, py::handle key) {
    // This is a linear reverse lookup that returns the first hash whose cached key equals `key`.
    // It is used when the thread-local record holds none, for example when a replaced `_upload`
    // returned a key cached earlier.
    for (py::handle item : py::list(self.attr("_upload_cache").attr("items")())) {
        auto kv = unpack_exact(item, 2);
        if (kv[1].equal(key)) return kv[0];
    }
    return py::none();
}

py::object estimate_of(py::handle arg) {
    // The function is read from the module on each call, so a replaced `estimate_arg_size` is
    // used. An ordinary failure counts as size 0, which keeps the argument inline unless the
    // threshold is zero or below.
    py::object fn = attr("estimate_arg_size");
    try {
        return call0(fn, arg);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::int_(0);
    }
}

py::tuple offload_large_args(py::object self, py::object func, py::object args, py::object kwargs) {
    require_exact(args, &PyTuple_Type, "args");
    require_exact(kwargs, &PyDict_Type, "kwargs");
    py::dict arg_refs, kwarg_refs, digests;
    py::list data_keys;
    py::list modified_args = py::reinterpret_steal<py::list>(PySequence_List(args.ptr()));
    py::dict modified_kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));

    // Stores one argument; true when it left the call.
    auto store = [&](py::handle value, py::str label) -> py::object {
        py::object estimate = estimate_of(value);
        // Estimate and threshold are compared as Python objects, so an argument whose estimate
        // equals the threshold is offloaded.
        if (estimate < self.attr("_size_threshold")) return py::none();
        py::dict kw;
        kw["label"] = label;
        py::dict stored;
        py::object key;
        {
            // The scope covers only this `_upload` call, so `stored` receives just the keys
            // recorded while this one argument was being uploaded.
            StoredScope scope(stored);
            key = call(self.attr("_upload"), py::make_tuple(value), kw);
        }
        if (!truthy(key)) return py::none();
        // A key the module's own upload stored is checked where the call
        // runs; one from elsewhere (a replaced `_upload`) is restored as
        // fetched.
        py::object digest = py::none();
        guard_ordinary([&] { digest = stored.attr("get")(key); });  // an unhashable key has none
        if (digest.is_none()) digest = digest_of(self, key);
        if (!digest.is_none()) guard_ordinary([&] { digests[key] = digest; });
        data_keys.append(key);
        return key;
    };

    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object key = store(PyTuple_GET_ITEM(args.ptr(), i), py::str("Uploading arg #" + std::to_string(i)));
        if (key.is_none()) continue;
        arg_refs[py::int_(i)] = key;
        modified_args[i] = py::none();
    }
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(kwargs.attr("items")().ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        auto kv = unpack_exact(item, 2);
        py::object key = store(kv[1], py::str("Uploading kwarg '") + py::str(kv[0]) + py::str("'"));
        if (key.is_none()) continue;
        kwarg_refs[kv[0]] = key;
        modified_kwargs[kv[0]] = py::none();
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    // When nothing was offloaded, the original func, args and kwargs come back untouched, with an
    // empty key list.
    if (data_keys.empty()) return py::make_tuple(func, args, kwargs, py::list());
    log("info", "Offloaded %d arg(s) to backend data store", py::int_(data_keys.size()));
    // The wrapper gets copies of the ref dicts. Offloaded positions in the returned args and
    // kwargs hold None, and `data_keys` is what a later flush_keys deletes.
    py::object wrapper = state().make_wrapper(func, py::dict(arg_refs), py::dict(kwarg_refs),
                                              self.attr("api_url"), digests);
    return py::make_tuple(wrapper, py::tuple(modified_args), modified_kwargs, data_keys);
}

template <class Fn, class... Extra>
void method(py::dict &ns, const char *name, Fn &&fn, const Extra &...extra) {
    // The bound function takes `self` first and is wrapped as an instance method, so it binds like
    // a method defined in Python.
    ns[name] = instance_method(py::cpp_function(std::forward<Fn>(fn), py::name(name), py::arg("self"), extra...));
}

}  // namespace

void init_offloader(py::module_ &m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "Keeps large call arguments out of the pickled call.\n\n"
        "``offload_large_args`` stores every argument whose estimated size reaches\n"
        "the threshold in the service's data store and returns a wrapper that\n"
        "restores them where the call runs; ``flush_keys`` and ``flush_all`` delete\n"
        "stored arguments once they are no longer needed.");
    // This is a class attribute, so an instance or subclass may override it; `_upload` reads it
    // through `self`.
    ns["UPLOAD_PROGRESS_THRESHOLD"] = py::int_(5242880);
    // The forwarder gives `__init__` a Python signature whose size_threshold and progress_factory
    // default to None before reaching the four-argument C++ init.
    ns["__init__"] = forwarding_function(
        m, "DataOffloader.__init__", "self, api_url, api_key, size_threshold=None, progress_factory=None",
        "self, api_url, api_key, size_threshold, progress_factory", py::cpp_function(&init, py::name("_init")));
    method(ns, "__getstate__", &getstate);
    ns["__setstate__"] = forwarding_function(m, "DataOffloader.__setstate__", "self, state", "self, state",
                                             py::cpp_function(&setstate, py::name("_setstate")));
    method(ns, "offload_large_args", &offload_large_args, py::arg("func"), py::arg("args"), py::arg("kwargs"));
    method(ns, "_upload", &upload, py::arg("arg"), py::arg("label") = py::str("Uploading data"));
    method(ns, "_upload_direct_to_r2", &upload_direct, py::arg("serialized"), py::arg("size"),
           py::arg("upload_timeout"), py::arg("progress"));
    method(ns, "_upload_multipart_to_r2", &upload_multipart, py::arg("serialized"), py::arg("size"),
           py::arg("upload_timeout"), py::arg("progress"));
    method(ns, "_abort_multipart", &abort_multipart, py::arg("data_key"), py::arg("upload_id"), py::arg("auth"));
    method(ns, "_upload_legacy", &upload_legacy, py::arg("serialized"), py::arg("size"), py::arg("upload_timeout"),
           py::arg("progress"));
    method(ns, "flush_keys", &flush_keys, py::arg("keys"));
    method(ns, "flush_all", &flush_all);
    // All methods live in the namespace dict, so any of them can be replaced on the resulting
    // class. The upload cascade and abort calls go through the instance for that reason.
    m.attr("DataOffloader") = make_plain_class(m, "DataOffloader", ns);
}

}  // namespace kestrin::argdepot
