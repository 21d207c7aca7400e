import os

import pytest

pytest.importorskip("torch")
pytest.importorskip("pytesseract")

from vantu import exceptions  # noqa: E402
from vantu.__internal.data import config  # noqa: E402
from vantu.computer_vision import ocr  # noqa: E402


class Reader(ocr.OCRAPI):
    def read(self, image):
        return "text of %s" % image


@pytest.fixture
def system(tmp_path, monkeypatch):
    """A per-user folder of the test's own; returns its system folder."""
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    return config.get_system_folder_path()


ALGORITHMS = ("computer-vision", "ocr", "algorithms")


def test_the_name_is_normalised_and_the_version_folder_not_tested(system):
    reader = Reader("My Great  Reader\tTwo")
    assert reader.algorithm_name == "my-great--reader\ttwo"
    assert reader.field_name == "computer-vision" and reader.subfield_name == "ocr"
    assert reader.version == "default"
    assert reader.version_path == os.path.join(system, *ALGORITHMS, reader.algorithm_name, "versions", "default")
    assert not os.path.exists(reader.version_path)


def test_set_version_tests_the_folder_after_switching(system):
    reader = Reader("Reader", version="v1")
    with pytest.raises(exceptions.AlgorithmVersionNotFound) as raised:
        reader.set_version("v2")
    assert str(raised.value) == "no version named v2 found for reader"
    assert reader.version == "v2" and reader.version_path.endswith(os.path.join("versions", "v2"))

    reader.set_version("v3", check_existance=False)
    os.makedirs(os.path.join(system, *ALGORITHMS, "reader", "versions", "v4"))
    reader.set_version("v4")
    assert reader.version == "v4"


def test_the_constructor_calls_the_derived_set_version():
    calls = []

    class Versioned(Reader):
        def set_version(self, version, check_existance=True):
            calls.append((version, check_existance))

    Versioned("x", "v9")
    assert calls == [("v9", False)]


@pytest.mark.parametrize(
    "tag, folder",
    [
        ("coco", ("coco", "default", "best")),
        ("coco:run", ("coco", "run", "best")),
        ("coco:run:last", ("coco", "run", "last")),
    ],
)
def test_weights_path_of_a_tag(system, tag, folder):
    reader = Reader("reader")
    weights = os.path.join(reader.version_path, "training", *folder)
    with pytest.raises(exceptions.WeightsNotFound) as raised:
        reader.get_weights_path(tag)
    assert str(raised.value) == "no weights with tag %s found for reader" % tag
    os.makedirs(weights)
    assert reader.get_weights_path(weights=tag) == os.path.join(weights, folder[2])


def test_a_tag_of_four_parts_is_refused_before_anything_is_asked(monkeypatch):
    def no_folder():
        raise AssertionError("asked for the system folder")

    reader = Reader("reader")
    monkeypatch.setattr(ocr.config, "get_system_folder_path", no_folder)
    with pytest.raises(exceptions.BadWeightsTagFormat) as raised:
        reader.get_weights_path("a:b:c:d")
    assert str(raised.value) == "bad weights format a:b:c:d"


def make_outside(system, *parts):
    """A folder that a name climbing out of the layout would reach."""
    path = os.path.normpath(os.path.join(system, *parts))
    os.makedirs(path, exist_ok=True)
    return path


@pytest.mark.parametrize(
    "tag",
    ["../../../../../../x", "coco:../../../../../../../x:best", "coco:run:..", "coco/../x", "{abs}", "coco:run:{abs}"],
)
def test_weights_tags_that_leave_the_layout_are_not_found(system, tag):
    # Absolute names point into the test's own folder.
    tag = tag.format(abs=os.path.join(system, "outside"))
    reader = Reader("reader")
    for name in ("x", "best"):
        make_outside(system, name)
    # Folders that the joined path would reach exist; the tag is refused all the same.
    parts = (tag.split(":") + ["default", "best"])[:3]
    make_outside(reader.version_path, "training", *parts)
    with pytest.raises(exceptions.WeightsNotFound, match="no weights with tag .* found for reader"):
        reader.get_weights_path(tag)


def test_dataset_path_uses_the_label_format_of_load_time(system, monkeypatch):
    reader = Reader("reader")
    datasets = os.path.join(system, "computer-vision", "ocr", "datasets")
    default = os.path.join(datasets, "cards", "formats", config.dataset_format_path_name)
    with pytest.raises(exceptions.DatasetNotFound) as raised:
        reader.get_dataset_path("cards")
    assert str(raised.value) == "no folder found for cards dataset"
    os.makedirs(default)
    monkeypatch.setattr(config, "dataset_format_path_name", "changed")
    assert reader.get_dataset_path("cards") == default
    os.makedirs(os.path.join(datasets, "cards", "formats", "yolo"))
    assert reader.get_dataset_path("cards", label_format="yolo").endswith(os.path.join("formats", "yolo"))


@pytest.mark.parametrize("dataset", ["..", "../../..", "a/../../..", "{abs}"])
def test_dataset_names_that_leave_the_layout_are_not_found(system, dataset):
    dataset = dataset.format(abs=os.path.join(system, "outside"))
    reader = Reader("reader")
    reached = os.path.join(system, "computer-vision", "ocr", "datasets", dataset, "formats", "default")
    make_outside(reached)
    with pytest.raises(exceptions.DatasetNotFound) as raised:
        reader.get_dataset_path(dataset)
    assert str(raised.value) == "no folder found for %s dataset" % dataset
    with pytest.raises(exceptions.DatasetNotFound):
        reader.get_training_path(dataset)


@pytest.mark.parametrize("label_format", ["..", "../../../..", "yolo/../../..", "{abs}"])
def test_label_formats_that_leave_the_layout_are_not_found(system, label_format):
    label_format = label_format.format(abs=make_outside(system, "outside"))
    formats = os.path.dirname(make_outside(system, "computer-vision", "ocr", "datasets", "cards", "formats", "yolo"))
    make_outside(formats, label_format)
    with pytest.raises(exceptions.DatasetNotFound) as raised:
        Reader("reader").get_dataset_path("cards", label_format=label_format)
    assert str(raised.value) == "no folder found for cards dataset"


@pytest.mark.parametrize("version", ["..", "../../../../../../x", "v1/../../..", "{abs}"])
@pytest.mark.parametrize("check", [True, False])
def test_versions_that_leave_the_layout_are_not_found(system, version, check):
    version = version.format(abs=make_outside(system, "outside"))
    reader = Reader("reader", version="v1")
    before = make_outside(reader.version_path)
    make_outside(before, "..", version)
    with pytest.raises(exceptions.AlgorithmVersionNotFound) as raised:
        reader.set_version(version, check_existance=check)
    assert str(raised.value) == "no version named %s found for reader" % version
    # The refused version is not taken up.
    assert reader.version == "v1" and reader.version_path == before
    with pytest.raises(exceptions.AlgorithmVersionNotFound):
        Reader("reader", version=version)


@pytest.mark.parametrize("name", ["..", "../../../../tmp/x", "{abs}"])
def test_algorithm_names_that_leave_the_layout_are_not_found(system, name):
    name = name.format(abs=make_outside(system, "outside"))
    make_outside(system, *ALGORITHMS, "reader", "versions", "default")
    make_outside(system, *ALGORITHMS, name, "versions", "default")
    with pytest.raises(exceptions.AlgorithmNotFound) as raised:
        Reader(name)
    assert str(raised.value) == "no algorithm named %s found" % name
    reader = Reader("reader")
    reader.algorithm_name = name
    for call in (lambda r: r.set_version("default", check_existance=False), lambda r: r.get_code_path()):
        with pytest.raises(exceptions.AlgorithmNotFound):
            call(reader)


def test_training_and_code_paths_need_not_exist(system, monkeypatch):
    reader = Reader("Reader")
    assert reader.get_training_path("cards") == os.path.join(reader.version_path, "training", "cards")
    monkeypatch.setattr(config, "algorithm_code_folder_name", "source")
    assert reader.get_code_path() == os.path.join(system, *ALGORITHMS, "reader", "source")


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.get_training_path(7),
        lambda r: r.get_dataset_path(None),
        lambda r: r.set_version(1.5),
    ],
)
def test_a_component_that_is_not_text_fails_at_the_join(call):
    with pytest.raises(TypeError):
        call(Reader("reader"))


def test_read_is_abstract_and_the_bases_read_gives_none():
    assert ocr.OCRAPI.read.__isabstractmethod__ is True

    class NoRead(ocr.OCRAPI):
        pass

    with pytest.raises(TypeError, match="abstract"):
        NoRead("x")
    reader = Reader("reader")
    assert ocr.OCRAPI.read(reader, "page") is None
    assert reader.read("page") == "text of page"
    assert isinstance(reader, ocr.ComputerVisionAPI)
