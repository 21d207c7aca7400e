// The machine's WebSocket link to the platform: JSON frames both ways, a ping
// when the link stays silent, reconnection by itself, sends retried until
// they leave.
//
// Every neighbour and every attribute is looked up when it is used, so a
// replaced `timeout`, `ws` or log function applies to the next wait.
// Cancellation, KeyboardInterrupt and SystemExit are never handled here: they
// end whatever call they reach.
#include <vrt/vrt.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using vrt::task;

namespace {
using namespace vrt::literals;

// The one reconnection under way, shared by the receive loop and the
// senders; None or a finished task when there is none.
nb::handle reconnection_name() { return VRT_PRIVATE("AsyncWebsocketClient", "__reconnection"); }

nb::object asyncio() { return VRT_G("asyncio"); }

nb::object sleep(nb::handle seconds) { return asyncio().attr("sleep"_n)(seconds); }

bool connection_closed(nb::handle ws) {
    nb::object closed = VRT_G("websockets").attr("State"_n).attr("CLOSED"_n);
    return vrt::eq(ws.attr("state"_n), closed);
}

// The ping-and-see kinds: time-outs (three classes on 3.10), a closed
// connection, and input/output or operating-system errors.
bool link_check_kind(nb::handle error) {
    if (vrt::is_timeout(error) || nb::isinstance(error, nb::handle(PyExc_OSError))) return true;
    return nb::isinstance(error, VRT_G("websockets").attr("ConnectionClosed"_n));
}

bool reconnection_pending(nb::handle self) {
    nb::object pending = nb::getattr(self, reconnection_name());
    return !pending.is_none() && !vrt::truthy(pending.attr("done"_n)());
}

nb::object start_reconnection(nb::handle self) {
    nb::object t = asyncio().attr("ensure_future"_n)(self.attr("on_disconnect"_n)());
    nb::setattr(self, reconnection_name(), t);
    return t;
}

// A send found the link broken: reopen it unless a reconnection (or any
// connection attempt) is already under way. No connection yet is not a
// broken link: the first `connect` is the caller's.
void reconnect_for_sender(nb::handle self) {
    vrt::outcome broken = vrt::try_call([&] {
        nb::object ws = self.attr("ws"_n);
        if (ws.is_none()) return false;
        return !vrt::eq(ws.attr("state"_n), VRT_G("websockets").attr("State"_n).attr("OPEN"_n));
    });
    if (broken.failed() || !vrt::truthy(broken.value)) return;
    if (vrt::truthy(self.attr("connecting"_n)) || reconnection_pending(self)) return;
    start_reconnection(self);
}

// ---------------------------------------------------------------- construction

void init(nb::object self, nb::object uri, nb::object on_message, nb::object timeout, nb::object reconnection_interval,
          nb::object with_auth, nb::object query_params) {
    self.attr("uri"_n) = uri;
    self.attr("on_message"_n) = on_message;
    self.attr("timeout"_n) = timeout;
    self.attr("reconnection_interval"_n) = reconnection_interval;
    self.attr("query_params"_n) = query_params;
    self.attr("connecting"_n) = false;
    self.attr("connected_callbacks"_n) = nb::list();
    self.attr("ws"_n) = nb::none();
    nb::setattr(self, reconnection_name(), nb::none());
    if (vrt::truthy(with_auth)) self.attr(VRT_PRIVATE("AsyncWebsocketClient", "__add_auth_token_to_query_params"))();
}

void add_auth_token_to_query_params(nb::object self) {
    if (!vrt::assertions_disabled() && !vrt::truthy(VRT_G("accounts_persistance").attr("at_least_one_exists"_n)()))
        vrt::raise(nb::handle(PyExc_AssertionError), vrt::text("you are not logged in"));
    nb::object token = VRT_G("user_auth").attr("get_authorization_token"_n)();
    // A new map: the caller's stays as it was, and a "token" it holds keeps its place.
    nb::object params = vrt::builtin("dict")(self.attr("query_params"_n));
    vrt::setitem(params, "token"_n, token);
    self.attr("query_params"_n) = params;
}

// Keys and values percent-encoded whole ("/" included), spaces as %20.
nb::object get_query_string(nb::object self) {
    nb::object parse = vrt::import("urllib.parse");
    nb::object query = parse.attr("urlencode"_n)(self.attr("query_params"_n), "safe"_a = vrt::text(""),
                                                 "quote_via"_a = parse.attr("quote"_n));
    if (!vrt::truthy(query)) return vrt::text("");
    return vrt::join({vrt::text("?"), query});
}

// ---------------------------------------------------------------- connecting

task<void> add_connected_callback(nb::object self, nb::object connected_callback) {
    self.attr("connected_callbacks"_n).attr("append"_n)(connected_callback);
    co_return;
}

// One connection attempt: open the link, store it (then `connected` is
// true), then await every connected callback, including those registered
// while the walk goes on.
task<void> connect_once(nb::object self, bool* connected) {
    nb::object address =
        vrt::join({self.attr("uri"_n), self.attr(VRT_PRIVATE("AsyncWebsocketClient", "__get_query_string"))()});
    // The address carries the token: it is never logged.
    VRT_G("log").attr("dated"_n)(vrt::text("connecting machine..."));
    self.attr("connecting"_n) = true;
    // Our own ping and time-out replace the library's keep-alive and opening limit.
    nb::object opening =
        VRT_G("websockets").attr("connect"_n)(address, "ping_interval"_a = nb::none(), "open_timeout"_a = nb::none());
    nb::object ws = co_await asyncio().attr("wait_for"_n)(std::move(opening), self.attr("timeout"_n));
    self.attr("ws"_n) = ws;
    self.attr("connecting"_n) = false;
    *connected = true;
    VRT_G("log").attr("dated"_n)(vrt::text("connected"));
    for (size_t i = 0;; ++i) {
        nb::object callbacks = self.attr("connected_callbacks"_n);
        if (i >= nb::len(callbacks)) break;
        co_await vrt::getitem(callbacks, nb::int_(i))();
    }
}

// Retries until a link is up. A failing connected callback ends the walk:
// it is logged like a failed attempt, and the link stays.
task<void> connect(nb::object self) {
    for (bool connected = false; !connected;) {
        vrt::outcome attempt = co_await vrt::try_await(connect_once(self, &connected));
        if (attempt.ok()) co_return;
        VRT_G("log").attr("dated_error"_n)(vrt::text("machine connection error."));
        self.attr("connecting"_n) = false;
        co_await sleep(self.attr("reconnection_interval"_n));
    }
}

// ---------------------------------------------------------------- JSON

// The `json` neighbour's loads and dumps (on the C scanner and encoder while
// they are the standard library's own).
task<nb::object> decode_json(nb::object, nb::object text_data) { co_return vrt::json_loads(VRT_G("json"), text_data); }

task<nb::object> encode_json(nb::object, nb::object content) { co_return vrt::json_dumps(VRT_G("json"), content); }

// ---------------------------------------------------------------- receiving

task<void> close_link(nb::object self) { co_await self.attr("ws"_n).attr("close"_n)(); }

task<void> on_disconnect(nb::object self) {
    VRT_G("log").attr("dated"_n)(vrt::text("disconnected"));
    if (!connection_closed(self.attr("ws"_n))) {
        vrt::outcome closing = co_await vrt::try_await(close_link(self));
        if (closing.failed())
            VRT_G("log").attr("dated_error"_n)(vrt::join({vrt::text("error when closing websocket: "), closing.error}));
    }
    co_await sleep(self.attr("reconnection_interval"_n));
    co_await self.attr("connect"_n)();
}

// One pass of the receive loop: the next frame of `connection`, decoded and
// handed to the message handler.
task<void> receive_and_handle(nb::object self, nb::object connection) {
    nb::object frame = connection.attr("recv"_n)();
    // A frame already received costs no timer; a wait that runs out of time
    // cancels the receive, which loses nothing.
    nb::object data = co_await vrt::within(std::move(frame), self.attr("timeout"_n));
    nb::object message = co_await vrt::call_own<&decode_json>(self, "decode_json"_n, std::move(data));
    co_await self.attr("on_message"_n)(std::move(message));
}

// A ping, and its pong within the time-out.
task<void> check_link(nb::object self) {
    nb::object pong = co_await self.attr("ws"_n).attr("ping"_n)();
    co_await vrt::within(std::move(pong), self.attr("timeout"_n));
}

// Reopen the link after an error of the receive loop: join a reconnection
// already under way, start none while a connection attempt is in flight.
// Waiting senders share the reconnection, so cancelling the receive loop
// leaves it to finish.
task<void> reconnect_from_loop(nb::object self) {
    nb::object reconnection = nb::getattr(self, reconnection_name());
    if (reconnection.is_none() || vrt::truthy(reconnection.attr("done"_n)())) {
        if (vrt::truthy(self.attr("connecting"_n))) co_return;
        reconnection = start_reconnection(self);
    }
    co_await asyncio().attr("shield"_n)(reconnection);
}

// The receive loop reads the frames of one connection at a time. When a
// new connection has been swapped in (by a sender's reconnection while a
// frame was being handled, or by the loop's own after an error), the frames
// the old one had already received are handled first, in order; the old
// connection ends with ConnectionClosed once they are used up.
task<void> recieve(nb::object self) {
    nb::object reading;  // the connection whose frames are being handled
    for (;;) {
        nb::object ws = self.attr("ws"_n);
        if (!reading.is_valid() || (!reading.is(ws) && !connection_closed(reading))) reading = ws;
        vrt::outcome pass = co_await vrt::try_await(receive_and_handle(self, reading));
        if (pass.ok()) continue;
        if (!reading.is(ws) && pass.error_is(VRT_G("websockets").attr("ConnectionClosed"_n))) {
            reading = ws;  // the old connection is used up: on to the new one
            continue;
        }
        if (link_check_kind(pass.error)) {
            vrt::outcome pong = co_await vrt::try_await(check_link(self));
            if (pong.ok()) continue;
        } else {
            // The link may be healthy: say why it is reopened.
            VRT_G("log").attr("dated_error"_n)(pass.error);
        }
        co_await reconnect_from_loop(self);
    }
}

// ---------------------------------------------------------------- sending

// One attempt, on whatever `ws` holds now.
task<void> send_once(nb::object self, nb::object text) { co_await self.attr("ws"_n).attr("send"_n)(std::move(text)); }

task<void> send_json(nb::object self, nb::object content) {
    nb::object text = co_await vrt::call_own<&encode_json>(self, "encode_json"_n, std::move(content));
    for (;;) {
        vrt::outcome sent = co_await vrt::try_await(send_once(self, text));
        if (sent.ok()) co_return;
        // A reply sent from inside the message handler would wait forever
        // for a receive loop that waits for it: reopen the link from here.
        reconnect_for_sender(self);
        co_await sleep(nb::int_(1));
    }
}

}  // namespace

VRT_MODULE(websocket, m) {
    m.attr("asyncio"_n) = vrt::import("asyncio");
    m.attr("websockets"_n) = vrt::import("websockets");
    m.attr("json"_n) = vrt::import("json");
    m.attr("FuturesTimeoutError"_n) = vrt::from_import("concurrent.futures", "TimeoutError");
    m.attr("accounts_persistance"_n) = vrt::from_import("vantu.__internal.data.persistance", "accounts");
    m.attr("user_auth"_n) = vrt::from_import("vantu.__internal.data.user", "authentication");
    m.attr("log"_n) = vrt::from_import("vantu.__internal.utils", "log");

    // One empty map, shared by every client built without query parameters;
    // no operation changes a map in place.
    nb::dict no_query_params;
    vrt::class_builder("AsyncWebsocketClient")
        .def("__init__", &init, nb::arg("self"), nb::arg("uri"), nb::arg("on_message"), nb::arg("timeout") = 300,
             nb::arg("reconnection_interval") = 5, nb::arg("with_auth") = false,
             nb::arg("query_params") = no_query_params)
        .def("__add_auth_token_to_query_params", &add_auth_token_to_query_params, nb::arg("self"))
        .def("__get_query_string", &get_query_string, nb::arg("self"))
        .def_async("add_connected_callback", &add_connected_callback, nb::arg("self"), nb::arg("connected_callback"))
        .def_async("connect", &connect, nb::arg("self"))
        .def_async("on_disconnect", &on_disconnect, nb::arg("self"))
        .def_async("send_json", &send_json, nb::arg("self"), nb::arg("content"))
        .def_async("recieve", &recieve, nb::arg("self"))
        .def_async("decode_json", &decode_json, nb::arg("self"), nb::arg("text_data"))
        .def_async("encode_json", &encode_json, nb::arg("self"), nb::arg("content"))
        .finish_in_module();
}
