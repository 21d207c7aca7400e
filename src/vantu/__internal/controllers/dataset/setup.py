"""Installation of a dataset from the platform, and the check that it holds
the label format an algorithm reads, for the training sessions.

Both take the session's installation arguments ("project_id", "dataset",
"label_format", "field_path_name", "subfield_path_name") and report through
its ``remote`` map.

``DatasetInstaller(installation_args, remote=..., retry=..., parallel_files_count=...)``:
``install()`` starts the work and returns while it goes on, ``installing``
stays true until it has ended, and ``error`` then holds the error of an
installation that failed (None after a success or a cancel); ``cancel()``
stops it at once and removes what it had downloaded. With ``retry``, a
request or download that fails on its way (a body cut short mid-way among
them) is made again a few times, with a pause. From the platform's REST API
(names percent-encoded):

- GET /projects/<project>/datasets/<dataset>/formats/<label format>/ gives
  {"files": [...]}, the names of the dataset's zip archives in that format;
- GET /projects/<project>/datasets/<dataset>/formats/<label format>/files/<name>/
  gives one archive; ``parallel_files_count`` of them are fetched at once.

The archives are unpacked together into the dataset's format folder (see
``vantu.__internal.data.layout``), which replaces the one installed before.
The requester hears "INSTALLING_DATASET", the progress of each archive, then
"DATASET_INSTALLED", or an error notification.

``DatasetTranslator(installation_args, remote=..., retry=...)``: ``translate()``
checks that the installed dataset holds the label format; it converts
nothing. The requester hears "TRANSLATING_DATASET" and "DATASET_TRANSLATED";
a dataset without that format raises ``DatasetNotFound``. ``translating`` is
true while it checks.
"""

import asyncio
import os
import tempfile

from ....exceptions import DatasetNotFound
from ...data import layout
from ...utils.download import download
from ...utils.http import off_loop
from ...utils.io import operations
from ..installation import BackgroundInstallation, Reporter, api_url, get_json, put_in_place, remove

INSTALLING = "INSTALLING_DATASET"
INSTALLED = "DATASET_INSTALLED"
TRANSLATING = "TRANSLATING_DATASET"
TRANSLATED = "DATASET_TRANSLATED"


def _names(args):
    return (
        layout.check_name(args["field_path_name"], "field"),
        layout.check_name(args["subfield_path_name"], "subfield"),
        layout.check_name(args["dataset"], "dataset"),
        layout.check_name(args["label_format"], "label format"),
    )


class DatasetInstaller(BackgroundInstallation):
    def __init__(self, installation_args, remote=None, retry=False, parallel_files_count=1):
        super().__init__(installation_args, remote, retry)
        self.parallel_files_count = parallel_files_count

    async def _install(self, reporter):
        field, subfield, dataset, label_format = _names(self.installation_args)
        project = self.installation_args["project_id"]
        parallel = max(1, int(self.parallel_files_count))
        await reporter.status(INSTALLING)
        base = ("projects", project, "datasets", dataset, "formats", label_format)
        listing = await get_json(api_url(*base), self.retry)
        files = [layout.check_name(name, "dataset file") for name in listing["files"]]
        if any(not name.endswith(".zip") for name in files):
            raise ValueError("dataset files must be zip archives: %r" % files)

        target = layout.dataset_format_folder(field, subfield, dataset, label_format)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        staging = tempfile.mkdtemp(prefix=".installing-", dir=os.path.dirname(target))
        try:
            slots = asyncio.Semaphore(parallel)

            async def fetch(name):
                async with slots:
                    path = os.path.join(staging, name)
                    url = api_url(*base, "files", name)
                    await download(url, path, reporter.progress(name), self.retry)
                    return path

            archives = await _all_or_none([fetch(name) for name in files])
            unpacked = os.path.join(staging, label_format)
            os.makedirs(unpacked)
            for archive in archives:
                await off_loop(operations.unzip_file, archive, unpacked)
            put_in_place(unpacked, target)
        finally:
            remove(staging)
        await reporter.status(INSTALLED)


async def _all_or_none(coroutines):
    """The results of all, in order; the first failure cancels the rest."""
    tasks = [asyncio.ensure_future(c) for c in coroutines]
    try:
        return await asyncio.gather(*tasks)
    finally:
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.wait(tasks)


class DatasetTranslator:
    def __init__(self, installation_args, remote=None, retry=False):
        self.installation_args = installation_args
        self.remote = remote
        self.retry = retry
        self.translating = False

    async def translate(self):
        reporter = Reporter(self.remote)
        self.translating = True
        try:
            field, subfield, dataset, label_format = _names(self.installation_args)
            await reporter.status(TRANSLATING)
            if not os.path.isdir(layout.dataset_format_folder(field, subfield, dataset, label_format)):
                raise DatasetNotFound("no folder found for %s dataset in the %s format" % (dataset, label_format))
            await reporter.status(TRANSLATED)
        finally:
            self.translating = False

    async def cancel(self):
        self.translating = False
