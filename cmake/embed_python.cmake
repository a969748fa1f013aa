# Turns one Python file into a C++ header holding its text and its path, so
# that a module carries the code it runs (and sends) as source while the code
# itself lives in a real .py file that can be read, linted and tested, and
# whose tracebacks name that file.
#   cmake -DIN=<file.py> -DOUT=<header> -DNAME=<identifier> -P embed_python.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")KPY\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter )KPY\"")
endif()
set(content "// Generated from ${IN}; edit that file instead.
#pragma once
#include \"common/embedded.hpp\"

namespace kestrin::embedded {
inline constexpr EmbeddedPython ${NAME}{
    \"${IN}\",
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
