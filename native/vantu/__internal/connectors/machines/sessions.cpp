// What the training sessions and the inference session share.
#include "sessions.hpp"

#include <vantu/platform.hpp>

#include <string>

namespace nb = nanobind;
using namespace nb::literals;
using vrt::task;

namespace vantu::sessions {

// ---------------------------------------------------------------- kinds

namespace {
// A computed text as an interned str, kept for the life of the process.
nb::handle interned(const std::string& text) { return vrt::import("sys").attr("intern"_n)(vrt::text(text)).release(); }
}  // namespace

// Hands out a handle whose one reference was released on purpose, so kinds may keep it for good
// and nobody gives it back. Python's mangling applies: "__worker" in class OCRTrainingSession is
// stored as "_OCRTrainingSession__worker".
nb::handle private_name(const char* cls, const char* name) { return interned(vrt::mangle(cls, name)); }

// Interning needs a running interpreter, which is why this is not done in the constructor. Until
// it has run the handles are empty, so it must come before any method of the class is called. An
// override calls this one first.
void session_kind::make_names() {
    subfield_key = interned(subfield_text);
    ns_key = interned(ns_text);
    names.stop_requested = private_name(cls, "__stop_requested");
    names.worker = private_name(cls, "__worker");
    names.release_lock = private_name(cls, "__release_lock");
    names.unloaded = private_name(cls, "__unloaded");
    names.closed = private_name(cls, "__closed");
}

nb::object session_kind::subfield() const { return vantu::service::constant(subfield_key); }
nb::object session_kind::ns() const { return vantu::service::constant(ns_key); }

// The default steps finish at once, so start and stop can await them without asking which kind
// they serve.
task<void> session_kind::start_failed(nb::object) const { co_return; }
task<void> session_kind::stopping(nb::object) const { co_return; }
task<void> session_kind::let_go(nb::object) const { co_return; }
task<void> session_kind::stopped(nb::object, nb::object) const { co_return; }

// ---------------------------------------------------------------- lifecycle

void init_session(const session_kind& kind, nb::object self, nb::object project_id, nb::object key,
                  nb::object run_until_complete, nb::object create_task, nb::object session_started_callback,
                  nb::object session_stopped_callback, nb::object session_send_status,
                  nb::object send_download_progress, nb::object send_metrics_update, nb::object send_response,
                  nb::object send_error, nb::object session_args) {
    self.attr("project_id"_n) = project_id;
    self.attr("key"_n) = key;
    self.attr("run_until_complete"_n) = run_until_complete;
    self.attr("create_task"_n) = create_task;
    self.attr("session_started_callback"_n) = session_started_callback;
    self.attr("session_stopped_callback"_n) = session_stopped_callback;
    self.attr("session_send_status"_n) = session_send_status;
    // Stored under the longer name because the training classes bind a method called
    // send_download_progress, which an instance attribute of that name would hide. The other
    // session_send_* names follow the same pattern.
    self.attr("session_send_download_progress"_n) = send_download_progress;
    self.attr("session_send_metrics_update"_n) = send_metrics_update;
    self.attr("session_send_response"_n) = send_response;
    self.attr("send_error"_n) = send_error;
    self.attr("session_args"_n) = session_args;
    // Runs before the private state exists, so own_state must not call asked_to_stop or release.
    // No algorithm or client attribute is set here: release takes a missing attribute to mean that
    // there is nothing to let go.
    kind.own_state(self);
    nb::setattr(self, kind.names.stop_requested, nb::bool_(false));
    nb::setattr(self, kind.names.worker, nb::none());
    nb::setattr(self, kind.names.release_lock, VRT_G("threading").attr("Lock"_n)());
    nb::setattr(self, kind.names.unloaded, nb::bool_(false));
    nb::setattr(self, kind.names.closed, nb::bool_(false));
}

// Only stop sets this flag and nothing clears it, so a session that was stopped once cannot be
// started again.
bool asked_to_stop(const session_kind& kind, nb::handle self) {
    return vrt::truthy(nb::getattr(self, kind.names.stop_requested));
}

// Each flag is tested and set under the lock, so two threads cannot both unload or close. It is a
// plain Lock, not a re-entrant one: an unload or close that called release again on the same
// thread would wait for itself forever.
nb::object release(const session_kind& kind, nb::handle self) {
    // The lock waits without the interpreter lock, so the other side can finish.
    return vrt::holding(nb::getattr(self, kind.names.release_lock), [&] {
        first_error error;
        auto once = [&](const char* holder, nb::handle flag, nb::handle method) {
            if (vrt::truthy(nb::getattr(self, flag))) return;
            nb::object held = vrt::find_attr(self, holder);
            // The flag stays false when the attribute is missing, so a later call can still do the
            // work. A stop during installation closes the client and finds no algorithm; if one is
            // set afterwards, the release made by the ending start unloads it.
            if (!held.is_valid()) return;
            // Set before the call, so an unload or close that fails is not tried a second time.
            nb::setattr(self, flag, nb::bool_(true));
            error.keep(vrt::try_call([&] { held.attr(method)(); }));
        };
        // The algorithm goes before the client it was obtained from, and a failed unload does not
        // keep the client from being closed.
        once("algorithm", kind.names.unloaded, "unload"_n);
        once("client", kind.names.closed, "close"_n);
        return error.error();
    });
}

namespace {

// Cancels the installation step at work, if any, and forgets it; the error
// its cancel raised is handed back (invalid when there was none).
task<nb::object> cancel_worker(const session_kind& kind, nb::object self) {
    nb::object worker = nb::getattr(self, kind.names.worker);
    if (worker.is_none()) co_return nb::object();
    // Forgotten before the await: if start and stop both wind down, the second finds None and does
    // not cancel the same worker twice.
    nb::setattr(self, kind.names.worker, nb::none());
    vrt::outcome cancelled = co_await vrt::try_await(worker.attr("cancel"_n)());
    co_return cancelled.error;
}

// What every ending of a session lets go, in this order: the installation
// at work, then the algorithm and the client; the first error is handed
// back (invalid when there was none).
task<nb::object> wind_down(const session_kind& kind, nb::object self) {
    first_error error;
    // Makes the waiting loop in install_step give up when it next wakes.
    self.attr("installing"_n) = false;
    error.keep(co_await cancel_worker(kind, self));
    error.keep(release(kind, self));
    // Ends the loop of handle_training_metrics and makes a start_training still waiting to run
    // return without training.
    self.attr("running"_n) = false;
    co_return error.error();
}

// A start that ends early leaves nothing behind; what fails meanwhile is logged.
task<void> abandon(const session_kind& kind, nb::object self) {
    nb::object error = co_await wind_down(kind, self);
    if (error.is_valid()) VRT_G("log").attr("dated_error"_n)(error);
}

// Whether `error` is the failure of the installation step at work, which
// that step has logged and sent itself.
bool reported_by_worker(const session_kind& kind, nb::handle self, nb::handle error) {
    // Compares by identity, so an error raised by anything other than the worker's own recorded
    // failure counts as unreported. It relies on install_step leaving a failed worker in place.
    nb::object worker = nb::getattr(self, kind.names.worker);
    if (worker.is_none()) return false;
    nb::object failure = vrt::find_attr(worker, "error");
    return failure.is_valid() && failure.is(error);
}

}  // namespace

task<void> report_stopped(const session_kind& kind, nb::object self, nb::object channel_name) {
    nb::object callback = self.attr("session_stopped_callback"_n);
    if (kind.names_channel)
        co_await callback(kind.subfield(), kind.ns(), "channel_name"_a = channel_name);
    else
        co_await callback(kind.subfield(), kind.ns(), channel_name);
}

task<void> start(const session_kind& kind, nb::object self, nb::object channel_name) {
    if (asked_to_stop(kind, self)) co_return;  // stopped before it began
    vrt::outcome ran = co_await vrt::try_await(kind.run_start(self, channel_name));
    if (ran.ok()) {
        // A stop reports by itself; the session only winds down.
        if (asked_to_stop(kind, self)) co_await abandon(kind, self);
        co_return;
    }
    // Must be asked before abandon, which clears the worker and with it the only way to tell.
    bool reported = reported_by_worker(kind, self, ran.error);
    if (!reported) VRT_G("log").attr("dated_error"_n)(ran.error);
    co_await abandon(kind, self);
    vrt::outcome own = co_await vrt::try_await(kind.start_failed(self));
    if (own.failed()) VRT_G("log").attr("dated_error"_n)(own.error);
    if (!reported) co_await self.attr("send_error"_n)(vrt::str(ran.error), channel_name);
    // The agent takes the next START; a stop has told it already.
    if (!asked_to_stop(kind, self)) co_await report_stopped(kind, self, channel_name);
}

task<void> stop(const session_kind& kind, nb::object self, nb::object channel_name) {
    // Set before the first await, so a start that resumes during any of the awaits below already
    // sees the stop.
    nb::setattr(self, kind.names.stop_requested, nb::bool_(true));
    first_error error;
    error.keep(co_await vrt::try_await(kind.stopping(self)));
    // Not wrapped in try_await like its neighbours, because wind_down hands its error back as a
    // value.
    error.keep(co_await wind_down(kind, self));
    error.keep(co_await vrt::try_await(kind.let_go(self)));
    error.keep(co_await vrt::try_await(report_stopped(kind, self, channel_name)));
    error.keep(co_await vrt::try_await(kind.stopped(self, channel_name)));
    // If both the unload and the stopped report fail, the unload's error is raised and the later
    // one is dropped.
    error.raise();
}

task<bool> install_step(const session_kind& kind, nb::object self, nb::object worker, nb::handle method,
                        nb::handle flag) {
    // Registered before its method is awaited, so that a stop arriving during that await has
    // something to cancel.
    nb::setattr(self, kind.names.worker, worker);
    co_await worker.attr(method)();
    if (asked_to_stop(kind, self)) co_return false;
    // Set only after the check above, or it would overwrite the false that a stop has just
    // written.
    self.attr("installing"_n) = true;
    while (vrt::truthy(worker.attr(flag))) {
        // Polled once a second, so the end of the work or a stop may be noticed up to about a
        // second late.
        if (!vrt::truthy(self.attr("installing"_n)) || asked_to_stop(kind, self)) co_return false;
        co_await VRT_G("asyncio").attr("sleep"_n)(1);
    }
    // Comes before the error is read, so that a worker ended by a stop is not taken for a failed
    // installation.
    if (asked_to_stop(kind, self)) co_return false;
    // Still the step at work, so that the start knows the error is told.
    nb::object failure = vrt::find_attr(worker, "error");
    if (failure.is_valid() && !failure.is_none()) vrt::raise_object(failure);
    nb::setattr(self, kind.names.worker, nb::none());
    co_return true;
}

// ---------------------------------------------------------------- arguments

bool is_number(nb::handle value) {
    // Python's bool is a subclass of int, so it has to be excluded by name.
    return (vrt::is_int(value) && !nb::isinstance<nb::bool_>(value)) || nb::isinstance<nb::float_>(value);
}

void check_segment(nb::handle value, nb::handle what, bool none_allowed) {
    if (value.is_none() && none_allowed) return;
    VRT_G("layout").attr("check_name"_n)(value, what);
}

// 5 stays 5 and "0.5" becomes 0.5, while True or "abc" ends in the ValueError, whose text shows
// the value's repr.
nb::object number_of(nb::handle value, const char* what) {
    if (is_number(value)) return nb::borrow(value);
    if (vrt::is_str(value)) {
        vrt::outcome converted = vrt::try_call([&] { return vrt::builtin("float")(value); });
        if (converted.ok()) return converted.value;
    }
    vrt::raise(nb::handle(PyExc_ValueError),
               vrt::join({vrt::text(what), vrt::text(" "), vrt::repr(value), vrt::text(" is not a number")}));
}

start_args read_start_args(nb::handle self, std::initializer_list<session_arg> reads,
                           std::initializer_list<nb::handle> installed) {
    nb::object args = self.attr("session_args"_n);
    start_args read;
    for (const session_arg& entry : reads) {
        nb::object value;
        // Only `optional` forgives a missing key. A segment_or_none entry must be present, though
        // its value may be None.
        if (entry.as == session_arg::optional && !vrt::contains(args, entry.key))
            value = nb::none();
        else
            value = vrt::getitem(args, entry.key);
        // For the entry algorithm_name this takes args["algorithm"]["path_name"]. An entry with an
        // inner key should not be optional, since an absent one would be None here.
        if (entry.inner.is_valid()) value = vrt::getitem(value, entry.inner);
        vrt::setitem(read.values, entry.name, value);
    }
    // These become folder and file names on this machine.
    for (const session_arg& entry : reads)
        if (entry.as == session_arg::segment || entry.as == session_arg::segment_or_none)
            check_segment(read[entry.name], entry.inner.is_valid() ? entry.inner : entry.key,
                          entry.as == session_arg::segment_or_none);
    for (nb::handle name : installed) {
        nb::object value;
        // Names are matched by identity, so callers pass `_n` literals. Apart from project_id,
        // each installed name must also be among the reads, or the lookup fails.
        if (name.is("project_id"_n)) {
            value = self.attr("project_id"_n);
        } else if (name.is("weights"_n)) {
            nb::list weights;
            // A weights value of None becomes [None], not an empty list.
            weights.append(read[name]);
            value = weights;
        } else {
            value = read[name];
        }
        vrt::setitem(read.installation_args, name, value);
    }
    return read;
}

nb::object get_prefixed_command(nb::object self, nb::object command) {
    return vrt::join({self.attr("command_prefix"_n), vrt::text("_"), command});
}

// In the training sessions the first two are the session's own methods, which add the subfield,
// namespace and experiment id before calling the stored session_send_* callbacks; send_error is
// the callback given to `__init__`, unchanged.
nb::dict remote_for(nb::handle self, nb::handle channel_name) {
    nb::dict remote;
    vrt::setitem(remote, "send_status"_n, self.attr("send_status"_n));
    vrt::setitem(remote, "send_download_progress"_n, self.attr("send_download_progress"_n));
    vrt::setitem(remote, "send_error"_n, self.attr("send_error"_n));
    vrt::setitem(remote, "channel_name"_n, channel_name);
    return remote;
}

}  // namespace vantu::sessions
