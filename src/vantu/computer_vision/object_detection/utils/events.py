"""The task worker's event reporter.

Each report is one Socket.IO event emitted through the emitter it is built
on (a write-only emitter on a message queue, whose listening server delivers
the event to its clients). The event names are those a served algorithm
sends to its clients: "detected", "video_loaded", "video_ended",
"error_ocurred" and "finished_training".
"""


class ObjectDetectionWebsocketLogger:
    def __init__(self, sio):
        self.sio = sio

    def detected(self, detections):
        # Wrapped, so that a tuple of detections stays one event argument.
        self.sio.emit("detected", (detections,))

    def video_loaded(self):
        self.sio.emit("video_loaded")

    def video_ended(self):
        self.sio.emit("video_ended")

    def error(self, message):
        self.sio.emit("error_ocurred", (message,))

    def finished_training(self):
        self.sio.emit("finished_training")
