// Imports: neighbours bound at load, packages found without importing them,
// builtins.
#pragma once

#include "objects.hpp"

#include <string>

namespace vrt {

inline nb::object import(const char* name) { return nb::steal(check(PyImport_ImportModule(name))); }

// `from pkg import name`: the attribute, else the submodule pkg.name.
inline nb::object from_import(const char* pkg, const char* name) {
    nb::object mod = import(pkg);
    PyObject* r = PyObject_GetAttrString(mod.ptr(), name);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    std::string full = std::string(pkg) + "." + name;
    PyObject* sub = PyImport_ImportModule(full.c_str());
    if (!sub) {
        if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, pkg);
        }
        throw_current();
    }
    return nb::steal(sub);
}

// Whether a module could be imported, found without importing it.
inline bool installed(const char* name) { return !import("importlib.util").attr("find_spec"_n)(name).is_none(); }

// Fail as `import name` would when the module is not installed, without
// importing it (for packages whose import has side effects, done at first use).
inline void require_installed(const char* name) {
    if (installed(name)) return;
    PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", name);
    nb::object err = nb::steal(detail::fetch_error());
    nb::setattr(err, "name"_n, text(name));
    raise_object(err);
}

inline nb::object builtin(const char* name) {
    PyObject* b = PyEval_GetBuiltins();  // borrowed
    PyObject* r = PyDict_GetItemString(b, name);
    if (!r) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw_current();
    }
    return nb::borrow(r);
}

}  // namespace vrt
