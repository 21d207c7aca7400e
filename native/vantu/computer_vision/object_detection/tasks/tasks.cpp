// The object-detection task worker: task-queue tasks through which the
// container's algorithm is versioned, trained, given weights and settings,
// placed on a device, unloaded and run on images and videos of the input
// folder, with outcomes reported as Socket.IO events.
//
// The tasks run side by side in one worker process (a pool of threads) and
// share the module state: `algorithm`, the flags `loaded_weights`, `loaded`
// and `detecting`, and the stream's capture `iterator_video`. Every value is
// looked up when it is used, so a deployment, a pause or a monkeypatched
// neighbour applies at once.
#include <vrt/vrt.hpp>

#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {
using namespace vrt::literals;

constexpr const char* INPUTS = "/inputs/";
constexpr const char* NOT_PLACED = "you have to send the algorithm to the cpu or gpu before calling detect().";
// A stream with nothing to read (paused, or past its last frame) waits this
// long before it looks again.
constexpr double STREAM_IDLE_PAUSE = 0.02;

bool flag(nb::handle value) { return vrt::truthy(value); }
void set_flag(const char* name, bool value) { vrt::set_global(name, nb::bool_(value)); }

nb::object ok() { return vrt::dict_of({{"status"_n, vrt::text("ok")}}); }
nb::object refusal(const char* text) { return vrt::dict_of({{"error"_n, vrt::text(text)}}); }
nb::object failure(nb::handle error) { return vrt::dict_of({{"error"_n, vrt::str(error)}}); }

// Ok once `call()` has returned, else the error it raised.
template <class Call>
nb::object answer(Call&& call) {
    vrt::outcome r = vrt::try_call(std::forward<Call>(call));
    return r.failed() ? failure(r.error) : ok();
}

// Gate, call and flags of a configuration task happen under one lock, so
// two tasks that arrive together cannot both pass the same gate.
template <class Body>
nb::object configuring(Body&& body) {
    return vrt::holding(VRT_G("configuration_lock"), std::forward<Body>(body));
}

// ---------------------------------------------------------------- input paths

// "/inputs/" + path, joined as text: a path that is not text fails here as
// Python's own concatenation would.
nb::object full_path(nb::handle path) { return vrt::text(INPUTS) + path; }

// The file that `full` names once links and ".." are resolved, or an invalid
// object when that lies outside the input folder (no task reads outside it)
// or is no UTF-8 text: OpenCV crashes the process on a lone surrogate.
nb::object confined(nb::handle full) {
    nb::object os_path = vrt::import("os.path");
    nb::object folder = os_path.attr("realpath"_n)(vrt::text(INPUTS));
    nb::object resolved = os_path.attr("realpath"_n)(full);
    if (!vrt::eq(os_path.attr("commonpath"_n)(nb::make_tuple(folder, resolved)), folder)) return nb::object();
    if (vrt::try_call([&] { return resolved.attr("encode"_n)("utf-8"); }).failed()) return nb::object();
    return resolved;
}

nb::object not_found(nb::handle shown) { return vrt::join({vrt::text("file "), shown, vrt::text(" not found.")}); }

// ---------------------------------------------------------------- configuration

nb::object set_version_task(nb::object version) {
    return configuring([&] { return answer([&] { VRT_G("algorithm").attr("set_version"_n)(version); }); });
}

nb::object set(nb::object inference_config) {
    return configuring([&] { return answer([&] { VRT_G("algorithm").attr("set"_n)(inference_config); }); });
}

nb::object load_weights(nb::object weights, nb::object device) {
    return configuring([&] {
        if (flag(VRT_G("loaded_weights")))
            return refusal("you have to unload the algorithm before loading weights to it again.");
        return answer([&] {
            VRT_G("algorithm").attr("load_weights"_n)(weights, "device"_a = device);
            set_flag("loaded_weights", true);
        });
    });
}

nb::object to_device(const char* call, const char* placed, const char* no_weights) {
    return configuring([&] {
        if (flag(VRT_G("loaded"))) return refusal(placed);
        if (!flag(VRT_G("loaded_weights"))) return refusal(no_weights);
        return answer([&] {
            VRT_G("algorithm").attr(call)();
            set_flag("loaded", true);
        });
    });
}

nb::object to_cpu() {
    return to_device("to_cpu", "you have to unload the algorithm before sending it to cpu.",
                     "you have to load weights before sending the algorithm to the cpu.");
}

nb::object to_gpu() {
    return to_device("to_gpu", "you have to unload the algorithm before sending it to gpu.",
                     "you have to load weights before sending the algorithm to the gpu.");
}

nb::object unload() {
    return configuring([&] {
        if (!flag(VRT_G("loaded"))) return refusal("you have to load the algorithm before unloading it.");
        // Every error but an interrupt or an exit request is answered: the
        // sender waits for this task's result.
        nb::object error;
        try {
            VRT_G("algorithm").attr("unload"_n)();
            set_flag("loaded", false);
            set_flag("loaded_weights", false);
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
            error = nb::borrow(e.value());
        }
        if (!error.is_valid()) return ok();
        // The answer keeps its fixed text; the cause goes to the worker's log.
        VRT_G("log").attr("error"_n)(vrt::join(
            {vrt::text("couldn't unload algorithm: "), vrt::type_name(error), vrt::text(": "), vrt::str(error)}));
        return refusal("couldn't unload algorithm.");
    });
}

// ---------------------------------------------------------------- image detection

nb::object detect(nb::object image_path) {
    if (!flag(VRT_G("loaded"))) return refusal(NOT_PLACED);
    nb::object target = confined(full_path(image_path));
    nb::object image = target.is_valid() ? VRT_G("cv2").attr("imread"_n)(target) : nb::none();
    if (image.is_none()) return vrt::dict_of({{"error"_n, not_found(image_path)}});
    vrt::outcome r = vrt::try_call([&] { return VRT_G("algorithm").attr("detect"_n)(image); });
    return r.failed() ? failure(r.error) : r.value;
}

// ---------------------------------------------------------------- training

nb::object train_task(nb::object dataset, nb::object experiment, nb::object hyperparameters, nb::object weights,
                      nb::object kwargs) {
    vrt::outcome r = vrt::try_call(
        [&] { VRT_G("algorithm").attr("train"_n)(dataset, experiment, hyperparameters, weights, kwargs); });
    if (r.failed()) {
        // Listeners learn that the training is over; the task still fails.
        VRT_G("logger").attr("error"_n)(vrt::str(r.error));
        vrt::raise_object(r.error);
    }
    VRT_G("logger").attr("finished_training"_n)();
    return ok();
}

// ---------------------------------------------------------------- videos

// The checks every video task starts with. Returns the file to open, or an
// invalid object once the refusal has been reported.
nb::object video_to_open(nb::handle video_path) {
    nb::object full = full_path(video_path);
    nb::object target = confined(full);
    auto exists = [&] { return target.is_valid() && flag(VRT_G("io_info").attr("file_exists"_n)(target)); };
    if (flag(VRT_G("loaded")) && exists()) return target;
    if (!flag(VRT_G("loaded"))) {
        VRT_G("logger").attr("error"_n)(vrt::text(NOT_PLACED));
    } else if (!exists()) {
        // Tested again: a file that has appeared meanwhile is not reported.
        VRT_G("logger").attr("error"_n)(not_found(full));
    }
    return nb::object();
}

// A capture on `file` and its first frame, or an invalid frame when the file
// gives none: some files that are no video (a damaged image, a bare header)
// still open, so only a frame read tells.
struct opened_video {
    nb::object capture;
    nb::object first;
};

opened_video open_video(nb::handle file) {
    nb::object capture = VRT_G("cv2").attr("VideoCapture"_n)(file);
    if (!flag(capture.attr("isOpened"_n)())) return {capture, nb::object()};
    auto [ok, frame] = vrt::unpack<2>(capture.attr("read"_n)());
    return {capture, flag(ok) ? frame : nb::object()};
}

nb::object unreadable(nb::handle video_path) {
    return vrt::join({vrt::text("file "), full_path(video_path), vrt::text(" is not a readable video.")});
}

nb::object detect_video_task(nb::object video_path) {
    nb::object file = video_to_open(video_path);
    if (!file.is_valid()) return nb::none();
    opened_video video = open_video(file);
    nb::object logger = VRT_G("logger");
    if (!video.first.is_valid()) {
        logger.attr("error"_n)(unreadable(video_path));
    } else {
        nb::object frame = video.first;
        while (flag(VRT_G("loaded")) && flag(video.capture.attr("isOpened"_n)())) {
            if (!frame.is_valid()) {
                auto [ok, next] = vrt::unpack<2>(video.capture.attr("read"_n)());
                if (!flag(ok)) break;
                frame = next;
            }
            // Every failure here, an interruption or an exit included, ends
            // the frames quietly: the run still ends with its video-ended
            // event, whatever stopped it.
            try {
                VRT_G("logger").attr("detected"_n)(VRT_G("algorithm").attr("detect"_n)(frame));
            } catch (nb::python_error&) {
                break;
            }
            frame = nb::object();
        }
    }
    VRT_G("logger").attr("video_ended"_n)();
    video.capture.attr("release"_n)();
    return nb::none();
}

bool is_current(nb::handle capture) { return VRT_G("iterator_video").is(capture); }

nb::object start_video_detection_task(nb::object video_path) {
    nb::object file = video_to_open(video_path);
    if (!file.is_valid()) return nb::none();
    opened_video video = open_video(file);
    if (!video.first.is_valid()) {
        // Refused like a missing file: a running stream goes on.
        video.capture.attr("release"_n)();
        VRT_G("logger").attr("error"_n)(unreadable(video_path));
        return nb::none();
    }
    nb::object capture = video.capture, pending = video.first;
    // The stream lock is held while a stream reads or reports, never while
    // it detects: a new start waits for a read in progress before it
    // releases the capture, and a replaced stream never reports after the
    // new one has loaded.
    nb::object lock = VRT_G("stream_lock");
    vrt::holding(lock, [&] {
        nb::object previous = VRT_G("iterator_video");
        if (!previous.is_none()) previous.attr("release"_n)();
        vrt::set_global("iterator_video", capture);
        set_flag("detecting", true);
    });
    VRT_G("logger").attr("video_loaded"_n)();

    nb::object error;
    for (;;) {
        bool go_on = true;
        nb::object frame;
        vrt::holding(lock, [&] {
            if (!is_current(capture) || !flag(capture.attr("isOpened"_n)())) {
                go_on = false;
                return;
            }
            vrt::outcome read = vrt::try_call([&] {
                if (!flag(VRT_G("detecting"))) return;
                std::swap(frame, pending);
                if (frame.is_valid()) return;
                auto [ok, next] = vrt::unpack<2>(capture.attr("read"_n)());
                if (flag(ok)) frame = next;
            });
            if (read.failed()) {
                error = read.error;
                go_on = false;
            }
        });
        if (!go_on) break;
        if (!frame.is_valid()) {
            // Paused, or past the last frame.
            vrt::blocking_sleep(STREAM_IDLE_PAUSE);
            continue;
        }
        vrt::outcome detected = vrt::try_call([&] { return VRT_G("algorithm").attr("detect"_n)(frame); });
        if (detected.failed()) {
            error = detected.error;
            break;
        }
        vrt::holding(lock, [&] {
            if (!is_current(capture)) {
                go_on = false;
                return;
            }
            vrt::outcome reported = vrt::try_call([&] { VRT_G("logger").attr("detected"_n)(detected.value); });
            if (reported.failed()) {
                error = reported.error;
                go_on = false;
            }
        });
        if (!go_on) break;
    }
    if (error.is_valid()) VRT_G("logger").attr("error"_n)(vrt::str(error));
    // A stream replaced by a newer one leaves the newer one's flag alone.
    vrt::holding(lock, [&] {
        if (is_current(capture)) set_flag("detecting", false);
    });
    return nb::none();
}

nb::object resume_video_detection_task() {
    set_flag("detecting", true);
    return nb::none();
}

nb::object pause_video_detection_task() {
    set_flag("detecting", false);
    return nb::none();
}

nb::object alive() { return vrt::dict_of({{"status"_n, vrt::text("alive")}}); }

// ---------------------------------------------------------------- deployment

void deploy(nb::object algorithm_instance) {
    vrt::set_global("algorithm", algorithm_instance);
    algorithm_instance.attr("set_logger"_n)(VRT_G("logger"));
}

// ---------------------------------------------------------------- queue messages

// kombu hands raw bytes and text (content type application/data,
// application/text or none) to the worker whatever the accepted content
// says, and Celery's handling of such a task message ends the worker. A
// task message whose body is not (args, kwargs, embed) ends it too, or runs
// the task with arguments no sender wrote. Every task's strategy refuses
// them first, as invalid messages: Celery logs the refusal and drops the
// message. kombu itself refuses every other content type that is not
// accepted.

// The body of a task message of protocol 2 as Celery's senders write it:
// args a list or tuple, kwargs a mapping, embed a mapping (Celery reads a
// null one as empty). A mapping that holds "args" is the hybrid form of older
// senders, which Celery checks itself.
bool well_formed(nb::handle body) {
    nb::object mapping = vrt::from_import("collections.abc", "Mapping");
    if (nb::isinstance(body, mapping)) return vrt::contains(body, vrt::text("args"));
    if (!(nb::isinstance<nb::list>(body) || nb::isinstance<nb::tuple>(body)) || nb::len(body) != 3) return false;
    nb::object args = body[0], kwargs = body[1], embed = body[2];
    return (nb::isinstance<nb::list>(args) || nb::isinstance<nb::tuple>(args)) && nb::isinstance(kwargs, mapping) &&
           (embed.is_none() || nb::isinstance(embed, mapping));
}

nb::object accepted_message(nb::object handle, nb::object accepted, nb::object refused, bool protocol_2,
                            nb::object message, nb::args rest, nb::kwargs kwargs) {
    nb::object type = message.attr("content_type"_n);
    // No content type is raw bytes to kombu.
    nb::object read_as = vrt::truthy(type) ? type : nb::object(vrt::text("application/data"));
    if (vrt::contains(refused, read_as))
        vrt::raise(vrt::from_import("kombu.exceptions", "ContentDisallowed"),
                   vrt::join({vrt::text("refusing a task message of content type "), vrt::repr(type),
                              vrt::text(": the worker accepts "),
                              vrt::text(", ").attr("join"_n)(vrt::builtin("sorted")(accepted))}));
    // Celery passes no decoded body for a message of protocol 2 (the task
    // named in its headers) and decodes it in the handler.
    if (protocol_2 && rest.size() > 0 && rest[0].is_none() && !well_formed(message.attr("payload"_n)))
        vrt::raise(vrt::from_import("celery.exceptions", "InvalidTaskError"),
                   vrt::text("refusing a task message whose body is not [args, kwargs, embed]: args a list, kwargs "
                             "a mapping, embed a mapping or null"));
    nb::list args;
    args.append(message);
    for (nb::handle a : rest) args.append(a);
    return vrt::call(handle, nb::tuple(args), kwargs);
}

nb::object refusing_strategy(nb::object task, nb::object app, nb::object consumer, nb::kwargs kwargs) {
    nb::object handle =
        vrt::call(vrt::from_import("celery.worker.strategy", "default"), nb::make_tuple(task, app, consumer), kwargs);
    nb::object conf = app.attr("conf"_n);
    nb::object accepted =
        nb::frozenset(vrt::from_import("kombu.serialization", "prepare_accept_content")(conf.attr("accept_content"_n)));
    // The raw content types kombu lets through that the worker does not accept.
    nb::object refused =
        nb::frozenset(vrt::from_import("kombu.serialization", "TRUSTED_CONTENT").attr("difference"_n)(accepted));
    nb::object protocol_2 = nb::bool_(vrt::eq(conf.attr("task_protocol"_n), nb::int_(2)));
    nb::object check = vrt::function("accepted_message", "accepted_message", &accepted_message, nb::arg("handle"),
                                     nb::arg("accepted"), nb::arg("refused"), nb::arg("protocol_2"), nb::arg("message"),
                                     nb::arg("rest"), nb::arg("kwargs"));
    return vrt::import("functools").attr("partial"_n)(check, handle, accepted, refused, protocol_2);
}

// Register `f` with the application's plain task decorator under its default
// name (this module's path, a dot and `name`) and bind the task to `name`.
template <class F, class... Extra>
void task(const char* name, F&& f, const Extra&... extra) {
    nb::object fn = vrt::function_like(vrt::function(name, name, std::forward<F>(f), extra...));
    vrt::set_global(name, VRT_G("celery").attr("task"_n)(fn));
}

}  // namespace

VRT_MODULE(tasks, m) {
    m.attr("io_info"_n) = vrt::from_import("vantu.__internal.utils.io", "info");
    m.attr("ObjectDetectionWebsocketLogger"_n) =
        vrt::from_import("vantu.computer_vision.object_detection.utils", "ObjectDetectionWebsocketLogger");
    m.attr("Celery"_n) = vrt::from_import("celery", "Celery");
    m.attr("SocketIO"_n) = vrt::from_import("flask_socketio", "SocketIO");
    m.attr("cv2"_n) = vrt::import("cv2");
    m.attr("log"_n) = vrt::import("vantu.__internal.utils.log");

    nb::object redis_url = vrt::text("redis://127.0.0.1:6379/0");
    m.attr("REDIS_URL"_n) = redis_url;
    nb::object celery = VRT_G("Celery")("celery-instance", "backend"_a = redis_url, "broker"_a = redis_url);
    // JSON only, both ways: a pickled message would run whatever its sender wrote.
    nb::list json;
    json.append(vrt::text("json"));
    celery.attr("conf"_n).attr("update"_n)("task_serializer"_a = "json", "result_serializer"_a = "json",
                                           "accept_content"_a = json, "result_accept_content"_a = json);
    celery.attr("Task"_n).attr("Strategy"_n) = vrt::builtin("staticmethod")(
        vrt::function("refusing_strategy", "refusing_strategy", &refusing_strategy, nb::arg("task"), nb::arg("app"),
                      nb::arg("consumer"), nb::arg("kwargs")));
    m.attr("celery"_n) = celery;
    m.attr("sio"_n) = VRT_G("SocketIO")("message_queue"_a = redis_url);
    m.attr("logger"_n) = VRT_G("ObjectDetectionWebsocketLogger")(VRT_G("sio"));

    m.attr("algorithm"_n) = nb::none();
    m.attr("loaded_weights"_n) = false;
    m.attr("loaded"_n) = false;
    m.attr("iterator_video"_n) = nb::none();
    m.attr("detecting"_n) = false;
    nb::object threading = vrt::import("threading");
    m.attr("configuration_lock"_n) = threading.attr("Lock"_n)();
    m.attr("stream_lock"_n) = threading.attr("Lock"_n)();

    task("set_version_task", &set_version_task, nb::arg("version"));
    task("train_task", &train_task, nb::arg("dataset"), nb::arg("experiment"), nb::arg("hyperparameters"),
         nb::arg("weights"), nb::arg("kwargs"));
    task("detect_video_task", &detect_video_task, nb::arg("video_path"));
    task("start_video_detection_task", &start_video_detection_task, nb::arg("video_path"));
    task("resume_video_detection_task", &resume_video_detection_task);
    task("pause_video_detection_task", &pause_video_detection_task);
    task("detect", &detect, nb::arg("image_path"));
    task("to_cpu", &to_cpu);
    task("to_gpu", &to_gpu);
    task("load_weights", &load_weights, nb::arg("weights"), nb::arg("device"));
    task("set", &set, nb::arg("inference_config"));
    task("unload", &unload);
    task("alive", &alive);

    vrt::def("deploy", &deploy, nb::arg("algorithm_instance"));
}
