"""Training over Socket.IO and its metrics buffer, against a real served-
algorithm peer."""

import gc
import threading

import pytest
import socketio
from peers.waiting import closed_port

from vantu.exceptions import TrainingError

SET_UP = ["new training session:", "- dataset = ds", "- weights = "]
STARTED = ["started training posenet", "waiting for training metrics..."]


def training(metrics=3, then="finish", message="out of memory"):
    """A "train" script: ``metrics`` maps {"epoch": i}, then ``then``:
    "finish", "error", "drop" (the link is cut), "kick" (the server ends the
    session) or "stay". ``script.done`` is set after."""

    async def script(peer, sid, payload):
        for i in range(metrics):
            await peer.emit("new_metrics", sid, {"epoch": i})
        if then == "finish":
            await peer.emit("finished_training", sid)
        else:
            await peer.end(sid, then, message)
        script.done.set()

    script.done = threading.Event()
    return script


def test_a_plain_call_sends_the_five_keys_and_logs_the_set_up(peer, client, log, algorithm):
    peer.scripts["train"] = training(metrics=0, then="stay")
    sequence = client.train("ds", {"name": "exp"})
    assert algorithm.training is True and sequence.iterator.training is True
    assert log.texts() == SET_UP + STARTED
    peer.wait_for(lambda: peer.received("train"))
    payload = peer.received("train")[0]
    assert list(payload.items()) == [
        ("dataset", "ds"),
        ("experiment", {"name": "exp"}),
        ("hyperparameters", {}),
        ("weights", ""),
        ("kwargs", {}),
    ]
    sequence.close()


def test_keyword_arguments_are_logged_in_order_with_secrets_masked(peer, client, log):
    peer.scripts["train"] = training(metrics=0)
    dataset = "https://me:pw@data.example/set.zip?X-Signature=abc"
    sequence = client.train(dataset, "exp", {"lr": 0.1}, "w.pt", epochs=10, batch_size=4, auth_token="t0k")
    assert (
        log.texts()
        == [
            "new training session:",
            "- dataset = https://data.example/set.zip",
            "- weights = w.pt",
            "- epochs = 10",
            "- batch_size = 4",
            "- auth_token = ***",
        ]
        + STARTED
    )
    assert list(sequence) == []
    payload = peer.received("train")[0]
    assert payload["dataset"] == dataset and payload["hyperparameters"] == {"lr": 0.1}
    assert list(payload["kwargs"].items()) == [("epochs", 10), ("batch_size", 4), ("auth_token", "t0k")]


def test_calls_without_hyperparameters_send_empty_maps(peer, client):
    peer.scripts["train"] = training(metrics=0)
    for _ in range(2):
        assert list(client.train("ds", "exp")) == []
    assert [p["hyperparameters"] for p in peer.received("train")] == [{}, {}]


def test_every_metric_that_came_before_the_end_is_handed_out(peer, client, log):
    script = peer.scripts["train"] = training(metrics=5)
    sequence = client.train("ds", "exp")
    assert script.done.wait(10)
    # A slow consumer: the end is in before the first pull.
    peer.wait_for(lambda: sequence.iterator.training is False)
    assert list(sequence) == [{"epoch": i} for i in range(5)]
    assert log.lines[-1] == ("info", "posenet finished training")
    assert log.starts[-1] == "\n"
    peer.wait_for(lambda: peer.disconnected == peer.connected)


def test_an_error_raises_after_the_metrics_that_came_before_it(peer, client, log):
    script = peer.scripts["train"] = training(metrics=2, then="error")
    sequence = client.train("ds", "exp")
    assert script.done.wait(10)
    peer.wait_for(lambda: sequence.iterator.training is False)
    assert [next(sequence), next(sequence)] == [{"epoch": 0}, {"epoch": 1}]
    with pytest.raises(TrainingError, match="^out of memory$"):
        next(sequence)
    assert log.lines[-1] == ("error", "out of memory")
    assert list(sequence) == []
    peer.wait_for(lambda: peer.disconnected == peer.connected)


@pytest.mark.parametrize("then", ["drop", "kick"])
def test_a_lost_link_raises_after_the_metrics(peer, client, log, then):
    peer.scripts["train"] = training(metrics=2, then=then)
    sequence = client.train("ds", "exp")
    assert [next(sequence), next(sequence)] == [{"epoch": 0}, {"epoch": 1}]
    with pytest.raises(TrainingError, match="^the connection to posenet was lost during training$"):
        next(sequence)
    assert log.lines[-1] == ("error", "the connection to posenet was lost during training")
    assert list(sequence) == []


def test_a_failing_connect_handler_raises_from_train(peer, client, log):
    peer.scripts["train"] = training()
    with pytest.raises(TrainingError, match="not JSON serializable") as caught:
        client.train("ds", "exp", callback=object())
    assert isinstance(caught.value.__cause__, TypeError)
    assert peer.received("train") == []
    peer.wait_for(lambda: peer.disconnected == peer.connected)


def test_an_unreachable_server_raises_the_connection_error(client, algorithm, log):
    client.base_url = "http://127.0.0.1:%d" % closed_port()
    with pytest.raises(socketio.exceptions.ConnectionError):
        client.train("ds", "exp")
    assert algorithm.training is False and log.lines == []


def test_a_dropped_sequence_closes_the_link_without_a_line(peer, client, log):
    peer.scripts["train"] = training(metrics=3, then="stay")
    sequence = client.train("ds", "exp")
    assert next(sequence) == {"epoch": 0}
    count = len(log.lines)
    del sequence
    gc.collect()
    peer.wait_for(lambda: peer.disconnected == peer.connected)
    assert len(log.lines) == count


# ---------------------------------------------------------------- the buffer on its own


@pytest.fixture
def buffer(algorithm, log):
    return algorithm.TrainingIterator("cv", "pose", "posenet", socketio.Client())


def test_a_buffer_pulled_before_start_hands_out_nothing(buffer, log):
    assert list(buffer.get_metrics()) == []
    assert log.lines == [("info", "posenet finished training")] and log.starts == ["\n"]


def test_maps_come_out_as_the_same_objects_in_order(buffer):
    maps = [{"epoch": i} for i in range(3)]
    buffer.start()
    for m in maps:
        buffer.add_metrics(m)
    sequence = buffer.get_metrics()
    handed = [next(sequence) for _ in range(3)]
    assert [id(m) for m in handed] == [id(m) for m in maps]
    buffer.stop()
    buffer.add_metrics({"epoch": 9})  # after the end: never handed out
    assert list(sequence) == []


def test_the_pulls_wait_for_maps_and_for_the_end(buffer):
    buffer.start()
    sequence = buffer.get_metrics()
    threading.Timer(0.05, buffer.add_metrics, ({"epoch": 0},)).start()
    assert next(sequence) == {"epoch": 0}
    threading.Timer(0.05, buffer.stop).start()
    assert list(sequence) == []


FAILED_TRAINING = "posenet reported an error during training"


@pytest.mark.parametrize("message, text", [("boom", "boom"), ("", FAILED_TRAINING), (None, FAILED_TRAINING)])
def test_an_error_ends_the_run_after_the_maps_before_it(buffer, log, message, text):
    buffer.start()
    buffer.add_metrics({"epoch": 0})
    buffer.error(message)
    buffer.start()  # a late start does not undo the end
    assert buffer.training is False
    sequence = buffer.get_metrics()
    assert next(sequence) == {"epoch": 0}
    with pytest.raises(TrainingError, match="^%s$" % text):
        next(sequence)
    assert log.lines[-1] == ("error", text)
    assert list(sequence) == []
