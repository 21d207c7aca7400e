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
// Tries of a result store while Redis is away: about five minutes.
constexpr int RESULT_STORE_TRIES = 70;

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
// object when no task may open it: a path holding NUL names no file (the
// system calls refuse it); a file outside the input folder is not read; a
// path that is no UTF-8 text crashes OpenCV (a lone surrogate); and only a
// regular file is opened, since opening a FIFO waits for a writer and
// would hold the task's thread for good.
nb::object confined(nb::handle full) {
    if (vrt::contains(full, vrt::text(std::string_view("\0", 1)))) return nb::object();
    nb::object os_path = vrt::import("os.path");
    nb::object folder = os_path.attr("realpath"_n)(vrt::text(INPUTS));
    nb::object resolved = os_path.attr("realpath"_n)(full);
    if (!vrt::eq(os_path.attr("commonpath"_n)(nb::make_tuple(folder, resolved)), folder)) return nb::object();
    if (vrt::try_call([&] { return resolved.attr("encode"_n)("utf-8"); }).failed()) return nb::object();
    // Tested without opening it: stat reads what the path names, whatever it is.
    if (!flag(os_path.attr("isfile"_n)(resolved))) return nb::object();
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

// An event the reporter had to give up: Redis stayed away too long.
bool events_lost(nb::handle error) { return nb::isinstance(error, VRT_G("exceptions").attr("EventsLost"_n)); }

nb::object detect_video_task(nb::object video_path) {
    nb::object file = video_to_open(video_path);
    if (!file.is_valid()) return nb::none();
    opened_video video = open_video(file);
    nb::object logger = VRT_G("logger");
    nb::object lost;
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
            // event, whatever stopped it. All but lost events: the run then
            // fails, since a video-ended event would say that all was sent.
            try {
                VRT_G("logger").attr("detected"_n)(VRT_G("algorithm").attr("detect"_n)(frame));
            } catch (nb::python_error& e) {
                if (events_lost(e.value())) lost = nb::borrow(e.value());
                break;
            }
            frame = nb::object();
        }
    }
    if (lost.is_valid()) {
        video.capture.attr("release"_n)();
        vrt::raise_object(lost);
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
    // Lost events have been reported as such: the stream fails with them.
    bool lost = error.is_valid() && events_lost(error);
    if (error.is_valid() && !lost) VRT_G("logger").attr("error"_n)(vrt::str(error));
    // A stream replaced by a newer one leaves the newer one's flag alone.
    vrt::holding(lock, [&] {
        if (is_current(capture)) set_flag("detecting", false);
    });
    if (lost) vrt::raise_object(error);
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
// task message whose body is not (args, kwargs, embed), or whose headers
// hold a value of another type than Celery reads there, ends it too, or
// runs the task with arguments no sender wrote. Every task's strategy
// refuses them first, as invalid messages: Celery logs the refusal and
// drops the message. kombu itself refuses every other content type that is
// not accepted.

nb::object mapping_class() { return vrt::from_import("collections.abc", "Mapping"); }

bool is_list(nb::handle value) { return nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value); }

// The body of a task message of protocol 2 as Celery's senders write it:
// args a list or tuple, kwargs a mapping, embed a mapping (Celery reads a
// null one as empty). A mapping that holds "args" is the hybrid form of older
// senders, which Celery checks itself.
bool well_formed(nb::handle body) {
    nb::object mapping = mapping_class();
    if (nb::isinstance(body, mapping)) return vrt::contains(body, "args"_n);
    if (!is_list(body) || nb::len(body) != 3) return false;
    nb::object args = body[0], kwargs = body[1], embed = body[2];
    return is_list(args) && nb::isinstance(kwargs, mapping) && (embed.is_none() || nb::isinstance(embed, mapping));
}

// What Celery reads of the headers before it runs a task, by the types its
// own senders write there. A value of another type fails inside Celery's
// request handling, which ends the worker (a time limit that is no pair, an
// ETA that is no date, stamps that do not hash), or stores the task's result
// where no sender looks (an id that is no text).
enum class expects { text, flag, integer, time_limits, moment, texts, mapping };

struct header {
    nb::handle (*name)();  // vrt::interned<"name">: "name"_n
    expects kind;
    bool required;  // Celery fails without it
    bool nullable;  // null stands for "not given"
    const char* wording;
};

constexpr header HEADERS[] = {
    {vrt::interned<"id">, expects::text, true, false, "a text"},
    {vrt::interned<"task">, expects::text, true, false, "a text"},
    {vrt::interned<"shadow">, expects::text, false, true, "a text or null"},
    {vrt::interned<"root_id">, expects::text, false, true, "a text or null"},
    {vrt::interned<"parent_id">, expects::text, false, true, "a text or null"},
    {vrt::interned<"argsrepr">, expects::text, false, true, "a text or null"},
    {vrt::interned<"kwargsrepr">, expects::text, false, true, "a text or null"},
    {vrt::interned<"ignore_result">, expects::flag, false, true, "true, false or null"},
    {vrt::interned<"retries">, expects::integer, false, false, "an integer"},
    {vrt::interned<"timelimit">, expects::time_limits, false, true,
     "null or [hard, soft], each a number of seconds or null"},
    {vrt::interned<"eta">, expects::moment, false, true, "null or a date and time in ISO 8601"},
    {vrt::interned<"expires">, expects::moment, false, true, "null or a date and time in ISO 8601"},
    {vrt::interned<"stamped_headers">, expects::texts, false, true, "null or a list of texts"},
    {vrt::interned<"stamps">, expects::mapping, false, true, "null or a mapping"},
};

bool is_integer(nb::handle value) { return vrt::is_int(value) && !nb::isinstance<nb::bool_>(value); }
bool is_number(nb::handle value) { return is_integer(value) || nb::isinstance<nb::float_>(value); }

// `timezone` is the application's, in which Celery makes a naive moment aware.
bool fits(const header& h, nb::handle value, nb::handle timezone) {
    if (value.is_none()) return h.nullable;
    switch (h.kind) {
        case expects::text: return vrt::is_str(value);
        case expects::flag: return nb::isinstance<nb::bool_>(value);
        case expects::integer: return is_integer(value);
        case expects::time_limits:
            if (!is_list(value) || nb::len(value) != 2) return false;
            for (nb::handle limit : value)
                if (!limit.is_none() && !is_number(limit)) return false;
            return true;
        case expects::moment:
            // As Celery reads it: parsed, then made aware.
            return vrt::try_call([&] {
                       nb::object time = vrt::import("celery.utils.time");
                       return time.attr("maybe_make_aware"_n)(time.attr("maybe_iso8601"_n)(value), timezone);
                   })
                .ok();
        case expects::texts:
            if (!nb::isinstance<nb::list>(value)) return false;
            for (nb::handle item : value)
                if (!vrt::is_str(item)) return false;
            return true;
        case expects::mapping: return nb::isinstance(value, mapping_class());
    }
    return false;
}

// Why Celery could not build a request of `headers`, or an invalid object
// when it can.
nb::object header_fault(nb::handle headers, nb::handle timezone) {
    if (!nb::isinstance(headers, mapping_class()))
        return vrt::text("refusing a task message whose headers are no mapping");
    for (const header& h : HEADERS) {
        nb::handle name = h.name();
        if (!vrt::contains(headers, name)) {
            if (!h.required) continue;
            return vrt::join({vrt::text("refusing a task message without the header "), vrt::repr(name),
                              vrt::text(": Celery expects "), vrt::text(h.wording)});
        }
        nb::object value = vrt::getitem(headers, name);
        if (fits(h, value, timezone)) continue;
        return vrt::join({vrt::text("refusing a task message whose header "), vrt::repr(name), vrt::text(" is "),
                          vrt::import("reprlib").attr("repr"_n)(value), vrt::text(": Celery expects "),
                          vrt::text(h.wording)});
    }
    return nb::object();
}

[[noreturn]] void refuse(nb::handle why) { vrt::raise(vrt::from_import("celery.exceptions", "InvalidTaskError"), why); }

// The headers Celery's default strategy builds the request of: a message of
// protocol 2 has its own, the hybrid form of older senders has them made of
// its body and its headers (by Celery's own conversion), and the body of a
// message of protocol 1 is the request itself.
nb::object request_headers(nb::handle message, nb::handle body) {
    nb::object payload = body.is_none() ? nb::object(message.attr("payload"_n)) : nb::borrow(body);
    if (nb::isinstance(payload, mapping_class()) && vrt::contains(payload, "args"_n))
        return vrt::from_import("celery.worker.strategy", "hybrid_to_proto2")(message, payload)[1];
    return body.is_none() ? nb::object(message.attr("headers"_n)) : nb::borrow(body);
}

nb::object accepted_message(nb::object handle, nb::object accepted, nb::object refused, bool protocol_2,
                            nb::object timezone, nb::object message, nb::args rest, nb::kwargs kwargs) {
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
    nb::object body = rest.size() > 0 ? nb::borrow(rest[0]) : nb::none();
    if (protocol_2 && body.is_none() && !well_formed(message.attr("payload"_n)))
        refuse(
            vrt::text("refusing a task message whose body is not [args, kwargs, embed]: args a list, kwargs "
                      "a mapping, embed a mapping or null"));
    nb::object fault = header_fault(request_headers(message, body), timezone);
    if (fault.is_valid()) refuse(fault);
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
                                     nb::arg("accepted"), nb::arg("refused"), nb::arg("protocol_2"),
                                     nb::arg("timezone"), nb::arg("message"), nb::arg("rest"), nb::arg("kwargs"));
    return vrt::import("functools")
        .attr("partial"_n)(check, handle, accepted, refused, protocol_2, conf.attr("timezone"_n));
}

// Celery looks a message's task up by the name in its headers before any
// strategy sees the message: a name that is no text (it may not even hash)
// is no task's, and goes where an unknown name goes.
nb::object strategy_of(nb::object self, nb::object name) {
    if (!vrt::is_str(name)) vrt::raise(vrt::builtin("KeyError"), name);
    return vrt::builtin("dict").attr("__getitem__"_n)(self, name);
}

// Celery answers a message of an unknown task by storing a failure under the
// message's id, which fails, ending the worker, when the id is no text or
// missing: such a message is refused as invalid instead.
nb::object on_unknown_task(nb::object self, nb::object body, nb::object message, nb::object exc) {
    // Celery reads an unknown task's id from the headers (the body of a
    // message of protocol 1), without decoding the body.
    nb::object headers = body.is_none() ? nb::object(message.attr("headers"_n)) : body;
    nb::object fault = header_fault(headers, self.attr("app"_n).attr("conf"_n).attr("timezone"_n));
    if (fault.is_valid())
        return self.attr("on_invalid_task"_n)(body, message,
                                              vrt::from_import("celery.exceptions", "InvalidTaskError")(fault));
    return vrt::from_import("celery.worker.consumer", "Consumer").attr("on_unknown_task"_n)(self, body, message, exc);
}

// The worker's consumer: Celery's own, with the two steps above.
nb::object message_consumer() {
    nb::object strategies = vrt::class_builder("Strategies", nb::make_tuple(vrt::builtin("dict")))
                                .def("__getitem__", &strategy_of, nb::arg("self"), nb::arg("name"))
                                .finish();
    return vrt::class_builder("Consumer", nb::make_tuple(vrt::from_import("celery.worker.consumer", "Consumer")))
        .attr("Strategies", strategies)
        .def("on_unknown_task", &on_unknown_task, nb::arg("self"), nb::arg("body"), nb::arg("message"), nb::arg("exc"))
        .finish();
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
    m.attr("EventQueue"_n) = vrt::from_import("vantu.computer_vision.object_detection.utils.event_queue", "EventQueue");
    m.attr("exceptions"_n) = vrt::import("vantu.computer_vision.object_detection.exceptions");
    m.attr("cv2"_n) = vrt::import("cv2");
    m.attr("log"_n) = vrt::import("vantu.__internal.utils.log");

    nb::object redis_url = vrt::text("redis://127.0.0.1:6379/0");
    m.attr("REDIS_URL"_n) = redis_url;
    nb::object celery = VRT_G("Celery")("celery-instance", "backend"_a = redis_url, "broker"_a = redis_url);
    // JSON only, both ways: a pickled message would run whatever its sender
    // wrote. A result stored while Redis is away is tried again, for about
    // as long as an event waits (Celery sleeps a random time of up to 10 s
    // between two tries): without that, a sender would wait for it forever.
    nb::list json;
    json.append(vrt::text("json"));
    celery.attr("conf"_n).attr("update"_n)(
        "task_serializer"_a = "json", "result_serializer"_a = "json", "accept_content"_a = json,
        "result_accept_content"_a = json, "worker_consumer"_a = message_consumer(),
        "result_backend_always_retry"_a = true, "result_backend_max_retries"_a = RESULT_STORE_TRIES);
    celery.attr("Task"_n).attr("Strategy"_n) = vrt::builtin("staticmethod")(
        vrt::function("refusing_strategy", "refusing_strategy", &refusing_strategy, nb::arg("task"), nb::arg("app"),
                      nb::arg("consumer"), nb::arg("kwargs")));
    m.attr("celery"_n) = celery;
    // Published through a queue whose events wait for Redis to come back
    // instead of being dropped.
    m.attr("sio"_n) =
        VRT_G("SocketIO")("message_queue"_a = redis_url, "client_manager"_a = VRT_G("EventQueue")(redis_url));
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
