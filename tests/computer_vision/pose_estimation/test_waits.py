"""Every wait of the client lets Ctrl-C through, and the link it waited on
is closed behind it."""

import signal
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
