// vantu.__internal.utils.docker.image: algorithm images on the local Docker
// Engine, and their installation from an image archive.
//
// An algorithm N is installed as an image of the repository "vantu/N". Every
// call takes a fresh engine handle from `client`, and every neighbour and
// module function is looked up when it is used, so a replaced one applies to
// the next call.
#include <vrt/vrt.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using vrt::task;

namespace {
using namespace vrt::literals;

bool exists(nb::object image_name) {
    nb::object engine = VRT_G("client").attr("get"_n)("low_level"_a = true);
    return nb::len(engine.attr("images"_n)("name"_a = image_name)) > 0;
}

nb::object get_all_installed() { return VRT_G("client").attr("get"_n)().attr("images"_n).attr("list"_n)(); }

nb::object get(nb::object image_name) {
    return VRT_G("client").attr("get"_n)().attr("images"_n).attr("get"_n)(image_name);
}

nb::object get_name(nb::object image) {
    nb::object tags = vrt::getitem(image.attr("attrs"_n), "RepoTags"_n);
    // An untagged image has an empty list, or null on some engines.
    if (vrt::truthy(tags)) return vrt::getitem(tags, nb::int_(0));
    return vrt::text("");
}

// The prefix must begin the name or a path component of it: "mirror/vantu/x"
// is an algorithm image, "myvantu/x" is not (and its containers are not ours
// to kill).
bool is_an_algorithm(nb::object image_name) {
    nb::object prefix = VRT_G("ALGORITHM_IMAGE_PREFIX");
    if (vrt::truthy(image_name.attr("startswith"_n)(prefix))) return true;
    return vrt::contains(image_name, vrt::join({vrt::text("/"), prefix}));
}

nb::object get_algorithm_name(nb::object image_name) {
    nb::object repository = vrt::getitem(image_name.attr("split"_n)("/"), nb::int_(1));
    return vrt::getitem(repository.attr("split"_n)(":"), nb::int_(0));
}

nb::object get_all_algorithms_installed() {
    nb::list names;
    for (nb::handle image : VRT_G("get_all_installed")()) {
        nb::object name = VRT_G("get_name")(image);
        if (!vrt::truthy(VRT_G("is_an_algorithm")(name))) continue;
        nb::object algorithm = VRT_G("get_algorithm_name")(name);
        // The base image every algorithm is built on is not an algorithm.
        if (!vrt::eq(algorithm, vrt::text("base"))) names.append(algorithm);
    }
    return names;
}

// The repository a tag ("repo:tag") or digest ("repo@sha256:...") names.
nb::object repository_of(nb::handle reference) {
    nb::object name = vrt::getitem(reference.attr("partition"_n)("@"), nb::int_(0));
    auto [head, colon, tag] = vrt::unpack<3>(name.attr("rpartition"_n)(":"));
    // A colon before the last "/" belongs to a registry's port.
    if (vrt::truthy(colon) && !vrt::contains(tag, vrt::text("/"))) return head;
    return name;
}

// Removes the tags of `repository` from `found`; the image itself goes only
// when no other repository names it, so that another's tags survive.
void remove_names_of(nb::handle engine, nb::handle found, nb::handle repository) {
    nb::object attrs = found.attr("attrs"_n);
    auto references = [&](nb::handle key) {
        nb::object listed = attrs.attr("get"_n)(key);
        return vrt::truthy(listed) ? nb::list(listed) : nb::list();
    };
    nb::list own;
    bool named_elsewhere = false;
    for (nb::handle tag : references("RepoTags"_n)) {
        if (vrt::eq(repository_of(tag), repository))
            own.append(tag);
        else
            named_elsewhere = true;
    }
    // The engine drops a repository's digests with its last tag.
    for (nb::handle digest : references("RepoDigests"_n))
        if (!vrt::eq(repository_of(digest), repository)) named_elsewhere = true;

    nb::object remove = engine.attr("images"_n).attr("remove"_n);
    if (!named_elsewhere) {
        remove(found.attr("id"_n), "force"_a = true);
        return;
    }
    for (nb::handle tag : own) remove(tag, "force"_a = true);
}

void remove_algorithm(nb::object algorithm_name) {
    vrt::outcome removed = vrt::try_call([&] {
        nb::object engine = VRT_G("client").attr("get"_n)();
        nb::object name = vrt::join({VRT_G("ALGORITHM_IMAGE_PREFIX"), algorithm_name});
        if (!vrt::truthy(VRT_G("exists")(name)))
            vrt::raise(VRT_G("exceptions").attr("DockerImageNotFound"_n),
                       vrt::join({algorithm_name, vrt::text(" is not installed in your system")}));
        remove_names_of(engine, VRT_G("get")(name), name);
        VRT_G("log").attr("info"_n)(vrt::join({algorithm_name, vrt::text(" removed from your system")}));
    });
    if (removed.ok()) return;
    if (nb::isinstance(removed.error, VRT_G("exceptions").attr("DockerImageNotFound"_n)))
        vrt::raise_object(removed.error);
    nb::str why =
        vrt::join({vrt::text("couldn't remove "), algorithm_name, vrt::text(" ("), removed.error, vrt::text(")")});
    vrt::raise_in_place_of(removed.error, VRT_G("exceptions").attr("DockerImageRemovalError"_n)(why));
}

// `docker load -i PATH` as a child of the running loop. Cancelling the
// awaiting task kills the child at once, without waiting for it.
task<void> load(nb::object image_path) {
    nb::object process;
    nb::object error_output;
    try {
        nb::object asyncio = VRT_G("asyncio");
        nb::object pipe = asyncio.attr("subprocess"_n).attr("PIPE"_n);
        nb::object starting = asyncio.attr("create_subprocess_exec"_n)("docker", "load", "-i", image_path,
                                                                       "stdout"_a = pipe, "stderr"_a = pipe);
        process = co_await std::move(starting);
        auto [output, errors] = vrt::unpack<2>(co_await process.attr("communicate"_n)());
        error_output = errors;
    } catch (nb::python_error& e) {
        if (!e.matches(VRT_G("asyncio").attr("CancelledError"_n))) throw;
        // Cancelled while starting: the loop itself has ended the child.
        if (process.is_valid()) {
            try {
                process.attr("kill"_n)();
            } catch (nb::python_error& k) {
                // The child had ended already: the cancellation is still what happened.
                if (!k.matches(PyExc_ProcessLookupError)) throw;
            }
        }
        vrt::raise_in_place_of(
            e.value(), VRT_G("exceptions").attr("DockerImageLoadCancelled"_n)("algorithm installation cancelled"));
    }
    if (vrt::eq(process.attr("returncode"_n), nb::int_(0))) co_return;
    // The tool's last message is what follows its last colon.
    nb::object last = vrt::getitem(error_output.attr("decode"_n)("utf-8").attr("split"_n)(":"), nb::int_(-1));
    vrt::raise(VRT_G("exceptions").attr("DockerImageLoadError"_n), last.attr("replace"_n)("\n", ""));
}

}  // namespace

VRT_MODULE(image, m) {
    // Imported by full path: a module that fails to load (the SDK missing,
    // say) reports its own error.
    m.attr("client"_n) = vrt::import("vantu.__internal.utils.docker.client");
    m.attr("exceptions"_n) = vrt::import("vantu.__internal.utils.docker.exceptions");
    m.attr("log"_n) = vrt::from_import("vantu.__internal.utils", "log");
    m.attr("asyncio"_n) = vrt::import("asyncio");

    m.attr("ALGORITHM_IMAGE_PREFIX"_n) = vrt::text("vantu/");

    vrt::def("exists", &exists, nb::arg("image_name"));
    vrt::def_async("load", &load, nb::arg("image_path"));
    vrt::def("get_all_installed", &get_all_installed);
    vrt::def("get_all_algorithms_installed", &get_all_algorithms_installed);
    vrt::def("get", &get, nb::arg("image_name"));
    vrt::def("get_name", &get_name, nb::arg("image"));
    vrt::def("is_an_algorithm", &is_an_algorithm, nb::arg("image_name"));
    vrt::def("get_algorithm_name", &get_algorithm_name, nb::arg("image_name"));
    vrt::def("remove_algorithm", &remove_algorithm, nb::arg("algorithm_name"));
}
