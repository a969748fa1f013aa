// Python that a module carries as source: the text of a .py file beside the
// C++ that runs it, embedded by the build (cmake/embed_python.cmake), and the
// file's path, under which it is compiled so that its tracebacks name it.
#pragma once

namespace kestrin {

struct EmbeddedPython {
    const char *filename;
    const char *source;
};

}  // namespace kestrin
