// Python-visible functions, methods and classes made of C++ functions.
//
// A C++ function is bound with nanobind (argument names, defaults, keyword
// checks) and wrapped in `vantu.function`, a small callable that behaves like
// a Python function where callers look: writable __name__, __qualname__,
// __module__, __doc__ (and any other attribute), and binding as an ordinary
// bound method when it sits in a class, so `obj.m == obj.m` holds and
// `inspect.ismethod` is true.
//
// Classes are ordinary Python classes (instances keep their state in
// __dict__) made by calling the metaclass of their bases with a namespace of
// such functions.
#pragma once

#include "core.hpp"
#include "coroutine.hpp"

#include <structmember.h>

#include <string>
#include <vector>

namespace vrt {

struct fn_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* impl;
    PyObject* dict;
};

namespace detail {

inline PyTypeObject*& fn_type_slot() {
    static PyTypeObject* t = nullptr;
    return t;
}
inline PyObject*& module_slot() {
    static PyObject* m = nullptr;
    return m;
}

inline PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<fn_object*>(self)->impl, args, nargsf, kwnames);
}

inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<fn_object*>(self);
    Py_VISIT(f->impl);
    Py_VISIT(f->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

inline int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<fn_object*>(self);
    Py_CLEAR(f->impl);
    Py_CLEAR(f->dict);
    return 0;
}

inline void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<fn_object*>(self);
    PyObject* q = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    if (q) return PyUnicode_FromFormat("<function %S at %p>", q, self);
    return PyUnicode_FromFormat("<function at %p>", self);
}

inline PyTypeObject* make_fn_type() {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(fn_object, vectorcall)), READONLY,
         nullptr},
        {"__dictoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(fn_object, dict)), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                  {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
                                  {Py_tp_members, members},
                                  {Py_tp_getset, getset},
                                  {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
                                  {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
                                  {0, nullptr}};
    static PyType_Spec spec = {
        "vantu.function", static_cast<int>(sizeof(fn_object)), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
}

}  // namespace detail

// ---------------------------------------------------------------- module context

// The extension module being defined (set once by `init`).
inline nb::handle module() { return detail::module_slot(); }
inline nb::object module_name() { return getattr(module(), "__name__"); }

// Look a module-level name up now, as Python code of this module would: the
// module's dict, then builtins. Callers and tests may have replaced it.
inline nb::object G(nb::handle name) {
    PyObject* d = PyModule_GetDict(module().ptr());  // borrowed
    PyObject* v = PyDict_GetItemWithError(d, name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw_current();
    v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw_current();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw_current();
}
inline nb::object G(const char* name) { return G(text(name)); }
inline void set_global(const char* name, nb::handle value) { setattr(module(), name, value); }

// A name of the module's own dict, or an invalid object when the module does
// not hold it (yet); builtins are not searched.
inline nb::object find_global(const char* name) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module().ptr()), text(name).ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw_current();
    return v ? nb::borrow(v) : nb::object();
}

// Interned name, made once per call site.
#define VRT_NAME(s)                                                               \
    ([]() -> ::nanobind::handle {                                                 \
        static PyObject* interned_ = ::vrt::check(PyUnicode_InternFromString(s)); \
        return interned_;                                                         \
    }())
#define VRT_G(s) ::vrt::G(VRT_NAME(s))

// ---------------------------------------------------------------- functions

inline nb::object make_function(nb::handle impl, nb::handle name, nb::handle qualname, nb::handle module_name_,
                                nb::handle doc = nb::none()) {
    auto* f = PyObject_GC_New(fn_object, detail::fn_type_slot());
    if (!f) throw_current();
    f->vectorcall = detail::fn_vectorcall;
    f->impl = Py_NewRef(impl.ptr());
    f->dict = PyDict_New();
    nb::object self = nb::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(self.ptr());
    if (!f->dict) throw_current();
    nb::handle d(f->dict);
    setitem(d, "__name__", name);
    setitem(d, "__qualname__", qualname);
    setitem(d, "__module__", module_name_);
    setitem(d, "__doc__", doc);
    return self;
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

template <class F, class... Extra>
constexpr void check_annotations() {
    constexpr size_t n = arity<std::decay_t<F>>::value;
    static_assert(n == 0 || count_args<Extra...> == n,
                  "name every parameter with nb::arg: unnamed parameters refuse None");
}

}  // namespace detail

// A function of this module named `name` (qualified name `qualname`).
template <class F, class... Extra>
nb::object function(const char* name, const char* qualname, F&& f, const Extra&... extra) {
    detail::check_annotations<F, Extra...>();
    nb::object impl = nb::cpp_function(std::forward<F>(f), nb::name(name), detail::allow_none(extra)...);
    return make_function(impl, text(name), text(qualname), module_name());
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
    return make_function(impl, text(name), text(qualname), module_name());
}

template <class F, class... Extra>
void def(const char* name, F&& f, const Extra&... extra) {
    setattr(module(), name, function(name, name, std::forward<F>(f), extra...));
}

template <class R, class... Args, class... Extra>
void def_async(const char* name, task<R> (*f)(Args...), const Extra&... extra) {
    setattr(module(), name, async_function(name, name, f, extra...));
}

// ---------------------------------------------------------------- classes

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

// The name under which class `cls` stores its private member `name`
// (`VRT_PRIVATE("MachineClient", "__on_message")` is
// "_MachineClient__on_message"), interned once per call site:
// `self.attr(VRT_PRIVATE("MachineClient", "__on_message"))`.
#define VRT_PRIVATE(cls, name)                                                                                   \
    ([]() -> ::nanobind::handle {                                                                                \
        static PyObject* interned_ = ::vrt::check(PyUnicode_InternFromString(::vrt::mangle(cls, name).c_str())); \
        return interned_;                                                                                        \
    }())

class class_builder {
public:
    explicit class_builder(const char* name, nb::handle bases = nb::handle(), const char* doc = nullptr)
        : name_(name), bases_(bases.is_valid() ? nb::borrow<nb::tuple>(bases) : nb::tuple()) {
        ns_["__module__"] = module_name();
        ns_["__qualname__"] = text(name);
        if (doc) ns_["__doc__"] = text(doc);
    }

    // A method: `f` takes the instance first. Private names (`__x`) are
    // stored mangled and keep `__x` as their __name__.
    template <class F, class... Extra>
    class_builder& def(const char* name, F&& f, const Extra&... extra) {
        std::string qual = name_ + "." + name;
        put(name, function(name, qual.c_str(), std::forward<F>(f), extra...));
        return *this;
    }

    template <class R, class... Args, class... Extra>
    class_builder& def_async(const char* name, task<R> (*f)(Args...), const Extra&... extra) {
        std::string qual = name_ + "." + name;
        put(name, async_function(name, qual.c_str(), f, extra...));
        return *this;
    }

    class_builder& attr(const char* name, nb::handle value) {
        ns_[mangle(name_, name).c_str()] = value;
        return *this;
    }

    // Make the class: the bases' metaclass (or `type`) called with the
    // namespace, as a class statement would.
    nb::object finish() {
        nb::handle meta = reinterpret_cast<PyObject*>(&PyType_Type);
        if (bases_.size() > 0) meta = reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr()));
        return meta(text(name_), bases_, ns_);
    }

    // finish() and bind the class in the module under its name.
    nb::object finish_in_module() {
        nb::object cls = finish();
        setattr(module(), name_.c_str(), cls);
        return cls;
    }

private:
    void put(const char* name, nb::object fn) { ns_[mangle(name_, name).c_str()] = fn; }

    std::string name_;
    nb::tuple bases_;
    nb::dict ns_;
};

// ---------------------------------------------------------------- module init

// Run first by VRT_MODULE: the runtime's types for this module.
inline void init(nb::module_& m) {
    nb::set_leak_warnings(false);
    detail::module_slot() = m.ptr();
    init_coroutines();
    if (!detail::fn_type_slot()) detail::fn_type_slot() = detail::make_fn_type();
}

}  // namespace vrt

// VRT_MODULE(name, m) { ... } defines an extension module like NB_MODULE and
// runs vrt::init(m) first. Unlike NB_MODULE, an error raised while the module
// loads (a failed import of a neighbour, say) reaches the importer as that
// very error, not wrapped in an ImportError of nanobind's.
#if NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1
#define VRT_MODULE(name, variable)                                                                              \
    static void vrt_##name##_body(::nanobind::module_&);                                                        \
    static int vrt_##name##_exec(PyObject* m) {                                                                 \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                              \
        if (!::nanobind::detail::internals) return -1;                                                          \
        try {                                                                                                   \
            auto mod = ::nanobind::borrow<::nanobind::module_>(m);                                              \
            ::vrt::init(mod);                                                                                   \
            vrt_##name##_body(mod);                                                                             \
            return 0;                                                                                           \
        } catch (::nanobind::python_error & e) {                                                                \
            e.restore();                                                                                        \
        } catch (const std::exception& e) {                                                                     \
            PyErr_SetString(PyExc_ImportError, e.what());                                                       \
        }                                                                                                       \
        return -1;                                                                                              \
    }                                                                                                           \
    static PyObject* vrt_##name##_def = nullptr;                                                                \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                                        \
    extern "C" PyObject* PyInit_##name(void) {                                                                  \
        ::nanobind::detail::init_singletons();                                                                  \
        if (!::nanobind::detail::nb_backend_init(#name)) return nullptr;                                        \
        if (!vrt_##name##_def)                                                                                  \
            vrt_##name##_def = NB_CALL(module_new)(#name, nullptr, (void*)vrt_##name##_exec, NB_ABI_MINOR_TAG); \
        return vrt_##name##_def;                                                                                \
    }                                                                                                           \
    void vrt_##name##_body([[maybe_unused]] ::nanobind::module_& variable)
#else
#error \
    "VRT_MODULE follows the module definition of nanobind 3.1 (pinned in pyproject.toml); check it against this release"
#endif
