// The interpreter's own frame layout (internal/pycore_frame.h), which the
// 3.11 frame hook and the cut of the caller's frames read. Only the header's
// declarations are taken: the core build flag it asks for is set around it
// and nowhere else.
#pragma once
#include "overflow.hpp"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define KESTRIN_INTERP_FRAMES 1
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE
#define KESTRIN_UNDEF_BUILD_CORE
#endif
#include <internal/pycore_frame.h>
#ifdef KESTRIN_UNDEF_BUILD_CORE
#undef Py_BUILD_CORE
#undef KESTRIN_UNDEF_BUILD_CORE
#endif
#endif
