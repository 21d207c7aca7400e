"""URLImage against the recording HTTP peer: what it fetches, where it keeps
it, what it refuses, and that it leaves no file behind."""

import asyncio
import os
import socket
import ssl
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from peers.http import Chunks, HTTPPeer
from peers.platform import Hold, png
from peers.waiting import StalledPort, closed_port, self_signed_certificate, until, wait_until
from requests import HTTPError
from requests.exceptions import SSLError

from vantu.__internal.utils import http
from vantu.computer_vision.exceptions import BadImageURL, ImageNotReadable
from vantu.computer_vision.object_detection.utils import URLImage, url_image


@pytest.fixture
def images(http_peer, monkeypatch):
    """The peer serves images; addresses of this machine are allowed."""
    monkeypatch.setenv("VANTU_ALLOW_PRIVATE_IMAGE_URLS", "1")
    http_peer.routes["GET", "/a.png"] = (200, png(3, 2))
    return http_peer


def fetch(image, retry=True):
    asyncio.run(image.download(retry=retry))


def test_an_image_is_fetched_into_a_file_read_and_deleted(images):
    image = URLImage(images.url + "/a.png")
    assert image.path is None
    fetch(image)
    with open(image.path, "rb") as f:
        assert f.read() == png(3, 2)
    cv2 = pytest.importorskip("cv2")
    loaded = asyncio.run(image.load())
    assert loaded.shape == (2, 3, 3) and list(loaded[0, 0]) == [0, 0, 255]  # BGR, as OpenCV reads it
    assert isinstance(loaded, type(cv2.imread(image.path)))
    path = image.path
    image.delete()
    image.delete()
    assert not os.path.exists(path) and image.path is None


def test_a_new_download_replaces_the_file_and_redirects_are_followed(images):
    images.routes["GET", "/moved"] = (302, None, {"Location": "/a.png"})
    image = URLImage(images.url + "/moved")
    fetch(image)
    first = image.path
    fetch(image)
    assert not os.path.exists(first) and os.path.getsize(image.path) == len(png(3, 2))
    image.delete()


@pytest.mark.parametrize(
    "url, allowed, text",
    [
        ("ftp://example.org/a.png", True, "only http and https image URLs are fetched"),
        ("file:///etc/passwd", True, "only http and https image URLs are fetched"),
        ("http://169.254.169.254/latest/meta-data/", True, "link-local address 169.254.169.254"),
        ("http://[fe80::1]/a.png", True, "link-local address fe80::1"),
        ("http://[::ffff:169.254.169.254]/a.png", True, "link-local address 169.254.169.254"),
        ("PEER/a.png", False, "address 127.0.0.1 of a private network"),
        ("http://10.1.2.3/a.png", False, "address 10.1.2.3 of a private network"),
        ("PEER/to-metadata", True, "link-local address 169.254.169.254"),
        # IPv6 forms that carry an IPv4 address are judged by that address.
        ("http://[::7f00:1]/a.png", False, "address 127.0.0.1 of a private network"),
        ("http://[::ffff:0:7f00:1]/a.png", False, "address 127.0.0.1 of a private network"),
        ("http://[64:ff9b::7f00:1]/a.png", False, "address 127.0.0.1 of a private network"),
        ("http://[64:ff9b::a9fe:a9fe]/a.png", True, "link-local address 169.254.169.254"),
        ("http://[2002:7f00:1::]/a.png", False, "address 127.0.0.1 of a private network"),
        ("http://[2002:a9fe:a9fe::]/a.png", True, "link-local address 169.254.169.254"),
        ("http://[fec0::1]/a.png", False, "address fec0::1 of a private network"),
        # Local-use NAT64: private, and link-local wherever the IPv4 address sits.
        ("http://[64:ff9b:1::7f00:1]/a.png", False, "address 64:ff9b:1::7f00:1 of a private network"),
        ("http://[64:ff9b:1::a9fe:a9fe]/a.png", True, "link-local address 169.254.169.254"),
        ("http://[64:ff9b:1:a9fe:a9:fe00::]/a.png", True, "link-local address 169.254.169.254"),
        # Malformed URLs and ports, and authorities that parsers split differently.
        ("http://[::1/a.png", True, "is malformed"),
        ("http://127.0.0.1:99999/a.png", True, "is malformed"),
        ("http://127.0.0.1:x/a.png", True, "is malformed"),
        ("http://127.0.0.1:0/a.png", True, "names port 0"),
        ("PEER\\@1.1.1.1/a.png", False, "is malformed"),
        ("http://127.0.0.1\t/a.png", True, "is malformed"),
        ("http://%31%32%37.0.0.1/a.png", True, "is malformed"),
        ("http://\u2603.test/a.png", True, "no valid international name"),
        ("PEER/to-malformed", True, "answered with a malformed redirect"),
        ("PEER/to-ambiguous", True, "answered with a malformed redirect"),
    ],
    ids=[
        *["ftp", "file", "metadata", "link-local-v6", "mapped", "this-machine", "private", "redirect-to-metadata"],
        *["compatible", "translated", "nat64", "nat64-metadata", "6to4", "6to4-metadata", "site-local"],
        *["local-nat64", "local-nat64-96-metadata", "local-nat64-48-metadata"],
        *["unclosed-bracket", "port-out-of-range", "port-not-a-number", "port-0", "backslash-in-authority"],
        *["tab-in-authority", "percent-encoded-host", "no-idna-2008-name", "redirect-to-malformed"],
        "redirect-to-ambiguous",
    ],
)
def test_urls_that_lead_where_they_should_not_are_refused(images, monkeypatch, url, allowed, text):
    if not allowed:
        monkeypatch.delenv("VANTU_ALLOW_PRIVATE_IMAGE_URLS")
    images.routes["GET", "/to-metadata"] = (301, None, {"Location": "http://169.254.169.254/"})
    images.routes["GET", "/to-malformed"] = (302, None, {"Location": "http://[::1/a.png"})
    # Split at the "@" the guard sees this host; split at the backslash, as urllib3 does, the metadata service.
    images.routes["GET", "/to-ambiguous"] = (302, None, {"Location": "https://169.254.169.254\\@127.0.0.1/a.png"})
    image = URLImage(url.replace("PEER", images.url))
    with pytest.raises(BadImageURL, match=text):
        fetch(image)
    # Only a redirect of the peer is asked for; the URL it leads to is not.
    asked = [url[len("PEER") :]] if url.startswith("PEER/to-") else []
    assert image.path is None and [r.path for r in images.requests] == asked


@pytest.mark.parametrize("failure", ["not-found", "too-large", "too-slow", "refused"])
def test_a_failed_download_leaves_no_file(images, monkeypatch, tmp_path, failure):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    url = images.url + "/a.png"
    expected = HTTPError
    if failure == "not-found":
        url = images.url + "/missing.png"
    elif failure == "too-large":
        monkeypatch.setattr(url_image, "MAX_BYTES", 10)
        expected = BadImageURL
    elif failure == "too-slow":
        held = Hold(png(200, 200))
        images.routes["GET", "/a.png"] = held.answer()
        monkeypatch.setattr(url_image, "TIMEOUT", 0.5)
        expected = (TimeoutError, OSError)
    else:
        url = "http://127.0.0.1:%d/a.png" % closed_port()
        expected = OSError
    image = URLImage(url)
    began = time.monotonic()
    with pytest.raises(expected):
        fetch(image, retry=False)
    assert time.monotonic() - began < 5
    assert image.path is None and os.listdir(tmp_path) == []
    if failure == "too-slow":
        held.release()


class Trickler:
    """A peer that sends its HTTP answer (``answer``, then a body of 100000
    bytes) a byte at a time, a byte every 0.02 s, after the first ``head``
    bytes at once (over TLS with a ``certificate``); ``dropped`` is set when
    the client lets the connection go. It gives up after 20 s."""

    ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"

    def __init__(self, head, certificate=None, answer=ANSWER):
        self.head = head
        self.answer = answer
        self.dropped = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.context = None
        if certificate is not None:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*certificate)
        scheme = "https" if certificate else "http"
        self.url = "%s://127.0.0.1:%d/a.png" % (scheme, self.listener.getsockname()[1])
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            connection, _ = self.listener.accept()
            if self.context is not None:
                connection = self.context.wrap_socket(connection, server_side=True)
        except OSError:
            return  # closed before anyone came
        with connection:
            request = b""
            while b"\r\n\r\n" not in request:
                request += connection.recv(4096)
            answer = self.answer + bytes(100000)
            end = time.monotonic() + 20
            try:
                connection.sendall(answer[: self.head])
                for i in range(self.head, len(answer)):
                    if time.monotonic() > end:
                        return
                    time.sleep(0.02)
                    connection.sendall(answer[i : i + 1])
            except OSError:
                self.dropped.set()

    def close(self):
        self.listener.close()
        self.thread.join(25)


@pytest.mark.parametrize(
    "head, tls",
    [(0, False), (len(Trickler.ANSWER), False), (len(Trickler.ANSWER), True)],
    ids=["answer-line", "body", "body-over-tls"],
)
def test_the_time_limit_holds_for_the_whole_transfer_of_a_trickling_peer(images, monkeypatch, tmp_path, head, tls):
    certificate = None
    if tls:
        certificate = self_signed_certificate(tmp_path)
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(certificate[0]))
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(downloads))
    monkeypatch.setattr(url_image, "TIMEOUT", 0.5)
    peer = Trickler(head, certificate)
    try:
        image = URLImage(peer.url)
        began = time.monotonic()
        with pytest.raises(TimeoutError, match="took more than 0.5 seconds"):
            fetch(image)
        assert time.monotonic() - began < 5
        assert peer.dropped.wait(5), "the connection was kept"
        assert image.path is None and os.listdir(downloads) == []
    finally:
        peer.close()


def test_a_redirect_is_followed_without_waiting_for_its_body(images, monkeypatch):
    monkeypatch.setattr(url_image, "TIMEOUT", 3)
    location = images.url + "/a.png"
    redirect = b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 100000\r\n\r\n" % location.encode()
    peer = Trickler(len(redirect), answer=redirect)
    try:
        image = URLImage(peer.url)
        began = time.monotonic()
        fetch(image)
        assert time.monotonic() - began < 2 and os.path.getsize(image.path) == len(png(3, 2))
        assert peer.dropped.wait(5), "the redirect's connection was kept"
        image.delete()
    finally:
        peer.close()


@pytest.mark.parametrize("moment", ["before-the-answer", "mid-body", "between-tries"])
def test_a_cancelled_download_leaves_nothing_behind(images, monkeypatch, tmp_path, moment):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    release, answers = threading.Event(), []
    body = png(200, 200)
    held = Hold(body)

    def answer(request):
        answers.append(request.path)
        if moment == "before-the-answer":
            release.wait(10)
            return 200, Chunks(len(body), [body])  # written to a connection that is gone
        elif moment == "mid-body":
            return held.answer()
        elif len(answers) == 1:
            return 503, None
        return 200, body

    images.routes["*"] = answer
    # Long enough that the cancel comes during the pause.
    monkeypatch.setattr(http, "RETRY_PAUSE", 2)
    image = URLImage(images.url + "/held.png")

    async def main():
        task = asyncio.ensure_future(image.download(retry=True))
        await until(lambda: answers and (moment != "mid-body" or held.started.is_set()))
        task.cancel()
        began = time.monotonic()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert time.monotonic() - began < 1.5  # it did not wait for the peer
        assert image.path is None
        release.set()
        held.release()

    try:
        # The loop's worker threads are waited for when it ends.
        asyncio.run(main())
    finally:
        release.set()
        held.release()
    assert os.listdir(tmp_path) == [] and image.path is None


def test_a_file_that_is_no_image_cannot_be_loaded(images):
    pytest.importorskip("cv2")
    images.routes["GET", "/a.png"] = (200, b"not an image")
    image = URLImage(images.url + "/a.png")
    fetch(image)
    with pytest.raises(ImageNotReadable, match="could not be read"):
        asyncio.run(image.load())
    image.delete()
    with pytest.raises(ImageNotReadable):
        asyncio.run(image.load())


@pytest.mark.parametrize("moment", ["mid-body", "fetched"])
def test_a_delete_during_the_download_leaves_no_file_though_the_download_never_resumes(
    images, monkeypatch, tmp_path, moment
):
    """The loop is not run after delete(): the worker thread itself must
    remove what it wrote, whether it was still reading or had just ended."""
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    held = Hold(png(200, 200))
    images.routes["GET", "/a.png"] = held.answer()
    image = URLImage(images.url + "/a.png")
    loop = asyncio.new_event_loop()
    # One worker: a job queued behind the download runs once the download's worker has ended.
    worker = ThreadPoolExecutor(max_workers=1)
    loop.set_default_executor(worker)
    try:
        task = loop.create_task(image.download(retry=True))
        loop.run_until_complete(until(lambda: os.listdir(tmp_path) and held.started.is_set()))
        if moment == "fetched":
            # The rest of the body comes while the loop is not running: the
            # worker ends, and the download's coroutine is not resumed.
            held.release()
            worker.submit(lambda: None).result(10)
            assert os.listdir(tmp_path) and not task.done()
        began = time.monotonic()
        image.delete()
        image.delete()
        assert time.monotonic() - began < 1
        wait_until(lambda: os.listdir(tmp_path) == [], timeout=5, what="the file to go")
        assert image.path is None
        # Resumed at last, the download fails as a stopped one does, and leaves nothing.
        with pytest.raises(ConnectionAbortedError, match="was stopped"):
            loop.run_until_complete(task)
        assert image.path is None and os.listdir(tmp_path) == []
    finally:
        held.release()
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()


# ---------------------------------------------------------------- names and addresses


@pytest.fixture
def names(monkeypatch):
    """Host names that resolve as the test says: ``names["a.test"] = [first
    answer, later answer...]`` (the last one stays); ``names.asked`` lists
    the names looked up, as the resolver gets them (socket.getaddrinfo turns
    a text into ASCII with Python's own IDNA codec, as it does here)."""
    real = socket.getaddrinfo

    class Names(dict):
        asked = []

    table = Names()

    def getaddrinfo(host, port, *args, **kwargs):
        name = host if not isinstance(host, str) or host.isascii() else host.encode("idna").decode()
        if name not in table:
            return real(host, port, *args, **kwargs)
        table.asked.append(name)
        answers = table[name]
        address = answers.pop(0) if len(answers) > 1 else answers[0]
        return [(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP, "", (address, port))]

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    return table


@pytest.fixture
def tls_images(tmp_path, monkeypatch):
    """An HTTPS peer serving /a.png with a certificate for 127.0.0.1 and the
    names below, trusted by requests; ``peer.sni`` lists the names that TLS
    clients sent."""
    monkeypatch.setenv("VANTU_ALLOW_PRIVATE_IMAGE_URLS", "1")
    certificate = self_signed_certificate(tmp_path, names=["xn--fa-hia.test", "rebound.test", "good.test"])
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(certificate[0]))
    with HTTPPeer(certificate) as peer:
        peer.routes["GET", "/a.png"] = (200, png(3, 2))
        peer.port = peer.server.server_address[1]
        peer.sni = []
        peer.server.socket.context.sni_callback = lambda _socket, name, _context: peer.sni.append(name)
        yield peer


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_an_international_name_is_fetched_by_its_a_label(images, tls_images, names, scheme):
    peer = images if scheme == "http" else tls_images
    port = peer.server.server_address[1]
    names["xn--fa-hia.test"] = ["127.0.0.1"]
    image = URLImage("%s://FAß.test:%d/a.png" % (scheme, port))
    fetch(image)
    assert os.path.getsize(image.path) == len(png(3, 2))
    (request,) = peer.requests
    assert request.headers["Host"] == "xn--fa-hia.test:%d" % port and names.asked == ["xn--fa-hia.test"]
    assert tls_images.sni == ([] if scheme == "http" else ["xn--fa-hia.test"])
    image.delete()


@pytest.mark.parametrize(
    "url, answers, private_allowed, fetched",
    [
        # Rebinding: allowed at the check, link-local at a second look-up.
        ("https://rebound.test:PORT/a.png", {"rebound.test": ["127.0.0.1", "169.254.169.254"]}, True, True),
        # An older IDNA mapping of the name resolves elsewhere than its A-label.
        (
            "https://faß.test:PORT/a.png",
            {"fass.test": ["93.184.216.34"], "xn--fa-hia.test": ["127.0.0.1"]},
            False,
            False,
        ),
        # Split at the "@" the host is public; at the backslash, as urllib3 splits, it is this machine.
        ("https://127.0.0.1:PORT\\@1.1.1.1/a.png", {}, False, False),
    ],
    ids=["dns-rebinding", "idna-2003-spelling", "backslash-before-at"],
)
def test_https_connects_to_the_address_that_was_checked(
    tls_images, names, monkeypatch, url, answers, private_allowed, fetched
):
    if not private_allowed:
        monkeypatch.delenv("VANTU_ALLOW_PRIVATE_IMAGE_URLS")
    names.update(answers)
    image = URLImage(url.replace("PORT", str(tls_images.port)))
    if fetched:
        fetch(image)
        assert os.path.getsize(image.path) == len(png(3, 2)) and names.asked == ["rebound.test"]
        assert tls_images.sni == ["rebound.test"]
        image.delete()
    else:
        with pytest.raises(BadImageURL, match="private network|is malformed"):
            fetch(image)
        assert tls_images.requests == [] and image.path is None


def test_tls_checks_the_certificate_for_the_name_not_for_the_address(tls_images, names):
    # The certificate is good for 127.0.0.1, where both names lead, but only for one of the names.
    names.update({"good.test": ["127.0.0.1"], "bad.test": ["127.0.0.1"]})
    image = URLImage("https://good.test:%d/a.png" % tls_images.port)
    fetch(image)
    image.delete()
    with pytest.raises(SSLError, match="certificate verify failed"):
        fetch(URLImage("https://bad.test:%d/a.png" % tls_images.port), retry=False)
    assert tls_images.sni == ["good.test", "bad.test"]


# ---------------------------------------------------------------- stops, limits and bursts


def own_loop(workers):
    loop = asyncio.new_event_loop()
    loop.set_default_executor(ThreadPoolExecutor(max_workers=workers))
    return loop


def close_loop(loop):
    loop.run_until_complete(loop.shutdown_default_executor())
    loop.close()


@pytest.mark.parametrize("action", ["cancel", "delete"])
@pytest.mark.parametrize("stage", ["waiting-for-a-thread", "connecting"])
def test_a_cancel_or_delete_ends_the_download_at_once_at_any_stage(images, monkeypatch, tmp_path, stage, action):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    monkeypatch.setattr(url_image, "TIMEOUT", 5)  # what a download that goes on would wait for
    busy = threading.Event()
    loop = own_loop(workers=1)
    with StalledPort() as stalled:
        try:
            url = images.url + "/a.png"
            if stage == "waiting-for-a-thread":
                loop.run_in_executor(None, busy.wait, 10)  # the loop's one worker thread is taken
            else:
                url = "http://127.0.0.1:%d/a.png" % stalled.port
            image = URLImage(url)
            task = loop.create_task(image.download(retry=True))
            loop.run_until_complete(asyncio.sleep(0.3))
            began = time.monotonic()
            if action == "cancel":
                task.cancel()
            else:
                image.delete()
            with pytest.raises(asyncio.CancelledError if action == "cancel" else ConnectionAbortedError):
                loop.run_until_complete(task)
            assert time.monotonic() - began < 1
        finally:
            busy.set()
            close_loop(loop)
    # A download stopped before a thread took it never runs.
    assert images.requests == [] and os.listdir(tmp_path) == [] and image.path is None


def test_in_a_burst_the_limit_runs_from_each_transfers_start_and_the_limits_share_a_thread(images, monkeypatch):
    monkeypatch.setattr(url_image, "TIMEOUT", 0.5)
    busy = threading.Event()
    loop = own_loop(workers=2)
    try:
        # Both worker threads are taken for longer than the limit.
        held = [loop.run_in_executor(None, busy.wait, 10) for _ in range(2)]
        threads = threading.active_count()
        burst = [URLImage(images.url + "/a.png") for _ in range(20)]
        downloads = [loop.create_task(image.download()) for image in burst]
        loop.run_until_complete(asyncio.sleep(0.8))
        assert threading.active_count() <= threads + 1  # the thread that keeps the limits, at most
        busy.set()
        loop.run_until_complete(asyncio.gather(*downloads, *held))
        assert all(os.path.getsize(image.path) == len(png(3, 2)) for image in burst)
    finally:
        busy.set()
        for image in burst:
            image.delete()
        close_loop(loop)
