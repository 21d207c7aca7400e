"""Files fetched from the platform's REST API, for the installers.

A download runs on a thread of its own while its coroutine relays the
progress on the caller's event loop, so the loop stays free for the link.
Requests carry the stored token as ``HttpRequest`` does and use its retry
settings and time-out (``http.RETRY_ATTEMPTS``, ``http.RETRY_PAUSE``,
``http.TIMEOUT``, read at each download).
"""

import asyncio
import threading

import requests

from ..connectors import errors
from . import http

CHUNK_SIZE = 64 * 1024
# Without a length, progress is told every this many bytes.
UNSIZED_STEP = 1024 * 1024


def _decoded(response):
    try:
        return response.json()
    except ValueError:
        return response.text


def _open(url, retry, cancelled):
    """The streamed answer, once its status says the body follows; None
    when cancelled between tries."""
    headers = http.auth_headers("*/*")
    response = http.retried(
        lambda: requests.get(url, headers=headers, stream=True, timeout=http.TIMEOUT), retry, cancelled.wait
    )
    if response is not None and response.status_code >= 400:
        with response:
            getattr(errors, "__raise_request_errors_if_present")(response.status_code, _decoded(response))
    return response


async def download(url, path, progress=None, retry=False):
    """Fetch ``url`` into a new file at ``path``.

    ``progress(downloaded, total)`` is awaited as the body comes in, at most
    once per percent (``total`` is None when the answer gives no length) and
    once at the end. An error answer raises the connectors' request error.
    When the coroutine is cancelled the transfer stops at its next chunk;
    the file is the caller's to remove (it is made before the transfer
    starts, so nothing appears after a cancel).
    """
    loop = asyncio.get_event_loop()
    reports = asyncio.Queue()
    cancelled = threading.Event()
    target = open(path, "wb")

    def report(*item):
        if cancelled.is_set():
            return
        try:
            loop.call_soon_threadsafe(reports.put_nowait, item)
        except RuntimeError:  # the loop is closed: nobody waits any more
            cancelled.set()

    def transfer():
        response = None
        try:
            response = _open(url, retry, cancelled)
            if response is None:
                return
            length = response.headers.get("Content-Length")
            total = int(length) if length and length.isdigit() else None
            done, told = 0, -1
            for chunk in response.iter_content(CHUNK_SIZE):
                if cancelled.is_set():
                    return
                target.write(chunk)
                done += len(chunk)
                mark = done * 100 // total if total else done // UNSIZED_STEP
                if mark != told:
                    told = mark
                    report("progress", done, total)
            if told == -1 or (total is None and done % UNSIZED_STEP):
                report("progress", done, total)
            target.close()
            report("done")
        except BaseException as error:
            report("failed", error)
        finally:
            target.close()
            if response is not None:
                response.close()

    threading.Thread(target=transfer, name="vantu-download", daemon=True).start()
    try:
        while True:
            kind, *values = await reports.get()
            if kind == "done":
                return
            if kind == "failed":
                raise values[0]
            if progress is not None:
                await progress(*values)
    finally:
        cancelled.set()
