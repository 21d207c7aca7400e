"""The platform's REST API on the recording HTTP peer, as the sessions and
their installers use it: algorithm versions and datasets to install, served
as zip archives that the tests make, and every other POST (experiment
notices, metrics posts, status posts) answered 200 and recorded.

    platform = Platform(http_peer)
    platform.algorithm("detector", "v1", label_format="yolo", weights={"best": b"..."})
    platform.dataset("p1", "birds", "yolo", {"part-1.zip": {"labels/a.txt": b"0 0.5 0.5 1 1"}})
    held = platform.hold(path)   # that GET sends half its body, then waits for held.release()

Paths are as the server sees them: segments percent-encoded (``path``). Also
here: ``Machine`` (the harness's agent with the platform, for whole
sessions), ``Remote`` (the map a session hands its installers, recording),
``start_message`` (a training START), ``own_session`` (a session made
outside a START; ``CONTRACT_STATE`` are its first attributes, ``private``
reads its private members) and ``png`` (an image of a given size).
"""

import io
import pathlib
import threading
import zipfile
from urllib.parse import quote

from peers.http import Chunks

# The algorithm package of the tests (see its module's docstring).
ALGORITHM_CODE = pathlib.Path(__file__).parent / "algorithm_package"


def path(*segments):
    return "/" + "/".join(quote(str(s), safe="") for s in segments) + "/"


def zip_bytes(files):
    """A zip archive of ``{name: bytes}``."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        for name, content in files.items():
            archive.writestr(name, content)
    return data.getvalue()


def zip_folder(folder):
    folder = pathlib.Path(folder)
    files = {}
    for item in sorted(folder.rglob("*")):
        if item.is_file() and "__pycache__" not in item.parts:
            files[item.relative_to(folder).as_posix()] = item.read_bytes()
    return zip_bytes(files)


class Hold:
    """An answer that sends the first half of its body, then waits until
    released (or 30 seconds) before it sends the rest."""

    def __init__(self, body):
        self.body = body
        self.started = threading.Event()
        self.released = threading.Event()

    def answer(self):
        half = len(self.body) // 2

        def pieces():
            yield self.body[:half]
            self.started.set()
            self.released.wait(30)
            yield self.body[half:]

        return 200, Chunks(len(self.body), pieces())

    def release(self):
        self.released.set()


class Platform:
    def __init__(self, peer):
        self.peer = peer
        self.answers = {}
        peer.routes["*"] = self._answer

    def _answer(self, request):
        answer = self.answers.get((request.method, request.path))
        if callable(answer):
            return answer()
        if answer is not None:
            return answer
        if request.method == "POST":
            return 200, {}
        return None

    def algorithm(self, name, version, label_format="yolo", weights=None, code=ALGORITHM_CODE):
        """``code``: a folder, or {file name: bytes}; ``weights``: {entry: bytes}."""
        base = path("algorithms", name, "versions", version)
        self.answers["GET", base] = (200, {"label_format": label_format})
        self.answers["GET", base + "download/"] = (200, zip_bytes(code) if isinstance(code, dict) else zip_folder(code))
        for entry, body in (weights or {}).items():
            self.answers["GET", base + "weights/" + quote(entry, safe="") + "/download/"] = (200, body)
        return base

    def dataset(self, project, dataset, label_format, archives):
        """``archives``: {archive name: {file name: bytes}}."""
        base = path("projects", project, "datasets", dataset, "formats", label_format)
        self.answers["GET", base] = (200, {"files": list(archives)})
        for name, files in archives.items():
            self.answers["GET", base + "files/" + quote(name, safe="") + "/"] = (200, zip_bytes(files))
        return base

    def hold(self, route):
        """Make the GET of ``route`` stall halfway; the ``Hold``."""
        held = Hold(self.answers["GET", route][1])
        self.answers["GET", route] = held.answer
        return held

    def requests(self, method=None, prefix=""):
        return [
            r for r in list(self.peer.requests) if (method is None or r.method == method) and r.path.startswith(prefix)
        ]


def start_message(session_args, subfield="OBJECT_DETECTION", channel="c1", key="k1", project_id="p1"):
    """A training START of the platform."""
    return {
        "namespace": "TRAINING_SESSION",
        "content": {
            "command": "START",
            "args": {"args": session_args, "key": key, "project_id": project_id},
            "subfield": subfield,
        },
        "channel_name": channel,
    }


class Remote(dict):
    """The ``remote`` map a session hands its installers, recording what
    they send in ``sent`` as (kind, value, channel) triples."""

    def __init__(self, channel="c1"):
        self.sent = []

        def recorder(kind):
            async def send(value, channel_name=""):
                self.sent.append((kind, value, channel_name))

            return send

        super().__init__(
            send_status=recorder("status"),
            send_download_progress=recorder("progress"),
            send_error=recorder("error"),
            channel_name=channel,
        )

    def of(self, kind):
        return [value for k, value, _ in self.sent if k == kind]


def own_session(cls, client, session_args, project_id="p1", key="k1"):
    """A session of ``cls`` made as the agent ``client`` makes one, outside a START."""
    c = client
    return cls(
        project_id,
        key,
        c.loop.run_until_complete,
        c.loop.create_task,
        c._MachineClient__session_started_callback,
        c._MachineClient__session_stopped_callback,
        c._MachineClient__send_status,
        c._MachineClient__send_download_progress,
        c._MachineClient__send_metrics_update,
        c._MachineClient__send_response,
        c._MachineClient__send_error,
        session_args,
    )


def private(session, name):
    """The session's private member ``__name``."""
    return getattr(session, "_%s__%s" % (type(session).__name__, name))


# The attributes the twelve arguments of the session contract become, first
# of every session's attributes.
CONTRACT_STATE = [
    "project_id",
    "key",
    "run_until_complete",
    "create_task",
    "session_started_callback",
    "session_stopped_callback",
    "session_send_status",
    "session_send_download_progress",
    "session_send_metrics_update",
    "session_send_response",
    "send_error",
    "session_args",
]


def png(width, height):
    """A PNG image of that size (red, 8-bit RGB), made without any imaging library."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


class Machine:
    """The harness's connected agent with its link, and the platform's REST
    side, for tests that run whole sessions."""

    def __init__(self, agent, platform):
        self.agent = agent
        self.client = agent.client
        self.platform = platform

    def launch(self, message):
        """Send a START; the session the agent makes for it."""
        made = len(self.client.ws.connected_callbacks)
        self.agent.peer.last.send_json(message)
        self.settle(lambda: len(self.client.ws.connected_callbacks) > made)
        return self.sessions()[-1]

    def sessions(self):
        """Every session the agent has made, oldest first."""
        return [callback.__self__ for callback in self.client.ws.connected_callbacks]

    def send(self, message):
        """What the agent sends while it handles ``message``."""
        self.agent.replies()
        return self.agent.send(message)

    def settle(self, predicate, timeout=20):
        self.agent.run(self.agent.peer.until(predicate, timeout))

    def pause(self, seconds):
        import asyncio

        self.agent.run(asyncio.sleep(seconds))

    def frames(self, channel=None):
        return [
            f
            for f in self.agent.peer.json_frames()
            if isinstance(f, dict) and (channel is None or f.get("channel_name") == channel)
        ]

    def idle(self):
        c = self.client
        return (c.session, c.session_starting, c.session_started, c.session_args) == (None, False, False, {})
