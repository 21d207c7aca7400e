"""Profile loading, from a local platform into the profile holder."""

import pytest

from vantu.__internal.connectors import config as connectors_config
from vantu.__internal.connectors import errors
from vantu.__internal.connectors.user import profile as profile_connector
from vantu.__internal.controllers.user import profile
from vantu.__internal.data.user import profile as holder


@pytest.fixture(autouse=True)
def empty_holder(monkeypatch):
    for name in ("user_id", "plan_name", "error_logging"):
        monkeypatch.setattr(holder, name, None)


@pytest.fixture
def platform(store, http_peer, monkeypatch):
    monkeypatch.setattr(connectors_config, "API_BASE_URL", http_peer.url)
    return http_peer


def stored():
    return holder.user_id, holder.plan_name, holder.error_logging


def test_bindings():
    assert [n for n in vars(profile) if not n.startswith("__")] == [
        "user_profile",
        "user_profile_data",
        "get_and_save",
        "is_loaded",
    ]
    assert profile.user_profile is profile_connector and profile.user_profile_data is holder


def test_get_and_save(platform):
    assert profile.is_loaded() is False
    platform.routes[("GET", "/users/profile/")] = (200, {"id": 42, "plan_name": "team", "error_logging": False})
    assert profile.get_and_save() is holder
    assert stored() == (42, "team", False)
    assert profile.is_loaded() is True  # false counts as loaded


def test_a_missing_plan_is_stored_but_not_loaded(platform):
    platform.routes[("GET", "/users/profile/")] = (200, {"id": 0, "plan_name": None, "error_logging": ""})
    profile.get_and_save()
    assert stored() == (0, None, "")
    assert profile.is_loaded() is False


def test_a_failing_connector_stores_nothing(platform):
    platform.routes[("GET", "/users/profile/")] = (403, {"detail": "not signed in"})
    with pytest.raises(errors.AuthenticationError):
        profile.get_and_save()
    assert stored() == (None, None, None)


@pytest.mark.parametrize(
    "answer, error, text",
    [
        ((1, "team"), ValueError, "not enough values to unpack (expected 3, got 2)"),
        ([1, "team", True, "more"], ValueError, "too many values to unpack (expected 3)"),
        (iter([1]), ValueError, "not enough values to unpack (expected 3, got 1)"),
        (7, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_an_answer_of_the_wrong_shape_stores_nothing(monkeypatch, answer, error, text):
    # The real connector always answers three values; a stand-in gives others.
    monkeypatch.setattr(profile_connector, "get", lambda: answer)
    with pytest.raises(error) as e:
        profile.get_and_save()
    assert str(e.value) == text
    assert stored() == (None, None, None)


class Holder:
    def __init__(self, user_id=None, fail_on=None):
        self.user_id = user_id
        self.fail_on = fail_on
        self.reads = []

    def set_id(self, value):
        self.user_id = value

    def set_plan_name(self, value):
        raise RuntimeError("holder full")

    def set_error_logging(self, value):
        raise AssertionError("never reached")

    def __getattr__(self, name):
        self.reads.append(name)
        if name == self.fail_on:
            raise RuntimeError("unreadable " + name)
        return "value"


def test_a_failing_setter_keeps_what_was_stored_before(monkeypatch):
    monkeypatch.setattr(profile_connector, "get", lambda: ("new-id", "plan", True))
    monkeypatch.setattr(profile, "user_profile_data", Holder(user_id="old-id"))
    with pytest.raises(RuntimeError, match="holder full"):
        profile.get_and_save()
    assert profile.user_profile_data.user_id == "new-id"


def test_is_loaded_reads_all_three_before_testing(monkeypatch):
    monkeypatch.setattr(profile, "user_profile_data", Holder(user_id=None))
    assert profile.is_loaded() is False
    assert profile.user_profile_data.reads == ["plan_name", "error_logging"]
    monkeypatch.setattr(profile, "user_profile_data", Holder(user_id=None, fail_on="error_logging"))
    with pytest.raises(RuntimeError, match="unreadable error_logging"):
        profile.is_loaded()
