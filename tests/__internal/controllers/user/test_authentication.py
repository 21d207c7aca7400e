"""The sign-in controller, against the record store and a local platform."""

import pytest

from vantu.__internal.connectors import config as connectors_config
from vantu.__internal.connectors import errors
from vantu.__internal.controllers.user import authentication
from vantu.__internal.data.persistance import accounts
from vantu.__internal.data.persistance.models import Account
from vantu.__internal.utils import http

LOGOUT_HINT = "please logout before logging in again.\n\n    Usage: vantu logout\n"


@pytest.fixture
def platform(http_peer, monkeypatch):
    monkeypatch.setattr(connectors_config, "API_BASE_URL", http_peer.url)
    monkeypatch.setattr(http, "RETRY_PAUSE", 0.01)
    return http_peer


def stored(store):
    return sorted((a.username, a.token, a.is_main, a.project_key) for a in store.query(Account).all())


def test_bindings():
    assert [n for n in vars(authentication) if not n.startswith("__")] == [
        "auth_connector",
        "auth_data",
        "accounts_persistance",
        "assert_able_to_login",
        "login",
        "save_token",
        "logout",
        "set_project",
    ]
    assert authentication.accounts_persistance is accounts


def test_assert_able_to_login(store):
    assert authentication.assert_able_to_login() is None
    accounts.save("side", "t", is_main=False)
    with pytest.raises(AssertionError) as e:
        authentication.assert_able_to_login()
    assert e.value.args == (LOGOUT_HINT,)


def test_login_stores_the_platforms_token(store, platform):
    platform.routes[("POST", "/auth/login/")] = (200, {"token": "tok-1"})
    assert authentication.login("ann", "pa55") is None
    (request,) = platform.requests
    assert request.json() == {"username": "ann", "password": "pa55"}
    assert stored(store) == [("ann", "tok-1", True, None)]
    # No check of its own: signed in already, the new token is still stored.
    platform.routes[("POST", "/auth/login/")] = (200, {"token": "tok-2"})
    authentication.login(username="ann", password="pa55")
    assert stored(store) == [("ann", "tok-2", True, None)]


def test_a_refused_login_stores_nothing(store, platform):
    platform.routes[("POST", "/auth/login/")] = (401, {"detail": "bad credentials"})
    with pytest.raises(errors.AuthenticationError, match="bad credentials"):
        authentication.login("ann", "wrong")
    assert stored(store) == []


def test_save_token_logout_and_project(store):
    authentication.set_project("p-0")  # no main account: nothing changes
    assert stored(store) == []
    authentication.save_token(username="ann", token="held-token")
    authentication.set_project(project_key="p-1")
    assert stored(store) == [("ann", "held-token", True, "p-1")]
    assert authentication.logout() is None
    assert stored(store) == []


def test_argument_errors_come_first(store, platform):
    for call in (
        lambda: authentication.login("ann"),
        lambda: authentication.login("ann", "pw", "extra"),
        lambda: authentication.save_token(username="ann", secret="t"),
        lambda: authentication.logout(1),
    ):
        with pytest.raises(TypeError):
            call()
    assert platform.requests == [] and stored(store) == []


def test_disabled_assertions_let_the_login_through(fresh_python):
    out = fresh_python(
        """
        from vantu.__internal.controllers.user import authentication
        from vantu.__internal.data.persistance import accounts
        accounts.save("ann", "t")
        print(authentication.assert_able_to_login())
        authentication.accounts_persistance = None  # not even looked at
        print(authentication.assert_able_to_login())
    """,
        "-O",
    )
    assert out == "None\nNone\n"
