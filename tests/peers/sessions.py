"""Session classes of the tests' own, handed to the agent through its
``session_classes``: they keep to the session contract (twelve positional
arguments; ``start``, ``stop``, ``connected`` and ``status``, and ``execute``
for the command-taking kind) and record what the agent does with them.

``start`` reports a status, then, unless the class holds (``hold``), the
session started; a held session waits for ``release``. ``stop`` reports
"STOPPED" and the session stopped, on the channel it is given, then fails
when the class says so (``stop_fails``).
"""

import asyncio


class RecordingTraining:
    subfield = "OBJECT_DETECTION"
    namespace = "TRAINING_SESSION"
    hold = False
    stop_fails = False
    made = []

    def __init__(
        self,
        project_id,
        key,
        run_until_complete,
        create_task,
        session_started_callback,
        session_stopped_callback,
        session_send_status,
        send_download_progress,
        send_metrics_update,
        send_response,
        send_error,
        session_args,
    ):
        self.arguments = (
            project_id,
            key,
            run_until_complete,
            create_task,
            session_started_callback,
            session_stopped_callback,
            session_send_status,
            send_download_progress,
            send_metrics_update,
            send_response,
            send_error,
            session_args,
        )
        self.session_started_callback = session_started_callback
        self.session_stopped_callback = session_stopped_callback
        self.session_send_status = session_send_status
        self.session_send_response = send_response
        self.status = None
        self.events = []
        self.release = asyncio.Event()
        type(self).made.append(self)

    async def start(self, channel_name=""):
        self.events.append(("start", channel_name))
        await self.session_send_status(self.subfield, self.namespace, "STARTING", channel_name=channel_name)
        if self.hold:
            await self.release.wait()
        await self.session_started_callback(self.subfield, self.namespace, channel_name=channel_name)

    async def stop(self, channel_name=""):
        self.events.append(("stop", channel_name))
        await self.session_send_status(self.subfield, self.namespace, "STOPPED", channel_name=channel_name)
        await self.session_stopped_callback(self.subfield, self.namespace, channel_name)
        if self.stop_fails:
            raise RuntimeError("the stop failed")

    async def connected(self):
        self.events.append("connected")


class RecordingInference(RecordingTraining):
    namespace = "INFERENCE_SESSION"
    made = []

    async def execute(self, command, args, channel_name):
        self.events.append(("execute", command, args, channel_name))
        await self.session_send_response(
            self.subfield, self.namespace, "ANSWER", {"to": command}, channel_name=channel_name
        )


class RecordingOCR(RecordingTraining):
    subfield = "OCR"
    made = []


def table():
    return {
        "OBJECT_DETECTION": {"INFERENCE_SESSION": RecordingInference, "TRAINING_SESSION": RecordingTraining},
        "OCR": {"TRAINING_SESSION": RecordingOCR},
    }


def reset():
    for cls in (RecordingTraining, RecordingInference, RecordingOCR):
        cls.made = []
        cls.hold = False
        cls.stop_fails = False
