// Video detection: rendered into a file, or streamed to the caller through
// `DetectionIterator` with back-pressure.
#include "algorithm.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::pose {

namespace {

constexpr const char* ENDED = "_DetectionIterator__ended";
constexpr const char* ERROR = "_DetectionIterator__error";
// Set when a payload or the end of the link is in, or the video loaded.
constexpr const char* ARRIVED = "_DetectionIterator__arrived";

void arrived(nb::handle it) { notify(nb::getattr(it, ARRIVED)); }

bool drawing(nb::handle video) {
    return vrt::truthy(video.attr(VRT_NAME("drawing_thread")).attr(VRT_NAME("is_alive"))());
}

// `named`: the client or its DetectionIterator, both of which hold the algorithm's name.
nb::object lost_text(nb::handle named, nb::handle video) {
    return vrt::join({T("the connection to "), named.attr(VRT_NAME("algorithm_name")), T(" was lost while detecting "),
                      video.attr(VRT_NAME("path"))});
}

nb::object detection_error() { return POSE_ERROR("object_detection_exceptions", "DetectionError"); }

// What a failed detection is reported with: the served algorithm's message,
// or, when it sent none, a line that names the algorithm and the video.
nb::object failure_text(nb::handle algorithm, nb::handle video, nb::handle message) {
    if (vrt::truthy(message)) return nb::borrow(message);
    return vrt::join({algorithm.attr(VRT_NAME("algorithm_name")), T(" reported an error while detecting "),
                      video.attr(VRT_NAME("path"))});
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
        nb::object video = self.attr(VRT_NAME("video")), algorithm = self.attr(VRT_NAME("algorithm"));
        self.attr(VRT_NAME("sio"))
            .attr(VRT_NAME("emit"))("detect_video",
                                    vrt::dict_of({{VRT_NAME("video"), forward_slashes(video.attr(VRT_NAME("path")))}}));
        info(vrt::join({algorithm.attr(VRT_NAME("algorithm_name")), T(" started detecting "),
                        video.attr(VRT_NAME("path")), T(" and saving it to "), self.attr(VRT_NAME("output"))}));
        video.attr(VRT_NAME("start"))(algorithm.attr(VRT_NAME("field_name")), algorithm.attr(VRT_NAME("subfield_name")),
                                      algorithm.attr(VRT_NAME("algorithm_name")), self.attr(VRT_NAME("output")),
                                      self.attr(VRT_NAME("show_progress")), self.attr(VRT_NAME("alpha")));
    });
}

void rendering_detected(nb::object self, nb::args args) {
    // A frame that finds no drawing under way is dropped, as is a failed draw.
    vrt::try_call([&] {
        nb::object video = self.attr(VRT_NAME("video"));
        if (drawing(video)) video.attr(VRT_NAME("draw"))(payload(args));
    });
}

void rendering_video_ended(nb::object self, nb::args) {
    handle(self, [&] {
        self.attr(VRT_NAME("video")).attr(VRT_NAME("close"))();
        self.attr(VRT_NAME("sio")).attr(VRT_NAME("disconnect"))();
        set_finished();
        settle(self, "ended");
    });
}

void rendering_error_ocurred(nb::object self, nb::args args) {
    handle(self, [&] {
        self.attr(VRT_NAME("video")).attr(VRT_NAME("close"))();
        self.attr(VRT_NAME("sio")).attr(VRT_NAME("disconnect"))();
        set_finished();
        nb::object text = failure_text(self.attr(VRT_NAME("algorithm")), self.attr(VRT_NAME("video")), payload(args));
        error_line(text);
        settle(self, "error", "message", text);
    });
}

void rendering_disconnect(nb::object self, nb::args) {
    handle(self, [&] {
        nb::object video = self.attr(VRT_NAME("video"));
        if (drawing(video)) video.attr(VRT_NAME("abort"))();
        set_finished();
        settle(self, "lost");
    });
}

void rendering_signal_handler(nb::object self, nb::object, nb::object) {
    if (!self.attr(VRT_NAME("outcome")).is_none()) return;
    nb::object video = self.attr(VRT_NAME("video"));
    if (drawing(video)) video.attr(VRT_NAME("abort"))();
    set_finished();
    settle(self, "interrupted");
}

// ---------------------------------------------------------------- streamed

void streaming_connect(nb::object self, nb::args) {
    handle(self, [&] {
        nb::object path = forward_slashes(self.attr(VRT_NAME("video")).attr(VRT_NAME("path")));
        self.attr(VRT_NAME("sio"))
            .attr(VRT_NAME("emit"))("start_video_detection", vrt::dict_of({{VRT_NAME("video"), path}}));
    });
}

void streaming_video_loaded(nb::object self, nb::args) {
    handle(self, [&] {
        info(vrt::join({self.attr(VRT_NAME("algorithm")).attr(VRT_NAME("algorithm_name")), T(" started detecting "),
                        self.attr(VRT_NAME("video")).attr(VRT_NAME("path"))}));
        self.attr(VRT_NAME("detection_iterator")).attr(VRT_NAME("start"))();
        vrt::set_global("can_detect", nb::bool_(true));
        self.attr(VRT_NAME("loaded")) = true;
        wake(self);
    });
}

void streaming_detected(nb::object self, nb::args args) {
    handle(self, [&] { self.attr(VRT_NAME("detection_iterator")).attr(VRT_NAME("add_to_buffer"))(payload(args)); });
}

void streaming_error_ocurred(nb::object self, nb::args args) {
    handle(self, [&] {
        nb::object text = failure_text(self.attr(VRT_NAME("algorithm")), self.attr(VRT_NAME("video")), payload(args));
        // Kept for the sequence: it raises it once the frames before it are out.
        nb::setattr(self.attr(VRT_NAME("detection_iterator")), ERROR, text);
        self.attr(VRT_NAME("sio")).attr(VRT_NAME("disconnect"))();
        error_line(text);
        settle(self, "error", "message", text);
    });
}

void streaming_disconnect(nb::object self, nb::args) {
    handle(self, [&] {
        // After every frame that came before it.
        nb::object it = self.attr(VRT_NAME("detection_iterator"));
        it.attr(VRT_NAME("buffer")).attr(VRT_NAME("append"))(helper("_link_closed"));
        arrived(it);
        settle(self, "lost");
    });
}

// ---------------------------------------------------------------- DetectionIterator

void iterator_init(nb::object self, nb::object field_name, nb::object subfield_name, nb::object algorithm_name,
                   nb::object sio, nb::object video, nb::object alpha, nb::object max_buffer_size,
                   nb::object draw_detections) {
    self.attr(VRT_NAME("field_name")) = field_name;
    self.attr(VRT_NAME("subfield_name")) = subfield_name;
    self.attr(VRT_NAME("algorithm_name")) = algorithm_name;
    self.attr(VRT_NAME("sio")) = sio;
    self.attr(VRT_NAME("video")) = video;
    self.attr(VRT_NAME("alpha")) = alpha;
    self.attr(VRT_NAME("max_buffer_size")) = max_buffer_size;
    self.attr(VRT_NAME("draw_detections")) = draw_detections;
    self.attr(VRT_NAME("buffer")) = vrt::import("collections").attr(VRT_NAME("deque"))();
    self.attr(VRT_NAME("video_loaded")) = false;
    self.attr(VRT_NAME("current_frame")) = 0;
    // Set when the sequence ends or is dropped: the back-pressure thread stops.
    nb::setattr(self, ENDED, VRT_G("threading").attr(VRT_NAME("Event"))());
    nb::setattr(self, ERROR, nb::none());
    nb::setattr(self, ARRIVED, VRT_G("threading").attr(VRT_NAME("Event"))());
}

void iterator_start(nb::object self) {
    self.attr(VRT_NAME("video_loaded")) = true;
    arrived(self);
    self.attr(VRT_NAME("buffer_check_thread")) = start_daemon(self, self.attr(VRT_NAME("check_buffer")), "buffer check",
                                                              nb::getattr(self, ENDED).attr(VRT_NAME("set")));
}

void iterator_add_to_buffer(nb::object self, nb::object detection) {
    self.attr(VRT_NAME("buffer")).attr(VRT_NAME("append"))(detection);
    arrived(self);
}

void iterator_check_buffer(nb::object self) {
    // Any failure (an emit on a closed link, say) ends the thread quietly.
    vrt::try_call([&] {
        nb::object ended = nb::getattr(self, ENDED);
        for (;;) {
            if (vrt::truthy(ended.attr(VRT_NAME("is_set"))())) return;
            if (!(self.attr(VRT_NAME("current_frame")) < self.attr(VRT_NAME("video")).attr(VRT_NAME("frames_count"))))
                return;
            nb::int_ waiting(nb::len(nb::object(self.attr(VRT_NAME("buffer")))));
            bool too_many = waiting > self.attr(VRT_NAME("max_buffer_size"));
            self.attr(VRT_NAME("sio"))
                .attr(VRT_NAME("emit"))(too_many ? "pause_video_detection" : "resume_video_detection");
            if (vrt::truthy(ended.attr(VRT_NAME("wait"))(self.attr(VRT_NAME("buffer_check_interval"))))) return;
        }
    });
}

nb::object iterator_get_detections(nb::object self) { return helper("_DetectionSequence")(self); }

// ---------------------------------------------------------------- the pull sequence

void sequence_init(nb::object self, nb::object iterator) {
    self.attr(VRT_NAME("iterator")) = iterator;
    self.attr(VRT_NAME("pending")) = false;  // an element was handed out; counted at the next pull
    self.attr(VRT_NAME("done")) = false;
}

// The sequence is over: the back-pressure thread stops, the link closes and
// the video's reader is released.
void let_go(nb::handle self) {
    self.attr(VRT_NAME("done")) = true;
    nb::object it = self.attr(VRT_NAME("iterator"));
    vrt::try_call([&] { nb::getattr(it, ENDED).attr(VRT_NAME("set"))(); });
    disconnect_quietly(it.attr(VRT_NAME("sio")));
    vrt::try_call([&] { release_reader(it.attr(VRT_NAME("video"))); });
}

// The link closed before the last frame came.
[[noreturn]] void stream_broken(nb::handle self, nb::handle it) {
    let_go(self);
    nb::object message = nb::getattr(it, ERROR);
    if (!message.is_none()) vrt::raise(detection_error(), message);
    log_and_raise(detection_error(), lost_text(it, it.attr(VRT_NAME("video"))));
}

nb::object sequence_next(nb::object self) {
    if (vrt::truthy(self.attr(VRT_NAME("done")))) throw nb::stop_iteration();
    nb::object it = self.attr(VRT_NAME("iterator"));
    try {
        if (vrt::truthy(self.attr(VRT_NAME("pending")))) {
            it.attr(VRT_NAME("current_frame")) = it.attr(VRT_NAME("current_frame")) + nb::int_(1);
            self.attr(VRT_NAME("pending")) = false;
        }
        auto over = [&] {
            return !(it.attr(VRT_NAME("current_frame")) < it.attr(VRT_NAME("video")).attr(VRT_NAME("frames_count")));
        };
        wait_until(
            [&] {
                return over() || (vrt::truthy(it.attr(VRT_NAME("video_loaded"))) &&
                                  nb::len(nb::object(it.attr(VRT_NAME("buffer")))) > 0);
            },
            nb::getattr(it, ARRIVED));
        if (!over()) {
            nb::object detections = it.attr(VRT_NAME("buffer")).attr(VRT_NAME("popleft"))();
            if (detections.is(helper("_link_closed"))) stream_broken(self, it);
            nb::object element = it.attr(VRT_NAME("video"))
                                     .attr(VRT_NAME("process"))(detections, it.attr(VRT_NAME("alpha")),
                                                                it.attr(VRT_NAME("draw_detections")));
            self.attr(VRT_NAME("pending")) = true;
            return element;
        }
        self.attr(VRT_NAME("done")) = true;
        nb::getattr(it, ENDED).attr(VRT_NAME("set"))();
        it.attr(VRT_NAME("sio")).attr(VRT_NAME("disconnect"))();
        release_reader(it.attr(VRT_NAME("video")));
        info(vrt::join({it.attr(VRT_NAME("algorithm_name")), T(" finished detecting "),
                        it.attr(VRT_NAME("video")).attr(VRT_NAME("path"))}));
    } catch (nb::python_error&) {
        vrt::try_call([&] { let_go(self); });
        throw;
    }
    throw nb::stop_iteration();
}

void sequence_close(nb::object self) {
    if (!vrt::truthy(self.attr(VRT_NAME("done")))) let_go(self);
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
    bool main_thread = threading.attr(VRT_NAME("current_thread"))().is(threading.attr(VRT_NAME("main_thread"))());
    nb::object signal = VRT_G("signal");
    nb::object sigint = signal.attr(VRT_NAME("SIGINT"));
    nb::object previous;
    if (main_thread) {
        previous = signal.attr(VRT_NAME("signal"))(sigint, state.attr(VRT_NAME("signal_handler")));
        // A handler installed from outside Python cannot be put back: Python's own then.
        if (previous.is_none()) previous = signal.attr(VRT_NAME("default_int_handler"));
    }
    // Whichever way the call ends, Ctrl-C is the caller's again and the link
    // is closed with its last events handled (an aborted drawing included).
    try {
        connect(sio, self.attr(VRT_NAME("base_url")), state, detection_error(), lost_text(self, video));
        wait_until([&] { return !state.attr(VRT_NAME("outcome")).is_none(); }, state.attr(VRT_NAME("changed")));
    } catch (nb::python_error&) {
        if (main_thread) vrt::try_call([&] { signal.attr(VRT_NAME("signal"))(sigint, previous); });
        vrt::try_call([&] { disconnect_and_settle(sio); });
        throw;
    }
    if (main_thread) signal.attr(VRT_NAME("signal"))(sigint, previous);
    disconnect_and_settle(sio);
    set_finished();

    nb::object outcome = state.attr(VRT_NAME("outcome"));
    if (!vrt::eq(outcome, T("ended")) && !vrt::eq(outcome, T("interrupted")))
        raise_outcome(state, detection_error(), lost_text(self, video));
    info(vrt::join({self.attr(VRT_NAME("algorithm_name")), T(" finished detecting "), video.attr(VRT_NAME("path"))}));
    return nb::none();
}

nb::object detect_video_iterator(nb::object self, nb::object video, nb::object alpha, nb::object max_buffer_size,
                                 nb::object draw_detections) {
    // Each call reads its video from the first frame.
    release_reader(video);
    nb::object sio = new_socketio_client();
    nb::object it = VRT_G("DetectionIterator")(self.attr(VRT_NAME("field_name")), self.attr(VRT_NAME("subfield_name")),
                                               self.attr(VRT_NAME("algorithm_name")), sio, video, alpha,
                                               max_buffer_size, draw_detections);
    vrt::set_global("can_detect", nb::bool_(false));
    nb::object state =
        call_state("_VideoStreaming", sio,
                   {{"algorithm", self}, {"detection_iterator", it}, {"video", video}, {"loaded", nb::bool_(false)}},
                   {"connect", "video_loaded", "error_ocurred", "detected", "disconnect"});
    try {
        connect(sio, self.attr(VRT_NAME("base_url")), state, detection_error(), lost_text(self, video));
        wait_until(
            [&] { return vrt::truthy(state.attr(VRT_NAME("loaded"))) || !state.attr(VRT_NAME("outcome")).is_none(); },
            state.attr(VRT_NAME("changed")));
        if (!vrt::truthy(state.attr(VRT_NAME("loaded"))))
            raise_outcome(state, detection_error(), lost_text(self, video));
    } catch (nb::python_error&) {
        vrt::try_call([&] { nb::getattr(it, ENDED).attr(VRT_NAME("set"))(); });
        disconnect_quietly(sio);
        throw;
    }
    return it.attr(VRT_NAME("get_detections"))();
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

}  // namespace vantu::pose
