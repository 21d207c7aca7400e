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

void info(nb::handle text) { VRT_G("log").attr(VRT_NAME("info"))(text); }
void error_line(nb::handle text) { VRT_G("log").attr(VRT_NAME("error"))(text); }

nb::object error_class(nb::handle module_binding, const char* name) { return nb::getattr(module_binding, name); }

void log_and_raise(nb::handle cls, nb::handle text, nb::handle cause) {
    error_line(text);
    nb::object err = nb::borrow(cls)(text);
    if (cause.is_valid()) nb::setattr(err, VRT_NAME("__cause__"), cause);
    vrt::raise_object(err);
}

void raise_outcome(nb::handle state, nb::handle cls, nb::handle lost_text) {
    nb::object outcome = state.attr(VRT_NAME("outcome"));
    if (vrt::eq(outcome, vrt::text("error"))) vrt::raise(cls, state.attr(VRT_NAME("message")));
    if (vrt::eq(outcome, vrt::text("failed"))) {
        nb::object failure = state.attr(VRT_NAME("failure"));
        log_and_raise(cls, vrt::str(failure), failure);
    }
    log_and_raise(cls, lost_text);
}

// ---------------------------------------------------------------- values in log lines

nb::object shown(nb::handle value) {
    if (!nb::isinstance<nb::str>(value)) return nb::borrow(value);
    nb::object parse = vrt::import("urllib.parse");
    vrt::outcome split = vrt::try_call([&] { return parse.attr(VRT_NAME("urlsplit"))(value); });
    if (split.failed()) return nb::borrow(value);
    nb::object parts = split.value;
    nb::object netloc = parts.attr(VRT_NAME("netloc"));
    if (!vrt::truthy(parts.attr(VRT_NAME("scheme"))) || !vrt::truthy(netloc)) return nb::borrow(value);
    nb::object host = vrt::getitem(netloc.attr(VRT_NAME("rpartition"))("@"), nb::int_(2));
    if (vrt::eq(host, netloc) && !vrt::truthy(parts.attr(VRT_NAME("query"))) &&
        !vrt::truthy(parts.attr(VRT_NAME("fragment"))))
        return nb::borrow(value);
    nb::str empty = vrt::text("");
    return parse.attr(VRT_NAME("urlunsplit"))(
        nb::make_tuple(parts.attr(VRT_NAME("scheme")), host, parts.attr(VRT_NAME("path")), empty, empty));
}

// A name's words: split on "_", "-" and digits and at each change of case
// ("apiKey" and "APIKey" are api, key), compared lower-case.
constexpr const char* WORDS = "[A-Z]+(?![a-z])|[A-Z]?[a-z]+";

nb::object shown_keyword(nb::handle name, nb::handle value) {
    nb::object words = helper("_words").attr(VRT_NAME("findall"))(vrt::str(name));
    for (nb::handle word : words)
        if (vrt::contains(helper("_secret_words"), word.attr(VRT_NAME("lower"))())) return vrt::text("***");
    return shown(value);
}

nb::object forward_slashes(nb::handle path) { return vrt::str(path).attr(VRT_NAME("replace"))("\\", "/"); }

// ---------------------------------------------------------------- threads

// How long the exit waits for each thread it stopped.
constexpr double STOP_WAIT = 2.0;

nb::object start_daemon(nb::handle owner, nb::handle target, const char* name, nb::handle stop) {
    nb::object thread =
        VRT_G("threading").attr(VRT_NAME("Thread"))("target"_a = target, "name"_a = name, "daemon"_a = true);
    // Keyed weakly by its owner: a dropped sequence is not kept alive for the exit.
    vrt::setitem(VRT_G("_daemons"), owner, nb::make_tuple(thread, stop));
    thread.attr(VRT_NAME("start"))();
    return thread;
}

namespace {

void stop_daemons() {
    nb::list running(VRT_G("_daemons").attr(VRT_NAME("values"))());
    for (nb::handle entry : running) vrt::try_call([&] { entry[1](); });
    for (nb::handle entry : running) vrt::try_call([&] { entry[0].attr(VRT_NAME("join"))(STOP_WAIT); });
}

}  // namespace

// ---------------------------------------------------------------- ordered events

namespace {

// One dispatcher per client: `message` and `dropped` are the Engine.IO
// client's own message and disconnection handlers, `spawn` its way of
// starting a thread; `events` the queue, `thread` its one reader. `ready`
// is set once the caller's connect has returned.
void events_init(nb::object self, nb::object client) {
    nb::object eio = client.attr(VRT_NAME("eio"));
    nb::object handlers = eio.attr(VRT_NAME("handlers"));
    self.attr(VRT_NAME("client")) = client;
    self.attr(VRT_NAME("message")) = vrt::getitem(handlers, VRT_NAME("message"));
    self.attr(VRT_NAME("dropped")) = vrt::getitem(handlers, VRT_NAME("disconnect"));
    self.attr(VRT_NAME("spawn")) = eio.attr(VRT_NAME("start_background_task"));
    self.attr(VRT_NAME("events")) = vrt::import("queue").attr(VRT_NAME("SimpleQueue"))();
    self.attr(VRT_NAME("lock")) = VRT_G("threading").attr(VRT_NAME("Lock"))();
    self.attr(VRT_NAME("thread")) = nb::none();
    self.attr(VRT_NAME("ready")) = VRT_G("threading").attr(VRT_NAME("Event"))();
}

nb::object events_of(nb::handle sio) {
    return nb::getattr(sio.attr(VRT_NAME("eio")).attr(VRT_NAME("start_background_task")), "__self__");
}

void enqueue(nb::handle self, nb::handle item) {
    self.attr(VRT_NAME("events")).attr(VRT_NAME("put"))(item);
    // The thread is started once; only its start needs the lock.
    if (!self.attr(VRT_NAME("thread")).is_none()) return;
    vrt::holding(self.attr(VRT_NAME("lock")), [&] {
        if (self.attr(VRT_NAME("thread")).is_none())
            self.attr(VRT_NAME("thread")) = start_daemon(
                self, self.attr(VRT_NAME("run")), "socketio events",
                vrt::import("functools")
                    .attr(VRT_NAME("partial"))(self.attr(VRT_NAME("events")).attr(VRT_NAME("put")), nb::none()));
        return nb::none();
    });
}

nb::object start_background_task(nb::object self, nb::object target, nb::args args, nb::kwargs kwargs) {
    if (vrt::eq(target, self.attr(VRT_NAME("message")))) {
        enqueue(self, nb::make_tuple(target, args));
        return nb::none();
    }
    nb::list call_args;
    call_args.append(target);
    for (nb::handle a : args) call_args.append(a);
    return vrt::call(self.attr(VRT_NAME("spawn")), nb::tuple(call_args), kwargs);
}

// The link ended: its disconnection handlers run after every message that
// came before, then the thread ends.
void dropped(nb::object self, nb::args args) {
    enqueue(self, nb::make_tuple(self.attr(VRT_NAME("dropped")), args));
    enqueue(self, nb::none());
}

void run(nb::object self) {
    nb::object events = self.attr(VRT_NAME("events"));
    bool connected = false;
    for (;;) {
        nb::object item = events.attr(VRT_NAME("get"))();
        if (item.is_none()) break;
        // Once the namespace is up, the client counts as connected only when
        // its connect call returns; until then it drops a disconnection as
        // if it never were connected, and the caller would wait for ever.
        if (!connected) {
            nb::object ready = self.attr(VRT_NAME("ready"));
            if (vrt::truthy(ready.attr(VRT_NAME("is_set"))())) {
                connected = true;
            } else if (vrt::truthy(self.attr(VRT_NAME("client")).attr(VRT_NAME("namespaces")))) {
                ready.attr(VRT_NAME("wait"))();
                connected = true;
            }
        }
        vrt::outcome handled =
            vrt::try_call([&] { vrt::call(vrt::getitem(item, nb::int_(0)), vrt::getitem(item, nb::int_(1))); });
        if (handled.failed()) {
            nb::object e = handled.error;
            vrt::try_call([&] {
                vrt::import("traceback")
                    .attr(VRT_NAME("print_exception"))(e.type(), e, nb::getattr(e, "__traceback__"));
            });
        }
    }
}

}  // namespace

nb::object new_socketio_client() {
    nb::object sio = VRT_G("socketio").attr(VRT_NAME("Client"))("reconnection"_a = false);
    nb::object eio = sio.attr(VRT_NAME("eio"));
    nb::object events = helper("_OrderedEvents")(sio);
    eio.attr(VRT_NAME("start_background_task")) = events.attr(VRT_NAME("start_background_task"));
    eio.attr(VRT_NAME("on"))("disconnect", events.attr(VRT_NAME("disconnect")));
    return sio;
}

nb::object call_state(const char* cls, nb::handle sio, std::initializer_list<std::pair<const char*, nb::handle>> fields,
                      std::initializer_list<const char*> handlers) {
    nb::object state = helper(cls)();
    state.attr(VRT_NAME("sio")) = sio;
    for (auto [name, value] : fields) nb::setattr(state, name, value);
    for (const char* name : {"outcome", "message", "failure"}) nb::setattr(state, name, nb::none());
    state.attr(VRT_NAME("changed")) = VRT_G("threading").attr(VRT_NAME("Event"))();
    for (const char* name : handlers) sio.attr(VRT_NAME("event"))(nb::getattr(state, name));
    return state;
}

void disconnect_quietly(nb::handle sio) {
    vrt::try_call([&] { sio.attr(VRT_NAME("disconnect"))(); });
}

void disconnect_and_settle(nb::handle sio) {
    disconnect_quietly(sio);
    nb::object thread = events_of(sio).attr(VRT_NAME("thread"));
    if (!thread.is_none() && !thread.is(VRT_G("threading").attr(VRT_NAME("current_thread"))()))
        thread.attr(VRT_NAME("join"))();
}

void connect(nb::handle sio, nb::handle url, nb::handle state, nb::handle cls, nb::handle lost_text) {
    nb::object ready = events_of(sio).attr(VRT_NAME("ready"));
    try {
        sio.attr(VRT_NAME("connect"))(url);
    } catch (nb::python_error& e) {
        ready.attr(VRT_NAME("set"))();
        if (!vrt::ordinary(e) || !vrt::eq(state.attr(VRT_NAME("outcome")), vrt::text("failed"))) throw;
    }
    ready.attr(VRT_NAME("set"))();
    if (vrt::eq(state.attr(VRT_NAME("outcome")), vrt::text("failed"))) raise_outcome(state, cls, lost_text);
}

namespace {

nb::object sequence_iter(nb::object self) { return self; }

void sequence_del(nb::object self) {
    vrt::try_call([&] {
        if (!vrt::truthy(vrt::import("sys").attr(VRT_NAME("is_finalizing"))())) self.attr(VRT_NAME("close"))();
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
    vrt::set_global("_daemons", vrt::import("weakref").attr(VRT_NAME("WeakKeyDictionary"))());
    VRT_G("threading")
        .attr(VRT_NAME("_register_atexit"))(vrt::function("_stop_daemons", "_stop_daemons", &stop_daemons));
    keep_helper("_OrderedEvents", vrt::class_builder("OrderedEvents")
                                      .def("__init__", &events_init, nb::arg("self"), nb::arg("client"))
                                      .def("start_background_task", &start_background_task, nb::arg("self"),
                                           nb::arg("target"), nb::arg("args"), nb::arg("kwargs"))
                                      .def("disconnect", &dropped, nb::arg("self"), nb::arg("args"))
                                      .def("run", &run, nb::arg("self"))
                                      .finish());
    keep_helper("_words", vrt::import("re").attr(VRT_NAME("compile"))(WORDS));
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
