"""Streamed video detection and its back-pressure, against a real served-
algorithm peer, with real videos."""

import contextlib
import gc
import threading
import time

import pytest
import socketio
from peers.videos import descriptors_on, index_of
from peers.waiting import closed_port

from vantu.computer_vision.object_detection.exceptions import DetectionError
from vantu.computer_vision.pose_estimation.utils import Video


class Recording(Video):
    """A video that records the calls of ``process``."""

    def __init__(self, path):
        super().__init__(path)
        self.processed = []

    def process(self, detections, alpha, draw_detections):
        self.processed.append((detections, alpha, draw_detections))
        return super().process(detections, alpha, draw_detections)


def stream(count=0, then="stay", before=0, loaded=True, message="the model crashed"):
    """A "start_video_detection" script: ``before`` detections, "video_loaded"
    (unless ``loaded`` is false), ``count`` detections numbered on from
    there, then ``then``: "stay" (the link stays open), "drop" (the link is
    cut), "kick" (the server ends the session) or "error"."""

    async def script(peer, sid, payload):
        for i in range(before):
            await peer.emit("detected", sid, {"frame": i})
        if loaded:
            await peer.emit("video_loaded", sid)
        for i in range(before, before + count):
            await peer.emit("detected", sid, {"frame": i})
        await peer.end(sid, then, message)

    return script


@pytest.fixture
def quick_checks(algorithm, monkeypatch):
    monkeypatch.setattr(algorithm.DetectionIterator, "buffer_check_interval", 0.05)


def frames_of(elements):
    return [detections["frame"] for _, detections in elements]


def test_the_call_returns_once_loaded_and_the_sequence_starts_at_the_first_pull(peer, client, log, make_video):
    peer.scripts["start_video_detection"] = stream(count=2, before=2)
    video = Recording(make_video(frames=4))
    sequence = client.detect(video, alpha=0.5, draw_detections=True)
    assert log.texts() == ["posenet started detecting " + video.path]
    assert peer.received("start_video_detection") == [{"video": video.path}]
    iterator = sequence.iterator
    peer.wait_for(lambda: len(iterator.buffer) == 4)
    assert video.processed == [] and iterator.current_frame == 0
    elements = [next(sequence) for _ in range(4)]
    assert frames_of(elements) == [0, 1, 2, 3]  # those before "video_loaded" first
    assert video.processed == [({"frame": i}, 0.5, True) for i in range(4)]
    assert iterator.current_frame == 3  # the last one is counted at the next pull
    assert peer.disconnected == []
    with pytest.raises(StopIteration):
        next(sequence)
    assert iterator.current_frame == 4
    assert log.texts()[-1] == "posenet finished detecting " + video.path
    peer.wait_for(lambda: peer.disconnected == peer.connected)
    iterator.buffer_check_thread.join(2)
    assert not iterator.buffer_check_thread.is_alive() and iterator.buffer_check_thread.daemon
    assert list(sequence) == []


def test_frames_come_out_in_arrival_order_even_when_handlers_yield(peer, client, algorithm, make_video, monkeypatch):
    add = algorithm.DetectionIterator.add_to_buffer

    def slow_add(self, detection):
        if detection["frame"] % 3 == 0:
            time.sleep(0.0005)  # lets other threads run
        add(self, detection)

    monkeypatch.setattr(algorithm.DetectionIterator, "add_to_buffer", slow_add)
    peer.scripts["start_video_detection"] = stream(count=300)
    assert frames_of(client.detect(Video(make_video(frames=300)))) == list(range(300))


@pytest.mark.parametrize("then", ["drop", "kick"])
def test_a_link_closed_after_the_last_frame_ends_the_sequence(peer, client, make_video, then):
    peer.scripts["start_video_detection"] = stream(count=3, then=then)
    assert frames_of(client.detect(Video(make_video(frames=3)))) == [0, 1, 2]


def test_calls_at_once_whose_links_are_cut_after_the_last_frame_all_end_with_their_frames(peer, client, make_video):
    # Each caller closes its link at the pull after the last frame while the
    # server cuts it: the link's writer must end with the link, not at the
    # library's send time-out (half a minute with the peer's ping settings).
    calls, frames = 30, 5
    peer.scripts["start_video_detection"] = stream(count=frames, then="drop")
    path = make_video(frames=frames)
    ended = []

    def call():
        sequence = client.detect(Video(path))
        ended.append((frames_of(sequence), sequence.iterator.sio.eio))

    callers = [threading.Thread(target=call) for _ in range(calls)]
    for caller in callers:
        caller.start()
    peer.wait_for(lambda: not [caller for caller in callers if caller.is_alive()])
    assert [got for got, _ in ended] == [list(range(frames))] * calls
    links = [eio for _, eio in ended]
    peer.wait_for(lambda: all(eio.write_loop_task is None and not eio.read_loop_task.is_alive() for eio in links))


@pytest.mark.parametrize(
    "then, message, logged",
    [
        ("drop", "the connection to posenet was lost while detecting {path}", 1),
        ("kick", "the connection to posenet was lost while detecting {path}", 1),
        ("error", "the model crashed", 1),
    ],
)
def test_a_link_ending_early_hands_out_what_came_then_raises(peer, client, log, make_video, then, message, logged):
    peer.scripts["start_video_detection"] = stream(count=2, then=then)
    video = Video(make_video(frames=6))
    sequence = client.detect(video)
    message = message.format(path=video.path)
    assert frames_of([next(sequence), next(sequence)]) == [0, 1]
    with pytest.raises(DetectionError, match="^%s$" % message):
        next(sequence)
    assert log.texts("error") == [message] * logged
    assert list(sequence) == []
    sequence.iterator.buffer_check_thread.join(2)
    assert not sequence.iterator.buffer_check_thread.is_alive()
    peer.wait_for(lambda: peer.disconnected == peer.connected)
    assert len(peer.connected) == len(peer.received("start_video_detection")) == 1  # never reopened


@pytest.mark.parametrize(
    "script, message",
    [
        (stream(loaded=False, then="error"), "the model crashed"),
        (stream(loaded=False, then="drop"), "the connection to posenet was lost while detecting {path}"),
        (stream(loaded=False, then="kick"), "the connection to posenet was lost while detecting {path}"),
    ],
)
def test_an_end_before_video_loaded_raises_from_detect(peer, client, log, make_video, script, message):
    peer.scripts["start_video_detection"] = script
    video = Video(make_video(frames=2))
    message = message.format(path=video.path)
    with pytest.raises(DetectionError, match="^%s$" % message):
        client.detect(video)
    assert log.texts("error") == [message]
    peer.wait_for(lambda: peer.disconnected == peer.connected)


def test_a_failing_video_loaded_handler_raises_from_detect(peer, client, algorithm, make_video, monkeypatch):
    def broken(self):
        raise OSError("no threads left")

    monkeypatch.setattr(algorithm.DetectionIterator, "start", broken)
    peer.scripts["start_video_detection"] = stream(count=1)
    with pytest.raises(DetectionError, match="^no threads left$") as caught:
        client.detect(Video(make_video(frames=2)))
    assert isinstance(caught.value.__cause__, OSError)
    peer.wait_for(lambda: peer.disconnected == peer.connected)


def test_back_pressure_pauses_above_the_limit_and_resumes_at_it(peer, client, make_video, quick_checks):
    peer.scripts["start_video_detection"] = stream(count=4)
    sequence = client.detect(Video(make_video(frames=8)), max_buffer_size=3)
    peer.wait_for(lambda: len(sequence.iterator.buffer) == 4 and pauses_in_a_row(peer) >= 2)
    next(sequence)  # three wait now: not above the limit
    peer.wait_for(lambda: resumes_in_a_row(peer) >= 2)
    sequence.close()
    assert peer.received("pause_video_detection") == [None] * len(peer.received("pause_video_detection"))


def pauses_in_a_row(peer):
    return in_a_row(peer, "pause_video_detection")


def resumes_in_a_row(peer):
    return in_a_row(peer, "resume_video_detection")


def in_a_row(peer, name):
    events = [e for _, e, _ in peer.events if e in ("pause_video_detection", "resume_video_detection")]
    count = 0
    for event in reversed(events):
        if event != name:
            break
        count += 1
    return count


def test_an_empty_buffer_resumes_at_once(peer, client, algorithm, make_video, monkeypatch):
    monkeypatch.setattr(algorithm.DetectionIterator, "buffer_check_interval", 30)
    peer.scripts["start_video_detection"] = stream()
    sequence = client.detect(Video(make_video(frames=2)))
    peer.wait_for(lambda: peer.received("resume_video_detection"))
    assert peer.received("pause_video_detection") == []
    sequence.close()
    sequence.iterator.buffer_check_thread.join(2)  # its pause ends with the sequence
    assert not sequence.iterator.buffer_check_thread.is_alive()


def test_a_dropped_sequence_stops_the_back_pressure_and_closes_the_link(peer, client, make_video, quick_checks):
    peer.scripts["start_video_detection"] = stream(count=5)
    sequence = client.detect(Video(make_video(frames=5)))
    next(sequence)
    thread = sequence.iterator.buffer_check_thread
    del sequence
    gc.collect()
    thread.join(2)
    assert not thread.is_alive()
    peer.wait_for(lambda: peer.disconnected == peer.connected)


def test_no_frames_end_the_sequence_at_the_first_pull(peer, client, log, make_video):
    class Empty(Video):
        frames_count = property(lambda self: 0)

    peer.scripts["start_video_detection"] = stream(count=2)
    video = Empty(make_video(frames=2))
    sequence = client.detect(video)
    assert list(sequence) == []
    assert log.texts()[-1] == "posenet finished detecting " + video.path
    sequence.iterator.buffer_check_thread.join(2)
    assert peer.received("pause_video_detection") == peer.received("resume_video_detection") == []
    peer.wait_for(lambda: peer.disconnected == peer.connected)


def test_a_failing_process_ends_the_sequence_at_that_pull(peer, client, log, make_video):
    class Fussy(Video):
        def process(self, detections, alpha, draw_detections):
            if detections["frame"] == 1:
                raise ValueError("bad frame")
            return super().process(detections, alpha, draw_detections)

    peer.scripts["start_video_detection"] = stream(count=3)
    sequence = client.detect(Fussy(make_video(frames=3)))
    next(sequence)
    with pytest.raises(ValueError, match="bad frame"):
        next(sequence)
    assert list(sequence) == []
    assert not log.texts()[-1].startswith("posenet finished")
    peer.wait_for(lambda: peer.disconnected == peer.connected)


def test_a_path_with_backslashes_is_sent_with_slashes(peer, client, log, make_video):
    peer.scripts["start_video_detection"] = stream(count=1)
    path = make_video(frames=1, name="clip\\one.avi")
    assert frames_of(client.detect(Video(path))) == [0]
    assert peer.received("start_video_detection") == [{"video": path.replace("\\", "/")}]
    assert log.texts()[0] == "posenet started detecting " + path


def test_an_unreachable_server_raises_the_connection_error(client, algorithm, make_video):
    client.base_url = "http://127.0.0.1:%d" % closed_port()
    with pytest.raises(socketio.exceptions.ConnectionError):
        client.detect(Video(make_video(frames=1)))
    assert algorithm.can_detect is False


@pytest.mark.parametrize("first", ["pulled to its end", "closed after a frame", "failed at a frame"])
def test_a_reused_video_is_read_from_its_first_frame_by_each_call(peer, client, make_video, first):
    peer.scripts["start_video_detection"] = stream(count=3, then="error" if first == "failed at a frame" else "stay")
    video = Video(make_video(frames=4 if first == "failed at a frame" else 3))
    sequence = client.detect(video)
    if first == "closed after a frame":
        next(sequence)
        sequence.close()
    else:
        with pytest.raises(DetectionError) if first == "failed at a frame" else contextlib.nullcontext():
            list(sequence)
    assert descriptors_on(video.path) == 0
    peer.scripts["start_video_detection"] = stream(count=video.frames_count)
    elements = list(client.detect(video))
    assert [index_of(frame) for frame, _ in elements] == list(range(video.frames_count))
    assert frames_of(elements) == list(range(video.frames_count))
    assert descriptors_on(video.path) == 0


def test_each_call_waits_for_its_own_video_loaded(peer, client, algorithm, make_video):
    peer.scripts["start_video_detection"] = stream(count=2)
    for _ in range(2):
        assert frames_of(client.detect(Video(make_video(frames=2)))) == [0, 1]
        assert algorithm.can_detect is True
    assert len(peer.received("start_video_detection")) == 2
