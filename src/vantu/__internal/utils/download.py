"""Files fetched from the platform's REST API, for the installers.

A download runs on a worker thread (``http.off_loop``) while its coroutine
relays the progress on the caller's event loop, so the loop stays free for
the link. Requests carry the stored token as ``HttpRequest`` does and use its
retry settings and time-out (``http.RETRY_ATTEMPTS``, ``http.RETRY_PAUSE``,
``http.TIMEOUT``, read at each download).
"""

import asyncio

from ..connectors import errors
from . import http

CHUNK_SIZE = 64 * 1024
# Without a length, progress is told every this many bytes.
UNSIZED_STEP = 1024 * 1024


def _open(url, headers, retry, transfer):
    """The streamed answer, once its status says the body follows; None
    when stopped between tries."""
    response = http.retried(
        lambda: transfer.get(url, headers=headers, stream=True, timeout=http.TIMEOUT), retry, transfer.pause
    )
    if response is not None and response.status_code >= 400:
        with response:
            getattr(errors, "__raise_request_errors_if_present")(response.status_code, http.decode(response))
    return response


def _transfer(url, path, headers, retry, transfer, report):
    with open(path, "wb") as target:
        response = _open(url, headers, retry, transfer)
        if response is None:
            return
        with response:
            length = response.headers.get("Content-Length")
            total = int(length) if length and length.isdigit() else None
            done, told = 0, -1
            for chunk in response.iter_content(CHUNK_SIZE):
                if transfer.stopped:
                    return
                target.write(chunk)
                done += len(chunk)
                mark = done * 100 // total if total else done // UNSIZED_STEP
                if mark != told:
                    told = mark
                    report(done, total)
            if transfer.stopped:  # a cut connection can end a body early
                return
            if told == -1 or (total is None and done % UNSIZED_STEP):
                report(done, total)


async def download(url, path, progress=None, retry=False):
    """Fetch ``url`` into a new file at ``path``.

    ``progress(downloaded, total)`` is awaited as the body comes in, at most
    once per percent (``total`` is None when the answer gives no length) and
    once at the end. An error answer raises the connectors' request error.
    When the coroutine is cancelled the transfer is stopped (its connection
    cut) and waited for, so that nothing writes the file after the cancel;
    the file is the caller's to remove.
    """
    loop = asyncio.get_event_loop()
    reports = asyncio.Queue()

    def report(done, total):
        loop.call_soon_threadsafe(reports.put_nowait, (done, total))

    # The token is read here, on the loop's thread: the record store's one
    # session is not for use by several threads at once (downloads run side
    # by side).
    headers = http.auth_headers("*/*")
    with http.Transfer() as transfer:
        work = asyncio.ensure_future(
            http.off_loop(_transfer, url, path, headers, retry, transfer, report, stop=transfer.stop)
        )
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
