// Signing a user in and out on this machine, and selecting the project.
//
// The token goes to the stored-token module and the project to the main
// account; nothing is kept here, and the password goes to the connector only.
// Neighbours are looked up at each call; nothing is caught or logged.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

namespace {
using namespace vrt::literals;

void assert_able_to_login() {
    if (vrt::assertions_disabled()) return;
    if (vrt::truthy(VRT_G("accounts_persistance").attr("at_least_one_exists"_n)()))
        vrt::raise(nb::handle(PyExc_AssertionError),
                   vrt::text("please logout before logging in again.\n\n    Usage: vantu logout\n"));
}

void login(nb::object username, nb::object password) {
    nb::object authorization_token = VRT_G("auth_connector").attr("login"_n)(username, password);
    VRT_G("auth_data").attr("save_authorization_token"_n)(username, authorization_token);
}

void save_token(nb::object username, nb::object token) {
    VRT_G("auth_data").attr("save_authorization_token"_n)(username, token);
}

void logout() { VRT_G("auth_data").attr("remove_authorization_token"_n)(); }

void set_project(nb::object project_key) { VRT_G("accounts_persistance").attr("update_project"_n)(project_key); }

}  // namespace

VRT_MODULE(authentication, m) {
    m.attr("auth_connector"_n) = vrt::import("vantu.__internal.connectors.user.authentication");
    m.attr("auth_data"_n) = vrt::import("vantu.__internal.data.user.authentication");
    m.attr("accounts_persistance"_n) = vrt::import("vantu.__internal.data.persistance.accounts");

    vrt::def("assert_able_to_login", &assert_able_to_login);
    vrt::def("login", &login, nb::arg("username"), nb::arg("password"));
    vrt::def("save_token", &save_token, nb::arg("username"), nb::arg("token"));
    vrt::def("logout", &logout);
    vrt::def("set_project", &set_project, nb::arg("project_key"));
}
