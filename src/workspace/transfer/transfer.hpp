// The transfer half of kestrin.workspace: storage failure classification,
// the upload journal, WorkspaceClient (service calls, whole-file, part and
// multipart uploads, output downloads), upload_workspace and download_outputs.
//
// WorkspaceClient is an ordinary Python class whose method bodies are C++.
// Its namespace is built in one place (client.cpp, init_client); each file
// adds its group of members through one add_*_members call.
#pragma once

#include "manifest/state.hpp"

#include "common/digest.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace kestrin::workspace {

// Module init steps of the transfer half, in the order the module runs them.
void init_transfer_helpers(py::module_ &m);  // classifiers, back-off, checksums, journal
void init_client(py::module_ &m);            // WorkspaceClient
void init_upload_workspace(py::module_ &m);  // upload_workspace
void init_download_outputs(py::module_ &m);  // download_outputs, _extract_output_zip

// Member groups of WorkspaceClient, added in class order.
void add_client_members(py::dict &ns);     // __init__ .. _headers, post_manifest, complete_uploads
void add_whole_file_members(py::dict &ns); // upload_blob, upload_blob_single
void add_service_members(py::dict &ns);    // presign_blobs, multipart_create .. multipart_abort
void add_multipart_members(py::dict &ns);  // upload_blob_multipart, _multipart_attempt
void add_part_members(py::dict &ns);       // _put_part_bytes
// The output download's members (ack_outputs, get_outputs_manifest,
// download_artifact, download_artifact_to_file), in download.cpp.
void add_download_members(py::dict &ns);

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

// int(v) for any number; anything else is refused with the fixed type error.
py::object to_int_arg(py::handle v, const char *argname);
long long to_ll(py::handle v);

// callable(*args, **kwargs) through the exit-safe call helper: for calls that
// may run long (requests, waits, user callbacks).
py::object call_long(py::handle callable, py::tuple args, py::dict kwargs = py::dict());

// Cuts the query (which carries a presigned URL's signature) off every URL in
// the exception's text, in place, so the exception can be re-raised as it is.
void scrub_urls(py::handle exc);
// The same for a text.
std::string scrub_urls_text(const std::string &text);
// Keeps presigned queries out of the HTTP client's own request log (once per process).
void hide_presigned_queries_in_http_log();

// Percent-encodes a job id as one path segment ("." and ".." included).
std::string encode_segment(const std::string &raw);

// api_url + "/v1/jobs/" + the encoded job id + tail.
std::string job_url(py::handle self, py::handle job_id, const char *tail);

// api_url + endpoint for a path the service named in a reply: it must begin
// with exactly one "/" and the joined URL must keep api_url's origin, so the
// API key never travels anywhere else. RuntimeError otherwise.
std::string service_url(py::handle self, py::handle endpoint);

// The client's API pool / storage pool (its lazily created clients, looked
// up through the instance so a patched getter wins).
inline py::object api_client(py::handle self) { return self.attr("_api_http_client")(); }
inline py::object transfer_client(py::handle self) { return self.attr("_transfer_http_client")(); }

// `Expected dict, got <type>` unless `v` is a dict or None.
py::object expect_dict_or_none(py::object v);

// After a failed storage attempt (an ordinary error `e`, remembered in
// `last_exc` with the URL's query cut from its text): renews an expired URL
// through `remint` (the next attempt uses it at once), or waits the back-off
// when the failure is transient (or, with `retry_runtime_errors`, any
// RuntimeError) and an attempt remains. Returns true when another attempt
// follows, false when the caller must raise `e`. After Ctrl-C
// (`cancel` done) it raises KeyboardInterrupt instead.
bool after_failed_attempt(py::error_already_set &e, py::handle remint, py::object &url, long long attempt,
                          bool retry_runtime_errors, py::handle cancel, py::object &last_exc);

// A file opened read-only for reads without the GIL; closed on scope exit.
struct ReadOnlyFile {
    explicit ReadOnlyFile(const std::string &name);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;
    int fd;
    int open_errno;
};
// A read-only binary file object of `path`, refused (OSError) unless it is a
// regular file; `size` is its size as opened.
py::object open_regular_for_reading(py::handle path, long long &size);

// Reads `len` bytes at `off` (fewer at the end of the file) with the GIL
// released by the caller. On EINTR it takes the GIL briefly so a pending
// Ctrl-C is raised. Returns the bytes read, or -1 with `err` set.
long long read_at(int fd, void *buf, long long len, long long off, int &err);

// What fstat says of a file: a rename, a truncation or a write (even with the
// modification time set back, which moves ctime) changes one of these. Every
// transfer that reads or writes a file through one descriptor compares it
// with the file as it was opened or left.
struct FileIdentity {
    unsigned long long dev = 0, ino = 0;
    long long size = -1, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
};
FileIdentity identity_of(const struct stat &st);
// fstat of `fd` into `out`: 0 or an errno. Call with or without the GIL.
int identity_of(int fd, FileIdentity &out);


// Bytes of file data one upload holds in memory at once (part buffers and the
// blocks read for checksums), held to a capacity. Every holder of file bytes
// takes its share here first, so the budget bounds all of them together. The
// process-wide tally of what all budgets hold is `_upload_memory_stats()`.
class ByteBudget {
  public:
    explicit ByteBudget(long long capacity);
    ~ByteBudget();  // what is still held leaves the process tally
    ByteBudget(const ByteBudget &) = delete;
    ByteBudget &operator=(const ByteBudget &) = delete;
    enum class Got { yes, later, closed };
    // Takes `n` bytes once they fit (n is cut to the capacity), waiting at
    // most `wait_ms` (forever when negative). Call without the GIL.
    Got acquire(long long n, long long wait_ms = -1);
    void release(long long n);
    // Wakes every waiter; later acquisitions fail.
    void close();
    long long capacity() const { return cap_; }
    // Someone is waiting for bytes: a holder that could keep its share for
    // later should give it back now.
    bool contended();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    const long long cap_;
    long long held_ = 0;
    int waiters_ = 0;
    bool closed_ = false;
};
// A part's bytes while it is read, hashed and sent, in a mapping of its own
// (a Python object with the buffer protocol). Part buffers are made and freed
// on several threads: from malloc, a freed one stays resident in its thread's
// arena, where small allocations soon split it, so the process could hold
// several parts' worth beyond what the budget counts; an unmapped buffer is
// gone at once. Read-only to everyone else.
class PartBuffer {
  public:
    explicit PartBuffer(size_t n);  // throws MemoryError when it cannot be mapped
    ~PartBuffer();
    PartBuffer(const PartBuffer &) = delete;
    PartBuffer &operator=(const PartBuffer &) = delete;
    char *data() const { return p_; }
    size_t size() const { return n_; }

  private:
    size_t n_;
    char *p_;
};
py::object new_part_buffer(long long n);
// The bytes of a part buffer, or of a bytes object (what a caller of the part
// PUT may hand it); nullptr for anything else.
PartBuffer *as_part_buffer(py::handle o);
void register_part_buffer(py::module_ &m);

// ByteBudget::acquire for a thread that holds the GIL: waits with the GIL
// released and stays interruptible (Ctrl-C, the call's cancel future, exit).
// False when the budget was closed.
bool acquire_interruptibly(ByteBudget &budget, long long n);

// Adds `length` bytes at `offset` of the open file `fd` (fewer at its end) to
// `hash`, read at most 8 MiB at a time (1 MiB within a budget), each block
// taken from `budget` when one is given; call without the GIL. Returns 0, an errno, or ECANCELED when
// the budget was closed.
int hash_region(int fd, long long offset, long long length, digest::Sha256 &hash, ByteBudget *budget = nullptr);
// The same region's SHA-256 as base64, the checksum text storage takes.
int region_checksum(int fd, long long offset, long long length, ByteBudget *budget, std::string &b64);

// Wakes every thread blocked on `sock` (closing it would not): its reads end
// at once. The plain socket's own method, also under a TLS socket, which
// would otherwise drop its TLS state under the reader's feet.
void shut_down_socket(py::handle sock);
// Shuts down the socket of every busy connection of an HTTP client's pool.
// Closing the client alone would not end its requests under way: it closes
// their sockets under the blocked readers (which do not wake) and drops the
// connections from the pool, where the exit hook could no longer find them.
void cut_busy_connections(py::handle client);
// Marks a storage client as carrying a request of a call in progress, for
// the exit hook: at interpreter exit the busy connections of every such
// client are shut down, so a worker blocked in a stalled read or write ends
// at once instead of holding up the interpreter's join of its thread for the
// client's time-out.
class StorageInUse {
  public:
    explicit StorageInUse(py::handle client);
    ~StorageInUse();
    StorageInUse(const StorageInUse &) = delete;
    StorageInUse &operator=(const StorageInUse &) = delete;

  private:
    py::object key_;
};
void cut_storage_in_use();

// The MD5 (lower-case hex) of the bytes at `buf` as the last part PUT that
// succeeded on this thread sent them (computed there for the ETag check), or
// "" when that PUT sent another buffer or there was none. Reading it clears it.
std::string sent_part_md5(const char *buf, size_t len);

// A 400 whose body names a digest or checksum mismatch: storage refused bytes
// that do not match the digest they were sent with, so the local file is not
// what was hashed. Such a failure is never an expired URL.
bool is_digest_mismatch(py::handle exc);
// Raises RuntimeError "Local file {path} changed during upload", with the
// exception `context` (may be None) as its context.
[[noreturn]] void raise_changed_file(py::handle path, py::handle context);

// The interpreter is on its way out: the thread-pool exit hook has run, or
// finalisation has begun, or the upload exit handler has fired.
bool interpreter_exiting();
// _sha256_region_b64 as the module defined it (a rebound one is called instead).
py::object *&original_region_b64();

// Attempts of one storage PUT: UPLOAD_MAX_RETRIES, but at least one, so that
// a setting of 0 never turns an upload into a no-op reported as success.
long long upload_attempts();

// Cancellation after Ctrl-C. upload_workspace gives its worker threads one
// future that it completes when the calling thread is interrupted; every wait
// below those threads includes it and raises KeyboardInterrupt when it is
// done, so the workers stop at their next wait without aborting anything.
// The interpreter's exit ends them the same way, raising SystemExit instead
// (raise_cancelled), which ends a thread without a report.
class CancelScope {
  public:
    explicit CancelScope(py::handle cancel);
    ~CancelScope();
    CancelScope(const CancelScope &) = delete;
    CancelScope &operator=(const CancelScope &) = delete;

  private:
    PyObject *prev_;
};
py::object current_cancel();  // None outside a CancelScope
// Marks a call of the upload machinery in progress for the exit handler; the
// first one registers that handler. Also completes, at exit, the future that
// exit_future() returns (None before the first call).
struct ActiveCall {
    ActiveCall();
    ~ActiveCall();
    ActiveCall(const ActiveCall &) = delete;
    ActiveCall &operator=(const ActiveCall &) = delete;
};
py::object exit_future();
// True once `cancel` (None allowed) or the exit future is done.
bool cancelled(py::handle cancel);
[[noreturn]] void raise_cancelled();

// A ThreadPoolExecutor of max(1, workers) named threads.
py::object new_pool(long long workers, const char *prefix);

// Waits for every future of `futs` in completion order and shuts the pool
// down; the first failure is raised once all of them have ended (nothing is
// cancelled). An interrupt cancels what has not started and returns at once.
void drain(py::handle pool, py::list futs);

// Raises `exc` (an exception object) as the pending error.
[[noreturn]] void raise_object(py::handle exc);

}  // namespace kestrin::workspace
