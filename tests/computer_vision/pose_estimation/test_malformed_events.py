"""Events that carry more or fewer arguments than they should still end each
call: as the well-formed event would, or with the mode's error."""

import pytest
from peers.videos import box_of

from vantu.computer_vision.object_detection.exceptions import DetectionError
from vantu.computer_vision.pose_estimation.utils import Video
from vantu.exceptions import TrainingError


def script_of(events):
    """Emit ``events``, (name, arguments) pairs: None sends no argument, a
    tuple several, anything else one."""

    async def script(peer, sid, payload):
        for name, arguments in events:
            await peer.emit(name, sid, arguments)

    return script


MODES = {
    "detect_video": lambda client, video, output: client.detect(video, output=output),
    "start_video_detection": lambda client, video, output: client.detect(video),
    "train": lambda client, video, output: client.train("ds", "exp"),
}

LOADED = ("video_loaded", None)
FRAME = ("detected", {"frame": 0})
EPOCH = ("new_metrics", {"epoch": 0})

CASES = {
    # events the peer answers the request with, what the caller is handed, the error that ends it
    "rendered, video_ended with a surplus argument": (
        "detect_video",
        [("detected", [box_of(0)]), ("video_ended", "surplus")],
        [],
        None,
    ),
    "rendered, error_ocurred without its message": (
        "detect_video",
        [("error_ocurred", None)],
        [],
        "posenet reported an error while detecting {path}",
    ),
    "rendered, error_ocurred with a surplus argument": ("detect_video", [("error_ocurred", ("boom", 2))], [], "boom"),
    "streamed, video_loaded with a payload": (
        "start_video_detection",
        [("video_loaded", {"video": "x"}), FRAME],
        [{"frame": 0}],
        None,
    ),
    "streamed, detected with a surplus argument": (
        "start_video_detection",
        [LOADED, ("detected", ({"frame": 0}, "surplus"))],
        [{"frame": 0}],
        None,
    ),
    "streamed, error_ocurred without its message": (
        "start_video_detection",
        [("error_ocurred", None)],
        [],
        "posenet reported an error while detecting {path}",
    ),
    "streamed, error_ocurred with a surplus argument": (
        "start_video_detection",
        [LOADED, ("error_ocurred", ("boom", 2))],
        [],
        "boom",
    ),
    "training, finished_training with a payload": (
        "train",
        [("new_metrics", ({"epoch": 0}, "surplus")), ("finished_training", {"epochs": 1})],
        [{"epoch": 0}],
        None,
    ),
    "training, error_ocurred without its message": (
        "train",
        [EPOCH, ("error_ocurred", None)],
        [{"epoch": 0}],
        "posenet reported an error during training",
    ),
    "training, error_ocurred with a surplus argument": (
        "train",
        [EPOCH, ("error_ocurred", ("boom", 2))],
        [{"epoch": 0}],
        "boom",
    ),
}


@pytest.mark.parametrize("request_event, events, handed, failure", list(CASES.values()), ids=list(CASES))
def test_a_malformed_event_still_ends_the_call(
    peer, client, make_video, tmp_path, request_event, events, handed, failure
):
    peer.scripts[request_event] = script_of(events)
    video = Video(make_video(frames=1))
    error = TrainingError if request_event == "train" else DetectionError
    got, raised = [], None
    try:
        result = MODES[request_event](client, video, str(tmp_path / "out.avi"))
        for element in result or ():
            got.append(element if request_event == "train" else element[1])
    except error as e:
        raised = str(e)
    assert got == handed
    assert raised == (failure and failure.format(path=video.path))
    peer.wait_for(lambda: peer.disconnected == peer.connected)
