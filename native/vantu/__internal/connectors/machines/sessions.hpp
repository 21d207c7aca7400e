// The sessions of the machine agent: each source file binds its classes
// into the module through one function, called from the module body after
// the neighbours are bound; and the pieces the sessions share.
#pragma once

#include <vrt/vrt.hpp>

namespace vantu::sessions {

namespace nb = nanobind;
using namespace vrt::literals;

// ObjectDetectionTrainingSession, PoseEstimationTrainingSession and
// OCRTrainingSession (training.cpp).
void bind_training_sessions();

// ObjectDetectionInferenceSession (inference.cpp).
void bind_inference_session();

// ---------------------------------------------------------------- shared

// `__init__` of a session: the twelve arguments of the session contract
// stored as the attributes every session has (the senders as
// session_send_*; send_error as it is), then `state(self)`, the session's
// own initial state.
template <void (*State)(nb::handle)>
void init_session(nb::object self, nb::object project_id, nb::object key, nb::object run_until_complete,
                  nb::object create_task, nb::object session_started_callback, nb::object session_stopped_callback,
                  nb::object session_send_status, nb::object send_download_progress, nb::object send_metrics_update,
                  nb::object send_response, nb::object send_error, nb::object session_args) {
    self.attr("project_id"_n) = project_id;
    self.attr("key"_n) = key;
    self.attr("run_until_complete"_n) = run_until_complete;
    self.attr("create_task"_n) = create_task;
    self.attr("session_started_callback"_n) = session_started_callback;
    self.attr("session_stopped_callback"_n) = session_stopped_callback;
    self.attr("session_send_status"_n) = session_send_status;
    self.attr("session_send_download_progress"_n) = send_download_progress;
    self.attr("session_send_metrics_update"_n) = send_metrics_update;
    self.attr("session_send_response"_n) = send_response;
    self.attr("send_error"_n) = send_error;
    self.attr("session_args"_n) = session_args;
    State(self);
}

template <void (*State)(nb::handle)>
vrt::class_builder& def_init(vrt::class_builder& b) {
    return b.def("__init__", &init_session<State>, nb::arg("self"), nb::arg("project_id"), nb::arg("key"),
                 nb::arg("run_until_complete"), nb::arg("create_task"), nb::arg("session_started_callback"),
                 nb::arg("session_stopped_callback"), nb::arg("session_send_status"), nb::arg("send_download_progress"),
                 nb::arg("send_metrics_update"), nb::arg("send_response"), nb::arg("send_error"),
                 nb::arg("session_args"));
}

// `self.__name` of class `cls` (its mangled name), and setting it.
nb::object private_attr(nb::handle self, const char* cls, const char* name);
void set_private(nb::handle self, const char* cls, const char* name, nb::handle value);

// The private state both kinds of session keep beside the state their
// callers see: whether a stop was asked for (a start looks after every
// await), the installation step at work (None when none is), a lock that
// serialises releasing the algorithm and the client (the training thread
// and `stop` may both do it), and whether each has been released already.
void init_private_state(nb::handle self, const char* cls);
bool stop_requested(nb::handle self, const char* cls);

// Cancels the installation step at work, if any, and forgets it. A stop
// does it at once, whatever road it came by (after Ctrl-C the loop does not
// run again for the start to notice), so that no partial download stays.
// The error its cancel raised is handed back (invalid when there was none).
vrt::task<nb::object> cancel_worker(nb::object self, const char* cls);

// Unload the algorithm and close the client, each only if it exists and
// only once, whoever asks first (any thread). Both are tried; the first
// error is handed back (invalid when there was none), not raised.
nb::object release(nb::handle self, const char* cls);

// An int or a float (a bool is neither here).
bool is_number(nb::handle value);

// A value from the platform that becomes one folder or file name, checked
// by the folder layout's own rule (`layout.check_name`: a text that is not
// empty, ".", or "..", without a path separator or NUL, or a number, by its
// text). Raises its ValueError naming `what`; None passes when `none_allowed`.
void check_segment(nb::handle value, const char* what, bool none_allowed = false);

// A number from the platform: as it is, or converted from its text.
// Raises ValueError naming `what` for anything else.
nb::object number_of(nb::handle value, const char* what);

// One entry of the session's arguments that a start reads: known to the
// start as `name`, found under `key` (and, in that entry's map, under
// `inner`). An optional entry is None when absent; a segment becomes a
// folder or file name, checked by `check_segment` under its key.
struct session_arg {
    enum kind { required, optional, segment, segment_or_none };
    const char* name;
    const char* key;
    const char* inner = nullptr;
    kind as = required;
};

// What a start takes from the session's arguments, read in the order of
// `reads` (a missing required entry fails with the map's KeyError), with
// the segments checked once all are read.
struct start_args {
    nb::dict values;             // each entry read, by its name
    nb::dict installation_args;  // the entries `installed` names, in that order
};

// The installation arguments are the values of the names `installed`, with
// "project_id" the session's own and "weights" a list of the one entry.
start_args read_start_args(nb::handle self, std::initializer_list<session_arg> reads,
                           std::initializer_list<const char*> installed);

// `command_prefix`, "_" and the command.
nb::object get_prefixed_command(nb::object self, nb::object command);

// The map through which an installation step reports to the requester on
// `channel_name`: the session's own senders.
nb::dict remote_for(nb::handle self, nb::handle channel_name);

// One installation step: `worker` becomes the step at work, its coroutine
// `method` is awaited, then the step is waited for while the worker reports
// itself busy by `flag` (the session is `installing` meanwhile). False when
// a stop came meanwhile: the step is then left for `cancel_worker`.
vrt::task<bool> install_step(nb::object self, const char* cls, nb::object worker, const char* method, const char* flag);

}  // namespace vantu::sessions
