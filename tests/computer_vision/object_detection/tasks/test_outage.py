"""Redis killed under a running worker and started again on the same port:
the worker's events wait for it and go out in order, a result is stored once
it is back, and events that must be given up fail the task after an error
event, instead of ending it as if all was sent."""

import json
import threading
import time

import pytest
import redis

from vantu.computer_vision.object_detection.exceptions import EventsLost
from vantu.computer_vision.object_detection.utils.event_queue import EventQueue

REDIS_URL = "redis://127.0.0.1:6379/0"
OK = {"status": "ok"}
VIDEO_TASKS = ["detect_video_task", "start_video_detection_task"]


def names(events):
    return [name for name, _ in events]


def frames(events):
    return [args[0][0]["frame"] for name, args in events if name == "detected"]


class Tap:
    """A listener of its own on an emitter's channel, reading what is
    published there as it comes."""

    def __init__(self, channel="flask-socketio"):
        self.pubsub = redis.Redis.from_url(REDIS_URL).pubsub()
        self.pubsub.subscribe(channel)
        # Listening once Redis has said so.
        assert self.pubsub.get_message(timeout=5)["type"] == "subscribe"

    def close(self):
        self.pubsub.close()

    def next_event(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self.pubsub.get_message(timeout=0.2)
            if message and message["type"] == "message":
                data = json.loads(message["data"])
                return data["event"], data["data"]
        return None


@pytest.mark.parametrize("task", VIDEO_TASKS)
def test_the_events_of_a_video_wait_for_redis_and_go_out_in_order(ready, events, inputs, outage, task):
    assert ready.call("set", {"detect_delay": 0.05}) == OK
    run = ready.send(task, inputs.video("outage.avi", range(1, 25)))
    events.wait(lambda e: len(frames(e)) >= 3)
    outage.begin()
    time.sleep(2)
    outage.end()
    # The relay hears again once it has subscribed anew: nothing sent meanwhile is lost.
    got = events.wait(lambda e: len(frames(e)) == 24, timeout=60)
    assert frames(got) == list(range(1, 25)) and "error_ocurred" not in names(got)
    if task == "detect_video_task":
        assert run.get(timeout=30) is None
        assert events.wait(lambda e: "video_ended" in names(e))[len(got) :] == [("video_ended", ())]
    else:
        assert not run.ready()


def test_a_result_stored_while_redis_is_away_is_stored_once_it_is_back(ready, inputs, outage):
    image = inputs.image("outage.png", 4)
    assert ready.call("set", {"detect_delay": 1}) == OK
    run = ready.send("detect", image)
    deadline = time.monotonic() + 20
    while ready.journal("detect") != [["detect", 4]]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    outage.begin()
    # The detection ends and its result is stored meanwhile.
    time.sleep(2.5)
    outage.end()
    assert run.get(timeout=30) == [{"class": "frame", "frame": 4, "xmin": 0, "ymin": 0, "xmax": 32, "ymax": 24}]


@pytest.mark.parametrize("task", VIDEO_TASKS)
def test_events_given_up_fail_the_task_after_an_error_event(start_ready, events, inputs, outage, task):
    worker = start_ready(env={"TEST_EVENT_PATIENCE": "3"})
    assert worker.call("set", {"detect_delay": 0.05}) == OK
    run = worker.send(task, inputs.video("given-up.avi", range(1, 25)))
    events.wait(lambda e: len(frames(e)) >= 3)
    outage.begin()
    worker.wait_log("was not sent", timeout=30)
    before = events.events()
    outage.end()
    tap = Tap()
    # All the worker sends once Redis is back is the loss; no frame comes
    # after it, nor the end of the video.
    event, (message,) = tap.next_event()
    assert event == "error_ocurred" and message.startswith("the event 'detected' was not sent: Redis could not")
    with pytest.raises(EventsLost, match="^the event 'detected' was not sent"):
        run.get(timeout=30)
    assert tap.next_event(timeout=1) is None
    assert frames(before) == list(range(1, len(frames(before)) + 1)) and "video_ended" not in names(before)


@pytest.fixture
def emitter(redis_server):
    """An emitter on an event queue of a channel of its own (the relay does
    not listen there), whose events wait 1.5 s."""
    from flask_socketio import SocketIO

    queue = EventQueue(REDIS_URL, channel="vantu-tests-queue")
    queue.patience = 1.5
    return SocketIO(message_queue=REDIS_URL, client_manager=queue)


def timed(call):
    started = time.monotonic()
    call()
    return time.monotonic() - started


def test_an_event_waits_for_the_listener_it_had(emitter):
    tap = Tap("vantu-tests-queue")
    emitter.emit("first")
    assert tap.next_event()[0] == "first"
    tap.close()
    # The listener subscribes again (as after an outage) while the event waits.
    later = []
    threading.Timer(0.5, lambda: later.append(Tap("vantu-tests-queue"))).start()
    assert timed(lambda: emitter.emit("second")) >= 0.5
    assert later[0].next_event()[0] == "second"


def test_a_listener_that_does_not_come_back_is_given_up_once(emitter):
    tap = Tap("vantu-tests-queue")
    emitter.emit("first")
    assert tap.next_event()[0] == "first"
    tap.close()
    started = time.monotonic()
    with pytest.raises(EventsLost, match="^the event 'second' was not sent: no listener came back"):
        emitter.emit("second")
    assert time.monotonic() - started >= 1.5
    # Taken for gone: the next events hold nothing up, and reach a new listener.
    assert timed(lambda: emitter.emit("third")) < 1
    tap = Tap("vantu-tests-queue")
    emitter.emit("fourth")
    assert tap.next_event()[0] == "fourth"
