// The one place where a daemon thread ended at interpreter exit stops being
// unwound (see shutdown.hpp for why it must be stopped at all).
//
// Every module is linked with `--wrap=__gxx_personality_v0` and
// `--wrap=__gcc_personality_v0`, so each C++ frame of ours that has something
// to clean up names one of the two functions below as its personality
// routine. (The second one matters: with link-time optimisation, GCC gives a
// function whose cleanups only appeared after inlining, such as the
// destructor of a py::object temporary, the C personality instead of the C++
// one; that routine runs cleanups during a forced unwind like any other.) The unwinder asks a frame's personality before it
// runs that frame's destructors or catch blocks; during the forced unwind
// that ends a thread at interpreter exit, the first frame of ours reached
// (the innermost one, whatever call into Python it was making) parks the
// thread right there, so no frame of ours is ever unwound and no destructor
// releases a Python object. Ordinary exceptions and forced unwinds outside
// finalisation go to the C++ runtime's own routine unchanged.
#include <Python.h>
#include <unwind.h>

#include "common/shutdown.hpp"

extern "C" {

_Unwind_Reason_Code __real___gcc_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                struct _Unwind_Exception *exception, struct _Unwind_Context *context);
_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                struct _Unwind_Exception *exception, struct _Unwind_Context *context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, struct _Unwind_Exception *exception,
    struct _Unwind_Context *context) {
    if ((actions & _UA_FORCE_UNWIND) && kestrin::interpreter_finalizing()) kestrin::park_thread_forever();
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gcc_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, struct _Unwind_Exception *exception,
    struct _Unwind_Context *context) {
    if ((actions & _UA_FORCE_UNWIND) && kestrin::interpreter_finalizing()) kestrin::park_thread_forever();
    return __real___gcc_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
