// Module entry point whose import errors reach the importer unchanged.
//
// PYBIND11_MODULE turns every Python error raised during module execution
// into ImportError("initialization failed"). Modules whose import must fail
// with the very error of a bad setting (for example the ValueError of int()
// on an environment variable) use KESTRIN_MODULE instead: same multi-phase
// initialisation, but a Python error raised by the body propagates as is.
#pragma once

#include <pybind11/pybind11.h>

#define KESTRIN_MODULE(name, variable, ...)                                                       \
    PYBIND11_MODULE_PYINIT(name, ##__VA_ARGS__)                                                   \
    static void PYBIND11_CONCAT(kestrin_init_, name)(::pybind11::module_ &);                      \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                    \
        try {                                                                                     \
            pybind11::detail::ensure_internals();                                                 \
            auto m = pybind11::reinterpret_borrow<::pybind11::module_>(pm);                       \
            if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {          \
                PYBIND11_CONCAT(kestrin_init_, name)(m);                                          \
                pybind11::detail::cache_completed_module(m);                                      \
            }                                                                                     \
            return 0;                                                                             \
        } catch (pybind11::error_already_set & e) {                                               \
            e.restore();                                                                          \
        } catch (const std::exception &e) {                                                       \
            ::pybind11::set_error(PyExc_ImportError, e.what());                                   \
        }                                                                                         \
        return -1;                                                                                \
    }                                                                                             \
    void PYBIND11_CONCAT(kestrin_init_, name)(::pybind11::module_ & variable)
