"""Fixtures shared by the tests of the transport and of the agent: an event
loop of the test's own, the WebSocket peer, and a record of the console
lines the package logs (the log module still writes them)."""

import asyncio

import pytest

from peers.websocket import WebSocketPeer


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.links = []  # client connections to cut before the loop closes
    yield loop
    pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
    for t in pending:
        t.cancel()
    if pending:
        loop.run_until_complete(asyncio.wait(pending, timeout=5))
    # Work handed to threads must not report to a closed loop after the test.
    loop.run_until_complete(loop.shutdown_default_executor())
    for owner in loop.links:
        ws = getattr(owner, "ws", None)
        if ws is not None and getattr(ws, "transport", None) is not None:
            ws.transport.abort()
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    asyncio.set_event_loop(None)


@pytest.fixture
def ws_peer():
    with WebSocketPeer() as peer:
        yield peer


class Console:
    """The dated and dated_error lines, as (kind, text) pairs."""

    def __init__(self):
        self.lines = []

    def texts(self, kind=None):
        return [text for k, text in self.lines if kind is None or k == kind]

    def count(self, text):
        return sum(1 for _, t in self.lines if t == text)


@pytest.fixture
def console(monkeypatch):
    from vantu.__internal.utils import log

    record = Console()
    for kind in ("dated", "dated_error"):
        real = getattr(log, kind)

        def logged(message, _kind=kind, _real=real):
            record.lines.append((_kind, str(message)))
            _real(message)

        monkeypatch.setattr(log, kind, logged)
    return record


def run(loop, coro, timeout=20):
    """Run ``coro`` on ``loop``, failing instead of hanging."""
    return loop.run_until_complete(asyncio.wait_for(coro, timeout))
