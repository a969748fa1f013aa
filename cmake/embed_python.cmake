# Turns one Python file into a C++ header holding its text and its path under
# src/, so that a module carries the code it runs (and sends) as source while
# the code itself lives in a real .py file that can be read, linted and
# tested. The file is also installed inside the package (CMakeLists.txt), and
# the code is compiled under that installed path: tracebacks show its lines
# wherever the package was built, and tools that tell a program's code from
# its libraries' (coverage, kestrin's own monitor) see an installed library.
#   cmake -DIN=<file.py> -DREL=<path under src> -DOUT=<header> -DNAME=<identifier> -P embed_python.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")KPY\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter )KPY\"")
endif()
set(content "// Generated from src/${REL}; edit that file instead.
#pragma once
#include \"common/embedded.hpp\"

namespace kestrin::embedded {
inline constexpr EmbeddedPython ${NAME}{
    \"${REL}\",
    R\"KPY(${text})KPY\"};
}  // namespace kestrin::embedded
")
# Rewritten only when it changes, so that an unchanged file recompiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
