"""Helpers shared by the object-detection side: image crops, training
loggers, downloadable images and the task worker's event reporter.

Each lives in a submodule of its own and is re-exported here.
"""

from .boxes import crop
from .events import ObjectDetectionWebsocketLogger
from .loggers import ObjectDetectionLogger, OCRLogger
from .url_image import URLImage

__all__ = ["crop", "ObjectDetectionWebsocketLogger", "ObjectDetectionLogger", "OCRLogger", "URLImage"]
