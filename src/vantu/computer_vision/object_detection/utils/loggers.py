"""Training loggers: what an algorithm reports its training metrics to.

The algorithm calls ``log_metrics(metrics)`` with one map of metrics for
each point of its training (an entry "summary" may hold a console text) and
the session closes the logger when the training has ended.

``ObjectDetectionLogger`` (object detection and pose estimation, raw code)
collects the maps in ``buffer``; the session's metrics loop takes the whole
list on the event loop while the algorithm appends on the training thread,
both holding ``lock``, so that every map is taken once. It keeps the
session's task scheduler, token, ids and ``upload_tfjs`` (whether the
algorithm is asked to export its model for the browser) for the algorithm.

``OCRLogger`` posts its maps itself: the OCR training holds the event loop,
so every ``update_interval`` seconds, and at ``close``, it runs the session's
poster (``post_metrics_update``) to completion on the loop with the given
run-until-complete operation, with the maps collected since, "summary"
removed. A post that fails is logged and its maps are dropped.
"""

import threading
import time

from ....__internal.utils import log


class _TrainingLogger:
    """What both loggers keep for the algorithm: the token and ids of the
    experiment, the maps not yet handed on, and whether it is closed."""

    def __init__(self, token, project_id, key, experiment_id):
        self.token = token
        self.project_id = project_id
        self.key = key
        self.experiment_id = experiment_id
        self.buffer = []
        self.closed = False

    def close(self):
        self.closed = True

    def __repr__(self):
        return "<%s experiment=%r>" % (type(self).__name__, self.experiment_id)


class ObjectDetectionLogger(_TrainingLogger):
    def __init__(self, create_task, token, project_id, key, experiment_id, upload_tfjs=False):
        super().__init__(token, project_id, key, experiment_id)
        self.create_task = create_task
        self.upload_tfjs = upload_tfjs
        self.lock = threading.Lock()

    def log_metrics(self, metrics):
        with self.lock:
            self.buffer.append(metrics)


class OCRLogger(_TrainingLogger):
    def __init__(self, run_until_complete, post_metrics, token, project_id, key, experiment_id, update_interval=5):
        super().__init__(token, project_id, key, experiment_id)
        self.run_until_complete = run_until_complete
        self.post_metrics = post_metrics
        self.update_interval = update_interval
        self._last_post = time.monotonic()

    def log_metrics(self, metrics):
        self.buffer.append(metrics)
        if time.monotonic() - self._last_post >= self.update_interval:
            self.flush()

    def flush(self):
        batch, self.buffer = self.buffer, []
        self._last_post = time.monotonic()
        if not batch:
            return
        for metrics in batch:
            metrics.pop("summary", None)
        try:
            self.run_until_complete(self.post_metrics(batch))
        except Exception as error:
            log.dated_error(error)

    def close(self):
        self.flush()
        super().close()
