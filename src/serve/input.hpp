// The session input file: opening it safely, taking its completed lines and
// turning each line into a record.
#pragma once

#include "state.hpp"

namespace kestrin::serve {

// open(path, mode) through the interpreter's open, with an opener that
// refuses a symbolic link at `path`.
py::object open_input(py::handle path, const char *mode);

// The opener itself: opener(path, flags) -> file descriptor.
int open_nofollow(py::object path, int flags);

// `_read_new_lines(fh)`: the lines completed since the last call. With
// `cr_final`, a "\r" that is the last byte written ends its line at once
// (the writer was seen to stop after it).
py::list read_new_lines(py::handle fh, bool cr_final = false);

// `_parse_input(line)`: the record of one line, or None; `line` is checked.
py::object parse_input(py::object line);

}  // namespace kestrin::serve
