// The unpacking of a directory artifact's archive into its target, and the
// small helpers it shares with the rest of the output download (defined in
// download.cpp).
//
// Every member is written as place.hpp describes: its directory reached from
// the target's handle one component at a time and proven still below the
// target, the member made new there and renamed onto its name. Entries that
// would land outside the target are refused before anything is written.
#pragma once

#include "transfer/place.hpp"
#include "transfer/transfer.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kestrin::workspace::outputs {

std::string text(py::handle v);
[[noreturn]] void raise_runtime(const std::string &msg);
// RuntimeError(msg) with `cause` as its __cause__ (and context).
[[noreturn]] void raise_runtime_from(const std::string &msg, py::handle cause);
std::string fs_name(py::handle path);
[[noreturn]] void raise_os(int err, py::handle path);
void check_cancel(py::handle cancel);  // raises when the call was cancelled
[[noreturn]] void unsafe_path(const std::string &raw);
// Writes every span in order, adding them to `hash` when there is one.
void write_all_spans(int fd, const std::vector<std::pair<const char *, size_t>> &spans, py::handle path,
                     digest::Sha256 *hash);

// Where the kernel names open descriptors, as the module says.
std::string fd_names();

// _extract_output_zip: the archive `zip_path` (a path or an open binary
// file) into the directory `target`, reached by its path.
void extract_output_zip(py::object zip_path, py::object target);
// _extract_output_zip as the module defined it: one rebound since is called
// instead of unpacking from the download's descriptor.
py::object *&original_extract();

// A directory artifact's archive, read through `part_fd` (the partial file
// whose digest was checked), into `target`, the entry of that name in the
// open directory `dirfd`, which lies below `outputs_root`. `part` and `raw`
// name the partial file and the artifact's destination in errors.
void unpack_part(const place::Root &outputs_root, int dirfd, int part_fd, py::handle part, py::handle target,
                 const std::string &raw);

}  // namespace kestrin::workspace::outputs
