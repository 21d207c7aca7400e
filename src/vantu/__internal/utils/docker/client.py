"""Docker Engine clients, configured from the environment as the Docker SDK
reads it (DOCKER_HOST, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH).

A new client is made at every call, so a changed environment applies to the
next call and no connection outlives its user.
"""

import docker


def get(low_level=False):
    """The engine client; with ``low_level``, the SDK's low-level API client
    (the same connection settings)."""
    engine = docker.from_env()
    return engine.api if low_level else engine
