// Files this system writes for itself (caches, journals) in directories that
// other processes of the same user can also reach. A file of our own is only
// ever created new and exclusively, then renamed onto its name: whatever
// stood there (a link to some other file, a FIFO, another writer's file) is
// replaced, never opened for writing or followed. Reading one never follows
// a link and never waits on a FIFO.
//
// No function here needs the interpreter: call them with the GIL released.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrin::own_file {

// The file one write created, as fstat names it.
struct Made {
    dev_t dev = 0;
    ino_t ino = 0;
    bool valid() const { return ino != 0; }
};

// Writes `data` into a new file created exclusively beside `path` and
// renames it onto `path`. Returns 0, or an errno with nothing left behind.
// `made`, when given, names the file now at `path` (left invalid on failure).
int replace_with(const std::string &path, const std::string &data, Made *made = nullptr);

// Appends `data` to `path` only while it is still the file `made` names: a
// regular file of one link, opened without following a link or waiting for
// a FIFO's reader. Returns 0, or an errno (ESTALE when another file stands
// at `path`), having written nothing.
int append_to(const std::string &path, const std::string &data, const Made &made);

// The whole of `path` when it is a regular file of one link, opened without
// following a link or waiting for a FIFO's writer; false otherwise.
bool read_single_link(const std::string &path, std::string &out);

}  // namespace kestrin::own_file
