import json
import os
import shutil

import pytest

np = pytest.importorskip("numpy")
torch = pytest.importorskip("torch")
pytest.importorskip("pytesseract")
pytest.importorskip("transformers")

from peers.ocr_models import LARGE_TEXT  # noqa: E402

from vantu.computer_vision import ocr  # noqa: E402

LOADING, LOADED = "loading the large OCR model...", "large OCR model loaded successfully"


@pytest.fixture
def reader(trocr_folder):
    return ocr.Large()


def loaded_id(reader):
    return os.path.relpath(reader.model.config.name_or_path)


@pytest.mark.parametrize(
    "arguments, model_id",
    [
        ({}, "microsoft/trocr-small-printed"),
        ({"model_type": "str", "accuracy": "medium"}, "microsoft/trocr-base-str"),
        ({"model_type": "str", "accuracy": "best"}, "microsoft/trocr-large-str"),
        ({"model_type": "handwritten"}, "microsoft/trocr-small-handwritten"),
    ],
)
def test_loads_the_model_of_its_type_and_accuracy_on_the_cpu(trocr_folder, capsys, arguments, model_id):
    reader = ocr.Large(**arguments)
    assert loaded_id(reader) == model_id
    assert reader.processor.tokenizer.name_or_path.endswith(model_id)
    assert reader.device == torch.device("cpu")
    assert next(reader.model.parameters()).device.type == "cpu"
    out = capsys.readouterr().out.splitlines()
    assert out[0] == LOADING and out[-1] == LOADED


@pytest.mark.parametrize(
    "model_type, accuracy, message",
    [
        ("str", "base", "the only available large OCR accuracies for the str model type are: medium and best"),
        ("typed", "worst", "the only available large OCR types are: str, printed and handwritten"),
        ("Printed", "base", "the only available large OCR types are: str, printed and handwritten"),
        ("printed", "high", "the only available large OCR accuracies are: base, medium and best"),
        (None, "base", "the only available large OCR types are: str, printed and handwritten"),
    ],
)
def test_refused_arguments_after_logging_the_start(trocr_folder, capsys, model_type, accuracy, message):
    from transformers.utils import logging

    logging.set_verbosity_info()
    with pytest.raises(ocr.OCRNotFound) as raised:
        ocr.Large(model_type, accuracy)
    assert str(raised.value) == message
    assert capsys.readouterr().out.splitlines() == [LOADING]
    assert logging.get_verbosity() == logging.CRITICAL


def test_reads_a_whole_image_and_each_selected_detection(reader, draw):
    image = draw(200, 60, [(5, 5, "hello")])
    assert reader.read(image) == LARGE_TEXT
    detections = [
        {"class": "a", "xmin": 0, "ymin": 0, "xmax": 100, "ymax": 60},
        {"class": "b", "xmin": 100, "ymin": 0, "xmax": 200, "ymax": 60},
    ]
    assert reader.read(image, detections, classes=("a",)) is detections
    assert detections[0]["text"] == LARGE_TEXT and "text" not in detections[1]


def test_without_an_accelerator_the_reader_stays_on_the_cpu(reader, draw):
    with pytest.raises(ocr.GPUNotFound) as raised:
        reader.to_gpu()
    assert str(raised.value) == "no cuda device found on this machine."
    with pytest.raises(ocr.MPSNotFound) as raised:
        reader.to_mps()
    assert str(raised.value) == "no mps device found on this machine."
    assert reader.device == torch.device("cpu")
    assert next(reader.model.parameters()).device.type == "cpu"
    assert reader.read(draw(100, 60)) == LARGE_TEXT


def test_mps_that_is_available_but_not_built_is_refused(reader, monkeypatch):
    asked = []
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: asked.append("available") or True)
    monkeypatch.setattr(torch.backends.mps, "is_built", lambda: asked.append("built") or False)
    with pytest.raises(ocr.MPSNotFound):
        reader.to_mps()
    assert asked == ["available", "built"] and reader.device == torch.device("cpu")


@pytest.fixture
def accelerators(monkeypatch):
    """Availability answers as on a machine with both devices."""
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: True)
    monkeypatch.setattr(torch.backends.mps, "is_built", lambda: True)


@pytest.mark.parametrize("move, name", [("to_gpu", "cuda"), ("to_mps", "mps")])
def test_the_device_changes_only_once_the_model_has_moved(reader, accelerators, monkeypatch, move, name):
    # This build of torch has neither device: the real move fails.
    with pytest.raises((RuntimeError, AssertionError)):
        getattr(reader, move)()
    assert reader.device == torch.device("cpu")

    seen = []
    monkeypatch.setattr(reader.model, "to", lambda device: seen.append((device, reader.device)))
    assert getattr(reader, move)() is None
    assert seen == [(torch.device(name), torch.device("cpu"))]
    assert reader.device == torch.device(name)


def make_variant(trocr_folder, model_id, change):
    target = trocr_folder / model_id
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(trocr_folder / "microsoft/trocr-small-printed", target)
    change(target)
    return target


def test_pickled_weights_are_not_loaded(trocr_folder):
    def pickled(folder):
        from safetensors.torch import load_file

        torch.save(load_file(folder / "model.safetensors"), folder / "pytorch_model.bin")
        os.remove(folder / "model.safetensors")

    make_variant(trocr_folder, "microsoft/trocr-base-printed", pickled)
    with pytest.raises(OSError, match="safetensors"):
        ocr.Large(accuracy="medium")


def test_code_in_the_model_folder_is_never_run(trocr_folder, monkeypatch):
    marker = trocr_folder / "ran"

    def with_code(folder):
        (folder / "custom.py").write_text(
            "import pathlib\npathlib.Path(%r).write_text('ran')\n"
            "from transformers import PreTrainedTokenizerFast\n\n\n"
            "class Custom(PreTrainedTokenizerFast):\n    pass\n" % str(marker)
        )
        for name in ("tokenizer_config.json", "processor_config.json", "config.json"):
            settings = json.loads((folder / name).read_text())
            settings["auto_map"] = {"AutoTokenizer": [None, "custom.Custom"], "AutoModel": "custom.Custom"}
            if name == "tokenizer_config.json":
                settings["tokenizer_class"] = "Custom"
            (folder / name).write_text(json.dumps(settings))

    make_variant(trocr_folder, "microsoft/trocr-large-printed", with_code)
    # No question on the console either: nothing is read from standard input.
    monkeypatch.setattr("sys.stdin", None)
    with pytest.raises(ValueError, match="custom code"):
        ocr.Large(accuracy="best")
    assert not marker.exists()


def test_a_model_that_is_not_there_fails_at_once(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError):
        ocr.Large()
