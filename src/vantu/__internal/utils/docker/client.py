"""Docker Engine clients, configured from the environment as the Docker SDK
reads it (DOCKER_HOST, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH).

One client is kept while those settings stay the same, so that calls share
its connections; a changed setting makes a new one at the next call. The one
it replaces closes its idle connections; objects it handed out (images,
containers) keep working with it and reconnect when used.
"""

import os

import docker

_SETTINGS = ("DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH")
_kept = None  # (the settings it was made with, the client)


def get(low_level=False):
    """The engine client; with ``low_level``, the SDK's low-level API client
    of the same connection."""
    global _kept
    settings = tuple(os.environ.get(name) for name in _SETTINGS)
    if _kept is None or _kept[0] != settings:
        made = docker.from_env()
        if _kept is not None:
            _kept[1].close()
        _kept = (settings, made)
    engine = _kept[1]
    return engine.api if low_level else engine
