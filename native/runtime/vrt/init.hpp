// Module definition: VRT_MODULE and what it runs first.
#pragma once

#include "coroutine.hpp"
#include "fast_paths.hpp"
#include "function.hpp"
#include "module.hpp"

namespace vrt {

// Run first by VRT_MODULE: the runtime's types for this module, and the
// module as the one being loaded (kept while a newer one loads: functions
// made now hold it anyway).
inline void init(nb::module_& m) {
    nb::set_leak_warnings(false);
    (void)fast_paths();  // the switch is read as the module loads
    Py_XSETREF(detail::loaded_module(), Py_NewRef(m.ptr()));
    detail::init_coroutines();
    if (!detail::type_slot<detail::fn_object>()) detail::type_slot<detail::fn_object>() = detail::make_fn_type();
}

}  // namespace vrt

// VRT_MODULE(name, m) { ... } defines an extension module like NB_MODULE and
// runs vrt::init(m) first. Unlike NB_MODULE, an error raised while the module
// loads (a failed import of a neighbour, say) reaches the importer as that
// very error, not wrapped in an ImportError of nanobind's: callers tell a
// missing optional dependency by its ModuleNotFoundError. NB_MODULE cannot
// serve, since it makes every such error the cause of an ImportError of its
// own, so this is nanobind 3.1's NB_MODULE_IMPL2 (nb_defs.h) without that.
//
// Moving to another nanobind release, check against its nb_defs.h:
// - NB_MODULE_IMPL2: the steps of its exec function and PyInit (the
//   internals set by nb_module_init, init_singletons, nb_backend_init,
//   module_new and its arguments, NB_ABI_MINOR_TAG), copied here as they are;
// - what the runtime takes from nanobind's detail namespace: arg_traits,
//   arg_v_t and cast_flags::accepts_none (allow_none), and the exception
//   types that set_call_error maps as nanobind's own dispatch does;
// then the pin in pyproject.toml and scripts/setup, and the version test below.
#if NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1
#define VRT_MODULE(name, variable)                                                                              \
    static void vrt_##name##_body(::nanobind::module_&);                                                        \
    static int vrt_##name##_exec(PyObject* m) {                                                                 \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                              \
        if (!::nanobind::detail::internals) return -1;                                                          \
        try {                                                                                                   \
            auto mod = ::nanobind::borrow<::nanobind::module_>(m);                                              \
            ::vrt::init(mod);                                                                                   \
            ::vrt::module_scope scope_(m);                                                                      \
            vrt_##name##_body(mod);                                                                             \
            return 0;                                                                                           \
        } catch (::nanobind::python_error & e) {                                                                \
            e.restore();                                                                                        \
        } catch (const std::exception& e) {                                                                     \
            PyErr_SetString(PyExc_ImportError, e.what());                                                       \
        }                                                                                                       \
        return -1;                                                                                              \
    }                                                                                                           \
    static PyObject* vrt_##name##_def = nullptr;                                                                \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                                        \
    extern "C" PyObject* PyInit_##name(void) {                                                                  \
        ::nanobind::detail::init_singletons();                                                                  \
        if (!::nanobind::detail::nb_backend_init(#name)) return nullptr;                                        \
        if (!vrt_##name##_def)                                                                                  \
            vrt_##name##_def = NB_CALL(module_new)(#name, nullptr, (void*)vrt_##name##_exec, NB_ABI_MINOR_TAG); \
        return vrt_##name##_def;                                                                                \
    }                                                                                                           \
    void vrt_##name##_body([[maybe_unused]] ::nanobind::module_& variable)
#else
#error \
    "VRT_MODULE follows the module definition of nanobind 3.1 (pinned in pyproject.toml); check it against this release"
#endif
