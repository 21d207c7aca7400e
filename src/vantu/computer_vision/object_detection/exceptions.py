"""Errors of object detection, raised with one message text."""


class DetectionError(Exception):
    pass
