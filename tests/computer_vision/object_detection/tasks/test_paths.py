"""No task reads outside the input folder: a path that leaves it, through
".." or a link, is answered as a missing file."""

import os

import pytest


@pytest.fixture(scope="module")
def outside(inputs, tmp_path_factory):
    """A real image and video outside /inputs/, and links to them inside."""
    folder = tmp_path_factory.mktemp("outside")
    image, video = folder / "secret.png", folder / "secret.avi"
    os.symlink(image, inputs.folder / "image-link.png")
    os.symlink(video, inputs.folder / "video-link.avi")
    inputs.write_image(image, 5)
    inputs.write_video(video, [1, 2])
    return {
        "dots": (os.path.relpath(image, "/inputs"), os.path.relpath(video, "/inputs")),
        "dots inside a folder": tuple(inputs.path("../" + os.path.relpath(p, "/inputs")) for p in (image, video)),
        "link": (inputs.path("image-link.png"), inputs.path("video-link.avi")),
    }


@pytest.mark.parametrize("way", ["dots", "dots inside a folder", "link"])
def test_a_path_that_leaves_the_folder_is_not_found(shared_ready, events, outside, way):
    image, video = outside[way]
    assert shared_ready.call("detect", image) == {"error": "file " + image + " not found."}
    message = "file /inputs/" + video + " not found."
    for task in ("detect_video_task", "start_video_detection_task"):
        assert shared_ready.call(task, video) is None
        assert events.wait(lambda e: len(e) >= 1) == [("error_ocurred", (message,))]
        events.clear()


def test_links_and_dots_that_stay_inside_are_followed(shared_ready, events, inputs):
    os.makedirs(inputs.folder / "clips", exist_ok=True)
    inputs.video("clips/real.avi", [4])
    os.symlink(inputs.folder / "clips" / "real.avi", inputs.folder / "inner-link.avi")
    assert shared_ready.call("detect_video_task", inputs.path("clips/../inner-link.avi")) is None
    got = events.wait(lambda e: len(e) >= 2)
    assert [name for name, _ in got] == ["detected", "video_ended"]


@pytest.fixture(scope="module")
def unopenable(inputs):
    """Paths of each kind that no task may open, as (image paths, video path).

    A lone surrogate, as a JSON body can carry it (the video's file exists:
    its name is the byte the surrogate stands for); a NUL, after which the
    path names a real image or video; a FIFO, which blocks whoever opens it
    for reading until a writer comes."""
    video = inputs.folder / "clip-\udc80.avi"
    inputs.write_video(inputs.folder / "clip.avi", [1, 2])
    os.rename(inputs.folder / "clip.avi", os.fsencode(video))
    inputs.image("real.png", 5)
    inputs.video("real.avi", [1, 2])
    for name in ("pipe.png", "pipe.avi"):
        os.mkfifo(inputs.folder / name)
    return {
        "not utf-8": (["\udc80", inputs.path("\udc80.png")], inputs.path(video.name)),
        "nul": (["cam/a\x00b.png", inputs.path("real.png") + "\x00.png"], inputs.path("real.avi") + "\x00.avi"),
        "fifo": ([inputs.path("pipe.png")], inputs.path("pipe.avi")),
    }


@pytest.mark.parametrize("kind", ["not utf-8", "nul", "fifo"])
def test_a_path_no_task_may_open_is_not_found_and_the_worker_lives_on(shared_ready, events, unopenable, kind):
    images, video = unopenable[kind]
    detected = len(shared_ready.journal("detect"))
    # As many at once as the pool has threads: none of them may hold one.
    sent = [(image, shared_ready.send("detect", image)) for image in images for _ in range(8)]
    for image, result in sent:
        assert result.get(timeout=10) == {"error": "file " + image + " not found."}
    for task in ("detect_video_task", "start_video_detection_task"):
        assert shared_ready.call(task, video, timeout=10) is None
        assert events.wait(lambda e: len(e) >= 1) == [("error_ocurred", ("file /inputs/" + video + " not found.",))]
        events.clear()
    assert shared_ready.call("alive", timeout=10) == {"status": "alive"}
    assert len(shared_ready.journal("detect")) == detected
