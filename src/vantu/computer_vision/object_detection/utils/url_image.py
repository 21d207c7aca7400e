"""An image given by its URL, fetched for the inference session.

``URLImage(url)`` fetches nothing yet. ``await download(retry=True)`` fetches
the image over HTTP or HTTPS into a temporary file (``path``, set once the
image is in), on a worker thread, within ``TIMEOUT`` seconds for the whole
transfer (the connections are cut then, however slowly the peer sends) and
at most ``MAX_BYTES`` long. A failed or cancelled download leaves no file: a
cancel stops the transfer and waits for the worker before it goes on.
``await load()`` reads the file with OpenCV (an array, as ``cv2.imread``
gives it). ``delete()`` removes the file; it may be called any number of
times and does not wait. Called while a download is in hand, it stops that
download: the worker thread removes what it wrote as it ends, even if the
event loop never resumes the download, and the download, if resumed, fails
as a stopped one does (``ConnectionAbortedError``).

Only ``http`` and ``https`` URLs are fetched. The host a URL names, and the
host of every redirect, is resolved and each of its addresses checked; an
IPv6 address that carries an IPv4 one (mapped, translated, compatible,
NAT64 ``64:ff9b::/96`` or 6to4 ``2002::/16``) is judged by the IPv4 address.
Link-local addresses (a cloud VM's metadata service among them) are always
refused; addresses of this machine and of private, site-local or reserved
networks are refused unless the environment variable
``VANTU_ALLOW_PRIVATE_IMAGE_URLS`` is "1" (read at each download). Plain HTTP
connects to the address that was checked; HTTPS verifies the server's
certificate for the host.
"""

import ipaddress
import os
import socket
import tempfile
import threading
from urllib.parse import urljoin, urlsplit, urlunsplit

import requests

from ....__internal.utils import http
from ...exceptions import BadImageURL, ImageNotReadable

TIMEOUT = 30
MAX_BYTES = 50 * 1024 * 1024
MAX_REDIRECTS = 5
CHUNK_SIZE = 64 * 1024


_NAT64 = ipaddress.ip_network("64:ff9b::/96")
# Local-use NAT64 prefixes: where the IPv4 address sits in them is the
# network's choice, so they count as private.
_LOCAL_NAT64 = ipaddress.ip_network("64:ff9b:1::/48")


def _private_allowed():
    return os.environ.get("VANTU_ALLOW_PRIVATE_IMAGE_URLS", "") == "1"


def _carried_ipv4(address):
    """The IPv4 address that an IPv6 address leads to, or None."""
    if address.ipv4_mapped is not None:
        return address.ipv4_mapped
    if address.sixtofour is not None:
        return address.sixtofour
    value = int(address)
    # ::ffff:0:a.b.c.d (translated), ::a.b.c.d (compatible; :: and ::1 are
    # addresses of their own) and the NAT64 prefix.
    if value >> 32 == 0xFFFF0000 or (value >> 32 == 0 and value > 1) or address in _NAT64:
        return ipaddress.IPv4Address(value & 0xFFFFFFFF)
    return None


def _is_private(address):
    if not address.is_global or address.is_multicast:
        return True
    return address.version == 6 and (address.is_site_local or address in _LOCAL_NAT64)


def _split(url):
    """The parts of ``url`` and the port it names (None: the scheme's)."""
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError as error:
        raise BadImageURL("the image URL %r is malformed (%s)" % (url, error)) from None
    if port == 0:
        raise BadImageURL("the image URL %r names port 0" % url)
    return parts, port


def _checked_address(url):
    """The address to connect to for ``url``, once the URL's scheme and
    every address of its host are allowed."""
    parts, port = _split(url)
    if parts.scheme not in ("http", "https"):
        raise BadImageURL("only http and https image URLs are fetched, not %r" % url)
    if not parts.hostname:
        raise BadImageURL("the image URL %r names no host" % url)
    if port is None:
        port = 443 if parts.scheme == "https" else 80
    try:
        found = socket.getaddrinfo(parts.hostname, port, type=socket.SOCK_STREAM)
    except socket.gaierror as error:
        raise BadImageURL("the host of the image URL %r is unknown (%s)" % (url, error)) from None
    addresses = []
    for info in found:
        address = ipaddress.ip_address(info[4][0].split("%")[0])
        judged = address
        if address.version == 6:
            judged = _carried_ipv4(address) or address
            if address.ipv4_mapped is not None:
                address = address.ipv4_mapped
        if judged.is_link_local:
            raise BadImageURL("the image URL %r leads to the link-local address %s" % (url, judged))
        if _is_private(judged) and not _private_allowed():
            raise BadImageURL("the image URL %r leads to the address %s of a private network" % (url, judged))
        addresses.append(address)
    return parts, port, addresses[0]


def _pinned(url):
    """The URL to request and its headers: plain HTTP goes to the checked
    address, with the host in the Host header."""
    parts, port, address = _checked_address(url)
    if parts.scheme == "https":
        return url, {}
    host = "[%s]" % address if address.version == 6 else str(address)
    target = urlunsplit(("http", "%s:%d" % (host, port), parts.path or "/", parts.query, ""))
    return target, {"Host": parts.netloc.rpartition("@")[2]}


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
        """The fetched file, or None once deleted."""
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
            await http.off_loop(self._fetch, in_hand, retry, stop=in_hand.delete)
        except BaseException:
            # Closed rather than cancelled, this coroutine leaves the worker running.
            in_hand.delete()
            raise
        finally:
            if self._in_hand is in_hand:
                self._in_hand = None
        path = in_hand.take()
        if path is None:  # deleted once the worker had ended
            raise self._stopped(in_hand.transfer)
        self.path = path

    def _fetch(self, in_hand, retry):
        # The worker makes the file and, as it ends, removes it unless it is to be kept.
        with in_hand.transfer as transfer:
            handle, path = tempfile.mkstemp(prefix="vantu-image-")
            os.close(handle)
            fetched = False
            try:
                self._fetch_into(path, retry, transfer)
                fetched = True
            except Exception:
                # Cut by the time limit or by a stop (`_stopped` tells which).
                if transfer.stopped:
                    raise self._stopped(transfer) from None
                raise
            finally:
                in_hand.ended(path, fetched)

    def _fetch_into(self, path, retry, transfer):
        url = self.url
        for _ in range(MAX_REDIRECTS + 1):
            response = self._get(url, retry, transfer)
            with response:
                if response.is_redirect:
                    url = urljoin(url, response.headers["Location"])
                    continue
                response.raise_for_status()
                size = 0
                with open(path, "wb") as image:
                    for chunk in response.iter_content(CHUNK_SIZE):
                        size += len(chunk)
                        if size > MAX_BYTES:
                            raise BadImageURL("the image at %r is larger than %d bytes" % (self.url, MAX_BYTES))
                        image.write(chunk)
                # A connection cut by the stop can end a body early.
                if transfer.stopped:
                    raise self._stopped(transfer)
                return
        raise BadImageURL("the image URL %r redirects more than %d times" % (self.url, MAX_REDIRECTS))

    def _get(self, url, retry, transfer):
        def send():
            # Checked again at every try: the host's addresses may change.
            target, headers = _pinned(url)
            remaining = transfer.remaining()
            if remaining <= 0 or transfer.stopped:
                raise self._stopped(transfer)
            try:
                return transfer.get(target, headers=headers, stream=True, timeout=remaining, allow_redirects=False)
            except requests.RequestException:
                raise
            except ValueError as error:
                # requests reads the Location of a redirect even when it does not follow it.
                text = "the image URL %r is answered with a malformed redirect (%s)" % (url, error)
                raise BadImageURL(text) from None

        response = http.retried(send, retry, transfer.pause)
        if response is None:
            raise self._stopped(transfer)
        return response

    def _too_slow(self):
        return TimeoutError("the image at %r took more than %s seconds" % (self.url, TIMEOUT))

    def _stopped(self, transfer):
        if transfer.expired or transfer.remaining() <= 0:
            return self._too_slow()
        return ConnectionAbortedError("the download of %r was stopped" % self.url)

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
