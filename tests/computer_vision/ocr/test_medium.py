import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("torch")
pytest.importorskip("pytesseract")
pytest.importorskip("keras_ocr")

from peers.ocr_models import MEDIUM_WORD, NOTHING, set_detector_score  # noqa: E402

from vantu.computer_vision import ocr  # noqa: E402


@pytest.fixture(scope="module")
def reader(keras_ocr_weights):
    return ocr.Medium()


@pytest.fixture
def blind(reader):
    """The reader with a detector that finds no box in any image."""
    layer = reader.detector.model.get_layer("conv_cls.8")
    kept = layer.get_weights()
    set_detector_score(reader.detector, NOTHING)
    yield reader
    layer.set_weights(kept)


@pytest.fixture
def calls(reader, monkeypatch):
    """What the reader hands to the line ordering and to the recogniser;
    both still do their work."""
    seen = {"segment_lines": [], "recognize_from_boxes": []}  # (argument, result) pairs
    real_segment = ocr.segment_lines
    real_recognize = reader.recognizer.recognize_from_boxes

    def segment_lines(box_group):
        ordered = real_segment(box_group)
        seen["segment_lines"].append((box_group, ordered))
        return ordered

    def recognize_from_boxes(images, box_groups, **kwargs):
        words = real_recognize(images, box_groups, **kwargs)
        seen["recognize_from_boxes"].append(((images, box_groups), words))
        return words

    monkeypatch.setattr(ocr, "segment_lines", segment_lines)
    monkeypatch.setattr(reader.recognizer, "recognize_from_boxes", recognize_from_boxes)
    return seen


def test_builds_keras_ocrs_models_from_the_verified_weights(keras_ocr_weights, capsys):
    import os

    one, two = ocr.Medium(), ocr.Medium()
    lines = [line for line in capsys.readouterr().out.splitlines() if not line.startswith(("Looking", "Downloading"))]
    assert lines == ["loading the medium OCR model...", "medium OCR model loaded successfully"] * 2
    assert isinstance(one.detector, keras_ocr_weights.detection.Detector)
    assert isinstance(one.recognizer, keras_ocr_weights.recognition.Recognizer)
    assert one.detector is not two.detector and one.recognizer.model is not two.recognizer.model
    # Fetched into keras-ocr's cache by its own download-and-verify step.
    assert sorted(os.listdir(os.environ["KERAS_OCR_CACHE_DIR"])) == ["craft_mlt_25k.h5", "crnn_kurapan.h5"]


def test_reads_the_word_of_the_one_box_detected(reader, calls, draw):
    image = draw(320, 80, [(10, 10, "word")])
    assert reader.read(image) == MEDIUM_WORD
    ((box_group, ordered),) = calls["segment_lines"]
    (((images, box_groups), words),) = calls["recognize_from_boxes"]
    assert box_group.shape == (1, 4, 2)
    assert images == [image] and box_groups[0] is ordered
    assert words == [[MEDIUM_WORD]]


def test_words_of_several_boxes_go_in_reading_order_joined_by_spaces(reader, calls, draw, monkeypatch):
    real_detect = reader.detector.detect

    def detect(images, **kwargs):
        # The detector's box, and copies of it to its right and below it.
        (found,) = real_detect(images, **kwargs)
        (word,) = found
        return [np.array([word + (0, 200), word + (400, 0), word])]

    monkeypatch.setattr(reader.detector, "detect", detect)
    assert reader.read(draw(320, 80)) == " ".join([MEDIUM_WORD] * 3)
    ((box_group, ordered),) = calls["segment_lines"]
    (((_, box_groups), _),) = calls["recognize_from_boxes"]
    assert box_groups[0] is ordered
    assert [tuple(b[0]) for b in ordered] == [tuple(box_group[i][0]) for i in (2, 1, 0)]


def test_an_image_without_boxes_reads_empty_without_ordering_or_recognising(blind, calls, draw):
    assert blind.read(draw(320, 80)) == ""
    detections = [{"class": "a", "xmin": 0, "ymin": 0, "xmax": 100, "ymax": 80}]
    assert blind.read(draw(320, 80), detections) is detections
    assert detections[0]["text"] == ""
    assert calls == {"segment_lines": [], "recognize_from_boxes": []}


def test_reads_each_selected_detection_on_its_own(reader, calls, draw):
    image = draw(400, 100, [(10, 10, "one"), (210, 10, "two")])
    detections = [
        {"class": "a", "xmin": 0, "ymin": 0, "xmax": 200, "ymax": 100},
        {"class": "b", "xmin": 200, "ymin": 0, "xmax": 400, "ymax": 100, "text": "kept"},
        {"class": "a", "xmin": 200, "ymin": 0, "xmax": 400, "ymax": 100},
    ]
    assert reader.read(image, detections=detections, classes=["a"]) is detections
    assert [d["text"] for d in detections] == [MEDIUM_WORD, "kept", MEDIUM_WORD]
    crops = [images[0] for (images, _), _ in calls["recognize_from_boxes"]]
    assert [c.shape for c in crops] == [(100, 200, 3), (100, 200, 3)]


def test_an_empty_detections_list_runs_no_model(reader, calls, monkeypatch):
    monkeypatch.setattr(reader.detector, "detect", None)  # would fail if called
    detections = []
    assert reader.read(np.zeros((10, 10, 3), np.uint8), detections) is detections
    assert calls["recognize_from_boxes"] == []
