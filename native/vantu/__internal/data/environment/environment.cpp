// The name of the environment the package runs in, read once at load.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

VRT_MODULE(environment, m) {
    using namespace vrt::literals;
    nb::object os = vrt::import("os");
    m.attr("os"_n) = os;
    // Set means set: an empty value is kept, not replaced by the default.
    m.attr("NAME"_n) = os.attr("environ"_n).attr("get"_n)("VANTU_ENVIRONMENT", "production");
}
