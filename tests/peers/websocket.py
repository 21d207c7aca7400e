"""A real WebSocket server on loopback, in its own thread and event loop, that
records every connection: the request path and query, each frame received
and each ping.

The tests' own event loop runs the client in the main thread; the server
never shares it. Calls from the tests (``send``, ``close``, ...) are handed to
the server's loop and wait for it there.

Keyword arguments go to the library's ``serve``. ``on_frame(connection,
data)`` and ``on_connect(connection)``, when set, run on the server's loop
for every frame and every new connection (to answer frames at once, or to
greet).
"""

import asyncio
import json
import threading
from urllib.parse import parse_qs, urlsplit

from websockets.asyncio.server import ServerConnection, serve
from websockets.frames import Opcode

from peers import waiting
from peers.background import BackgroundPeer


class _Recording(ServerConnection):
    """The library's server connection, counting the pings it answers."""

    pings = 0

    def process_event(self, event):
        if getattr(event, "opcode", None) is Opcode.PING:
            self.pings += 1
        super().process_event(event)


class Connection:
    """One client connection as the server saw it."""

    def __init__(self, peer, index, websocket):
        self.peer = peer
        self.index = index
        self.websocket = websocket
        self.raw_path = websocket.request.path
        parts = urlsplit(self.raw_path)
        self.path = parts.path
        self.raw_query = parts.query
        self.query = {k: v[0] if len(v) == 1 else v for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        self.frames = []
        self.ended = threading.Event()

    @property
    def pings(self):
        return self.websocket.pings

    def json_frames(self):
        return [json.loads(f) for f in self.frames]

    def send(self, data):
        self.peer.call(self.websocket.send(data))

    def send_json(self, value):
        self.send(json.dumps(value))

    def send_all(self, *texts):
        """Several frames from one step of the server's loop, so that they
        reach the client together."""

        async def burst():
            for data in texts:
                await self.websocket.send(data)

        self.peer.call(burst())

    def close(self, code=1000, reason=""):
        """Start the closing handshake; it ends once the client answers, so
        this does not wait for it."""
        asyncio.run_coroutine_threadsafe(self.websocket.close(code, reason), self.peer._loop)

    def abort(self):
        """Cut the TCP connection without a closing handshake."""
        self.peer._loop.call_soon_threadsafe(self.websocket.transport.abort)

    def __repr__(self):
        return "<Connection %d %s>" % (self.index, self.raw_path)


class WebSocketPeer(BackgroundPeer):
    def __init__(self, port=0, **serve_options):
        super().__init__()
        self.port = port
        self.connections = []
        self.on_frame = None
        self.on_connect = None
        self._options = serve_options

    async def _start(self):
        options = dict(ping_interval=None, create_connection=_Recording)
        options.update(self._options)
        self._server = await serve(self._handler, "127.0.0.1", self.port, **options)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _finish(self):
        # Cut every link: a closing handshake would wait for clients whose
        # loop may not be running any more.
        for connection in self.connections:
            connection.websocket.transport.abort()
        self._server.close()
        await self._server.wait_closed()

    async def _handler(self, websocket):
        connection = Connection(self, len(self.connections), websocket)
        self.connections.append(connection)
        if self.on_connect is not None:
            await _maybe_await(self.on_connect(connection))
        try:
            async for data in websocket:
                connection.frames.append(data)
                if self.on_frame is not None:
                    await _maybe_await(self.on_frame(connection, data))
        except Exception:
            pass
        finally:
            connection.ended.set()

    # ------------------------------------------------------------ use

    @property
    def url(self):
        return "ws://127.0.0.1:%d" % self.port

    def call(self, coro, timeout=10):
        """Run ``coro`` on the server's loop and return its result."""
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    @property
    def last(self):
        return self.connections[-1]

    async def connected(self, count, timeout=10):
        """Await until the server has seen ``count`` connections: a client's
        handshake can end before the server's handler has run."""
        await self.until(lambda: len(self.connections) >= count, timeout)

    def frames(self):
        """Every frame received so far, over all connections, in order."""
        return [f for c in list(self.connections) for f in c.frames]

    def json_frames(self):
        return [json.loads(f) for f in self.frames()]

    def wait(self, predicate, timeout=10):
        """Block this thread until ``predicate()`` holds (for callers whose
        client runs elsewhere: a subprocess or another thread)."""
        waiting.wait_until(predicate, timeout, "the WebSocket peer")

    async def until(self, predicate, timeout=10):
        """Await, on the caller's loop, until ``predicate()`` holds."""
        await waiting.until(predicate, timeout, "the WebSocket peer")


async def _maybe_await(value):
    if asyncio.iscoroutine(value):
        await value
