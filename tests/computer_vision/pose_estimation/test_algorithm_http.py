"""The pose-estimation client's module, construction and HTTP operations,
against a real served-algorithm peer."""

import cv2
import pytest
from peers.videos import frame_picture

from vantu import exceptions
from vantu.computer_vision import exceptions as cv_exceptions
from vantu.computer_vision.object_detection import exceptions as od_exceptions
from vantu.computer_vision.pose_estimation.utils import Image, URLImage, Video

NAMES = [
    "ObjectDetectionAPI",
    "log",
    "Video",
    "Image",
    "URLImage",
    "exceptions",
    "computer_vision_exceptions",
    "object_detection_exceptions",
    "socketio",
    "time",
    "signal",
    "DeepLearningAPI",
    "threading",
    "Payload",
    "DetectionIterator",
    "TrainingIterator",
    "ObjectDetectionAlgorithm",
]


def test_loading_binds_the_names_in_order_and_raises_the_packet_limit(fresh_python):
    out = fresh_python(
        """
        import abc, inspect
        from engineio.payload import Payload
        from vantu.computer_vision.pose_estimation import algorithm as a
        from vantu.computer_vision.pose_estimation.api import ObjectDetectionAPI
        print([n for n in vars(a) if not n.startswith("_")])  # private helpers aside
        print(Payload.max_decode_packets, [hasattr(a, f) for f in ("can_detect", "finished", "training")])
        cls = a.ObjectDetectionAlgorithm
        print(cls.__bases__ == (ObjectDetectionAPI,), type(cls) is abc.ABCMeta, cls.__abstractmethods__)
        print(inspect.signature(cls.train))
        """
    )
    names, limit, bases, signature = out.splitlines()
    assert eval(names) == NAMES
    assert limit == "99999 [False, False, False]"
    assert bases == "True True frozenset()"
    assert signature == "(self, dataset, experiment, hyperparameters={}, weights='', **kwargs)"


def test_a_new_client_configures_the_default_version(peer, algorithm, log):
    client = algorithm.ObjectDetectionAlgorithm("cv", "pose", "posenet", peer.url, 1, "c-9")
    assert peer.requests == [("/set_version", {"version": "default"})]
    assert log.lines == [("info", "configuring default version of posenet...")]
    assert vars(client) == {
        "algorithm_name": "posenet",
        "version": "default",
        "field_name": "cv",
        "subfield_name": "pose",
        "base_url": peer.url,
        "cuda_available": 1,
        "device": "cpu",
        "id": "c-9",
    }


def test_the_version_goes_to_the_base_url_as_given(peer, algorithm, log):
    algorithm.ObjectDetectionAlgorithm("cv", "pose", "posenet", peer.url + "/", False, None, version="v2")
    assert peer.requests == [("//set_version", {"version": "v2"})]
    assert log.texts() == ["configuring v2 version of posenet..."]


def test_a_version_the_server_refuses_fails_the_construction(peer, algorithm, log):
    peer.answers["/set_version"] = (200, {"error": "no version v9"})
    with pytest.raises(exceptions.AlgorithmVersionNotFound, match="^no version v9$"):
        algorithm.ObjectDetectionAlgorithm("cv", "pose", "posenet", peer.url, False, None, "v9")
    assert log.texts() == ["configuring v9 version of posenet..."]


def test_wrong_arguments_fail_before_anything_is_sent(peer, algorithm, client):
    with pytest.raises(TypeError):
        algorithm.ObjectDetectionAlgorithm("cv", "pose", "posenet", peer.url, False)
    with pytest.raises(TypeError):
        client.set(1)
    with pytest.raises(TypeError):
        client.train("data")
    assert peer.requests == []


OPERATIONS = [
    # call, path, body, log lines of a success, device afterwards
    (lambda c: c.load_weights("w.pt"), "/load_weights", {"weights": "w.pt", "device": "cpu"}, 1, "cpu"),
    (lambda c: c.load_weights("w.pt", "best", "gpu"), "/load_weights", {"weights": "w.pt", "device": "cuda"}, 1, "cpu"),
    (lambda c: c.load_weights("w.pt", device="GPU"), "/load_weights", {"weights": "w.pt", "device": "cpu"}, 1, "cpu"),
    (lambda c: c.load_weights("w.pt", device="cuda"), "/load_weights", {"weights": "w.pt", "device": "cpu"}, 1, "cpu"),
    (lambda c: c.to_cpu(), "/to_cpu", None, 2, "cpu"),
    (lambda c: c.to_gpu(), "/to_gpu", None, 2, "gpu"),
    (lambda c: c.unload(), "/unload", None, 2, "cpu"),
    (lambda c: c.set(a=1, b=0.5), "/set", {"inference_config": {"a": 1, "b": 0.5}}, 1, "cpu"),
    (lambda c: c.set(), "/set", {"inference_config": {}}, 1, "cpu"),
]
FIRST_LINES = {
    "/load_weights": "loading w.pt weights to posenet...",
    "/to_cpu": "sending posenet to cpu...",
    "/to_gpu": "sending posenet to gpu...",
    "/unload": "unloading posenet from ram...",
}
SUCCESS_LINES = {"/to_cpu": "posenet ready", "/to_gpu": "posenet ready", "/unload": "posenet unloaded"}
ERRORS = {
    "/load_weights": exceptions.AlgorithmWeightsLoadError,
    "/to_cpu": exceptions.AlgorithmToCPUError,
    "/to_gpu": exceptions.AlgorithmToGPUError,
    "/unload": exceptions.AlgorithmUnloadError,
    "/set": exceptions.AlgorithmConfigError,
}


def first_line(path, body):
    if path == "/set":
        settings = ", ".join("%s=%s" % item for item in body["inference_config"].items())
        return "configuring posenet with the following parameters: " + settings
    return FIRST_LINES[path]


@pytest.mark.parametrize("call, path, body, lines, device", OPERATIONS)
def test_each_operation_is_one_call_of_its_path(peer, client, log, call, path, body, lines, device):
    peer.answers[path] = (201, {"message": "made"})
    assert call(client) is None
    assert peer.requests == [(path, body)]
    expected = [first_line(path, body)] + ([SUCCESS_LINES[path]] if lines == 2 else [])
    assert log.texts() == expected
    assert client.device == device


@pytest.mark.parametrize("call, path, body, lines, device", OPERATIONS)
def test_an_answer_holding_error_raises_the_operations_class(peer, client, log, call, path, body, lines, device):
    peer.answers[path] = {"error": "it broke", "detections": []}
    with pytest.raises(ERRORS[path], match="^it broke$"):
        call(client)
    assert log.texts() == [first_line(path, body)]
    assert client.device == device  # set before the request


# One call of each path.
CALLS = list({path: (call, path, ERRORS[path]) for call, path, *_ in OPERATIONS}.values()) + [
    (lambda c: c.detect(Image("a.png")), "/detect", od_exceptions.DetectionError),
]


@pytest.mark.parametrize("call, path, error", CALLS)
@pytest.mark.parametrize(
    "answer, message",
    [
        ((500, {"message": "boom"}), '500 Internal Server Error: {"message": "boom"}'),
        ((200, None), "the answer is not a JSON object: null"),
    ],
)
def test_a_failing_status_or_an_answer_that_is_no_map_raises_the_operations_class(
    peer, client, call, path, error, answer, message
):
    peer.answers[path] = answer
    with pytest.raises(error) as caught:
        call(client)
    assert caught.value.args == (message,)


def test_unload_names_the_memory_of_the_last_device_asked_for(peer, client, log):
    client.load_weights("w.pt", device="gpu")
    client.unload()
    client.to_gpu()
    client.unload()
    client.to_cpu()
    client.unload()
    assert [t for t in log.texts() if t.startswith("unloading")] == [
        "unloading posenet from ram...",
        "unloading posenet from gpu memory...",
        "unloading posenet from ram...",
    ]


@pytest.mark.parametrize("cuda", [False, None, 0, ""])
def test_to_gpu_without_cuda_sends_nothing(peer, client, log, cuda):
    client.cuda_available = cuda
    with pytest.raises(exceptions.AlgorithmToGPUError, match="^cuda is not available in your system.$"):
        client.to_gpu()
    assert peer.requests == []
    assert log.lines == [("error", "cuda is not available in your system.")]
    assert client.device == "cpu"


def test_log_lines_mask_secrets_and_the_requests_carry_them(peer, client, log):
    client.set(api_key="k1", Password="p1", auth="a1", threshold=0.5)
    client.load_weights("https://user:pw@weights.example/w.pt?sig=abc#part")
    assert log.texts() == [
        "configuring posenet with the following parameters: api_key=***, Password=***, auth=***, threshold=0.5",
        "loading https://weights.example/w.pt weights to posenet...",
    ]
    assert peer.requests == [
        ("/set", {"inference_config": {"api_key": "k1", "Password": "p1", "auth": "a1", "threshold": 0.5}}),
        ("/load_weights", {"weights": "https://user:pw@weights.example/w.pt?sig=abc#part", "device": "cpu"}),
    ]


@pytest.mark.parametrize(
    "name, masked",
    [
        ("token", True),
        ("api_key", True),
        ("access_key", True),
        ("apiKey", True),
        ("APIKey", True),
        ("client-secret", True),
        ("PASSWORD", True),
        ("authToken", True),
        ("key2", True),
        ("Authorization", True),
        ("keypoint_threshold", False),
        ("max_keys", False),
        ("max_tokens", False),
        ("monkey", False),
        ("tokenizer", False),
        ("author", False),
    ],
)
def test_a_keyword_is_masked_when_a_word_of_its_name_names_a_secret(peer, client, log, name, masked):
    client.set(**{name: 0.5})
    assert log.texts() == [
        "configuring posenet with the following parameters: %s=%s" % (name, "***" if masked else 0.5)
    ]
    assert peer.requests == [("/set", {"inference_config": {name: 0.5}})]


def test_an_answer_that_is_not_a_pair_fails_unpacking(client, algorithm, monkeypatch):
    class Three:
        call_api = staticmethod(lambda client, url, **kw: ({}, 200, "more"))

    monkeypatch.setattr(algorithm, "DeepLearningAPI", Three)
    with pytest.raises(ValueError, match="too many values to unpack"):
        client.to_cpu()


# ---------------------------------------------------------------- detection dispatch and images


def test_an_image_is_sent_by_path_and_its_answer_returned(peer, client, log):
    answer = {"detections": [{"class": "person", "xmin": 1}], "status": "done"}
    peer.answers["/detect"] = (200, answer)
    result = client.detect(Image("frames\\a.png"), max_buffer_size=1, output="x.mp4", show_progress=True)
    assert result == answer
    assert peer.requests == [("/detect", {"image": "frames/a.png"})]
    assert log.texts() == ["frames\\a.png detected by posenet"]


def test_an_url_image_takes_the_image_road(peer, client, log, tmp_path):
    ok, png = cv2.imencode(".png", frame_picture(1))
    peer.files["/files/b.png"] = png.tobytes()
    image = URLImage(peer.url + "/files/b.png", folder=tmp_path)
    client.detect(image)
    assert peer.requests == [("/detect", {"image": image.path})]


def test_an_image_answer_holding_error_raises_detection_error(peer, client, log):
    peer.answers["/detect"] = {"error": "unreadable image", "detections": []}
    with pytest.raises(od_exceptions.DetectionError, match="^unreadable image$"):
        client.detect(Image("a.png"))
    assert log.lines == []


@pytest.mark.parametrize("media", ["a.png", 3, None])
def test_other_media_are_refused(peer, client, log, media):
    message = (
        "object detection algorithms must recieve an Image or Video object as input, but recieved type %s."
        % type(media).__name__
    )
    with pytest.raises(exceptions.BadAlgorithmInput) as caught:
        client.detect(media)
    assert caught.value.args == (message,)
    assert log.lines == [("error", message)]
    assert peer.requests == []


@pytest.mark.parametrize("output", ["out.mp4", "OUT.AVI", "x.avi.mp4", ""])
def test_a_video_output_not_ending_in_avi_is_refused_before_connecting(peer, client, log, make_video, output):
    with pytest.raises(cv_exceptions.BadVideoFilename, match="^the video output file name must have a .avi"):
        client.detect(Video(make_video(frames=1)), output=output)
    assert log.lines == [("error", "the video output file name must have a .avi extension.")]
    assert peer.connected == [] and peer.requests == []
