"""A TCP proxy on loopback that can be frozen: a frozen link keeps its
connections open but passes no byte either way, like a peer that has stopped
answering (pings included).

``freeze()`` freezes the links open now; with ``hold_new`` set, links are
frozen from their first byte (a handshake that never completes). ``thaw()``
lets held bytes go; ``drop()`` cuts every link at once.
"""

import asyncio
import threading

from peers.background import BackgroundPeer


class _Link:
    def __init__(self, frozen):
        self.frozen = frozen
        self.writers = []

    async def pump(self, reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                while self.frozen:
                    await asyncio.sleep(0.005)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    def cut(self):
        for w in self.writers:
            w.transport.abort()


class FreezableProxy(BackgroundPeer):
    def __init__(self, target_port, host="127.0.0.1"):
        super().__init__()
        self.target = (host, target_port)
        self.hold_new = False
        self.links = []

    @property
    def url(self):
        return "ws://127.0.0.1:%d" % self.port

    def freeze(self):
        self._call(lambda: [setattr(link, "frozen", True) for link in self.links])

    def thaw(self):
        self._call(lambda: [setattr(link, "frozen", False) for link in self.links])

    def drop(self):
        self._call(lambda: [link.cut() for link in self.links])

    # ------------------------------------------------------------ inside

    def _call(self, fn):
        done = threading.Event()

        def run():
            try:
                fn()
            finally:
                done.set()

        self._loop.call_soon_threadsafe(run)
        done.wait(10)

    async def _start(self):
        self._server = await asyncio.start_server(self._accept, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _finish(self):
        self._server.close()
        for link in self.links:
            link.frozen = False
            link.cut()
        # The pumps end with their links; whatever is left is cancelled.
        tasks = [t for t in asyncio.all_tasks(self._loop) if t is not asyncio.current_task()]
        if tasks:
            await asyncio.wait(tasks, timeout=2)
        for t in tasks:
            t.cancel()

    async def _accept(self, client_reader, client_writer):
        link = _Link(self.hold_new)
        self.links.append(link)
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.target)
        except OSError:
            client_writer.transport.abort()
            return
        link.writers = [client_writer, server_writer]
        await asyncio.gather(link.pump(client_reader, server_writer), link.pump(server_reader, client_writer))
