// Loads the user's profile from the platform into the local profile holder.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

namespace {

nb::object get_and_save() {
    auto [user_id, plan_name, error_logging] = vrt::unpack<3>(VRT_G("user_profile").attr(VRT_NAME("get"))());
    nb::object holder = VRT_G("user_profile_data");
    holder.attr(VRT_NAME("set_id"))(user_id);
    holder.attr(VRT_NAME("set_plan_name"))(plan_name);
    holder.attr(VRT_NAME("set_error_logging"))(error_logging);
    return holder;
}

bool is_loaded() {
    nb::object holder = VRT_G("user_profile_data");
    nb::object user_id = holder.attr(VRT_NAME("user_id"));
    nb::object plan_name = holder.attr(VRT_NAME("plan_name"));
    nb::object error_logging = holder.attr(VRT_NAME("error_logging"));
    return !(user_id.is_none() || plan_name.is_none() || error_logging.is_none());
}

}  // namespace

VRT_MODULE(profile, m) {
    m.attr(VRT_NAME("user_profile")) = vrt::import("vantu.__internal.connectors.user.profile");
    m.attr(VRT_NAME("user_profile_data")) = vrt::import("vantu.__internal.data.user.profile");

    vrt::def("get_and_save", &get_and_save);
    vrt::def("is_loaded", &is_loaded);
}
