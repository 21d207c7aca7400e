"""Every wait of the client lets Ctrl-C through, and the link it waited on
is closed behind it."""

import os
import signal
import subprocess
import sys
import threading

import pytest

from vantu.computer_vision.pose_estimation.utils import Video


async def silent(peer, sid, payload):
    pass


async def loaded(peer, sid, payload):
    await peer.emit("video_loaded", sid)


WAITS = {
    "before video_loaded": ("start_video_detection", silent, lambda c, v: c.detect(v)),
    "for a frame": ("start_video_detection", loaded, lambda c, v: next(c.detect(v))),
    "for a metric": ("train", silent, lambda c, v: next(c.train("ds", "exp"))),
}


@pytest.mark.parametrize("wait", sorted(WAITS))
def test_ctrl_c_ends_the_wait_and_closes_the_link(peer, client, make_video, wait):
    event, script, call = WAITS[wait]
    peer.scripts[event] = script
    video = Video(make_video(frames=2))
    timer = threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(client, video)
    finally:
        timer.cancel()
    peer.wait_for(lambda: peer.connected and peer.disconnected == peer.connected)


EXIT_WITH_OPEN_SEQUENCES = """
import os
from vantu.computer_vision.pose_estimation.algorithm import ObjectDetectionAlgorithm
from vantu.computer_vision.pose_estimation.utils import Video

client = ObjectDetectionAlgorithm("cv", "pose", "posenet", os.environ["PEER"], False, "c-1")
frames = client.detect(Video(os.environ["VIDEO"]))
metrics = client.train("ds", "exp")
print("open", flush=True)
"""


def test_a_program_that_ends_with_open_sequences_exits(peer, make_video):
    peer.scripts["start_video_detection"] = loaded
    peer.scripts["train"] = silent
    env = dict(os.environ, PEER=peer.url, VIDEO=make_video(frames=2))
    done = subprocess.run(
        [sys.executable, "-c", EXIT_WITH_OPEN_SEQUENCES], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "open"
    peer.wait_for(lambda: len(peer.disconnected) == len(peer.connected) == 2)
