"""A real Celery worker of the task worker module, started by the tests in a
process of its own: it loads the module, deploys the algorithm below (unless
told not to) and serves the module's tasks with a pool of threads.

    python worker.py JOURNAL deploy|bare

The algorithm writes each call it gets as a JSON line to JOURNAL. It knows
images by their brightness: a picture whose mean value is about 10 * n is
"frame n" (0 to 25); in "frame 0" it finds nothing, and "frame 25" cannot
be detected. Its settings (the task `set`) slow it down: "detect_delay" per
image and "config_delay" per weights or device call. Training sleeps the
hyperparameter "seconds" and fails when "fail" is set.

The environment variable TEST_EVENT_PATIENCE, when set, is how many seconds
an event waits for Redis to come back (the queue's `patience`).
"""

import json
import os
import sys
import threading
import time

from vantu.computer_vision.object_detection import tasks


class Algorithm:
    def __init__(self, journal):
        self.journal = journal
        self.settings = {}
        self.weights = None
        self._lock = threading.Lock()

    def note(self, *call):
        with self._lock, open(self.journal, "a") as out:
            out.write(json.dumps(call) + "\n")

    def set_logger(self, logger):
        self.logger = logger
        self.note("set_logger", type(logger).__name__)

    def set_version(self, version):
        self.note("set_version", version)
        if version == "missing":
            raise LookupError("no version missing")

    def set(self, settings):
        self.note("set", settings)
        self.settings = dict(settings)

    def _configure(self):
        time.sleep(self.settings.get("config_delay", 0))

    def load_weights(self, weights, device):
        self.note("load_weights", weights, device)
        self._configure()
        if weights == "broken":
            raise ValueError("weights file is damaged")
        self.weights = weights

    def to_cpu(self):
        self.note("to_cpu")
        self._configure()

    def to_gpu(self):
        self.note("to_gpu")
        self._configure()

    def unload(self):
        self.note("unload")
        self._configure()
        if self.weights == "stuck":
            raise RuntimeError("device is busy")

    def detect(self, image):
        frame = int(round(float(image.mean()) / 10))
        self.note("detect", frame)
        time.sleep(self.settings.get("detect_delay", 0))
        if frame >= 25:
            raise RuntimeError("cannot detect frame %d" % frame)
        if frame == 0:
            return []
        return [
            {"class": "frame", "frame": frame, "xmin": 0, "ymin": 0, "xmax": image.shape[1], "ymax": image.shape[0]}
        ]

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        self.note("train", dataset, experiment, hyperparameters, weights, kwargs)
        time.sleep(hyperparameters.get("seconds", 0))
        if hyperparameters.get("fail"):
            raise RuntimeError("training diverged")


if __name__ == "__main__":
    journal, mode = sys.argv[1:3]
    if "TEST_EVENT_PATIENCE" in os.environ:
        tasks.sio.server.manager.patience = float(os.environ["TEST_EVENT_PATIENCE"])
    if mode == "deploy":
        tasks.deploy(Algorithm(journal))
    tasks.celery.worker_main(
        [
            "worker",
            "--pool=threads",
            "--concurrency=8",
            "--loglevel=INFO",
            "--without-gossip",
            "--without-mingle",
            "--without-heartbeat",
            "--hostname=vantu-tests@%h",
        ]
    )
