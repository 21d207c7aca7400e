"""Installation of an algorithm version from the platform, for the sessions.

``AlgorithmInstaller(installation_args, remote=..., retry=..., zip_weights=...)``
takes the session's installation arguments ("algorithm_name", "version",
"weights", and "field_path_name" and "subfield_path_name", which default to
"computer-vision" and "object-detection"). ``install()`` starts the
work and returns while it goes on; ``installing`` stays true until it has
ended, whether it succeeded or not, and ``error`` then holds the error of an
installation that failed (None after a success or a cancel); ``cancel()``
stops it at once, a connection under way included, and removes what it had
downloaded (a version installed before stays as it was). With ``retry``, a
request or download that fails on its way (refused, reset, cut short
mid-body, timed out, or a 5xx answer) is made again a few times, with a
pause (``http.RETRY_ATTEMPTS``, ``http.RETRY_PAUSE``).

From the platform's REST API (names percent-encoded):

- GET /algorithms/<name>/versions/<version>/ gives {"label_format": ...};
- GET /algorithms/<name>/versions/<version>/download/ gives a zip archive of
  the algorithm's code folder;
- GET /algorithms/<name>/versions/<version>/weights/<weights>/download/ gives
  each weights entry that is not None: a file, or a zip archive unpacked into
  a folder of that name with ``zip_weights``.

They land in the per-user folder as ``vantu.__internal.data.layout`` says, and
the algorithm's record (field, subfield, label format) is saved. The
requester hears "INSTALLING_ALGORITHM", the download progress of each file,
then "ALGORITHM_INSTALLED", or an error notification when the installation
failed.
"""

import os
import tempfile

from ...data import layout
from ...data.persistance import algorithms
from ...utils.download import download
from ...utils.http import off_loop
from ...utils.io import operations
from ..installation import BackgroundInstallation, api_url, get_json, put_in_place, remove

# The inference session's arguments name no field: its algorithms detect objects.
DEFAULT_FIELD = "computer-vision"
DEFAULT_SUBFIELD = "object-detection"

INSTALLING = "INSTALLING_ALGORITHM"
INSTALLED = "ALGORITHM_INSTALLED"


class AlgorithmInstaller(BackgroundInstallation):
    def __init__(self, installation_args, remote=None, retry=False, zip_weights=False):
        super().__init__(installation_args, remote, retry)
        self.zip_weights = zip_weights

    async def _install(self, reporter):
        args = self.installation_args
        name = layout.check_name(args["algorithm_name"], "algorithm name")
        version = layout.check_name(args["version"], "algorithm version")
        field = layout.check_name(args.get("field_path_name", DEFAULT_FIELD), "field")
        subfield = layout.check_name(args.get("subfield_path_name", DEFAULT_SUBFIELD), "subfield")
        weights = [layout.check_name(w, "weights") for w in args["weights"] if w is not None]
        await reporter.status(INSTALLING)
        info = await get_json(api_url("algorithms", name, "versions", version), self.retry)
        label_format = layout.check_name(info["label_format"], "label format")

        folder = layout.algorithm_folder(field, subfield, name)
        os.makedirs(folder, exist_ok=True)
        # Everything is fetched into a staging folder first: a failure or
        # a cancel leaves the installed version as it was.
        staging = tempfile.mkdtemp(prefix=".installing-", dir=folder)
        try:
            archive = os.path.join(staging, "code.zip")
            url = api_url("algorithms", name, "versions", version, "download")
            await download(url, archive, reporter.progress(name), self.retry)
            code = os.path.join(staging, "code")
            os.makedirs(code)
            await off_loop(operations.unzip_file, archive, code)
            fetched = []
            for entry in weights:
                fetched.append(await self._fetch_weights(reporter, staging, name, version, entry))
            put_in_place(code, layout.code_folder(field, subfield, name))
            os.makedirs(layout.version_folder(field, subfield, name, version), exist_ok=True)
            for entry, path in zip(weights, fetched, strict=True):
                put_in_place(path, layout.weights_path(field, subfield, name, version, entry))
        finally:
            remove(staging)
        algorithms.save(name, field, subfield, label_format)
        await reporter.status(INSTALLED)

    async def _fetch_weights(self, reporter, staging, name, version, entry):
        url = api_url("algorithms", name, "versions", version, "weights", entry, "download")
        path = os.path.join(staging, "weights-" + entry)
        if not self.zip_weights:
            await download(url, path, reporter.progress(entry), self.retry)
            return path
        archive = path + ".zip"
        await download(url, archive, reporter.progress(entry), self.retry)
        os.makedirs(path)
        await off_loop(operations.unzip_file, archive, path)
        return path
