// The module whose globals the running C++ code reads, and those globals.
#pragma once

#include "objects.hpp"

namespace vrt {

// The module whose globals the running C++ code reads. Every function of a
// module holds its module (as a Python function holds its globals) and makes
// it current while it runs, and so does every coroutine while it is stepped;
// a module imported anew has functions of its own, and the old ones keep
// reading the old module. Outside any call (while a module loads) it is the
// module most recently loaded by this extension.
namespace detail {
inline PyObject*& current_module() {
    static thread_local PyObject* m = nullptr;
    return m;
}
inline PyObject*& loaded_module() {
    static PyObject* m = nullptr;  // owned
    return m;
}
}  // namespace detail

inline nb::handle module() {
    PyObject* m = detail::current_module();
    return m ? m : detail::loaded_module();
}

// Makes `m` the current module until the end of the scope.
class module_scope {
public:
    explicit module_scope(PyObject* m) noexcept : saved_(detail::current_module()) { detail::current_module() = m; }
    ~module_scope() { detail::current_module() = saved_; }
    module_scope(const module_scope&) = delete;
    module_scope& operator=(const module_scope&) = delete;

private:
    PyObject* saved_;
};

inline nb::object module_name() { return nb::getattr(module(), "__name__"_n); }

// Look a module-level name up now, as Python code of this module would: the
// module's dict, then builtins. Callers and tests may have replaced it.
// `VRT_G("name")` for a name written in the code; `vrt::G(name)` for a name
// (a str) that the code computes.
inline nb::object G(nb::handle name) {
    PyObject* d = PyModule_GetDict(module().ptr());  // borrowed
    PyObject* v = PyDict_GetItemWithError(d, name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw_current();
    v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw_current();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw_current();
}
inline void set_global(const char* name, nb::handle value) { nb::setattr(module(), name, value); }

// A name of the module's own dict, or an invalid object when the module does
// not hold it (yet); builtins are not searched.
inline nb::object find_global(const char* name) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module().ptr()), text(name).ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw_current();
    return v ? nb::borrow(v) : nb::object();
}

}  // namespace vrt

#define VRT_G(s) ::vrt::G(::vrt::interned<s>())
