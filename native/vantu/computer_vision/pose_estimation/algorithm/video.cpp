// Video detection: rendered into a file, or streamed to the caller through
// `DetectionIterator` with back-pressure.
#include "algorithm.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pose {

namespace {

constexpr const char* ENDED = "_DetectionIterator__ended";
constexpr const char* ERROR = "_DetectionIterator__error";
// Set when a payload or the end of the link is in, or the video loaded.
constexpr const char* ARRIVED = "_DetectionIterator__arrived";

void arrived(nb::handle it) { notify(vrt::getattr(it, ARRIVED)); }

bool drawing(nb::handle video) { return vrt::truthy(video.attr("drawing_thread").attr("is_alive")()); }

// `named`: the client or its DetectionIterator, both of which hold the algorithm's name.
nb::object lost_text(nb::handle named, nb::handle video) {
    return vrt::join(
        {T("the connection to "), named.attr("algorithm_name"), T(" was lost while detecting "), video.attr("path")});
}

nb::object detection_error() { return POSE_ERROR("object_detection_exceptions", "DetectionError"); }

// What a failed detection is reported with: the served algorithm's message,
// or, when it sent none, a line that names the algorithm and the video.
nb::object failure_text(nb::handle algorithm, nb::handle video, nb::handle message) {
    if (vrt::truthy(message)) return nb::borrow(message);
    return vrt::join({algorithm.attr("algorithm_name"), T(" reported an error while detecting "), video.attr("path")});
}

// Close what `Video.process` opened: the next process reads from the first
// frame. A video of the caller's own without `release` has nothing to close.
void release_reader(nb::handle video) {
    nb::object release = vrt::find_attr(video, "release");
    if (release.is_valid()) release();
}

// ---------------------------------------------------------------- rendered into a file

// The rendering is over, whichever way it ended.
void set_finished() { vrt::set_global("finished", nb::bool_(true)); }

void rendering_connect(nb::object self, nb::args) {
    handle(self, [&] {
        nb::object video = self.attr("video"), algorithm = self.attr("algorithm");
        self.attr("sio").attr("emit")("detect_video", vrt::dict_of({{"video", forward_slashes(video.attr("path"))}}));
        info(vrt::join({algorithm.attr("algorithm_name"), T(" started detecting "), video.attr("path"),
                        T(" and saving it to "), self.attr("output")}));
        video.attr("start")(algorithm.attr("field_name"), algorithm.attr("subfield_name"),
                            algorithm.attr("algorithm_name"), self.attr("output"), self.attr("show_progress"),
                            self.attr("alpha"));
    });
}

void rendering_detected(nb::object self, nb::args args) {
    // A frame that finds no drawing under way is dropped, as is a failed draw.
    vrt::try_call([&] {
        nb::object video = self.attr("video");
        if (drawing(video)) video.attr("draw")(payload(args));
    });
}

void rendering_video_ended(nb::object self, nb::args) {
    handle(self, [&] {
        self.attr("video").attr("close")();
        self.attr("sio").attr("disconnect")();
        set_finished();
        settle(self, "ended");
    });
}

void rendering_error_ocurred(nb::object self, nb::args args) {
    handle(self, [&] {
        self.attr("video").attr("close")();
        self.attr("sio").attr("disconnect")();
        set_finished();
        nb::object text = failure_text(self.attr("algorithm"), self.attr("video"), payload(args));
        error_line(text);
        settle(self, "error", "message", text);
    });
}

void rendering_disconnect(nb::object self, nb::args) {
    handle(self, [&] {
        nb::object video = self.attr("video");
        if (drawing(video)) video.attr("abort")();
        set_finished();
        settle(self, "lost");
    });
}

void rendering_signal_handler(nb::object self, nb::object, nb::object) {
    if (!self.attr("outcome").is_none()) return;
    nb::object video = self.attr("video");
    if (drawing(video)) video.attr("abort")();
    set_finished();
    settle(self, "interrupted");
}

// ---------------------------------------------------------------- streamed

void streaming_connect(nb::object self, nb::args) {
    handle(self, [&] {
        nb::object path = forward_slashes(self.attr("video").attr("path"));
        self.attr("sio").attr("emit")("start_video_detection", vrt::dict_of({{"video", path}}));
    });
}

void streaming_video_loaded(nb::object self, nb::args) {
    handle(self, [&] {
        info(vrt::join({self.attr("algorithm").attr("algorithm_name"), T(" started detecting "),
                        self.attr("video").attr("path")}));
        self.attr("detection_iterator").attr("start")();
        vrt::set_global("can_detect", nb::bool_(true));
        self.attr("loaded") = true;
        wake(self);
    });
}

void streaming_detected(nb::object self, nb::args args) {
    handle(self, [&] { self.attr("detection_iterator").attr("add_to_buffer")(payload(args)); });
}

void streaming_error_ocurred(nb::object self, nb::args args) {
    handle(self, [&] {
        nb::object text = failure_text(self.attr("algorithm"), self.attr("video"), payload(args));
        // Kept for the sequence: it raises it once the frames before it are out.
        vrt::setattr(self.attr("detection_iterator"), ERROR, text);
        self.attr("sio").attr("disconnect")();
        error_line(text);
        settle(self, "error", "message", text);
    });
}

void streaming_disconnect(nb::object self, nb::args) {
    handle(self, [&] {
        // After every frame that came before it.
        nb::object it = self.attr("detection_iterator");
        it.attr("buffer").attr("append")(helper("_link_closed"));
        arrived(it);
        settle(self, "lost");
    });
}

// ---------------------------------------------------------------- DetectionIterator

void iterator_init(nb::object self, nb::object field_name, nb::object subfield_name, nb::object algorithm_name,
                   nb::object sio, nb::object video, nb::object alpha, nb::object max_buffer_size,
                   nb::object draw_detections) {
    self.attr("field_name") = field_name;
    self.attr("subfield_name") = subfield_name;
    self.attr("algorithm_name") = algorithm_name;
    self.attr("sio") = sio;
    self.attr("video") = video;
    self.attr("alpha") = alpha;
    self.attr("max_buffer_size") = max_buffer_size;
    self.attr("draw_detections") = draw_detections;
    self.attr("buffer") = vrt::import("collections").attr("deque")();
    self.attr("video_loaded") = false;
    self.attr("current_frame") = 0;
    // Set when the sequence ends or is dropped: the back-pressure thread stops.
    vrt::setattr(self, ENDED, VRT_G("threading").attr("Event")());
    vrt::setattr(self, ERROR, nb::none());
    vrt::setattr(self, ARRIVED, VRT_G("threading").attr("Event")());
}

void iterator_start(nb::object self) {
    self.attr("video_loaded") = true;
    arrived(self);
    self.attr("buffer_check_thread") =
        start_daemon(self, self.attr("check_buffer"), "buffer check", vrt::getattr(self, ENDED).attr("set"));
}

void iterator_add_to_buffer(nb::object self, nb::object detection) {
    self.attr("buffer").attr("append")(detection);
    arrived(self);
}

void iterator_check_buffer(nb::object self) {
    // Any failure (an emit on a closed link, say) ends the thread quietly.
    vrt::try_call([&] {
        nb::object ended = vrt::getattr(self, ENDED);
        for (;;) {
            if (vrt::truthy(ended.attr("is_set")())) return;
            if (!(self.attr("current_frame") < self.attr("video").attr("frames_count"))) return;
            nb::int_ waiting(nb::len(nb::object(self.attr("buffer"))));
            bool too_many = waiting > self.attr("max_buffer_size");
            self.attr("sio").attr("emit")(too_many ? "pause_video_detection" : "resume_video_detection");
            if (vrt::truthy(ended.attr("wait")(self.attr("buffer_check_interval")))) return;
        }
    });
}

nb::object iterator_get_detections(nb::object self) { return helper("_DetectionSequence")(self); }

// ---------------------------------------------------------------- the pull sequence

void sequence_init(nb::object self, nb::object iterator) {
    self.attr("iterator") = iterator;
    self.attr("pending") = false;  // an element was handed out; counted at the next pull
    self.attr("done") = false;
}

// The sequence is over: the back-pressure thread stops, the link closes and
// the video's reader is released.
void let_go(nb::handle self) {
    self.attr("done") = true;
    nb::object it = self.attr("iterator");
    vrt::try_call([&] { vrt::getattr(it, ENDED).attr("set")(); });
    disconnect_quietly(it.attr("sio"));
    vrt::try_call([&] { release_reader(it.attr("video")); });
}

// The link closed before the last frame came.
[[noreturn]] void stream_broken(nb::handle self, nb::handle it) {
    let_go(self);
    nb::object message = vrt::getattr(it, ERROR);
    if (!message.is_none()) vrt::raise(detection_error(), message);
    log_and_raise(detection_error(), lost_text(it, it.attr("video")));
}

nb::object sequence_next(nb::object self) {
    if (vrt::truthy(self.attr("done"))) throw nb::stop_iteration();
    nb::object it = self.attr("iterator");
    try {
        if (vrt::truthy(self.attr("pending"))) {
            it.attr("current_frame") = it.attr("current_frame") + nb::int_(1);
            self.attr("pending") = false;
        }
        auto over = [&] { return !(it.attr("current_frame") < it.attr("video").attr("frames_count")); };
        wait_until(
            [&] {
                return over() || (vrt::truthy(it.attr("video_loaded")) && nb::len(nb::object(it.attr("buffer"))) > 0);
            },
            vrt::getattr(it, ARRIVED));
        if (!over()) {
            nb::object detections = it.attr("buffer").attr("popleft")();
            if (detections.is(helper("_link_closed"))) stream_broken(self, it);
            nb::object element =
                it.attr("video").attr("process")(detections, it.attr("alpha"), it.attr("draw_detections"));
            self.attr("pending") = true;
            return element;
        }
        self.attr("done") = true;
        vrt::getattr(it, ENDED).attr("set")();
        it.attr("sio").attr("disconnect")();
        release_reader(it.attr("video"));
        info(vrt::join({it.attr("algorithm_name"), T(" finished detecting "), it.attr("video").attr("path")}));
    } catch (nb::python_error&) {
        vrt::try_call([&] { let_go(self); });
        throw;
    }
    throw nb::stop_iteration();
}

void sequence_close(nb::object self) {
    if (!vrt::truthy(self.attr("done"))) let_go(self);
}

}  // namespace

// ---------------------------------------------------------------- the client's two video modes

nb::object detect_video(nb::object self, nb::object video, nb::object output, nb::object show_progress,
                        nb::object alpha) {
    nb::object sio = new_socketio_client();
    vrt::set_global("finished", nb::bool_(false));
    nb::object state = call_state(
        "_VideoRendering", sio,
        {{"algorithm", self}, {"video", video}, {"output", output}, {"show_progress", show_progress}, {"alpha", alpha}},
        {"connect", "disconnect", "video_ended", "error_ocurred", "detected"});

    // Only the main thread may set a signal handler, and only there does
    // Ctrl-C arrive: a rendering on another thread leaves it alone.
    nb::object threading = VRT_G("threading");
    bool main_thread = threading.attr("current_thread")().is(threading.attr("main_thread")());
    nb::object signal = VRT_G("signal");
    nb::object sigint = signal.attr("SIGINT");
    nb::object previous;
    if (main_thread) {
        previous = signal.attr("signal")(sigint, state.attr("signal_handler"));
        // A handler installed from outside Python cannot be put back: Python's own then.
        if (previous.is_none()) previous = signal.attr("default_int_handler");
    }
    // Whichever way the call ends, Ctrl-C is the caller's again and the link
    // is closed with its last events handled (an aborted drawing included).
    try {
        connect(sio, self.attr("base_url"), state, detection_error(), lost_text(self, video));
        wait_until([&] { return !state.attr("outcome").is_none(); }, state.attr("changed"));
    } catch (nb::python_error&) {
        if (main_thread) vrt::try_call([&] { signal.attr("signal")(sigint, previous); });
        vrt::try_call([&] { disconnect_and_settle(sio); });
        throw;
    }
    if (main_thread) signal.attr("signal")(sigint, previous);
    disconnect_and_settle(sio);
    set_finished();

    nb::object outcome = state.attr("outcome");
    if (!vrt::eq(outcome, T("ended")) && !vrt::eq(outcome, T("interrupted")))
        raise_outcome(state, detection_error(), lost_text(self, video));
    info(vrt::join({self.attr("algorithm_name"), T(" finished detecting "), video.attr("path")}));
    return nb::none();
}

nb::object detect_video_iterator(nb::object self, nb::object video, nb::object alpha, nb::object max_buffer_size,
                                 nb::object draw_detections) {
    // Each call reads its video from the first frame.
    release_reader(video);
    nb::object sio = new_socketio_client();
    nb::object it =
        VRT_G("DetectionIterator")(self.attr("field_name"), self.attr("subfield_name"), self.attr("algorithm_name"),
                                   sio, video, alpha, max_buffer_size, draw_detections);
    vrt::set_global("can_detect", nb::bool_(false));
    nb::object state =
        call_state("_VideoStreaming", sio,
                   {{"algorithm", self}, {"detection_iterator", it}, {"video", video}, {"loaded", nb::bool_(false)}},
                   {"connect", "video_loaded", "error_ocurred", "detected", "disconnect"});
    try {
        connect(sio, self.attr("base_url"), state, detection_error(), lost_text(self, video));
        wait_until([&] { return vrt::truthy(state.attr("loaded")) || !state.attr("outcome").is_none(); },
                   state.attr("changed"));
        if (!vrt::truthy(state.attr("loaded"))) raise_outcome(state, detection_error(), lost_text(self, video));
    } catch (nb::python_error&) {
        vrt::try_call([&] { vrt::getattr(it, ENDED).attr("set")(); });
        disconnect_quietly(sio);
        throw;
    }
    return it.attr("get_detections")();
}

void define_video() {
    keep_helper("_VideoRendering",
                vrt::class_builder("VideoRendering")
                    .def("connect", &rendering_connect, nb::arg("self"), nb::arg("args"))
                    .def("disconnect", &rendering_disconnect, nb::arg("self"), nb::arg("args"))
                    .def("video_ended", &rendering_video_ended, nb::arg("self"), nb::arg("args"))
                    .def("error_ocurred", &rendering_error_ocurred, nb::arg("self"), nb::arg("args"))
                    .def("detected", &rendering_detected, nb::arg("self"), nb::arg("args"))
                    .def("signal_handler", &rendering_signal_handler, nb::arg("self"), nb::arg("sig"), nb::arg("frame"))
                    .finish());
    keep_helper("_VideoStreaming", vrt::class_builder("VideoStreaming")
                                       .def("connect", &streaming_connect, nb::arg("self"), nb::arg("args"))
                                       .def("video_loaded", &streaming_video_loaded, nb::arg("self"), nb::arg("args"))
                                       .def("error_ocurred", &streaming_error_ocurred, nb::arg("self"), nb::arg("args"))
                                       .def("detected", &streaming_detected, nb::arg("self"), nb::arg("args"))
                                       .def("disconnect", &streaming_disconnect, nb::arg("self"), nb::arg("args"))
                                       .finish());
    define_sequence("_DetectionSequence", "DetectionSequence", &sequence_init, &sequence_next, &sequence_close);
}

void define_detection_iterator() {
    vrt::class_builder("DetectionIterator")
        .def("__init__", &iterator_init, nb::arg("self"), nb::arg("field_name"), nb::arg("subfield_name"),
             nb::arg("algorithm_name"), nb::arg("sio"), nb::arg("video"), nb::arg("alpha"), nb::arg("max_buffer_size"),
             nb::arg("draw_detections"))
        .def("start", &iterator_start, nb::arg("self"))
        .def("add_to_buffer", &iterator_add_to_buffer, nb::arg("self"), nb::arg("detection"))
        .def("check_buffer", &iterator_check_buffer, nb::arg("self"))
        .def("get_detections", &iterator_get_detections, nb::arg("self"))
        // Seconds between two back-pressure checks.
        .attr("buffer_check_interval", nb::int_(1))
        .finish_in_module();
}

}  // namespace pose
