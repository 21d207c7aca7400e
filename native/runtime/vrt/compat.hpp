// What differs between the CPython releases the package is built for (3.10
// to 3.13), in one place: the rest of the runtime calls these and never tests
// PY_VERSION_HEX itself. Only public, documented API is used.
#pragma once

#include <nanobind/nanobind.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace vrt::detail {

// ---------------------------------------------------------------- the error being raised

// The current error as an exception instance (a new reference) with its
// traceback attached, and the error indicator cleared; null when none is set.
inline PyObject* fetch_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) return nullptr;
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) {
        PyException_SetTraceback(v, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(t);
    return v;
#endif
}

// Make `exc` (an exception instance, stolen) the current error again.
inline void restore_error(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

// ---------------------------------------------------------------- type members

// The member kinds of a PyMemberDef (named in Python.h from 3.12 on).
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int member_ssize = Py_T_PYSSIZET, member_bool = Py_T_BOOL, member_readonly = Py_READONLY;
#else
inline constexpr int member_ssize = T_PYSSIZET, member_bool = T_BOOL, member_readonly = READONLY;
#endif

}  // namespace vrt::detail
