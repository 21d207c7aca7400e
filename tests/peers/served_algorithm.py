"""A served algorithm on loopback: an HTTP service and a Socket.IO endpoint
at one address (aiohttp with python-socketio's AsyncServer), scripted per test.

HTTP: every POST is recorded in ``requests`` as (path, JSON body or None) and
answered from ``answers[path]``: a map (status 200), a pair (status, body) or
a callable (body) -> either; unknown paths get {"message": "ok"}. A GET
answers ``files[path]`` (bytes), or 404.

Socket.IO: every event from a client is recorded in ``events`` as (sid,
event, payload), connections in ``connected`` and ends in ``disconnected``.
``scripts[event]`` is a coroutine function (peer, sid, payload) run as a task
for that event; tests use ``emit``, ``drop``, ``kick`` and ``end`` inside it, or
``call(coroutine)`` from the test's thread.
"""

import asyncio

import socketio
from aiohttp import web

from peers.background import BackgroundPeer
from peers.waiting import wait_until

OK = {"message": "ok"}


class ServedAlgorithmPeer(BackgroundPeer):
    def __init__(self):
        super().__init__()
        self.answers = {}
        self.files = {}
        self.requests = []
        self.scripts = {}
        self.events = []
        self.connected = []
        self.disconnected = []
        self.tasks = []
        self.sio = socketio.AsyncServer(async_mode="aiohttp")
        self.app = web.Application()
        self.sio.attach(self.app)
        self.app.router.add_route("POST", "/{path:.*}", self._http)
        self.app.router.add_route("GET", "/files/{path:.*}", self._file)
        self.sio.on("connect", self._connect)
        self.sio.on("disconnect", self._disconnect)
        self.sio.on("*", self._event)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    async def _start(self):
        self._runner = web.AppRunner(self.app, shutdown_timeout=0.5)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    async def _finish(self):
        await self.sio.shutdown()
        await self._runner.cleanup()
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in others:
            task.cancel()
        await asyncio.gather(*others, return_exceptions=True)

    # ---------------------------------------------------------------- HTTP

    async def _http(self, request):
        body = await request.json() if request.can_read_body else None
        path = "/" + request.match_info["path"]
        self.requests.append((path, body))
        answer = self.answers.get(path, OK)
        if callable(answer):
            answer = answer(body)
        status, data = answer if isinstance(answer, tuple) else (200, answer)
        return web.json_response(data, status=status)

    async def _file(self, request):
        data = self.files.get("/files/" + request.match_info["path"])
        if data is None:
            return web.Response(status=404, text="not found")
        return web.Response(body=data, content_type="application/octet-stream")

    # ---------------------------------------------------------------- Socket.IO

    async def _connect(self, sid, environ):
        self.connected.append(sid)

    async def _disconnect(self, sid, reason=None):
        self.disconnected.append(sid)

    async def _event(self, event, sid, *payload):
        self.events.append((sid, event, payload[0] if payload else None))
        script = self.scripts.get(event)
        if script is not None:
            self.tasks.append(asyncio.ensure_future(script(self, sid, payload[0] if payload else None)))

    async def emit(self, event, sid, payload=None):
        await self.sio.emit(event, payload, to=sid)

    async def drop(self, sid):
        """Cut the link under the client, as a lost connection does."""
        await self.sio.eio.disconnect(self.sio.manager.eio_sid_from_sid(sid, "/"))

    async def kick(self, sid):
        """End the client's Socket.IO session from the server's side."""
        await self.sio.disconnect(sid)

    async def end(self, sid, then, message):
        """End a script's run as ``then`` says: "error" emits "error_ocurred"
        with ``message``, "drop" and "kick" end the link; any other word
        leaves the link as it is."""
        if then == "error":
            await self.emit("error_ocurred", sid, message)
        elif then in ("drop", "kick"):
            await getattr(self, then)(sid)

    def call(self, coroutine, timeout=10):
        """Run ``coroutine`` on the peer's loop from the test's thread."""
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    # ---------------------------------------------------------------- for the tests

    def received(self, event):
        return [payload for _, name, payload in self.events if name == event]

    def wait_for(self, condition, timeout=10):
        """Wait until ``condition()`` holds; fails the test after ``timeout``."""
        wait_until(condition, timeout, "the served algorithm peer")
