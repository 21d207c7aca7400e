// The runtime's own heap types (functions, coroutines, deadlines).
#pragma once

#include "errors.hpp"

namespace vrt {

namespace detail {
// The runtime's heap types, one per extension module (hidden visibility):
// `type_slot<Object>()` holds the type of `Object`, made by make_type.
template <class Object>
PyTypeObject*& type_slot() {
    static PyTypeObject* t = nullptr;
    return t;
}

template <class Object>
PyTypeObject* make_type(const char* name, unsigned flags, PyType_Slot* slots) {
    PyType_Spec spec = {name, static_cast<int>(sizeof(Object)), 0, flags, slots};
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
}

// tp_dealloc of a collected type whose tp_clear drops every reference.
template <inquiry Clear>
void gc_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Clear(self);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}
}  // namespace detail

}  // namespace vrt
