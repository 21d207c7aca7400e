import asyncio
import socket
import threading

import pytest
import requests

from vantu.__internal.data.persistance import accounts
from vantu.__internal.utils import download, http


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch):
    monkeypatch.setattr(http, "RETRY_PAUSE", 0.01)


def test_authenticated_post_sends_the_stored_token_and_the_json_body(store, http_peer):
    accounts.save("ann", "secret-token")
    http_peer.routes[("POST", "/things/")] = (201, {"id": 7})
    status, data = http.HttpRequest(http_peer.url + "/things/", with_auth=True, retry=True, data={"b": 1}).post()
    assert (status, data) == (201, {"id": 7})
    (request,) = http_peer.requests
    assert request.headers["Authorization"] == "Token secret-token"
    assert request.json() == {"b": 1}


def test_downloads_side_by_side_read_the_stored_token_on_the_loops_thread(store, http_peer, tmp_path, monkeypatch):
    # The record store's one session is not for several threads at once (two
    # workers reading it together crash SQLAlchemy on Python 3.12).
    accounts.save("ann", "secret-token")
    http_peer.routes[("GET", "/a")] = (200, b"a" * 5000)
    http_peer.routes[("GET", "/b")] = (200, b"b" * 5000)
    readers = []
    read = http.user_auth.get_authorization_token

    def recorded():
        readers.append(threading.current_thread())
        return read()

    monkeypatch.setattr(http.user_auth, "get_authorization_token", recorded)

    async def both():
        await asyncio.gather(*(download.download(http_peer.url + "/" + n, str(tmp_path / n)) for n in "ab"))

    asyncio.run(both())
    assert readers == [threading.main_thread()] * 2
    assert [r.headers["Authorization"] for r in http_peer.requests] == ["Token secret-token"] * 2
    assert [(tmp_path / n).read_bytes() for n in "ab"] == [b"a" * 5000, b"b" * 5000]


def test_without_auth_no_token_is_sent(store, http_peer):
    accounts.save("ann", "secret-token")
    http.HttpRequest(http_peer.url + "/x/").get()
    assert "Authorization" not in http_peer.requests[0].headers


def test_server_errors_are_retried_a_bounded_number_of_times(store, http_peer):
    answers = iter([(503, None), (502, {"detail": "busy"}), (200, {"ok": True})])
    http_peer.routes["*"] = lambda request: next(answers)
    assert http.HttpRequest(http_peer.url + "/x/", retry=True).get() == (200, {"ok": True})
    http_peer.routes["*"] = lambda request: (500, {"detail": "down"})
    assert http.HttpRequest(http_peer.url + "/y/", retry=True).get() == (500, {"detail": "down"})
    assert len(http_peer.requests) == 3 + http.RETRY_ATTEMPTS
    http.HttpRequest(http_peer.url + "/z/", retry=False).get()
    assert len(http_peer.requests) == 4 + http.RETRY_ATTEMPTS


def test_client_errors_are_answered_at_once(store, http_peer):
    http_peer.routes[("GET", "/gone/")] = (404, {"detail": "gone"})
    assert http.HttpRequest(http_peer.url + "/gone/", retry=True).get() == (404, {"detail": "gone"})
    assert len(http_peer.requests) == 1


def test_connection_errors_are_retried_then_raised(store):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(requests.ConnectionError):
        http.HttpRequest("http://127.0.0.1:%d/x/" % port, retry=True).get()
