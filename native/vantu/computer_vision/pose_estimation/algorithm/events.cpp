// The Socket.IO client of one call with its events kept in order, and the
// helpers the client's files share (log lines, errors, shown values).
//
// The client library hands every incoming message to a new thread of its
// own, so handlers that wait for a lock or write a line can overtake one
// another: frames would come out of order and a "finished_training" could
// overtake the last metrics. Here the messages, and the end of the link, go
// through one queue served by one thread, in arrival order.
#include "algorithm.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::pose {

void info(nb::handle text) { VRT_G("log").attr("info"_n)(text); }
void error_line(nb::handle text) { VRT_G("log").attr("error"_n)(text); }

nb::object error_class(nb::handle module_binding, const char* name) { return nb::getattr(module_binding, name); }

void log_and_raise(nb::handle cls, nb::handle text, nb::handle cause) {
    error_line(text);
    nb::object err = nb::borrow(cls)(text);
    if (cause.is_valid()) nb::setattr(err, "__cause__"_n, cause);
    vrt::raise_object(err);
}

void raise_outcome(nb::handle state, nb::handle cls, nb::handle lost_text) {
    nb::object outcome = state.attr("outcome"_n);
    if (vrt::eq(outcome, vrt::text("error"))) vrt::raise(cls, state.attr("message"_n));
    if (vrt::eq(outcome, vrt::text("failed"))) {
        nb::object failure = state.attr("failure"_n);
        log_and_raise(cls, vrt::str(failure), failure);
    }
    log_and_raise(cls, lost_text);
}

// ---------------------------------------------------------------- values in log lines

nb::object shown(nb::handle value) {
    if (!nb::isinstance<nb::str>(value)) return nb::borrow(value);
    nb::object parse = vrt::import("urllib.parse");
    vrt::outcome split = vrt::try_call([&] { return parse.attr("urlsplit"_n)(value); });
    if (split.failed()) return nb::borrow(value);
    nb::object parts = split.value;
    nb::object netloc = parts.attr("netloc"_n);
    if (!vrt::truthy(parts.attr("scheme"_n)) || !vrt::truthy(netloc)) return nb::borrow(value);
    nb::object host = vrt::getitem(netloc.attr("rpartition"_n)("@"), nb::int_(2));
    if (vrt::eq(host, netloc) && !vrt::truthy(parts.attr("query"_n)) && !vrt::truthy(parts.attr("fragment"_n)))
        return nb::borrow(value);
    nb::str empty = vrt::text("");
    return parse.attr("urlunsplit"_n)(nb::make_tuple(parts.attr("scheme"_n), host, parts.attr("path"_n), empty, empty));
}

// A name's words: split on "_", "-" and digits and at each change of case
// ("apiKey" and "APIKey" are api, key), compared lower-case.
constexpr const char* WORDS = "[A-Z]+(?![a-z])|[A-Z]?[a-z]+";

nb::object shown_keyword(nb::handle name, nb::handle value) {
    nb::object words = helper("_words").attr("findall"_n)(vrt::str(name));
    for (nb::handle word : words)
        if (vrt::contains(helper("_secret_words"), word.attr("lower"_n)())) return vrt::text("***");
    return shown(value);
}

nb::object forward_slashes(nb::handle path) { return vrt::str(path).attr("replace"_n)("\\", "/"); }

// ---------------------------------------------------------------- threads

// How long the exit waits for each thread it stopped.
constexpr double STOP_WAIT = 2.0;

nb::object start_daemon(nb::handle owner, nb::handle target, const char* name, nb::handle stop) {
    nb::object thread = VRT_G("threading").attr("Thread"_n)("target"_a = target, "name"_a = name, "daemon"_a = true);
    // Keyed weakly by its owner: a dropped sequence is not kept alive for the exit.
    vrt::setitem(VRT_G("_daemons"), owner, nb::make_tuple(thread, stop));
    thread.attr("start"_n)();
    return thread;
}

namespace {

void stop_daemons() {
    nb::list running(VRT_G("_daemons").attr("values"_n)());
    for (nb::handle entry : running) vrt::try_call([&] { entry[1](); });
    for (nb::handle entry : running) vrt::try_call([&] { entry[0].attr("join"_n)(STOP_WAIT); });
}

}  // namespace

// ---------------------------------------------------------------- ordered events

namespace {

// One dispatcher per client: `message` and `dropped` are the Engine.IO
// client's own message and disconnection handlers, `spawn` its way of
// starting a thread; `events` the queue, `thread` its one reader. `ready`
// is set once the caller's connect has returned.
void events_init(nb::object self, nb::object client) {
    nb::object eio = client.attr("eio"_n);
    nb::object handlers = eio.attr("handlers"_n);
    self.attr("client"_n) = client;
    self.attr("message"_n) = vrt::getitem(handlers, "message"_n);
    self.attr("dropped"_n) = vrt::getitem(handlers, "disconnect"_n);
    self.attr("spawn"_n) = eio.attr("start_background_task"_n);
    self.attr("events"_n) = vrt::import("queue").attr("SimpleQueue"_n)();
    self.attr("lock"_n) = VRT_G("threading").attr("Lock"_n)();
    self.attr("thread"_n) = nb::none();
    self.attr("ready"_n) = VRT_G("threading").attr("Event"_n)();
}

nb::object events_of(nb::handle sio) {
    return nb::getattr(sio.attr("eio"_n).attr("start_background_task"_n), "__self__");
}

void enqueue(nb::handle self, nb::handle item) {
    self.attr("events"_n).attr("put"_n)(item);
    // The thread is started once; only its start needs the lock.
    if (!self.attr("thread"_n).is_none()) return;
    vrt::holding(self.attr("lock"_n), [&] {
        if (self.attr("thread"_n).is_none())
            self.attr("thread"_n) = start_daemon(
                self, self.attr("run"_n), "socketio events",
                vrt::import("functools").attr("partial"_n)(self.attr("events"_n).attr("put"_n), nb::none()));
        return nb::none();
    });
}

nb::object start_background_task(nb::object self, nb::object target, nb::args args, nb::kwargs kwargs) {
    if (vrt::eq(target, self.attr("message"_n))) {
        enqueue(self, nb::make_tuple(target, args));
        return nb::none();
    }
    nb::list call_args;
    call_args.append(target);
    for (nb::handle a : args) call_args.append(a);
    return vrt::call(self.attr("spawn"_n), nb::tuple(call_args), kwargs);
}

// The link ended: its disconnection handlers run after every message that
// came before, then the thread ends.
void dropped(nb::object self, nb::args args) {
    enqueue(self, nb::make_tuple(self.attr("dropped"_n), args));
    enqueue(self, nb::none());
}

void run(nb::object self) {
    nb::object events = self.attr("events"_n);
    bool connected = false;
    for (;;) {
        nb::object item = events.attr("get"_n)();
        if (item.is_none()) break;
        // Once the namespace is up, the client counts as connected only when
        // its connect call returns; until then it drops a disconnection as
        // if it never were connected, and the caller would wait for ever.
        if (!connected) {
            nb::object ready = self.attr("ready"_n);
            if (vrt::truthy(ready.attr("is_set"_n)())) {
                connected = true;
            } else if (vrt::truthy(self.attr("client"_n).attr("namespaces"_n))) {
                ready.attr("wait"_n)();
                connected = true;
            }
        }
        vrt::outcome handled =
            vrt::try_call([&] { vrt::call(vrt::getitem(item, nb::int_(0)), vrt::getitem(item, nb::int_(1))); });
        if (handled.failed()) {
            nb::object e = handled.error;
            vrt::try_call([&] {
                vrt::import("traceback").attr("print_exception"_n)(e.type(), e, nb::getattr(e, "__traceback__"));
            });
        }
    }
}

}  // namespace

nb::object new_socketio_client() {
    nb::object sio = VRT_G("socketio").attr("Client"_n)("reconnection"_a = false);
    nb::object eio = sio.attr("eio"_n);
    nb::object events = helper("_OrderedEvents")(sio);
    eio.attr("start_background_task"_n) = events.attr("start_background_task"_n);
    eio.attr("on"_n)("disconnect", events.attr("disconnect"_n));
    return sio;
}

nb::object call_state(const char* cls, nb::handle sio, std::initializer_list<std::pair<const char*, nb::handle>> fields,
                      std::initializer_list<const char*> handlers) {
    nb::object state = helper(cls)();
    state.attr("sio"_n) = sio;
    for (auto [name, value] : fields) nb::setattr(state, name, value);
    for (const char* name : {"outcome", "message", "failure"}) nb::setattr(state, name, nb::none());
    state.attr("changed"_n) = VRT_G("threading").attr("Event"_n)();
    for (const char* name : handlers) sio.attr("event"_n)(nb::getattr(state, name));
    return state;
}

void disconnect_quietly(nb::handle sio) {
    vrt::try_call([&] { sio.attr("disconnect"_n)(); });
}

void disconnect_and_settle(nb::handle sio) {
    disconnect_quietly(sio);
    nb::object thread = events_of(sio).attr("thread"_n);
    if (!thread.is_none() && !thread.is(VRT_G("threading").attr("current_thread"_n)())) thread.attr("join"_n)();
}

void connect(nb::handle sio, nb::handle url, nb::handle state, nb::handle cls, nb::handle lost_text) {
    nb::object ready = events_of(sio).attr("ready"_n);
    try {
        sio.attr("connect"_n)(url);
    } catch (nb::python_error& e) {
        ready.attr("set"_n)();
        if (!vrt::ordinary(e) || !vrt::eq(state.attr("outcome"_n), vrt::text("failed"))) throw;
    }
    ready.attr("set"_n)();
    if (vrt::eq(state.attr("outcome"_n), vrt::text("failed"))) raise_outcome(state, cls, lost_text);
}

namespace {

nb::object sequence_iter(nb::object self) { return self; }

void sequence_del(nb::object self) {
    vrt::try_call([&] {
        if (!vrt::truthy(vrt::import("sys").attr("is_finalizing"_n)())) self.attr("close"_n)();
    });
}

}  // namespace

void define_sequence(const char* helper_name, const char* class_name, void (*init)(nb::object, nb::object),
                     nb::object (*next)(nb::object), void (*close)(nb::object)) {
    keep_helper(helper_name, vrt::class_builder(class_name)
                                 .def("__init__", init, nb::arg("self"), nb::arg("iterator"))
                                 .def("__iter__", &sequence_iter, nb::arg("self"))
                                 .def("__next__", next, nb::arg("self"))
                                 .def("close", close, nb::arg("self"))
                                 .def("__del__", &sequence_del, nb::arg("self"))
                                 .finish());
}

void define_events() {
    vrt::set_global("_daemons", vrt::import("weakref").attr("WeakKeyDictionary"_n)());
    VRT_G("threading").attr("_register_atexit"_n)(vrt::function("_stop_daemons", "_stop_daemons", &stop_daemons));
    keep_helper("_OrderedEvents", vrt::class_builder("OrderedEvents")
                                      .def("__init__", &events_init, nb::arg("self"), nb::arg("client"))
                                      .def("start_background_task", &start_background_task, nb::arg("self"),
                                           nb::arg("target"), nb::arg("args"), nb::arg("kwargs"))
                                      .def("disconnect", &dropped, nb::arg("self"), nb::arg("args"))
                                      .def("run", &run, nb::arg("self"))
                                      .finish());
    keep_helper("_words", vrt::import("re").attr("compile"_n)(WORDS));
    nb::list secret_words;
    for (const char* word : {"token", "password", "secret", "auth", "authorization", "key"})
        secret_words.append(vrt::text(word));
    keep_helper("_secret_words", vrt::builtin("frozenset")(secret_words));
    nb::object object = vrt::builtin("object");
    keep_helper("_link_closed", object());
    keep_helper("_training_ended", object());
    keep_helper("_training_failed", object());
}

}  // namespace vantu::pose
