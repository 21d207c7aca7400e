// The caller's end of a served pose-estimation algorithm: configuration and
// single images over HTTP here, videos (video.cpp) and training
// (training.cpp) over Socket.IO; and what the client's files share: log
// lines, errors, shown values, threads and the pull sequences.
#include "algorithm.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::pose {

// ---------------------------------------------------------------- log and errors

void info(nb::handle text) { VRT_G("log").attr("info"_n)(text); }
void error_line(nb::handle text) { VRT_G("log").attr("error"_n)(text); }

// The class is called with the text alone, so it must accept a single argument. The cause is
// attached before the raise, and a traceback then shows both errors, as with Python's "raise ...
// from".
void log_and_raise(nb::handle cls, nb::handle text, nb::handle cause) {
    error_line(text);
    nb::object err = nb::borrow(cls)(text);
    if (cause.is_valid()) nb::setattr(err, "__cause__"_n, cause);
    vrt::raise_object(err);
}

// ---------------------------------------------------------------- values in log lines

nb::object shown(nb::handle value) {
    if (!nb::isinstance<nb::str>(value)) return nb::borrow(value);
    nb::object parse = vrt::import("urllib.parse");
    // urlsplit raises on some malformed text, for example an unclosed bracket around an IPv6 host.
    // Such text is not treated as a URL and comes back as it is.
    vrt::outcome split = vrt::try_call([&] { return parse.attr("urlsplit"_n)(value); });
    if (split.failed()) return nb::borrow(value);
    nb::object parts = split.value;
    nb::object netloc = parts.attr("netloc"_n);
    // Both a scheme and a host part are required. A weights name has neither, and a Windows path
    // such as "C:\w.pt" parses as scheme "c" with no host, so both are shown unchanged.
    if (!vrt::truthy(parts.attr("scheme"_n)) || !vrt::truthy(netloc)) return nb::borrow(value);
    // Takes what follows the last "@": "name:word@host:80" gives "host:80". Without an "@",
    // rpartition puts the whole text in its last item, so host then equals netloc, which the next
    // test uses.
    nb::object host = vrt::getitem(netloc.attr("rpartition"_n)("@"), nb::int_(2));
    // With nothing to remove, the caller's own text is returned instead of a reassembled one,
    // which could differ in spelling.
    if (vrt::eq(host, netloc) && !vrt::truthy(parts.attr("query"_n)) && !vrt::truthy(parts.attr("fragment"_n)))
        return nb::borrow(value);
    nb::str empty = vrt::text("");
    return parse.attr("urlunsplit"_n)(nb::make_tuple(parts.attr("scheme"_n), host, parts.attr("path"_n), empty, empty));
}

// A name's words: split on "_", "-" and digits and at each change of case
// ("apiKey" and "APIKey" are api, key), compared lower-case.
constexpr const char* WORDS = "[A-Z]+(?![a-z])|[A-Z]?[a-z]+";

// Words are compared whole. "APIKey" splits into "API" and "Key" and is masked; "monkey" is a
// single word that merely ends in "key" and is shown. A value that is not masked still goes
// through shown, so a URL loses its credentials under any name.
nb::object shown_keyword(nb::handle name, nb::handle value) {
    nb::object words = VRT_G("_words").attr("findall"_n)(vrt::str(name));
    for (nb::handle word : words)
        if (vrt::contains(VRT_G("_secret_words"), word.attr("lower"_n)())) return vrt::text("***");
    return shown(value);
}

nb::object forward_slashes(nb::handle path) { return vrt::str(path).attr("replace"_n)("\\", "/"); }

// ---------------------------------------------------------------- threads

// How long the exit waits for each thread it stopped.
constexpr double STOP_WAIT = 2.0;

nb::object start_daemon(nb::handle owner, nb::handle target, const char* name, nb::handle stop) {
    // The entry is made before the thread starts, so a running thread is already known to
    // stop_daemons. The owner must be hashable and weakly referenceable, and it has one entry:
    // starting a second thread for the same owner replaces the first.
    nb::object thread = VRT_G("threading").attr("Thread"_n)("target"_a = target, "name"_a = name, "daemon"_a = true);
    // Keyed weakly by its owner: a dropped sequence is not kept alive for the exit.
    vrt::setitem(VRT_G("_daemons"), owner, nb::make_tuple(thread, stop));
    thread.attr("start"_n)();
    return thread;
}

namespace {

// The entries are copied first, because the weak dictionary may shrink while other threads run.
// All stops are requested before the first join, so the threads wind down side by side. Each join
// waits up to 2 seconds: three that never end hold the exit for about 6. One failing call does not
// keep the others from their turn.
void stop_daemons() {
    nb::list running(VRT_G("_daemons").attr("values"_n)());
    for (nb::handle entry : running) vrt::try_call([&] { entry[1](); });
    for (nb::handle entry : running) vrt::try_call([&] { entry[0].attr("join"_n)(STOP_WAIT); });
}

// ---------------------------------------------------------------- the pull sequences

nb::object sequence_iter(nb::object self) { return self; }

// Errors are dropped here, as nobody could catch them from a finalizer. close also runs when the
// caller has closed the sequence already, so every close passed to define_sequence must tolerate a
// second call.
void sequence_del(nb::object self) {
    vrt::try_call([&] {
        if (!vrt::truthy(vrt::import("sys").attr("is_finalizing"_n)())) self.attr("close"_n)();
    });
}

}  // namespace

// Only the constructor, next and close differ between sequences; iteration and finalization are
// shared. As an iterator, next has to raise StopIteration at its end. The class goes into the
// module's globals under global_name, which may differ from the class's own name.
void define_sequence(const char* global_name, const char* class_name, void (*init)(nb::object, nb::object),
                     nb::object (*next)(nb::object), void (*close)(nb::object)) {
    vrt::set_global(global_name, vrt::class_builder(class_name)
                                     .def("__init__", init, nb::arg("self"), nb::arg("iterator"))
                                     .def("__iter__", &sequence_iter, nb::arg("self"))
                                     .def("__next__", next, nb::arg("self"))
                                     .def("close", close, nb::arg("self"))
                                     .def("__del__", &sequence_del, nb::arg("self"))
                                     .finish());
}

// This runs while the module loads and reads "threading" from its globals, so that attribute has
// to be bound before the call.
void define_shared() {
    vrt::set_global("_daemons", vrt::import("weakref").attr("WeakKeyDictionary"_n)());
    // This is a private CPython hook. Its callbacks run when threading shuts down, which is
    // earlier than the handlers of the atexit module, so the threads can still run Python code to
    // finish.
    VRT_G("threading").attr("_register_atexit"_n)(vrt::function("_stop_daemons", "_stop_daemons", &stop_daemons));
    vrt::set_global("_words", vrt::import("re").attr("compile"_n)(WORDS));
    nb::list secret_words;
    for (const char* word : {"token", "password", "secret", "auth", "authorization", "key"})
        secret_words.append(vrt::text(word));
    // Entries must be lower-case single words, since shown_keyword looks up one lower-cased word
    // at a time; an entry such as "api_key" would never match.
    vrt::set_global("_secret_words", vrt::builtin("frozenset")(secret_words));
    // What a buffer gets after everything that came before the link closed.
    vrt::set_global("_link_closed", vrt::builtin("object")());
}

// ---------------------------------------------------------------- the client

namespace {

nb::object name_of(nb::handle self) { return self.attr("algorithm_name"_n); }

// One HTTP call, with `data` as its JSON body unless it is None: the response
// data, or an invalid object once `raise_call_error` has come back from a
// failed call. `errors` is the bound error module whose class `error`
// (looked up when it is raised) a failed call raises.
nb::object http(nb::handle self, const char* path, nb::handle data, nb::handle errors, nb::handle error) {
    // The two parts are joined as they are, and the slash between them comes from the path, as in
    // "/detect".
    nb::object url = vrt::join({self.attr("base_url"_n), T(path)});
    nb::object api = VRT_G("DeepLearningAPI");
    // The method is called on the class with self passed in, so an override in a subclass is not
    // used. The status code plays no part: a call counts as failed when its response contains
    // "error".
    auto [response, status_code] = vrt::unpack<2>(api.attr("call_api"_n)(self, url, "data"_a = data));
    (void)status_code;
    if (vrt::contains(response, "error"_n)) {
        api.attr("raise_call_error"_n)(self, response, errors.attr(error));
        return nb::object();
    }
    return response;
}

// The configuration calls take their error classes from vantu.exceptions; handle_image calls http
// directly because its class lives in the object detection exceptions.
nb::object general(nb::handle self, const char* path, nb::handle data, nb::handle error) {
    return http(self, path, data, VRT_G("exceptions"), error);
}

// ---------------------------------------------------------------- construction and version

void init(nb::object self, nb::object field_name, nb::object subfield_name, nb::object algorithm_name,
          nb::object base_url, nb::object cuda_available, nb::object container_id, nb::object version) {
    // The order matters: the last step sends a request that needs base_url for the address and
    // algorithm_name for the log line, so the fields are set before it. Constructing the object
    // therefore already talks to the service, and a refused version makes the construction fail.
    VRT_G("ObjectDetectionAPI").attr("__init__"_n)(self, algorithm_name, "version"_a = version);
    self.attr("field_name"_n) = field_name;
    self.attr("subfield_name"_n) = subfield_name;
    self.attr("algorithm_name"_n) = algorithm_name;
    self.attr("base_url"_n) = base_url;
    self.attr("cuda_available"_n) = cuda_available;
    self.attr("device"_n) = T("cpu");
    self.attr("id"_n) = container_id;
    self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__configure_version"))(version);
}

void configure_version(nb::object self, nb::object version) {
    info(vrt::join({T("configuring "), version, T(" version of "), name_of(self), T("...")}));
    // The request below sends self.version as it stands after this call, not the argument, so the
    // two steps cannot change places.
    VRT_G("ObjectDetectionAPI").attr("set_version"_n)(self, version);
    general(self, "/set_version", vrt::dict_of({{"version"_n, self.attr("version"_n)}}), "AlgorithmVersionNotFound"_n);
}

// ---------------------------------------------------------------- weights, device, unload, settings

void load_weights(nb::object self, nb::object weights, nb::object, nb::object device) {
    // Only the log line gets the shortened form of a weights URL; the request carries the full
    // value, with any credentials or query it needs.
    info(vrt::join({T("loading "), shown(weights), T(" weights to "), name_of(self), T("...")}));
    // The service is sent "cuda" for "gpu" and "cpu" for every other value.
    nb::object word = vrt::eq(device, T("gpu")) ? T("cuda") : T("cpu");
    general(self, "/load_weights", vrt::dict_of({{"weights"_n, weights}, {"device"_n, word}}),
            "AlgorithmWeightsLoadError"_n);
}

void to_cpu(nb::object self) {
    // The device is recorded first because the log line reads it back; unload later uses it to
    // name the kind of memory.
    self.attr("device"_n) = T("cpu");
    info(vrt::join({T("sending "), name_of(self), T(" to "), self.attr("device"_n), T("...")}));
    // The "ready" line depends on a valid response, because raise_call_error may return instead of
    // raising, and http then hands back an invalid object.
    if (general(self, "/to_cpu", nb::none(), "AlgorithmToCPUError"_n).is_valid())
        info(vrt::join({name_of(self), T(" ready")}));
}

void to_gpu(nb::object self) {
    // The check uses the flag given at construction. Without cuda the call raises here, before the
    // device is changed or any request is sent.
    if (!vrt::truthy(self.attr("cuda_available"_n))) {
        nb::str text = T("cuda is not available in your system.");
        log_and_raise(VRT_G("exceptions").attr("AlgorithmToGPUError"_n), text);
    }
    self.attr("device"_n) = T("gpu");
    info(vrt::join({T("sending "), name_of(self), T(" to "), self.attr("device"_n), T("...")}));
    if (general(self, "/to_gpu", nb::none(), "AlgorithmToGPUError"_n).is_valid())
        info(vrt::join({name_of(self), T(" ready")}));
}

void unload(nb::object self) {
    // Only the log line depends on the device: "cpu" reads as "ram", anything else as "gpu
    // memory". The request is the same in both cases.
    nb::object memory = vrt::eq(self.attr("device"_n), T("cpu")) ? T("ram") : T("gpu memory");
    info(vrt::join({T("unloading "), name_of(self), T(" from "), memory, T("...")}));
    if (general(self, "/unload", nb::none(), "AlgorithmUnloadError"_n).is_valid())
        info(vrt::join({name_of(self), T(" unloaded")}));
}

void set(nb::object self, nb::kwargs inference_config) {
    nb::list pieces;
    // Masking affects the log line alone: set(conf=0.5, api_key="x") logs "conf=0.5, api_key=***",
    // while the request carries the original values.
    for (auto [name, value] : inference_config)
        pieces.append(T("{0}={1}").attr("format"_n)(name, shown_keyword(name, value)));
    nb::object settings = T(", ").attr("join"_n)(pieces);
    info(vrt::join({T("configuring "), name_of(self), T(" with the following parameters: "), settings}));
    general(self, "/set", vrt::dict_of({{"inference_config"_n, inference_config}}), "AlgorithmConfigError"_n);
}

// ---------------------------------------------------------------- detection

nb::object handle_image(nb::object self, nb::object image) {
    // The request carries the path of the image, not its pixels, with "/" as the separator even
    // for a Windows path.
    nb::object data = vrt::dict_of({{"image"_n, forward_slashes(image.attr("path"_n))}});
    nb::object response = http(self, "/detect", data, VRT_G("object_detection_exceptions"), "DetectionError"_n);
    // Reached without a response only when raise_call_error returned; the caller then gets None,
    // and no "detected" line is logged.
    if (!response.is_valid()) return nb::none();
    info(vrt::join({image.attr("path"_n), T(" detected by "), name_of(self)}));
    return response;
}

nb::object handle_video(nb::object self, nb::object video, nb::object max_buffer_size, nb::object draw_detections,
                        nb::object output, nb::object show_progress, nb::object alpha) {
    // Without an output the caller pulls the detections from the returned iterator, and
    // show_progress has no effect. With one, the work is done within this call, max_buffer_size
    // and draw_detections have no effect, and the result is None.
    if (output.is_none())
        return self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__detect_video_iterator"))(
            video, alpha, max_buffer_size, draw_detections);
    // The output is turned into text first, so a path object works too. The comparison is
    // case-sensitive: "out.avi" passes and "out.AVI" is refused, before any detection starts.
    if (!vrt::truthy(vrt::str(output).attr("endswith"_n)(".avi"))) {
        nb::str text = T("the video output file name must have a .avi extension.");
        log_and_raise(VRT_G("computer_vision_exceptions").attr("BadVideoFilename"_n), text);
    }
    self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__detect_video"))(video, output, show_progress, alpha);
    return nb::none();
}

nb::object detect(nb::object self, nb::object media, nb::object max_buffer_size, nb::object draw_detections,
                  nb::object output, nb::object show_progress, nb::object alpha) {
    // The handlers are fetched from the instance under their private names, which contain the
    // class name. These have to agree with the names registered in the class builder at module
    // load.
    if (nb::isinstance(media, VRT_G("Video")))
        return self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__handle_video"))(
            media, max_buffer_size, draw_detections, output, show_progress, alpha);
    if (nb::isinstance(media, VRT_G("Image")) || nb::isinstance(media, VRT_G("URLImage")))
        return self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__handle_image"))(media);
    nb::object text =
        vrt::join({T("object detection algorithms must recieve an Image or Video object as input, but recieved type "),
                   media.type().attr("__name__"_n), T(".")});
    // log_and_raise does not return, so the function needs no return value for other media types.
    log_and_raise(VRT_G("exceptions").attr("BadAlgorithmInput"_n), text);
}

}  // namespace

}  // namespace vantu::pose

VRT_MODULE(algorithm, m) {
    using namespace vrt::literals;
    using namespace vantu::pose;
    // Bound first of all and used again further down as the base class of
    // ObjectDetectionAlgorithm; init and configure_version also call its methods by this name.
    m.attr("ObjectDetectionAPI"_n) =
        vrt::from_import("vantu.computer_vision.pose_estimation.api", "ObjectDetectionAPI");
    m.attr("log"_n) = vrt::from_import("vantu.__internal.utils", "log");
    // detect tests its media against these three classes, so they must be the same class objects
    // that callers use to build their media.
    for (const char* name : {"Video", "Image", "URLImage"})
        nb::setattr(m, name, vrt::from_import("vantu.computer_vision.pose_estimation.utils", name));
    m.attr("exceptions"_n) = vrt::import("vantu.exceptions");
    m.attr("computer_vision_exceptions"_n) = vrt::import("vantu.computer_vision.exceptions");
    m.attr("object_detection_exceptions"_n) = vrt::import("vantu.computer_vision.object_detection.exceptions");
    m.attr("socketio"_n) = vrt::import("socketio");
    m.attr("time"_n) = vrt::import("time");
    m.attr("signal"_n) = vrt::import("signal");
    m.attr("DeepLearningAPI"_n) = vrt::from_import("vantu.api", "DeepLearningAPI");
    m.attr("threading"_n) = vrt::import("threading");
    m.attr("_queue"_n) = vrt::import("queue");  // not part of the module's interface
    m.attr("Payload"_n) = vrt::from_import("engineio.payload", "Payload");

    // Many "detected" events can come in one payload; this holds for every
    // Engine.IO connection of the process.
    m.attr("Payload"_n).attr("max_decode_packets"_n) = 99999;

    // The define functions run while the module loads, after the imports above, so the globals
    // they read through VRT_G are already there. define_shared goes first, since what it makes is
    // shared by the client's other files.
    define_shared();
    define_events();
    define_video();
    define_training();
    define_detection_iterator();
    define_training_iterator();

    // One map, shared by every call that leaves the hyperparameters out; it is only read.
    nb::dict no_hyperparameters;
    nb::str empty = vrt::text("");
    // Methods with a leading "__" are registered under the class's private names. Renaming the
    // class means changing every VRT_PRIVATE("ObjectDetectionAlgorithm", ...) in the client as
    // well, or the lookups fail when called.
    vrt::class_builder("ObjectDetectionAlgorithm", nb::make_tuple(m.attr("ObjectDetectionAPI"_n)))
        .def("__init__", &init, nb::arg("self"), nb::arg("field_name"), nb::arg("subfield_name"),
             nb::arg("algorithm_name"), nb::arg("base_url"), nb::arg("cuda_available"), nb::arg("container_id"),
             nb::arg("version") = "default")
        .def("__configure_version", &configure_version, nb::arg("self"), nb::arg("version"))
        .def("load_weights", &load_weights, nb::arg("self"), nb::arg("weights"), nb::arg("tag") = "default",
             nb::arg("device") = "cpu")
        .def("to_cpu", &to_cpu, nb::arg("self"))
        .def("to_gpu", &to_gpu, nb::arg("self"))
        .def("unload", &unload, nb::arg("self"))
        .def("__handle_video", &handle_video, nb::arg("self"), nb::arg("video"), nb::arg("max_buffer_size"),
             nb::arg("draw_detections"), nb::arg("output"), nb::arg("show_progress"), nb::arg("alpha"))
        .def("__handle_image", &handle_image, nb::arg("self"), nb::arg("image"))
        .def("detect", &detect, nb::arg("self"), nb::arg("media"), nb::arg("max_buffer_size") = 150,
             nb::arg("draw_detections") = false, nb::arg("output") = nb::none(), nb::arg("show_progress") = false,
             nb::arg("alpha") = 0.25)
        .def("__detect_video_iterator", &detect_video_iterator, nb::arg("self"), nb::arg("video"), nb::arg("alpha"),
             nb::arg("max_buffer_size"), nb::arg("draw_detections"))
        .def("__detect_video", &detect_video, nb::arg("self"), nb::arg("video"), nb::arg("output"),
             nb::arg("show_progress"), nb::arg("alpha"))
        .def("set", &set, nb::arg("self"), nb::arg("inference_config"))
        .def("train", &train, nb::arg("self"), nb::arg("dataset"), nb::arg("experiment"),
             nb::arg("hyperparameters") = no_hyperparameters, nb::arg("weights") = empty, nb::arg("kwargs"))
        .finish_in_module();
}
