"""Whole-video and streamed detection through a real worker, observed as the
Socket.IO events a listening server delivers."""

import pytest

OK = {"status": "ok"}
NOT_PLACED = "you have to send the algorithm to the cpu or gpu before calling detect()."


def names(events):
    return [name for name, _ in events]


def frames(events):
    """The frame numbers of the detected events, in order."""
    return [args[0][0]["frame"] for name, args in events if name == "detected"]


def after_last(events, name):
    """The events after the last one called `name`."""
    last = max(i for i, (n, _) in enumerate(events) if n == name)
    return events[last + 1 :]


def settled(events, timeout=0.6):
    """The events once nothing more has come for a while."""
    seen = events.events()
    while True:
        now = events.wait(lambda e, seen=seen: len(e) > len(seen), timeout=timeout, quiet=True)
        if len(now) == len(seen):
            return now
        seen = now


def slow_frames(worker, seconds=0.1):
    assert worker.call("set", {"detect_delay": seconds}) == OK


# ---------------------------------------------------------------- whole videos


def test_a_whole_video_reports_every_frame_then_its_end(ready, events, inputs):
    video = inputs.video("three.avi", [1, 2, 3])
    assert ready.call("detect_video_task", video) is None
    got = events.wait(lambda e: "video_ended" in names(e))
    assert names(got) == ["detected"] * 3 + ["video_ended"]
    assert frames(got) == [1, 2, 3]
    assert ready.journal("detect") == [["detect", 1], ["detect", 2], ["detect", 3]]
    assert settled(events) == got


def test_a_failed_detection_ends_a_whole_video_quietly(ready, events, inputs):
    video = inputs.video("poisoned.avi", [1, 25, 3])
    assert ready.call("detect_video_task", video) is None
    got = events.wait(lambda e: "video_ended" in names(e))
    assert names(got) == ["detected", "video_ended"] and frames(got) == [1]
    assert ready.journal("detect") == [["detect", 1], ["detect", 25]]


def test_unload_stops_a_whole_video_after_the_frame_in_progress(ready, events, inputs):
    slow_frames(ready, 0.2)
    run = ready.send("detect_video_task", inputs.video("long.avi", range(1, 11)))
    events.wait(lambda e: len(frames(e)) >= 2)
    assert ready.call("unload") == OK
    assert run.get(timeout=20) is None
    got = events.wait(lambda e: "video_ended" in names(e))
    assert names(got)[-1] == "video_ended"
    assert frames(got) == list(range(1, len(frames(got)) + 1)) and len(frames(got)) < 10
    assert len(ready.journal("detect")) == len(frames(got))


@pytest.mark.parametrize("task", ["detect_video_task", "start_video_detection_task"])
def test_a_video_task_reports_why_it_cannot_start(worker, events, inputs, task):
    video = inputs.video("present.avi", [1])
    # Not placed on a device: that is the one report, whether or not the file exists.
    for path in ("a.mp4", video):
        assert worker.call(task, path) is None
        assert events.wait(lambda e: e) == [("error_ocurred", (NOT_PLACED,))]
        events.clear()
    assert worker.call("load_weights", "w", "cpu") == OK
    assert worker.call(task, "a.mp4") is None
    assert events.wait(lambda e: e) == [("error_ocurred", (NOT_PLACED,))]
    events.clear()
    assert worker.call("to_cpu") == OK
    assert worker.call(task, "a.mp4") is None
    assert events.wait(lambda e: e) == [("error_ocurred", ("file /inputs/a.mp4 not found.",))]
    assert settled(events) == [("error_ocurred", ("file /inputs/a.mp4 not found.",))]
    assert worker.journal("detect") == []


def header_only(inputs, name):
    """An .avi whose header is whole but that holds no frame."""
    inputs.video(name, [1, 2])
    data = (inputs.folder / name).read_bytes()
    return inputs.file(name, data[: data.index(b"movi") + 4])


@pytest.mark.parametrize(
    "make",
    [
        lambda inputs: inputs.file("damaged.png", b"garbage" * 20),  # opens as a still image, gives no frame
        lambda inputs: header_only(inputs, "header.avi"),  # opens too
        lambda inputs: inputs.file("notes.avi", b"not a video\n"),
    ],
    ids=["damaged image", "header only", "text"],
)
def test_a_file_that_is_not_a_video_gets_an_error_event(ready, events, inputs, make):
    path = make(inputs)
    message = "file /inputs/" + path + " is not a readable video."
    assert ready.call("detect_video_task", path) is None
    assert events.wait(lambda e: len(e) >= 2) == [("error_ocurred", (message,)), ("video_ended", ())]
    events.clear()

    # A stream that runs goes on: the start is refused, no video is loaded.
    slow_frames(ready)
    ready.send("start_video_detection_task", inputs.video("running.avi", range(1, 9)))
    events.wait(lambda e: len(frames(e)) >= 2)
    assert ready.call("start_video_detection_task", path) is None
    got = events.wait(lambda e: len(frames(e)) == 8)
    assert ("error_ocurred", (message,)) in got
    assert names(got).count("video_loaded") == 1 and frames(got) == list(range(1, 9))


# ---------------------------------------------------------------- streams


def test_a_stream_reports_its_frames_and_then_waits(ready, events, inputs):
    stream = ready.send("start_video_detection_task", inputs.video("stream.avi", [1, 2, 3]))
    got = events.wait(lambda e: len(e) >= 4)
    assert names(got) == ["video_loaded", "detected", "detected", "detected"] and frames(got) == [1, 2, 3]
    # Past the last frame: no video-ended, and the task is still running.
    assert settled(events) == got
    assert not stream.ready()


def test_a_paused_stream_reads_nothing_until_it_is_resumed(ready, events, inputs):
    slow_frames(ready)
    stream = ready.send("start_video_detection_task", inputs.video("paused.avi", range(1, 13)))
    events.wait(lambda e: len(frames(e)) >= 3)
    assert ready.call("pause_video_detection_task") is None
    # At most the frame in progress still comes.
    paused = settled(events)
    read = len(ready.journal("detect"))
    assert read == len(frames(paused)) < 12
    assert settled(events, timeout=1) == paused and len(ready.journal("detect")) == read

    assert ready.call("resume_video_detection_task") is None
    got = events.wait(lambda e: len(frames(e)) == 12)
    # No frame is lost or repeated.
    assert frames(got) == list(range(1, 13)) and names(got).count("video_loaded") == 1
    assert not stream.ready()


def test_a_failed_detection_ends_the_stream_with_its_error(ready, events, inputs):
    stream = ready.send("start_video_detection_task", inputs.video("poisoned-stream.avi", [1, 2, 25, 3]))
    got = events.wait(lambda e: "error_ocurred" in names(e))
    assert names(got) == ["video_loaded", "detected", "detected", "error_ocurred"] and frames(got) == [1, 2]
    assert got[-1] == ("error_ocurred", ("cannot detect frame 25",))
    assert stream.get(timeout=20) is None
    # The stream is over: a resume only changes the flag.
    assert ready.call("resume_video_detection_task") is None
    assert settled(events) == got


def test_a_new_stream_replaces_the_running_one(ready, events, inputs):
    slow_frames(ready)
    first = ready.send("start_video_detection_task", inputs.video("first.avi", range(1, 11)))
    events.wait(lambda e: len(frames(e)) >= 2)
    second = ready.send("start_video_detection_task", inputs.video("second.avi", range(11, 15)))
    # The first stream ends at its next turn; its capture was released.
    assert first.get(timeout=20) is None
    got = events.wait(lambda e: 14 in frames(e))
    assert names(got).count("video_loaded") == 2
    assert frames(after_last(got, "video_loaded")) == [11, 12, 13, 14]
    earlier = frames(got[: got.index(("video_loaded", ()), 1)])
    assert earlier == list(range(1, len(earlier) + 1)) and len(earlier) < 10
    # The earlier stream's end did not pause the newer one.
    assert settled(events) == got and not second.ready()


def test_pause_and_resume_without_a_stream_only_change_the_flag(ready, events, inputs):
    for task in ("pause_video_detection_task", "resume_video_detection_task", "pause_video_detection_task"):
        assert ready.call(task) is None
    assert settled(events) == []
    # A start streams whatever the last pause left.
    ready.send("start_video_detection_task", inputs.video("after-pause.avi", [1, 2]))
    got = events.wait(lambda e: len(e) >= 3)
    assert names(got) == ["video_loaded", "detected", "detected"] and frames(got) == [1, 2]
