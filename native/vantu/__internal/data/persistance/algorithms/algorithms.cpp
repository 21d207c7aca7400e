// One Algorithm record per algorithm name in the local record store.
#include <vrt/vrt.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {
using namespace vrt::literals;

nb::object get(nb::object name) {
    return VRT_G("session")
        .attr("query"_n)(VRT_G("Algorithm"))
        .attr("filter_by"_n)("name"_a = name)
        .attr("one_or_none"_n)();
}

// A stored name is replaced in the same commit that adds the new record, so
// the name is never left without a record (a failed commit rolls both back).
void save(nb::object name, nb::object field_name, nb::object subfield_name, nb::object label_format) {
    nb::object found = VRT_G("get")(name);
    nb::object session = VRT_G("session");
    if (!found.is_none()) session.attr("delete"_n)(found);
    nb::object record = VRT_G("Algorithm")("name"_a = name, "field_name"_a = field_name,
                                           "subfield_name"_a = subfield_name, "label_format"_a = label_format);
    session.attr("add"_n)(record);
    session.attr("commit"_n)();
}

// A name with no record is left alone.
void delete_(nb::object name) {
    nb::object found = VRT_G("get")(name);
    if (found.is_none()) return;
    nb::object session = VRT_G("session");
    session.attr("delete"_n)(found);
    session.attr("commit"_n)();
}

}  // namespace

VRT_MODULE(algorithms, m) {
    m.attr("session"_n) = vrt::from_import("vantu.__internal.data.persistance.config", "session");
    m.attr("Algorithm"_n) = vrt::from_import("vantu.__internal.data.persistance.models", "Algorithm");

    vrt::def("get", &get, nb::arg("name"));
    vrt::def("save", &save, nb::arg("name"), nb::arg("field_name"), nb::arg("subfield_name"), nb::arg("label_format"));
    vrt::def("delete", &delete_, nb::arg("name"));
}
