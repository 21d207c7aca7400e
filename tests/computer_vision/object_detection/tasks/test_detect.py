"""Image detection and the input folder, through one ready worker."""

import os

import pytest


def frame(n, width=32, height=24):
    return [{"class": "frame", "frame": n, "xmin": 0, "ymin": 0, "xmax": width, "ymax": height}]


@pytest.fixture(scope="module")
def files(inputs):
    os.makedirs(inputs.folder / "sub", exist_ok=True)
    inputs.image("sub/seven.png", 7)
    inputs.image("blank.png", 0)
    inputs.image("poisoned.png", 25)
    inputs.file("notes.png", b"not an image\n")
    return inputs


@pytest.mark.parametrize(
    "name, answer",
    [
        ("sub/seven.png", frame(7)),
        ("sub/../sub/seven.png", frame(7)),
        ("blank.png", []),  # nothing found
        ("missing.png", None),
        ("notes.png", None),  # not readable as an image: the same answer as a missing file
        ("sub", None),  # a folder
        ("poisoned.png", {"error": "cannot detect frame 25"}),
    ],
)
def test_detect_answers_the_detections_or_its_error(shared_ready, files, name, answer):
    path = files.path(name)
    expected = answer if answer is not None else {"error": "file " + path + " not found."}
    assert shared_ready.call("detect", path) == expected


def test_detect_joins_the_path_to_the_folder_as_text(shared_ready, files):
    # "/inputs/" + "/x" has two slashes and still names a file in the folder.
    assert shared_ready.call("detect", "/" + files.path("sub/seven.png")) == frame(7)
    # The folder itself: nothing between "file" and "not".
    assert shared_ready.call("detect", "") == {"error": "file  not found."}


def test_detect_of_a_path_that_is_not_text_fails(shared_ready):
    with pytest.raises(TypeError, match="can only concatenate str"):
        shared_ready.call("detect", 5)
