// Spellings the module files are moving off (each has one form now); this
// header goes once no module uses them.
#pragma once

#include "function.hpp"
#include "json.hpp"

#include <cstring>

namespace vrt {

// Forwards older call spellings to nanobind and to the runtime's own helpers. The string-key forms
// first turn a C string into an interned Python string through name, then call the overload that
// takes a handle.
inline bool isinstance(nb::handle obj, nb::handle cls) { return nb::isinstance(obj, cls); }
inline nb::object getattr(nb::handle obj, const char* name) { return nb::getattr(obj, name); }
inline nb::object getattr(nb::handle obj, nb::handle name) { return nb::getattr(obj, name); }
inline void setattr(nb::handle obj, const char* name, nb::handle value) { nb::setattr(obj, name, value); }

// Returns a borrowed handle: the slot owns the string until another key takes its place. Slots are
// picked by address, so keys 2048 bytes apart share one (0x1000 and 0x1800 both give 0).
inline nb::handle name(const char* s) {
    struct slot {
        const char* key;
        PyObject* text;
    };
    static slot slots[256] = {};
    slot& e = slots[(reinterpret_cast<uintptr_t>(s) >> 3) & 255];
    // The text is compared as well as the pointer, since a buffer may hold other text by now.
    if (e.key == s && std::strcmp(PyUnicode_AsUTF8(e.text), s) == 0) return e.text;
    PyObject* t = check(PyUnicode_InternFromString(s));
    Py_XSETREF(e.text, t);
    e.key = s;
    return t;
}
inline nb::object getitem(nb::handle obj, const char* key) { return getitem(obj, name(key)); }
inline void setitem(nb::handle obj, const char* key, nb::handle value) { setitem(obj, name(key), value); }
inline nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::object>> items) {
    nb::dict d;
    for (auto& [k, v] : items) d[k] = v;
    return d;
}
inline nb::object G(const char* name) { return G(text(name)); }
inline nb::object json_dumps_of(nb::handle json_module, nb::handle value) { return json_dumps(json_module, value); }
inline nb::object json_loads_of(nb::handle json_module, nb::handle data) { return json_loads(json_module, data); }

}  // namespace vrt
