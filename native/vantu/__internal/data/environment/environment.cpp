// The name of the environment the package runs in, read once at load.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

VRT_MODULE(environment, m) {
    nb::object os = vrt::import("os");
    m.attr(VRT_NAME("os")) = os;
    // Set means set: an empty value is kept, not replaced by the default.
    m.attr(VRT_NAME("NAME")) = os.attr(VRT_NAME("environ")).attr(VRT_NAME("get"))("VANTU_ENVIRONMENT", "production");
}
