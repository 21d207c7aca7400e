"""Requests to the platform's REST API, and streamed transfers that run on a
worker thread and can be stopped from any thread."""

import asyncio
import errno
import functools
import heapq
import itertools
import os
import select
import socket
import sys
import threading
import time

import requests
import urllib3
from requests.adapters import HTTPAdapter
from urllib3.exceptions import ConnectTimeoutError, NameResolutionError, NewConnectionError
from urllib3.util.connection import allowed_gai_family

from ..data.user import authentication as user_auth

# A retried request is tried this many times in all; the pause between tries
# doubles from RETRY_PAUSE seconds.
RETRY_ATTEMPTS = 3
RETRY_PAUSE = 0.5
TIMEOUT = 60

# What a try that failed on its way can end with: the connection refused,
# reset or cut (a body cut short among them), or a time-out.
CUT = (requests.ConnectionError, requests.Timeout, requests.exceptions.ChunkedEncodingError)


class HttpRequest:
    """One request: ``post()`` or ``get()`` return (status code, response data).

    The data is the decoded JSON answer, the body text when it is not JSON,
    or None for an empty body. With ``with_auth`` the stored token, read
    when the request is made, goes in the Authorization header; with ``retry`` connection errors (a body cut
    short among them), time-outs and 5xx answers are tried again a bounded
    number of times (the last connection error is raised, the last 5xx
    answer returned). Made with a ``transfer``, the request is one of that
    transfer's (see ``Transfer``), so that a stop cuts it at once.
    """

    def __init__(self, url, with_auth=False, retry=False, data=None, transfer=None):
        self.url = url
        self.with_auth = with_auth
        self.retry = retry
        self.data = data
        self.transfer = transfer
        # Read on the thread that makes the request, which may then send it
        # from a worker: the record store's one session is not for several
        # threads at once.
        self._headers = auth_headers("application/json") if with_auth else {"Accept": "application/json"}

    def post(self):
        return self._send("POST")

    def get(self):
        return self._send("GET")

    def _send(self, method):
        headers = self._headers
        transfer = self.transfer
        send = requests.request if transfer is None else transfer.request
        response = retried(
            lambda: send(method, self.url, json=self.data, headers=headers, timeout=TIMEOUT),
            self.retry,
            time.sleep if transfer is None else transfer.pause,
        )
        if response is None:
            raise ConnectionAbortedError("the request to %s was stopped" % self.url)
        with response:
            return response.status_code, decode(response)


def auth_headers(accept):
    """Headers that accept ``accept`` and carry the stored token, if any."""
    headers = {"Accept": accept}
    token = user_auth.get_authorization_token()
    if token:
        headers["Authorization"] = "Token " + token
    return headers


def retried(send, retry, pause=time.sleep):
    """The answer of ``send()``, tried again after the errors of ``CUT`` and
    after 5xx answers, RETRY_ATTEMPTS times in all when ``retry``.

    The last error is raised and the last 5xx answer returned; an answer
    tried again is closed. ``pause(seconds)`` waits between tries (the pause
    doubles from RETRY_PAUSE); when it returns true the tries end and None is
    returned.
    """
    attempts = RETRY_ATTEMPTS if retry else 1
    delay = RETRY_PAUSE
    for attempt in range(1, attempts + 1):
        last = attempt == attempts
        try:
            response = send()
        except CUT:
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


class _Timers:
    """The time limits of all transfers, on one thread: ``add(when, action)``
    calls ``action()`` once ``time.monotonic()`` reaches ``when``, unless the
    entry it returns is given to ``cancel`` first."""

    def __init__(self):
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._heap = []
        self._order = itertools.count()
        self._thread = None

    def add(self, when, action):
        entry = [when, next(self._order), action]
        with self._lock:
            heapq.heappush(self._heap, entry)
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._run, name="vantu-transfer-limits", daemon=True)
                self._thread.start()
            elif self._heap[0] is entry:
                self._changed.notify()
        return entry

    @staticmethod
    def cancel(entry):
        # Lets go of the action now (one store, under the interpreter lock);
        # the entry goes when its time comes. An action already taken may
        # still be called: the transfer's own flags tell it apart.
        entry[2] = None

    def _run(self):
        while True:
            with self._lock:
                while True:
                    while self._heap and self._heap[0][2] is None:
                        heapq.heappop(self._heap)
                    if not self._heap:
                        self._changed.wait()
                        continue
                    wait = self._heap[0][0] - time.monotonic()
                    if wait <= 0:
                        break
                    self._changed.wait(wait)
                action = heapq.heappop(self._heap)[2]
            try:
                action()
            except Exception:  # the other limits are kept whatever one action does
                pass


_timers = _Timers()
if hasattr(os, "register_at_fork"):
    # A child starts with no limits to keep, and locks no thread of its own holds.
    os.register_at_fork(after_in_child=_timers.__init__)


# The transfer whose request the thread is making, if any.
_making = threading.local()


class _Watched:
    """Connections that the transfer of the thread opening them makes: each
    socket joins the transfer before it connects, so that a stop from
    another thread ends the connect, the TLS handshake and every read."""

    def _new_conn(self):
        transfer = getattr(_making, "transfer", None)
        if transfer is None:
            return super()._new_conn()
        # urllib3's own errors for each failure, as its _new_conn raises them.
        try:
            sock = transfer._connect(
                self._dns_host, self.port, self.timeout, self.source_address, self.socket_options, self._DETACHED
            )
        except socket.gaierror as error:
            raise NameResolutionError(self.host, self, error) from error
        except TimeoutError as error:
            text = "Connection to %s timed out. (connect timeout=%s)" % (self.host, self.timeout)
            raise ConnectTimeoutError(self, text) from error
        except OSError as error:
            raise NewConnectionError(self, "Failed to establish a new connection: %s" % error) from error
        sys.audit("http.client.connect", self, self.host, self.port)
        return sock


class _HTTPConnection(_Watched, urllib3.connection.HTTPConnection):
    _DETACHED = False


class _HTTPSConnection(_Watched, urllib3.connection.HTTPSConnection):
    # TLS moves the socket into an object of its own and detaches this one.
    _DETACHED = True


class _HTTPPool(urllib3.HTTPConnectionPool):
    ConnectionCls = _HTTPConnection


class _HTTPSPool(urllib3.HTTPSConnectionPool):
    ConnectionCls = _HTTPSConnection


_WATCHED_POOLS = {"http": _HTTPPool, "https": _HTTPSPool}


class _Adapter(HTTPAdapter):
    """Watched connections; with ``server_hostname``, TLS sends it as SNI
    and checks the certificate against it, whatever host the URL names."""

    def __init__(self, server_hostname=None):
        self.server_hostname = server_hostname
        super().__init__()

    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, **kwargs)
        self.poolmanager.pool_classes_by_scheme = _WATCHED_POOLS

    def proxy_manager_for(self, proxy, **kwargs):
        manager = super().proxy_manager_for(proxy, **kwargs)
        if isinstance(manager, urllib3.ProxyManager):  # a SOCKS manager keeps its own connections
            manager.pool_classes_by_scheme = _WATCHED_POOLS
        return manager

    def build_connection_pool_key_attributes(self, request, verify, cert=None):
        host, pool = super().build_connection_pool_key_attributes(request, verify, cert)
        if self.server_hostname is not None:
            pool["server_hostname"] = self.server_hostname  # urllib3 drops it for plain HTTP
        return host, pool


class _Session(requests.Session):
    def resolve_redirects(self, response, request, *args, yield_requests=False, **kwargs):
        if yield_requests:
            # Only for `Response.next` of a redirect the caller follows
            # itself: the redirect's body stays unread, and no next request
            # is prepared from its Location.
            return iter(())
        return super().resolve_redirects(response, request, *args, **kwargs)


def _shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _settle(outcome, future):
    """Give ``outcome`` the state of the finished ``future`` (on the loop)."""
    if outcome.done():
        return
    if future.cancelled():
        outcome.cancel()
    elif future.exception() is not None:
        outcome.set_exception(future.exception())
    else:
        outcome.set_result(future.result())


def _drop(future, outcome):
    """A work dropped while it waited: cancelled, the executor's future
    takes it off the queue, and the waiter goes on with None."""
    future.cancel()
    if not outcome.done():
        outcome.set_result(None)


class Transfer:
    """Streamed requests that one worker thread makes and any thread can stop.

    ``await run(function, *args)`` runs the transfer's work on a worker thread
    of the loop's executor. ``get(url, server_hostname=None, **options)`` is
    ``requests.get`` (a session of its own for each call, as there; with
    ``server_hostname``, TLS sends that name and checks the certificate for
    it, whatever host the URL names), ``request(method, url, **options)``
    likewise. ``stop()`` shuts down every connection the transfer opened, and
    any it opens after, so that a connect, a TLS handshake or a read blocked
    on a slow or silent peer ends at once, however the peer paces its bytes;
    a work still waiting for a thread is dropped (it never runs, and ``run``
    returns None at once). ``pause(seconds)`` waits between tries and is true
    once stopped (the ``pause`` of ``retried``). With ``limit`` seconds the
    transfer stops itself that long after its work began (after a thread took
    it, or its first request), and ``expired`` turns true; the limits of all
    transfers are kept by one thread. A body cut short by a stop can look
    complete: check ``stopped`` after reading. ``close()`` (or the end of a
    ``with`` block), once the worker is done, releases the sessions and the
    connections (the transfer holds each TLS connection open until then).
    """

    def __init__(self, limit=None):
        self.limit = limit
        self.expired = False
        self._stopped = threading.Event()
        self._lock = threading.Lock()
        self._sockets = []
        self._sessions = []
        self._deadline = None
        self._timer = None
        self._queued = None  # the futures of the work while it waits for a thread
        self._closed = False

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    @property
    def stopped(self):
        return self._stopped.is_set()

    def remaining(self):
        """Seconds left before the limit (None without one)."""
        if self.limit is None:
            return None
        if self._deadline is None:
            return self.limit
        return self._deadline - time.monotonic()

    async def run(self, function, *args):
        """``function(*args)`` on a worker thread, as this transfer's work
        (one per transfer). When the caller is cancelled the transfer is
        stopped and the work, if a thread has taken it, waited for before
        the cancel goes on (cancels that come meanwhile do not cut the wait
        short), so that nothing it writes outlives the caller."""
        loop = asyncio.get_running_loop()
        # The caller waits on a future of its own, which a cancel may cancel
        # and a drop settles, while the executor's future follows the work.
        outcome = loop.create_future()
        with self._lock:
            if self._stopped.is_set():
                return None
            future = loop.run_in_executor(None, self._work, function, args)
            self._queued = (future, outcome)
        future.add_done_callback(functools.partial(_settle, outcome))
        try:
            return await outcome
        except asyncio.CancelledError:
            self.stop()
            await wait_out(future)
            raise

    def _work(self, function, args):
        with self._lock:
            if self._queued is None:  # dropped by a stop
                return None
            self._queued = None
        self._begin()
        return function(*args)

    def _begin(self):
        with self._lock:
            if self.limit is None or self._deadline is not None:
                return
            self._deadline = time.monotonic() + self.limit
            self._timer = _timers.add(self._deadline, self._expire)

    def get(self, url, server_hostname=None, **options):
        return self.request("GET", url, server_hostname, **options)

    def request(self, method, url, server_hostname=None, **options):
        self._begin()
        session = _Session()
        adapter = _Adapter(server_hostname)
        session.mount("http://", adapter)
        session.mount("https://", adapter)
        with self._lock:
            self._sessions.append(session)
        _making.transfer = self
        try:
            return session.request(method, url, **options)
        finally:
            _making.transfer = None

    def pause(self, seconds):
        return self._stopped.wait(seconds)

    def stop(self):
        with self._lock:
            self._stopped.set()
            queued, self._queued = self._queued, None
            for sock, _ in self._sockets:
                _shut(sock)
        if queued is not None:
            future, _ = queued
            try:
                future.get_loop().call_soon_threadsafe(_drop, *queued)
            except RuntimeError:
                pass  # the loop is closed: nobody waits for the work

    def _expire(self):
        with self._lock:
            if self._stopped.is_set() or self._closed:
                return  # stopped first (a stop, not a time-out), or over
            self.expired = True
        self.stop()

    def _connect(self, host, port, timeout, source_address, options, detached):
        """A socket connected to ``host`` and ``port``, its addresses tried
        in turn as urllib3 tries them. Each socket joins the transfer before
        its connect, which does not block until the transfer has looked at
        ``stopped``: a stop at any moment ends the connect. A socket that is
        to be ``detached`` joins by a duplicate of its own."""
        if timeout is not None and not isinstance(timeout, (int, float)):
            timeout = socket.getdefaulttimeout()  # urllib3's "the default"
        error = None
        for family, kind, protocol, _, address in _addresses(host.strip("[]"), port):
            if self.stopped:
                break
            sock = socket.socket(family, kind | _NONBLOCKING, protocol)
            try:
                self._opened(sock, detached)
                for option in options or ():
                    sock.setsockopt(*option)
                if source_address:
                    sock.bind(source_address)
                if not _NONBLOCKING:
                    sock.setblocking(False)
                code = sock.connect_ex(address)
                if code in _IN_PROGRESS and not self.stopped:
                    _wait_connected(sock, timeout)
                    code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if self.stopped:
                    raise ConnectionAbortedError("the transfer was stopped")
                if code:
                    raise OSError(code, os.strerror(code))
                sock.settimeout(timeout)
                return sock
            except OSError as failed:
                error = failed
                sock.close()
        raise error or ConnectionAbortedError("the transfer was stopped")

    def _opened(self, sock, detached):
        # A shutdown through a duplicate descriptor ends the connect, reads
        # and writes of the thread that uses the socket as well. The
        # transfer closes its duplicates; the sockets themselves are their
        # connections' to close.
        joined = sock.dup() if detached else sock
        with self._lock:
            self._sockets.append((joined, detached))
            if self._stopped.is_set():
                _shut(joined)

    def close(self):
        if self._timer is not None:
            _timers.cancel(self._timer)
        with self._lock:
            self._closed = True
            sockets, self._sockets = self._sockets, []
            sessions, self._sessions = self._sessions, []
            for sock, duplicate in sockets:
                if duplicate:
                    sock.close()
        for session in sessions:
            session.close()


def _addresses(host, port):
    """What ``socket.getaddrinfo`` gives for ``host`` and ``port`` (a stream
    socket, the families urllib3 allows); an IP address is not looked up."""
    for family in (socket.AF_INET, socket.AF_INET6):
        try:
            socket.inet_pton(family, host)
        except OSError:
            continue
        address = (host, port) if family == socket.AF_INET else (host, port, 0, 0)
        return [(family, socket.SOCK_STREAM, socket.IPPROTO_TCP, "", address)]
    return socket.getaddrinfo(host, port, allowed_gai_family(), socket.SOCK_STREAM)


# Where the platform has it, a socket is made non-blocking at once.
_NONBLOCKING = getattr(socket, "SOCK_NONBLOCK", 0)
_IN_PROGRESS = {errno.EINPROGRESS, errno.EWOULDBLOCK, getattr(errno, "WSAEWOULDBLOCK", errno.EWOULDBLOCK)}


def _wait_connected(sock, timeout):
    """Wait until the connect of ``sock`` has ended, ``timeout`` seconds at
    most (None: no limit); TimeoutError when the time runs out first."""
    if hasattr(select, "poll"):
        poller = select.poll()
        poller.register(sock, select.POLLOUT)
        ended = poller.poll(None if timeout is None else max(0.0, timeout) * 1000)
    else:
        _, writable, failed = select.select([], [sock], [sock], timeout)
        ended = writable or failed
    if not ended:
        raise TimeoutError("timed out")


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
