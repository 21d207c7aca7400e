"""Services of the object-detection tests: a redis-server of their own on
127.0.0.1:6379 (the task worker's address) and a Socket.IO server listening
on it, whose client records the events the worker's reporter emits."""

import shutil

import pytest

REDIS_URL = "redis://127.0.0.1:6379/0"


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    from peers.redis_server import RedisServer

    with RedisServer(tmp_path_factory.mktemp("redis")) as server:
        yield server


@pytest.fixture(scope="session")
def relay(redis_server):
    pytest.importorskip("flask_socketio")
    from peers.socketio_relay import SocketIORelay

    with SocketIORelay(REDIS_URL) as peer:
        yield peer


@pytest.fixture
def events(relay):
    """The relay, emptied for this test."""
    relay.clear()
    return relay
