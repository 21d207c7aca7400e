"""Requests to the platform's REST API, and streamed transfers that run on a
worker thread and can be stopped from the event loop."""

import asyncio
import socket
import threading
import time

import requests
import urllib3
from requests.adapters import HTTPAdapter

from ..data.user import authentication as user_auth

# A retried request is tried this many times in all; the pause between tries
# doubles from RETRY_PAUSE seconds.
RETRY_ATTEMPTS = 3
RETRY_PAUSE = 0.5
TIMEOUT = 60


class HttpRequest:
    """One request: ``post()`` or ``get()`` return (status code, response data).

    The data is the decoded JSON answer, the body text when it is not JSON,
    or None for an empty body. With ``with_auth`` the stored token goes in
    the Authorization header; with ``retry`` connection errors, time-outs
    and 5xx answers are tried again a bounded number of times (the last
    connection error is raised, the last 5xx answer returned).
    """

    def __init__(self, url, with_auth=False, retry=False, data=None):
        self.url = url
        self.with_auth = with_auth
        self.retry = retry
        self.data = data

    def post(self):
        return self._send("POST")

    def get(self):
        return self._send("GET")

    def _send(self, method):
        headers = auth_headers("application/json") if self.with_auth else {"Accept": "application/json"}
        response = retried(
            lambda: requests.request(method, self.url, json=self.data, headers=headers, timeout=TIMEOUT),
            self.retry,
        )
        return response.status_code, decode(response)


def auth_headers(accept):
    """Headers that accept ``accept`` and carry the stored token, if any."""
    headers = {"Accept": accept}
    token = user_auth.get_authorization_token()
    if token:
        headers["Authorization"] = "Token " + token
    return headers


def retried(send, retry, pause=time.sleep):
    """The answer of ``send()``, tried again after connection errors,
    time-outs and 5xx answers, RETRY_ATTEMPTS times in all when ``retry``.

    The last connection error is raised and the last 5xx answer returned;
    an answer tried again is closed. ``pause(seconds)`` waits between tries
    (the pause doubles from RETRY_PAUSE); when it returns true the tries end
    and None is returned.
    """
    attempts = RETRY_ATTEMPTS if retry else 1
    delay = RETRY_PAUSE
    for attempt in range(1, attempts + 1):
        last = attempt == attempts
        try:
            response = send()
        except (requests.ConnectionError, requests.Timeout):
            if last:
                raise
        else:
            if response.status_code < 500 or last:
                return response
            response.close()
        if pause(delay):
            return None
        delay *= 2


def decode(response):
    """The data of an answer: its JSON, its text when it is not JSON, None
    for an empty body."""
    if not response.content:
        return None
    try:
        return response.json()
    except ValueError:
        return response.text


# ------------------------------------------------------------ transfers

# The transfer whose request the thread is making, if any.
_making = threading.local()


class _Watched:
    """Connections whose sockets join the transfer of the thread that opens
    them, so that the transfer can shut them down from another thread."""

    def _new_conn(self):
        # Where urllib3 opens the socket of a connection, before any TLS.
        sock = super()._new_conn()
        transfer = getattr(_making, "transfer", None)
        if transfer is not None:
            transfer._opened(sock)
        return sock


class _HTTPConnection(_Watched, urllib3.connection.HTTPConnection):
    pass


class _HTTPSConnection(_Watched, urllib3.connection.HTTPSConnection):
    pass


class _HTTPPool(urllib3.HTTPConnectionPool):
    ConnectionCls = _HTTPConnection


class _HTTPSPool(urllib3.HTTPSConnectionPool):
    ConnectionCls = _HTTPSConnection


_WATCHED_POOLS = {"http": _HTTPPool, "https": _HTTPSPool}


class _Adapter(HTTPAdapter):
    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, **kwargs)
        self.poolmanager.pool_classes_by_scheme = _WATCHED_POOLS

    def proxy_manager_for(self, proxy, **kwargs):
        manager = super().proxy_manager_for(proxy, **kwargs)
        if isinstance(manager, urllib3.ProxyManager):  # a SOCKS manager keeps its own connections
            manager.pool_classes_by_scheme = _WATCHED_POOLS
        return manager


def _shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class Transfer:
    """Streamed requests that one worker thread makes and any thread can stop.

    ``get(url, **options)`` is ``requests.get`` (a session of its own for
    each call, as there). ``stop()`` shuts down every connection the
    transfer opened, and any it opens after, so that a read blocked on a
    slow or silent peer ends at once, however the peer paces its bytes;
    ``pause(seconds)`` waits between tries and is true once stopped (the
    ``pause`` of ``retried``). With ``limit`` seconds the transfer stops
    itself that long after it was made, and ``expired`` turns true. A body
    cut short by a stop can look complete: check ``stopped`` after reading.
    ``close()`` (or the end of a ``with`` block), once the worker is done,
    releases the sessions and the connections (the transfer holds each
    connection open until then).
    """

    def __init__(self, limit=None):
        self.expired = False
        self._stopped = threading.Event()
        self._lock = threading.Lock()
        self._sockets = []
        self._sessions = []
        self._timer = None
        self._deadline = None
        if limit is not None:
            self._deadline = time.monotonic() + limit
            self._timer = threading.Timer(limit, self._expire)
            self._timer.daemon = True
            self._timer.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    @property
    def stopped(self):
        return self._stopped.is_set()

    def remaining(self):
        """Seconds left before the limit (None without one)."""
        return None if self._deadline is None else self._deadline - time.monotonic()

    def get(self, url, **options):
        session = requests.Session()
        adapter = _Adapter()
        session.mount("http://", adapter)
        session.mount("https://", adapter)
        with self._lock:
            self._sessions.append(session)
        _making.transfer = self
        try:
            return session.get(url, **options)
        finally:
            _making.transfer = None

    def pause(self, seconds):
        return self._stopped.wait(seconds)

    def stop(self):
        with self._lock:
            self._stopped.set()
            for sock in self._sockets:
                _shut(sock)

    def _expire(self):
        self.expired = True
        self.stop()

    def _opened(self, sock):
        # A duplicate of the new socket: TLS moves the socket into an object
        # of its own and detaches this one, while a shutdown through either
        # descriptor ends the reads and writes of the thread that uses it.
        duplicate = sock.dup()
        with self._lock:
            self._sockets.append(duplicate)
            if self._stopped.is_set():
                _shut(duplicate)

    def close(self):
        if self._timer is not None:
            self._timer.cancel()
        with self._lock:
            sockets, self._sockets = self._sockets, []
            sessions, self._sessions = self._sessions, []
            for sock in sockets:
                sock.close()
        for session in sessions:
            session.close()


async def off_loop(function, *args, stop=None):
    """``function(*args)`` on a worker thread of the loop's executor.

    When the caller is cancelled, ``stop()`` is called and the function is
    waited for before the cancel goes on (cancels that come while it ends
    do not cut the wait short), so that nothing it writes outlives the
    caller.
    """
    future = asyncio.get_event_loop().run_in_executor(None, function, *args)
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        if stop is not None:
            stop()
        await wait_out(future)
        raise


async def wait_out(future):
    """Wait until ``future`` is done, whatever cancels come meanwhile; its
    error, if any, is marked as seen (the caller's own error goes on)."""
    while not future.done():
        try:
            await asyncio.wait([future])
        except asyncio.CancelledError:
            pass
    if not future.cancelled():
        future.exception()
