// The machine agent: the machine registry on the platform's REST API, and
// `MachineClient`, which holds the machine's WebSocket link, dispatches the
// platform's session commands and drives at most one session at a time.
//
// Neighbours, protocol names and the agent's own members are looked up at
// every use, so replacing one (in a test, or `session_classes`) applies to
// the next message.
//
// The agent's state is the combination of four attributes:
//
//   state        session          session_starting  session_started  session_args
//   no session   None             False             False            {}
//   starting     the new session  True              False            the START's args
//   running      the session      False             True             the START's args
//
//   no session --START--> starting (a failed start step goes back to no session)
//   starting --the session reports started--> running
//   starting, running --the session reports stopped--> no session
//
// STOP, and an interrupt of `listen`, ask the session to stop; only the
// session's own stopped report moves the agent. Reports of a session the
// agent no longer holds change nothing.
#include <vantu/platform.hpp>
#include <vrt/vrt.hpp>

#include "sessions.hpp"

#include <memory>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;
using vantu::service::constant;
using vrt::task;

namespace {
using namespace vrt::literals;

const char* const NO_SESSION = "no session is running currently.";
const char* const NO_SESSION_FOR_COMMAND =
    "no session is running currently. Please start one before sending other commands.";

#define AGENT(name) VRT_PRIVATE("MachineClient", name)

// ---------------------------------------------------------------- registry

nb::object register_(nb::object project_key, nb::object specifications) {
    nb::object url = vantu::service::api_url({"/projects/", project_key, "/machines/register/"});
    nb::object response =
        vantu::service::checked_request(url, "post", vrt::dict_of({{"specifications"_n, specifications}}));
    return vrt::getitem(response, "uuid"_n);
}

void unregister(nb::object machine_uuid, nb::object project_key) {
    nb::object url = vantu::service::api_url({"/projects/", project_key, "/machines/", machine_uuid, "/unregister/"});
    vantu::service::checked_request(url, "post");
}

nb::object get_all(nb::object project_key) {
    return vantu::service::checked_request(vantu::service::api_url({"/projects/", project_key, "/machines/all/"}),
                                           "get");
}

nb::object get(nb::object machine_uuid, nb::object project_key) {
    nb::object url = vantu::service::api_url({"/projects/", project_key, "/machines/", machine_uuid, "/"});
    return vantu::service::checked_request(url, "get");
}

// ---------------------------------------------------------------- construction

// Subfield -> namespace -> class, for the session classes this module holds.
nb::dict session_class_table() {
    struct row {
        const char *subfield, *ns, *cls;
    };
    static const row rows[] = {
        {"OBJECT_DETECTION", "INFERENCE_SESSION", "ObjectDetectionInferenceSession"},
        {"OBJECT_DETECTION", "TRAINING_SESSION", "ObjectDetectionTrainingSession"},
        {"OCR", "TRAINING_SESSION", "OCRTrainingSession"},
        {"POSE_ESTIMATION", "TRAINING_SESSION", "PoseEstimationTrainingSession"},
    };
    nb::dict table;
    for (const row& r : rows) {
        nb::object cls = vrt::G(vrt::text(r.cls));
        nb::object subfield = constant(vrt::text(r.subfield));
        if (!vrt::contains(table, subfield)) vrt::setitem(table, subfield, nb::dict());
        vrt::setitem(vrt::getitem(table, subfield), constant(vrt::text(r.ns)), cls);
    }
    return table;
}

void client_init(nb::object self, nb::object machine_uuid) {
    self.attr("loop"_n) = VRT_G("asyncio").attr("get_event_loop"_n)();
    nb::object uri = vantu::service::ws_url({"/machines/", machine_uuid, "/"});
    self.attr("ws"_n) = VRT_G("AsyncWebsocketClient")("uri"_a = uri, "on_message"_a = self.attr(AGENT("__on_message")),
                                                      "with_auth"_a = true);
    self.attr("session"_n) = nb::none();
    self.attr("session_starting"_n) = false;
    self.attr("session_started"_n) = false;
    self.attr("session_classes"_n) = session_class_table();
    self.attr("session_args"_n) = nb::dict();
}

void connect(nb::object self) {
    nb::object loop = self.attr("loop"_n);
    loop.attr("run_until_complete"_n)(self.attr("ws"_n).attr("connect"_n)());
}

// ---------------------------------------------------------------- interrupts

// Whether the interrupted code is the WebSocket library's own (framing,
// compression, its transport callbacks): a KeyboardInterrupt raised there
// would leave the link's state, the compression context included, half
// updated, and later frames silently altered.
bool inside_link_library(nb::handle frame) {
    for (nb::object f = nb::borrow(frame); !f.is_none(); f = f.attr("f_back"_n)) {
        nb::object name = f.attr("f_globals"_n).attr("get"_n)("__name__"_n, vrt::text(""));
        if (!vrt::is_str(name)) continue;
        if (vrt::eq(name, vrt::text("websockets")) || vrt::truthy(name.attr("startswith"_n)("websockets.")))
            return true;
    }
    return false;
}

// While `listen` runs, Ctrl-C is taken at a safe point: inside the link
// library it is handed to the loop and raised there, once the library's code
// in hand has finished; anywhere else at once, as the previous handler would.
nb::object interrupt_handler(nb::object previous, nb::object loop) {
    auto handler = [previous, loop](nb::object signum, nb::object frame) {
        if (!frame.is_none() && inside_link_library(frame)) {
            loop.attr("call_soon_threadsafe"_n)(previous, signum, nb::none());
            return;
        }
        previous(signum, frame);
    };
    return vrt::function("interrupt", "MachineClient.listen.<locals>.interrupt", handler, nb::arg("signum"),
                         nb::arg("frame"));
}

// SIGTERM, as supervisors stop a process, is taken as Ctrl-C is: it raises
// KeyboardInterrupt, so the session stops the same way; `listen` then ends
// the process as SIGTERM would have.
nb::object termination_handler(std::shared_ptr<bool> terminating) {
    auto handler = [terminating](nb::object, nb::object) {
        *terminating = true;
        vrt::raise(nb::handle(PyExc_KeyboardInterrupt));
    };
    return vrt::function("terminate", "MachineClient.listen.<locals>.terminate", handler, nb::arg("signum"),
                         nb::arg("frame"));
}

// Installs the safe-point handlers for the duration of the scope, when this
// is the main thread: for Ctrl-C when it has a Python handler to defer to,
// for SIGTERM when it has its default action.
class safe_interrupts {
public:
    explicit safe_interrupts(nb::handle loop) {
        nb::object threading = VRT_G("threading");
        if (!threading.attr("current_thread"_n)().is(threading.attr("main_thread"_n)())) return;
        signal_ = vrt::import("signal");
        nb::object sigint = signal_.attr("SIGINT"_n), sigterm = signal_.attr("SIGTERM"_n);
        previous_int_ = signal_.attr("getsignal"_n)(sigint);
        if (vrt::truthy(vrt::builtin("callable")(previous_int_))) {
            signal_.attr("signal"_n)(sigint, interrupt_handler(previous_int_, nb::borrow(loop)));
            int_installed_ = true;
        }
        previous_term_ = signal_.attr("getsignal"_n)(sigterm);
        if (previous_term_.is(signal_.attr("SIG_DFL"_n))) {
            signal_.attr("signal"_n)(sigterm, interrupt_handler(termination_handler(terminating_), nb::borrow(loop)));
            term_installed_ = true;
        }
    }
    ~safe_interrupts() {
        vrt::try_call([&] { restore(); });
    }
    safe_interrupts(const safe_interrupts&) = delete;
    safe_interrupts& operator=(const safe_interrupts&) = delete;

    // Whether a SIGTERM came.
    bool terminating() const { return *terminating_; }

    // The previous handlers back (a second SIGTERM now ends the process at
    // once), what the loop's worker threads still do finished (a stopped
    // download removes its file as it ends), then SIGTERM again with its
    // default action: the process ends with SIGTERM's status.
    void end_process(nb::handle loop) {
        restore();
        loop.attr("run_until_complete"_n)(loop.attr("shutdown_default_executor"_n)());
        vrt::flush_console();
        signal_.attr("raise_signal"_n)(signal_.attr("SIGTERM"_n));
    }

private:
    void restore() {
        if (int_installed_) signal_.attr("signal"_n)(signal_.attr("SIGINT"_n), previous_int_);
        int_installed_ = false;
        if (term_installed_) signal_.attr("signal"_n)(signal_.attr("SIGTERM"_n), previous_term_);
        term_installed_ = false;
    }

    nb::object signal_, previous_int_, previous_term_;
    bool int_installed_ = false, term_installed_ = false;
    std::shared_ptr<bool> terminating_ = std::make_shared<bool>(false);
};

// After an interrupt the receive run is over: its task must not go on
// reading and dispatching frames whenever the loop runs again.
void end_receiving(nb::handle receiving) {
    if (!vrt::truthy(receiving.attr("done"_n)())) {
        receiving.attr("cancel"_n)();
        receiving.attr("_log_destroy_pending"_n) = false;
    } else if (!vrt::truthy(receiving.attr("cancelled"_n)())) {
        receiving.attr("exception"_n)();  // seen: asyncio need not report it
    }
}

// After Ctrl-C or SIGTERM: the receive run ended, the session stopped (its
// reports go out), "disconnected".
void stop_listening(nb::handle self, nb::handle loop, nb::handle receiving) {
    end_receiving(receiving);
    nb::object session = self.attr("session"_n);
    if (!session.is_none() &&
        (vrt::truthy(self.attr("session_started"_n)) || vrt::truthy(self.attr("session_starting"_n))))
        loop.attr("run_until_complete"_n)(session.attr("stop"_n)());
    VRT_G("log").attr("dated"_n)(vrt::text("disconnected"));
}

void listen(nb::object self) {
    nb::object loop = self.attr("loop"_n);
    safe_interrupts interrupts(loop);
    nb::object receiving = loop.attr("create_task"_n)(self.attr("ws"_n).attr("recieve"_n)());
    try {
        loop.attr("run_until_complete"_n)(receiving);
        return;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    try {
        stop_listening(self, loop, receiving);
    } catch (nb::python_error& e) {
        // Asked to end, the process ends all the same: a failed stop is
        // logged, and a second signal only cuts the stop short.
        if (!interrupts.terminating()) throw;
        if (vrt::ordinary(e)) VRT_G("log").attr("dated_error"_n)(nb::borrow(e.value()));
    }
    if (interrupts.terminating()) interrupts.end_process(loop);
}

// ---------------------------------------------------------------- senders

nb::object get_prefixed_command(nb::object, nb::object, nb::object, nb::object command) {
    return vrt::join({vrt::text(vantu::service::TRAINING_TYPE_START), command});
}

nb::object prefixed(nb::object self, nb::handle subfield, nb::handle ns, nb::handle name) {
    return vrt::call_own_sync<&get_prefixed_command>(self, "get_prefixed_command"_n, nb::borrow(subfield),
                                                     nb::borrow(ns), nb::borrow(name));
}

task<void> send(nb::handle self, nb::object message) {
    co_await self.attr("ws"_n).attr("send_json"_n)(std::move(message));
}

// A session message whose data holds type, content and, when given, the experiment.
task<void> send_content(nb::object self, nb::handle type, nb::object subfield, nb::object ns, nb::object content,
                        nb::object experiment_id, nb::object channel_name) {
    nb::dict data = vantu::service::typed_content(prefixed(self, subfield, ns, type), content, experiment_id);
    co_await send(self, vantu::service::session_message(subfield, ns, data, channel_name));
}

task<void> send_status(nb::object self, nb::object subfield, nb::object ns, nb::object content,
                       nb::object experiment_id, nb::object channel_name) {
    co_await send_content(self, "STATUS"_n, subfield, ns, content, experiment_id, channel_name);
}

task<void> send_conflict(nb::object self, nb::object subfield, nb::object ns, nb::object content,
                         nb::object channel_name) {
    co_await send_content(self, "CONFLICT"_n, subfield, ns, content, nb::object(), channel_name);
}

task<void> send_download_progress(nb::object self, nb::object subfield, nb::object ns, nb::object content,
                                  nb::object experiment_id, nb::object channel_name) {
    co_await send_content(self, "DOWNLOAD_PROGRESS"_n, subfield, ns, content, experiment_id, channel_name);
}

task<void> send_metrics_update(nb::object self, nb::object subfield, nb::object ns, nb::object content,
                               nb::object experiment_id, nb::object channel_name) {
    co_await send_content(self, "METRICS_UPDATE"_n, subfield, ns, content, experiment_id, channel_name);
}

task<void> send_response(nb::object self, nb::object subfield, nb::object ns, nb::object response_type,
                         nb::object content, nb::object channel_name) {
    nb::dict data = vantu::service::response_data(prefixed(self, subfield, ns, "RESPONSE"_n), response_type, content);
    co_await send(self, vantu::service::session_message(subfield, ns, data, channel_name));
}

task<void> notify(nb::object self, nb::handle kind, nb::object message_text, nb::object channel_name) {
    co_await send(self, vantu::service::notification(constant(kind), message_text, channel_name));
}

task<void> send_error(nb::object self, nb::object message, nb::object channel_name) {
    co_await notify(self, "ERROR"_n, message, channel_name);
}
task<void> send_warning(nb::object self, nb::object message, nb::object channel_name) {
    co_await notify(self, "WARNING"_n, message, channel_name);
}
task<void> send_success(nb::object self, nb::object message, nb::object channel_name) {
    co_await notify(self, "SUCCESS"_n, message, channel_name);
}

// ---------------------------------------------------------------- dispatch

// Back to holding no session.
void drop_session(nb::handle self) {
    self.attr("session_starting"_n) = false;
    self.attr("session_started"_n) = false;
    self.attr("session"_n) = nb::none();
    self.attr("session_args"_n) = nb::dict();
}

task<void> handle_session(nb::object self, nb::object ns, nb::object content, nb::object channel_name);

task<void> on_message(nb::object self, nb::object data) {
    nb::object ns = vrt::getitem(data, "namespace"_n);
    if (!vrt::eq(ns, constant("INFERENCE_SESSION"_n)) && !vrt::eq(ns, constant("TRAINING_SESSION"_n))) co_return;
    nb::object content = vrt::getitem(data, "content"_n);
    nb::object channel_name = vrt::getitem(data, "channel_name"_n);
    co_await vrt::call_own<&handle_session>(self, AGENT("__handle_session"), ns, content, channel_name);
}

task<void> handle_session(nb::object self, nb::object ns, nb::object content, nb::object channel_name) {
    nb::object command = vrt::getitem(content, "command"_n);
    nb::object args = vrt::getitem(content, "args"_n);
    if (vrt::eq(command, constant("START"_n))) {
        nb::object subfield = vrt::getitem(content, "subfield"_n);
        bool started = vrt::truthy(self.attr("session_started"_n));
        // Starting counts only with a session object to ask.
        bool starting = !started && vrt::truthy(self.attr("session_starting"_n)) && !self.attr("session"_n).is_none();
        if (started || starting) {
            if (!vrt::eq(args, self.attr("session_args"_n))) {
                co_await self.attr(AGENT("__send_conflict"))(subfield, ns,
                                                             prefixed(self, subfield, ns, "ANOTHER_SESSION_RUNNING"_n),
                                                             "channel_name"_a = channel_name);
            } else {
                nb::object status =
                    started ? prefixed(self, subfield, ns, "READY"_n) : self.attr("session"_n).attr("status"_n);
                co_await self.attr(AGENT("__send_status"))(subfield, ns, status, "channel_name"_a = channel_name);
            }
            co_return;
        }
        self.attr("session_starting"_n) = true;
        co_await self.attr(AGENT("__start_session"))(subfield, ns, args, channel_name);
        // A failed start step has already brought the agent back to no session.
        if (vrt::truthy(self.attr("session_starting"_n)) || vrt::truthy(self.attr("session_started"_n)))
            self.attr("session_args"_n) = args;
    } else if (vrt::eq(command, constant("STOP"_n))) {
        co_await self.attr(AGENT("__stop_session"))(channel_name);
    } else if (vrt::truthy(self.attr("session_started"_n))) {
        co_await self.attr("session"_n).attr("execute"_n)(command, args, channel_name);
    } else {
        VRT_G("log").attr("dated_error"_n)(vrt::text(NO_SESSION_FOR_COMMAND));
        co_await self.attr(AGENT("__send_error"))(vrt::text(NO_SESSION_FOR_COMMAND), channel_name);
    }
}

// The started or stopped report handed to one session: it reaches the agent's
// callback only while the agent still holds that session (`holder[0]`, set
// once the session is built), so a late report of an old session leaves a
// newer one alone.
nb::object report_for(nb::handle self, nb::handle holder, nb::handle callback) {
    return vrt::import("functools").attr("partial"_n)(self.attr(AGENT("__session_report")), holder, callback);
}

task<void> session_report(nb::object self, nb::object holder, nb::object callback, nb::object subfield, nb::object ns,
                          nb::object channel_name) {
    if (!self.attr("session"_n).is(vrt::getitem(holder, nb::int_(0)))) co_return;
    co_await nb::getattr(self, callback)(subfield, ns, channel_name);
}

// Builds the session named by the START and schedules its start.
task<void> open_session(nb::object self, nb::object subfield, nb::object ns, nb::object args, nb::object channel_name) {
    nb::object session_args = vrt::getitem(args, "args"_n);
    nb::object key = vrt::getitem(args, "key"_n);
    nb::object project_id = vrt::getitem(args, "project_id"_n);
    nb::object cls = vrt::getitem(vrt::getitem(self.attr("session_classes"_n), subfield), ns);
    nb::object loop = self.attr("loop"_n);
    nb::list holder;
    holder.append(nb::none());
    nb::object session =
        cls(project_id, key, loop.attr("run_until_complete"_n), loop.attr("create_task"_n),
            report_for(self, holder, AGENT("__session_started_callback")),
            report_for(self, holder, AGENT("__session_stopped_callback")), self.attr(AGENT("__send_status")),
            self.attr(AGENT("__send_download_progress")), self.attr(AGENT("__send_metrics_update")),
            self.attr(AGENT("__send_response")), self.attr(AGENT("__send_error")), session_args);
    holder[0] = session;
    self.attr("session"_n) = session;
    co_await self.attr("ws"_n).attr("add_connected_callback"_n)(session.attr("connected"_n));
    loop.attr("create_task"_n)(session.attr("start"_n)(channel_name));
}

task<void> start_session(nb::object self, nb::object subfield, nb::object ns, nb::object args,
                         nb::object channel_name) {
    vrt::outcome opened = co_await vrt::try_await(open_session(self, subfield, ns, args, channel_name));
    if (opened.ok()) co_return;
    VRT_G("log").attr("dated_error"_n)(opened.error);
    // A session that could not start holds nothing: the machine takes the next START.
    drop_session(self);
    co_await self.attr(AGENT("__send_error"))(vrt::str(opened.error), channel_name);
}

// A stop that fails after the session has reported itself stopped has done
// what the agent needs: its failure is logged, and the link, with the frames
// that came after the STOP, is left alone.
task<void> stop_session(nb::object self, nb::object channel_name) {
    nb::object session = self.attr("session"_n);
    bool active = vrt::truthy(self.attr("session_started"_n)) || vrt::truthy(self.attr("session_starting"_n));
    if (active && !session.is_none()) {
        vrt::outcome stopped = co_await vrt::try_await(session.attr("stop"_n)(channel_name));
        if (stopped.failed()) {
            if (self.attr("session"_n).is(session)) vrt::raise_object(stopped.error);
            VRT_G("log").attr("dated_error"_n)(stopped.error);
        }
        co_return;
    }
    VRT_G("log").attr("dated_error"_n)(vrt::text(NO_SESSION));
    co_await self.attr(AGENT("__send_error"))(vrt::text(NO_SESSION), channel_name);
}

task<void> session_started_callback(nb::object self, nb::object, nb::object, nb::object) {
    self.attr("session_starting"_n) = false;
    self.attr("session_started"_n) = true;
    co_return;
}

task<void> session_stopped_callback(nb::object self, nb::object, nb::object, nb::object) {
    drop_session(self);
    co_return;
}

}  // namespace

VRT_MODULE(machines, m) {
    // The event loop must be re-entrant before anything else loads.
    vrt::import("nest_asyncio").attr("apply"_n)();

    m.attr("asyncio"_n) = vrt::import("asyncio");
    m.attr("algorithms_persistance"_n) = vrt::from_import("vantu.__internal.data.persistance", "algorithms");
    m.attr("AsyncWebsocketClient"_n) = vrt::from_import("vantu.__internal.utils.websocket", "AsyncWebsocketClient");
    m.attr("log"_n) = vrt::from_import("vantu.__internal.utils", "log");
    m.attr("system"_n) = vrt::from_import("vantu.__internal.utils", "system");
    m.attr("HttpRequest"_n) = vrt::from_import("vantu.__internal.utils.http", "HttpRequest");
    for (const char* name : {"URLImage", "ObjectDetectionLogger", "OCRLogger"})
        m.attr(name) = vrt::from_import("vantu.computer_vision.object_detection.utils", name);
    m.attr("algorithm_setup"_n) = vrt::from_import("vantu.__internal.controllers.algorithm", "setup");
    m.attr("dataset_setup"_n) = vrt::from_import("vantu.__internal.controllers.dataset", "setup");
    m.attr("layout"_n) = vrt::from_import("vantu.__internal.data", "layout");
    m.attr("user_auth"_n) = vrt::from_import("vantu.__internal.data.user", "authentication");
    m.attr("Client"_n) = vrt::from_import("vantu.client", "Client");
    m.attr("errors"_n) = vrt::from_import("vantu.__internal.connectors", "errors");
    m.attr("config"_n) = vrt::from_import("vantu.__internal.connectors", "config");
    m.attr("constants"_n) = vrt::from_import("vantu.__internal.connectors", "constants");
    m.attr("threading"_n) = vrt::import("threading");
    m.attr("json"_n) = vrt::import("json");

    vrt::def("register", &register_, nb::arg("project_key"), nb::arg("specifications"));
    vrt::def("unregister", &unregister, nb::arg("machine_uuid"), nb::arg("project_key"));
    vrt::def("get_all", &get_all, nb::arg("project_key"));
    vrt::def("get", &get, nb::arg("machine_uuid"), nb::arg("project_key"));

    vantu::sessions::bind_inference_session();
    vantu::sessions::bind_training_sessions();

    nb::str empty = vrt::text("");
    vrt::class_builder("MachineClient")
        .def("__init__", &client_init, nb::arg("self"), nb::arg("machine_uuid"))
        .def("connect", &connect, nb::arg("self"))
        .def("listen", &listen, nb::arg("self"))
        .def_async("__on_message", &on_message, nb::arg("self"), nb::arg("data"))
        .def_async("__handle_session", &handle_session, nb::arg("self"), nb::arg("namespace"), nb::arg("content"),
                   nb::arg("channel_name"))
        .def_async("__start_session", &start_session, nb::arg("self"), nb::arg("subfield"), nb::arg("namespace"),
                   nb::arg("args"), nb::arg("channel_name") = empty)
        .def_async("__stop_session", &stop_session, nb::arg("self"), nb::arg("channel_name"))
        .def_async("__session_started_callback", &session_started_callback, nb::arg("self"), nb::arg("subfield"),
                   nb::arg("namespace"), nb::arg("channel_name") = empty)
        .def_async("__session_stopped_callback", &session_stopped_callback, nb::arg("self"), nb::arg("subfield"),
                   nb::arg("namespace"), nb::arg("channel_name") = empty)
        .def_async("__session_report", &session_report, nb::arg("self"), nb::arg("holder"), nb::arg("callback"),
                   nb::arg("subfield"), nb::arg("namespace"), nb::arg("channel_name") = empty)
        .def("get_prefixed_command", &get_prefixed_command, nb::arg("self"), nb::arg("subfield"), nb::arg("namespace"),
             nb::arg("command"))
        .def_async("__send_status", &send_status, nb::arg("self"), nb::arg("subfield"), nb::arg("namespace"),
                   nb::arg("content"), nb::arg("experiment_id") = nb::none(), nb::arg("channel_name") = empty)
        .def_async("__send_conflict", &send_conflict, nb::arg("self"), nb::arg("subfield"), nb::arg("namespace"),
                   nb::arg("content"), nb::arg("channel_name") = empty)
        .def_async("__send_download_progress", &send_download_progress, nb::arg("self"), nb::arg("subfield"),
                   nb::arg("namespace"), nb::arg("content"), nb::arg("experiment_id") = nb::none(),
                   nb::arg("channel_name") = empty)
        .def_async("__send_metrics_update", &send_metrics_update, nb::arg("self"), nb::arg("subfield"),
                   nb::arg("namespace"), nb::arg("content"), nb::arg("experiment_id") = nb::none(),
                   nb::arg("channel_name") = empty)
        .def_async("__send_response", &send_response, nb::arg("self"), nb::arg("subfield"), nb::arg("namespace"),
                   nb::arg("response_type"), nb::arg("content"), nb::arg("channel_name") = empty)
        .def_async("__send_error", &send_error, nb::arg("self"), nb::arg("message"), nb::arg("channel_name") = empty)
        .def_async("__send_warning", &send_warning, nb::arg("self"), nb::arg("message"),
                   nb::arg("channel_name") = empty)
        .def_async("__send_success", &send_success, nb::arg("self"), nb::arg("message"),
                   nb::arg("channel_name") = empty)
        .finish_in_module();
}
