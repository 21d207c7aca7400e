"""Errors of object detection, raised with one message text."""


class DetectionError(Exception):
    pass


class EventsLost(Exception):
    """An event of the task worker could not be sent: Redis, or every
    listener on its channel, stayed away for longer than the worker waits."""
