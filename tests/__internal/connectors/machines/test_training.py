"""The training sessions driven by the real agent over the real link, their
REST calls, installers and algorithm against the recording HTTP peer that
stands in for the platform: a START runs a whole session, from the started
notice to the last report, and a STOP may come in any phase."""

import glob
import json
import os
import sys
import threading
import time
import types

import pytest
from peers import platform
from peers.http import Chunks
from peers.platform import CONTRACT_STATE, Platform, own_session, path, private, start_message, zip_bytes
from peers.waiting import closed_port

from vantu.__internal.connectors import config, machines
from vantu.__internal.data import config as data_config
from vantu.__internal.data import layout
from vantu.__internal.data.persistance import algorithms
from vantu.__internal.utils import http
from vantu.computer_vision.object_detection.utils import ObjectDetectionLogger, OCRLogger

PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
TRAINING = "TRAINING_SESSION"
KINDS = [
    ("OBJECT_DETECTION", "ObjectDetectionTrainingSession", "object-detection"),
    ("POSE_ESTIMATION", "PoseEstimationTrainingSession", "pose-estimation"),
    ("OCR", "OCRTrainingSession", "ocr"),
]
THREADED = KINDS[:2]
EXPERIMENT = path("projects", "p1", "training", "sessions", "k1", "experiments", 7)
NO_SESSION = "no session is running currently."
INSTALLED = [
    "INSTALLING_ALGORITHM",
    "ALGORITHM_INSTALLED",
    "INSTALLING_DATASET",
    "DATASET_INSTALLED",
    "TRANSLATING_DATASET",
    "DATASET_TRANSLATED",
]
METRICS = [{"epoch": 0, "loss": 1.0}, {"epoch": 1, "loss": 0.5}, {"epoch": 2, "loss": 1 / 3}]


def ids(kinds):
    return [k[0] for k in kinds]


def entries(**values):
    return [{"key": k, "value": v} for k, v in values.items()]


def session_args(**changes):
    args = {
        "update_interval": 0.05,
        "download_parallel_files_count": 2,
        "algorithm": {"path_name": "detector", "version_path_name": "v1"},
        "dataset": "birds",
        "dataset_id": 11,
        "classes": ["bird"],
        "experiment": "exp-a",
        "experiment_id": 7,
        "weights": "best",
        "setup": entries(epochs=2, batch_size=4, device="cpu"),
        "hyperparameters": entries(metrics=3),
    }
    args.update(changes)
    return args


def command(name, channel="c1"):
    return {"namespace": TRAINING, "content": {"command": name, "args": {}}, "channel_name": channel}


def error_frame(message, channel="c1"):
    return {"namespace": "NOTIFICATION", "data": {"type": "ERROR", "message": message}, "channel_name": channel}


class Machine(platform.Machine):
    def start(self, args=None, subfield="OBJECT_DETECTION", channel="c1"):
        return self.launch(start_message(args or session_args(), subfield, channel))

    def run_started(self, args=None, subfield="OBJECT_DETECTION"):
        session = self.start(args, subfield)
        self.settle(lambda: self.client.session_started)
        return session

    def of_type(self, kind, channel=None):
        return [f for f in self.frames(channel) if f.get("data", {}).get("type") == PREFIX + kind]

    def statuses(self, channel="c1"):
        return [f["data"]["content"] for f in self.of_type("STATUS", channel)]

    def posts(self, suffix=""):
        return [r for r in self.platform.requests("POST", EXPERIMENT) if r.path.endswith(suffix)]

    def notices(self):
        return [r.path[len(EXPERIMENT) :].strip("/") for r in self.posts() if "metrics" not in r.path]

    def posted_metrics(self):
        return [m for r in self.posts("/metrics/update/") for m in r.json()["content"]["data"]["content"]]


def serve_sources(platform, label_format="yolo", weights=b"weights of best"):
    platform.algorithm("detector", "v1", label_format, weights={"best": weights})
    platform.dataset(
        "p1", "birds", label_format, {"part-1.zip": {"labels/a.txt": b"0 1 1"}, "part-2.zip": {"b.txt": b"1"}}
    )


@pytest.fixture
def machine(agent, http_peer, monkeypatch, tmp_path):
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))  # nothing installed yet
    monkeypatch.setattr(config, "API_BASE_URL", http_peer.url)
    agent.client.session_classes = {subfield: {TRAINING: getattr(machines, name)} for subfield, name, _ in KINDS}
    m = Machine(agent, Platform(http_peer))
    serve_sources(m.platform)
    m.held = []
    yield m
    for held in m.held:
        held.release()
    for session in m.sessions():
        if hasattr(session, "algorithm"):
            session.algorithm.gate.set()


# ---------------------------------------------------------------- whole sessions


@pytest.mark.parametrize("subfield, name, folder", THREADED, ids=ids(THREADED))
def test_a_raw_code_training_runs_from_start_to_finished(machine, capsys, subfield, name, folder):
    hyperparameters = [{"key": "metrics", "value": 1}, {"key": "block", "value": True}, {"value": 3, "key": "metrics"}]
    args = session_args(hyperparameters=hyperparameters, setup=entries(epochs=2, device="cpu"))
    session = machine.run_started(args, subfield)
    assert type(session) is getattr(machines, name)
    algorithm = session.algorithm
    machine.settle(lambda: len(machine.posted_metrics()) == 3)
    assert session.training and machine.client.session is session

    # The installers reported through the session, prefixed and with the experiment.
    assert machine.statuses() == [PREFIX + s for s in INSTALLED] and session.status == "DATASET_TRANSLATED"
    progress = machine.of_type("DOWNLOAD_PROGRESS", "c1")
    files = [f["data"]["content"]["file"] for f in progress]
    assert files[:2] == ["detector", "best"] and sorted(files[2:]) == ["part-1.zip", "part-2.zip"]  # fetched at once
    assert all(f["subfield"] == subfield and f["data"]["experiment_id"] == 7 for f in machine.frames("c1"))
    # ... into the per-user folder, as the algorithm's record says.
    assert algorithms.get("detector").label_format == "yolo"
    code = layout.code_folder("computer-vision", folder, "detector")
    assert os.path.isfile(os.path.join(code, "algorithm.py")) and algorithm.code_path == code
    with open(layout.weights_path("computer-vision", folder, "detector", "v1", "best"), "rb") as f:
        assert f.read() == b"weights of best"
    dataset = layout.dataset_format_folder("computer-vision", folder, "birds", "yolo")
    assert sorted(os.listdir(dataset)) == ["b.txt", "labels"]

    # The training runs on an ordinary thread with the whole keyword map.
    (logger_call, train_call) = algorithm.calls
    logger = logger_call[1]
    assert isinstance(logger, ObjectDetectionLogger) and logger.upload_tfjs is False
    assert (logger.token, logger.project_id, logger.key, logger.experiment_id) == ("tok", "p1", "k1", 7)
    kwargs = {"convert_to_tfjs": False, "epochs": 2, "device": "cpu", "code_path": code}
    assert train_call == ("train", "birds", "exp-a", {"metrics": 3, "block": True}, "best", kwargs, {})
    thread = algorithm.training_thread
    assert thread is not threading.main_thread() and not thread.daemon

    algorithm.gate.set()
    machine.settle(lambda: machine.idle() and "finished" in machine.notices())
    assert machine.notices() == ["started", "finished"]
    assert machine.posted_metrics() == METRICS  # every map once, "summary" taken out
    body = machine.posts("/metrics/update/")[0].json()
    assert body["content"]["subfield"] == subfield and body["content"]["namespace"] == TRAINING
    assert (
        body["content"]["data"]["type"] == PREFIX + "METRICS_UPDATE" and body["content"]["data"]["experiment_id"] == 7
    )
    assert all(r.headers["Authorization"] == "Token tok" for r in machine.platform.requests())
    assert (session.training, session.training_error, logger.closed) == (False, False, True)
    assert capsys.readouterr().out == "\n"  # the empty line before the thread starts


@pytest.mark.parametrize(
    "failure, notices",
    [
        (None, ["started", "finished"]),
        ("the recogniser diverged", ["started"]),
        ("CUDA out of memory", ["started", "memory/out"]),
    ],
    ids=["success", "fails", "out-of-memory"],
)
def test_ocr_trains_on_the_loop_and_reports_its_end(machine, raw_code, capsys, failure, notices):
    raw_code(False)  # OCR prepares its code path all the same
    weights = zip_bytes({"model.bin": b"ocr weights"})
    serve_sources(machine.platform, weights=weights)
    hyperparameters = entries(metrics=3, **({"fail": failure} if failure else {}))
    # A setup entry named "convert_to_tfjs" replaces the flag.
    args = session_args(update_interval=0, convert_to_tfjs=None, setup=entries(epochs=1, convert_to_tfjs=True))
    session = machine.start(dict(args, hyperparameters=hyperparameters), "OCR")
    machine.settle(lambda: machine.idle() and machine.notices() == notices)
    assert type(session) is machines.OCRTrainingSession
    algorithm = session.algorithm
    logger = algorithm.calls[0][1]
    assert isinstance(logger, OCRLogger) and logger.update_interval == 0
    assert algorithm.calls[1][5] == {"convert_to_tfjs": True, "epochs": 1, "code_path": algorithm.code_path}
    # Posted while the training held the loop, one map at a time.
    assert [r.json()["content"]["data"]["content"] for r in machine.posts("/metrics/update/")] == [[m] for m in METRICS]
    assert {r.json()["content"]["subfield"] for r in machine.posts("/metrics/update/")} == {"OCR"}
    assert logger.closed == (failure != "the recogniser diverged")
    assert algorithm.calls[-1] == ("unload",) and private(session, "closed")
    if failure:
        assert "ERROR: " + failure in capsys.readouterr().out
    # The OCR installer takes its weights zipped.
    unpacked = layout.weights_path("computer-vision", "ocr", "detector", "v1", "best")
    assert os.listdir(unpacked) == ["model.bin"]


@pytest.mark.parametrize(
    "changes, finished",
    [
        ({}, True),
        ({"hyperparameters": entries(metrics=3, fail="the algorithm broke")}, False),
        ({"setup": entries(epochs=2, batch_size=4)}, False),
    ],
    ids=["success", "training-fails", "no-device"],
)
def test_a_training_without_raw_code_sends_its_metrics_and_reports_its_end(
    machine, raw_code, capsys, changes, finished
):
    raw_code(False)
    session = machine.start(session_args(**changes))
    machine.settle(machine.idle)
    updates = machine.of_type("METRICS_UPDATE")
    assert all(f["channel_name"] == "" and f["data"]["experiment_id"] == 7 for f in updates)
    if finished:
        assert [f["data"]["content"] for f in updates] == METRICS
        assert "epoch 1 done\n" in capsys.readouterr().out
        train = session.algorithm.calls[0]
        assert train[5:] == (None, {"epochs": 2, "batch_size": 4, "device": "cpu"})
    machine.settle(lambda: machine.notices()[-1] != "started" or not finished)
    assert machine.notices() == (["started", "finished"] if finished else ["started"])


@pytest.mark.parametrize("subfield, interval", [("OBJECT_DETECTION", "0.05"), ("OCR", "0")], ids=["threaded", "ocr"])
def test_an_interval_given_as_the_text_of_a_number_is_taken_as_that_number(machine, subfield, interval):
    ocr = subfield == "OCR"
    if ocr:
        serve_sources(machine.platform, weights=zip_bytes({"model.bin": b"ocr weights"}))
    # The threaded training waits until the metrics loop has posted once.
    args = session_args(update_interval=interval, hyperparameters=entries(metrics=3, block=not ocr))
    session = machine.start(args, subfield)
    if not ocr:
        machine.settle(lambda: len(machine.posted_metrics()) == 3)  # posted on the loop, which went on to pause
        session.algorithm.gate.set()
    machine.settle(lambda: machine.idle() and machine.notices() == ["started", "finished"])
    assert machine.posted_metrics() == METRICS


@pytest.mark.parametrize(
    "names",
    [{"weights": 12}, {"dataset": 5}, {"algorithm": {"path_name": 7, "version_path_name": 3.5}}],
    ids=["weights", "dataset", "algorithm"],
)
def test_names_that_are_numbers_are_taken_by_their_text(machine, names):
    args = session_args(**names)
    name, version = args["algorithm"]["path_name"], args["algorithm"]["version_path_name"]
    machine.platform.algorithm(str(name), str(version), weights={str(args["weights"]): b"weights"})
    machine.platform.dataset("p1", str(args["dataset"]), "yolo", {"part-1.zip": {"a.txt": b"0 1 1"}})
    session = machine.start(args)
    machine.settle(lambda: machine.idle() and machine.notices() == ["started", "finished"])
    folder = ("computer-vision", "object-detection")
    assert os.path.isfile(layout.weights_path(*folder, str(name), str(version), str(args["weights"])))
    assert os.path.isdir(layout.dataset_format_folder(*folder, str(args["dataset"]), "yolo"))
    # The algorithm gets the values as the platform sent them.
    train = session.algorithm.calls[1]
    assert (train[1], train[4]) == (args["dataset"], args["weights"])
    assert (session.algorithm.algorithm_name, session.algorithm.version) == (name, version)


# ---------------------------------------------------------------- training failures


@pytest.mark.parametrize(
    "text, out_of_memory, unload_fails",
    [
        ("CUDA out of memory. Tried to allocate 2.00 GiB", True, False),
        ("cuDNN error: CUDNN_STATUS_NOT_INITIALIZED", True, False),
        ("CUDNN_STATUS_NOT_SUPPORTED", True, True),
        ("CUDA Out Of Memory", False, False),
    ],
    ids=["out-of-memory", "cudnn-not-initialized", "clean-up-fails-too", "other-capitalisation"],
)
def test_a_failing_training_thread_always_ends_the_metrics_loop(machine, capsys, text, out_of_memory, unload_fails):
    session = machine.run_started(session_args(hyperparameters=entries(metrics=1, block=True, fail=text)))
    algorithm = session.algorithm
    algorithm.fail_unload = unload_fails
    algorithm.gate.set()
    machine.settle(machine.idle)
    assert (session.training, session.training_error) == (True, True)
    assert machine.notices() == (["started", "memory/out"] if out_of_memory else ["started"])
    assert machine.posted_metrics() == METRICS[:1]
    out = capsys.readouterr().out
    assert "ERROR: " + text in out
    assert algorithm.calls[0][1].closed == out_of_memory  # the logger, closed by the clean-up
    # Let go once, on the thread (out of memory) or when the training ended.
    assert algorithm.calls.count(("unload",)) == 1 and private(session, "closed")
    if out_of_memory:
        body = machine.posts("/memory/out/")[0].json()
        assert body == {
            "content": {
                "subfield": "OBJECT_DETECTION",
                "namespace": TRAINING,
                "data": {"type": PREFIX + "OUT_OF_MEMORY", "content": text, "experiment_id": 7},
            }
        }
    if unload_fails:
        assert "ERROR: the algorithm would not unload" in out


@pytest.fixture
def cloud_vm(tmp_path, monkeypatch):
    """This process runs on a cloud VM: the cloud tool, which cannot run
    here, is a script first on PATH that records its arguments. The calls."""
    calls = tmp_path / "gcloud-calls.jsonl"
    tool = tmp_path / "tools" / "gcloud"
    tool.parent.mkdir()
    tool.write_text(
        "#!%s\nimport json, sys\nwith open(%r, 'a') as f:\n    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
        % (sys.executable, str(calls))
    )
    tool.chmod(0o755)
    monkeypatch.setenv("PATH", str(tool.parent) + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.setenv("GCLOUD_VM_NAME", "vm-1")
    monkeypatch.setenv("GCLOUD_VM_ZONE", "zone-a")
    return lambda: [json.loads(line) for line in calls.read_text().splitlines()] if calls.exists() else []


@pytest.mark.parametrize(
    "subfield, raw",
    [("OBJECT_DETECTION", True), ("OBJECT_DETECTION", False), ("OCR", False)],
    ids=["raw-code", "platform-code", "ocr"],
)
def test_a_finished_notice_that_fails_is_logged_and_the_cloud_vm_still_goes(
    machine, raw_code, console, monkeypatch, cloud_vm, subfield, raw
):
    raw_code(raw)
    if subfield == "OCR":
        serve_sources(machine.platform, weights=zip_bytes({"model.bin": b"ocr weights"}))
    # The platform stops answering as the training ends.
    away = threading.Event()

    def no_answer():
        away.wait(10)
        return 200, {}

    machine.platform.answers["POST", EXPERIMENT + "finished/"] = no_answer
    monkeypatch.setattr(http, "TIMEOUT", 0.5)
    monkeypatch.setattr(http, "RETRY_ATTEMPTS", 1)
    machine.start(session_args(), subfield)
    try:
        machine.settle(cloud_vm)
    finally:
        away.set()
    assert cloud_vm() == [["--quiet", "compute", "instances", "delete", "vm-1", "--zone=zone-a"]]
    assert machine.idle() and machine.notices() == ["started", "finished"]
    assert any("timed out" in line for line in console.texts("dated_error"))


# ---------------------------------------------------------------- stop


@pytest.mark.parametrize("route", ["algorithm", "dataset"])
def test_a_stop_during_an_installation_cancels_it_and_leaves_nothing_behind(machine, route):
    base = path("algorithms", "detector", "versions", "v1") + "download/"
    if route == "dataset":
        base = path("projects", "p1", "datasets", "birds", "formats", "yolo", "files", "part-1.zip")
    big = zip_bytes({"payload.bin": os.urandom(300_000)})
    machine.platform.answers["GET", base] = (200, big)
    held = machine.platform.hold(base)
    machine.held.append(held)
    session = machine.start()
    machine.settle(held.started.is_set)
    machine.settle(lambda: machine.of_type("DOWNLOAD_PROGRESS"))
    assert session.installing

    machine.send(command("STOP", "c2"))
    assert machine.idle() and machine.notices() == ["started", "stopped"]
    assert (session.installing, session.running) == (False, False)
    # The stop has cancelled the installer, which removed what it had fetched.
    staging = os.path.join(data_config.get_system_folder_path(), "**", ".installing-*")
    assert glob.glob(staging, recursive=True) == []
    done = "ALGORITHM_INSTALLED" if route == "algorithm" else "DATASET_INSTALLED"
    assert PREFIX + done not in machine.statuses()
    assert not hasattr(session, "algorithm") and not machine.client.session_started
    assert machine.of_type("STATUS", "c2") == [] and machine.frames("c2") == []


def test_a_stop_before_the_start_ran_is_not_missed(machine):
    client = machine.client

    async def start_then_stop():
        # No await between the two: the session's start has not run yet.
        await client._MachineClient__on_message(start_message(session_args()))
        await client._MachineClient__on_message(command("STOP", "c2"))

    machine.agent.run(start_then_stop())
    session = machine.sessions()[0]
    assert machine.idle() and machine.notices() == ["stopped"]
    machine.pause(0.2)
    assert machine.notices() == ["stopped"] and machine.frames() == []
    assert not hasattr(session, "client") and not machine.platform.requests("GET")


def test_a_stop_while_training_unloads_and_the_metrics_loop_ends_later(machine):
    session = machine.run_started(session_args(hyperparameters=entries(metrics=2, block=True)))
    algorithm = session.algorithm
    machine.settle(lambda: len(machine.posted_metrics()) == 2)
    assert machine.send(command("STOP", "c2")) == []
    assert machine.idle() and machine.notices() == ["started", "stopped"]
    assert algorithm.calls[-1] == ("unload",) and private(session, "closed") and not session.running
    assert session.training  # the thread trains on

    algorithm.gate.set()
    machine.settle(lambda: "finished" in machine.notices())
    assert machine.notices() == ["started", "stopped", "finished"]
    assert algorithm.calls.count(("unload",)) == 1


def test_a_stop_that_fails_after_its_report_is_logged_and_the_start_after_it_is_handled(machine, console):
    blocked = session_args(hyperparameters=entries(metrics=1, block=True))
    old = machine.run_started(blocked)
    old.algorithm.fail_unload = True
    peer = machine.agent.peer
    # The START follows the STOP at once: both wait on the link together.
    peer.last.send_all(json.dumps(command("STOP", "c2")), json.dumps(start_message(blocked, channel="c3")))
    machine.settle(lambda: len(machine.sessions()) == 2 and machine.client.session_started)
    new = machine.sessions()[1]
    assert machine.client.session is new and new is not old
    assert "the algorithm would not unload" in console.texts("dated_error")
    assert len(peer.connections) == 1 and "disconnected" not in console.texts("dated")
    assert machine.notices()[:2] == ["started", "stopped"] and machine.frames("c2") == []


def test_a_failed_start_leaves_the_agent_free_and_a_stop_then_finds_no_session(machine, console):
    args = session_args()
    del args["experiment"]
    machine.start(args)
    machine.settle(lambda: machine.frames("c1"))
    assert machine.frames("c1") == [error_frame("'experiment'")]
    assert machine.idle() and machine.notices() == ["started"]
    assert machine.send(command("STOP", "c3")) == [json.dumps(error_frame(NO_SESSION, "c3"))]


ALGORITHM_INFO = path("algorithms", "detector", "versions", "v1")
DATASET_FILES = path("projects", "p1", "datasets", "birds", "formats", "yolo")


@pytest.mark.parametrize(
    "changes, missing, errors",
    [
        ({"update_interval": None}, None, ["'update_interval'"]),
        ({"update_interval": "five"}, None, ["update_interval 'five' is not a number"]),
        ({"update_interval": [5]}, None, ["update_interval [5] is not a number"]),
        ({"setup": [{"key": "epochs"}]}, None, ["'value'"]),
        ({"algorithm": {"path_name": "../etc", "version_path_name": "v1"}}, None, ["path_name '../etc'"]),
        ({"algorithm": {"path_name": "detector", "version_path_name": "v/1"}}, None, ["version_path_name 'v/1'"]),
        ({"dataset": ".."}, None, ["dataset '..'"]),
        ({"weights": ["a", "b"]}, None, ["weights ['a', 'b']"]),
        # A failed installation ends the start with the one error it sent.
        ({}, ALGORITHM_INFO, ["not found"]),
        ({}, DATASET_FILES, ["not found"]),
    ],
    ids=[
        "missing-key",
        "interval-text",
        "interval-list",
        "entry-without-value",
        "path-name",
        "version",
        "dataset",
        "weights",
        "no-algorithm",
        "no-dataset",
    ],
)
def test_a_failed_start_reports_its_error_lets_everything_go_and_frees_the_agent(
    machine, console, changes, missing, errors
):
    args = session_args(**changes)
    for key in [k for k, v in changes.items() if v is None]:
        del args[key]
    if missing is not None:
        del machine.platform.answers["GET", missing]
    session = machine.start(args)

    def messages():
        return [f["data"]["message"] for f in machine.frames("c1") if f["namespace"] == "NOTIFICATION"]

    machine.settle(lambda: machine.idle() and len(messages()) == len(errors))
    messages = messages()
    assert len(messages) == len(errors) and all(m.startswith(e) for m, e in zip(messages, errors, strict=True))
    assert console.texts("dated_error")[-1] == messages[-1]
    assert machine.notices() == ["started"] and not machine.client.session_started
    made_client = missing is not None
    assert hasattr(session, "client") == made_client == private(session, "closed")
    assert (session.installing, session.running) == (False, False)
    if missing is None:
        assert machine.platform.requests("GET") == []  # no installer was asked
    else:
        failed = "INSTALLING_ALGORITHM" if missing == ALGORITHM_INFO else "INSTALLING_DATASET"
        assert machine.statuses()[-1] == PREFIX + failed  # nothing after the failed step
    # The agent takes the next START.
    assert machine.start() is not session and machine.client.session_starting


def test_a_dataset_download_cut_midway_ends_the_start_with_its_one_error(machine, console, monkeypatch):
    monkeypatch.setattr(http, "RETRY_ATTEMPTS", 2)
    monkeypatch.setattr(http, "RETRY_PAUSE", 0.01)
    route = DATASET_FILES + "files/part-1.zip/"
    body = zip_bytes({"payload.bin": os.urandom(100_000)})
    # Every try gets half of the archive, then the connection closes.
    machine.platform.answers["GET", route] = lambda: (200, Chunks(len(body), iter([body[: len(body) // 2]])))
    session = machine.start()
    machine.settle(machine.idle)
    errors = [f["data"]["message"] for f in machine.frames("c1") if f["namespace"] == "NOTIFICATION"]
    assert len(errors) == 1 and console.texts("dated_error") == errors
    assert PREFIX + "TRANSLATING_DATASET" not in machine.statuses() and machine.notices() == ["started"]
    assert not hasattr(session, "algorithm") and private(session, "closed")
    staging = os.path.join(data_config.get_system_folder_path(), "**", ".installing-*")
    assert glob.glob(staging, recursive=True) == []


def test_the_late_stopped_report_of_a_stopped_training_leaves_a_newer_session_alone(machine):
    old = machine.run_started(session_args(hyperparameters=entries(metrics=1, block=True)))
    machine.send(command("STOP", "c2"))
    new = machine.run_started(session_args(experiment_id=8, hyperparameters=entries(metrics=1, block=True)))
    old.algorithm.gate.set()
    machine.settle(
        lambda: (
            path("projects", "p1", "training", "sessions", "k1", "experiments", 7) + "finished/"
            in [r.path for r in machine.platform.requests("POST")]
        )
    )
    machine.pause(0.1)
    assert machine.client.session is new and machine.client.session_started


# ---------------------------------------------------------------- the session's own members


def make(cls, client, args=None, project_id="p1", key="k1"):
    return own_session(cls, client, session_args() if args is None else args, project_id, key)


STATE = CONTRACT_STATE + [
    "tasks",
    "metrics",
    "installing",
    "running",
    "status",
    "training",
    "training_error",
    "command_prefix",
]


@pytest.mark.parametrize("subfield, name, folder", KINDS, ids=ids(KINDS))
def test_a_new_session_holds_its_arguments_and_its_initial_state(agent, subfield, name, folder):
    client = agent.client
    args = {"anything": 1}
    session = make(getattr(machines, name), client, args)
    assert list(vars(session))[: len(STATE)] == STATE
    assert session.session_send_download_progress == client._MachineClient__send_download_progress
    assert session.send_download_progress.__func__ is type(session).send_download_progress
    assert session.session_args is args and session.tasks == [] == session.metrics
    assert (session.installing, session.running, session.training, session.training_error) == (False,) * 4
    assert session.status is None and session.command_prefix == "TRAINING_SESSION_EXPERIMENT_API"
    assert not hasattr(session, "client") and not hasattr(session, "algorithm")
    assert agent.run(session.connected()) is None and agent.run(session.connected()) is None
    assert agent.replies() == []
    for command_, text in [("X", PREFIX + "X"), (5, PREFIX + "5"), ("", PREFIX)]:
        assert session.get_prefixed_command(command_) == text
    ocr = subfield == "OCR"
    assert (
        hasattr(session, "train")
        == ocr
        != hasattr(session, "threaded_train")
        == hasattr(session, "send_logger_metrics")
    )


@pytest.mark.parametrize("subfield, name, folder", KINDS, ids=ids(KINDS))
def test_senders_add_subfield_namespace_prefix_and_experiment(agent, subfield, name, folder):
    session = make(getattr(machines, name), agent.client, {"experiment_id": 7})
    agent.run(session.send_status("QUEUED", "ch"))
    agent.run(session.send_download_progress({"file": "f", "downloaded": 1, "total": 2}))
    agent.run(session.send_metrics_update([{"loss": 1}], channel_name="ch"))
    agent.run(session.send_response("DONE", {"ok": True}))
    message = {"subfield": subfield, "namespace": TRAINING}
    assert [json.loads(f) for f in agent.replies()] == [
        dict(
            message,
            data={"type": PREFIX + "STATUS", "content": PREFIX + "QUEUED", "experiment_id": 7},
            channel_name="ch",
        ),
        dict(
            message,
            data={
                "type": PREFIX + "DOWNLOAD_PROGRESS",
                "content": {"file": "f", "downloaded": 1, "total": 2},
                "experiment_id": 7,
            },
            channel_name="",
        ),
        dict(
            message,
            data={"type": PREFIX + "METRICS_UPDATE", "content": [{"loss": 1}], "experiment_id": 7},
            channel_name="ch",
        ),
        dict(
            message,
            data={"type": PREFIX + "RESPONSE", "response": {"type": PREFIX + "DONE", "content": {"ok": True}}},
            channel_name="",
        ),
    ]
    assert session.status == "QUEUED"
    # Without an experiment: the status is kept, nothing is sent.
    session.session_args = {}
    with pytest.raises(KeyError, match="experiment_id"):
        agent.run(session.send_status("LATER"))
    assert session.status == "LATER" and agent.replies() == []
    session.session_args = {"experiment_id": None}
    agent.run(session.send_metrics_update({}))
    assert json.loads(agent.replies()[0])["data"] == {"type": PREFIX + "METRICS_UPDATE", "content": {}}


@pytest.fixture
def rest(agent, http_peer, monkeypatch):
    """A platform that answers each POST as ``rest.answers`` says (200 by
    default); the requests it got."""
    monkeypatch.setattr(config, "API_BASE_URL", http_peer.url)
    rest = types.SimpleNamespace(status=200, requests=http_peer.requests)
    http_peer.routes["*"] = lambda request: (rest.status, {})
    return rest


@pytest.mark.parametrize(
    "project_id, key, experiment_id, prefix",
    [
        ("p1", "k1", 7, "/projects/p1/training/sessions/k1/experiments/7/"),
        (5, 6.5, "e-1_x.y~", "/projects/5/training/sessions/6.5/experiments/e-1_x.y~/"),
        ("p/1", "k 1", "e?1#", "/projects/p%2F1/training/sessions/k%201/experiments/e%3F1%23/"),
    ],
    ids=["text", "numbers", "escaped"],
)
@pytest.mark.parametrize("subfield, name, folder", KINDS, ids=ids(KINDS))
def test_experiment_notices_and_metrics_posts(
    agent, rest, subfield, name, folder, project_id, key, experiment_id, prefix
):
    session = make(getattr(machines, name), agent.client, {"experiment_id": experiment_id}, project_id, key)
    agent.run(private(session, "notify_started")())
    agent.run(private(session, "notify_stopped")())
    agent.run(private(session, "notify_experiment_finished")())
    private(session, "notify_out_of_memory")("CUDA out of memory")
    agent.run(session.post_metrics_update([{"loss": 1}]))
    sent = [(r.path, r.body) for r in rest.requests]
    assert [p for p, _ in sent] == [
        prefix + suffix for suffix in ("started/", "stopped/", "finished/", "memory/out/", "metrics/update/")
    ]
    assert [b for _, b in sent[:3]] == ["", "", ""]  # no body at all

    def body(kind, content):
        data = {"type": PREFIX + kind, "content": content, "experiment_id": experiment_id}
        return {"content": {"subfield": subfield, "namespace": TRAINING, "data": data}}

    assert [json.loads(b) for _, b in sent[3:]] == [
        body("OUT_OF_MEMORY", "CUDA out of memory"),
        body("METRICS_UPDATE", [{"loss": 1}]),
    ]
    assert all(r.method == "POST" and r.headers["Authorization"] == "Token tok" for r in rest.requests)


@pytest.mark.parametrize(
    "inside_vm, status, logged",
    [(True, 200, True), (True, 201, True), (True, 500, False), (True, 404, False), (False, 200, False)],
)
def test_the_finished_notice_is_logged_on_a_cloud_vm_only_after_a_success(
    agent, rest, console, monkeypatch, inside_vm, status, logged
):
    if inside_vm:
        monkeypatch.setenv("GCLOUD_VM_NAME", "")
    else:
        monkeypatch.delenv("GCLOUD_VM_NAME", raising=False)
    rest.status = status
    session = make(machines.ObjectDetectionTrainingSession, agent.client, {"experiment_id": 7})
    assert agent.run(private(session, "notify_experiment_finished")()) is None
    assert {r.path for r in rest.requests} == {EXPERIMENT + "finished/"}  # an error status is tried again
    line = "notified that experiment finished successfully"
    assert console.texts("dated") == ([line] if logged else [])


def test_notices_without_an_experiment_fail_before_any_request(agent, rest):
    session = make(machines.OCRTrainingSession, agent.client, {})
    for notice in ("notify_started", "notify_stopped", "notify_experiment_finished"):
        with pytest.raises(KeyError, match="experiment_id"):
            agent.run(private(session, notice)())
    with pytest.raises(KeyError, match="experiment_id"):
        private(session, "notify_out_of_memory")("text")
    with pytest.raises(KeyError, match="experiment_id"):
        agent.run(session.post_metrics_update([]))
    assert rest.requests == []


def with_logger(session):
    logger = ObjectDetectionLogger(None, "tok", "p1", "k1", 7)
    session.algorithm = types.SimpleNamespace(logger=logger)
    return logger


def test_each_collected_map_is_posted_once_while_the_thread_appends(agent, rest):
    session = make(machines.PoseEstimationTrainingSession, agent.client, {"experiment_id": 7})
    logger = with_logger(session)
    empty = logger.buffer
    agent.run(session.send_logger_metrics())
    assert rest.requests == [] and logger.buffer is empty  # nothing collected: nothing posted, the list stays

    count = 3000

    def append():
        for i in range(count):
            logger.log_metrics({"i": i, "summary": "s"} if i % 7 == 0 else {"i": i})
            if i % 100 == 0:
                time.sleep(0.002)

    appending = threading.Thread(target=append)
    appending.start()
    while appending.is_alive():
        agent.run(session.send_logger_metrics())
    agent.run(session.send_logger_metrics())
    posted = [m for r in rest.requests for m in json.loads(r.body)["content"]["data"]["content"]]
    assert posted == [{"i": i} for i in range(count)]
    assert len(rest.requests) > 1 and logger.buffer == []


def test_a_batch_the_platform_did_not_take_is_logged_and_dropped(agent, rest, console, monkeypatch):
    session = make(machines.ObjectDetectionTrainingSession, agent.client, {"experiment_id": 7})
    logger = with_logger(session)
    logger.log_metrics({"summary": "first", "loss": 2})
    kept = logger.buffer[0]
    monkeypatch.setattr(config, "API_BASE_URL", "http://127.0.0.1:%d" % closed_port())
    monkeypatch.setattr(http, "RETRY_ATTEMPTS", 1)
    agent.run(session.send_logger_metrics())
    assert kept == {"loss": 2} and logger.buffer == []  # changed in place, then dropped
    assert console.texts("dated_error") and "Connection refused" in console.texts("dated_error")[0]


class Interrupted:
    """An algorithm whose training is interrupted by Ctrl-C after one map."""

    closed = False

    def train(self, *args, **kwargs):
        try:
            yield {"loss": 1}
            raise KeyboardInterrupt
        finally:
            self.closed = True


def test_ctrl_c_during_a_training_goes_on_to_the_agent(agent, rest, raw_code):
    raw_code(False)
    session = make(machines.ObjectDetectionTrainingSession, agent.client, {"experiment_id": 7})
    session.algorithm = Interrupted()
    session.running = True
    kwargs = {"epochs": 1, "batch_size": 1, "device": "cpu"}
    with pytest.raises(KeyboardInterrupt):
        agent.loop.run_until_complete(session.start_training("d", 7, "e", {}, None, kwargs, 1, ""))
    assert session.algorithm.closed and len(agent.replies()) == 1  # the one map, then nothing


class Algorithm:
    """An algorithm object of the session's own (the tests' package stands
    in elsewhere): it records its unload, which may fail."""

    def __init__(self, fails=False):
        self.fails = fails
        self.unloads = 0

    def unload(self):
        self.unloads += 1
        if self.fails:
            raise RuntimeError("the algorithm would not unload")


class Client:
    def __init__(self):
        self.closes = 0

    def close(self):
        self.closes += 1


@pytest.mark.parametrize("subfield, name, folder", KINDS, ids=ids(KINDS))
@pytest.mark.parametrize("state", ["constructed", "client-only", "installing", "loaded", "unload-fails"])
def test_stop_works_in_every_state(agent, rest, subfield, name, folder, state):
    client = agent.client
    session = make(getattr(machines, name), client, {"experiment_id": 7})
    client.session, client.session_started = session, True
    if state != "constructed":
        session.client = Client()
    if state == "installing":
        session.installing = True
    if state in ("loaded", "unload-fails"):
        session.algorithm = Algorithm(fails=state == "unload-fails")
        session.running = True
    if state == "unload-fails":
        with pytest.raises(RuntimeError, match="would not unload"):
            agent.run(session.stop("c4"))
    else:
        assert agent.run(session.stop("c4")) is None
    # Whatever it found: not running, the client closed, the agent told, the platform too.
    assert (session.installing, session.running) == (False, False)
    assert client.session is None and not client.session_started
    assert [r.path.rsplit("/", 2)[-2] for r in rest.requests] == ["stopped"]
    if state != "constructed":
        assert session.client.closes == 1
    if hasattr(session, "algorithm"):
        assert session.algorithm.unloads == 1
    assert private(session, "stop_requested")
    # A second stop lets nothing go twice.
    client.session = session
    agent.run(session.stop())
    assert client.session is None and len(rest.requests) == 2
    if state != "constructed":
        assert session.client.closes == 1
    assert agent.replies() == []
