"""The machine registry against a real local HTTP server."""

import json

import pytest

from vantu.__internal.connectors import config, errors, machines
from vantu.__internal.data.persistance import accounts
from vantu.__internal.utils import http

SPECIFICATIONS = {
    "name": "box",
    "os": "Linux",
    "private_ip": "10.0.0.2",
    "public_ip": None,
    "cpu": {"cores": 8},
    "gpus": [],
    "disk": 1.5,
}


@pytest.fixture
def platform(store, http_peer, monkeypatch):
    accounts.save("ann", "tok")
    monkeypatch.setattr(config, "API_BASE_URL", http_peer.url + "/v1")
    monkeypatch.setattr(http, "RETRY_PAUSE", 0.01)
    return http_peer


@pytest.mark.parametrize(
    "call, method, path, answer, result",
    [
        (
            lambda: machines.register("p1", SPECIFICATIONS),
            "POST",
            "/v1/projects/p1/machines/register/",
            {"uuid": 1234, "extra": "x"},
            1234,
        ),
        (
            lambda: machines.register(specifications={}, project_key="p1"),
            "POST",
            "/v1/projects/p1/machines/register/",
            {"uuid": "m-9"},
            "m-9",
        ),
        (lambda: machines.unregister("m1", "p1"), "POST", "/v1/projects/p1/machines/m1/unregister/", {"ok": 1}, None),
        (lambda: machines.get_all("p1"), "GET", "/v1/projects/p1/machines/all/", [{"uuid": "m1"}], [{"uuid": "m1"}]),
        (
            lambda: machines.get(project_key="p1", machine_uuid="m1"),
            "GET",
            "/v1/projects/p1/machines/m1/",
            {"uuid": "m1", "os": "Linux"},
            {"uuid": "m1", "os": "Linux"},
        ),
        (lambda: machines.get("m/1 é", "a b?"), "GET", "/v1/projects/a%20b%3F/machines/m%2F1%20%C3%A9/", {}, {}),
    ],
    ids=["register", "register-by-name", "unregister", "get_all", "get", "encoded-identifiers"],
)
def test_each_call_makes_one_authenticated_request(platform, call, method, path, answer, result):
    platform.routes[(method, path)] = (200, answer)
    assert call() == result
    (request,) = platform.requests
    assert (request.method, request.path) == (method, path)
    assert request.headers["Authorization"] == "Token tok"
    if path.endswith("/register/"):
        assert list(request.json()) == ["specifications"]
    else:
        assert request.body == ""  # no data at all, not an empty map


def test_register_posts_the_specifications_unchanged(platform):
    # The caller's map, in its own order, as the body's only entry.
    platform.routes[("POST", "/v1/projects/p1/machines/register/")] = (201, {"uuid": "m1"})
    machines.register("p1", SPECIFICATIONS)
    assert platform.requests[0].body == json.dumps({"specifications": SPECIFICATIONS})


@pytest.mark.parametrize(
    "call",
    [
        lambda: machines.register("p1", {}),
        lambda: machines.unregister("m1", "p1"),
        lambda: machines.get_all("p1"),
        lambda: machines.get("m1", "p1"),
    ],
    ids=["register", "unregister", "get_all", "get"],
)
def test_an_error_answer_raises_the_checks_error(platform, call):
    platform.routes["*"] = lambda request: (404, {"detail": "no such project"})
    with pytest.raises(errors.NotFoundError, match="^no such project$"):
        call()


def test_a_registration_answer_without_uuid(platform):
    platform.routes[("POST", "/v1/projects/p1/machines/register/")] = (200, {"id": "m1"})
    with pytest.raises(KeyError) as missing:
        machines.register("p1", {})
    assert missing.value.args == ("uuid",)


def test_the_base_url_is_read_at_each_call(platform, monkeypatch):
    platform.routes["*"] = lambda request: (200, [])
    machines.get_all("p1")
    monkeypatch.setattr(config, "API_BASE_URL", platform.url + "/v2")
    machines.get_all("p1")
    assert [r.path for r in platform.requests] == ["/v1/projects/p1/machines/all/", "/v2/projects/p1/machines/all/"]


def test_arguments_are_all_required(platform):
    for call in (
        lambda: machines.register("p1"),
        lambda: machines.unregister("m1"),
        lambda: machines.get_all(),
        lambda: machines.get("m1"),
    ):
        with pytest.raises(TypeError):
            call()
    assert platform.requests == []
