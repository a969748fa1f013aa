// The manifest's files on their way to hashing.
#pragma once

#include "manifest/state.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>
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

// _resolve_manifest_files on pending files; `fill` supplies them once the
// cache has been loaded.
py::list resolve_pending(const std::function<void(std::vector<PendingFile> &)> &fill, py::object root);

}  // namespace kestrin::workspace
