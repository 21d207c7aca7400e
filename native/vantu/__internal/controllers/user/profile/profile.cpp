// Loads the user's profile from the platform into the local profile holder.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

namespace {
using namespace vrt::literals;

nb::object get_and_save() {
    // The fetch and the unpacking finish before the first setter runs, so an error raised there
    // leaves the holder as it was.
    auto [user_id, plan_name, error_logging] = vrt::unpack<3>(VRT_G("user_profile").attr("get"_n)());
    nb::object holder = VRT_G("user_profile_data");
    holder.attr("set_id"_n)(user_id);
    holder.attr("set_plan_name"_n)(plan_name);
    holder.attr("set_error_logging"_n)(error_logging);
    return holder;
}

bool is_loaded() {
    nb::object holder = VRT_G("user_profile_data");
    nb::object user_id = holder.attr("user_id"_n);
    nb::object plan_name = holder.attr("plan_name"_n);
    nb::object error_logging = holder.attr("error_logging"_n);
    // Only None counts as missing, so error_logging set to False or an empty plan name still reads
    // as loaded.
    return !(user_id.is_none() || plan_name.is_none() || error_logging.is_none());
}

}  // namespace

VRT_MODULE(profile, m) {
    // Both names must match the VRT_G lookups in the functions above.
    m.attr("user_profile"_n) = vrt::import("vantu.__internal.connectors.user.profile");
    m.attr("user_profile_data"_n) = vrt::import("vantu.__internal.data.user.profile");

    vrt::def("get_and_save", &get_and_save);
    vrt::def("is_loaded", &is_loaded);
}
