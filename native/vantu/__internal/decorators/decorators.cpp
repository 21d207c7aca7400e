// Decorators for the package's commands: sign-in and setup guards, and
// logging of an error that escapes a command.
//
// Each wrapper is a function named "wrapper" that functools.update_wrapper
// then gives the wrapped callable's name, qualified name, module, docstring
// and attributes, with `__wrapped__` naming it (so inspect.signature shows its
// parameters), as `functools.wraps` does for a Python wrapper. A wrapper does
// not await: a coroutine function's wrapper returns the coroutine object.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

namespace {
using namespace vrt::literals;

nb::object wrapper_of(nb::object func, nb::handle impl, const char* qualname) {
    nb::object wrapper = vrt::make_function(impl, vrt::text("wrapper"), vrt::text(qualname), vrt::module_name());
    return VRT_G("functools").attr("update_wrapper"_n)(wrapper, func);
}

// A wrapper that runs `asserts.<assertion>()` (looked up at each call)
// before `func`; `assertion` is an interned name, kept for good.
nb::object guard(nb::object func, nb::handle assertion, const char* qualname) {
    nb::object impl = nb::cpp_function([func, assertion](nb::args args, nb::kwargs kwargs) -> nb::object {
        VRT_G("asserts").attr(assertion)();
        return vrt::call(func, args, kwargs);
    });
    return wrapper_of(func, impl, qualname);
}

nb::object authenticated(nb::object func) {
    return guard(func, "is_authenticated"_n, "authenticated.<locals>.wrapper");
}

nb::object setup_completed(nb::object func) {
    return guard(func, "setup_completed"_n, "setup_completed.<locals>.wrapper");
}

nb::object log_exceptions(nb::object spacing, nb::object raise_) {
    nb::object decorator = nb::cpp_function(
        [spacing, raise_](nb::object func) -> nb::object {
            nb::object impl = nb::cpp_function([func, spacing, raise_](nb::args args, nb::kwargs kwargs) -> nb::object {
                try {
                    return vrt::call(func, args, kwargs);
                } catch (nb::python_error& e) {
                    if (!vrt::ordinary(e)) throw;
                    // A failure in here replaces the caught error.
                    for (nb::handle line : vrt::builtin("range")(spacing)) {
                        (void)line;
                        vrt::print();
                    }
                    VRT_G("log").attr("error"_n)(e.value());
                    if (vrt::truthy(raise_)) throw;
                    return nb::none();
                }
            });
            return wrapper_of(func, impl, "log_exceptions.<locals>.decorator.<locals>.wrapper");
        },
        nb::arg("func").none());
    return vrt::make_function(decorator, vrt::text("decorator"), vrt::text("log_exceptions.<locals>.decorator"),
                              vrt::module_name());
}

}  // namespace

VRT_MODULE(decorators, m) {
    m.attr("functools"_n) = vrt::import("functools");
    m.attr("log"_n) = vrt::from_import("vantu.__internal.utils", "log");
    m.attr("asserts"_n) = vrt::from_import("vantu.__internal.utils", "asserts");

    vrt::def("log_exceptions", &log_exceptions, nb::arg("spacing") = 0, nb::arg("raise_") = false);
    vrt::def("authenticated", &authenticated, nb::arg("func"));
    vrt::def("setup_completed", &setup_completed, nb::arg("func"));
}
