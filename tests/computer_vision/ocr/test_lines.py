import random

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("torch")
pytest.importorskip("pytesseract")

from vantu.computer_vision import ocr  # noqa: E402


def box(start_y, end_y, start_x=0):
    """A word box as the text detector gives it: corners clockwise from the
    upper left."""
    width = 10
    return [[start_x, start_y], [start_x + width, start_y], [start_x + width, end_y], [start_x, end_y]]


def group(*boxes, dtype=None):
    return np.array([box(*b) for b in boxes], dtype=dtype).reshape(len(boxes), 4, 2)


def starts(result):
    return [(float(b[0][1]), float(b[0][0])) for b in result]


@pytest.mark.parametrize(
    "one, two, same",
    [
        ((0, 10), (5, 20), True),  # second starts inside the first
        ((5, 20), (0, 10), True),  # second ends inside the first
        ((5, 20), (0, 30), True),  # second spans the first
        ((0, 10), (10, 20), True),  # touching extents
        ((0, 10), (11, 20), False),
        ((11, 20), (0, 10), False),
    ],
)
def test_on_same_line_when_the_vertical_extents_overlap(one, two, same):
    assert ocr.on_same_line(box(*one), box(*two)) is same
    assert ocr.on_same_line(box_two=np.array(box(*two)), box_one=np.array(box(*one))) is same


@pytest.mark.parametrize(
    "boxes, expected",
    [
        # right-hand box first: one line, left to right
        ([(0, 10, 50), (2, 12, 10)], [(2, 10), (0, 50)]),
        # the second joins the first box's line, the third starts its own
        ([(0, 10, 50), (5, 15, 10), (20, 30, 0)], [(5, 10), (0, 50), (20, 0)]),
        # overlap is not chained: the third is compared with the first only
        ([(0, 10, 30), (8, 20, 20), (15, 25, 10)], [(8, 20), (0, 30), (15, 10)]),
        # touching extents share a line
        ([(10, 20, 40), (0, 10, 60)], [(10, 40), (0, 60)]),
        # scrambled vertical order comes out line by line from the top
        ([(40, 50, 5), (0, 10, 9), (20, 30, 1), (41, 49, 0)], [(0, 9), (20, 1), (41, 0), (40, 5)]),
    ],
)
def test_segment_lines_puts_lines_top_down_and_words_left_to_right(boxes, expected):
    boxes_in = group(*boxes, dtype=np.int32)
    before = boxes_in.copy()
    result = ocr.segment_lines(boxes_in)
    assert starts(result) == [(float(y), float(x)) for y, x in expected]
    assert result.dtype == np.float64 and result.shape == boxes_in.shape
    assert np.array_equal(boxes_in, before)


@pytest.mark.parametrize("count", [0, 1])
def test_fewer_than_two_boxes_come_back_in_their_own_type(count):
    boxes_in = group(*[(3, 9, 4)][:count], dtype=np.int16)
    result = ocr.segment_lines(box_group=boxes_in)
    assert result.shape == (count, 4, 2) and result.dtype == np.int16
    assert np.array_equal(result, boxes_in) and result is not boxes_in


def reference(boxes):
    """The ordering written plainly: sort by start y; the first box left
    opens a line that every later box overlapping it vertically joins; each
    line sorted by start x."""
    rest = sorted(boxes, key=lambda b: b[0][1])
    ordered = []
    while rest:
        first = rest[0]
        line = [first] + [b for b in rest[1:] if b[0][1] <= first[2][1]]
        rest = [b for b in rest[1:] if b[0][1] > first[2][1]]
        ordered += sorted(line, key=lambda b: b[0][0])
    return ordered


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("dtype", [np.float32, np.int64, object])
def test_segment_lines_matches_the_plain_ordering_on_generated_boxes(seed, dtype):
    rng = random.Random(seed)
    # Distinct start y and start x values, so that no order is left open.
    ys = rng.sample(range(0, 2000), 60)
    xs = rng.sample(range(0, 2000), 60)
    boxes = [box(y, y + rng.randint(5, 60), x) for y, x in zip(ys, xs, strict=True)]
    result = ocr.segment_lines(np.array(boxes, dtype=dtype))
    assert result.tolist() == [[[float(v) for v in p] for p in b] for b in reference(boxes)]


def rows(boxes):
    return sorted(tuple(np.asarray(b, dtype=float).ravel()) for b in boxes)


def test_a_box_between_the_members_of_a_line_is_still_placed_once():
    # Sorted by start y: a (0..10), b (12..30), c (15 above its end 5): c is
    # on a's line (its end lies in a's extent) while b, between them, is not.
    boxes_in = group((0, 10, 40), (12, 30, 0), (15, 5, 20))
    result = ocr.segment_lines(boxes_in)
    assert starts(result) == [(15.0, 20.0), (0.0, 40.0), (12.0, 0.0)]


@pytest.mark.parametrize("seed", range(20))
def test_boxes_whose_start_lies_below_their_end_are_each_placed_once(seed):
    rng = random.Random(seed)
    boxes = [box(rng.randint(0, 100), rng.randint(0, 100), rng.randint(0, 100)) for _ in range(40)]
    result = ocr.segment_lines(np.array(boxes, dtype=float))
    assert rows(result) == rows(boxes)


def numpy_error(action):
    with pytest.raises(Exception) as raised:
        action()
    return type(raised.value), str(raised.value)


@pytest.mark.parametrize(
    "bad, own",
    [
        # a list of boxes is not an array
        ([box(0, 10), box(5, 15)], lambda b: b[:, 0, 1]),
        # too few dimensions
        (np.zeros((3, 4)), lambda b: b[:, 0, 1]),
        # boxes of two points have no end y
        (np.zeros((3, 2, 2)), lambda b: b[:, 2, 1]),
        # points without a y
        (np.zeros((3, 4, 1)), lambda b: b[:, 0, 1]),
    ],
)
def test_bad_box_groups_fail_with_the_array_librarys_own_error(bad, own):
    kind, text = numpy_error(lambda: own(bad))
    with pytest.raises(kind) as raised:
        ocr.segment_lines(bad)
    assert str(raised.value) == text


def test_incomparable_coordinates_fail_with_the_comparison_error():
    boxes_in = np.array([box(0, 10), box(5, 15)], dtype=object)
    boxes_in[0, 2, 1] = "ten"
    with pytest.raises(TypeError, match="not supported between instances"):
        ocr.segment_lines(boxes_in)
