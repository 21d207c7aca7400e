"""HTTP calls of the algorithm clients, against a real HTTP server."""

import socket

import pytest
import requests
from peers.waiting import closed_port

from vantu.api import DeepLearningAPI


class Failed(Exception):
    pass


def test_a_call_posts_its_data_as_json_and_answers_data_and_status(http_peer):
    http_peer.routes[("POST", "/load_weights")] = (201, {"message": "loaded"})
    data, status = DeepLearningAPI.call_api(object(), http_peer.url + "/load_weights", data={"weights": "w", "n": 1})
    assert (data, status) == ({"message": "loaded"}, 201)
    request = http_peer.requests[-1]
    assert request.json() == {"weights": "w", "n": 1}
    assert request.headers["Content-Type"] == "application/json"


def test_a_call_without_data_sends_no_body(http_peer):
    http_peer.routes[("POST", "/to_cpu")] = (200, {"message": "ok"})
    assert DeepLearningAPI.call_api(object(), http_peer.url + "/to_cpu") == ({"message": "ok"}, 200)
    assert http_peer.requests[-1].body == ""


@pytest.mark.parametrize(
    "status, body, data",
    [
        (200, {"detections": []}, {"detections": []}),
        (500, {"error": "no weights"}, {"error": "no weights"}),  # an answer's own error message is kept
        (500, {"message": "boom"}, {"error": '500 Internal Server Error: {"message": "boom"}'}),
        (302, {"message": "moved"}, {"error": '302 Found: {"message": "moved"}'}),
        (502, "bad gateway", {"error": "502 Bad Gateway: bad gateway"}),
        (404, None, {"error": "404 Not Found"}),
        (503, [1, 2], {"error": "503 Service Unavailable: [1, 2]"}),
        (200, None, {}),
        (200, "plain words", {"error": "the answer is not a JSON object: plain words"}),
        (200, [{"class": "person"}], {"error": 'the answer is not a JSON object: [{"class": "person"}]'}),
        (201, "null", {"error": "the answer is not a JSON object: null"}),
    ],
)
def test_every_answer_becomes_a_map_with_an_error_unless_it_is_a_good_one(http_peer, status, body, data):
    http_peer.routes[("POST", "/x")] = (status, body)
    assert DeepLearningAPI.call_api(object(), http_peer.url + "/x") == (data, status)


def test_the_client_may_shorten_the_time_limit(http_peer):
    class Client:
        timeout = 0.2

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()  # accepts, never answers
        with pytest.raises(requests.Timeout):
            DeepLearningAPI.call_api(Client(), "http://127.0.0.1:%d/x" % listener.getsockname()[1])


def test_a_refused_connection_reaches_the_caller():
    with pytest.raises(requests.ConnectionError):
        DeepLearningAPI.call_api(object(), "http://127.0.0.1:%d/x" % closed_port())


@pytest.mark.parametrize("data, message", [({"error": "bad version"}, "bad version"), ("error: odd", "error: odd")])
def test_raise_call_error_raises_the_class_with_the_answers_message(data, message):
    with pytest.raises(Failed) as caught:
        DeepLearningAPI.raise_call_error(object(), data, Failed)
    assert caught.value.args == (message,)
