// Paths of the files of one directory, made without pathlib's parsing.
#pragma once

#include "manifest/state.hpp"

#include <memory>

namespace kestrin::workspace {

// Makes `parent / name` for plain names (no "/", not "." or ".."), given the
// text str(parent / name) already known. On the pathlib layouts of CPython
// 3.11 and 3.12 the child is filled in directly, the way pathlib fills in the
// paths it joins; the first use checks the result against `parent / name`
// on probe paths, and any difference (another layout) falls back to the
// ordinary join for good.
class ChildPaths {
  public:
    explicit ChildPaths(py::object parent);
    py::object child(py::handle name, py::handle text) const;
    // The helpers for the children of the child directory `name` (whose
    // text is `text`), made from this parent's parsed parts without running
    // Python code; null when children are not made directly.
    std::unique_ptr<ChildPaths> subdirectory(py::handle name, py::handle text) const;
    const py::object &path() const { return parent_; }
    // Children are filled in directly, which runs no Python code.
    bool direct() const { return direct_; }

  private:
    ChildPaths() = default;
    py::object parent_;
    py::object drv_, root_, parts_;  // the parent's parsed parts (layout dependent)
    bool direct_ = false;
};

}  // namespace kestrin::workspace
