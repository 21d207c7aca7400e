import pytest

# numpy comes with the extras, not with the core (the Python 3.10 leg).
np = pytest.importorskip("numpy")

from vantu.computer_vision.object_detection.utils import crop  # noqa: E402

IMAGE = np.arange(10 * 8 * 3).reshape(10, 8, 3)


@pytest.mark.parametrize(
    "box, rows, cols",
    [
        ({"xmin": 2, "ymin": 1, "xmax": 5, "ymax": 4}, (1, 4), (2, 5)),
        ({"xmin": -3, "ymin": -1, "xmax": 3.6, "ymax": 2}, (0, 2), (0, 4)),  # clipped, rounded
        ({"xmin": 6, "ymin": 8, "xmax": 99, "ymax": 99}, (8, 10), (6, 8)),
        ({"xmin": 20, "ymin": 1, "xmax": 30, "ymax": 3}, (1, 3), (8, 8)),  # outside: empty
        ({"xmin": 5, "ymin": 5, "xmax": 2, "ymax": 2}, (5, 5), (5, 5)),  # inverted: empty
    ],
)
def test_crop_takes_the_box_clipped_to_the_image(box, rows, cols):
    part = crop(IMAGE, dict(box, **{"class": "cat"}))
    assert np.array_equal(part, IMAGE[rows[0] : rows[1], cols[0] : cols[1]])


def test_crop_without_a_box_field_raises_key_error():
    with pytest.raises(KeyError, match="ymax"):
        crop(IMAGE, {"class": "cat", "xmin": 0, "ymin": 0, "xmax": 1})
