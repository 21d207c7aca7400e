// Python-visible functions, methods and classes made of C++ functions.
//
// A C++ function is bound with nanobind (argument names, defaults, keyword
// checks) and wrapped in `vantu.function`, a small callable that behaves like
// a Python function where callers look: writable __name__, __qualname__,
// __module__, __doc__ (and any other attribute), and binding as an ordinary
// bound method when it sits in a class, so `obj.m == obj.m` holds and
// `inspect.ismethod` is true.

#pragma once

#include "coroutine.hpp"
#include "module.hpp"
#include "types.hpp"

#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vrt {

namespace detail {

struct fn_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* impl;      // what runs: a nanobind function, or any callable
    PyObject* dict;      // __name__, __qualname__, __module__, __doc__, ...
    PyObject* module;    // the module whose globals the function reads
    PyObject* names;     // parameter names (a tuple), or null: arguments go to impl as given
    PyObject* defaults;  // defaults of the last parameters (a tuple), with names
    uint8_t variadic;    // VAR_ARGS | VAR_KEYWORDS: the last names are *args, **kwargs (passed through)
    void* cpp;           // the C++ function it runs, when made of one (see call_own)
    // Calls `cpp` with one argument per parameter, past nanobind's dispatch,
    // when every parameter is a plain object; null otherwise.
    PyObject* (*direct)(fn_object*, PyObject* const*);
    PyObject* coro_name;  // names of the coroutines it makes (coroutine functions)
    PyObject* coro_qualname;
};

enum : uint8_t { VAR_ARGS = 1, VAR_KEYWORDS = 2 };

inline PyObject* fn_qualname(fn_object* f) {
    PyObject* q = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;  // borrowed
    return q ? q : Py_None;
}

// The interpreter's own wording for a call that does not fit the parameters.
// These run inside fn_vectorcall's guard, which turns what they throw into
// the current error.
inline PyObject* call_error(std::initializer_list<nb::handle> parts) {
    PyErr_SetObject(PyExc_TypeError, join(parts).ptr());
    return nullptr;
}

inline nb::str count_text(Py_ssize_t n) { return str(nb::int_(n)); }

inline Py_ssize_t regular_count(fn_object* f);

inline PyObject* too_many_positional(fn_object* f, Py_ssize_t given) {
    Py_ssize_t n = regular_count(f), required = n - PyTuple_GET_SIZE(f->defaults);
    nb::str were = text(given == 1 ? " was given" : " were given");
    if (required == n)
        return call_error({fn_qualname(f), text("() takes "), count_text(n),
                           text(n == 1 ? " positional argument but " : " positional arguments but "), count_text(given),
                           were});
    return call_error({fn_qualname(f), text("() takes from "), count_text(required), text(" to "), count_text(n),
                       text(" positional arguments but "), count_text(given), were});
}

inline PyObject* missing_arguments(fn_object* f, PyObject* const* bound, Py_ssize_t required) {
    nb::list missing;
    for (Py_ssize_t i = 0; i < required; ++i)
        if (!bound[i]) missing.append(::vrt::repr(PyTuple_GET_ITEM(f->names, i)));
    size_t k = missing.size();
    nb::object listed = missing[k - 1];
    if (k >= 2) {
        // 'a' and 'b'; 'a', 'b', and 'c'
        nb::list head;
        for (size_t i = 0; i + 1 < k; ++i) head.append(missing[i]);
        listed = join({text(", ").attr("join"_n)(head), text(k == 2 ? " and " : ", and "), listed});
    }
    return call_error({fn_qualname(f), text("() missing "), count_text(static_cast<Py_ssize_t>(k)),
                       text(k == 1 ? " required positional argument: " : " required positional arguments: "), listed});
}

inline PyObject* keyword_error(fn_object* f, const char* what, PyObject* key) {
    return call_error({fn_qualname(f), text(what), text("'"), key, text("'")});
}

inline Py_ssize_t regular_count(fn_object* f) {
    return PyTuple_GET_SIZE(f->names) - ((f->variadic & VAR_ARGS) ? 1 : 0) - ((f->variadic & VAR_KEYWORDS) ? 1 : 0);
}

// Bind positional and keyword arguments to the parameters as a Python
// function would, with the interpreter's errors for a call that does not fit.
// A function without *args/**kwargs then gets exactly one positional argument
// per parameter; one with them gets the call as it came (nanobind collects
// the rest).
inline PyObject* fn_call_bound(fn_object* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t n = regular_count(f);
    Py_ssize_t required = n - PyTuple_GET_SIZE(f->defaults);
    PyObject* small[9];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (n + 1 > 9) {
        large.resize(static_cast<size_t>(n + 1));
        slots = large.data();
    }
    PyObject** bound = slots + 1;  // one free slot in front, for the vectorcall offset
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t j = 0;
        for (; j < n; ++j)
            if (PyTuple_GET_ITEM(f->names, j) == key) break;
        if (j == n) {
            for (j = 0; j < n; ++j) {
                int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->names, j), key, Py_EQ);
                if (same < 0) return nullptr;
                if (same) break;
            }
        }
        if (j == n) {
            if (f->variadic & VAR_KEYWORDS) continue;
            return keyword_error(f, "() got an unexpected keyword argument ", key);
        }
        if (bound[j]) return keyword_error(f, "() got multiple values for argument ", key);
        bound[j] = args[nargs + k];
    }
    if (nargs > n && !(f->variadic & VAR_ARGS)) return too_many_positional(f, nargs);
    for (Py_ssize_t i = 0; i < required; ++i)
        if (!bound[i]) return missing_arguments(f, bound, required);
    if (f->variadic) return PyObject_Vectorcall(f->impl, args, nargsf, kwnames);
    for (Py_ssize_t i = required; i < n; ++i)
        if (!bound[i]) bound[i] = PyTuple_GET_ITEM(f->defaults, i - required);
    if (f->direct) return f->direct(f, bound);
    return PyObject_Vectorcall(f->impl, bound, static_cast<size_t>(n) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

inline PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<fn_object*>(self);
    module_scope scope(f->module);
    if (f->names && (kwnames || f->variadic || PyVectorcall_NARGS(nargsf) != PyTuple_GET_SIZE(f->names))) {
        try {
            return fn_call_bound(f, args, nargsf, kwnames);
        } catch (nb::python_error& e) {
            e.restore();
            return nullptr;
        }
    }
    if (f->direct) return f->direct(f, args);
    return PyObject_Vectorcall(f->impl, args, nargsf, kwnames);
}

inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<fn_object*>(self);
    Py_VISIT(f->impl);
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->coro_name);
    Py_VISIT(f->coro_qualname);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

inline int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<fn_object*>(self);
    Py_CLEAR(f->impl);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->names);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->coro_name);
    Py_CLEAR(f->coro_qualname);
    return 0;
}

inline PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<fn_object*>(self);
    PyObject* q = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    if (q) return PyUnicode_FromFormat("<function %S at %p>", q, self);
    return PyUnicode_FromFormat("<function at %p>", self);
}

// inspect.signature() and help() read __signature__: made from the parameter
// names and defaults the first time it is asked for, then kept in __dict__.
// A function that takes the call's arguments as they come and names the
// callable it wraps (`__wrapped__`, as functools.update_wrapper sets it) has
// none of its own, as a Python wrapper has none: inspect then follows
// `__wrapped__` to the wrapped callable's signature.
inline PyObject* fn_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<fn_object*>(self);
    PyObject* kept = f->dict ? PyDict_GetItemString(f->dict, "__signature__") : nullptr;  // borrowed
    if (kept) return Py_NewRef(kept);
    if (!f->names && f->dict && PyDict_GetItemString(f->dict, "__wrapped__")) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '__signature__'", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    try {
        nb::object inspect = import("inspect");
        nb::object parameter = inspect.attr("Parameter"_n);
        nb::list params;
        if (f->names) {
            Py_ssize_t n = PyTuple_GET_SIZE(f->names), required = regular_count(f) - PyTuple_GET_SIZE(f->defaults);
            Py_ssize_t star = (f->variadic & VAR_ARGS) ? n - 1 - ((f->variadic & VAR_KEYWORDS) ? 1 : 0) : -1;
            Py_ssize_t stars = (f->variadic & VAR_KEYWORDS) ? n - 1 : -1;
            nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD"_n);
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::handle name = PyTuple_GET_ITEM(f->names, i);
                if (i == star)
                    params.append(parameter(name, parameter.attr("VAR_POSITIONAL"_n)));
                else if (i == stars)
                    params.append(parameter(name, parameter.attr("VAR_KEYWORD"_n)));
                else if (i < required)
                    params.append(parameter(name, kind));
                else
                    params.append(parameter(
                        name, kind, nb::arg("default") = nb::handle(PyTuple_GET_ITEM(f->defaults, i - required))));
            }
        } else {
            params.append(parameter("args", parameter.attr("VAR_POSITIONAL"_n)));
            params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD"_n)));
        }
        nb::object sig = inspect.attr("Signature"_n)(params);
        if (f->dict && PyDict_SetItemString(f->dict, "__signature__", sig.ptr()) < 0) return nullptr;
        return sig.release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

inline int fn_set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<fn_object*>(self);
    if (!value) return PyDict_DelItemString(f->dict, "__signature__");
    return PyDict_SetItemString(f->dict, "__signature__", value);
}

inline PyTypeObject* make_fn_type() {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", member_ssize, static_cast<Py_ssize_t>(offsetof(fn_object, vectorcall)),
         member_readonly, nullptr},
        {"__dictoffset__", member_ssize, static_cast<Py_ssize_t>(offsetof(fn_object, dict)), member_readonly, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                   {"__signature__", fn_signature, fn_set_signature, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                  {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
                                  {Py_tp_members, members},
                                  {Py_tp_getset, getset},
                                  {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<fn_clear>)},
                                  {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
                                  {0, nullptr}};
    return make_type<fn_object>(
        "vantu.function",
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots);
}

}  // namespace detail

// ---------------------------------------------------------------- functions

namespace detail {
inline nb::object new_function(nb::handle impl, nb::handle name, nb::handle qualname, nb::handle module_name_,
                               nb::handle doc, nb::handle names, nb::handle defaults, uint8_t variadic = 0,
                               void* cpp = nullptr) {
    auto* f = PyObject_GC_New(fn_object, type_slot<fn_object>());
    if (!f) throw_current();
    f->vectorcall = fn_vectorcall;
    f->impl = Py_NewRef(impl.ptr());
    f->dict = PyDict_New();
    f->module = Py_XNewRef(module().ptr());
    f->names = names.is_valid() ? Py_NewRef(names.ptr()) : nullptr;
    f->defaults = names.is_valid() ? Py_NewRef(defaults.ptr()) : nullptr;
    f->variadic = variadic;
    f->cpp = cpp;
    f->direct = nullptr;
    f->coro_name = nullptr;
    f->coro_qualname = nullptr;
    nb::object self = nb::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(self.ptr());
    if (!f->dict) throw_current();
    nb::handle d(f->dict);
    setitem(d, "__name__"_n, name);
    setitem(d, "__qualname__"_n, qualname);
    setitem(d, "__module__"_n, module_name_);
    setitem(d, "__doc__"_n, doc);
    return self;
}
}  // namespace detail

// A function named `name` around any callable `impl`, which gets the call's
// arguments as they come (its signature reads (*args, **kwargs), or that of
// the callable its `__wrapped__` names). It reads the globals of the module
// current when it is made.
inline nb::object make_function(nb::handle impl, nb::handle name, nb::handle qualname, nb::handle module_name_,
                                nb::handle doc = nb::none()) {
    return detail::new_function(impl, name, qualname, module_name_, doc, nb::handle(), nb::handle());
}

namespace detail {

template <class T>
struct arity : arity<decltype(&T::operator())> {};
template <class R, class... A>
struct arity<R (*)(A...)> {
    static constexpr size_t value = sizeof...(A);
};
template <class R, class C, class... A>
struct arity<R (C::*)(A...) const> {
    static constexpr size_t value = sizeof...(A);
};
template <class R, class C, class... A>
struct arity<R (C::*)(A...)> {
    static constexpr size_t value = sizeof...(A);
};

template <class... E>
constexpr size_t count_args = (size_t(nb::detail::arg_traits<E>::is_arg) + ... + 0);

// Python functions take None for any parameter; nanobind refuses it unless
// the argument says otherwise, so every argument here does.
template <class E>
auto allow_none(const E& e) {
    using traits = nb::detail::arg_traits<E>;
    if constexpr (traits::is_arg && !traits::has_default) {
        return e.none();
    } else if constexpr (traits::is_arg) {
        constexpr uint32_t flags = traits::flags | nb::detail::cast_flags::accepts_none;
        return nb::arg_v_t<flags, traits::locked>(static_cast<const nb::arg_t<traits::flags, traits::locked>&>(e),
                                                  nb::object(e.value));
    } else {
        return e;
    }
}

template <class T>
struct params : params<decltype(&T::operator())> {};
template <class R, class... A>
struct params<R (*)(A...)> {
    using type = std::tuple<std::decay_t<A>...>;
};
template <class R, class C, class... A>
struct params<R (C::*)(A...) const> {
    using type = std::tuple<std::decay_t<A>...>;
};
template <class R, class C, class... A>
struct params<R (C::*)(A...)> {
    using type = std::tuple<std::decay_t<A>...>;
};

// Which of *args and **kwargs a C++ function takes (as nb::args, nb::kwargs,
// last, in that order, as in Python).
template <class Tuple>
struct variadic_of;
template <class... A>
struct variadic_of<std::tuple<A...>> {
    static constexpr uint8_t value = ((std::is_same_v<A, nb::args> ? VAR_ARGS : 0) | ... | 0) |
                                     ((std::is_same_v<A, nb::kwargs> ? VAR_KEYWORDS : 0) | ... | 0);
};
template <class F>
constexpr uint8_t variadic_v = variadic_of<typename params<std::decay_t<F>>::type>::value;

template <class F, class... Extra>
constexpr void check_annotations() {
    constexpr size_t n = arity<std::decay_t<F>>::value;
    static_assert(n == 0 || count_args<Extra...> == n,
                  "name every parameter with nb::arg: unnamed parameters refuse None");
}

// Parameter names and defaults, from the nb::arg annotations.
template <class E>
void collect_parameter(const E& e, nb::list& names, nb::list& defaults) {
    using traits = nb::detail::arg_traits<E>;
    if constexpr (traits::is_arg) {
        names.append(nb::steal(check(PyUnicode_InternFromString(e.name_))));
        if constexpr (traits::has_default) defaults.append(e.value);
    }
}

// ---- direct calls: one trampoline per C++ signature whose parameters are all
// plain objects; errors are made Python errors as nanobind makes them
// (set_call_error, coroutine.hpp).

template <class R>
constexpr bool direct_result = std::is_void_v<R> || std::is_same_v<R, bool> || std::is_base_of_v<nb::handle, R>;

template <class R>
PyObject* direct_result_object(R&& r) {
    if constexpr (std::is_same_v<std::decay_t<R>, bool>) {
        return Py_NewRef(r ? Py_True : Py_False);
    } else {
        if (!r.is_valid()) Py_RETURN_NONE;
        return nb::object(std::forward<R>(r)).release().ptr();
    }
}

// `f`'s C++ function, of type R (*)(A...), called with its arguments
// borrowed; `done` makes the result of what it returned.
template <class R, class... A, class Done, size_t... I>
PyObject* direct_call(fn_object* f, PyObject* const* args, Done done, std::index_sequence<I...>) {
    auto fn = reinterpret_cast<R (*)(A...)>(f->cpp);
    try {
        if constexpr (std::is_void_v<R>) {
            fn(nb::borrow<nb::object>(args[I])...);
            Py_RETURN_NONE;
        } else {
            return done(fn(nb::borrow<nb::object>(args[I])...));
        }
    } catch (...) {
        set_call_error(std::current_exception());
        return nullptr;
    }
}

template <class R, class... A>
PyObject* direct_sync_of(fn_object* f, PyObject* const* args) {
    return direct_call<R, A...>(
        f, args, [](auto&& r) { return direct_result_object(std::forward<decltype(r)>(r)); },
        std::index_sequence_for<A...>{});
}

template <class R, class... A>
PyObject* direct_async_of(fn_object* f, PyObject* const* args) {
    return direct_call<task<R>, A...>(
        f, args, [f](task<R>&& t) { return wrap(std::move(t), f->coro_name, f->coro_qualname).release().ptr(); },
        std::index_sequence_for<A...>{});
}

template <class F>
struct direct_caller {
    static constexpr PyObject* (*value)(fn_object*, PyObject* const*) = nullptr;
};
template <class R, class... A>
constexpr auto direct_sync_for() -> PyObject* (*)(fn_object*, PyObject* const*) {
    if constexpr ((std::is_same_v<std::decay_t<A>, nb::object> && ...) && direct_result<R>)
        return &direct_sync_of<R, A...>;
    else
        return nullptr;
}
template <class R, class... A>
struct direct_caller<R (*)(A...)> {
    static constexpr PyObject* (*value)(fn_object*, PyObject* const*) = direct_sync_for<R, A...>();
};

template <class... Extra>
nb::object make_bound_function(nb::handle impl, const char* name, const char* qualname, uint8_t variadic, void* cpp,
                               const Extra&... extra) {
    nb::list names, defaults;
    (collect_parameter(extra, names, defaults), ...);
    return new_function(impl, text(name), text(qualname), module_name(), nb::none(), nb::tuple(names),
                        nb::tuple(defaults), variadic, cpp);
}

// Marks `fn` as a coroutine function, for inspect.iscoroutinefunction and
// asyncio.iscoroutinefunction: with inspect.markcoroutinefunction where the
// interpreter has it (3.12 on; asyncio's test reads it too), before that with
// the mark asyncio's own test looks for.
inline void mark_coroutine_function(nb::handle fn) {
    nb::object mark = find_attr(import("inspect"), "markcoroutinefunction");
    if (mark.is_valid())
        mark(fn);
    else
        nb::setattr(fn, "_is_coroutine"_n, nb::getattr(import("asyncio.coroutines"), "_is_coroutine"_n));
}

}  // namespace detail

// A function of this module named `name` (qualified name `qualname`).
template <class F, class... Extra>
nb::object function(const char* name, const char* qualname, F&& f, const Extra&... extra) {
    detail::check_annotations<F, Extra...>();
    constexpr uint8_t variadic = detail::variadic_v<F>;
    void* cpp = nullptr;
    PyObject* (*direct)(detail::fn_object*, PyObject* const*) = nullptr;
    if constexpr (std::is_pointer_v<std::decay_t<F>>) {
        cpp = reinterpret_cast<void*>(f);
        direct = detail::direct_caller<std::decay_t<F>>::value;
    }
    nb::object impl = nb::cpp_function(std::forward<F>(f), nb::name(name), detail::allow_none(extra)...);
    nb::object fn = detail::make_bound_function(impl, name, qualname, variadic, cpp, extra...);
    reinterpret_cast<detail::fn_object*>(fn.ptr())->direct = direct;
    return fn;
}

namespace detail {
template <class R, class... Args>
auto async_lambda(task<R> (*f)(Args...), nb::str name, nb::str qualname) {
    return [f, name, qualname](Args... args) -> nb::object { return wrap(f(std::move(args)...), name, qualname); };
}
}  // namespace detail

// A function whose call returns a coroutine running the C++ coroutine `f`.
template <class R, class... Args, class... Extra>
nb::object async_function(const char* name, const char* qualname, task<R> (*f)(Args...), const Extra&... extra) {
    detail::check_annotations<task<R> (*)(Args...), Extra...>();
    nb::object impl = nb::cpp_function(detail::async_lambda(f, text(name), text(qualname)), nb::name(name),
                                       detail::allow_none(extra)...);
    constexpr uint8_t variadic = detail::variadic_v<task<R> (*)(Args...)>;
    nb::object fn = detail::make_bound_function(impl, name, qualname, variadic, reinterpret_cast<void*>(f), extra...);
    auto* fo = reinterpret_cast<detail::fn_object*>(fn.ptr());
    if constexpr ((std::is_same_v<std::decay_t<Args>, nb::object> && ...)) {
        fo->direct = &detail::direct_async_of<R, Args...>;
        fo->coro_name = text(name).release().ptr();
        fo->coro_qualname = text(qualname).release().ptr();
    }
    detail::mark_coroutine_function(fn);
    return fn;
}

// `obj.name(args...)` as a method call: `name` looked up now (the instance,
// then its class), and no bound method made for a function of the class.
template <class... A>
nb::object call_method(nb::handle obj, nb::handle name, const A&... args) {
    PyObject* stack[] = {obj.ptr(), nb::handle(args).ptr()...};
    return nb::steal(check(
        PyObject_VectorcallMethod(name.ptr(), stack, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

// `obj.name(args...)` for a plain method whose C++ function is `F`: while it
// is still the module's own, F runs past the argument binding (its function
// calls it directly); a replaced method is called as it is.
template <auto F, class... A>
nb::object call_own_sync(nb::object obj, nb::handle name, A... args) {
    return call_method(obj, name, args...);
}

namespace detail {
// `obj.name` as Python looks it up now, in `method`; true when it is the
// module's own function made of `cpp`, bound to `obj` (then `method` is let
// go: the C++ function runs instead).
inline bool own_method(nb::handle obj, nb::handle name, void* cpp, nb::object& method) {
    method = nb::steal(check(PyObject_GetAttr(obj.ptr(), name.ptr())));
    PyObject* m = method.ptr();
    if (!PyMethod_Check(m) || PyMethod_GET_SELF(m) != obj.ptr()) return false;
    PyObject* fn = PyMethod_GET_FUNCTION(m);
    if (Py_TYPE(fn) != type_slot<fn_object>()) return false;
    auto* f = reinterpret_cast<fn_object*>(fn);
    if (f->cpp != cpp || f->module != module().ptr()) return false;
    method.reset();
    return true;
}
}  // namespace detail

// `co_await obj.name(args...)` for a method whose C++ coroutine is `F`, as
// Python would look it up now (the instance, then its class): while it is
// still the module's own `F`, F runs directly, without a Python coroutine
// object or argument binding; a replaced method is called as it is. The
// result is F's (None for task<void>).
template <auto F, class... A>
task<nb::object> call_own(nb::object obj, nb::handle name, A... args) {
    nb::object method;
    if (detail::own_method(obj, name, reinterpret_cast<void*>(F), method)) {
        if constexpr (std::is_same_v<decltype(F(obj, args...)), task<void>>) {
            co_await F(std::move(obj), std::move(args)...);
            co_return nb::none();
        } else {
            co_return co_await F(std::move(obj), std::move(args)...);
        }
    }
    co_return co_await method(args...);
}

template <class F, class... Extra>
void def(const char* name, F&& f, const Extra&... extra) {
    nb::setattr(module(), name, function(name, name, std::forward<F>(f), extra...));
}

template <class R, class... Args, class... Extra>
void def_async(const char* name, task<R> (*f)(Args...), const Extra&... extra) {
    nb::setattr(module(), name, async_function(name, name, f, extra...));
}

// For code that inspects a callable as an object before calling it (task
// queues that build an argument checker from it): a `vantu.function` has no
// `__annotations__`, and its `__call__` is the type's anonymous call slot,
// whose signature and module are not the function's. `function_like(fn)`
// gives it empty `__annotations__` and a `__call__` that is `fn` itself.
// Returns `fn` (made by vrt::function or vrt::make_function).
inline nb::object function_like(nb::object fn) {
    nb::setattr(fn, "__annotations__"_n, nb::dict());
    nb::setattr(fn, "__call__"_n, fn);
    return fn;
}

}  // namespace vrt
