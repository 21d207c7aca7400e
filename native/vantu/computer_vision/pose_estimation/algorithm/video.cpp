// Video detection: rendered into a file, or streamed to the caller through
// `DetectionIterator` with back-pressure.
#include "algorithm.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::pose {

namespace {

// Set when the sequence ends or is dropped: the back-pressure thread stops.
nb::handle ended_flag() { return VRT_PRIVATE("DetectionIterator", "__ended"); }
// The served algorithm's message, raised once the frames before it are out.
nb::handle reported() { return VRT_PRIVATE("DetectionIterator", "__error"); }
// Set when a payload or the end of the link is in, or the video loaded.
nb::handle arrival() { return VRT_PRIVATE("DetectionIterator", "__arrived"); }

void notify_arrival(nb::handle it) { notify(it.attr(arrival())); }

bool drawing(nb::handle video) { return vrt::truthy(video.attr("drawing_thread"_n).attr("is_alive"_n)()); }

// `named`: the client or its DetectionIterator, both of which hold the algorithm's name.
nb::object lost_text(nb::handle named, nb::handle video) {
    return vrt::join({T("the connection to "), named.attr("algorithm_name"_n), T(" was lost while detecting "),
                      video.attr("path"_n)});
}

nb::object detection_error() { return VRT_G("object_detection_exceptions").attr("DetectionError"_n); }

// What a failed detection is reported with: the served algorithm's message,
// or, when it sent none, a line that names the algorithm and the video.
nb::object failure_text(nb::handle algorithm, nb::handle video, nb::handle message) {
    // None and an empty message are treated alike: both give the line with the algorithm and the
    // path.
    if (vrt::truthy(message)) return nb::borrow(message);
    return vrt::join(
        {algorithm.attr("algorithm_name"_n), T(" reported an error while detecting "), video.attr("path"_n)});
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
        nb::object video = self.attr("video"_n), algorithm = self.attr("algorithm"_n);
        // Asking for the detections before `video.start` loses no frame: the messages are served
        // by one thread in order, so a "detected" that arrives meanwhile waits until this handler
        // has returned.
        self.attr("sio"_n).attr("emit"_n)("detect_video",
                                          vrt::dict_of({{"video"_n, forward_slashes(video.attr("path"_n))}}));
        info(vrt::join({algorithm.attr("algorithm_name"_n), T(" started detecting "), video.attr("path"_n),
                        T(" and saving it to "), self.attr("output"_n)}));
        video.attr("start"_n)(algorithm.attr("field_name"_n), algorithm.attr("subfield_name"_n),
                              algorithm.attr("algorithm_name"_n), self.attr("output"_n), self.attr("show_progress"_n),
                              self.attr("alpha"_n));
    });
}

void rendering_detected(nb::object self, nb::args args) {
    // A frame that finds no drawing under way is dropped, as is a failed draw.
    vrt::try_call([&] {
        nb::object video = self.attr("video"_n);
        // The payload is read only when the frame will be drawn. A failure in either step costs
        // this one frame and leaves the run's outcome untouched.
        if (drawing(video)) video.attr("draw"_n)(payload(args));
    });
}

void rendering_video_ended(nb::object self, nb::args) {
    handle(self, [&] {
        // The video is closed before the outcome is settled, since settling lets `detect_video` go
        // on to its return.
        self.attr("video"_n).attr("close"_n)();
        // This runs on the event thread, so a disconnection it brings about is queued behind the
        // handler: "ended" is settled before `rendering_disconnect` can settle "lost".
        self.attr("sio"_n).attr("disconnect"_n)();
        set_finished();
        settle(self, "ended"_n);
    });
}

void rendering_error_ocurred(nb::object self, nb::args args) {
    handle(self, [&] {
        // Same order as for a normal end: close the video, close the link, and only then wake the
        // caller with the error.
        self.attr("video"_n).attr("close"_n)();
        self.attr("sio"_n).attr("disconnect"_n)();
        set_finished();
        nb::object text = failure_text(self.attr("algorithm"_n), self.attr("video"_n), payload(args));
        // `raise_outcome` does not log an "error" outcome, so its line is written here.
        error_line(text);
        settle(self, "error"_n, "message"_n, text);
    });
}

void rendering_disconnect(nb::object self, nb::args) {
    handle(self, [&] {
        nb::object video = self.attr("video"_n);
        // The abort is for a drawing cut short. After "video_ended" or an error the video has
        // already been closed by its own handler, and a thread that is no longer alive is left
        // alone.
        if (drawing(video)) video.attr("abort"_n)();
        set_finished();
        settle(self, "lost"_n);
    });
}

void rendering_signal_handler(nb::object self, nb::object, nb::object) {
    // Once an outcome is in, Ctrl-C changes nothing: the call is already on its way out. The same
    // test makes a second Ctrl-C harmless after the first has settled "interrupted".
    if (!self.attr("outcome"_n).is_none()) return;
    nb::object video = self.attr("video"_n);
    if (drawing(video)) video.attr("abort"_n)();
    set_finished();
    // `detect_video` treats this outcome like "ended": it returns None and raises no
    // KeyboardInterrupt.
    settle(self, "interrupted"_n);
}

// ---------------------------------------------------------------- streamed

void streaming_connect(nb::object self, nb::args) {
    handle(self, [&] {
        nb::object path = forward_slashes(self.attr("video"_n).attr("path"_n));
        self.attr("sio"_n).attr("emit"_n)("start_video_detection", vrt::dict_of({{"video"_n, path}}));
    });
}

void streaming_video_loaded(nb::object self, nb::args) {
    handle(self, [&] {
        info(vrt::join({self.attr("algorithm"_n).attr("algorithm_name"_n), T(" started detecting "),
                        self.attr("video"_n).attr("path"_n)}));
        // The iterator is started before `loaded` is set and the caller woken, so a sequence
        // handed out by `detect_video_iterator` already has its `video_loaded` flag set and its
        // back-pressure thread started.
        self.attr("detection_iterator"_n).attr("start"_n)();
        vrt::set_global("can_detect", nb::bool_(true));
        self.attr("loaded"_n) = true;
        wake(self);
    });
}

void streaming_detected(nb::object self, nb::args args) {
    handle(self, [&] { self.attr("detection_iterator"_n).attr("add_to_buffer"_n)(payload(args)); });
}

void streaming_error_ocurred(nb::object self, nb::args args) {
    handle(self, [&] {
        nb::object text = failure_text(self.attr("algorithm"_n), self.attr("video"_n), payload(args));
        // Kept for the sequence: it raises it once the frames before it are out.
        self.attr("detection_iterator"_n).attr(reported()) = text;
        self.attr("sio"_n).attr("disconnect"_n)();
        error_line(text);
        // This matters to a caller still waiting for the video to load, which then raises the
        // text. After that the sequence is the one to report it.
        settle(self, "error"_n, "message"_n, text);
    });
}

void streaming_disconnect(nb::object self, nb::args) {
    handle(self, [&] {
        // After every frame that came before it.
        nb::object it = self.attr("detection_iterator"_n);
        // Added however the link came to close. After a complete detection it does no harm, since
        // the sequence stops by its frame count before it would take the marker.
        it.attr("buffer"_n).attr("append"_n)(VRT_G("_link_closed"));
        notify_arrival(it);
        settle(self, "lost"_n);
    });
}

// ---------------------------------------------------------------- DetectionIterator

void iterator_init(nb::object self, nb::object field_name, nb::object subfield_name, nb::object algorithm_name,
                   nb::object sio, nb::object video, nb::object alpha, nb::object max_buffer_size,
                   nb::object draw_detections) {
    self.attr("field_name"_n) = field_name;
    self.attr("subfield_name"_n) = subfield_name;
    self.attr("algorithm_name"_n) = algorithm_name;
    self.attr("sio"_n) = sio;
    self.attr("video"_n) = video;
    self.attr("alpha"_n) = alpha;
    self.attr("max_buffer_size"_n) = max_buffer_size;
    self.attr("draw_detections"_n) = draw_detections;
    self.attr("buffer"_n) = vrt::import("collections").attr("deque"_n)();
    self.attr("video_loaded"_n) = false;
    // Counts the frames the caller is done with, not those received: `sequence_next` raises it one
    // pull after a frame was handed out.
    self.attr("current_frame"_n) = 0;
    // An Event instead of a plain flag, so that `check_buffer` can sleep on it and wake as soon as
    // it is set.
    self.attr(ended_flag()) = VRT_G("threading").attr("Event"_n)();
    self.attr(reported()) = nb::none();
    self.attr(arrival()) = VRT_G("threading").attr("Event"_n)();
}

void iterator_start(nb::object self) {
    self.attr("video_loaded"_n) = true;
    notify_arrival(self);
    self.attr("buffer_check_thread"_n) =
        start_daemon(self, self.attr("check_buffer"_n), "buffer check", self.attr(ended_flag()).attr("set"_n));
}

void iterator_add_to_buffer(nb::object self, nb::object detection) {
    self.attr("buffer"_n).attr("append"_n)(detection);
    notify_arrival(self);
}

void iterator_check_buffer(nb::object self) {
    // Any failure (an emit on a closed link, say) ends the thread quietly.
    vrt::try_call([&] {
        nb::object ended = self.attr(ended_flag());
        for (;;) {
            if (vrt::truthy(ended.attr("is_set"_n)())) return;
            // With the last frame counted there is nothing left to hold back, so the thread ends
            // on its own.
            if (!(self.attr("current_frame"_n) < self.attr("video"_n).attr("frames_count"_n))) return;
            nb::int_ waiting(nb::len(nb::object(self.attr("buffer"_n))));
            // Strictly more than the limit: with a `max_buffer_size` of 50, 50 waiting frames
            // still send a resume and 51 send a pause.
            bool too_many = waiting > self.attr("max_buffer_size"_n);
            // Sent on every round, even when the state has not changed, so the server gets the
            // current wish again at each check.
            self.attr("sio"_n).attr("emit"_n)(too_many ? "pause_video_detection" : "resume_video_detection");
            // Returns true as soon as the sequence ends, without sitting out the interval. The
            // interval is looked up through the instance on each round, so a value set on one
            // iterator replaces the class default from the next lookup on.
            if (vrt::truthy(ended.attr("wait"_n)(self.attr("buffer_check_interval"_n)))) return;
        }
    });
}

// The frame count and the buffer stay in the iterator, so a second sequence would go on where the
// first stands and not from the first frame.
nb::object iterator_get_detections(nb::object self) { return VRT_G("_DetectionSequence")(self); }

// ---------------------------------------------------------------- the pull sequence

void sequence_init(nb::object self, nb::object iterator) {
    self.attr("iterator"_n) = iterator;
    self.attr("pending"_n) = false;  // an element was handed out; counted at the next pull
    self.attr("done"_n) = false;
}

// The sequence is over: the back-pressure thread stops, the link closes and
// the video's reader is released.
void let_go(nb::handle self) {
    // Set first, so that further pulls stop whatever happens below. Each later step swallows its
    // own failure, so a link that will not close cannot keep the reader from being released.
    self.attr("done"_n) = true;
    nb::object it = self.attr("iterator"_n);
    vrt::try_call([&] { it.attr(ended_flag()).attr("set"_n)(); });
    disconnect_quietly(it.attr("sio"_n));
    vrt::try_call([&] { release_reader(it.attr("video"_n)); });
}

// The link closed before the last frame came.
[[noreturn]] void stream_broken(nb::handle self, nb::handle it) {
    // Everything is let go before the raise, as the caller may never touch the sequence again.
    let_go(self);
    nb::object message = it.attr(reported());
    // A reported error was already logged by `streaming_error_ocurred`, so it is raised without a
    // second line; a plain loss of the link is logged here.
    if (!message.is_none()) vrt::raise(detection_error(), message);
    log_and_raise(detection_error(), lost_text(it, it.attr("video"_n)));
}

nb::object sequence_next(nb::object self) {
    if (vrt::truthy(self.attr("done"_n))) throw nb::stop_iteration();
    nb::object it = self.attr("iterator"_n);
    try {
        // The frame from the last pull counts now that the caller has come back for more. With a
        // `frames_count` of 3, the third element goes out at a `current_frame` of 2, and the
        // fourth pull raises it to 3 and ends the sequence.
        if (vrt::truthy(self.attr("pending"_n))) {
            it.attr("current_frame"_n) = it.attr("current_frame"_n) + nb::int_(1);
            self.attr("pending"_n) = false;
        }
        // Reads both numbers afresh on each call. A video with no frames is over at the first
        // pull, without a wait for the buffer.
        auto over = [&] { return !(it.attr("current_frame"_n) < it.attr("video"_n).attr("frames_count"_n)); };
        wait_until(
            [&] {
                return over() ||
                       (vrt::truthy(it.attr("video_loaded"_n)) && nb::len(nb::object(it.attr("buffer"_n))) > 0);
            },
            it.attr(arrival()));
        // The frame count is tested before the buffer is touched: once all frames are counted, a
        // `_link_closed` marker still in it is no error.
        if (!over()) {
            nb::object detections = it.attr("buffer"_n).attr("popleft"_n)();
            // Taken with frames still due, the marker means that the detection broke off. Those
            // that came before it have been handed out already.
            if (detections.is(VRT_G("_link_closed"))) stream_broken(self, it);
            nb::object element =
                it.attr("video"_n).attr("process"_n)(detections, it.attr("alpha"_n), it.attr("draw_detections"_n));
            // Set only after `process` has succeeded, so a frame that failed to process is never
            // counted.
            self.attr("pending"_n) = true;
            return element;
        }
        // The normal end. Unlike in `let_go`, a failing step here is not swallowed: a Python error
        // goes to the catch below, which runs `let_go` for whatever is left, and then on to the
        // caller.
        self.attr("done"_n) = true;
        it.attr(ended_flag()).attr("set"_n)();
        it.attr("sio"_n).attr("disconnect"_n)();
        release_reader(it.attr("video"_n));
        info(vrt::join({it.attr("algorithm_name"_n), T(" finished detecting "), it.attr("video"_n).attr("path"_n)}));
    } catch (nb::python_error&) {
        // This also covers a KeyboardInterrupt during the wait or an error from `process`. The
        // sequence cannot be resumed afterwards; the next pull stops.
        vrt::try_call([&] { let_go(self); });
        throw;
    }
    throw nb::stop_iteration();
}

void sequence_close(nb::object self) {
    // For a caller that leaves early: frames still in the buffer are given up. A sequence that ran
    // to its end has already released its parts.
    if (!vrt::truthy(self.attr("done"_n))) let_go(self);
}

}  // namespace

// ---------------------------------------------------------------- the client's two video modes

nb::object detect_video(nb::object self, nb::object video, nb::object output, nb::object show_progress,
                        nb::object alpha) {
    nb::object sio = new_socketio_client();
    vrt::set_global("finished", nb::bool_(false));
    nb::object state = call_state(VRT_G("_VideoRendering"), sio,
                                  {{"algorithm"_n, self},
                                   {"video"_n, video},
                                   {"output"_n, output},
                                   {"show_progress"_n, show_progress},
                                   {"alpha"_n, alpha}},
                                  {"connect"_n, "disconnect"_n, "video_ended"_n, "error_ocurred"_n, "detected"_n});

    // Only the main thread may set a signal handler, and only there does
    // Ctrl-C arrive: a rendering on another thread leaves it alone.
    nb::object threading = VRT_G("threading");
    bool main_thread = threading.attr("current_thread"_n)().is(threading.attr("main_thread"_n)());
    nb::object signal = VRT_G("signal");
    nb::object sigint = signal.attr("SIGINT"_n);
    nb::object previous;
    if (main_thread) {
        // Installed before the connect, so a Ctrl-C while the link is still being set up is also
        // taken by the handler.
        previous = signal.attr("signal"_n)(sigint, state.attr("signal_handler"_n));
        // A handler installed from outside Python cannot be put back: Python's own then.
        if (previous.is_none()) previous = signal.attr("default_int_handler"_n);
    }
    // Whichever way the call ends, Ctrl-C is the caller's again and the link
    // is closed with its last events handled (an aborted drawing included).
    try {
        connect(sio, self.attr("base_url"_n), state, detection_error(), lost_text(self, video));
        // Any outcome ends the wait; which ones are errors is sorted out below, after the
        // clean-up.
        wait_until([&] { return !state.attr("outcome"_n).is_none(); }, state.attr("changed"_n));
    } catch (nb::python_error&) {
        // The handler goes back before the join, which may take a while, so Ctrl-C already has its
        // former meaning there. Failures in both steps are swallowed to let the first exception
        // through.
        if (main_thread) vrt::try_call([&] { signal.attr("signal"_n)(sigint, previous); });
        vrt::try_call([&] { disconnect_and_settle(sio); });
        throw;
    }
    if (main_thread) signal.attr("signal"_n)(sigint, previous);
    // Joins the event thread, so the handlers queued before the end of the link have run before
    // the outcome is read.
    disconnect_and_settle(sio);
    set_finished();

    nb::object outcome = state.attr("outcome"_n);
    // "ended" and "interrupted" return normally; what else was settled, such as "lost" or "error",
    // is raised.
    if (!vrt::eq(outcome, "ended"_n) && !vrt::eq(outcome, "interrupted"_n))
        raise_outcome(state, detection_error(), lost_text(self, video));
    info(vrt::join({self.attr("algorithm_name"_n), T(" finished detecting "), video.attr("path"_n)}));
    return nb::none();
}

nb::object detect_video_iterator(nb::object self, nb::object video, nb::object alpha, nb::object max_buffer_size,
                                 nb::object draw_detections) {
    // Each call reads its video from the first frame.
    release_reader(video);
    nb::object sio = new_socketio_client();
    nb::object it =
        VRT_G("DetectionIterator")(self.attr("field_name"_n), self.attr("subfield_name"_n),
                                   self.attr("algorithm_name"_n), sio, video, alpha, max_buffer_size, draw_detections);
    vrt::set_global("can_detect", nb::bool_(false));
    // Handlers are in place before the connect, and `loaded` starts false because the wait below
    // reads it from the beginning.
    nb::object state = call_state(
        VRT_G("_VideoStreaming"), sio,
        {{"algorithm"_n, self}, {"detection_iterator"_n, it}, {"video"_n, video}, {"loaded"_n, nb::bool_(false)}},
        {"connect"_n, "video_loaded"_n, "error_ocurred"_n, "detected"_n, "disconnect"_n});
    try {
        connect(sio, self.attr("base_url"_n), state, detection_error(), lost_text(self, video));
        wait_until([&] { return vrt::truthy(state.attr("loaded"_n)) || !state.attr("outcome"_n).is_none(); },
                   state.attr("changed"_n));
        // `loaded` wins over an outcome: if the link drops right after the video loaded, the
        // sequence is still returned. It hands out the frames that came and then raises.
        if (!vrt::truthy(state.attr("loaded"_n))) raise_outcome(state, detection_error(), lost_text(self, video));
    } catch (nb::python_error&) {
        // The video may have loaded just before the exception, with the back-pressure thread
        // already running. No sequence exists to stop it, so the event is set here.
        vrt::try_call([&] { it.attr(ended_flag()).attr("set"_n)(); });
        disconnect_quietly(sio);
        throw;
    }
    return it.attr("get_detections"_n)();
}

void define_video() {
    // Except for `signal_handler`, which goes to `signal.signal`, these method names are also the
    // event names under which `call_state` registers them. They must match the list in
    // `detect_video` and what the server emits.
    vrt::set_global(
        "_VideoRendering",
        vrt::class_builder("VideoRendering")
            .def("connect", &rendering_connect, nb::arg("self"), nb::arg("args"))
            .def("disconnect", &rendering_disconnect, nb::arg("self"), nb::arg("args"))
            .def("video_ended", &rendering_video_ended, nb::arg("self"), nb::arg("args"))
            .def("error_ocurred", &rendering_error_ocurred, nb::arg("self"), nb::arg("args"))
            .def("detected", &rendering_detected, nb::arg("self"), nb::arg("args"))
            .def("signal_handler", &rendering_signal_handler, nb::arg("self"), nb::arg("sig"), nb::arg("frame"))
            .finish());
    // The same tie between method and event names holds here, with the list in
    // `detect_video_iterator`.
    vrt::set_global("_VideoStreaming",
                    vrt::class_builder("VideoStreaming")
                        .def("connect", &streaming_connect, nb::arg("self"), nb::arg("args"))
                        .def("video_loaded", &streaming_video_loaded, nb::arg("self"), nb::arg("args"))
                        .def("error_ocurred", &streaming_error_ocurred, nb::arg("self"), nb::arg("args"))
                        .def("detected", &streaming_detected, nb::arg("self"), nb::arg("args"))
                        .def("disconnect", &streaming_disconnect, nb::arg("self"), nb::arg("args"))
                        .finish());
    define_sequence("_DetectionSequence", "DetectionSequence", &sequence_init, &sequence_next, &sequence_close);
}

void define_detection_iterator() {
    // The handlers call `start` and `add_to_buffer` by name through the Python object, and `start`
    // looks up `check_buffer` the same way, so a rename here has to be made there too.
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
