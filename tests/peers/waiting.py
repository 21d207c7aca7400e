"""Small helpers the tests and their peers share: waiting for a condition,
a port where nothing listens, one where a connect never completes, and a
throw-away TLS certificate."""

import asyncio
import socket
import subprocess
import time


def wait_until(predicate, timeout=10, what="the condition"):
    """Block this thread until ``predicate()`` holds; fail after ``timeout``."""
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("waited in vain for %s" % what)
        time.sleep(0.005)


async def until(predicate, timeout=10, what="the condition"):
    """Await, on the caller's loop, until ``predicate()`` holds."""
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("waited in vain for %s" % what)
        await asyncio.sleep(0.005)


def closed_port():
    """A loopback port that nothing listens on (it was free a moment ago)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StalledPort:
    """A loopback port whose listener never accepts: its queue is full, so
    the kernel drops every further SYN and a connect to ``port`` waits (until
    its own time-out). Close it at the end (or use it in a ``with``)."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        while True:
            probe = socket.socket()
            probe.settimeout(0.2)
            try:
                probe.connect(("127.0.0.1", self.port))
            except TimeoutError:
                probe.close()
                return
            self.fillers.append(probe)  # it took the queue's last place

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        for sock in [*self.fillers, self.listener]:
            sock.close()


def self_signed_certificate(folder, common_name="localhost", names=()):
    """A certificate for 127.0.0.1 (and the host ``names``) and its key,
    made with openssl into ``folder``; returns (certificate path, key path)."""
    cert, key = folder / ("%s-cert.pem" % common_name), folder / ("%s-key.pem" % common_name)
    alternative = ",".join(["IP:127.0.0.1", *("DNS:" + name for name in names)])
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        + ["-days", "1", "-subj", "/CN=%s" % common_name, "-addext", "subjectAltName=" + alternative]
        + ["-keyout", str(key), "-out", str(cert)],
        check=True,
        capture_output=True,
    )
    return cert, key
