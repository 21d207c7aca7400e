"""The task worker's event reporter on a real emitter, observed through a
Socket.IO server listening on the same Redis."""

import pytest

pytest.importorskip("flask_socketio")
pytest.importorskip("socketio")

from vantu.computer_vision.object_detection.utils import ObjectDetectionWebsocketLogger  # noqa: E402


def test_each_report_is_one_event_in_call_order(events):
    from flask_socketio import SocketIO

    reporter = ObjectDetectionWebsocketLogger(SocketIO(message_queue="redis://127.0.0.1:6379/0"))
    reporter.video_loaded()
    reporter.detected([{"class": "cat", "xmin": 1}])
    reporter.detected(({"class": "a"}, {"class": "b"}))  # a tuple stays one argument
    reporter.detected([])
    reporter.error("file /inputs/x not found.")
    reporter.video_ended()
    reporter.finished_training()
    assert events.wait(lambda e: len(e) >= 7) == [
        ("video_loaded", ()),
        ("detected", ([{"class": "cat", "xmin": 1}],)),
        ("detected", ([{"class": "a"}, {"class": "b"}],)),
        ("detected", ([],)),
        ("error_ocurred", ("file /inputs/x not found.",)),
        ("video_ended", ()),
        ("finished_training", ()),
    ]
