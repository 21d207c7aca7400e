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

using vantu::service::constant;

// Runs the life of an inference session, whose state lives in Python attributes of the session
// object. run_start installs and loads the algorithm, sets running and starts execute_commands as
// a task of its own. From then on execute appends commands to tasks, and the loop takes them one
// by one and hands them to download_image or detect_image. The two share the images dict, which
// holds at most one image per channel. Progress goes out two ways: as messages on the channel and
// as posts to the platform.
class inference_kind final : public session_kind {
public:
    inference_kind() : session_kind("ObjectDetectionInferenceSession", "OBJECT_DETECTION", "INFERENCE_SESSION", true) {}

    void make_names() override {
        session_kind::make_names();
        // post_status finds the method on the session by this name, so make_names must have run
        // before the first status is posted.
        update_session_status = private_name(cls, "__update_session_status");
    }
    nb::handle update_session_status;

    void own_state(nb::handle self) const override;
    task<void> run_start(nb::object self, nb::object channel_name) const override;
    task<void> start_failed(nb::object self) const override;
    task<void> stopping(nb::object self) const override;
    task<void> let_go(nb::object self) const override;
    task<void> stopped(nb::object self, nb::object channel_name) const override;
};

// One object serves every session, which is why its methods are const and whatever differs between
// sessions is set on self.
inference_kind INFERENCE;

nb::object subfield() { return INFERENCE.subfield(); }
nb::object ns() { return INFERENCE.ns(); }
bool asked_to_stop(nb::handle self) { return sessions::asked_to_stop(INFERENCE, self); }

// ---------------------------------------------------------------- state

void inference_kind::own_state(nb::handle self) const {
    // Made anew for each session, so that no two share a queue or an image dict.
    self.attr("tasks"_n) = nb::list();
    self.attr("images"_n) = nb::dict();
    self.attr("installing"_n) = false;
    self.attr("running"_n) = false;
    self.attr("status"_n) = nb::none();
    self.attr("command_prefix"_n) = vrt::join({subfield(), vrt::text("_"), ns()});
}

// The session's state on the platform: one of "STARTING", "RUNNING",
// "STOPPING", "OFF" and "ERROR".
task<void> update_session_status(nb::object self, nb::object status) {
    nb::object project_id = self.attr("project_id"_n), key = self.attr("key"_n);
    // The literals go in as they are, while project_id and key are percent-encoded: a project 12
    // with key "a/b" gives /projects/12/inference/sessions/a%2Fb/status/set/ after the base URL.
    nb::object url = vantu::service::api_url({"/projects/", project_id, "/inference/sessions/", key, "/status/set/"});
    // The answer is not looked at, so only an exception makes the post fail; an error status code
    // passes without notice.
    vantu::service::request(url, "post", vrt::dict_of({{"status"_n, status}}));
    co_return;
}

// Goes through the attribute on self, not straight to the C++ function, so a replaced method is
// honoured. self is a borrowed handle and the task is lazy: the caller must keep the session alive
// until the await is over.
task<void> post_status(nb::handle self, const char* status) {
    co_await nb::getattr(self, INFERENCE.update_session_status)(vrt::text(status));
}

// Awaited after every (re)connection of the link, also long after the
// session ended; a post that fails must not keep the link from calling the
// other sessions' callbacks.
task<void> connected(nb::object self) {
    const char* status = vrt::truthy(self.attr("installing"_n)) ? "STARTING"
                         : vrt::truthy(self.attr("running"_n))  ? "RUNNING"
                                                                : "OFF";
    vrt::outcome posted = co_await vrt::try_await(post_status(self, status));
    if (posted.failed()) VRT_G("log").attr("dated_error"_n)(posted.error);
}

// ---------------------------------------------------------------- messages

task<void> send_status(nb::object self, nb::object status, nb::object channel_name) {
    // Keeps the bare name, while the message carries the prefixed one. It is set before sending,
    // so it holds the new status even if the send fails.
    self.attr("status"_n) = status;
    co_await self.attr("session_send_status"_n)(subfield(), ns(), self.attr("get_prefixed_command"_n)(status),
                                                "channel_name"_a = channel_name);
}

task<void> send_download_progress(nb::object self, nb::object content, nb::object channel_name) {
    co_await self.attr("session_send_download_progress"_n)(subfield(), ns(), content, "channel_name"_a = channel_name);
}

task<void> send_response(nb::object self, nb::object response_type, nb::object content, nb::object channel_name) {
    co_await self.attr("session_send_response"_n)(subfield(), ns(), self.attr("get_prefixed_command"_n)(response_type),
                                                  content, channel_name);
}

// Looks the name up in constants, then sends it through the session's own send_status. The handles
// are borrowed, so the awaiting caller must hold the channel name until this ends.
task<void> status_of(nb::handle self, nb::handle name, nb::handle channel_name) {
    co_await self.attr("send_status"_n)(constant(name), channel_name);
}

// ---------------------------------------------------------------- commands

// Delete the channel's image, if it holds one, and forget it.
void drop_image(nb::handle self, nb::handle channel_name) {
    nb::object images = self.attr("images"_n);
    if (!vrt::contains(images, channel_name)) return;
    nb::object image = vrt::getitem(images, channel_name);
    // Forgotten before it is deleted: if delete raises, the dict no longer points at the image,
    // and a download in hand can tell that it was dropped. The local reference keeps the object
    // alive for the call below.
    vrt::delitem(images, channel_name);
    image.attr("delete"_n)();
}

// Deletes every image held, also one whose download is in hand: that
// download stops, and what it wrote goes as its worker ends.
void drop_images(nb::handle self) {
    // Walks a copy of the keys, because drop_image removes entries and Python does not allow a
    // dict to change size while it is iterated.
    for (nb::handle channel_name : vrt::builtin("list")(self.attr("images"_n).attr("keys"_n)())) {
        // Each deletion is caught on its own, so one that fails is logged and the remaining images
        // are still deleted.
        vrt::outcome deleted = vrt::try_call([&] { drop_image(self, channel_name); });
        if (deleted.failed()) VRT_G("log").attr("dated_error"_n)(deleted.error);
    }
}

task<void> download_image(nb::object self, nb::object args, nb::object channel_name) {
    // Read before the old image is dropped, so a request without image_url fails and leaves the
    // channel's present image in place.
    nb::object url = vrt::getitem(args, "image_url"_n);
    drop_image(self, channel_name);  // a replaced image is not left behind
    nb::object image = VRT_G("URLImage")(url);
    // Stored before the download is awaited, so that a stop arriving meanwhile finds the image and
    // can delete it.
    vrt::setitem(self.attr("images"_n), channel_name, image);
    vrt::outcome fetched = co_await vrt::try_await(image.attr("download"_n)("retry"_a = true));
    if (fetched.failed()) {
        // The image removed its own file. A stop deletes and forgets the
        // images held: a download it stopped is no error of the requester's,
        // whose session has ended.
        nb::object images = self.attr("images"_n);
        // Compares identity, not just presence, so that this failure never removes another image
        // stored under the same channel. Still held: forget it and raise. Dropped by a stop: end
        // quietly. Dropped without a stop: raise and leave the dict alone.
        bool held = vrt::contains(images, channel_name) && vrt::getitem(images, channel_name).is(image);
        if (!held && asked_to_stop(self)) co_return;
        if (held) vrt::delitem(images, channel_name);
        vrt::raise_object(fetched.error);
    }
    co_await status_of(self, "IMAGE_DOWNLOADED"_n, channel_name);
}

task<void> detect(nb::object self, nb::object image, nb::object channel_name) {
    nb::object input = image;
    // With raw code the detector gets what load returns; otherwise it gets the image object
    // itself.
    if (vrt::truthy(VRT_G("system").attr("is_using_raw_code"_n)())) input = co_await image.attr("load"_n)();
    // A plain call, not an await: the event loop does nothing else until the detection returns.
    nb::object detections = self.attr("algorithm"_n).attr("detect"_n)(input);
    co_await self.attr("send_response"_n)(constant("IMAGE_DETECTED"_n), detections, channel_name);
}

// Each detection consumes the channel's image, whatever its outcome.
task<void> detect_image(nb::object self, nb::object, nb::object channel_name) {
    nb::object images = self.attr("images"_n);
    if (!vrt::contains(images, channel_name))
        vrt::raise(nb::handle(PyExc_LookupError),
                   vrt::text("no image downloaded on this channel: send DOWNLOAD_IMAGE first"));
    // The outcome is held back so that the image is dropped after success and failure alike; the
    // error is raised again afterwards. detect owns a reference, so the image object outlives a
    // stop that empties the dict meanwhile.
    vrt::outcome detected = co_await vrt::try_await(detect(self, vrt::getitem(images, channel_name), channel_name));
    // Does nothing if a stop has already removed the image.
    drop_image(self, channel_name);
    if (detected.failed()) vrt::raise_object(detected.error);
}

// Only queues the command; execute_commands runs it later. The entry is appended before QUEUED is
// sent, so a failed send still leaves the command in the queue. running is not checked, so a
// command that arrives during the start waits until the loop begins.
task<void> execute(nb::object self, nb::object command, nb::object args, nb::object channel_name) {
    nb::dict entry;
    vrt::setitem(entry, "command"_n, command);
    vrt::setitem(entry, "args"_n, args);
    vrt::setitem(entry, "channel_name"_n, channel_name);
    self.attr("tasks"_n).attr("append"_n)(entry);
    co_await status_of(self, "QUEUED"_n, channel_name);
}

// One command at a time, in the order queued. A command that fails is
// logged and answered on its channel; the next one is taken all the same.
task<void> execute_commands(nb::object self) {
    // Tested once per turn: a command in hand is finished after running turns false, but those
    // still queued are not taken.
    while (vrt::truthy(self.attr("running"_n))) {
        nb::object tasks = self.attr("tasks"_n);
        if (vrt::truthy(tasks)) {
            // Removed before it runs, so a command that fails is not tried again.
            nb::object entry = tasks.attr("pop"_n)(0);
            nb::object command = vrt::getitem(entry, "command"_n);
            nb::object args = vrt::getitem(entry, "args"_n);
            nb::object channel_name = vrt::getitem(entry, "channel_name"_n);
            vrt::outcome done;
            if (vrt::eq(command, constant("DOWNLOAD_IMAGE"_n)))
                done = co_await vrt::try_await(self.attr("download_image"_n)(args, channel_name));
            else if (vrt::eq(command, constant("DETECT_IMAGE"_n)))
                done = co_await vrt::try_await(self.attr("detect_image"_n)(args, channel_name));
            if (done.failed()) {
                VRT_G("log").attr("dated_error"_n)(done.error);
                // The error answer may fail too, for instance when the link is down. That is
                // caught and logged, so that it does not end the loop for the other channels.
                vrt::outcome told =
                    co_await vrt::try_await(self.attr("send_error"_n)(vrt::str(done.error), channel_name));
                if (told.failed()) VRT_G("log").attr("dated_error"_n)(told.error);
            }
        }
        // Needed even when the queue is empty: without an await here the loop would never give
        // control back, and nothing could queue a command. An idle session takes up a new command
        // after about 10 ms.
        co_await VRT_G("asyncio").attr("sleep"_n)(0.01);
    }
    // The session has stopped: the images it still holds go.
    drop_images(self);
}

// ---------------------------------------------------------------- start

// From "STARTING" to READY.
task<void> inference_kind::run_start(nb::object self, nb::object channel_name) const {
    co_await post_status(self, "STARTING");
    // Other code runs during an await, so a stop may have come in meanwhile. The test is repeated
    // through the start, so that a stopped session neither loads further nor reports progress.
    if (asked_to_stop(self)) co_return;
    using arg = session_arg;
    // The first name in each row is the key its value is read back under just below, so the rows
    // and those reads must be changed together.
    start_args read = read_start_args(self,
                                      {
                                          {"algorithm_name"_n, "algorithm"_n, "path_name"_n, arg::segment},
                                          {"version"_n, "algorithm"_n, "version_path_name"_n, arg::segment},
                                          {"weights"_n, "weights"_n, nb::handle(), arg::segment_or_none},
                                          {"device"_n, "device"_n},
                                      },
                                      {"algorithm_name"_n, "version"_n, "weights"_n});
    nb::object algorithm_name = read["algorithm_name"_n];
    nb::object algorithm_version = read["version"_n];
    nb::object weights = read["weights"_n];
    nb::object device = read["device"_n];

    nb::object client = VRT_G("Client")("remote"_a = true);
    self.attr("client"_n) = client;
    nb::object installation_args = read.installation_args;

    nb::object installer = VRT_G("algorithm_setup")
                               .attr("AlgorithmInstaller"_n)(
                                   installation_args, "remote"_a = remote_for(self, channel_name), "retry"_a = true);
    // A false result ends the start here, with nothing loaded and no further status sent from this
    // method.
    if (!co_await install_step(*this, self, installer, "install"_n, "installing"_n)) co_return;
    // connected tests this flag before running, so if it stayed set, every reconnection would go
    // on posting "STARTING" for a session that is already serving.
    self.attr("installing"_n) = false;

    co_await status_of(self, "LOADING_ALGORITHM"_n, channel_name);
    if (asked_to_stop(self)) co_return;
    nb::object algorithm = client.attr("get"_n)(algorithm_name, "version"_a = algorithm_version);
    // Kept on the session because detect reads it from there for each image.
    self.attr("algorithm"_n) = algorithm;
    co_await status_of(self, "ALGORITHM_LOADED"_n, channel_name);
    if (asked_to_stop(self)) co_return;
    co_await status_of(self, "LOADING_WEIGHTS"_n, channel_name);
    if (asked_to_stop(self)) co_return;
    // "gpu" loads the weights on "cuda" and then calls to_gpu; "cpu" loads on "cpu" and calls
    // to_cpu. Any other value also loads on "cpu", but skips the move and its two statuses.
    bool gpu = vrt::eq(device, vrt::text("gpu")), cpu = vrt::eq(device, vrt::text("cpu"));
    nb::object system = VRT_G("system");
    if (vrt::truthy(system.attr("is_using_raw_code"_n)()))
        VRT_G("log").attr("info"_n)(vrt::join({vrt::text("loading "), weights, vrt::text(" weights...")}));
    algorithm.attr("load_weights"_n)(weights, "device"_a = vrt::text(gpu ? "cuda" : "cpu"));
    if (vrt::truthy(system.attr("is_using_raw_code"_n)()))
        VRT_G("log").attr("info"_n)(vrt::join({weights, vrt::text(" weights loaded successfully")}));
    co_await status_of(self, "WEIGHTS_LOADED"_n, channel_name);
    if (asked_to_stop(self)) co_return;
    if (cpu || gpu) {
        co_await status_of(self, cpu ? "SENDING_ALGORITHM_TO_CPU"_n : "SENDING_ALGORITHM_TO_GPU"_n, channel_name);
        if (asked_to_stop(self)) co_return;
        algorithm.attr(cpu ? "to_cpu"_n : "to_gpu"_n)();
        co_await status_of(self, cpu ? "ALGORITHM_SENT_TO_CPU"_n : "ALGORITHM_SENT_TO_GPU"_n, channel_name);
        if (asked_to_stop(self)) co_return;
    }

    // Set before the loop's task is made: execute_commands tests it first and would otherwise end
    // at once.
    self.attr("running"_n) = true;
    self.attr("create_task"_n)(self.attr("execute_commands"_n)());
    co_await post_status(self, "RUNNING");
    if (asked_to_stop(self)) co_return;
    // Awaited before READY goes out, so a requester that sees READY can count on the callback
    // having finished.
    co_await self.attr("session_started_callback"_n)(subfield(), ns(), "channel_name"_a = channel_name);
    co_await status_of(self, "READY"_n, channel_name);
    if (vrt::truthy(system.attr("is_using_raw_code"_n)()))
        VRT_G("log").attr("info"_n)(vrt::join({algorithm_name, vrt::text(" ready")}));
}

// Tells the platform only; nothing is sent on a channel from here.
task<void> inference_kind::start_failed(nb::object self) const { co_await post_status(self, "ERROR"); }

// ---------------------------------------------------------------- stop

// The images held are deleted by the stop itself, the one being downloaded
// too, not left to the command loop: after Ctrl-C the loop does not run again.
task<void> inference_kind::stopping(nb::object self) const { co_await post_status(self, "STOPPING"); }

task<void> inference_kind::let_go(nb::object self) const {
    // Comes before the post, so a platform that cannot be reached does not keep the images from
    // being deleted. drop_images logs failed deletions instead of raising them, so "OFF" is still
    // posted.
    drop_images(self);
    co_await post_status(self, "OFF");
}

task<void> inference_kind::stopped(nb::object self, nb::object channel_name) const {
    // A message on the channel, unlike the two stop states above, which are posted to the
    // platform.
    co_await status_of(self, "ENDED"_n, channel_name);
}

}  // namespace

void bind_inference_session() {
    nb::str empty = vrt::text("");
    // Must come before the class is built: the builder and the methods use the names it makes.
    INFERENCE.make_names();
    vrt::class_builder b(INFERENCE.cls);
    // The code above finds many of these methods by name on self, such as send_status,
    // download_image and execute_commands. A name changed only here still compiles and fails when
    // it is first looked up.
    def_init<INFERENCE>(b)
        .def_async("detect_image", &detect_image, nb::arg("self"), nb::arg("args"), nb::arg("channel_name"))
        .def_async("download_image", &download_image, nb::arg("self"), nb::arg("args"), nb::arg("channel_name"))
        .def_async("execute", &execute, nb::arg("self"), nb::arg("command"), nb::arg("args"), nb::arg("channel_name"))
        .def_async("execute_commands", &execute_commands, nb::arg("self"))
        .def_async("connected", &connected, nb::arg("self"))
        .def_async("stop", method<INFERENCE, &stop>, nb::arg("self"), nb::arg("channel_name") = empty)
        .def_async("__update_session_status", &update_session_status, nb::arg("self"), nb::arg("status"))
        .def_async("send_status", &send_status, nb::arg("self"), nb::arg("status"), nb::arg("channel_name") = empty)
        .def_async("send_download_progress", &send_download_progress, nb::arg("self"), nb::arg("content"),
                   nb::arg("channel_name") = empty)
        .def_async("send_response", &send_response, nb::arg("self"), nb::arg("response_type"), nb::arg("content"),
                   nb::arg("channel_name") = empty)
        .def("get_prefixed_command", &get_prefixed_command, nb::arg("self"), nb::arg("command"))
        .def_async("start", method<INFERENCE, &start>, nb::arg("self"), nb::arg("channel_name") = empty)
        .finish_in_module();
}

}  // namespace vantu::sessions
