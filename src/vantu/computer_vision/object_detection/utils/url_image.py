"""An image given by its URL, fetched for the inference session.

``URLImage(url)`` fetches nothing yet. The coroutine ``download(retry=False)``
fetches the image over HTTP or HTTPS into a temporary file (``path``, set once
the image is in), on a worker thread, within ``TIMEOUT`` seconds for the whole
transfer (counted from the moment a worker thread takes it; the connections
are cut then, however slowly the peer sends) and at most ``MAX_BYTES`` long; a
download that runs out of time fails with ``TimeoutError``. With ``retry``,
refused or reset connections, time-outs and 5xx answers are tried again a few
times with a pause. A failed or cancelled download leaves no file: a cancel
stops the transfer at once, at any stage (a connect under way included), and
waits for the worker before it goes on. The coroutine ``load()`` reads the
file with OpenCV (an array, as ``cv2.imread`` gives it). ``delete()`` removes
the file; it may be called any number of times and does not wait. Called
while a download is in hand, it stops that download at once: the worker
thread removes what it wrote as it ends, even if the event loop never
resumes the download, and the download, if resumed, fails as a stopped one
does (``ConnectionAbortedError``).

Only ``http`` and ``https`` URLs are fetched. A URL is split once, as urllib3
splits it; one that parsers read differently (a backslash, a blank or a
control character in its authority, a percent sign in its host) is refused.
An international host name becomes its A-label (IDNA 2008 with the UTS 46
mapping), which is then the name resolved, sent in the ``Host`` header and,
over HTTPS, sent as SNI and checked against the certificate. The host, and
the host of every redirect (followed without reading the redirect's body),
is resolved once and each of its addresses checked; the request then
connects to the checked address, over HTTP and HTTPS alike. An IPv6
address that carries an IPv4 one (mapped, translated, compatible, NAT64
``64:ff9b::/96``, local-use NAT64 ``64:ff9b:1::/48`` or 6to4 ``2002::/16``)
is judged by the IPv4 address. Link-local addresses (a cloud VM's metadata
service among them), in any of these forms, are always refused; addresses
of this machine and of private, site-local or reserved networks are refused
unless the environment variable ``VANTU_ALLOW_PRIVATE_IMAGE_URLS`` is "1"
(read at each download).
"""

import ipaddress
import os
import re
import socket
import tempfile
import threading
from urllib.parse import urljoin

import idna
import requests
from requests.sessions import SessionRedirectMixin
from urllib3.exceptions import LocationParseError
from urllib3.util import Url, parse_url

from ....__internal.utils import http
from ...exceptions import BadImageURL, ImageNotReadable

TIMEOUT = 30
MAX_BYTES = 50 * 1024 * 1024
MAX_REDIRECTS = 5
CHUNK_SIZE = 64 * 1024

_PORTS = {"http": 80, "https": 443}
_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*):")
# The authority as RFC 3986 bounds it. urllib3 also ends it at a backslash
# and keeps blanks in it, where other parsers go on or drop them.
_AUTHORITY = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://([^/?#]*)")
_AMBIGUOUS = re.compile(r"[\\\x00-\x20\x7f]")
# The Location of a redirect, as requests reads it.
_REDIRECTS = SessionRedirectMixin()

_NAT64 = ipaddress.ip_network("64:ff9b::/96")
# Local-use NAT64 prefixes: how long the prefix is, and so where the IPv4
# address sits in it, is the network's choice, so they count as private.
_LOCAL_NAT64 = ipaddress.ip_network("64:ff9b:1::/48")


def _private_allowed():
    return os.environ.get("VANTU_ALLOW_PRIVATE_IMAGE_URLS", "") == "1"


def _carried_ipv4(address):
    """The IPv4 addresses that an IPv6 address may lead to (none, one, or
    for local-use NAT64 one for each place the network may put it)."""
    if address.ipv4_mapped is not None:
        return [address.ipv4_mapped]
    if address.sixtofour is not None:
        return [address.sixtofour]
    value = int(address)
    # ::ffff:0:a.b.c.d (translated), ::a.b.c.d (compatible; :: and ::1 are
    # addresses of their own) and the NAT64 prefix.
    if value >> 32 == 0xFFFF0000 or (value >> 32 == 0 and value > 1) or address in _NAT64:
        return [ipaddress.IPv4Address(value & 0xFFFFFFFF)]
    if address in _LOCAL_NAT64:
        # RFC 6052 layouts for the prefix lengths a /48 allows: bits 64-71
        # (the "u" octet) never carry the address.
        def bits(start, count):
            return (value >> (128 - start - count)) & ((1 << count) - 1)

        forms = (
            bits(48, 16) << 16 | bits(72, 16),
            bits(56, 8) << 24 | bits(72, 24),
            bits(72, 32),
            bits(96, 32),
        )
        return [ipaddress.IPv4Address(form) for form in forms]
    return []


def _is_private(address):
    if not address.is_global or address.is_multicast:
        return True
    return address.version == 6 and (address.is_site_local or address in _LOCAL_NAT64)


class _Malformed(Exception):
    pass


def _split(url):
    """scheme, userinfo, host, port, path and query of ``url``, split by
    urllib3's parser; the host as an A-label, or an IP address."""
    if not isinstance(url, str):
        raise _Malformed("not a text")
    scheme = _SCHEME.match(url)
    if scheme is None or scheme.group(1).lower() not in _PORTS:
        raise BadImageURL("only http and https image URLs are fetched, not %r" % url)
    authority = _AUTHORITY.match(url)
    if authority is not None and _AMBIGUOUS.search(authority.group(1)):
        raise _Malformed("a backslash, blank or control character in its authority")
    # urllib3 splits every scheme the same way and normalizes only http and
    # https: under another scheme the parts come back as written, so the host
    # is mapped here by one rule, and requests normalizes the path and query
    # of the URL made from these parts as it would have those of this one.
    try:
        parts = parse_url("x-as-written" + url[scheme.end(1) :])
    except LocationParseError as error:
        raise _Malformed(error) from None
    host = parts.host
    if not host:
        raise BadImageURL("the image URL %r names no host" % url)
    if "%" in host:
        raise _Malformed("a percent sign in its host")
    if host.startswith("["):
        host = host[1:-1].lower()
        try:
            ipaddress.IPv6Address(host)
        except ValueError as error:
            raise _Malformed(error) from None
    elif host.isascii():
        host = host.lower()
    else:
        try:
            host = idna.encode(host, uts46=True).decode("ascii")
        except idna.IDNAError as error:
            raise BadImageURL(
                "the host of the image URL %r is no valid international name (%s)" % (url, error)
            ) from None
    if parts.port == 0:
        raise BadImageURL("the image URL %r names port 0" % url)
    return scheme.group(1).lower(), parts.auth, host, parts.port, parts.path, parts.query


def _checked_address(url, host, port):
    """The address to connect to for ``host``, once each of its addresses is
    allowed."""
    try:
        found = [ipaddress.ip_address(host)]
    except ValueError:
        try:
            found = [
                ipaddress.ip_address(info[4][0].split("%")[0])
                for info in socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
            ]
        except socket.gaierror as error:
            raise BadImageURL("the host of the image URL %r is unknown (%s)" % (url, error)) from None
    addresses = []
    for address in found:
        judged = [address]
        if address.version == 6:
            carried = _carried_ipv4(address)
            # A local-use NAT64 address is private by itself, and link-local
            # by any of the addresses it may carry.
            judged = [address, *carried] if address in _LOCAL_NAT64 else carried or judged
            if address.ipv4_mapped is not None:
                address = address.ipv4_mapped
        for each in judged:
            if each.is_link_local:
                raise BadImageURL("the image URL %r leads to the link-local address %s" % (url, each))
        if not _private_allowed() and any(_is_private(each) for each in judged):
            raise BadImageURL("the image URL %r leads to the address %s of a private network" % (url, judged[0]))
        addresses.append(address)
    return addresses[0]


def _target(url):
    """What to request for ``url``: the URL with the checked address in
    place of the host, its headers (the host in ``Host``) and the name that
    TLS is to send and check."""
    scheme, auth, host, port, path, query = _split(url)
    address = _checked_address(url, host, port or _PORTS[scheme])
    named = "[%s]" % host if ":" in host else host
    if port is not None and port != _PORTS[scheme]:
        named += ":%d" % port
    connected = "[%s]" % address if address.version == 6 else str(address)
    target = Url(scheme=scheme, auth=auth, host=connected, port=port, path=path, query=query).url
    return target, {"Host": named}, host


def _write(handle, data):
    view = memoryview(data)
    while view:
        view = view[os.write(handle, view) :]


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


class _InHand:
    """A download in hand: its transfer, and its file, which the worker
    makes and holds until the download's coroutine takes it. Whichever of
    the worker's end and ``delete()`` comes last removes a file that is not
    to be kept, so it goes even if the coroutine never resumes."""

    def __init__(self):
        self.transfer = http.Transfer(limit=TIMEOUT)
        self._lock = threading.Lock()
        self._deleted = False
        self._path = None

    def ended(self, path, fetched):
        """The worker's last step: ``path`` is kept only when it was fetched
        and the download not deleted meanwhile."""
        with self._lock:
            keep = fetched and not self._deleted
            if keep:
                self._path = path
        if not keep:
            _remove(path)

    def delete(self):
        self.transfer.stop()
        with self._lock:
            self._deleted = True
            path, self._path = self._path, None
        if path is not None:
            _remove(path)

    def take(self):
        """The fetched file, or None once deleted (or never fetched)."""
        with self._lock:
            path, self._path = self._path, None
        return path


class URLImage:
    def __init__(self, url):
        self.url = url
        self.path = None
        self._in_hand = None

    async def download(self, retry=False):
        self.delete()
        in_hand = self._in_hand = _InHand()
        try:
            await in_hand.transfer.run(self._fetch, in_hand, retry)
        except BaseException:
            # Closed rather than cancelled, this coroutine leaves the worker running.
            in_hand.delete()
            raise
        finally:
            if self._in_hand is in_hand:
                self._in_hand = None
        path = in_hand.take()
        if path is None:  # deleted before the worker took it or once it had ended
            raise self._stopped(in_hand.transfer)
        self.path = path

    def _fetch(self, in_hand, retry):
        # The worker makes the file and, as it ends, removes it unless it is to be kept.
        with in_hand.transfer as transfer:
            # Written through the descriptor mkstemp opened: a file opened
            # again with truncation gets its blocks allocated as it is closed
            # (ext4), which makes its removal soon after slow.
            handle, path = tempfile.mkstemp(prefix="vantu-image-")
            fetched = False
            try:
                try:
                    self._fetch_into(handle, retry, transfer)
                finally:
                    os.close(handle)
                fetched = True
            except Exception as error:
                # Cut by the time limit, a stop, or a socket's own time-out.
                if transfer.stopped or isinstance(error, requests.Timeout):
                    raise self._stopped(transfer) from None
                raise
            finally:
                in_hand.ended(path, fetched)

    def _fetch_into(self, handle, retry, transfer):
        url = self.url
        for _ in range(MAX_REDIRECTS + 1):
            response = self._get(url, retry, transfer)
            with response:
                if response.is_redirect:
                    try:
                        url = urljoin(url, _REDIRECTS.get_redirect_target(response))
                        _split(url)
                    except (ValueError, _Malformed) as error:
                        text = "the image URL %r is answered with a malformed redirect (%s)" % (self.url, error)
                        raise BadImageURL(text) from None
                    continue
                response.raise_for_status()
                size = 0
                for chunk in response.iter_content(CHUNK_SIZE):
                    size += len(chunk)
                    if size > MAX_BYTES:
                        raise BadImageURL("the image at %r is larger than %d bytes" % (self.url, MAX_BYTES))
                    _write(handle, chunk)
                # A connection cut by the stop can end a body early.
                if transfer.stopped:
                    raise self._stopped(transfer)
                return
        raise BadImageURL("the image URL %r redirects more than %d times" % (self.url, MAX_REDIRECTS))

    def _get(self, url, retry, transfer):
        def send():
            # Checked again at every try: the host's addresses may change.
            try:
                target, headers, name = _target(url)
            except _Malformed as error:
                raise BadImageURL("the image URL %r is malformed (%s)" % (url, error)) from None
            if transfer.remaining() <= 0 or transfer.stopped:
                raise self._stopped(transfer)
            # No socket time-outs: the transfer's limit cuts its connections,
            # and a socket with a time-out polls before every read and write.
            options = dict(headers=headers, stream=True, timeout=None, allow_redirects=False)
            try:
                return transfer.get(target, server_hostname=name, **options)
            except requests.RequestException:
                raise
            except ValueError as error:  # what requests cannot encode of the URL (its user name, say)
                raise BadImageURL("the image URL %r is malformed (%s)" % (url, error)) from None

        response = http.retried(send, retry, transfer.pause)
        if response is None:
            raise self._stopped(transfer)
        return response

    def _stopped(self, transfer):
        """The error of a download cut short: by a stop, or by its time
        limit (the transfer's own, or a socket's that came first)."""
        if transfer.stopped and not transfer.expired:
            return ConnectionAbortedError("the download of %r was stopped" % self.url)
        return TimeoutError("the image at %r took more than %s seconds" % (self.url, transfer.limit))

    async def load(self):
        import cv2

        image = None if self.path is None else cv2.imread(self.path)
        if image is None:
            raise ImageNotReadable("the image at %r could not be read" % self.url)
        return image

    def delete(self):
        in_hand, self._in_hand = self._in_hand, None
        if in_hand is not None:
            in_hand.delete()
        path, self.path = self.path, None
        if path is not None:
            _remove(path)

    def __repr__(self):
        return "<URLImage %r>" % self.url
