"""The task worker's event queue: the write-only Socket.IO manager on Redis
that its emitter publishes through.

python-socketio's own Redis manager tries a publish twice and then drops the
event with a log line, so an outage of Redis loses events without a word to
the caller. Here a publish that cannot reach Redis waits for it to come
back, for at most ``patience`` seconds. So does a publish that reaches no
listener when the one before reached some: once Redis is back, a listening
server subscribes again in its own time, and an event published before that
reaches nobody (Redis may even have come back between two events, unseen).
A listener that is not back within ``patience`` seconds is taken for gone:
the event is given up, and later events no longer wait for it.

The caller's thread waits, so the events of one task go out in the order it
reports them. An event that must be given up raises ``EventsLost``; one that
cannot be encoded raises its own error before anything is sent.

Not re-exported by the package ``utils``: it needs python-socketio and redis,
which only the task worker's extra installs.
"""

import time

import redis
import socketio

from ....__internal.utils import log
from ..exceptions import EventsLost

_UNREACHABLE = (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError)
_FIRST_PAUSE = 0.05


class EventQueue(socketio.RedisManager):
    #: Seconds a publish waits for Redis, and for the listeners it had, to come back.
    patience = 300.0
    #: The longest pause between two tries while a publish waits.
    longest_pause = 1.0

    def __init__(self, url, channel="flask-socketio"):
        super().__init__(url, channel=channel, write_only=True)
        # Whether the last event that went out reached a listener.
        self._heard = False

    def _publish(self, data):
        text = self.json.dumps(data)
        event = data.get("event", data.get("method"))
        started = None
        pause = _FIRST_PAUSE
        while True:
            try:
                if not self.connected:
                    self._redis_connect()
                receivers = self.redis.publish(self.channel, text)
            except _UNREACHABLE as error:
                cause = error
            else:
                if receivers or not self._heard:
                    if started is not None:
                        log.dated("the event %r went out after %.1f s" % (event, time.monotonic() - started))
                    self._heard = receivers > 0
                    return receivers
                cause = None
            now = time.monotonic()
            if started is None:
                started = now
                log.dated("the event %r waits for %s, at most %s s" % (event, cause or "a listener", self.patience))
            if now - started >= self.patience:
                if cause is None:
                    self._heard = False
                    why = "no listener came back to the channel %r within %s s" % (self.channel, self.patience)
                else:
                    why = "Redis could not be reached for %s s (%s)" % (self.patience, cause)
                lost = EventsLost("the event %r was not sent: %s" % (event, why))
                log.dated_error(lost)
                raise lost from cause
            time.sleep(min(pause, started + self.patience - now))
            pause = min(pause * 2, self.longest_pause)
