"""The machine agent against a real WebSocket server: loading, construction,
the command dispatch with the exact frames it sends, and the senders."""

import asyncio
import json

import pytest
from peers.sessions import RecordingInference, RecordingOCR, RecordingTraining

from vantu.__internal.connectors import config, machines
from vantu.__internal.data.persistance import accounts

OD, OCR, TRAINING, INFERENCE = "OBJECT_DETECTION", "OCR", "TRAINING_SESSION", "INFERENCE_SESSION"
PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
NO_SESSION = "no session is running currently."
NO_SESSION_FOR_COMMAND = "no session is running currently. Please start one before sending other commands."
ARGS = {"args": {"experiment_id": 7, "epochs": [1, 2]}, "key": "k1", "project_id": "p1"}
OTHER_ARGS = {"args": {"experiment_id": 8}, "key": "k2", "project_id": "p1"}


def command(name, args=None, channel="c1", namespace=TRAINING, subfield=None):
    content = {"command": name, "args": {} if args is None else args}
    if subfield is not None:
        content["subfield"] = subfield
    return {"namespace": namespace, "content": content, "channel_name": channel}


def start(args=ARGS, channel="c1", subfield=OD, namespace=TRAINING):
    return command("START", args, channel, namespace, subfield)


def frame(value):
    return json.dumps(value)


def session_message(subfield, namespace, kind, content, channel, **extra):
    data = {"type": PREFIX + kind, "content": content}
    data.update(extra)
    return frame({"subfield": subfield, "namespace": namespace, "data": data, "channel_name": channel})


def notification(message, channel, kind="ERROR"):
    return frame({"namespace": "NOTIFICATION", "data": {"type": kind, "message": message}, "channel_name": channel})


def state(client):
    return client.session, client.session_starting, client.session_started, client.session_args


NO_SESSION_STATE = (None, False, False, {})


# ---------------------------------------------------------------- loading and construction

ORDER = [
    "asyncio",
    "algorithms_persistance",
    "AsyncWebsocketClient",
    "log",
    "system",
    "HttpRequest",
    "URLImage",
    "ObjectDetectionLogger",
    "OCRLogger",
    "algorithm_setup",
    "dataset_setup",
    "layout",
    "user_auth",
    "Client",
    "errors",
    "config",
    "constants",
    "threading",
    "json",
    "register",
    "unregister",
    "get_all",
    "get",
    "ObjectDetectionInferenceSession",
    "ObjectDetectionTrainingSession",
    "PoseEstimationTrainingSession",
    "OCRTrainingSession",
    "MachineClient",
]


def test_loading_makes_the_loop_reentrant_first_and_binds_the_neighbours_in_order(fresh_python):
    out = fresh_python(
        """
        import asyncio, json, sys
        imported = []

        class Spy:
            def find_spec(self, name, path=None, target=None):
                imported.append(name)

        sys.meta_path.insert(0, Spy())
        from vantu.__internal.connectors import machines
        names = [n for n in vars(machines) if not n.startswith("__")]
        print(json.dumps([asyncio.Task is asyncio.tasks._PyTask, names, imported]))
        """
    )
    patched, names, imported = json.loads(out)
    assert patched
    assert names == ORDER
    ours = imported.index("vantu.__internal.connectors.machines")
    assert imported[ours + 1] == "nest_asyncio"


def test_neighbours_are_the_modules_named():
    from vantu.__internal.connectors import constants, errors
    from vantu.__internal.data import layout
    from vantu.__internal.data.persistance import algorithms
    from vantu.__internal.data.user import authentication
    from vantu.__internal.utils import http, log, system, websocket

    assert machines.__file__.endswith(".so")
    assert (
        machines.algorithms_persistance,
        machines.AsyncWebsocketClient,
        machines.log,
        machines.system,
        machines.HttpRequest,
        machines.layout,
        machines.user_auth,
        machines.errors,
        machines.config,
        machines.constants,
    ) == (
        algorithms,
        websocket.AsyncWebsocketClient,
        log,
        system,
        http.HttpRequest,
        layout,
        authentication,
        errors,
        config,
        constants,
    )


@pytest.mark.parametrize(
    "base, machine_uuid, uri",
    [
        ("ws://h/v1", "m-1_x.y~", "ws://h/v1/machines/m-1_x.y~/"),
        ("ws://h/v1/", "m1", "ws://h/v1//machines/m1/"),
        ("ws://h", "a b/é?", "ws://h/machines/a%20b%2F%C3%A9%3F/"),
        ("ws://h", 42, "ws://h/machines/42/"),
    ],
)
def test_construction(store, loop, monkeypatch, base, machine_uuid, uri):
    accounts.save("ann", "tok")
    monkeypatch.setattr(config, "WS_API_BASE_URL", base)
    client = machines.MachineClient(machine_uuid)
    assert list(client.__dict__) == [
        "loop",
        "ws",
        "session",
        "session_starting",
        "session_started",
        "session_classes",
        "session_args",
    ]
    assert client.loop is loop
    assert state(client) == NO_SESSION_STATE
    ws = client.ws
    assert isinstance(ws, machines.AsyncWebsocketClient)
    assert (ws.uri, ws.timeout, ws.reconnection_interval, ws.query_params, ws.ws) == (
        uri,
        300,
        5,
        {"token": "tok"},
        None,
    )
    assert ws.on_message == client._MachineClient__on_message


def test_construction_needs_a_stored_account(store, loop):
    with pytest.raises(AssertionError, match="^you are not logged in$"):
        machines.MachineClient("m1")


def test_the_session_class_table_holds_every_session(store, loop):
    accounts.save("ann", "tok")
    assert machines.MachineClient("m1").session_classes == {
        OD: {INFERENCE: machines.ObjectDetectionInferenceSession, TRAINING: machines.ObjectDetectionTrainingSession},
        OCR: {TRAINING: machines.OCRTrainingSession},
        "POSE_ESTIMATION": {TRAINING: machines.PoseEstimationTrainingSession},
    }


# ---------------------------------------------------------------- dispatch


@pytest.mark.parametrize("namespace", ["NOTIFICATION", "ANYTHING", None])
def test_messages_of_other_namespaces_are_ignored(agent, console, namespace):
    assert agent.send({"namespace": namespace}) == []
    assert agent.send(start(namespace=namespace)) == []
    assert console.lines == [] and state(agent.client) == NO_SESSION_STATE


def test_start_creates_the_session_and_sends_nothing_itself(agent, console):
    client = agent.client
    RecordingTraining.hold = True
    # Only the session's own first status: its start was scheduled with the
    # START's channel, and the agent itself answers nothing.
    assert agent.send(start()) == [session_message(OD, TRAINING, "STATUS", "STARTING", "c1")]
    (session,) = RecordingTraining.made
    assert state(client) == (session, True, False, ARGS)
    # The two reports are the agent's, for this session only (their effect
    # is checked below and in the late-report test).
    assert all(callable(report) for report in session.arguments[4:6])
    assert session.arguments[:4] + session.arguments[6:] == (
        "p1",
        "k1",
        client.loop.run_until_complete,
        client.loop.create_task,
        client._MachineClient__send_status,
        client._MachineClient__send_download_progress,
        client._MachineClient__send_metrics_update,
        client._MachineClient__send_response,
        client._MachineClient__send_error,
        ARGS["args"],
    )
    assert client.ws.connected_callbacks == [session.connected]
    assert session.events == [("start", "c1")]
    session.release.set()
    agent.settle(lambda: client.session_started)
    assert state(client) == (session, False, True, ARGS) and console.lines == []


def test_repeated_starts_are_answered_with_status_or_conflict(agent):
    client = agent.client
    RecordingTraining.hold = True
    agent.send(start())
    (session,) = RecordingTraining.made
    agent.replies()
    reordered = {"project_id": "p1", "key": "k1", "args": {"epochs": [1, 2], "experiment_id": 7}}
    conflict = session_message(OCR, TRAINING, "CONFLICT", PREFIX + "ANOTHER_SESSION_RUNNING", "c3")

    # Starting: the session's status as it is, null before its first one.
    assert agent.send(start(reordered, "c2")) == [session_message(OD, TRAINING, "STATUS", None, "c2")]
    session.status = "DOWNLOADING"
    assert agent.send(start(ARGS, "c2")) == [session_message(OD, TRAINING, "STATUS", "DOWNLOADING", "c2")]
    assert agent.send(start(OTHER_ARGS, "c3", subfield=OCR)) == [conflict]

    session.release.set()
    agent.settle(lambda: client.session_started)
    assert agent.send(start(reordered, "c2")) == [session_message(OD, TRAINING, "STATUS", PREFIX + "READY", "c2")]
    assert agent.send(start(OTHER_ARGS, "c3", subfield=OCR)) == [conflict]
    assert RecordingTraining.made == [session] and RecordingOCR.made == []
    assert state(client) == (session, False, True, ARGS)


def test_stop(agent, console):
    client = agent.client
    assert agent.send(command("STOP", channel="c9")) == [notification(NO_SESSION, "c9")]
    assert console.lines == [("dated_error", NO_SESSION)]

    for held in (True, False):  # while starting, then while running
        RecordingTraining.hold = held
        agent.send(start())
        session = RecordingTraining.made[-1]
        if not held:
            agent.settle(lambda: client.session_started)
        agent.replies()
        assert agent.send(command("STOP", channel="c4")) == [session_message(OD, TRAINING, "STATUS", "STOPPED", "c4")]
        assert session.events[-1] == ("stop", "c4")
        assert state(client) == NO_SESSION_STATE


def test_reports_of_a_session_the_agent_no_longer_holds_change_nothing(agent):
    client = agent.client
    RecordingTraining.hold = True
    agent.send(start())
    (first,) = RecordingTraining.made
    agent.send(command("STOP", channel="c4"))  # stopped while it still starts
    assert state(client) == NO_SESSION_STATE
    first.release.set()  # ... and then it reports started
    agent.settle(lambda: ("start", "c1") in first.events)
    agent.run(asyncio.sleep(0.05))
    assert state(client) == NO_SESSION_STATE
    assert agent.send(command("STOP", channel="c5")) == [notification(NO_SESSION, "c5")]

    RecordingTraining.hold = False
    agent.send(start(OTHER_ARGS))
    agent.settle(lambda: client.session_started)
    second = RecordingTraining.made[-1]
    running = (second, False, True, OTHER_ARGS)
    assert state(client) == running
    agent.run(first.session_stopped_callback(OD, TRAINING, channel_name="late"))
    agent.run(first.session_started_callback(OD, TRAINING))
    assert state(client) == running
    agent.run(second.session_stopped_callback(OD, TRAINING))
    assert state(client) == NO_SESSION_STATE


def test_session_commands(agent, console):
    client = agent.client
    assert agent.send(command("DETECT_IMAGE", channel="c5")) == [notification(NO_SESSION_FOR_COMMAND, "c5")]

    RecordingInference.hold = True
    agent.send(start(namespace=INFERENCE))
    (session,) = RecordingInference.made
    agent.replies()
    assert agent.send(command("DETECT_IMAGE", channel="c5", namespace=INFERENCE)) == [
        notification(NO_SESSION_FOR_COMMAND, "c5")
    ]
    assert console.texts() == [NO_SESSION_FOR_COMMAND] * 2

    session.release.set()
    agent.settle(lambda: client.session_started)
    replies = agent.send(command("DETECT_IMAGE", {"url": "u"}, "c6", namespace=INFERENCE))
    assert session.events[-1] == ("execute", "DETECT_IMAGE", {"url": "u"}, "c6")
    assert replies == [
        frame(
            {
                "subfield": OD,
                "namespace": INFERENCE,
                "data": {
                    "type": PREFIX + "RESPONSE",
                    "response": {"type": "ANSWER", "content": {"to": "DETECT_IMAGE"}},
                },
                "channel_name": "c6",
            }
        )
    ]


def test_a_command_for_a_session_without_execute_reopens_the_link(agent, console):
    agent.send(start())
    agent.settle(lambda: agent.client.session_started)
    agent.replies()
    console.lines.clear()
    agent.peer.last.send_json(command("DETECT_IMAGE"))
    agent.settle(lambda: len(agent.peer.connections) == 2)
    assert console.lines[0] == ("dated_error", "'RecordingTraining' object has no attribute 'execute'")
    assert console.lines[1] == ("dated", "disconnected")
    assert agent.client.session_started  # the session is still there


class Refuses(RecordingTraining):
    def __init__(self, *args):
        raise RuntimeError("cannot build this session")


@pytest.mark.parametrize(
    "bad, text",
    [
        (start(subfield=OCR, namespace=INFERENCE), "'INFERENCE_SESSION'"),
        (start(subfield="NOPE"), "'NOPE'"),
        (start({"args": {}, "project_id": "p1"}), "'key'"),
        (start(["not", "a", "map"]), "list indices must be integers or slices, not str"),
        (start(subfield="REFUSES"), "cannot build this session"),
    ],
    ids=["no-such-pair", "no-such-subfield", "missing-key", "args-not-a-map", "constructor-fails"],
)
def test_a_start_that_fails_is_answered_and_leaves_no_session(agent, console, bad, text):
    client = agent.client
    client.session_classes["REFUSES"] = {TRAINING: Refuses}
    bad["channel_name"] = "c7"
    assert agent.send(bad) == [notification(text, "c7")]
    assert console.lines == [("dated_error", text)]
    assert state(client) == NO_SESSION_STATE
    # The machine takes the next START.
    agent.send(start())
    assert [s.events for s in RecordingTraining.made] == [[("start", "c1")]]


def test_starting_without_a_session_object_never_reaches_into_one(agent, console):
    client = agent.client
    client.session_starting = True  # as if a start step had gone wrong
    assert agent.send(command("STOP", channel="c8")) == [notification(NO_SESSION, "c8")]
    RecordingTraining.hold = True
    agent.send(start())
    assert client.session is RecordingTraining.made[0]


def test_sessions_stay_registered_and_a_new_start_creates_a_new_session(agent):
    client = agent.client
    agent.send(start())
    agent.settle(lambda: client.session_started)
    agent.send(command("STOP"))
    agent.send(start(OTHER_ARGS))
    agent.settle(lambda: client.session_started)
    first, second = RecordingTraining.made
    assert client.session is second and client.session_args == OTHER_ARGS
    agent.peer.last.close()
    agent.settle(lambda: "connected" in first.events and "connected" in second.events)
    assert client.ws.connected_callbacks == [first.connected, second.connected]


def test_a_second_stopped_report_clears_the_state_again(agent):
    client = agent.client
    agent.send(start())
    agent.settle(lambda: client.session_started)
    (session,) = RecordingTraining.made
    agent.run(session.session_stopped_callback(OD, TRAINING))
    assert state(client) == NO_SESSION_STATE
    agent.run(session.session_stopped_callback(OD, TRAINING, channel_name="x"))
    assert state(client) == NO_SESSION_STATE


# ---------------------------------------------------------------- senders


SENDS = [
    ("send_status", (OD, TRAINING, "S"), {}, session_message(OD, TRAINING, "STATUS", "S", "")),
    (
        "send_status",
        (OD, TRAINING, "S", 0, "c"),
        {},
        session_message(OD, TRAINING, "STATUS", "S", "c", experiment_id=0),
    ),
    (
        "send_status",
        (OD, INFERENCE, "OD_IS_READY"),
        {"experiment_id": "", "channel_name": "c"},
        session_message(OD, INFERENCE, "STATUS", "OD_IS_READY", "c", experiment_id=""),
    ),
    (
        "send_download_progress",
        (OD, TRAINING, {"done": 0.5}),
        {"experiment_id": "e", "channel_name": "c"},
        session_message(OD, TRAINING, "DOWNLOAD_PROGRESS", {"done": 0.5}, "c", experiment_id="e"),
    ),
    (
        "send_metrics_update",
        (OCR, TRAINING, [{"loss": 1.5}], None, "c"),
        {},
        session_message(OCR, TRAINING, "METRICS_UPDATE", [{"loss": 1.5}], "c"),
    ),
    ("send_conflict", (OD, TRAINING, "X", "c"), {}, session_message(OD, TRAINING, "CONFLICT", "X", "c")),
    (
        "send_response",
        (OD, INFERENCE, "OD_IS_IMAGE_DETECTED", [{"class": "é"}]),
        {"channel_name": "c"},
        frame(
            {
                "subfield": OD,
                "namespace": INFERENCE,
                "data": {
                    "type": PREFIX + "RESPONSE",
                    "response": {"type": "OD_IS_IMAGE_DETECTED", "content": [{"class": "é"}]},
                },
                "channel_name": "c",
            }
        ),
    ),
    ("send_error", ("went wrong", "c"), {}, notification("went wrong", "c")),
    ("send_warning", ("careful",), {}, notification("careful", "", "WARNING")),
    ("send_success", (), {"message": "done", "channel_name": "c"}, notification("done", "c", "SUCCESS")),
]


@pytest.mark.parametrize("sender, args, kwargs, sent", SENDS, ids=[s[0] for s in SENDS])
def test_senders_send_one_frame_in_the_stated_layout(agent, sender, args, kwargs, sent):
    method = getattr(agent.client, "_MachineClient__" + sender)
    assert agent.run(method(*args, **kwargs)) is None
    assert agent.replies() == [sent]


def test_sender_failures(agent):
    client = agent.client
    with pytest.raises(TypeError, match="not JSON serializable"):
        agent.run(client._MachineClient__send_error(ValueError("an error, not its text"), "c"))
    with pytest.raises(TypeError):
        client._MachineClient__send_status(OD, TRAINING)
    with pytest.raises(TypeError):
        client._MachineClient__send_error("m", "c", "extra")
    assert agent.replies() == []


@pytest.mark.parametrize(
    "subfield, namespace, command, text",
    [(OD, TRAINING, "READY", PREFIX + "READY"), (None, None, 5, PREFIX + "5"), ("x", 1, "STATUS", PREFIX + "STATUS")],
)
def test_get_prefixed_command(agent, subfield, namespace, command, text):
    assert agent.client.get_prefixed_command(subfield, namespace, command) == text
