"""Files fetched from the platform's REST API, for the installers.

A download runs on a worker thread (``http.Transfer.run``) while its
coroutine relays the progress on the caller's event loop, so the loop stays
free for the link. Requests carry the stored token as ``HttpRequest`` does
and use its retry settings and time-out (``http.RETRY_ATTEMPTS``,
``http.RETRY_PAUSE``, ``http.TIMEOUT``, read at each download).
"""

import asyncio

from ..connectors import errors
from . import http

CHUNK_SIZE = 64 * 1024
# Without a length, progress is told every this many bytes.
UNSIZED_STEP = 1024 * 1024


class _Progress:
    """The progress of a download, told at most once per percent (per
    UNSIZED_STEP without a length) and never backwards: a try made again
    from the start tells nothing until it passes what was told."""

    def __init__(self, report):
        self.report = report
        self.total = None
        self.done = 0
        self.told = -1

    def restart(self, total):
        self.total, self.done = total, 0

    def add(self, count):
        self.done += count
        mark = self.done * 100 // self.total if self.total else self.done // UNSIZED_STEP
        if mark > self.told:
            self.told = mark
            self.report(self.done, self.total)

    def end(self):
        if self.told == -1 or (self.total is None and self.done % UNSIZED_STEP):
            self.report(self.done, self.total)


def _transfer(url, path, headers, retry, transfer, report):
    """Fetch ``url`` into ``path``. With ``retry``, a try that fails on its
    way (refused, reset, cut short mid-body, timed out, or a 5xx answer) is
    made again from the start, as ``http.retried`` makes them."""
    progress = _Progress(report)

    def attempt():
        response = transfer.get(url, headers=headers, stream=True, timeout=http.TIMEOUT)
        if response.status_code >= 400:
            return response
        with response, open(path, "wb") as target:
            length = response.headers.get("Content-Length")
            progress.restart(int(length) if length and length.isdigit() else None)
            for chunk in response.iter_content(CHUNK_SIZE):
                if transfer.stopped:
                    break
                target.write(chunk)
                progress.add(len(chunk))
        return response

    response = http.retried(attempt, retry, transfer.pause)
    if response is None or transfer.stopped:  # a cut connection can end a body early
        return
    if response.status_code >= 400:
        with response:
            getattr(errors, "__raise_request_errors_if_present")(response.status_code, http.decode(response))
    progress.end()


async def download(url, path, progress=None, retry=False):
    """Fetch ``url`` into a new file at ``path``.

    ``progress(downloaded, total)`` is awaited as the body comes in, at most
    once per percent (``total`` is None when the answer gives no length) and
    once at the end. An error answer raises the connectors' request error.
    When the coroutine is cancelled the transfer is stopped at once, at any
    stage (its connection cut, a connect under way included) and waited for,
    so that nothing writes the file after the cancel; the file is the
    caller's to remove.
    """
    loop = asyncio.get_running_loop()
    reports = asyncio.Queue()

    def report(done, total):
        loop.call_soon_threadsafe(reports.put_nowait, (done, total))

    # The token is read here, on the loop's thread: the record store's one
    # session is not for use by several threads at once (downloads run side
    # by side).
    headers = http.auth_headers("*/*")
    with http.Transfer() as transfer:
        work = asyncio.ensure_future(transfer.run(_transfer, url, path, headers, retry, transfer, report))
        # After the worker's last report: both reach the loop in order.
        work.add_done_callback(lambda _: reports.put_nowait(None))
        try:
            while True:
                told = await reports.get()
                if told is None:
                    return work.result()
                if progress is not None:
                    await progress(*told)
        finally:
            if not work.done():
                work.cancel()
            await http.wait_out(work)
