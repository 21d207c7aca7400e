"""Line ordering of word boxes: the OCR module's segment_lines against the
same ordering written plainly with numpy, as ratios from one run.

    python bench/segment_lines.py

Needs the ocr extra. The boxes are pages of text lines of ten words each, with
a little vertical jitter. A ratio below 1.0 means segment_lines took less time
than the plain version.
"""

import time

import numpy as np

from vantu.computer_vision import ocr

SIZES = (10, 100, 1000)


def plain_on_same_line(box_one, box_two):
    one_start, one_end = box_one[0][1], box_one[2][1]
    two_start, two_end = box_two[0][1], box_two[2][1]
    return (
        (one_start <= two_start <= one_end)
        or (one_start <= two_end <= one_end)
        or (two_end >= one_end and two_start <= one_start)
    )


def plain_segment_lines(box_group):
    box_group = box_group[np.argsort(box_group[:, 0, 1], kind="stable")]
    n = box_group.shape[0]
    if n < 2:
        return box_group
    result = np.zeros(box_group.shape)
    i = 0
    while i < n:
        line = []
        for j in range(i + 1, n):
            if plain_on_same_line(box_group[i], box_group[j]):
                if i not in line:
                    line.append(i)
                line.append(j)
        if not line:
            line = [i]
        members = box_group[np.array(line)]
        result[i : line[-1] + 1] = members[np.argsort(members[:, 0, 0], kind="stable")]
        i = line[-1] + 1
    return result


def page(count, seed=0):
    rng = np.random.default_rng(seed)
    boxes = []
    for k in range(count):
        line, word = divmod(k, 10)
        x, y = 20 + 90 * word, 40 * line + rng.uniform(-3, 3)
        boxes.append([[x, y], [x + 80, y], [x + 80, y + 30], [x, y + 30]])
    boxes = np.array(boxes, dtype=np.float32)
    return boxes[rng.permutation(count)]


def timed(fn, boxes, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        fn(boxes)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    print("%6s  %14s  %14s  %6s" % ("boxes", "segment_lines", "plain numpy", "ratio"))
    for count in SIZES:
        boxes = page(count)
        assert np.array_equal(ocr.segment_lines(boxes), plain_segment_lines(boxes))
        repeat = max(3, 3000 // count)
        ours = timed(ocr.segment_lines, boxes, repeat)
        plain = timed(plain_segment_lines, boxes, repeat)
        print("%6d  %11.1f µs  %11.1f µs  %6.3f" % (count, ours * 1e6, plain * 1e6, ours / plain))


if __name__ == "__main__":
    main()
