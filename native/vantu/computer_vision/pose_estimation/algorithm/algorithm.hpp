// Pieces shared by the client's files: log lines, errors, shown values and
// threads, the pull sequences (algorithm.cpp), and the Socket.IO client of
// one call (events.cpp).
#pragma once

#include <vrt/vrt.hpp>

namespace vantu::pose {

namespace nb = nanobind;
using namespace vrt::literals;

// vrt::text, short: the client builds many log lines from pieces.
inline nb::str T(const char* s) { return vrt::text(s); }

// ---------------------------------------------------------------- log and errors

void info(nb::handle text);
void error_line(nb::handle text);

// Log `text` as an error line and raise `cls(text)`, with `cause` as its
// __cause__ when valid.
[[noreturn]] void log_and_raise(nb::handle cls, nb::handle text, nb::handle cause = nb::handle());

// ---------------------------------------------------------------- values in log lines

// A URL text without its credentials, query and fragment; anything else as it is.
nb::object shown(nb::handle value);
// The value of a keyword argument: masked when its name says it is a secret.
nb::object shown_keyword(nb::handle name, nb::handle value);
// str(path) with every backslash replaced by "/".
nb::object forward_slashes(nb::handle path);

// ---------------------------------------------------------------- threads

// Start `target` on a daemon thread that `stop()` asks to end. At exit, before
// the interpreter finalizes, every such thread still running is stopped and
// waited for: a daemon thread that finalization finds waiting for the GIL is
// ended by unwinding its stack, and the C++ frames on it would free Python
// objects without holding the GIL.
nb::object start_daemon(nb::handle owner, nb::handle target, const char* name, nb::handle stop);

// ---------------------------------------------------------------- the pull sequences

// Make the class of a pull sequence over one buffer and keep it as the
// module global `global_name`: built with the buffer (`init`), it hands out
// the next element (`next`), `close` lets its run go, and dropping a
// sequence that is not over closes it, except at exit (the link's own
// modules are being torn down then, and the process's end closes it).
void define_sequence(const char* global_name, const char* class_name, void (*init)(nb::object, nb::object),
                     nb::object (*next)(nb::object), void (*close)(nb::object));

// ---------------------------------------------------------------- Socket.IO

// A Socket.IO client without automatic reconnection, whose events are
// handled one at a time in arrival order on one thread of its own.
nb::object new_socketio_client();
// The state of one call: an object of the helper class `cls` holding `sio`
// and `fields`, with no outcome yet and its event `changed`, whose methods
// named in `handlers` are `sio`'s event handlers.
nb::object call_state(nb::handle cls, nb::handle sio, std::initializer_list<std::pair<nb::handle, nb::handle>> fields,
                      std::initializer_list<nb::handle> handlers);
// The payload of an event: its first argument, None when it came without
// any. Every handler takes any number of arguments: python-socketio calls a
// handler with what the peer sent, and a count the handler does not take
// would fail before its body ran, so nothing would end the call.
inline nb::object payload(const nb::args& args) { return args.size() > 0 ? nb::object(args[0]) : nb::none(); }

// Close the link; a failure is dropped (the link is gone either way).
void disconnect_quietly(nb::handle sio);
// Close the link and wait until every event that came before the close,
// and the close itself, has been handled.
void disconnect_and_settle(nb::handle sio);

// The longest a wait goes without returning to the interpreter. A wait on a
// lock is cut short only by a signal delivered to its own thread; a Ctrl-C
// that the kernel handed to another thread reaches the waiting main thread
// when its wait returns.
constexpr double WAIT_SLICE = 0.1;

// Wait until `done()` is true. `event`, a threading.Event, is set whenever
// it may have become true, and ends the wait at once; Ctrl-C goes through.
template <class Done>
void wait_until(Done&& done, nb::handle event) {
    nb::object wait = event.attr("wait"_n), clear = event.attr("clear"_n);
    while (!done()) {
        clear();
        if (done()) break;
        wait(WAIT_SLICE);
    }
}

// Set `event` for the waiting side. It stays set until that side clears it
// to wait again, so a producer faster than its consumer mostly finds it set.
inline void notify(nb::handle event) {
    if (!vrt::truthy(event.attr("is_set"_n)())) event.attr("set"_n)();
}

// Tell the call's waiting caller that its state changed.
inline void wake(nb::handle state) { notify(state.attr("changed"_n)); }

// End the call with `outcome` unless it has ended already. The `detail`
// field (the served algorithm's message, a handler's failure) is set first:
// the waiting caller reads it as soon as it sees the outcome.
inline void settle(nb::handle state, nb::handle outcome, nb::handle detail = nb::handle(),
                   nb::handle value = nb::handle()) {
    if (!state.attr("outcome"_n).is_none()) return;
    if (detail.is_valid()) nb::setattr(state, detail, value);
    state.attr("outcome"_n) = outcome;
    wake(state);
}

// Run a handler's body; an ordinary failure is recorded on the call's state
// (ending its caller's wait) and goes on to the dispatcher, which reports it.
template <class Body>
void handle(nb::handle state, Body&& body) {
    try {
        body();
    } catch (nb::python_error& e) {
        if (vrt::ordinary(e)) {
            nb::object err = nb::borrow(e.value());
            vrt::try_call([&] { settle(state, "failed"_n, "failure"_n, err); });
        }
        throw;
    }
}

// Connect `sio` to `url`. When a handler failed meanwhile (a failing connect
// handler makes the connection itself fail), that failure is the caller's
// error, raised as `cls` by `raise_outcome`.
void connect(nb::handle sio, nb::handle url, nb::handle state, nb::handle cls, nb::handle lost_text);

// Raise the caller's error for a call whose handlers ended it badly:
// "error" (the served algorithm's message, logged already), "lost" (the link
// went away: `lost_text` is logged and raised) or "failed" (a handler failed).
[[noreturn]] void raise_outcome(nb::handle state, nb::handle cls, nb::handle lost_text);

// ---------------------------------------------------------------- classes made at load

// The helper classes and the end markers a buffer gets after everything that
// came before an end are made at load and kept in the module's dict under
// private names (`VRT_G("_link_closed")`), so that a module imported anew has
// its own.
void define_shared();
void define_events();
void define_video();
void define_training();

// ---------------------------------------------------------------- the client's own operations

void define_detection_iterator();
void define_training_iterator();
nb::object detect_video(nb::object self, nb::object video, nb::object output, nb::object show_progress,
                        nb::object alpha);
nb::object detect_video_iterator(nb::object self, nb::object video, nb::object alpha, nb::object max_buffer_size,
                                 nb::object draw_detections);
nb::object train(nb::object self, nb::object dataset, nb::object experiment, nb::object hyperparameters,
                 nb::object weights, nb::kwargs kwargs);

}  // namespace vantu::pose
