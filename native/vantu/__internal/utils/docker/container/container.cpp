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
using namespace vrt::literals;

// Marks the containers of one launch, so that what a failed first run left
// on the engine can be found and removed.
nb::handle launch_label() { return "vantu.launch"_n; }

nb::object image() { return VRT_G("image"); }

nb::object get_all() { return VRT_G("client").attr("get"_n)().attr("containers"_n).attr("list"_n)(); }

nb::object get(nb::object image_id_or_name) {
    return VRT_G("client").attr("get"_n)().attr("containers"_n).attr("get"_n)(image_id_or_name);
}

// The {"id", "name"} records of the containers of algorithm images, in order.
nb::list algorithm_records(nb::handle containers) {
    nb::list records;
    for (nb::handle container : containers) {
        nb::object id = container.attr("short_id"_n);
        nb::object name = image().attr("get_name"_n)(container.attr("image"_n));
        if (!vrt::truthy(image().attr("is_an_algorithm"_n)(name))) continue;
        records.append(vrt::dict_of({{"id"_n, id}, {"name"_n, image().attr("get_algorithm_name"_n)(name)}}));
    }
    return records;
}

nb::object get_all_algorithms_running() { return algorithm_records(VRT_G("get_all")()); }

void kill_algorithm(nb::object algorithm_id) {
    nb::str not_found = vrt::join({vrt::text("no algorithm with ID "), algorithm_id, vrt::text(" was found")});
    try {
        nb::object container = VRT_G("get")(algorithm_id);
        nb::object name = image().attr("get_name"_n)(container.attr("image"_n));
        if (!vrt::truthy(image().attr("is_an_algorithm"_n)(name)))
            vrt::raise(VRT_G("exceptions").attr("DockerImageNotFound"_n), not_found);
        nb::object algorithm = image().attr("get_algorithm_name"_n)(name);
        VRT_G("log").attr("info"_n)(
            vrt::join({vrt::text("killing "), algorithm, vrt::text(" with ID "), algorithm_id, vrt::text("...")}));
        container.attr("stop"_n)();
        container.attr("remove"_n)("force"_a = true);
    } catch (nb::python_error& e) {
        // The container, or its image, went away under us.
        if (!e.matches(VRT_G("docker_errors").attr("NotFound"_n))) throw;
        vrt::raise_in_place_of(e.value(), VRT_G("exceptions").attr("DockerContainerNotFound"_n)(not_found));
    }
}

// The running algorithms, then the containers of algorithms that are not
// running: made but never started (a launch the engine failed, or that
// lost the engine half-way) or ended.
void kill_all_algorithms() {
    for (nb::handle record : VRT_G("get_all_algorithms_running")())
        VRT_G("kill_algorithm")(vrt::getitem(record, "id"_n));
    nb::dict filters;
    nb::list states;
    states.append("created");
    states.append("exited");
    vrt::setitem(filters, "status"_n, states);
    nb::object stopped =
        VRT_G("client").attr("get"_n)().attr("containers"_n).attr("list"_n)("all"_a = true, "filters"_a = filters);
    for (nb::handle record : algorithm_records(stopped)) VRT_G("kill_algorithm")(vrt::getitem(record, "id"_n));
}

// Best effort: whatever goes wrong here, the second run decides what the
// caller gets.
void remove_launch_leftovers(nb::handle engine, nb::handle launch) {
    vrt::try_call([&] {
        nb::dict filters;
        vrt::setitem(filters, "label"_n, vrt::join({launch_label(), vrt::text("="), launch}));
        for (nb::handle left : engine.attr("containers"_n).attr("list"_n)("all"_a = true, "filters"_a = filters))
            left.attr("remove"_n)("force"_a = true);
    });
}

nb::object run_with_fallback(nb::handle name, nb::handle ports, nb::handle runtime, nb::handle volumes,
                             nb::handle detach) {
    if (!vrt::truthy(image().attr("exists"_n)(name)))
        vrt::raise(VRT_G("exceptions").attr("DockerImageNotFound"_n),
                   vrt::join({vrt::text("docker image "), name, vrt::text(" not found")}));
    nb::object engine = VRT_G("client").attr("get"_n)();
    nb::object run = engine.attr("containers"_n).attr("run"_n);
    nb::object launch = vrt::import("uuid").attr("uuid4"_n)().attr("hex"_n);
    nb::dict labels;
    vrt::setitem(labels, launch_label(), launch);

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

// Whether `error` says the engine cannot be reached or went away (its
// socket gone, the connection cut, no answer in time): the HTTP layer's
// errors, which the SDK lets through from its calls and wraps when it makes
// a client.
bool engine_unreachable(nb::handle error) {
    nb::object http_errors = vrt::import("requests.exceptions");
    for (nb::handle e : {error, nb::handle(error.attr("__cause__"_n))})
        if (nb::isinstance(e, http_errors.attr("ConnectionError"_n)) ||
            nb::isinstance(e, http_errors.attr("Timeout"_n)))
            return true;
    return false;
}

// An engine that cannot be reached is the module's error. What a launch
// that lost the engine left on it is removed by kill_all_algorithms once
// the engine is back.
nb::object run_algorithm(nb::object algorithm_name, nb::object ports, nb::object runtime, nb::object volumes,
                         nb::object detach) {
    nb::object name = vrt::join({image().attr("ALGORITHM_IMAGE_PREFIX"_n), algorithm_name});
    vrt::outcome launched = vrt::try_call([&] { return run_with_fallback(name, ports, runtime, volumes, detach); });
    if (launched.ok()) return launched.value;
    if (!engine_unreachable(launched.error)) vrt::raise_object(launched.error);
    nb::str why = vrt::join(
        {vrt::text("couldn't reach the docker engine to run "), name, vrt::text(" ("), launched.error, vrt::text(")")});
    vrt::raise_in_place_of(launched.error, VRT_G("exceptions").attr("DockerEngineUnreachable"_n)(why));
}

}  // namespace

VRT_MODULE(container, m) {
    // Imported by full path: a module that fails to load (the SDK missing,
    // say) reports its own error.
    m.attr("client"_n) = vrt::import("vantu.__internal.utils.docker.client");
    m.attr("image"_n) = vrt::import("vantu.__internal.utils.docker.image");
    m.attr("exceptions"_n) = vrt::import("vantu.__internal.utils.docker.exceptions");
    m.attr("log"_n) = vrt::from_import("vantu.__internal.utils", "log");
    m.attr("docker_errors"_n) = vrt::import("docker.errors");

    vrt::def("get_all", &get_all);
    vrt::def("get", &get, nb::arg("image_id_or_name"));
    vrt::def("get_all_algorithms_running", &get_all_algorithms_running);
    vrt::def("kill_algorithm", &kill_algorithm, nb::arg("algorithm_id"));
    vrt::def("kill_all_algorithms", &kill_all_algorithms);
    vrt::def("run_algorithm", &run_algorithm, nb::arg("algorithm_name"), nb::arg("ports"), nb::arg("runtime"),
             nb::arg("volumes"), nb::arg("detach") = true);
}
