// The caller's end of a served pose-estimation algorithm: configuration and
// single images over HTTP, videos and training over Socket.IO.
#include "algorithm.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::pose {

namespace {

nb::object name_of(nb::handle self) { return self.attr(VRT_NAME("algorithm_name")); }

// One HTTP call, with `data` as its JSON body unless it is None: the response
// data, or an invalid object once `raise_call_error` has come back from a
// failed call.
nb::object http(nb::handle self, const char* path, nb::handle data, nb::handle error_module, const char* error) {
    nb::object url = vrt::join({self.attr(VRT_NAME("base_url")), T(path)});
    nb::object api = VRT_G("DeepLearningAPI");
    auto [response, status_code] = vrt::unpack<2>(api.attr(VRT_NAME("call_api"))(self, url, "data"_a = data));
    (void)status_code;
    if (vrt::contains(response, T("error"))) {
        api.attr(VRT_NAME("raise_call_error"))(self, response, error_class(error_module, error));
        return nb::object();
    }
    return response;
}

nb::object general(nb::handle self, const char* path, nb::handle data, const char* error) {
    return http(self, path, data, VRT_G("exceptions"), error);
}

// ---------------------------------------------------------------- construction and version

void init(nb::object self, nb::object field_name, nb::object subfield_name, nb::object algorithm_name,
          nb::object base_url, nb::object cuda_available, nb::object container_id, nb::object version) {
    VRT_G("ObjectDetectionAPI").attr(VRT_NAME("__init__"))(self, algorithm_name, "version"_a = version);
    self.attr(VRT_NAME("field_name")) = field_name;
    self.attr(VRT_NAME("subfield_name")) = subfield_name;
    self.attr(VRT_NAME("algorithm_name")) = algorithm_name;
    self.attr(VRT_NAME("base_url")) = base_url;
    self.attr(VRT_NAME("cuda_available")) = cuda_available;
    self.attr(VRT_NAME("device")) = T("cpu");
    self.attr(VRT_NAME("id")) = container_id;
    self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__configure_version"))(version);
}

void configure_version(nb::object self, nb::object version) {
    info(vrt::join({T("configuring "), version, T(" version of "), name_of(self), T("...")}));
    VRT_G("ObjectDetectionAPI").attr(VRT_NAME("set_version"))(self, version);
    general(self, "/set_version", vrt::dict_of({{VRT_NAME("version"), self.attr(VRT_NAME("version"))}}),
            "AlgorithmVersionNotFound");
}

// ---------------------------------------------------------------- weights, device, unload, settings

void load_weights(nb::object self, nb::object weights, nb::object, nb::object device) {
    info(vrt::join({T("loading "), shown(weights), T(" weights to "), name_of(self), T("...")}));
    nb::object word = vrt::eq(device, T("gpu")) ? T("cuda") : T("cpu");
    general(self, "/load_weights", vrt::dict_of({{VRT_NAME("weights"), weights}, {VRT_NAME("device"), word}}),
            "AlgorithmWeightsLoadError");
}

void to_cpu(nb::object self) {
    self.attr(VRT_NAME("device")) = T("cpu");
    info(vrt::join({T("sending "), name_of(self), T(" to "), self.attr(VRT_NAME("device")), T("...")}));
    if (general(self, "/to_cpu", nb::none(), "AlgorithmToCPUError").is_valid())
        info(vrt::join({name_of(self), T(" ready")}));
}

void to_gpu(nb::object self) {
    if (!vrt::truthy(self.attr(VRT_NAME("cuda_available")))) {
        nb::str text = T("cuda is not available in your system.");
        log_and_raise(POSE_ERROR("exceptions", "AlgorithmToGPUError"), text);
    }
    self.attr(VRT_NAME("device")) = T("gpu");
    info(vrt::join({T("sending "), name_of(self), T(" to "), self.attr(VRT_NAME("device")), T("...")}));
    if (general(self, "/to_gpu", nb::none(), "AlgorithmToGPUError").is_valid())
        info(vrt::join({name_of(self), T(" ready")}));
}

void unload(nb::object self) {
    nb::object memory = vrt::eq(self.attr(VRT_NAME("device")), T("cpu")) ? T("ram") : T("gpu memory");
    info(vrt::join({T("unloading "), name_of(self), T(" from "), memory, T("...")}));
    if (general(self, "/unload", nb::none(), "AlgorithmUnloadError").is_valid())
        info(vrt::join({name_of(self), T(" unloaded")}));
}

void set(nb::object self, nb::kwargs inference_config) {
    nb::list pieces;
    for (auto [name, value] : inference_config)
        pieces.append(T("{0}={1}").attr(VRT_NAME("format"))(name, shown_keyword(name, value)));
    nb::object settings = T(", ").attr(VRT_NAME("join"))(pieces);
    info(vrt::join({T("configuring "), name_of(self), T(" with the following parameters: "), settings}));
    general(self, "/set", vrt::dict_of({{VRT_NAME("inference_config"), inference_config}}), "AlgorithmConfigError");
}

// ---------------------------------------------------------------- detection

nb::object handle_image(nb::object self, nb::object image) {
    nb::object data = vrt::dict_of({{VRT_NAME("image"), forward_slashes(image.attr(VRT_NAME("path")))}});
    nb::object response = http(self, "/detect", data, VRT_G("object_detection_exceptions"), "DetectionError");
    if (!response.is_valid()) return nb::none();
    info(vrt::join({image.attr(VRT_NAME("path")), T(" detected by "), name_of(self)}));
    return response;
}

nb::object handle_video(nb::object self, nb::object video, nb::object max_buffer_size, nb::object draw_detections,
                        nb::object output, nb::object show_progress, nb::object alpha) {
    if (output.is_none())
        return self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__detect_video_iterator"))(
            video, alpha, max_buffer_size, draw_detections);
    if (!vrt::truthy(vrt::str(output).attr(VRT_NAME("endswith"))(".avi"))) {
        nb::str text = T("the video output file name must have a .avi extension.");
        log_and_raise(POSE_ERROR("computer_vision_exceptions", "BadVideoFilename"), text);
    }
    self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__detect_video"))(video, output, show_progress, alpha);
    return nb::none();
}

nb::object detect(nb::object self, nb::object media, nb::object max_buffer_size, nb::object draw_detections,
                  nb::object output, nb::object show_progress, nb::object alpha) {
    if (nb::isinstance(media, VRT_G("Video")))
        return self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__handle_video"))(
            media, max_buffer_size, draw_detections, output, show_progress, alpha);
    if (nb::isinstance(media, VRT_G("Image")) || nb::isinstance(media, VRT_G("URLImage")))
        return self.attr(VRT_PRIVATE("ObjectDetectionAlgorithm", "__handle_image"))(media);
    nb::object text =
        vrt::join({T("object detection algorithms must recieve an Image or Video object as input, but recieved type "),
                   media.type().attr(VRT_NAME("__name__")), T(".")});
    log_and_raise(POSE_ERROR("exceptions", "BadAlgorithmInput"), text);
}

}  // namespace

}  // namespace vantu::pose

VRT_MODULE(algorithm, m) {
    using namespace vantu::pose;
    m.attr(VRT_NAME("ObjectDetectionAPI")) =
        vrt::from_import("vantu.computer_vision.pose_estimation.api", "ObjectDetectionAPI");
    m.attr(VRT_NAME("log")) = vrt::from_import("vantu.__internal.utils", "log");
    for (const char* name : {"Video", "Image", "URLImage"})
        nb::setattr(m, name, vrt::from_import("vantu.computer_vision.pose_estimation.utils", name));
    m.attr(VRT_NAME("exceptions")) = vrt::import("vantu.exceptions");
    m.attr(VRT_NAME("computer_vision_exceptions")) = vrt::import("vantu.computer_vision.exceptions");
    m.attr(VRT_NAME("object_detection_exceptions")) = vrt::import("vantu.computer_vision.object_detection.exceptions");
    m.attr(VRT_NAME("socketio")) = vrt::import("socketio");
    m.attr(VRT_NAME("time")) = vrt::import("time");
    m.attr(VRT_NAME("signal")) = vrt::import("signal");
    m.attr(VRT_NAME("DeepLearningAPI")) = vrt::from_import("vantu.api", "DeepLearningAPI");
    m.attr(VRT_NAME("threading")) = vrt::import("threading");
    m.attr(VRT_NAME("Payload")) = vrt::from_import("engineio.payload", "Payload");

    // Many "detected" events can come in one payload; this holds for every
    // Engine.IO connection of the process.
    m.attr(VRT_NAME("Payload")).attr(VRT_NAME("max_decode_packets")) = 99999;

    define_events();
    define_video();
    define_training();
    define_detection_iterator();
    define_training_iterator();

    // One map, shared by every call that leaves the hyperparameters out; it is only read.
    nb::dict no_hyperparameters;
    nb::str empty = vrt::text("");
    vrt::class_builder("ObjectDetectionAlgorithm", nb::make_tuple(m.attr(VRT_NAME("ObjectDetectionAPI"))))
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
