// json.dumps and json.loads through a module's `json` neighbour, on the
// standard library's C encoder and scanner when the neighbour's functions are
// still the standard library's own: the same text and the same values as the
// functions themselves, without their Python layers. A replaced function, and
// every input the C step does not take as it is (bytes, a failure of any
// kind), goes to the function itself, so results and errors stay its own.
// Without the C steps (an interpreter whose json has none) and with the fast
// paths switched off (VANTU_FAST_PATHS=0) the functions are called as they are.
#pragma once

#include "fast_paths.hpp"
#include "imports.hpp"

namespace vrt {

namespace detail {

struct json_parts {
    bool ready = false;
    PyObject* dumps = nullptr;  // json.dumps, json.loads as loaded
    PyObject* loads = nullptr;
    PyObject* make_encoder = nullptr;   // json.encoder.c_make_encoder, or null
    PyObject* encode_string = nullptr;  // json.encoder.encode_basestring_ascii
    PyObject* default_ = nullptr;       // json._default_encoder.default
    PyObject* scanner = nullptr;        // json._default_decoder.scan_once, when the C scanner
    PyObject* encoder = nullptr;        // one C encoder (it holds its markers), made on demand
    bool encoding = false;              // the encoder is in use (a re-entrant call makes its own)
};

inline json_parts& json_state() {
    static json_parts p;
    return p;
}

// `obj.name`, None when either is missing: the private names looked up here
// are the standard library's, which an interpreter need not have.
inline nb::object json_private(nb::handle obj, const char* name) {
    if (!obj.is_valid() || obj.is_none()) return nb::none();
    nb::object v = find_attr(obj, name);
    return v.is_valid() ? v : nb::none();
}

inline json_parts& json_parts_ready() {
    json_parts& p = json_state();
    if (p.ready) return p;
    nb::object json = import("json");
    nb::object encoder = import("json.encoder");
    nb::object scanner = import("json.scanner");
    p.dumps = nb::getattr(json, "dumps"_n).release().ptr();
    p.loads = nb::getattr(json, "loads"_n).release().ptr();
    nb::object make_encoder = json_private(encoder, "c_make_encoder");
    nb::object encode_string = json_private(encoder, "encode_basestring_ascii");
    nb::object default_ = json_private(json_private(json, "_default_encoder"), "default");
    if (!make_encoder.is_none() && !encode_string.is_none() && !default_.is_none()) {
        p.make_encoder = make_encoder.release().ptr();
        p.encode_string = encode_string.release().ptr();
        p.default_ = default_.release().ptr();
    }
    nb::object c_scanner = json_private(scanner, "c_make_scanner");
    nb::object scan_once = json_private(json_private(json, "_default_decoder"), "scan_once");
    if (!c_scanner.is_none() && nb::isinstance(scan_once, c_scanner)) p.scanner = scan_once.release().ptr();
    p.ready = true;
    return p;
}

// The encoder of json.dumps' defaults: ensure_ascii, check_circular (a
// markers dict of its own), allow_nan, no indent, ", " and ": ", keys unsorted.
inline nb::object new_json_encoder(json_parts& p) {
    nb::object markers = nb::steal(check(PyDict_New()));
    nb::object sep_key = text(": "), sep_item = text(", ");
    return nb::steal(
        check(PyObject_CallFunctionObjArgs(p.make_encoder, markers.ptr(), p.default_, p.encode_string, Py_None,
                                           sep_key.ptr(), sep_item.ptr(), Py_False, Py_False, Py_True, nullptr)));
}

inline bool json_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace detail

// `json_module.dumps(value)`.
inline nb::object json_dumps(nb::handle json_module, nb::handle value) {
    nb::object dumps = nb::getattr(json_module, "dumps"_n);
    if (!fast_paths()) return dumps(value);
    detail::json_parts& p = detail::json_parts_ready();
    if (!dumps.is(p.dumps) || !p.make_encoder) return dumps(value);
    if (PyUnicode_Check(value.ptr())) return nb::steal(check(PyObject_CallOneArg(p.encode_string, value.ptr())));
    bool shared = !p.encoding;
    if (shared && !p.encoder) p.encoder = detail::new_json_encoder(p).release().ptr();
    nb::object encoder = shared ? nb::borrow(p.encoder) : detail::new_json_encoder(p);
    p.encoding = true;
    nb::object zero = nb::int_(0);
    PyObject* chunks = PyObject_CallFunctionObjArgs(encoder.ptr(), value.ptr(), zero.ptr(), nullptr);
    if (shared) {
        p.encoding = false;
        // A failed encoding leaves its marks behind: the next one starts afresh.
        if (!chunks) Py_CLEAR(p.encoder);
    }
    if (!chunks) throw_current();
    nb::object parts = nb::steal(chunks);
    nb::object empty = text("");
    return nb::steal(check(PyUnicode_Join(empty.ptr(), parts.ptr())));
}

// `json_module.loads(text)`.
inline nb::object json_loads(nb::handle json_module, nb::handle data) {
    nb::object loads = nb::getattr(json_module, "loads"_n);
    if (!fast_paths()) return loads(data);
    detail::json_parts& p = detail::json_parts_ready();
    if (!loads.is(p.loads) || !p.scanner || !PyUnicode_CheckExact(data.ptr())) return loads(data);
    PyObject* s = data.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), i = 0;
    int kind = PyUnicode_KIND(s);
    const void* chars = PyUnicode_DATA(s);
    while (i < n && detail::json_space(PyUnicode_READ(kind, chars, i))) ++i;
    nb::object start = nb::steal(check(PyLong_FromSsize_t(i)));
    PyObject* r = PyObject_CallFunctionObjArgs(p.scanner, s, start.ptr(), nullptr);
    if (!r) {
        // Whatever is wrong with the text, loads says it in its own words.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_current();
        PyErr_Clear();
        return loads(data);
    }
    nb::object pair = nb::steal(r);
    if (PyTuple_CheckExact(r) && PyTuple_GET_SIZE(r) == 2) {
        Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1));
        if (end == -1 && PyErr_Occurred()) throw_current();
        while (end < n && detail::json_space(PyUnicode_READ(kind, chars, end))) ++end;
        if (end == n) return nb::borrow(PyTuple_GET_ITEM(r, 0));
    }
    return loads(data);
}

}  // namespace vrt
