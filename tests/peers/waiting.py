"""Small helpers the tests and their peers share: waiting for a condition,
a port where nothing listens, and a throw-away TLS certificate."""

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


def self_signed_certificate(folder, common_name="localhost"):
    """A certificate for 127.0.0.1 and its key, made with openssl into
    ``folder``; returns (certificate path, key path)."""
    cert, key = folder / ("%s-cert.pem" % common_name), folder / ("%s-key.pem" % common_name)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        + ["-days", "1", "-subj", "/CN=%s" % common_name, "-addext", "subjectAltName=IP:127.0.0.1"]
        + ["-keyout", str(key), "-out", str(cert)],
        check=True,
        capture_output=True,
    )
    return cert, key
