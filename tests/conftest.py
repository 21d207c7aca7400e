"""Shared fixtures. The package's per-user folder points at a temporary
folder for the whole run, so no test reads or writes the real one."""
import os
import tempfile

os.environ["VANTU_HOME"] = tempfile.mkdtemp(prefix="vantu-home-")

import pytest  # noqa: E402


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A fresh record store on an SQLite file of its own, used by every
    module that reaches the store through its `session` binding."""
    from vantu.__internal.data.persistance import accounts, algorithms
    from vantu.__internal.data.persistance import config as store_config

    session = store_config.make_session(tmp_path / "store" / "vantu.db")
    for module in (store_config, accounts, algorithms):
        monkeypatch.setattr(module, "session", session)
    yield session
    session.close()
    session.get_bind().dispose()


@pytest.fixture
def http_peer():
    """A recording HTTP server on loopback (see tests/peers/http.py)."""
    from peers.http import HTTPPeer

    with HTTPPeer() as peer:
        yield peer
