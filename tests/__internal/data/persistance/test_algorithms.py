import pytest

from vantu.__internal.data.persistance import algorithms
from vantu.__internal.data.persistance.models import Algorithm


@pytest.fixture
def commits(store, monkeypatch):
    calls = []
    real = store.commit
    monkeypatch.setattr(store, "commit", lambda: (calls.append(1), real())[1])
    return calls


def records(store):
    return sorted((a.name, a.field_name, a.subfield_name, a.label_format) for a in store.query(Algorithm).all())


def test_is_an_extension_module():
    assert algorithms.__file__.endswith(".so")


def test_save_get_delete(store, commits):
    assert algorithms.get("yolo") is None
    algorithms.save("yolo", "computer_vision", "object_detection", "yolo_txt")
    record = algorithms.get(name="yolo")
    assert (record.name, record.field_name, record.subfield_name, record.label_format) == (
        "yolo",
        "computer_vision",
        "object_detection",
        "yolo_txt",
    )
    assert len(commits) == 1
    algorithms.delete("yolo")
    assert algorithms.get("yolo") is None and records(store) == []
    algorithms.delete("never-stored")  # no record: nothing happens
    assert len(commits) == 2


@pytest.mark.parametrize("values", [("cv", "od", "coco"), ("cv2", "pose", "voc")], ids=["same", "new"])
def test_saving_a_stored_name_replaces_it_in_one_commit(store, commits, values):
    algorithms.save("yolo", "cv", "od", "coco")
    algorithms.save("yolo", *values)
    assert records(store) == [("yolo", *values)]
    assert len(commits) == 2


def test_a_failed_replacement_keeps_the_old_record(store, monkeypatch):
    algorithms.save("yolo", "cv", "od", "coco")

    class Broken(Exception):
        pass

    def failing_flush(*args, **kwargs):
        raise Broken()

    monkeypatch.setattr(store, "flush", failing_flush)
    with pytest.raises(Broken):
        algorithms.save("yolo", "cv", "od", "voc")
    monkeypatch.undo()
    assert records(store) == [("yolo", "cv", "od", "coco")]


def test_empty_name_is_an_ordinary_name(store):
    algorithms.save("", "f", "s", "l")
    assert algorithms.get("").label_format == "l"


def test_bad_arguments(store):
    with pytest.raises(TypeError):
        algorithms.save("a", "b", "c")
    with pytest.raises(TypeError):
        algorithms.get()
