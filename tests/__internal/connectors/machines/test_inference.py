"""The inference session driven by the real agent over the real link, its
status posts and installer against the recording HTTP peer standing in for
the platform, and images served over real HTTP: the start's statuses, the
command queue across channels, a STOP in any phase and reconnections."""

import glob
import json
import os

import pytest
from peers import platform
from peers.platform import CONTRACT_STATE, Platform, own_session, png, private, zip_bytes
from peers.waiting import closed_port

from vantu.__internal.connectors import config, machines
from vantu.__internal.utils import http

OD, INFERENCE = "OBJECT_DETECTION", "INFERENCE_SESSION"
AGENT = "TRAINING_SESSION_EXPERIMENT_API_"
PREFIX = "OBJECT_DETECTION_INFERENCE_SESSION_"
STATUS_PATH = "/projects/p1/inference/sessions/k1/status/set/"
STARTED = ["LOADING_ALGORITHM", "ALGORITHM_LOADED", "LOADING_WEIGHTS", "WEIGHTS_LOADED"]


def session_args(**changes):
    args = {"algorithm": {"path_name": "detector", "version_path_name": "v1"}, "weights": "best", "device": "cpu"}
    args.update(changes)
    return args


def start_message(args=None, channel="c1", key="k1"):
    return {
        "namespace": INFERENCE,
        "content": {
            "command": "START",
            "args": {"args": session_args() if args is None else args, "key": key, "project_id": "p1"},
            "subfield": OD,
        },
        "channel_name": channel,
    }


def command(name, channel, **args):
    return {"namespace": INFERENCE, "content": {"command": name, "args": args}, "channel_name": channel}


class Machine(platform.Machine):
    def start(self, args=None, channel="c1", key="k1"):
        return self.launch(start_message(args, channel, key))

    def run_started(self, args=None):
        session = self.start(args)
        self.settle(lambda: self.client.session_started and self.statuses("c1")[-1:] == [PREFIX + "READY"])
        return session

    def statuses(self, channel):
        return [f["data"]["content"] for f in self.frames(channel) if f["data"]["type"] == AGENT + "STATUS"]

    def said(self, channel):
        """What a channel heard, short: statuses unprefixed, responses, errors."""
        told = []
        for f in self.frames(channel):
            kind = f["data"]["type"]
            if kind == AGENT + "STATUS":
                told.append(f["data"]["content"].replace(PREFIX, ""))
            elif kind == AGENT + "RESPONSE":
                told.append(("response", f["data"]["response"]["content"]))
            elif kind == "ERROR":
                told.append(("error", f["data"]["message"]))
        return told

    def posted(self, key="k1"):
        path = STATUS_PATH.replace("k1", key)
        return [json.loads(r.body)["status"] for r in self.platform.requests("POST", path)]

    def image_url(self, name):
        return self.platform.peer.url + "/images/" + name


@pytest.fixture
def machine(agent, http_peer, monkeypatch, tmp_path):
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    monkeypatch.setenv("VANTU_ALLOW_PRIVATE_IMAGE_URLS", "1")  # the images come from this machine
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    monkeypatch.setattr(config, "API_BASE_URL", http_peer.url)
    agent.client.session_classes = {OD: {INFERENCE: machines.ObjectDetectionInferenceSession}}
    m = Machine(agent, Platform(http_peer))
    m.platform.algorithm("detector", "v1", weights={"best": b"weights of best"})
    m.platform.answers["GET", "/images/a.png"] = (200, png(3, 2))
    m.platform.answers["GET", "/images/b.png"] = (200, png(5, 4))
    m.tmp = tmp_path
    m.held = []
    yield m
    for held in m.held:
        held.release()


def images_left(machine):
    return glob.glob(str(machine.tmp / "vantu-image-*"))


# ---------------------------------------------------------------- start


@pytest.mark.parametrize(
    "device, loaded_on, placed",
    [("gpu", "cuda", "GPU"), ("cpu", "cpu", "CPU"), ("GPU", "cpu", None), ("cuda", "cpu", None)],
)
def test_a_start_installs_loads_places_and_reports_ready(machine, capsys, device, loaded_on, placed):
    session = machine.run_started(session_args(device=device))
    assert type(session) is machines.ObjectDetectionInferenceSession
    placing = ["SENDING_ALGORITHM_TO_" + placed, "ALGORITHM_SENT_TO_" + placed] if placed else []
    installing = ["INSTALLING_ALGORITHM", "ALGORITHM_INSTALLED"]
    assert machine.said("c1") == installing + STARTED + placing + ["READY"]
    ready = {
        "subfield": OD,
        "namespace": INFERENCE,
        "data": {"type": AGENT + "STATUS", "content": PREFIX + "READY"},
        "channel_name": "c1",
    }
    assert machine.frames("c1")[-1] == ready and session.status == "READY"
    progress = [f["data"] for f in machine.frames("c1") if f["data"]["type"] == AGENT + "DOWNLOAD_PROGRESS"]
    assert [p["content"]["file"] for p in progress] == ["detector", "best"] and all(len(p) == 2 for p in progress)
    assert machine.posted() == ["STARTING", "RUNNING"]
    algorithm = session.algorithm
    assert algorithm.calls[0] == ("load_weights", "best", loaded_on)
    assert algorithm.calls[1:] == ([("to_" + placed.lower(),)] if placed else [])
    assert (session.installing, session.running, machine.client.session_started) == (False, True, True)
    out = capsys.readouterr().out
    assert "loading best weights...\nbest weights loaded successfully\n" in out and "detector ready\n" in out


@pytest.mark.parametrize(
    "changes, remove, errors",
    [
        ({"device": None}, None, ["'device'"]),
        ({"weights": "../best"}, None, ["weights '../best' is not a single path segment"]),
        ({}, "algorithm", ["not found"]),  # the installer's own error, and no other
        ({"weights": "broken"}, None, ["cannot load the weights broken"]),
    ],
    ids=["missing-device", "bad-weights", "not-on-the-platform", "weights-fail"],
)
def test_a_failed_start_posts_error_cleans_up_and_frees_the_agent(machine, console, changes, remove, errors):
    args = session_args(**changes)
    for key in [k for k, v in changes.items() if v is None]:
        del args[key]
    if remove:
        del machine.platform.answers["GET", "/algorithms/detector/versions/v1/"]
    loads = changes.get("weights") == "broken"
    if loads:
        machine.platform.algorithm("detector", "v1", weights={"broken": b"?"})
    session = machine.start(args)
    machine.settle(lambda: machine.idle() and len([m for m in machine.said("c1") if m[0] == "error"]) == len(errors))
    assert [m[1] for m in machine.said("c1") if m[0] == "error"] == errors
    assert machine.posted() == ["STARTING", "ERROR"] and console.texts("dated_error")[-1] == errors[-1]
    assert (session.installing, session.running) == (False, False)
    fetched = bool(remove) or loads
    assert private(session, "closed") == hasattr(session, "client") == fetched
    if loads:  # the algorithm it had is let go
        assert session.algorithm.calls[-1] == ("unload",)
        assert [s for s in machine.said("c1") if isinstance(s, str)][-1] == "LOADING_WEIGHTS"
    if not fetched:
        assert machine.platform.requests("GET") == []
    if remove:  # the start ended with its installation
        assert "LOADING_ALGORITHM" not in machine.said("c1")
    assert machine.start(key="k2") is not session and machine.client.session_starting


# ---------------------------------------------------------------- commands


@pytest.mark.parametrize("raw", [True, False], ids=["raw-code", "platform-code"])
def test_commands_from_several_channels_are_served_one_at_a_time_in_order(machine, raw_code, raw):
    if raw:
        pytest.importorskip("cv2")
    session = machine.run_started()
    raw_code(raw)
    held = machine.platform.hold("/images/a.png")
    machine.held.append(held)
    sent = [
        command("DOWNLOAD_IMAGE", "c2", image_url=machine.image_url("a.png")),
        command("DOWNLOAD_IMAGE", "c3", image_url=machine.image_url("b.png")),
        command("DETECT_IMAGE", "c2"),
        command("DETECT_IMAGE", "c3"),
        command("DETECT_IMAGE", "c4"),
        command("ROTATE_IMAGE", "c5", angle=90),
    ]
    for message in sent:
        # Each is queued and acknowledged at once, whatever runs meanwhile.
        replies = [json.loads(r) for r in machine.send(message)]
        assert (
            replies[-1]["data"]["content"] == PREFIX + "QUEUED"
            and replies[-1]["channel_name"] == message["channel_name"]
        )
    assert session.status == "QUEUED" and len(session.tasks) == 5  # the first is being served
    held.release()
    machine.settle(lambda: len(machine.said("c4")) == 2)
    machine.pause(0.1)

    answered = [
        (f["channel_name"], f["data"]["type"])
        for f in machine.frames()
        if f["channel_name"] in ("c2", "c3", "c4", "c5") and f["data"].get("content") != PREFIX + "QUEUED"
    ]
    assert [c for c, _ in answered] == ["c2", "c3", "c2", "c3", "c4"]

    def detected(width, height, name):
        if raw:
            return [{"class": "box", "xmin": 0, "ymin": 0, "xmax": width, "ymax": height}]
        return [{"class": "url", "url": machine.image_url(name)}]

    assert machine.said("c2") == ["QUEUED", "QUEUED", "IMAGE_DOWNLOADED", ("response", detected(3, 2, "a.png"))]
    assert machine.said("c3") == ["QUEUED", "QUEUED", "IMAGE_DOWNLOADED", ("response", detected(5, 4, "b.png"))]
    text = "no image downloaded on this channel: send DOWNLOAD_IMAGE first"
    assert machine.said("c4") == ["QUEUED", ("error", text)]
    assert machine.said("c5") == ["QUEUED"]  # unknown: taken and dropped
    response = [f for f in machine.frames("c2") if f["data"]["type"] == AGENT + "RESPONSE"][0]
    assert response == {
        "subfield": OD,
        "namespace": INFERENCE,
        "data": {
            "type": AGENT + "RESPONSE",
            "response": {"type": PREFIX + "IMAGE_DETECTED", "content": detected(3, 2, "a.png")},
        },
        "channel_name": "c2",
    }
    assert session.images == {} and session.tasks == [] and images_left(machine) == []


def test_images_are_never_left_behind(machine, raw_code, console):
    session = machine.run_started()
    raw_code(False)
    machine.send(command("DOWNLOAD_IMAGE", "c2", image_url=machine.image_url("a.png")))
    machine.settle(lambda: "IMAGE_DOWNLOADED" in machine.said("c2"))
    first = session.images["c2"].path
    # A second download replaces the first image, which is deleted.
    machine.send(command("DOWNLOAD_IMAGE", "c2", image_url=machine.image_url("b.png")))
    machine.settle(lambda: machine.said("c2").count("IMAGE_DOWNLOADED") == 2)
    assert not os.path.exists(first) and len(images_left(machine)) == 1
    # A download that fails leaves no file and no image; the queue goes on.
    machine.send(command("DOWNLOAD_IMAGE", "c3", image_url=machine.image_url("missing.png")))
    machine.send(command("DETECT_IMAGE", "c3"))
    machine.send(command("DETECT_IMAGE", "c2"))
    machine.settle(lambda: machine.said("c2")[-1][0] == "response")
    c3 = machine.said("c3")
    (failed, nothing) = [m for m in c3 if m != "QUEUED"]
    assert c3.count("QUEUED") == 2 and failed[0] == "error" and "404" in failed[1]
    assert nothing == ("error", "no image downloaded on this channel: send DOWNLOAD_IMAGE first")
    assert machine.said("c2")[-1] == ("response", [{"class": "url", "url": machine.image_url("b.png")}])
    assert session.images == {} and images_left(machine) == []
    assert "404" in console.texts("dated_error")[0]
    # Images still held when the session stops are deleted.
    machine.send(command("DOWNLOAD_IMAGE", "c4", image_url=machine.image_url("a.png")))
    machine.settle(lambda: "IMAGE_DOWNLOADED" in machine.said("c4"))
    assert len(images_left(machine)) == 1
    machine.send(command("STOP", "c9"))
    machine.settle(lambda: images_left(machine) == [])
    assert session.images == {}


# ---------------------------------------------------------------- stop


def test_a_stop_during_the_installation_cancels_it(machine):
    big = zip_bytes({"algorithm.py": b"class Algorithm: pass\n", "blob": os.urandom(300_000)})
    route = "/algorithms/detector/versions/v1/download/"
    machine.platform.answers["GET", route] = (200, big)
    held = machine.platform.hold(route)
    machine.held.append(held)
    session = machine.start()
    machine.settle(lambda: session.installing and held.started.is_set())
    machine.send(command("STOP", "c9"))
    assert machine.said("c9") == ["ENDED"]
    assert machine.idle() and machine.posted() == ["STARTING", "STOPPING", "OFF"] and session.status == "ENDED"
    staging = os.path.join(machine.tmp, "home", "**", ".installing-*")
    machine.settle(lambda: not glob.glob(staging, recursive=True), timeout=5)
    assert "LOADING_ALGORITHM" not in machine.said("c1") and not hasattr(session, "algorithm")
    assert (session.installing, session.running) == (False, False) and private(session, "closed")


def test_a_stop_before_the_start_ran_is_not_missed(machine):
    client = machine.client

    async def start_then_stop():
        await client._MachineClient__on_message(start_message())
        await client._MachineClient__on_message(command("STOP", "c9"))

    machine.agent.run(start_then_stop())
    (session,) = machine.sessions()
    machine.pause(0.2)
    assert machine.idle() and machine.posted() == ["STOPPING", "OFF"]
    assert machine.said("c9") == ["ENDED"] and machine.said("c1") == []
    assert machine.platform.requests("GET") == [] and not hasattr(session, "client")


def test_a_stop_during_a_download_stops_it_and_ends_the_loop(machine, raw_code, console):
    session = machine.run_started()
    raw_code(False)
    held = machine.platform.hold("/images/a.png")
    machine.held.append(held)
    machine.send(command("DOWNLOAD_IMAGE", "c2", image_url=machine.image_url("a.png")))
    machine.settle(lambda: held.started.is_set() and images_left(machine))
    machine.send(command("DETECT_IMAGE", "c2"))
    machine.send(command("DOWNLOAD_IMAGE", "c3", image_url=machine.image_url("b.png")))
    assert [f["data"]["content"] for f in map(json.loads, machine.send(command("STOP", "c9")))] == [PREFIX + "ENDED"]
    assert machine.idle() and machine.posted() == ["STARTING", "RUNNING", "STOPPING", "OFF"]
    assert session.algorithm.calls[-2:] == [("to_cpu",), ("unload",)] and private(session, "closed")
    # The download in hand is stopped: its file goes while the peer still holds the answer back.
    machine.settle(lambda: images_left(machine) == [] and session.images == {}, timeout=5)
    machine.pause(0.1)
    assert len(session.tasks) == 2  # never served, never answered
    # Its requester is told nothing more: the session is over, and said so.
    assert machine.said("c2") == ["QUEUED", "QUEUED"] and machine.said("c3") == ["QUEUED"]
    assert console.texts("dated_error") == []


# ---------------------------------------------------------------- reconnection


def test_every_reconnection_posts_each_session_state_and_a_failing_post_stops_no_other(machine, console, monkeypatch):
    monkeypatch.setattr(http, "RETRY_ATTEMPTS", 1)
    first = machine.run_started()
    machine.send(command("STOP", "c9"))
    second = machine.start(key="k2")
    machine.settle(lambda: machine.client.session_started)
    machine.agent.replies()

    peer = machine.agent.peer
    peer.last.close()
    machine.settle(
        lambda: (
            len(peer.connections) == 2 and machine.posted("k2")[-1:] == ["RUNNING"] and len(machine.posted("k2")) == 3
        )
    )
    assert machine.posted() == ["STARTING", "RUNNING", "STOPPING", "OFF", "OFF"]

    # With the platform away, each session's post fails on its own and the link comes up.
    monkeypatch.setattr(config, "API_BASE_URL", "http://127.0.0.1:%d" % closed_port())
    console.lines.clear()
    peer.last.close()
    machine.settle(lambda: len(peer.connections) == 3 and len(console.texts("dated_error")) == 2)
    assert all("Connection refused" in line for line in console.texts("dated_error"))
    assert ("dated", "machine connection error.") not in console.lines
    assert (first.running, second.running) == (False, True) and machine.client.session is second


# ---------------------------------------------------------------- the session's own members


def make(client, args=None, project_id="p1", key="k1"):
    args = session_args() if args is None else args
    return own_session(machines.ObjectDetectionInferenceSession, client, args, project_id, key)


STATE = CONTRACT_STATE + [
    "tasks",
    "images",
    "installing",
    "running",
    "status",
    "command_prefix",
]


@pytest.fixture
def rest(http_peer, monkeypatch):
    monkeypatch.setattr(config, "API_BASE_URL", http_peer.url)
    http_peer.routes["*"] = lambda request: (200, {})
    return http_peer


def test_a_new_session_its_messages_and_its_state_on_reconnection(agent, rest):
    session = make(agent.client)
    assert list(vars(session))[: len(STATE)] == STATE
    assert session.tasks == [] and session.images == {} and session.status is None
    assert session.command_prefix == "OBJECT_DETECTION_INFERENCE_SESSION" and not hasattr(session, "client")
    assert session.get_prefixed_command(7) == PREFIX + "7"
    agent.run(session.send_status("QUEUED"))
    agent.run(session.send_download_progress({"file": "f"}, "c2"))
    agent.run(session.send_response("IMAGE_DETECTED", [], channel_name="c3"))
    assert [json.loads(f) for f in agent.replies()] == [
        {
            "subfield": OD,
            "namespace": INFERENCE,
            "data": {"type": AGENT + "STATUS", "content": PREFIX + "QUEUED"},
            "channel_name": "",
        },
        {
            "subfield": OD,
            "namespace": INFERENCE,
            "data": {"type": AGENT + "DOWNLOAD_PROGRESS", "content": {"file": "f"}},
            "channel_name": "c2",
        },
        {
            "subfield": OD,
            "namespace": INFERENCE,
            "data": {"type": AGENT + "RESPONSE", "response": {"type": PREFIX + "IMAGE_DETECTED", "content": []}},
            "channel_name": "c3",
        },
    ]
    assert session.status == "QUEUED"
    for installing, running in [(False, False), (True, False), (False, True), (True, True)]:
        session.installing, session.running = installing, running
        agent.run(session.connected())
    assert [json.loads(r.body) for r in rest.requests] == [
        {"status": s} for s in ("OFF", "STARTING", "RUNNING", "STARTING")
    ]
    assert {r.path for r in rest.requests} == {STATUS_PATH}


def test_the_status_path_is_made_of_escaped_segments(agent, rest):
    for project_id, key, path in [
        (5, 6, "/projects/5/inference/sessions/6/status/set/"),
        ("p/1", "k 1", "/projects/p%2F1/inference/sessions/k%201/status/set/"),
    ]:
        session = make(agent.client, project_id=project_id, key=key)
        agent.run(session._ObjectDetectionInferenceSession__update_session_status("RUNNING"))
        assert rest.requests[-1].path == path


class Algorithm:
    def __init__(self, fails):
        self.fails, self.unloads = fails, 0

    def unload(self):
        self.unloads += 1
        if self.fails:
            raise RuntimeError("the algorithm would not unload")


class Client:
    closes = 0

    def close(self):
        self.closes += 1


@pytest.mark.parametrize("state", ["constructed", "installing", "running", "unload-fails"])
def test_stop_works_in_every_state(agent, rest, state):
    client = agent.client
    session = make(client)
    client.session, client.session_started = session, True
    if state != "constructed":
        session.client = Client()
    session.installing = state == "installing"
    if state in ("running", "unload-fails"):
        session.algorithm = Algorithm(fails=state == "unload-fails")
        session.running = True
    if state == "unload-fails":
        with pytest.raises(RuntimeError, match="would not unload"):
            agent.run(session.stop("c4"))
    else:
        agent.run(session.stop("c4"))
    assert (session.installing, session.running, session.status) == (False, False, "ENDED")
    assert [json.loads(r.body)["status"] for r in rest.requests] == ["STOPPING", "OFF"]
    assert client.session is None
    assert [json.loads(f)["data"]["content"] for f in agent.replies()] == [PREFIX + "ENDED"]
    if state != "constructed":
        assert session.client.closes == 1
    if hasattr(session, "algorithm"):
        assert session.algorithm.unloads == 1
