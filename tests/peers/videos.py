"""Small .avi videos for the media tests, written and read with OpenCV.

Frame i of a test video is one grey level (``frame_picture(i)``); the
detections a test peer reports for it hold ``box_of(i)``, a box of its own
place (boxes of different frames do not overlap), so ``boxes_drawn`` tells
which frame's detections were drawn onto a frame.
"""

import os

import cv2
import numpy as np

WIDTH, HEIGHT = 128, 48
MOST_FRAMES = 9


def frame_picture(index):
    return np.full((HEIGHT, WIDTH, 3), (20 + 25 * index) % 250, np.uint8)


def index_of(frame):
    """The i whose ``frame_picture(i)`` ``frame`` is (within the codec's loss)."""
    return round((float(frame.mean()) - 20) / 25)


def box_of(index):
    return {"class": "person", "xmin": 2 + 14 * index, "ymin": 10, "xmax": 12 + 14 * index, "ymax": 30}


def write_video(path, frames):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 10, (WIDTH, HEIGHT))
    for i in range(frames):
        writer.write(frame_picture(i))
    writer.release()
    return str(path)


def read_frames(path):
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    capture.release()
    return frames


def boxes_drawn(frame):
    """The indices i whose ``box_of(i)`` is drawn onto ``frame``: the box
    colour (orange, over grey) tints the middle of the box."""
    found = []
    for i in range(MOST_FRAMES):
        box = box_of(i)
        b, _, r = frame[(box["ymin"] + box["ymax"]) // 2, (box["xmin"] + box["xmax"]) // 2].astype(int)
        if r - b > 30:
            found.append(i)
    return found


def descriptors_on(path):
    """How many of this process's file descriptors are open on ``path``."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink("/proc/self/fd/" + fd) == os.path.abspath(path)
        except OSError:
            pass
    return count
