// Python-semantics helpers shared by every extension module of the package.
//
// Everything here goes through the interpreter's own protocols so that errors
// carry Python's own types and texts, and so that values patched by callers
// (module attributes, sys.stdout, ...) are seen at the moment of use.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "compat.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vrt {

namespace nb = nanobind;

// ---------------------------------------------------------------- errors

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

// ---------------------------------------------------------------- names

namespace detail {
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
    static PyObject* name = check(PyUnicode_InternFromString(S.text));
    return name;
}

// `"x"_n` is `interned<"x">()`: the one spelling of an attribute or key name
// written in the code (`obj.attr("send"_n)`, `vrt::getitem(d, "type"_n)`).
// Modules say `using namespace vrt::literals;`.
namespace literals {
template <detail::literal_text S>
nb::handle operator""_n() {
    return interned<S>();
}
}  // namespace literals
using namespace literals;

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

// ---------------------------------------------------------------- fast paths

// The runtime's fast paths (waits with a time-out on a deadline of its own,
// JSON on the json module's C steps) are on unless VANTU_FAST_PATHS=0 is set
// when the first module of an extension loads: then `vrt::within` is
// `asyncio.wait_for` and `vrt::json_dumps`/`json_loads` call the json
// functions, for telling a fault of a fast path from one of the code above it.
namespace detail {
inline bool read_fast_paths_switch() {
    const char* v = std::getenv("VANTU_FAST_PATHS");
    return !(v && std::string_view(v) == "0");
}
}  // namespace detail

// Read once, when the first module of the extension loads (vrt::init).
inline bool fast_paths() {
    static const bool on = detail::read_fast_paths_switch();
    return on;
}

// ---------------------------------------------------------------- module context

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

// ---------------------------------------------------------------- objects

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

// ---------------------------------------------------------------- imports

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

// `obj.name`, or an invalid object when `obj` has no such attribute.
inline nb::object find_attr(nb::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    return nb::object();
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

// ---------------------------------------------------------------- interpreter state

// Assertions are skipped when the interpreter runs with -O; read at call time.
inline bool assertions_disabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) return false;
    nb::object v = nb::getattr(flags, "optimize"_n);
    return truthy(v);
}

// print(*args) through the builtin print, so sys.stdout is looked up now.
template <class... A>
void print(A&&... args) {
    builtin("print")(std::forward<A>(args)...);
}

// Flush sys.stdout and sys.stderr, so that a child process writing to the
// same descriptors comes after what was printed. A courtesy only: a console
// that cannot be flushed (a full disk, a closed pipe) never stops the caller.
inline void flush_console() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (!stream || stream == Py_None) continue;
        try {
            nb::getattr(stream, "flush"_n)();
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
        }
    }
}

// str(x) percent-encoded for a URL; a value of URL-safe characters stays as it is.
inline nb::object url_quote(nb::handle x) {
    return import("urllib.parse").attr("quote"_n)(str(x), nb::arg("safe") = "");
}

// asyncio.TimeoutError, concurrent.futures.TimeoutError and the builtin
// TimeoutError are three classes on 3.10; one on 3.11+.
inline bool is_timeout(nb::handle error) {
    if (nb::isinstance(error, PyExc_TimeoutError)) return true;
    if (nb::isinstance(error, import("asyncio").attr("TimeoutError"_n))) return true;
    return nb::isinstance(error, import("concurrent.futures").attr("TimeoutError"_n));
}
inline bool is_timeout(const nb::python_error& e) { return is_timeout(e.value()); }

// ---------------------------------------------------------------- waits

// `time.sleep(seconds)`: it waits without the GIL and runs the signal
// handlers when a signal interrupts it (a Ctrl-C raises KeyboardInterrupt
// here). A wait that is over (seconds <= 0) returns at once.
inline void blocking_sleep(double seconds) {
    if (!(seconds > 0)) return;
    import("time").attr("sleep"_n)(seconds);
}

}  // namespace vrt
