"""A real Socket.IO server listening on a Redis message queue, with a client
connected to it that records every event the server delivers.

Events emitted by a write-only emitter on the same queue (such as
flask_socketio's ``SocketIO(message_queue=...)``, which publishes on the
channel "flask-socketio") travel Redis -> server -> client, as they would to
the users of a served algorithm.
"""

import logging
import threading
import time

import socketio
from werkzeug.serving import WSGIRequestHandler, make_server


class _QuietHandler(WSGIRequestHandler):
    def log_request(self, *args, **kwargs):
        pass


class SocketIORelay:
    def __init__(self, redis_url, channel="flask-socketio"):
        self.redis_url = redis_url
        # The manager's listening thread cannot be stopped: once Redis is gone
        # it retries for the rest of the run, so its complaints are muted.
        quiet = logging.getLogger("peers.socketio_relay")
        quiet.addHandler(logging.NullHandler())
        quiet.propagate = False
        manager = socketio.RedisManager(redis_url, channel=channel, logger=quiet)
        self.server = socketio.Server(async_mode="threading", client_manager=manager)
        self._http = make_server("127.0.0.1", 0, socketio.WSGIApp(self.server), threaded=True,
                                 request_handler=_QuietHandler)  # fmt: skip
        self._events = []
        self._changed = threading.Condition()
        self.client = socketio.Client(reconnection=False)
        self.client.on("*", self._record)

    def _record(self, event, *args):
        with self._changed:
            self._events.append((event, args))
            self._changed.notify_all()

    def __enter__(self):
        threading.Thread(target=self._http.serve_forever, daemon=True).start()
        self.client.connect("http://127.0.0.1:%d" % self._http.server_port, transports=["polling"])
        self.wait_listening()
        return self

    def wait_listening(self, timeout=20):
        """Wait until an event goes the whole way, and forget the events so
        far. The server subscribes to the queue in a thread of its own, at
        the start and again after Redis went away (in its own time)."""
        from flask_socketio import SocketIO

        emitter = SocketIO(message_queue=self.redis_url)
        deadline = time.monotonic() + timeout
        while not self.events("relay-probe"):
            if time.monotonic() > deadline:
                raise RuntimeError("no event came through the relay")
            emitter.emit("relay-probe")
            self.wait(lambda events: any(name == "relay-probe" for name, _ in events), timeout=0.5, quiet=True)
        self.clear()

    def __exit__(self, *exc):
        self.client.disconnect()
        self._http.shutdown()

    def clear(self):
        with self._changed:
            self._events.clear()

    def events(self, *names):
        """The events so far as (name, args) pairs, only those named if any are."""
        with self._changed:
            return [e for e in self._events if not names or e[0] in names]

    def wait(self, condition, timeout=20, quiet=False):
        """Wait until ``condition(events)`` holds; returns the events."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not condition(list(self._events)):
                left = deadline - time.monotonic()
                if left <= 0:
                    if quiet:
                        return list(self._events)
                    raise AssertionError("events waited for did not come; got %r" % self._events)
                self._changed.wait(left)
            return list(self._events)
