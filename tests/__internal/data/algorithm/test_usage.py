"""The algorithm usage shelf."""

import os
from types import SimpleNamespace

import pytest

from vantu.__internal.data import config as data_config
from vantu.__internal.data.algorithm import usage
from vantu.__internal.data.persistance.models import Algorithm
from vantu.__internal.utils.io import operations


@pytest.fixture
def shelf_path(tmp_path, monkeypatch):
    """The shelf's path in a system folder of its own; the process-wide shelf
    starts unopened and is closed after the test."""
    (tmp_path / "system").mkdir()
    path = str(tmp_path / "system" / "algorithms_usage")
    monkeypatch.setattr(data_config, "algorithms_usage_shelve_path", path)
    monkeypatch.setattr(usage, "usage_shelve", None)
    yield path
    if usage.usage_shelve is not None:
        usage.usage_shelve.close()


def algorithm(name, field="object_detection", subfield="yolo"):
    return Algorithm(name=name, field_name=field, subfield_name=subfield, label_format="coco")


def test_module_bindings():
    names = [n for n in vars(usage) if not n.startswith("__")]
    assert names == [
        "io_operations",
        "config",
        "atexit",
        "usage_shelve",
        "reports",
        "get_shelve",
        "get_usage_from_shelve",
    ]
    assert usage.io_operations is operations and usage.config is data_config
    assert usage.reports == {}


def test_the_shelf_is_opened_once(shelf_path):
    shelf = usage.get_shelve()
    assert list(shelf.keys()) == []
    assert usage.get_shelve() is shelf and usage.usage_shelve is shelf
    # Named as the interpreter's dbm makes it: "x.dat" by dbm.dumb, "x" by
    # dbm.sqlite3 (the default from 3.13 on).
    assert os.path.exists(shelf_path + ".dat") or os.path.exists(shelf_path)


def test_an_unusable_path_gives_none_and_is_tried_again(shelf_path, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(data_config, "algorithms_usage_shelve_path", str(tmp_path / "missing" / "usage"))
    assert usage.get_shelve() is None and usage.get_shelve() is None
    with pytest.raises(AttributeError, match="keys"):
        usage.get_usage_from_shelve(algorithm("a"))
    assert capsys.readouterr() == ("", "")
    (tmp_path / "missing").mkdir()  # the next attempt reads the path again and succeeds
    assert usage.get_shelve() is not None


def test_an_interrupt_while_opening_passes_through(shelf_path, monkeypatch, interrupt_inside):
    monkeypatch.setattr(data_config, "algorithms_usage_shelve_path", str(interrupt_inside))
    with pytest.raises(KeyboardInterrupt):
        usage.get_shelve()
    assert usage.usage_shelve is None


def test_entries_are_created_once(shelf_path):
    assert usage.get_usage_from_shelve(algorithm("a")) is None
    shelf = usage.get_shelve()
    assert dict(shelf) == {"object_detection": {"yolo": {"a": {"inference_count": 0, "inference_time": 0}}}}
    assert list(shelf["object_detection"]["yolo"]["a"]) == ["inference_count", "inference_time"]
    shelf["object_detection"]["yolo"]["a"]["inference_count"] = 7
    usage.get_usage_from_shelve(algorithm=algorithm("a"))
    usage.get_usage_from_shelve(algorithm("b"))
    usage.get_usage_from_shelve(algorithm("c", subfield="ssd"))
    assert dict(shelf) == {
        "object_detection": {
            "yolo": {
                "a": {"inference_count": 7, "inference_time": 0},
                "b": {"inference_count": 0, "inference_time": 0},
            },
            "ssd": {"c": {"inference_count": 0, "inference_time": 0}},
        }
    }


def test_existing_empty_maps_are_kept(shelf_path):
    shelf = usage.get_shelve()
    shelf["pose"] = {}
    usage.get_usage_from_shelve(SimpleNamespace(field_name="pose", subfield_name="", name=""))
    assert shelf["pose"] == {"": {"": {"inference_count": 0, "inference_time": 0}}}


def test_a_missing_attribute_fails_after_the_earlier_steps(shelf_path):
    with pytest.raises(AttributeError):
        usage.get_usage_from_shelve(SimpleNamespace(field_name="f", subfield_name="s"))
    assert usage.get_shelve()["f"] == {"s": {}}
    with pytest.raises(AttributeError):  # the shelf takes only text keys
        usage.get_usage_from_shelve(SimpleNamespace(field_name=3, subfield_name="s", name="n"))


def test_entries_survive_the_process(fresh_python):
    os.makedirs(fresh_python.home / "system")
    fresh_python("""
        from types import SimpleNamespace as A
        from vantu.__internal.data.algorithm import usage
        usage.get_usage_from_shelve(A(field_name="f", subfield_name="s", name="a"))
        held = usage.get_shelve()["f"]["s"]["a"]
        held["inference_count"] += 1
        usage.get_usage_from_shelve(A(field_name="f", subfield_name="s", name="b"))
        held["inference_count"] += 1  # still the shelf's own entry: written back at exit
    """)
    out = fresh_python("""
        from vantu.__internal.data.algorithm import usage
        print(usage.get_shelve()["f"])
    """)
    assert out == (
        "{'s': {'a': {'inference_count': 2, 'inference_time': 0}, 'b': {'inference_count': 0, 'inference_time': 0}}}\n"
    )


def test_a_created_entry_survives_a_crash(fresh_python):
    os.makedirs(fresh_python.home / "system")
    fresh_python("""
        import os
        from types import SimpleNamespace as A
        from vantu.__internal.data.algorithm import usage
        usage.get_usage_from_shelve(A(field_name="f", subfield_name="s", name="a"))
        usage.get_usage_from_shelve(A(field_name="f", subfield_name="t", name="b"))
        os._exit(0)  # no exit handlers run
    """)
    out = fresh_python("""
        from vantu.__internal.data.algorithm import usage
        print(sorted(usage.get_shelve()["f"]))
    """)
    assert out == "['s', 't']\n"
