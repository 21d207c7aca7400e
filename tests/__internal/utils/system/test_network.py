"""The public-address lookup against a local HTTPS service with a certificate
made for the test, the private address and free ports."""

import ipaddress
import os
import shutil
import socket
import subprocess
import sys
import threading

import pytest
from peers.http import HTTPPeer
from peers.waiting import self_signed_certificate

from vantu.__internal.utils import system


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return self_signed_certificate(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def echo(certificate, monkeypatch):
    """An HTTPS service answering each GET with the next (status, body) of
    `answers`, or the last one once they run out; a body of None holds the
    answer until the test ends."""
    with HTTPPeer(certificate) as service:
        service.answers = [(200, "203.0.113.7")]
        service.release = threading.Event()

        def answer(request):
            status, body = service.answers.pop(0) if len(service.answers) > 1 else service.answers[0]
            if body is None:
                service.release.wait(10)
            return status, body

        service.routes["*"] = answer
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(certificate[0]))
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", service.url)
        yield service
        service.release.set()


def asked(service):
    return [(r.method, r.path) for r in service.requests]


@pytest.mark.parametrize(
    "body, address",
    [("203.0.113.7", "203.0.113.7"), ("  198.51.100.20\r\n", "198.51.100.20"), ("2001:db8::7\n", "2001:db8::7")],
)
def test_address_is_fetched_once_and_cached(echo, body, address):
    echo.answers = [(200, body)]
    assert system.get_public_ip() == address
    assert system.public_ip == address
    assert system.get_public_ip() == address
    assert asked(echo) == [("GET", "/")]


@pytest.mark.parametrize(
    "status, body",
    [(500, "203.0.113.7"), (404, "not found"), (200, ""), (200, "<html>rate limited</html>"), (200, "203.0.113.999")],
)
def test_an_answer_that_is_not_an_address_is_not_kept(echo, status, body):
    echo.answers = [(status, body), (200, "203.0.113.8")]
    assert system.get_public_ip() is None
    assert system.public_ip is None
    assert system.get_public_ip() == "203.0.113.8"
    assert len(echo.requests) == 2


def test_an_unreachable_service_gives_none_until_it_answers(echo, monkeypatch):
    url = echo.url
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", "https://127.0.0.1:%d" % closed.getsockname()[1])
    closed.close()
    assert system.get_public_ip() is None
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", url)
    assert system.get_public_ip() == "203.0.113.7"


def test_a_certificate_that_is_not_trusted_gives_none(echo, monkeypatch, tmp_path):
    other, _ = self_signed_certificate(tmp_path, "other")
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(other))
    assert system.get_public_ip() is None
    assert system.public_ip is None


def test_a_silent_service_times_out(echo, monkeypatch):
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_TIMEOUT", 0.2)
    echo.answers = [(200, None)]
    assert system.get_public_ip() is None
    assert system.public_ip is None


def test_a_cached_text_is_never_asked_again(echo, monkeypatch):
    monkeypatch.setattr(system, "public_ip", "")
    assert system.get_public_ip() == ""
    assert asked(echo) == []


def test_description_carries_the_public_address(echo):
    assert system.get_machine_specifications()["public_ip"] == "203.0.113.7"


def test_private_address_is_an_ipv4_address_of_this_host():
    address = system.get_private_ip()
    assert isinstance(ipaddress.ip_address(address), ipaddress.IPv4Address)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))


@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare")
def test_private_address_without_a_route_is_loopback():
    probe = "from vantu.__internal.utils import system; print(system.get_private_ip())"
    out = subprocess.run(
        ["unshare", "--net", sys.executable, "-c", probe], capture_output=True, text=True, env=dict(os.environ)
    )
    if out.returncode != 0 and "unshare" in out.stderr:
        pytest.skip("no network namespace here: " + out.stderr.strip())
    assert out.stdout.strip() == "127.0.0.1"


def test_free_tcp_port_can_be_bound():
    port = system.get_free_tcp_port()
    assert isinstance(port, int) and 0 < port < 65536
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", port))
