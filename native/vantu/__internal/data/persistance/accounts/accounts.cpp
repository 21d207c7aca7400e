// Accounts signed in on this machine, as Account records of the local store.
//
// The functions look `session`, `Account`, `exceptions` and the module's own
// `get` up at every call, so a replaced neighbour applies at once. Nothing is
// caught or logged here: a store error reaches the caller unchanged.
#include <vrt/vrt.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {
using namespace vrt::literals;

nb::object query_accounts() { return VRT_G("session").attr("query"_n)(VRT_G("Account")); }

nb::object get(nb::object username) {
    if (username.is_none() || vrt::eq(username, vrt::text("")))
        return query_accounts().attr("filter_by"_n)("is_main"_a = true).attr("one_or_none"_n)();
    return query_accounts().attr("filter_by"_n)("username"_a = username).attr("one_or_none"_n)();
}

[[noreturn]] void raise_missing(nb::handle username) {
    nb::object cls = VRT_G("exceptions").attr("AccountDoesNotExist"_n);
    vrt::raise(cls, vrt::join({vrt::text("the account "), username, vrt::text(" does not exist")}));
}

void save(nb::object username, nb::object token, nb::object is_main) {
    nb::object found = VRT_G("get")(username);
    if (!found.is_none()) {
        // The record store's error class for an existing record, whatever its kind.
        nb::object cls = VRT_G("exceptions").attr("AlgorithmAlreadyExists"_n);
        vrt::raise(cls, vrt::join({vrt::text("the account "), username, vrt::text(" already exists")}));
    }
    nb::object session = VRT_G("session");
    nb::object account = VRT_G("Account")("username"_a = username, "token"_a = token, "is_main"_a = is_main);
    session.attr("add"_n)(account);
    session.attr("commit"_n)();
}

void update(nb::object token, nb::object username, nb::object is_main) {
    nb::object found = VRT_G("get")(username);
    if (found.is_none()) raise_missing(username);
    found.attr("token"_n) = token;
    found.attr("is_main"_n) = is_main;
    VRT_G("session").attr("commit"_n)();
}

void update_project(nb::object project_key) {
    nb::object found = VRT_G("get")();
    if (found.is_none()) return;
    found.attr("project_key"_n) = project_key;
    VRT_G("session").attr("commit"_n)();
}

void remove_(nb::object username) {
    nb::object found = VRT_G("get")(username);
    if (found.is_none()) raise_missing(username);
    nb::object session = VRT_G("session");
    session.attr("delete"_n)(found);
    session.attr("commit"_n)();
}

bool at_least_one_exists() {
    nb::object count = query_accounts().attr("count"_n)();
    return count > nb::int_(0);
}

}  // namespace

VRT_MODULE(accounts, m) {
    m.attr("session"_n) = vrt::from_import("vantu.__internal.data.persistance.config", "session");
    m.attr("Account"_n) = vrt::from_import("vantu.__internal.data.persistance.models", "Account");
    m.attr("exceptions"_n) = vrt::from_import("vantu.__internal.data.persistance", "exceptions");

    vrt::def("get", &get, nb::arg("username") = nb::none());
    vrt::def("save", &save, nb::arg("username"), nb::arg("token"), nb::arg("is_main") = true);
    vrt::def("update", &update, nb::arg("token"), nb::arg("username") = nb::none(), nb::arg("is_main") = true);
    vrt::def("update_project", &update_project, nb::arg("project_key"));
    vrt::def("remove", &remove_, nb::arg("username") = nb::none());
    vrt::def("at_least_one_exists", &at_least_one_exists);
}
