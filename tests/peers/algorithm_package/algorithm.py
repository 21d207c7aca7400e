"""The algorithm of the tests. The platform of the tests serves this folder
as an algorithm's code; the installers put it in the per-user folder and the
client loads it like any algorithm's code.

As an object detector it records where its weights went and detects plain
JSON values: the size of the image it is given (an array, with raw code),
or the URL of the image object itself (without). Weights named "broken" do
not load.

Its training reports "metrics" metric maps (a hyperparameter; the second map
carries a "summary"), then, when "block" is set, waits until ``gate`` is set,
then, when "fail" is set, raises RuntimeError with that text. With a keyword
map (raw code, OCR) it reports the maps to its logger; without (the platform
runs the code) it yields them. Every call is recorded in ``calls``.

Whatever its methods use is bound on the object at construction: closing the
client forgets this module's globals while a training may still run.
"""

import os
import threading


class Algorithm:
    def __init__(self, algorithm_name, version):
        self.algorithm_name = algorithm_name
        self.version = version
        self.calls = []
        self.gate = threading.Event()
        self.fail_unload = False
        self.training_thread = None
        self.code_path = os.path.dirname(os.path.abspath(__file__))
        self._current_thread = threading.current_thread

    def get_code_path(self):
        return self.code_path

    def set_logger(self, logger):
        self.calls.append(("set_logger", logger))
        self.logger = logger

    def train(self, dataset, experiment, hyperparameters, weights, kwargs=None, **keywords):
        self.calls.append(("train", dataset, experiment, dict(hyperparameters), weights, kwargs, keywords))
        self.training_thread = self._current_thread()
        maps = [
            dict({"epoch": i, "loss": 1.0 / (i + 1)}, **({"summary": "epoch %d done" % i} if i == 1 else {}))
            for i in range(hyperparameters.get("metrics", 0))
        ]
        if kwargs is None:
            return self._yielded(maps, hyperparameters)
        for metrics in maps:
            self.logger.log_metrics(metrics)
        self._end(hyperparameters)

    def _yielded(self, maps, hyperparameters):
        yield from maps
        self._end(hyperparameters)

    def _end(self, hyperparameters):
        if hyperparameters.get("block"):
            self.gate.wait(30)
        if hyperparameters.get("fail"):
            raise RuntimeError(hyperparameters["fail"])

    def unload(self):
        self.calls.append(("unload",))
        if self.fail_unload:
            raise RuntimeError("the algorithm would not unload")

    def load_weights(self, weights, device="cpu"):
        self.calls.append(("load_weights", weights, device))
        if weights == "broken":
            raise RuntimeError("cannot load the weights broken")

    def to_cpu(self):
        self.calls.append(("to_cpu",))

    def to_gpu(self):
        self.calls.append(("to_gpu",))

    def detect(self, image):
        self.calls.append(("detect",))
        if hasattr(image, "shape"):
            height, width = image.shape[:2]
            return [{"class": "box", "xmin": 0, "ymin": 0, "xmax": int(width), "ymax": int(height)}]
        return [{"class": "url", "url": image.url}]
