// Python semantics for objects: texts, comparisons, items, attributes,
// unpacking, calls and `with` blocks, through the interpreter's own
// protocols, so that errors carry Python's own types and texts.
#pragma once

#include "errors.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vrt {

inline nb::str str(nb::handle h) { return nb::steal<nb::str>(check(PyObject_Str(h.ptr()))); }
inline std::string str_utf8(nb::handle h) {
    nb::str s = str(h);
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw_current();
    return std::string(c, static_cast<size_t>(n));
}
inline nb::str repr(nb::handle h) { return nb::steal<nb::str>(check(PyObject_Repr(h.ptr()))); }
inline nb::str text(std::string_view s) {
    return nb::steal<nb::str>(check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}
// Concatenate texts (each given as a Python object, converted with str()).
// A separator between items is Python's own: `vrt::text(", ").attr("join"_n)(items)`.
inline nb::str join(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle p : parts) items.append(PyUnicode_Check(p.ptr()) ? nb::borrow(p) : nb::object(str(p)));
    return nb::steal<nb::str>(check(PyUnicode_Join(text("").ptr(), items.ptr())));
}
inline bool truthy(nb::handle h) { return check_int(PyObject_IsTrue(h.ptr())) == 1; }
inline bool eq(nb::handle a, nb::handle b) { return check_int(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1; }
inline bool contains(nb::handle container, nb::handle key) {
    return check_int(PySequence_Contains(container.ptr(), key.ptr())) == 1;
}
// Python's hasattr: only an AttributeError means "no" (nb::hasattr swallows
// every error).
inline bool hasattr(nb::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    return false;
}
// `obj[key]` and `obj[key] = value` through the object protocol (a dict
// subclass's own hooks included); a literal key is spelled "k"_n.
inline nb::object getitem(nb::handle obj, nb::handle key) {
    return nb::steal(check(PyObject_GetItem(obj.ptr(), key.ptr())));
}
inline void setitem(nb::handle obj, nb::handle key, nb::handle value) {
    check_int(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}

inline void delitem(nb::handle obj, nb::handle key) { check_int(PyObject_DelItem(obj.ptr(), key.ptr())); }

// The value of an integer-like object (`operator.index`), as C++ integer.
inline long long as_integer(nb::handle value) {
    nb::object i = nb::steal(check(PyNumber_Index(value.ptr())));
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw_current();
    return v;
}

inline bool is_str(nb::handle h) { return PyUnicode_Check(h.ptr()); }
// int, bool included (as isinstance(h, int)).
inline bool is_int(nb::handle h) { return PyLong_Check(h.ptr()); }
// `type(h).__name__`.
inline nb::object type_name(nb::handle h) {
    return nb::getattr(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())), "__name__"_n);
}

// A new dict of (key, value) pairs in the order given, keys spelled
// "k"_n: dicts keep insertion order, which is part of every wire
// format here. Keys added later go in with vrt::setitem.
inline nb::dict dict_of(std::initializer_list<std::pair<nb::handle, nb::handle>> items) {
    nb::dict d;
    for (auto& [k, v] : items) check_int(PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()));
    return d;
}

// Use `x` and call its close() whatever happens, as a `with` block would for
// a file or socket: the use's own failure is the one that goes on; after a
// successful use a failing close is the caller's error.
template <class Use>
nb::object closing(nb::object x, Use&& use) {
    nb::object result;
    try {
        result = use(x);
    } catch (...) {
        try {
            x.attr("close"_n)();
        } catch (nb::python_error&) {
        }
        throw;
    }
    x.attr("close"_n)();
    return result;
}

// `with lock: body()`, for a threading lock: body's result, when it has one.
template <class Body>
auto holding(nb::handle lock, Body&& body) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
        holding(lock, [&] {
            body();
            return nb::object();
        });
    } else {
        lock.attr("acquire"_n)();
        nb::object result;
        try {
            result = body();
        } catch (...) {
            lock.attr("release"_n)();
            throw;
        }
        lock.attr("release"_n)();
        return result;
    }
}

// `a, b, ... = value` for N names, with the interpreter's own unpacking errors.
template <size_t N>
std::array<nb::object, N> unpack(nb::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw_current();
    }
    nb::object iter = nb::steal(it);
    std::array<nb::object, N> items;
    for (size_t i = 0; i < N; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_current();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
            throw_current();
        }
        items[i] = nb::steal(item);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw_current();
    }
    if (PyErr_Occurred()) throw_current();
    return items;
}

// `fn(*args, **kwargs)`.
inline nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle()) {
    return nb::steal(check(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr())));
}

// `obj.name`, or an invalid object when `obj` has no such attribute.
inline nb::object find_attr(nb::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    return nb::object();
}

}  // namespace vrt
