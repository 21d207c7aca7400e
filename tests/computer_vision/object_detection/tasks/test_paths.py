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
def unencodable(inputs):
    """Paths with a lone surrogate, as a JSON body can carry them; the
    video's file exists (its name is the byte that the surrogate stands for)."""
    video = inputs.folder / "clip-\udc80.avi"
    inputs.write_video(inputs.folder / "clip.avi", [1, 2])
    os.rename(inputs.folder / "clip.avi", os.fsencode(video))
    return {"image": "\udc80", "image in a folder": inputs.path("\udc80.png"), "video": inputs.path(video.name)}


def test_a_path_that_is_not_utf8_is_not_found_and_the_worker_lives_on(shared_ready, events, unencodable):
    for name in ("image", "image in a folder"):
        image = unencodable[name]
        assert shared_ready.call("detect", image) == {"error": "file " + image + " not found."}
    video = unencodable["video"]
    for task in ("detect_video_task", "start_video_detection_task"):
        assert shared_ready.call(task, video) is None
        assert events.wait(lambda e: len(e) >= 1) == [("error_ocurred", ("file /inputs/" + video + " not found.",))]
        events.clear()
    assert shared_ready.call("alive") == {"status": "alive"}
