"""The algorithm client of the sessions: it hands out the algorithm objects
of algorithms installed in the per-user folder.

``Client(remote=True)`` is the client of a session the platform drives (the
flag is kept as ``remote``). ``get(algorithm_name, version=...)`` finds the
algorithm's code folder from its stored record (see
``vantu.__internal.data.layout``), makes it importable with the host
utilities' code loading, imports the class ``Algorithm`` of its module
``algorithm`` (an entry module of that name loaded from another algorithm's
folder is not reused) and returns ``Algorithm(algorithm_name, version)``. ``close()``
forgets the code of every algorithm it handed out (the host utilities'
``unload_code_path``); it may be called any number of times, from any thread.
"""

import os
import sys
import threading

from .__internal.data import layout
from .__internal.data.persistance import algorithms
from .__internal.utils import system
from .exceptions import AlgorithmNotFound, AlgorithmVersionNotFound

# Where the code folder of every algorithm keeps its entry point.
ENTRY_MODULE = "algorithm"
ENTRY_CLASS = "Algorithm"


class Client:
    def __init__(self, remote=False):
        self.remote = remote
        self._code_paths = []
        self._lock = threading.Lock()

    def get(self, algorithm_name, version="default"):
        record = algorithms.get(algorithm_name)
        if record is None:
            raise AlgorithmNotFound("algorithm %s is not installed" % algorithm_name)
        # A name or version that is a number names its folder by its text.
        folder = (record.field_name, record.subfield_name, str(algorithm_name))
        code_path = layout.code_folder(*folder)
        if not os.path.isdir(code_path):
            raise AlgorithmNotFound("no code found for algorithm %s" % algorithm_name)
        if not os.path.isdir(layout.version_folder(*folder, str(version))):
            raise AlgorithmVersionNotFound("no version named %s found for %s" % (version, algorithm_name))
        loaded = sys.modules.get(ENTRY_MODULE)
        if loaded is not None and not _inside(getattr(loaded, "__file__", None), code_path):
            del sys.modules[ENTRY_MODULE]
        system.load_code_path(code_path)
        with self._lock:
            self._code_paths.append(code_path)
        return system.import_class(ENTRY_MODULE, ENTRY_CLASS)(algorithm_name, version)

    def close(self):
        with self._lock:
            code_paths, self._code_paths = self._code_paths, []
        for code_path in code_paths:
            system.unload_code_path(code_path)


def _inside(file, folder):
    if not isinstance(file, str):
        return False
    return os.path.realpath(file).startswith(os.path.join(os.path.realpath(folder), ""))
