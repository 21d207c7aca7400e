"""The task worker's event reporter.

Each report is one Socket.IO event emitted through the emitter it is built
on (a write-only emitter on a message queue, whose listening server delivers
the event to its clients). The event names are those a served algorithm
sends to its clients: "detected", "video_loaded", "video_ended",
"error_ocurred" and "finished_training".

An event that the emitter must give up (``EventsLost``: Redis stayed away
too long) is not dropped in silence: the reporter tries to tell the
listeners with an "error_ocurred" event holding the loss, and then raises
the loss to its caller, so that the task fails instead of ending as if all
was sent.
"""

from ..exceptions import EventsLost


class ObjectDetectionWebsocketLogger:
    def __init__(self, sio):
        self.sio = sio

    def _emit(self, event, *args):
        try:
            self.sio.emit(event, *args)
        except EventsLost as lost:
            try:
                self.sio.emit("error_ocurred", (str(lost),))
            except EventsLost:
                pass  # the loss itself is what the caller gets
            raise

    def detected(self, detections):
        # Wrapped, so that a tuple of detections stays one event argument.
        self._emit("detected", (detections,))

    def video_loaded(self):
        self._emit("video_loaded")

    def video_ended(self):
        self._emit("video_ended")

    def error(self, message):
        self._emit("error_ocurred", (message,))

    def finished_training(self):
        self._emit("finished_training")
