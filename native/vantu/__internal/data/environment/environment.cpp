// The name of the environment the package runs in, read once at load.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

VRT_MODULE(environment, m) {
    nb::object os = vrt::import("os");
    m.attr("os") = os;
    // Set means set: an empty value is kept, not replaced by the default.
    m.attr("NAME") = os.attr("environ").attr("get")("VANTU_ENVIRONMENT", "production");
}
