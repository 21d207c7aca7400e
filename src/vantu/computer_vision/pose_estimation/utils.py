"""Media of the pose-estimation client: images, downloaded images and videos.

A detection record holds its box as pixel corners "xmin", "ymin", "xmax"
and "ymax", its "class", and optionally a "confidence" and "keypoints" (a
list of [x, y] or [x, y, score]). The detections of one frame are a list of
records, or a map that holds that list under "detections".
"""

import hashlib
import os
import queue
import tempfile
import threading
import urllib.parse

import cv2
import requests

from ...__internal.utils import log

BOX_FIELDS = ("xmin", "ymin", "xmax", "ymax")
BOX_COLOUR = (0, 200, 255)
KEYPOINT_COLOUR = (255, 80, 0)
# Frames the drawing thread may lag behind the detections it is given.
DRAW_QUEUE_SIZE = 1024


class Image:
    """An image file, named by the path the served algorithm opens."""

    def __init__(self, path):
        self.path = os.fspath(path)

    def read(self):
        """The picture as OpenCV gives it (BGR rows)."""
        picture = cv2.imread(self.path)
        if picture is None:
            raise ValueError("couldn't read the image " + self.path)
        return picture


class URLImage(Image):
    """An image given by address: downloaded into a local file at once.

    ``path`` is the local copy; ``delete`` removes it.
    """

    timeout = 60

    def __init__(self, url, folder=None):
        self.url = url
        folder = tempfile.gettempdir() if folder is None else os.fspath(folder)
        # Named after the address, never by it: the address may hold anything.
        extension = os.path.splitext(urllib.parse.urlsplit(url).path)[1].lower()
        if extension not in (".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff"):
            extension = ".img"
        name = "vantu-" + hashlib.sha256(url.encode()).hexdigest()[:24] + extension
        super().__init__(os.path.join(folder, name))
        response = requests.get(url, timeout=self.timeout)
        response.raise_for_status()
        with open(self.path, "wb") as f:
            f.write(response.content)
        if cv2.imread(self.path) is None:
            self.delete()
            raise ValueError("the answer of " + _shown(url) + " is not an image")

    def delete(self):
        try:
            os.remove(self.path)
        except FileNotFoundError:
            pass


def _shown(url):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc.rpartition("@")[2], parts.path, "", ""))


def detections_of(payload):
    """The detection records of one frame's payload."""
    if isinstance(payload, dict):
        payload = payload.get("detections", [])
    return payload if isinstance(payload, (list, tuple)) else []


def draw_on(frame, detections, alpha):
    """Draw the boxes (filled with opacity ``alpha``, then outlined and
    labelled) and keypoints of ``detections`` onto ``frame``, in place.
    Records without a full box are skipped."""
    boxes = []
    for record in detections_of(detections):
        if not isinstance(record, dict):
            continue
        try:
            box = tuple(int(round(float(record[k]))) for k in BOX_FIELDS)
        except (KeyError, TypeError, ValueError):
            continue
        boxes.append((box, record))
    if not boxes:
        return frame
    overlay = frame.copy()
    for (x1, y1, x2, y2), _ in boxes:
        cv2.rectangle(overlay, (x1, y1), (x2, y2), BOX_COLOUR, -1)
    cv2.addWeighted(overlay, alpha, frame, 1 - alpha, 0, dst=frame)
    for (x1, y1, x2, y2), record in boxes:
        cv2.rectangle(frame, (x1, y1), (x2, y2), BOX_COLOUR, 1)
        label = str(record.get("class", ""))
        if "confidence" in record:
            label += " %.2f" % float(record["confidence"])
        if label:
            cv2.putText(frame, label, (x1, max(y1 - 3, 8)), cv2.FONT_HERSHEY_SIMPLEX, 0.3, BOX_COLOUR, 1)
        for point in record.get("keypoints") or ():
            try:
                x, y = int(round(float(point[0]))), int(round(float(point[1])))
            except (IndexError, TypeError, ValueError):
                continue
            cv2.circle(frame, (x, y), 2, KEYPOINT_COLOUR, -1)
    return frame


class Video:
    """A video file.

    Safe to use from several threads: ``process`` reads frames for a
    streamed detection, one after the other from the first, until
    ``release`` closes its reader (the client releases it as each
    detection starts and ends); ``start`` begins rendering detections into an .avi
    file on ``drawing_thread``, fed by ``draw``; ``close`` finishes the file
    with what was given, ``abort`` stops at once. Both return once the file
    is complete.
    """

    def __init__(self, path):
        self.path = os.fspath(path)
        capture = cv2.VideoCapture(self.path)
        try:
            if not capture.isOpened():
                if not os.path.exists(self.path):
                    raise FileNotFoundError("video " + self.path + " not found")
                raise ValueError(self.path + " is not a readable video")
            self.fps = capture.get(cv2.CAP_PROP_FPS) or 25.0
            self.width = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH))
            self.height = int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
            count = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
            if count <= 0:
                count = 0
                while capture.grab():
                    count += 1
        finally:
            capture.release()
        self._frames_count = count
        self._lock = threading.Lock()
        self._reader = None
        # Never started: not alive until ``start`` replaces it.
        self.drawing_thread = threading.Thread(target=None, daemon=True)
        self._queue = None
        self._stop = None

    @property
    def frames_count(self):
        return self._frames_count

    # ---------------------------------------------------------------- streamed detection

    def process(self, detections, alpha, draw_detections):
        """The next frame with its detections: (frame, detections), the
        detections drawn onto the frame when ``draw_detections`` is true.
        The frame is None past the end of the file."""
        with self._lock:
            if self._reader is None:
                self._reader = cv2.VideoCapture(self.path)
            ok, frame = self._reader.read()
        if not ok:
            return None, detections
        if draw_detections:
            frame = draw_on(frame, detections, alpha)
        return frame, detections

    def release(self):
        """Close the reader of ``process``."""
        with self._lock:
            reader, self._reader = self._reader, None
        if reader is not None:
            reader.release()

    # ---------------------------------------------------------------- rendering into a file

    def start(self, field_name, subfield_name, algorithm_name, output, show_progress, alpha):
        """Start rendering into ``output``: each ``draw`` draws one frame's
        detections onto the next frame of the video."""
        with self._lock:
            if self.drawing_thread.is_alive():
                raise RuntimeError("the video " + self.path + " is being rendered already")
            writer = cv2.VideoWriter(
                os.fspath(output), cv2.VideoWriter_fourcc(*"MJPG"), self.fps, (self.width, self.height)
            )
            if not writer.isOpened():
                writer.release()
                raise ValueError("couldn't write the video " + os.fspath(output))
            self._queue = queue.Queue(DRAW_QUEUE_SIZE)
            self._stop = threading.Event()
            label = "%s %s %s" % (field_name, subfield_name, algorithm_name)
            self.drawing_thread = threading.Thread(
                target=self._render,
                args=(writer, self._queue, self._stop, algorithm_name, show_progress, alpha),
                name="render " + label,
                daemon=True,
            )
            self.drawing_thread.start()

    def draw(self, detections):
        """Hand the detections of the next frame to the drawing thread."""
        with self._lock:
            feed, stop = self._queue, self._stop
        if feed is None or stop.is_set():
            return
        while not stop.is_set():
            try:
                feed.put(detections, timeout=0.1)
                return
            except queue.Full:
                pass

    def close(self):
        """Finish the file with the frames drawn so far and those queued."""
        self._finish(abort=False)

    def abort(self):
        """Stop drawing now; the file keeps the frames already written."""
        self._finish(abort=True)

    def _finish(self, abort):
        with self._lock:
            thread, feed, stop = self.drawing_thread, self._queue, self._stop
        if feed is None:
            return
        if abort:
            stop.set()
        while thread.is_alive():
            try:
                feed.put(_END, timeout=0.1)
                break
            except queue.Full:
                pass
        if thread is not threading.current_thread():
            thread.join()

    def _render(self, writer, feed, stop, algorithm_name, show_progress, alpha):
        capture = cv2.VideoCapture(self.path)
        drawn = 0
        try:
            while not stop.is_set():
                detections = feed.get()
                if detections is _END or stop.is_set():
                    break
                ok, frame = capture.read()
                if not ok:
                    break
                writer.write(draw_on(frame, detections, alpha))
                drawn += 1
                if show_progress:
                    log.info("%s rendered frame %d of %d" % (algorithm_name, drawn, self._frames_count))
        finally:
            stop.set()
            capture.release()
            writer.release()


_END = object()

__all__ = ["Image", "URLImage", "Video", "draw_on", "detections_of"]
