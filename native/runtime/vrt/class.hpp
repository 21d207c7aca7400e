// Classes made of C++ functions: ordinary Python classes (instances keep
// their state in __dict__) made by calling the metaclass of their bases with
// a namespace of such functions.
#pragma once

#include "function.hpp"
#include "names.hpp"

#include <string>

namespace vrt {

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
        nb::setattr(module(), name_.c_str(), cls);
        return cls;
    }

private:
    void put(const char* name, nb::object fn) { ns_[mangle(name_, name).c_str()] = fn; }

    std::string name_;
    nb::tuple bases_;
    nb::dict ns_;
};

}  // namespace vrt
