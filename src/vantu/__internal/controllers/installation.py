"""What the algorithm and dataset installers share: the platform's
addresses, reports to the requester and the moves that put finished files in
place. Their blocking steps run off the event loop, on worker threads
(``http.Transfer.run`` for the requests, ``http.off_loop`` for the rest)."""

import asyncio
import os
import shutil
from urllib.parse import quote

from ..connectors import config, errors
from ..utils import http, log


def api_url(*segments):
    """``API_BASE_URL`` followed by the segments, each percent-encoded as
    one path segment, and a closing "/"."""
    return str(config.API_BASE_URL) + "".join("/" + quote(str(s), safe="") for s in segments) + "/"


async def get_json(url, retry):
    """The data of a GET on the platform's REST API, made on a worker thread
    (a cancel cuts it at once, a connect under way included); an error
    answer raises."""
    with http.Transfer() as transfer:
        status_code, data = await transfer.run(
            http.HttpRequest(url, with_auth=True, retry=retry, transfer=transfer).get
        )
    getattr(errors, "__raise_request_errors_if_present")(status_code, data)
    return data


async def cancel_task(task):
    """Cancel ``task`` (if it still runs) and wait until it has ended."""
    if task is not None and not task.done():
        task.cancel()
        await asyncio.wait([task])


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def put_in_place(source, target):
    """Move ``source`` to ``target``, replacing what was there."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    remove(target)
    os.replace(source, target)


class Reporter:
    """Reports to the requester through the ``remote`` map of a session
    (``send_status``, ``send_download_progress``, ``send_error`` and the
    ``channel_name`` they carry); without one, only the console hears."""

    def __init__(self, remote):
        self.remote = remote

    async def status(self, status):
        if self.remote is not None:
            await self.remote["send_status"](status, self.remote["channel_name"])

    def progress(self, file_name):
        """The progress callback of one download: it sends the file's name,
        the bytes so far and the total (None when unknown)."""

        async def sent(downloaded, total):
            if self.remote is not None:
                content = {"file": file_name, "downloaded": downloaded, "total": total}
                await self.remote["send_download_progress"](content, self.remote["channel_name"])

        return sent

    async def error(self, error):
        log.dated_error(error)
        if self.remote is not None:
            await self.remote["send_error"](str(error), self.remote["channel_name"])


class BackgroundInstallation:
    """``install()`` starts the subclass's ``_install(reporter)`` as a task and
    returns while it goes on; ``installing`` stays true until the work has
    ended, and ``cancel()`` stops it and waits. A failure of the work is
    logged and told to the requester, and kept as ``error`` (None until then,
    and after a success or a cancel), set before ``installing`` turns false:
    a caller that waits for the flag tells a failed installation by it."""

    def __init__(self, installation_args, remote=None, retry=False):
        self.installation_args = installation_args
        self.remote = remote
        self.retry = retry
        self.installing = False
        self.error = None
        self._task = None

    async def install(self):
        if self.installing:
            return
        self.installing = True
        self.error = None
        self._task = asyncio.ensure_future(self._run())

    async def cancel(self):
        await cancel_task(self._task)
        self.installing = False

    async def _run(self):
        reporter = Reporter(self.remote)
        try:
            await self._install(reporter)
        except Exception as error:
            self.error = error
            await reporter.error(error)
        finally:
            self.installing = False

    async def _install(self, reporter):
        raise NotImplementedError
