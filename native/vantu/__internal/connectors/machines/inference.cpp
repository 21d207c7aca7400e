// The object-detection inference session: it installs and loads an
// algorithm with its weights on the requested device, then serves image
// downloads and detections from a queue, one command at a time, across all
// channels. Everything runs on the agent's event loop.
#include "sessions.hpp"

#include <vantu/platform.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using vrt::task;

namespace vantu::sessions {

namespace {

constexpr const char* CLS = "ObjectDetectionInferenceSession";

nb::object log() { return VRT_G("log"); }
using vantu::service::constant;
nb::object subfield() { return constant(VRT_NAME("OBJECT_DETECTION")); }
nb::object ns() { return constant(VRT_NAME("INFERENCE_SESSION")); }
bool stopped(nb::handle self) { return stop_requested(self, CLS); }
nb::object member(nb::handle self, const char* name) { return private_attr(self, CLS, name); }

// ---------------------------------------------------------------- state

void state(nb::handle self) {
    self.attr(VRT_NAME("tasks")) = nb::list();
    self.attr(VRT_NAME("images")) = nb::dict();
    self.attr(VRT_NAME("installing")) = false;
    self.attr(VRT_NAME("running")) = false;
    self.attr(VRT_NAME("status")) = nb::none();
    self.attr(VRT_NAME("command_prefix")) = vrt::join({subfield(), vrt::text("_"), ns()});
    init_private_state(self, CLS);
    set_private(self, CLS, "__downloading", nb::none());
}

// The session's state on the platform: one of "STARTING", "RUNNING",
// "STOPPING", "OFF" and "ERROR".
task<void> update_session_status(nb::object self, nb::object status) {
    nb::object project_id = self.attr(VRT_NAME("project_id")), key = self.attr(VRT_NAME("key"));
    nb::object url = vantu::service::api_url({"/projects/", project_id, "/inference/sessions/", key, "/status/set/"});
    vantu::service::request(url, "post", vrt::dict_of({{VRT_NAME("status"), status}}));
    co_return;
}

task<void> post_status(nb::handle self, const char* status) {
    co_await member(self, "__update_session_status")(vrt::text(status));
}

// Awaited after every (re)connection of the link, also long after the
// session ended; a post that fails must not keep the link from calling the
// other sessions' callbacks.
task<void> connected(nb::object self) {
    const char* status = vrt::truthy(self.attr(VRT_NAME("installing"))) ? "STARTING"
                         : vrt::truthy(self.attr(VRT_NAME("running")))  ? "RUNNING"
                                                                        : "OFF";
    vrt::outcome posted = co_await vrt::try_await(post_status(self, status));
    if (posted.failed()) log().attr(VRT_NAME("dated_error"))(posted.error);
}

// ---------------------------------------------------------------- messages

task<void> send_status(nb::object self, nb::object status, nb::object channel_name) {
    self.attr(VRT_NAME("status")) = status;
    co_await self.attr(VRT_NAME("session_send_status"))(
        subfield(), ns(), self.attr(VRT_NAME("get_prefixed_command"))(status), "channel_name"_a = channel_name);
}

task<void> send_download_progress(nb::object self, nb::object content, nb::object channel_name) {
    co_await self.attr(VRT_NAME("session_send_download_progress"))(subfield(), ns(), content,
                                                                   "channel_name"_a = channel_name);
}

task<void> send_response(nb::object self, nb::object response_type, nb::object content, nb::object channel_name) {
    co_await self.attr(VRT_NAME("session_send_response"))(
        subfield(), ns(), self.attr(VRT_NAME("get_prefixed_command"))(response_type), content, channel_name);
}

task<void> status_of(nb::handle self, nb::handle name, nb::handle channel_name) {
    co_await self.attr(VRT_NAME("send_status"))(constant(name), channel_name);
}

// ---------------------------------------------------------------- commands

// Delete the channel's image, if it holds one, and forget it.
void drop_image(nb::handle self, nb::handle channel_name) {
    nb::object images = self.attr(VRT_NAME("images"));
    if (!vrt::contains(images, channel_name)) return;
    nb::object image = vrt::getitem(images, channel_name);
    vrt::delitem(images, channel_name);
    image.attr(VRT_NAME("delete"))();
}

// Deletes every image held but the one a download is writing (the command
// loop lets that one go once its download has ended).
void drop_images(nb::handle self) {
    nb::object images = self.attr(VRT_NAME("images"));
    nb::object downloading = member(self, "__downloading");
    for (nb::handle channel_name : vrt::builtin("list")(images.attr(VRT_NAME("keys"))())) {
        if (vrt::getitem(images, channel_name).is(downloading)) continue;
        vrt::outcome deleted = vrt::try_call([&] { drop_image(self, channel_name); });
        if (deleted.failed()) log().attr(VRT_NAME("dated_error"))(deleted.error);
    }
}

task<void> download_image(nb::object self, nb::object args, nb::object channel_name) {
    nb::object url = vrt::getitem(args, VRT_NAME("image_url"));
    drop_image(self, channel_name);  // a replaced image is not left behind
    nb::object image = VRT_G("URLImage")(url);
    vrt::setitem(self.attr(VRT_NAME("images")), channel_name, image);
    set_private(self, CLS, "__downloading", image);
    vrt::outcome fetched = co_await vrt::try_await(image.attr(VRT_NAME("download"))("retry"_a = true));
    set_private(self, CLS, "__downloading", nb::none());
    if (fetched.failed()) {
        // The image removed its own file; the channel holds no image.
        nb::object images = self.attr(VRT_NAME("images"));
        if (vrt::contains(images, channel_name) && vrt::getitem(images, channel_name).is(image))
            vrt::delitem(images, channel_name);
        vrt::raise_object(fetched.error);
    }
    co_await status_of(self, VRT_NAME("IMAGE_DOWNLOADED"), channel_name);
}

task<void> detect(nb::object self, nb::object image, nb::object channel_name) {
    nb::object input = image;
    if (vrt::truthy(VRT_G("system").attr(VRT_NAME("is_using_raw_code"))()))
        input = co_await image.attr(VRT_NAME("load"))();
    nb::object detections = self.attr(VRT_NAME("algorithm")).attr(VRT_NAME("detect"))(input);
    co_await self.attr(VRT_NAME("send_response"))(constant(VRT_NAME("IMAGE_DETECTED")), detections, channel_name);
}

// Each detection consumes the channel's image, whatever its outcome.
task<void> detect_image(nb::object self, nb::object, nb::object channel_name) {
    nb::object images = self.attr(VRT_NAME("images"));
    if (!vrt::contains(images, channel_name))
        vrt::raise(nb::handle(PyExc_LookupError),
                   vrt::text("no image downloaded on this channel: send DOWNLOAD_IMAGE first"));
    vrt::outcome detected = co_await vrt::try_await(detect(self, vrt::getitem(images, channel_name), channel_name));
    drop_image(self, channel_name);
    if (detected.failed()) vrt::raise_object(detected.error);
}

task<void> execute(nb::object self, nb::object command, nb::object args, nb::object channel_name) {
    nb::dict entry;
    vrt::setitem(entry, VRT_NAME("command"), command);
    vrt::setitem(entry, VRT_NAME("args"), args);
    vrt::setitem(entry, VRT_NAME("channel_name"), channel_name);
    self.attr(VRT_NAME("tasks")).attr(VRT_NAME("append"))(entry);
    co_await status_of(self, VRT_NAME("QUEUED"), channel_name);
}

// One command at a time, in the order queued. A command that fails is
// logged and answered on its channel; the next one is taken all the same.
task<void> execute_commands(nb::object self) {
    while (vrt::truthy(self.attr(VRT_NAME("running")))) {
        nb::object tasks = self.attr(VRT_NAME("tasks"));
        if (vrt::truthy(tasks)) {
            nb::object entry = tasks.attr(VRT_NAME("pop"))(0);
            nb::object command = vrt::getitem(entry, VRT_NAME("command"));
            nb::object args = vrt::getitem(entry, VRT_NAME("args"));
            nb::object channel_name = vrt::getitem(entry, VRT_NAME("channel_name"));
            vrt::outcome done;
            if (vrt::eq(command, constant(VRT_NAME("DOWNLOAD_IMAGE"))))
                done = co_await vrt::try_await(self.attr(VRT_NAME("download_image"))(args, channel_name));
            else if (vrt::eq(command, constant(VRT_NAME("DETECT_IMAGE"))))
                done = co_await vrt::try_await(self.attr(VRT_NAME("detect_image"))(args, channel_name));
            if (done.failed()) {
                log().attr(VRT_NAME("dated_error"))(done.error);
                vrt::outcome told =
                    co_await vrt::try_await(self.attr(VRT_NAME("send_error"))(vrt::str(done.error), channel_name));
                if (told.failed()) log().attr(VRT_NAME("dated_error"))(told.error);
            }
        }
        co_await VRT_G("asyncio").attr(VRT_NAME("sleep"))(0.01);
    }
    // The session has stopped: the images it still holds go.
    drop_images(self);
}

// ---------------------------------------------------------------- start

// From "STARTING" to READY. Returns early after a stop, leaving the
// installer that still works as the session's step at work.
task<void> run_start(nb::object self, nb::object channel_name) {
    co_await post_status(self, "STARTING");
    if (stopped(self)) co_return;
    using arg = session_arg;
    start_args read = read_start_args(self,
                                      {
                                          {"algorithm_name", "algorithm", "path_name", arg::segment},
                                          {"version", "algorithm", "version_path_name", arg::segment},
                                          {"weights", "weights", nullptr, arg::segment_or_none},
                                          {"device", "device"},
                                      },
                                      {"algorithm_name", "version", "weights"});
    nb::object algorithm_name = vrt::getitem(read.values, VRT_NAME("algorithm_name"));
    nb::object algorithm_version = vrt::getitem(read.values, VRT_NAME("version"));
    nb::object weights = vrt::getitem(read.values, VRT_NAME("weights"));
    nb::object device = vrt::getitem(read.values, VRT_NAME("device"));

    nb::object client = VRT_G("Client")("remote"_a = true);
    self.attr(VRT_NAME("client")) = client;
    nb::object installation_args = read.installation_args;

    nb::object installer = VRT_G("algorithm_setup")
                               .attr(VRT_NAME("AlgorithmInstaller"))(
                                   installation_args, "remote"_a = remote_for(self, channel_name), "retry"_a = true);
    if (!co_await install_step(self, CLS, installer, "install", "installing")) co_return;
    self.attr(VRT_NAME("installing")) = false;

    co_await status_of(self, VRT_NAME("LOADING_ALGORITHM"), channel_name);
    if (stopped(self)) co_return;
    nb::object algorithm = client.attr(VRT_NAME("get"))(algorithm_name, "version"_a = algorithm_version);
    self.attr(VRT_NAME("algorithm")) = algorithm;
    co_await status_of(self, VRT_NAME("ALGORITHM_LOADED"), channel_name);
    if (stopped(self)) co_return;
    co_await status_of(self, VRT_NAME("LOADING_WEIGHTS"), channel_name);
    if (stopped(self)) co_return;
    bool gpu = vrt::eq(device, vrt::text("gpu")), cpu = vrt::eq(device, vrt::text("cpu"));
    nb::object system = VRT_G("system");
    if (vrt::truthy(system.attr(VRT_NAME("is_using_raw_code"))()))
        log().attr(VRT_NAME("info"))(vrt::join({vrt::text("loading "), weights, vrt::text(" weights...")}));
    algorithm.attr(VRT_NAME("load_weights"))(weights, "device"_a = vrt::text(gpu ? "cuda" : "cpu"));
    if (vrt::truthy(system.attr(VRT_NAME("is_using_raw_code"))()))
        log().attr(VRT_NAME("info"))(vrt::join({weights, vrt::text(" weights loaded successfully")}));
    co_await status_of(self, VRT_NAME("WEIGHTS_LOADED"), channel_name);
    if (stopped(self)) co_return;
    if (cpu || gpu) {
        co_await status_of(self, cpu ? VRT_NAME("SENDING_ALGORITHM_TO_CPU") : VRT_NAME("SENDING_ALGORITHM_TO_GPU"),
                           channel_name);
        if (stopped(self)) co_return;
        algorithm.attr(cpu ? "to_cpu" : "to_gpu")();
        co_await status_of(self, cpu ? VRT_NAME("ALGORITHM_SENT_TO_CPU") : VRT_NAME("ALGORITHM_SENT_TO_GPU"),
                           channel_name);
        if (stopped(self)) co_return;
    }

    self.attr(VRT_NAME("running")) = true;
    self.attr(VRT_NAME("create_task"))(self.attr(VRT_NAME("execute_commands"))());
    co_await post_status(self, "RUNNING");
    if (stopped(self)) co_return;
    co_await self.attr(VRT_NAME("session_started_callback"))(subfield(), ns(), "channel_name"_a = channel_name);
    co_await status_of(self, VRT_NAME("READY"), channel_name);
    if (vrt::truthy(system.attr(VRT_NAME("is_using_raw_code"))()))
        log().attr(VRT_NAME("info"))(vrt::join({algorithm_name, vrt::text(" ready")}));
}

// A start that ends early leaves nothing behind: the installer is
// cancelled, the algorithm and the client are let go, the command loop ends.
task<void> abandon(nb::object self) {
    self.attr(VRT_NAME("running")) = false;
    self.attr(VRT_NAME("installing")) = false;
    nb::object cancelled = co_await cancel_worker(self, CLS);
    if (cancelled.is_valid()) log().attr(VRT_NAME("dated_error"))(cancelled);
    nb::object released = release(self, CLS);
    if (released.is_valid()) log().attr(VRT_NAME("dated_error"))(released);
}

task<void> start(nb::object self, nb::object channel_name) {
    if (stopped(self)) co_return;  // stopped before it began
    vrt::outcome ran = co_await vrt::try_await(run_start(self, channel_name));
    if (ran.ok()) {
        if (stopped(self)) co_await abandon(self);
        co_return;
    }
    log().attr(VRT_NAME("dated_error"))(ran.error);
    co_await abandon(self);
    vrt::outcome posted = co_await vrt::try_await(post_status(self, "ERROR"));
    if (posted.failed()) log().attr(VRT_NAME("dated_error"))(posted.error);
    co_await self.attr(VRT_NAME("send_error"))(vrt::str(ran.error), channel_name);
    // The agent takes the next START; a stop has told it already.
    if (!stopped(self))
        co_await self.attr(VRT_NAME("session_stopped_callback"))(subfield(), ns(), "channel_name"_a = channel_name);
}

// ---------------------------------------------------------------- stop

// Every step is done whatever the earlier ones did; the first error is
// raised at the end. The installer at work is cancelled and the images held
// are deleted here, not left to the start and the command loop: after
// Ctrl-C the loop does not run again.
task<void> stop(nb::object self, nb::object channel_name) {
    set_private(self, CLS, "__stop_requested", nb::bool_(true));
    nb::object error;
    auto keep = [&error](const vrt::outcome& step) {
        if (step.failed() && !error.is_valid()) error = step.error;
    };
    keep(co_await vrt::try_await(post_status(self, "STOPPING")));
    if (vrt::truthy(self.attr(VRT_NAME("installing")))) self.attr(VRT_NAME("installing")) = false;
    nb::object cancelled = co_await cancel_worker(self, CLS);
    if (cancelled.is_valid() && !error.is_valid()) error = cancelled;
    nb::object released = release(self, CLS);
    if (released.is_valid() && !error.is_valid()) error = released;
    self.attr(VRT_NAME("running")) = false;
    drop_images(self);
    keep(co_await vrt::try_await(post_status(self, "OFF")));
    keep(co_await vrt::try_await(
        self.attr(VRT_NAME("session_stopped_callback"))(subfield(), ns(), "channel_name"_a = channel_name)));
    keep(co_await vrt::try_await(status_of(self, VRT_NAME("ENDED"), channel_name)));
    if (error.is_valid()) vrt::raise_object(error);
}

}  // namespace

void bind_inference_session() {
    nb::str empty = vrt::text("");
    vrt::class_builder b(CLS);
    def_init<&state>(b)
        .def_async("detect_image", &detect_image, nb::arg("self"), nb::arg("args"), nb::arg("channel_name"))
        .def_async("download_image", &download_image, nb::arg("self"), nb::arg("args"), nb::arg("channel_name"))
        .def_async("execute", &execute, nb::arg("self"), nb::arg("command"), nb::arg("args"), nb::arg("channel_name"))
        .def_async("execute_commands", &execute_commands, nb::arg("self"))
        .def_async("connected", &connected, nb::arg("self"))
        .def_async("stop", &stop, nb::arg("self"), nb::arg("channel_name") = empty)
        .def_async("__update_session_status", &update_session_status, nb::arg("self"), nb::arg("status"))
        .def_async("send_status", &send_status, nb::arg("self"), nb::arg("status"), nb::arg("channel_name") = empty)
        .def_async("send_download_progress", &send_download_progress, nb::arg("self"), nb::arg("content"),
                   nb::arg("channel_name") = empty)
        .def_async("send_response", &send_response, nb::arg("self"), nb::arg("response_type"), nb::arg("content"),
                   nb::arg("channel_name") = empty)
        .def("get_prefixed_command", &get_prefixed_command, nb::arg("self"), nb::arg("command"))
        .def_async("start", &start, nb::arg("self"), nb::arg("channel_name") = empty)
        .finish_in_module();
}

}  // namespace vantu::sessions
