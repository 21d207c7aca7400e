"""Fixtures of the OCR reader tests: text images drawn with Pillow, and the
tiny models the medium and large readers load, made at the start of the
session (see peers/ocr_models.py)."""

import os
import shutil

import pytest

# Before transformers is first imported: a missing model is then an error at
# once, not a hub query.
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

from peers.ocr_models import FONT, MEDIUM_WORD, SURE, TROCR_IDS, make_trocr, set_detector_score, sha256_of  # noqa: E402


@pytest.fixture(scope="session")
def draw():
    """draw(width, height, [(x, y, text), ...]) -> an RGB numpy image with
    the texts in black on white, in a clear 40-pixel font."""
    np = pytest.importorskip("numpy")
    from PIL import Image, ImageDraw, ImageFont

    font = ImageFont.truetype(FONT, 40)

    def render(width, height, texts=()):
        image = Image.new("RGB", (width, height), "white")
        pen = ImageDraw.Draw(image)
        for x, y, text in texts:
            pen.text((x, y), text, fill="black", font=font)
        return np.array(image)

    return render


@pytest.fixture(scope="session")
def keras_ocr_weights(tmp_path_factory):
    """Weights for keras-ocr's detector and recogniser, made with the real
    models built without weights and saved under the file names of the
    pretrained ones; keras-ocr's download-and-verify step is pointed at them
    (file URLs, their own sha256, a cache folder of the session's), so the
    no-argument constructors fetch and check these files.

    The detector sees every image as one word box; the recogniser reads
    every box as MEDIUM_WORD."""
    keras_ocr = pytest.importorskip("keras_ocr")
    from keras_ocr import detection, recognition

    source = tmp_path_factory.mktemp("keras-ocr-weights")
    detector_entry = dict(detection.PRETRAINED_WEIGHTS[("clovaai_general", False)])
    recognizer_entry = dict(recognition.PRETRAINED_WEIGHTS["kurapan"]["weights"]["top"])

    detector = detection.Detector(weights=None)
    set_detector_score(detector, SURE)
    detector_file = source / detector_entry["filename"]
    detector.model.save_weights(str(detector_file))

    recognizer = recognition.Recognizer(weights=None, alphabet=recognition.DEFAULT_ALPHABET)
    layer = recognizer.model.get_layer("fc_12")
    kernel, bias = layer.get_weights()
    kernel[:] = 0
    bias[:] = 0
    bias[recognizer.alphabet.index(MEDIUM_WORD)] = 10.0
    layer.set_weights([kernel, bias])
    recognizer_file = source / recognizer_entry["filename"]
    recognizer.model.save_weights(str(recognizer_file))

    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("KERAS_OCR_CACHE_DIR", str(tmp_path_factory.mktemp("keras-ocr-cache")))
        for entry, file in ((detector_entry, detector_file), (recognizer_entry, recognizer_file)):
            entry.update(url=file.as_uri(), sha256=sha256_of(file))
        patch.setitem(detection.PRETRAINED_WEIGHTS, ("clovaai_general", False), detector_entry)
        patch.setitem(recognition.PRETRAINED_WEIGHTS["kurapan"]["weights"], "top", recognizer_entry)
        yield keras_ocr


@pytest.fixture(scope="session")
def trocr_models(tmp_path_factory):
    """A working folder holding a tiny TrOCR model under each hub id the
    tests load (as relative folders named like the ids)."""
    pytest.importorskip("transformers")
    root = tmp_path_factory.mktemp("trocr")
    make_trocr(root / TROCR_IDS[0])
    for model_id in TROCR_IDS[1:]:
        shutil.copytree(root / TROCR_IDS[0], root / model_id)
    return root


@pytest.fixture
def trocr_folder(trocr_models, monkeypatch):
    """Work in the folder of the tiny models, offline."""
    monkeypatch.chdir(trocr_models)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    return trocr_models
