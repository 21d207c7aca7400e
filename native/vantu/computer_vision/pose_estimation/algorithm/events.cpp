// The Socket.IO client of one call: its events kept in order, its link ended
// without a stall, and the state its handlers share with the caller.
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

namespace {

// ---------------------------------------------------------------- ordered events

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
    self.attr("events"_n) = VRT_G("_queue").attr("SimpleQueue"_n)();
    self.attr("lock"_n) = VRT_G("threading").attr("Lock"_n)();
    self.attr("thread"_n) = nb::none();
    self.attr("ready"_n) = VRT_G("threading").attr("Event"_n)();
}

nb::object events_of(nb::handle sio) { return sio.attr("eio"_n).attr("start_background_task"_n).attr("__self__"_n); }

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
            vrt::try_call(
                [&] { vrt::import("traceback").attr("print_exception"_n)(e.type(), e, e.attr("__traceback__"_n)); });
        }
    }
}

// ---------------------------------------------------------------- the send queue

// The Engine.IO client's send queue. Its write loop ends when it takes the
// None that a disconnection puts in; the disconnection then resets the
// client, which empties the queue with get_nowait. When that reset comes
// before the write loop woke (the server cuts the link as the caller closes
// it, or many threads run), it takes the None away: the write loop sleeps
// until its own time-out (the larger of the server's ping interval and ping
// timeout, and 5 s more: half a minute by default), with the link's reader
// and a caller's disconnect waiting for it. Here the emptying stops at the
// None. A client is never connected again, so nothing after it is lost.
nb::object send_queue_get_nowait(nb::object self) {
    return vrt::holding(self.attr("not_empty"_n), [&] {
        nb::object waiting = self.attr("queue"_n);
        if (nb::len(waiting) == 0 || vrt::getitem(waiting, nb::int_(0)).is_none())
            vrt::raise(VRT_G("_queue").attr("Empty"_n));
        nb::object item = waiting.attr("popleft"_n)();
        self.attr("not_full"_n).attr("notify"_n)();
        return item;
    });
}

}  // namespace

// ---------------------------------------------------------------- the client of one call

nb::object new_socketio_client() {
    nb::object sio = VRT_G("socketio").attr("Client"_n)("reconnection"_a = false);
    nb::object eio = sio.attr("eio"_n);
    eio.attr("queue"_n) = VRT_G("_SendQueue")();
    nb::object events = VRT_G("_OrderedEvents")(sio);
    eio.attr("start_background_task"_n) = events.attr("start_background_task"_n);
    eio.attr("on"_n)("disconnect", events.attr("disconnect"_n));
    return sio;
}

nb::object call_state(nb::handle cls, nb::handle sio, std::initializer_list<std::pair<nb::handle, nb::handle>> fields,
                      std::initializer_list<nb::handle> handlers) {
    nb::object state = nb::borrow(cls)();
    state.attr("sio"_n) = sio;
    for (auto [name, value] : fields) nb::setattr(state, name, value);
    for (nb::handle name : {"outcome"_n, "message"_n, "failure"_n}) nb::setattr(state, name, nb::none());
    state.attr("changed"_n) = VRT_G("threading").attr("Event"_n)();
    for (nb::handle name : handlers) sio.attr("event"_n)(nb::getattr(state, name));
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
        if (!vrt::ordinary(e) || !vrt::eq(state.attr("outcome"_n), "failed"_n)) throw;
    }
    ready.attr("set"_n)();
    if (vrt::eq(state.attr("outcome"_n), "failed"_n)) raise_outcome(state, cls, lost_text);
}

void raise_outcome(nb::handle state, nb::handle cls, nb::handle lost_text) {
    nb::object outcome = state.attr("outcome"_n);
    if (vrt::eq(outcome, "error"_n)) vrt::raise(cls, state.attr("message"_n));
    if (vrt::eq(outcome, "failed"_n)) {
        nb::object failure = state.attr("failure"_n);
        log_and_raise(cls, vrt::str(failure), failure);
    }
    log_and_raise(cls, lost_text);
}

void define_events() {
    vrt::set_global("_OrderedEvents", vrt::class_builder("OrderedEvents")
                                          .def("__init__", &events_init, nb::arg("self"), nb::arg("client"))
                                          .def("start_background_task", &start_background_task, nb::arg("self"),
                                               nb::arg("target"), nb::arg("args"), nb::arg("kwargs"))
                                          .def("disconnect", &dropped, nb::arg("self"), nb::arg("args"))
                                          .def("run", &run, nb::arg("self"))
                                          .finish());
    vrt::set_global("_SendQueue", vrt::class_builder("SendQueue", nb::make_tuple(VRT_G("_queue").attr("Queue"_n)))
                                      .def("get_nowait", &send_queue_get_nowait, nb::arg("self"))
                                      .finish());
}

}  // namespace vantu::pose
