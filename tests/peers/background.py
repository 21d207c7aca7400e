"""A peer that runs on an event loop of its own, in a daemon thread, so that
it never shares the loop of the client under test.

Subclasses define ``_start`` (listen, and set ``port``) and ``_finish`` (cut
what is left); both run on the peer's loop.
"""

import asyncio
import threading


class BackgroundPeer:
    def __init__(self):
        self.port = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._ready = threading.Event()
        self._stop = None

    def __enter__(self):
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("%s did not start" % type(self).__name__)
        return self

    def __exit__(self, *exc):
        self._loop.call_soon_threadsafe(self._stop.set_result, None)
        self._thread.join(10)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main())
        self._loop.close()

    async def _main(self):
        self._stop = self._loop.create_future()
        await self._start()
        self._ready.set()
        await self._stop
        await self._finish()

    async def _start(self):
        raise NotImplementedError

    async def _finish(self):
        pass
