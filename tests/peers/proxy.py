"""A TCP proxy on loopback that can be frozen: a frozen link keeps its
connections open but passes no byte either way, like a peer that has stopped
answering (pings included).

``freeze()`` freezes the links open now; with ``hold_new`` set, links are
frozen from their first byte (a handshake that never completes). ``thaw()``
lets held bytes go; ``drop()`` cuts every link at once.
"""
import asyncio
import threading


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


class FreezableProxy:
    def __init__(self, target_port, host="127.0.0.1"):
        self.target = (host, target_port)
        self.hold_new = False
        self.links = []
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._ready = threading.Event()
        self.port = None

    def __enter__(self):
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the proxy did not start")
        return self

    def __exit__(self, *exc):
        self._loop.call_soon_threadsafe(self._stop.set_result, None)
        self._thread.join(10)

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

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main())
        self._loop.close()

    async def _main(self):
        self._stop = self._loop.create_future()
        server = await asyncio.start_server(self._accept, "127.0.0.1", 0)
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        await self._stop
        server.close()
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
