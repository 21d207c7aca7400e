import pytest

pytest.importorskip("torch")
pytesseract = pytest.importorskip("pytesseract")

from vantu.computer_vision import ocr  # noqa: E402


@pytest.fixture
def engine_calls(monkeypatch):
    """The configuration of every engine run; the real engine still runs."""
    calls = []
    real = pytesseract.image_to_string

    def image_to_string(image, *args, **kwargs):
        calls.append(kwargs.get("config"))
        return real(image, *args, **kwargs)

    monkeypatch.setattr(ocr.pytesseract, "image_to_string", image_to_string)
    return calls


@pytest.fixture(scope="module")
def page(draw):
    # Two words far apart, each with its own detection box.
    return draw(900, 120, [(30, 30, "HELLO"), (530, 30, "WORLD")])


def boxes():
    return [
        {"class": "left", "xmin": 0, "ymin": 0, "xmax": 450, "ymax": 120},
        {"class": "right", "xmin": 450, "ymin": 0, "xmax": 900, "ymax": 120, "text": "old"},
    ]


def test_the_constructor_logs_and_builds_a_map_of_its_own(capsys):
    one, two = ocr.Small(), ocr.Small()
    assert (
        capsys.readouterr().out.splitlines()
        == [
            "loading the small OCR model...",
            "small OCR model loaded successfully",
        ]
        * 2
    )
    assert len(one.languages) == 126
    assert list(one.languages) == sorted(one.languages, key=str.encode)
    assert one.languages["eng"] == "English" and one.languages["chi_sim"] == "Chinese - Simplified"
    one.languages["xyz"] = "Made up"
    assert "xyz" not in two.languages


def test_reads_a_whole_image_with_the_engine(page, engine_calls):
    text = ocr.Small().read(page)
    assert text.split() == ["HELLO", "WORLD"]
    assert engine_calls == ["-l eng --psm 6"]


def test_reads_each_detection_and_returns_the_same_list(page, engine_calls):
    detections = boxes()
    assert ocr.Small().read(page, "eng", detections) is detections
    assert [d["text"].strip() for d in detections] == ["HELLO", "WORLD"]
    assert engine_calls == ["-l eng --psm 6"] * 2


@pytest.mark.parametrize(
    "classes, texts",
    [
        (["right"], [None, "WORLD"]),
        ({"left"}, ["HELLO", "old"]),
        ((), [None, "old"]),
    ],
)
def test_classes_select_the_detections_read(page, classes, texts):
    detections = boxes()
    ocr.Small().read(page, detections=detections, classes=classes)
    assert [d.get("text") and d["text"].strip() for d in detections] == texts


def test_records_without_a_class_are_read_unless_classes_are_given(page):
    detections = [{"xmin": 0, "ymin": 0, "xmax": 450, "ymax": 120}, {"class": "right", **boxes()[1]}]
    ocr.Small().read(page, detections=detections)
    assert detections[0]["text"].strip() == "HELLO"

    detections = [{"class": "left", **boxes()[0]}, {"xmin": 0, "ymin": 0, "xmax": 9, "ymax": 9}]
    with pytest.raises(KeyError, match="class"):
        ocr.Small().read(page, detections=detections, classes=["left"])
    assert detections[0]["text"].strip() == "HELLO"  # read before the failure


def test_an_empty_detections_list_never_runs_the_engine(page, engine_calls):
    detections = []
    assert ocr.Small().read(page, "deu", detections) is detections
    assert engine_calls == []


def test_a_language_the_engine_lacks_fails_with_the_engines_error(page, engine_calls):
    # German data is not installed: the engine itself refuses.
    with pytest.raises(pytesseract.TesseractError):
        ocr.Small().read(page, language="deu")
    with pytest.raises(pytesseract.TesseractError):
        ocr.Small().read(page, "deu", boxes())
    assert engine_calls == ["-l deu --psm 6"] * 2


@pytest.mark.parametrize(
    "language",
    ["eng+osd", "chi_sim", "Eng2", "script/Latin", "eng+script/Latin", "script/Latin+osd", "x" * 256],
    ids=lambda language: language[:20],
)
def test_language_codes_reach_the_engine_as_they_are(page, engine_calls, language):
    try:
        ocr.Small().read(page, language=language)
    except pytesseract.TesseractError:
        pass  # not installed: refused by the engine, not by the reader
    assert engine_calls == ["-l %s --psm 6" % language]


@pytest.mark.parametrize(
    "language",
    [
        "eng --tessdata-dir /tmp",
        "eng -c tessedit_char_whitelist=X",
        "../eng",
        "script/../eng",
        "/usr/share/tessdata/eng",
        "script/",
        "script//Latin",
        "eng+/script",
        "eng+",
        "+eng",
        "",
        "eng\n",
        "éng",
        "eng\udc80",
        "eng\x00",
        # Not text: never turned into a code such as "None" or "5".
        None,
        5,
        3.5,
        b"eng",
        "x" * 257,
        "+".join(["eng"] * 500_000),
    ],
    ids=lambda language: str(language)[:20],
)
def test_other_language_texts_are_refused_before_the_engine(page, engine_calls, language):
    with pytest.raises(ocr.OCRNotFound, match="bad small OCR language"):
        ocr.Small().read(page, language=language)
    with pytest.raises(ocr.OCRNotFound):
        ocr.Small().read(page, language, boxes())
    assert engine_calls == []
