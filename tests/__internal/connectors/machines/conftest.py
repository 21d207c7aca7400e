import json

import pytest
from peers import sessions
from peers.harness import run

FLUSH = '"-- flush --"'


class Agent:
    """A connected `MachineClient` whose receive loop runs on the test's loop,
    talking to the recording WebSocket peer."""

    def __init__(self, client, peer, loop):
        self.client = client
        self.peer = peer
        self.loop = loop
        self.handled = 0
        self.seen = 0
        handler = client.ws.on_message

        async def counted(message):
            try:
                await handler(message)
            finally:
                self.handled += 1

        client.ws.on_message = counted
        self.receiving = loop.create_task(client.ws.recieve())

    def run(self, coro):
        return run(self.loop, coro)

    def replies(self):
        """What the agent has sent since the last call, as frame texts: a
        frame of the test's own goes last, and what precedes it has arrived."""

        async def flush():
            await self.client.ws.send_json(json.loads(FLUSH))
            await self.peer.until(lambda: FLUSH in self.peer.frames()[self.seen :])

        self.run(flush())
        frames = self.peer.frames()
        end = frames.index(FLUSH, self.seen)
        new, self.seen = frames[self.seen : end], end + 1
        return new

    def send(self, message):
        """Hand one message to the agent and wait until it is handled; the
        agent's replies."""
        count = self.handled
        self.peer.last.send_json(message)
        self.run(self.peer.until(lambda: self.handled > count))
        return self.replies()

    def settle(self, predicate):
        self.run(self.peer.until(predicate))


@pytest.fixture
def raw_code():
    """Sets the process-wide raw-code flag for one test."""
    from vantu.__internal.utils import system

    before = system.is_using_raw_code()
    yield system.set_using_raw_code
    system.set_using_raw_code(before)


@pytest.fixture
def agent(store, loop, ws_peer, monkeypatch):
    from vantu.__internal.connectors import config, machines
    from vantu.__internal.data.persistance import accounts

    accounts.save("ann", "tok")
    monkeypatch.setattr(config, "WS_API_BASE_URL", ws_peer.url)
    sessions.reset()
    client = machines.MachineClient("m-1")
    client.session_classes = sessions.table()
    client.ws.reconnection_interval = 0.01
    loop.links.append(client.ws)
    client.connect()
    run(loop, ws_peer.connected(1))
    return Agent(client, ws_peer, loop)
