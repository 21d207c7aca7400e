// Names written in the code: `"x"_n`, the interned str of a text, made once
// and kept, and the mangled names of private members.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace vrt {

namespace nb = nanobind;

namespace detail {
// `text` as an interned str, kept for good; a failure is the caller's error.
inline PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw nb::python_error();
    return name;
}

template <std::size_t N>
struct literal_text {
    char text[N];
    constexpr literal_text(const char (&s)[N]) { std::copy_n(s, N, text); }
};
}  // namespace detail

// The interned str of a text written in the code, made on first use and kept:
// a lookup with it makes and hashes no new str.
template <detail::literal_text S>
nb::handle interned() {
    static PyObject* name = detail::intern(S.text);
    return name;
}

// `"x"_n` is `interned<"x">()`: the one spelling of an attribute or key name
// written in the code (`obj.attr("send"_n)`, `vrt::getitem(d, "type"_n)`).
// A deliverable says `using namespace vrt::literals;` in its own namespace.
namespace literals {
template <detail::literal_text S>
nb::handle operator""_n() {
    return interned<S>();
}
}  // namespace literals
using namespace literals;

// `__x` inside class `Cls` is stored as `_Cls__x`.
inline std::string mangle(const std::string& cls, const std::string& name) {
    if (name.size() < 2 || name.compare(0, 2, "__") != 0) return name;
    if (name.size() >= 4 && name.compare(name.size() - 2, 2, "__") == 0) return name;
    size_t i = cls.find_first_not_of('_');
    if (i == std::string::npos) return name;
    // Appended piecewise: gcc 12 warns falsely (-Wrestrict) on "_" + std::string.
    std::string mangled(1, '_');
    mangled.append(cls, i, std::string::npos).append(name);
    return mangled;
}

}  // namespace vrt

// The name under which class `cls` stores its private member `name`
// (`VRT_PRIVATE("MachineClient", "__on_message")` is
// "_MachineClient__on_message"), interned once per call site:
// `self.attr(VRT_PRIVATE("MachineClient", "__on_message"))`.
#define VRT_PRIVATE(cls, name)                                                                \
    ([]() -> ::nanobind::handle {                                                             \
        static PyObject* interned_ = ::vrt::detail::intern(::vrt::mangle(cls, name).c_str()); \
        return interned_;                                                                     \
    }())
