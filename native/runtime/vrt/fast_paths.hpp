// The switch of the runtime's fast paths (VANTU_FAST_PATHS).
#pragma once

#include <cstdlib>
#include <string_view>

namespace vrt {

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

}  // namespace vrt
