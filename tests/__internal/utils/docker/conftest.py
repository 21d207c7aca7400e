"""The Docker Engine of these tests: one dockerd of their own for the session
(tests/peers/docker_engine.py), reached through DOCKER_HOST, and emptied of
containers and images after every test."""

import pytest
from peers.docker_engine import DockerEngine, missing_tools


@pytest.fixture(scope="session")
def docker_service():
    pytest.importorskip("docker")
    reason = missing_tools()
    if reason:
        pytest.skip(reason)
    service = DockerEngine().start()
    try:
        with pytest.MonkeyPatch.context() as patch:
            for name in ("DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"):
                patch.delenv(name, raising=False)
            patch.setenv("DOCKER_HOST", service.host)
            patch.setenv("DOCKER_CONFIG", service.environment["DOCKER_CONFIG"])
            yield service
    finally:
        service.stop()


@pytest.fixture
def engine(docker_service):
    """The engine, empty; `engine.client` is an SDK client of the test's own."""
    import docker

    client = docker.DockerClient(base_url=docker_service.host)
    docker_service.client = client
    try:
        yield docker_service
    finally:
        docker_service.clear(client)
        client.close()
