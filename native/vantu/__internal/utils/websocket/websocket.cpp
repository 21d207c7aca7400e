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

// The one reconnection under way, shared by the receive loop and the
// senders; None or a finished task when there is none.
constexpr const char* RECONNECTION = "_AsyncWebsocketClient__reconnection";

nb::object asyncio() { return VRT_G("asyncio"); }
nb::object log() { return VRT_G("log"); }

nb::object sleep(nb::handle seconds) { return asyncio().attr("sleep")(seconds); }

bool connection_closed(nb::handle ws) {
    nb::object closed = VRT_G("websockets").attr("State").attr("CLOSED");
    return vrt::eq(ws.attr("state"), closed);
}

// The ping-and-see kinds: time-outs (three classes on 3.10), a closed
// connection, and input/output or operating-system errors.
bool link_check_kind(const nb::python_error& e) {
    if (vrt::is_timeout(e) || e.matches(PyExc_OSError)) return true;
    return e.matches(VRT_G("websockets").attr("ConnectionClosed"));
}

bool reconnection_pending(nb::handle self) {
    nb::object pending = vrt::getattr(self, RECONNECTION);
    return !pending.is_none() && !vrt::truthy(pending.attr("done")());
}

nb::object start_reconnection(nb::handle self) {
    nb::object t = asyncio().attr("ensure_future")(self.attr("on_disconnect")());
    vrt::setattr(self, RECONNECTION, t);
    return t;
}

// A send found the link broken: reopen it unless a reconnection (or any
// connection attempt) is already under way. No connection yet is not a
// broken link: the first `connect` is the caller's.
void reconnect_for_sender(nb::handle self) {
    bool broken = false;
    try {
        nb::object ws = self.attr("ws");
        if (!ws.is_none()) {
            nb::object open = VRT_G("websockets").attr("State").attr("OPEN");
            broken = !vrt::eq(ws.attr("state"), open);
        }
    } catch (nb::python_error& e) {
        if (!vrt::ordinary(e)) throw;
    }
    if (!broken || vrt::truthy(self.attr("connecting")) || reconnection_pending(self)) return;
    start_reconnection(self);
}

// ---------------------------------------------------------------- construction

void init(nb::object self, nb::object uri, nb::object on_message, nb::object timeout, nb::object reconnection_interval,
          nb::object with_auth, nb::object query_params) {
    self.attr("uri") = uri;
    self.attr("on_message") = on_message;
    self.attr("timeout") = timeout;
    self.attr("reconnection_interval") = reconnection_interval;
    self.attr("query_params") = query_params;
    self.attr("connecting") = false;
    self.attr("connected_callbacks") = nb::list();
    self.attr("ws") = nb::none();
    vrt::setattr(self, RECONNECTION, nb::none());
    if (vrt::truthy(with_auth)) self.attr("_AsyncWebsocketClient__add_auth_token_to_query_params")();
}

void add_auth_token_to_query_params(nb::object self) {
    if (!vrt::assertions_disabled() && !vrt::truthy(VRT_G("accounts_persistance").attr("at_least_one_exists")()))
        vrt::raise(nb::handle(PyExc_AssertionError), vrt::text("you are not logged in"));
    nb::object token = VRT_G("user_auth").attr("get_authorization_token")();
    // A new map: the caller's stays as it was, and a "token" it holds keeps its place.
    nb::object params = vrt::builtin("dict")(self.attr("query_params"));
    vrt::setitem(params, "token", token);
    self.attr("query_params") = params;
}

nb::object get_query_string(nb::object self) {
    nb::object params = self.attr("query_params");
    nb::list items;
    for (nb::handle key : params) {
        nb::object value = vrt::getitem(params, key);
        items.append(vrt::join({vrt::url_quote(key), vrt::text("="), vrt::url_quote(value)}));
    }
    if (items.size() == 0) return vrt::text("");
    return vrt::join({vrt::text("?"), vrt::text("&").attr("join")(items)});
}

// ---------------------------------------------------------------- connecting

task<void> add_connected_callback(nb::object self, nb::object connected_callback) {
    self.attr("connected_callbacks").attr("append")(connected_callback);
    co_return;
}

task<void> connect(nb::object self) {
    bool connected = false;
    while (!connected) {
        bool failed = false;
        try {
            nb::object address = vrt::join({self.attr("uri"), self.attr("_AsyncWebsocketClient__get_query_string")()});
            // The address carries the token: it is never logged.
            log().attr("dated")(vrt::text("connecting machine..."));
            self.attr("connecting") = true;
            // Our own ping and time-out replace the library's keep-alive and
            // opening limit.
            nb::object opening =
                VRT_G("websockets")
                    .attr("connect")(address, "ping_interval"_a = nb::none(), "open_timeout"_a = nb::none());
            nb::object ws = co_await asyncio().attr("wait_for")(opening, self.attr("timeout"));
            self.attr("ws") = ws;
            self.attr("connecting") = false;
            connected = true;
            log().attr("dated")(vrt::text("connected"));
            for (size_t i = 0;; ++i) {
                nb::object callbacks = self.attr("connected_callbacks");
                if (i >= nb::len(callbacks)) break;
                co_await vrt::getitem(callbacks, nb::int_(i))();
            }
        } catch (nb::python_error& e) {
            if (!vrt::ordinary(e)) throw;
            failed = true;
        }
        if (failed) {
            log().attr("dated_error")(vrt::text("machine connection error."));
            self.attr("connecting") = false;
            co_await sleep(self.attr("reconnection_interval"));
        }
    }
}

// ---------------------------------------------------------------- receiving

task<void> on_disconnect(nb::object self) {
    log().attr("dated")(vrt::text("disconnected"));
    if (!connection_closed(self.attr("ws"))) {
        nb::object close_error;
        try {
            co_await self.attr("ws").attr("close")();
        } catch (nb::python_error& e) {
            if (!vrt::ordinary(e)) throw;
            close_error = nb::borrow(e.value());
        }
        if (close_error.is_valid())
            log().attr("dated_error")(vrt::join({vrt::text("error when closing websocket: "), close_error}));
    }
    co_await sleep(self.attr("reconnection_interval"));
    co_await self.attr("connect")();
}

// Reopen the link after an error of the receive loop: join a reconnection
// already under way, start none while a connection attempt is in flight.
// Waiting senders share the reconnection, so cancelling the receive loop
// leaves it to finish.
task<void> reconnect_from_loop(nb::object self) {
    nb::object reconnection = vrt::getattr(self, RECONNECTION);
    if (reconnection.is_none() || vrt::truthy(reconnection.attr("done")())) {
        if (vrt::truthy(self.attr("connecting"))) co_return;
        reconnection = start_reconnection(self);
    }
    co_await asyncio().attr("shield")(reconnection);
}

task<void> recieve(nb::object self) {
    for (;;) {
        bool link_check = false;
        nb::object error;
        try {
            nb::object frame = self.attr("ws").attr("recv")();
            nb::object data = co_await asyncio().attr("wait_for")(std::move(frame), self.attr("timeout"));
            nb::object message = co_await self.attr("decode_json")(data);
            co_await self.attr("on_message")(message);
            continue;
        } catch (nb::python_error& e) {
            if (!vrt::ordinary(e)) throw;
            link_check = link_check_kind(e);
            if (!link_check) error = nb::borrow(e.value());
        }
        if (link_check) {
            bool answered = false;
            try {
                nb::object pong = co_await self.attr("ws").attr("ping")();
                co_await asyncio().attr("wait_for")(std::move(pong), self.attr("timeout"));
                answered = true;
            } catch (nb::python_error& e) {
                if (!vrt::ordinary(e)) throw;
            }
            if (answered) continue;
        } else {
            // The link may be healthy: say why it is reopened.
            log().attr("dated_error")(error);
        }
        co_await reconnect_from_loop(self);
    }
}

// ---------------------------------------------------------------- sending

task<void> send_json(nb::object self, nb::object content) {
    nb::object text = co_await self.attr("encode_json")(content);
    for (;;) {
        try {
            co_await self.attr("ws").attr("send")(text);
            co_return;
        } catch (nb::python_error& e) {
            if (!vrt::ordinary(e)) throw;
        }
        // A reply sent from inside the message handler would wait forever
        // for a receive loop that waits for it: reopen the link from here.
        reconnect_for_sender(self);
        co_await sleep(nb::int_(1));
    }
}

task<nb::object> decode_json(nb::object, nb::object text_data) { co_return VRT_G("json").attr("loads")(text_data); }

task<nb::object> encode_json(nb::object, nb::object content) { co_return VRT_G("json").attr("dumps")(content); }

}  // namespace

VRT_MODULE(websocket, m) {
    m.attr("asyncio") = vrt::import("asyncio");
    m.attr("websockets") = vrt::import("websockets");
    m.attr("json") = vrt::import("json");
    m.attr("FuturesTimeoutError") = vrt::from_import("concurrent.futures", "TimeoutError");
    m.attr("accounts_persistance") = vrt::from_import("vantu.__internal.data.persistance", "accounts");
    m.attr("user_auth") = vrt::from_import("vantu.__internal.data.user", "authentication");
    m.attr("log") = vrt::from_import("vantu.__internal.utils", "log");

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
