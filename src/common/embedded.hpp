// Python that a module carries as source: the text of a .py file beside the
// C++ that runs it, embedded by the build (cmake/embed_python.cmake), and the
// file's path under src/. The build also installs the file as
// kestrin/_embedded/<path>, and the code is compiled under that installed
// path (embedded_filename in common.hpp).
#pragma once

namespace kestrin {

struct EmbeddedPython {
    const char *path;
    const char *source;
};

}  // namespace kestrin
