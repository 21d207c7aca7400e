// Preconditions of the package's commands: somebody is signed in, and the
// setup has been run. Each is an assertion (skipped under `python -O`) whose
// text is a user hint, an empty line and the usage line that fixes it.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

namespace {
using namespace vrt::literals;

[[noreturn]] void fail(nb::handle text) { vrt::raise(nb::handle(PyExc_AssertionError), text); }

void is_authenticated() {
    if (vrt::assertions_disabled()) return;
    if (vrt::truthy(VRT_G("accounts_persistance").attr("at_least_one_exists"_n)())) return;
    fail(vrt::join({vrt::text("authentication credentials were not provided. Please login first. "
                              "(if you don't have an account, create one at "),
                    VRT_G("config").attr("WEB_URL"_n), vrt::text(")\n\n    Usage: vantu login\n")}));
}

void setup_completed() {
    if (vrt::assertions_disabled()) return;
    if (vrt::truthy(VRT_G("config").attr("system_folder_exists"_n)())) return;
    fail(vrt::text("please run the vantu setup before running this command.\n\n    Usage: vantu setup\n"));
}

}  // namespace

VRT_MODULE(asserts, m) {
    m.attr("accounts_persistance"_n) = vrt::import("vantu.__internal.data.persistance.accounts");
    m.attr("config"_n) = vrt::from_import("vantu.__internal.data", "config");

    vrt::def("is_authenticated", &is_authenticated);
    vrt::def("setup_completed", &setup_completed);
}
