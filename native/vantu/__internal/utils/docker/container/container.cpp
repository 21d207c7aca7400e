// vantu.__internal.utils.docker.container: the algorithm containers on the
// local Docker Engine: list the running ones, stop and remove them, launch
// one with the runtime the caller names or, when that fails, without it.
//
// Image names are read through the image module; neighbours and the
// module's own functions are looked up at every use.
#include <vrt/vrt.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Marks the containers of one launch, so that what a failed first run left
// on the engine can be found and removed.
constexpr const char* LAUNCH_LABEL = "vantu.launch";

nb::object image() { return VRT_G("image"); }
nb::object error_class(const char* name) { return VRT_G("exceptions").attr(name); }

nb::object get_all() {
    return VRT_G("client").attr(VRT_NAME("get"))().attr(VRT_NAME("containers")).attr(VRT_NAME("list"))();
}

nb::object get(nb::object image_id_or_name) {
    return VRT_G("client").attr(VRT_NAME("get"))().attr(VRT_NAME("containers")).attr(VRT_NAME("get"))(image_id_or_name);
}

nb::object get_all_algorithms_running() {
    nb::list records;
    for (nb::handle container : VRT_G("get_all")()) {
        nb::object id = container.attr(VRT_NAME("short_id"));
        nb::object name = image().attr(VRT_NAME("get_name"))(container.attr(VRT_NAME("image")));
        if (!vrt::truthy(image().attr(VRT_NAME("is_an_algorithm"))(name))) continue;
        records.append(vrt::dict_of(
            {{VRT_NAME("id"), id}, {VRT_NAME("name"), image().attr(VRT_NAME("get_algorithm_name"))(name)}}));
    }
    return records;
}

void kill_algorithm(nb::object algorithm_id) {
    nb::str not_found = vrt::join({vrt::text("no algorithm with ID "), algorithm_id, vrt::text(" was found")});
    try {
        nb::object container = VRT_G("get")(algorithm_id);
        nb::object name = image().attr(VRT_NAME("get_name"))(container.attr(VRT_NAME("image")));
        if (!vrt::truthy(image().attr(VRT_NAME("is_an_algorithm"))(name)))
            vrt::raise(error_class("DockerImageNotFound"), not_found);
        nb::object algorithm = image().attr(VRT_NAME("get_algorithm_name"))(name);
        VRT_G("log").attr(VRT_NAME("info"))(
            vrt::join({vrt::text("killing "), algorithm, vrt::text(" with ID "), algorithm_id, vrt::text("...")}));
        container.attr(VRT_NAME("stop"))();
        container.attr(VRT_NAME("remove"))("force"_a = true);
    } catch (nb::python_error& e) {
        // The container, or its image, went away under us.
        if (!e.matches(VRT_G("docker_errors").attr(VRT_NAME("NotFound")))) throw;
        vrt::raise_in_place_of(e.value(), error_class("DockerContainerNotFound")(not_found));
    }
}

void kill_all_algorithms() {
    for (nb::handle record : VRT_G("get_all_algorithms_running")())
        VRT_G("kill_algorithm")(vrt::getitem(record, VRT_NAME("id")));
}

// Best effort: whatever goes wrong here, the second run decides what the
// caller gets.
void remove_launch_leftovers(nb::handle engine, nb::handle launch) {
    vrt::try_call([&] {
        nb::dict filters;
        vrt::setitem(filters, VRT_NAME("label"), vrt::join({vrt::text(LAUNCH_LABEL), vrt::text("="), launch}));
        for (nb::handle left :
             engine.attr(VRT_NAME("containers")).attr(VRT_NAME("list"))("all"_a = true, "filters"_a = filters))
            left.attr(VRT_NAME("remove"))("force"_a = true);
    });
}

nb::object run_algorithm(nb::object algorithm_name, nb::object ports, nb::object runtime, nb::object volumes,
                         nb::object detach) {
    nb::object name = vrt::join({image().attr(VRT_NAME("ALGORITHM_IMAGE_PREFIX")), algorithm_name});
    if (!vrt::truthy(image().attr(VRT_NAME("exists"))(name)))
        vrt::raise(error_class("DockerImageNotFound"),
                   vrt::join({vrt::text("docker image "), name, vrt::text(" not found")}));
    nb::object engine = VRT_G("client").attr(VRT_NAME("get"))();
    nb::object run = engine.attr(VRT_NAME("containers")).attr(VRT_NAME("run"));
    nb::object launch = vrt::import("uuid").attr(VRT_NAME("uuid4"))().attr(VRT_NAME("hex"));
    nb::dict labels;
    labels[LAUNCH_LABEL] = launch;

    vrt::outcome first = vrt::try_call([&] {
        return run(name, "ports"_a = ports, "runtime"_a = runtime, "volumes"_a = volumes, "ipc_mode"_a = "host",
                   "detach"_a = detach, "labels"_a = labels);
    });
    if (first.ok()) return nb::make_tuple(first.value, true);

    // A run can fail after its container was made (a runtime that fails to
    // start, a port taken, say); that container would stay behind for good.
    remove_launch_leftovers(engine, launch);
    vrt::outcome second = vrt::try_call([&] {
        return run(name, "ports"_a = ports, "volumes"_a = volumes, "ipc_mode"_a = "host", "detach"_a = detach,
                   "labels"_a = labels);
    });
    if (second.ok()) return nb::make_tuple(second.value, false);
    remove_launch_leftovers(engine, launch);
    vrt::raise_object(second.error);
}

}  // namespace

VRT_MODULE(container, m) {
    // Imported by full path: a module that fails to load (the SDK missing,
    // say) reports its own error.
    m.attr(VRT_NAME("client")) = vrt::import("vantu.__internal.utils.docker.client");
    m.attr(VRT_NAME("image")) = vrt::import("vantu.__internal.utils.docker.image");
    m.attr(VRT_NAME("exceptions")) = vrt::import("vantu.__internal.utils.docker.exceptions");
    m.attr(VRT_NAME("log")) = vrt::from_import("vantu.__internal.utils", "log");
    m.attr(VRT_NAME("docker_errors")) = vrt::import("docker.errors");

    vrt::def("get_all", &get_all);
    vrt::def("get", &get, nb::arg("image_id_or_name"));
    vrt::def("get_all_algorithms_running", &get_all_algorithms_running);
    vrt::def("kill_algorithm", &kill_algorithm, nb::arg("algorithm_id"));
    vrt::def("kill_all_algorithms", &kill_all_algorithms);
    vrt::def("run_algorithm", &run_algorithm, nb::arg("algorithm_name"), nb::arg("ports"), nb::arg("runtime"),
             nb::arg("volumes"), nb::arg("detach") = true);
}
