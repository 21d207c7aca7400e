// Python errors in C++: a failed C API call raised as the very exception
// object it set, `raise` in its forms, and the errors every guard lets pass.
#pragma once

#include "compat.hpp"
#include "names.hpp"

namespace vrt {

// Raise the current Python error (set by a failed C API call) as a C++
// exception that carries the very same exception object.
[[noreturn]] inline void throw_current() { throw nb::python_error(); }

namespace detail {
// `value` (stolen) as the result a StopIteration carries: null, with it set.
inline PyObject* stop_iteration(PyObject* value) {
    // Built explicitly so that a tuple result is not unpacked into args.
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!e) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
    return nullptr;
}

// A step's outcome (`out` owned) as send() and throw() return it: the value
// yielded, or null with StopIteration(result) or the step's error set.
inline PyObject* sent(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return stop_iteration(out);
    return nullptr;
}

// The same as __next__ returns it: a None result ends it with no error set.
inline PyObject* next_of(PySendResult r, PyObject* out) {
    if (r == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;
    }
    return sent(r, out);
}
}  // namespace detail

inline PyObject* check(PyObject* p) {
    if (!p) throw_current();
    return p;
}

inline int check_int(int v) {
    if (v < 0 && PyErr_Occurred()) throw_current();
    return v;
}

// Raise `exc` (a class or an instance) as a Python error.
[[noreturn]] inline void raise_object(nb::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    else
        PyErr_SetNone(exc.ptr());
    throw_current();
}

// Build `cls(args...)` and raise it.
template <class... A>
[[noreturn]] void raise(nb::handle cls, A&&... args) {
    nb::object e = cls(std::forward<A>(args)...);
    raise_object(e);
}

// Raise `error` where Python's `raise error` inside an `except` block would:
// the error being replaced, `original`, stays reachable as its context.
[[noreturn]] inline void raise_in_place_of(nb::handle original, nb::handle error) {
    nb::setattr(error, "__context__"_n, original);
    raise_object(error);
}

// An "ordinary" error is one derived from Exception. CancelledError,
// KeyboardInterrupt, SystemExit and GeneratorExit are not, and every guard
// in the package lets them through.
inline bool ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

}  // namespace vrt
