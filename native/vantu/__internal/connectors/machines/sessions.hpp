// The sessions of the machine agent: each source file binds its classes
// into the module through one function, called from the module body after
// the neighbours are bound; and what the sessions share: their private
// state, the guarded start, the stop and the reading of a start's arguments.
#pragma once

#include <vrt/vrt.hpp>

#include <initializer_list>
#include <utility>

namespace vantu::sessions {

namespace nb = nanobind;
using namespace vrt::literals;

// ObjectDetectionTrainingSession, PoseEstimationTrainingSession and
// OCRTrainingSession (training.cpp).
void bind_training_sessions();

// ObjectDetectionInferenceSession (inference.cpp).
void bind_inference_session();

// ---------------------------------------------------------------- kinds

// `self.__name` of class `cls`: the mangled name, interned once and kept.
nb::handle private_name(const char* cls, const char* name);

// The private state every kind of session keeps, by the names of its class:
// whether a stop was asked for (a start looks after every await), the
// installation step at work (None when none is), a lock that serialises
// letting the algorithm and the client go (the training thread and `stop`
// may both do it), and whether each has been let go already.
struct private_names {
    nb::handle stop_requested, worker, release_lock, unloaded, closed;
};

// One kind of session: its class, its protocol names, the names of the
// private state every kind keeps, and its own steps, which the start and the
// stop below run around the steps all kinds share. Each kind is one object
// for the life of the process; `make_names` runs when its class is bound.
class session_kind {
public:
    // `names_channel`: the stopped report passes the channel by keyword (as
    // the started report does), else third by position.
    session_kind(const char* cls, const char* subfield, const char* ns, bool names_channel)
        : cls(cls), subfield_text(subfield), ns_text(ns), names_channel(names_channel) {}
    virtual ~session_kind() = default;
    session_kind(const session_kind&) = delete;
    session_kind& operator=(const session_kind&) = delete;

    virtual void make_names();

    // The values of the subfield and the namespace in `constants`, now.
    nb::object subfield() const;
    nb::object ns() const;

    const char* const cls;
    const char *const subfield_text, *const ns_text;
    const bool names_channel;
    // Protocol names, interned.
    nb::handle subfield_key, ns_key;
    private_names names;

    // The session's own attributes, set by `__init__` after the arguments.
    virtual void own_state(nb::handle self) const = 0;
    // From the start's first step to the session reporting itself started.
    // Returns early after a stop, leaving the installation step that still
    // works as the step at work.
    virtual vrt::task<void> run_start(nb::object self, nb::object channel_name) const = 0;
    // A failed start's own step, after what the start held is let go and
    // before the error is sent.
    virtual vrt::task<void> start_failed(nb::object self) const;
    // A stop's own steps: before what the session holds is let go, after it,
    // and after the agent has been told.
    virtual vrt::task<void> stopping(nb::object self) const;
    virtual vrt::task<void> let_go(nb::object self) const;
    virtual vrt::task<void> stopped(nb::object self, nb::object channel_name) const;
};

// `F(kind, args...)` as a method of the class of `Kind`: one free function
// serves the classes of every kind, with the kind bound in.
template <const auto& Kind, auto F>
struct of_kind;
template <const auto& Kind, class K, class R, class... A, R (*F)(const K&, A...)>
struct of_kind<Kind, F> {
    static R call(A... args) { return F(Kind, std::move(args)...); }
};
template <const auto& Kind, auto F>
constexpr auto method = &of_kind<Kind, F>::call;

// ---------------------------------------------------------------- lifecycle

// `__init__` of a session: the twelve arguments of the session contract
// stored as the attributes every session has (the senders as
// session_send_*; send_error as it is), then the kind's own state, then the
// private state.
void init_session(const session_kind& kind, nb::object self, nb::object project_id, nb::object key,
                  nb::object run_until_complete, nb::object create_task, nb::object session_started_callback,
                  nb::object session_stopped_callback, nb::object session_send_status,
                  nb::object send_download_progress, nb::object send_metrics_update, nb::object send_response,
                  nb::object send_error, nb::object session_args);

template <const auto& Kind>
vrt::class_builder& def_init(vrt::class_builder& b) {
    return b.def("__init__", method<Kind, &init_session>, nb::arg("self"), nb::arg("project_id"), nb::arg("key"),
                 nb::arg("run_until_complete"), nb::arg("create_task"), nb::arg("session_started_callback"),
                 nb::arg("session_stopped_callback"), nb::arg("session_send_status"), nb::arg("send_download_progress"),
                 nb::arg("send_metrics_update"), nb::arg("send_response"), nb::arg("send_error"),
                 nb::arg("session_args"));
}

// Whether a stop was asked for.
bool asked_to_stop(const session_kind& kind, nb::handle self);

// The first error of steps that are all done whatever the earlier ones did.
class first_error {
public:
    void keep(const vrt::outcome& step) { keep(step.error); }
    void keep(nb::handle error) {
        if (!error_.is_valid() && error.is_valid()) error_ = nb::borrow(error);
    }
    // Invalid when every step succeeded.
    const nb::object& error() const { return error_; }
    void raise() const {
        if (error_.is_valid()) vrt::raise_object(error_);
    }

private:
    nb::object error_;
};

// `start`: runs the kind's `run_start`, guarded. A start that a stop ended
// early lets go of what it holds (the stop has reported). A failed start
// logs its error, lets go of what it holds, runs the kind's `start_failed`,
// sends the error to the requester and reports the session stopped, so that
// the machine takes the next START. A failed installation step has logged
// and sent its error itself: the start ends with that one.
vrt::task<void> start(const session_kind& kind, nb::object self, nb::object channel_name);

// `stop`: works in any state and always reports the session stopped. It
// cancels the installation step at work and waits for it (the step removes
// what it fetched), and lets the algorithm and the client go, at once,
// whatever road it came by (after Ctrl-C the loop does not run again). Every
// step is done whatever the earlier ones did; the first error is raised at
// the end.
vrt::task<void> stop(const session_kind& kind, nb::object self, nb::object channel_name);

// The agent told that the session stopped, in the kind's form.
vrt::task<void> report_stopped(const session_kind& kind, nb::object self, nb::object channel_name);

// Unload the algorithm and close the client, each only if it exists and
// only once, whoever asks first (any thread). Both are tried; the first
// error is handed back (invalid when there was none), not raised.
nb::object release(const session_kind& kind, nb::handle self);

// One installation step: `worker` becomes the step at work, its coroutine
// `method` is awaited, then the step is waited for while the worker reports
// itself busy by `flag` (the session is `installing` meanwhile). False when
// a stop came meanwhile: the step is then left for the stop or the start to
// cancel. A step that failed (the worker keeps its `error`, which it has
// logged and sent) raises that error.
vrt::task<bool> install_step(const session_kind& kind, nb::object self, nb::object worker, nb::handle method,
                             nb::handle flag);

// ---------------------------------------------------------------- arguments

// An int or a float (a bool is neither here).
bool is_number(nb::handle value);

// A value from the platform that becomes one folder or file name, checked by
// the folder layout's own rule (`layout.check_name`). Raises its ValueError
// naming `what`; None passes when `none_allowed`.
void check_segment(nb::handle value, nb::handle what, bool none_allowed = false);

// A number from the platform: as it is, or converted from its text.
// Raises ValueError naming `what` for anything else.
nb::object number_of(nb::handle value, const char* what);

// One entry of the session's arguments that a start reads: known to the
// start as `name`, found under `key` (and, in that entry's map, under
// `inner`). An optional entry is None when absent; a segment becomes a
// folder or file name, checked by `check_segment` under its key.
struct session_arg {
    enum kind { required, optional, segment, segment_or_none };
    nb::handle name;
    nb::handle key;
    nb::handle inner = nb::handle();
    kind as = required;
};

// What a start takes from the session's arguments, read in the order of
// `reads` (a missing required entry fails with the map's KeyError), with
// the segments checked once all are read.
struct start_args {
    nb::dict values;             // each entry read, by its name
    nb::dict installation_args;  // the entries `installed` names, in that order

    nb::object operator[](nb::handle name) const { return vrt::getitem(values, name); }
};

// The installation arguments are the values of the names `installed`, with
// "project_id" the session's own and "weights" a list of the one entry.
start_args read_start_args(nb::handle self, std::initializer_list<session_arg> reads,
                           std::initializer_list<nb::handle> installed);

// `command_prefix`, "_" and the command.
nb::object get_prefixed_command(nb::object self, nb::object command);

// The map through which an installation step reports to the requester on
// `channel_name`: the session's own senders.
nb::dict remote_for(nb::handle self, nb::handle channel_name);

}  // namespace vantu::sessions
