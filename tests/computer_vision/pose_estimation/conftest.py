"""Fixtures of the pose-estimation client's tests: a served-algorithm peer on
loopback, a client built against it, the client's log lines and small .avi
videos written with OpenCV."""

import pytest

pytest.importorskip("socketio")
pytest.importorskip("aiohttp")
pytest.importorskip("cv2")

from peers.served_algorithm import ServedAlgorithmPeer  # noqa: E402
from peers.videos import write_video  # noqa: E402


@pytest.fixture
def make_video(tmp_path):
    """make_video(frames=5, name="in.avi") writes a video and returns its path."""

    def make(frames=5, name="in.avi"):
        return write_video(tmp_path / name, frames)

    return make


@pytest.fixture
def peer():
    with ServedAlgorithmPeer() as served:
        yield served


class Log:
    """The client's log lines as (kind, text) pairs, kind "info" or "error";
    an info line's ``start`` is kept in ``starts``."""

    def __init__(self):
        self.lines = []
        self.starts = []

    def texts(self, kind=None):
        return [text for k, text in self.lines if kind is None or k == kind]


@pytest.fixture
def log(monkeypatch):
    from vantu.__internal.utils import log as log_module

    record = Log()

    def info(message, start=""):
        record.lines.append(("info", str(message)))
        record.starts.append(start)

    def error(message):
        record.lines.append(("error", str(message)))

    monkeypatch.setattr(log_module, "info", info)
    monkeypatch.setattr(log_module, "error", error)
    return record


@pytest.fixture
def algorithm():
    from vantu.computer_vision.pose_estimation import algorithm as module

    return module


@pytest.fixture
def client(peer, algorithm, log):
    """A client of the peer, built with CUDA available; its construction's
    request and log line are cleared."""
    built = algorithm.ObjectDetectionAlgorithm("computer_vision", "pose_estimation", "posenet", peer.url, True, "c-1")
    peer.requests.clear()
    log.lines.clear()
    return built
