// Module state and helpers shared by the files of kestrin.argdepot.
#pragma once

#include "common/common.hpp"
#include "common/shutdown.hpp"

#include <string>
#include <utility>

namespace kestrin::argdepot {

namespace py = pybind11;

// Objects kept for the life of the interpreter; never freed, so nothing is
// released after finalisation.
struct State {
    ModuleRef mod;
    py::object orig_estimate;   // estimate_arg_size as defined at import
    py::object orig_stream;     // _stream_bytes as defined at import
    py::object make_wrapper;    // factory of the restoring wrapper
    py::object too_large;       // private exception: directory over the bounds
};

State &state();

inline py::object attr(const char *name) { return state().mod.get(name); }

// A module setting as a C integer, clamped to the long long range.
long long setting_int(const char *name);

// Calls `fn(*args, **kwargs)` on a frame that may be parked at interpreter
// exit (the HTTP requests, pickling and waits may run long on a daemon
// thread). Raises the call's error.
py::object call(py::handle fn, py::handle args, py::handle kwargs = py::handle());

template <class... Args>
py::object call0(py::handle fn, Args &&...args) {
    py::tuple t = py::make_tuple(std::forward<Args>(args)...);
    return call(fn, t);
}

// Text of an error or value with every URL cut at its query, so presigned
// signatures never reach a log record or an error text.
py::str redacted(py::handle obj);
std::string cut_queries(const std::string &text);

// Logs through the module's current `logger`, message and arguments apart.
template <class... Args>
void log(const char *level, const char *msg, Args &&...args) {
    attr("logger").attr(level)(py::str(msg), std::forward<Args>(args)...);
}

// Truth value as the interpreter computes it.

// int(x) for a number, else the fixed type error naming `argname`.
py::object int_arg(py::handle obj, const char *argname);
// float(x) for a number, else the fixed type error naming `argname`.
double float_arg(py::handle obj, const char *argname);
// Exactly str or None, else TypeError "Expected str, got <type>".
void require_str_result(py::handle obj);

// Lower-case hex SHA-256 / MD5 of a memory range, hashed with the GIL released.
std::string sha256_hex_nogil(const char *data, size_t len);

// The service's authorisation header for this offloader.
py::dict auth_headers(py::handle self);

// Module init steps, in the order the module defines its names.
void init_settings(py::module_ &m);
void init_estimate(py::module_ &m);
void init_stream(py::module_ &m);
void init_offloader(py::module_ &m);
void init_multipart(py::module_ &m);
void init_fetch(py::module_ &m);
void init_remote_objects(py::module_ &m);
void init_files(py::module_ &m);

// Methods of DataOffloader defined in other files.
py::object upload_direct(py::object self, py::object serialized, py::object size, py::object timeout,
                         py::object progress);
py::object upload_legacy(py::object self, py::object serialized, py::object size, py::object timeout,
                         py::object progress);
py::object upload_multipart(py::object self, py::object serialized, py::object size, py::object timeout,
                            py::object progress);
void abort_multipart(py::object self, py::object data_key, py::object upload_id, py::object auth);

}  // namespace kestrin::argdepot
