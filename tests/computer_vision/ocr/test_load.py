import os

import pytest

pytest.importorskip("torch")
pytest.importorskip("pytesseract")

from vantu.computer_vision import ocr  # noqa: E402


def test_without_arguments_a_new_small_reader_each_time():
    one, two = ocr.load(), ocr.load("small")
    assert type(one) is ocr.Small and type(two) is ocr.Small and one is not two


@pytest.mark.parametrize("size", ["small", "medium"])
@pytest.mark.parametrize(
    "options", [{"model_type": "printed"}, {"accuracy": "base"}, {"model_type": "", "accuracy": 0}]
)
def test_large_options_are_refused_for_the_other_sizes(monkeypatch, capsys, size, options):
    monkeypatch.setattr(ocr, "Small", None)  # nothing is constructed
    monkeypatch.setattr(ocr, "Medium", None)
    with pytest.raises(ocr.OCRNotFound) as raised:
        ocr.load(size, **options)
    assert str(raised.value) == "model_type and accuracy parameters are only available in the large OCR size"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("size", ["Small", "", None, " large", 3])
@pytest.mark.parametrize("options", [{}, {"model_type": "printed"}])
def test_other_sizes_are_refused(size, options):
    with pytest.raises(ocr.OCRNotFound) as raised:
        ocr.load(size, **options)
    assert str(raised.value) == "the only available OCR sizes are: small, medium and large"


def test_medium_builds_the_medium_reader(keras_ocr_weights):
    assert type(ocr.load(size="medium")) is ocr.Medium


@pytest.mark.parametrize(
    "options, model_id",
    [
        ({}, "microsoft/trocr-small-printed"),
        ({"model_type": "str", "accuracy": "medium"}, "microsoft/trocr-base-str"),
        ({"accuracy": "base", "model_type": "handwritten"}, "microsoft/trocr-small-handwritten"),
    ],
)
def test_large_fills_in_the_defaults_and_builds_the_large_reader(trocr_folder, options, model_id):
    reader = ocr.load("large", **options)
    assert type(reader) is ocr.Large
    assert os.path.relpath(reader.model.config.name_or_path) == model_id


def test_a_str_model_with_the_default_accuracy_is_refused_by_the_large_reader(trocr_folder):
    with pytest.raises(ocr.OCRNotFound, match="accuracies for the str model type"):
        ocr.load("large", model_type="str")
