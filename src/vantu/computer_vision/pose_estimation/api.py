"""Base class of pose-estimation algorithm clients."""

import abc

from ...api import DeepLearningAPI


class ObjectDetectionAPI(DeepLearningAPI, metaclass=abc.ABCMeta):
    """What a pose-estimation algorithm offers: a version, weights, a device,
    detection and training. Subclasses implement the operations."""

    def __init__(self, algorithm_name, version="default"):
        self.algorithm_name = algorithm_name
        self.version = version

    def set_version(self, version):
        self.version = version

    @abc.abstractmethod
    def load_weights(self, weights, tag="default", device="cpu"):
        """Load ``weights`` on ``device`` ("cpu" or "gpu")."""

    @abc.abstractmethod
    def to_cpu(self):
        """Move the algorithm to the processor."""

    @abc.abstractmethod
    def to_gpu(self):
        """Move the algorithm to the GPU."""

    @abc.abstractmethod
    def unload(self):
        """Free the algorithm's memory."""

    @abc.abstractmethod
    def detect(self, media):
        """Detect on an image or a video."""

    @abc.abstractmethod
    def set(self, **inference_config):
        """Apply inference settings."""

    @abc.abstractmethod
    def train(self, dataset, experiment, hyperparameters=None, weights=""):
        """Train on ``dataset``."""
