"""Video detection rendered into an .avi file, against a real served-algorithm
peer, with real videos, and a real Ctrl-C."""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading

import pytest
import socketio
from peers.videos import box_of, boxes_drawn, read_frames
from peers.waiting import closed_port

from vantu.computer_vision.object_detection.exceptions import DetectionError
from vantu.computer_vision.pose_estimation.utils import Video


def frames_then(then, count=None, message="the model crashed"):
    """A "detect_video" script: one "detected" per frame of the video (or
    ``count``), each with that frame's box, then ``then``: "end", "error",
    "drop" (the link is cut), "kick" (the server ends the session) or
    "stall"."""

    async def script(peer, sid, payload):
        frames = len(read_frames(payload["video"])) if count is None else count
        for i in range(frames):
            await peer.emit("detected", sid, [box_of(i)])
        if then == "end":
            await peer.emit("video_ended", sid)
        else:
            await peer.end(sid, then, message)
        script.sent = frames

    script.sent = None
    return script


@pytest.fixture
def sigint_handler():
    """The process's SIGINT handler before the test. A first Socket.IO
    client hooks SIGINT once per process: made here, so that what the test
    compares with is what the call found."""
    socketio.Client()
    return signal.getsignal(signal.SIGINT)


def test_the_rendered_file_holds_each_frames_detections(
    peer, client, log, algorithm, make_video, tmp_path, sigint_handler
):
    peer.scripts["detect_video"] = frames_then("end")
    path, output = make_video(frames=9), str(tmp_path / "out.avi")
    assert client.detect(Video(path), output=output) is None
    assert peer.received("detect_video") == [{"video": path}]
    assert [boxes_drawn(f) for f in read_frames(output)] == [[i] for i in range(9)]
    assert log.lines == [
        ("info", "posenet started detecting %s and saving it to %s" % (path, output)),
        ("info", "posenet finished detecting %s" % path),
    ]
    assert peer.disconnected == peer.connected and len(peer.connected) == 1
    assert algorithm.finished is True
    assert signal.getsignal(signal.SIGINT) is sigint_handler


def test_two_renders_one_after_the_other_each_wait_for_their_own_end(peer, client, make_video, tmp_path):
    peer.scripts["detect_video"] = frames_then("end")
    for name in ("one.avi", "two.avi"):
        client.detect(Video(make_video(frames=3)), output=str(tmp_path / name))
        assert len(read_frames(tmp_path / name)) == 3
    assert len(peer.disconnected) == 2


def test_a_path_with_backslashes_is_sent_with_slashes(peer, client, log, make_video, tmp_path):
    peer.scripts["detect_video"] = frames_then("end", count=0)
    path = make_video(frames=2, name="clip\\one.avi")
    client.detect(Video(path), output=str(tmp_path / "out.avi"))
    assert peer.received("detect_video") == [{"video": path.replace("\\", "/")}]
    assert log.texts()[-1] == "posenet finished detecting " + path


def test_an_error_of_the_served_algorithm_reaches_the_caller(peer, client, log, make_video, tmp_path, sigint_handler):
    peer.scripts["detect_video"] = frames_then("error", count=2)
    path, output = make_video(frames=6), str(tmp_path / "out.avi")
    with pytest.raises(DetectionError, match="^the model crashed$"):
        client.detect(Video(path), output=output)
    assert log.lines[1:] == [("error", "the model crashed")]
    # Closed with the frames that came: a complete file.
    assert [boxes_drawn(f) for f in read_frames(output)] == [[0], [1]]
    assert peer.disconnected == peer.connected
    assert signal.getsignal(signal.SIGINT) is sigint_handler


@pytest.mark.parametrize("then, count", [("drop", 3), ("kick", 3), ("drop", 0), ("kick", 0)])
def test_a_lost_link_reaches_the_caller(peer, client, log, make_video, tmp_path, sigint_handler, then, count):
    peer.scripts["detect_video"] = frames_then(then, count=count)
    path, output = make_video(frames=6), str(tmp_path / "out.avi")
    message = "the connection to posenet was lost while detecting " + path
    with pytest.raises(DetectionError, match="^%s$" % message):
        client.detect(Video(path), output=output)
    assert log.lines[-1] == ("error", message)
    frames = read_frames(output)  # aborted: the frames drawn so far, in a readable file
    assert [boxes_drawn(f) for f in frames] == [[i] for i in range(len(frames))]
    assert signal.getsignal(signal.SIGINT) is sigint_handler


def test_a_failing_handler_ends_the_wait_with_its_error(peer, client, log, make_video, tmp_path, sigint_handler):
    peer.scripts["detect_video"] = frames_then("stall")
    output = str(tmp_path / "missing" / "out.avi")
    with pytest.raises(DetectionError, match="^couldn't write the video") as caught:
        client.detect(Video(make_video(frames=2)), output=output)
    assert isinstance(caught.value.__cause__, ValueError)
    assert log.lines[-1] == ("error", "couldn't write the video " + output)
    peer.wait_for(lambda: peer.disconnected == peer.connected)
    assert signal.getsignal(signal.SIGINT) is sigint_handler


def test_an_unreachable_server_raises_the_connection_error(client, log, make_video, tmp_path, sigint_handler):
    client.base_url = "http://127.0.0.1:%d" % closed_port()
    with pytest.raises(socketio.exceptions.ConnectionError):
        client.detect(Video(make_video(frames=1)), output=str(tmp_path / "out.avi"))
    assert signal.getsignal(signal.SIGINT) is sigint_handler
    assert log.lines == []


def test_a_video_renders_from_another_thread_and_leaves_ctrl_c_alone(
    peer, client, algorithm, make_video, tmp_path, sigint_handler
):
    peer.scripts["detect_video"] = frames_then("end")
    path, output = make_video(frames=3), str(tmp_path / "out.avi")
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(client.detect(Video(path), output=output)))
    thread.start()
    thread.join(30)
    assert outcome == [None]
    assert [boxes_drawn(f) for f in read_frames(output)] == [[0], [1], [2]]
    assert algorithm.finished is True
    assert signal.getsignal(signal.SIGINT) is sigint_handler


CHILD = """
import os, signal, sys, time
import socketio
from vantu.computer_vision.pose_estimation.algorithm import ObjectDetectionAlgorithm
from vantu.computer_vision.pose_estimation.utils import Video

socketio.Client()  # the library's own SIGINT hook, made before the handler is set
own = sys.argv[1] == "own"
received = []
if own:
    signal.signal(signal.SIGINT, lambda sig, frame: received.append(sig))
before = signal.getsignal(signal.SIGINT)
client = ObjectDetectionAlgorithm("cv", "pose", "posenet", os.environ["PEER"], False, "c-1")
result = client.detect(Video(os.environ["VIDEO"]), output=os.environ["OUTPUT"])
print("returned", result, signal.getsignal(signal.SIGINT) is before, flush=True)
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.5)
    print("second interrupt reached", received, flush=True)
except KeyboardInterrupt:
    print("second interrupt raised", flush=True)
"""


@pytest.mark.parametrize(
    "handler, after", [("own", "second interrupt reached [2]"), ("default", "second interrupt raised")]
)
def test_ctrl_c_aborts_the_rendering_and_is_the_callers_again(peer, make_video, tmp_path, handler, after):
    started = threading.Event()

    async def stall(peer, sid, payload):
        for i in range(2):
            await peer.emit("detected", sid, [box_of(i)])
        started.set()

    peer.scripts["detect_video"] = stall
    path, output = make_video(frames=6), str(tmp_path / "out.avi")
    env = dict(os.environ, PEER=peer.url, VIDEO=path, OUTPUT=output)
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD), handler], env=env, stdout=subprocess.PIPE, text=True
    )
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.rstrip("\n")) for line in child.stdout], daemon=True).start()
    try:
        assert lines.get(timeout=30) == "configuring default version of posenet..."
        assert lines.get(timeout=30) == "posenet started detecting %s and saving it to %s" % (path, output)
        assert started.wait(30)
        child.send_signal(signal.SIGINT)
        assert lines.get(timeout=30) == "posenet finished detecting " + path
        assert lines.get(timeout=30) == "returned None True"
        assert lines.get(timeout=30) == after
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
    peer.wait_for(lambda: peer.disconnected == peer.connected)
    frames = read_frames(output)
    assert [boxes_drawn(f) for f in frames] == [[i] for i in range(len(frames))] and len(frames) <= 2
