// The manifest's files on their way to hashing.
#pragma once

#include "manifest/cachefile.hpp"
#include "manifest/state.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::workspace {

// One pending file: (local path, relpath, to), plus what the walk already
// knows about it (its status, taken following links, and str(local)).
struct PendingFile {
    py::object local, relpath, to;
    py::object key;  // str(local): the cache key
    bool have_stat = false;
    struct stat st;

    // Filled while resolving.
    py::object filename;   // os.fspath(local), as errors name it
    std::string fs;        // bytes for the system calls
    int err = 0;
    std::string key_json;  // the cache key as a JSON string literal
};

// The hash-cache file as read and parsed natively.
struct LoadedCache {
    std::string path;
    std::string text;
    CacheList list;  // views into text
    bool readable = false, parsed = false;
    void load(const std::string &file);
};

// Reads and parses a project's cache file on a thread of its own while the
// tree is walked; the hashing step takes it when it finds the file there.
class CachePrefetch {
  public:
    CachePrefetch() = default;
    CachePrefetch(const CachePrefetch &) = delete;
    CachePrefetch &operator=(const CachePrefetch &) = delete;
    ~CachePrefetch();
    // Starts reading when the module's own cache helpers are in place.
    void start(py::handle root);
    // Waits for the read; the result when it read `file`, else null.
    LoadedCache *take(const std::string &file);

  private:
    std::thread thread_;
    LoadedCache loaded_;
};

// _resolve_manifest_files on pending files; `fill` supplies them once the
// cache has been loaded.
py::list resolve_pending(const std::function<void(std::vector<PendingFile> &)> &fill, py::object root,
                         CachePrefetch *prefetch = nullptr);

}  // namespace kestrin::workspace
