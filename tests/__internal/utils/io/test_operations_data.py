"""JSON, YAML and text files, and the write-back shelf."""

import pytest

from vantu.__internal.utils.io import exceptions, operations


class Opaque:
    pass


def test_json_layout(tmp_path):
    path = tmp_path / "data.json"
    operations.save_json_to_new_file(path, {"b": [], "a": {"x": float("nan"), "y": [1, "é"]}, "z": "\U0001f600"})
    assert path.read_text() == (
        "{\n"
        '    "b": [],\n'
        '    "a": {\n'
        '        "x": NaN,\n'
        '        "y": [\n'
        "            1,\n"
        '            "\\u00e9"\n'
        "        ]\n"
        "    },\n"
        '    "z": "\\ud83d\\ude00"\n'
        "}"
    )
    data = operations.get_json_data_from_file(path=path)
    assert data["b"] == [] and data["a"]["y"] == [1, "é"] and data["z"] == "\U0001f600"
    operations.save_json_to_new_file(str(path), [1])  # overwritten, not appended
    assert path.read_text() == "[\n    1\n]"


@pytest.mark.parametrize(
    "writer, data, cls, lead",
    [
        ("save_json_to_new_file", {"k": Opaque()}, exceptions.JSONFileCreationError, "couldn't save json data to "),
        (
            "save_json_to_new_file",
            {(1, 2): "tuple key"},
            exceptions.JSONFileCreationError,
            "couldn't save json data to ",
        ),
        (
            "save_data_to_yaml_file",
            {"k": (lambda: 0).__code__},
            exceptions.YAMLFileCreationError,
            "couldn't save yaml data to ",
        ),
        ("save_to_txt_file", 12, exceptions.TXTFileCreationError, "couldn't save txt data to "),
        ("save_to_txt_file", b"bytes", exceptions.TXTFileCreationError, "couldn't save txt data to "),
        ("save_to_txt_file", "lone \udc80 surrogate", exceptions.TXTFileCreationError, "couldn't save txt data to "),
    ],
)
def test_a_value_that_cannot_be_written_leaves_the_old_file(tmp_path, writer, data, cls, lead):
    old = tmp_path / "old"
    old.write_text("previous content")
    with pytest.raises(cls) as e:
        getattr(operations, writer)(old, data)
    assert e.value.args == (lead + str(old),)
    assert old.read_text() == "previous content"
    with pytest.raises(cls):
        getattr(operations, writer)(tmp_path / "new", data)
    assert not (tmp_path / "new").exists()


@pytest.mark.parametrize(
    "writer, cls",
    [
        ("save_json_to_new_file", exceptions.JSONFileCreationError),
        ("save_data_to_yaml_file", exceptions.YAMLFileCreationError),
        ("save_to_txt_file", exceptions.TXTFileCreationError),
    ],
)
def test_writers_create_no_folder(tmp_path, writer, cls):
    (tmp_path / "dir").mkdir()
    for path in (tmp_path / "missing" / "f", tmp_path / "dir"):
        with pytest.raises(cls):
            getattr(operations, writer)(path, "text")
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("content", [None, "", "{} trailing", "{'single': 1}", "[1,"])
def test_json_parse_failures(tmp_path, content):
    path = tmp_path / "in.json"
    if content is not None:
        path.write_text(content)
    with pytest.raises(exceptions.JSONFileParseError) as e:
        operations.get_json_data_from_file(path)
    assert str(e.value) == "couldn't parse json data from " + str(path)


def test_json_reader_takes_the_non_finite_words(tmp_path):
    path = tmp_path / "in.json"
    path.write_text("[NaN, Infinity, -Infinity, 1.5]")
    value = operations.get_json_data_from_file(path)
    assert value[0] != value[0] and value[1:] == [float("inf"), float("-inf"), 1.5]


def test_yaml_round_trip_and_empty_file(tmp_path):
    path = tmp_path / "conf.yaml"
    data = {"name": "été", "sizes": [1, 2.5, None, True], "nested": {"empty": {}, "list": []}}
    operations.save_data_to_yaml_file(path, data)
    assert operations.get_data_from_yaml_file(path) == data
    path.write_text("")
    assert operations.get_data_from_yaml_file(path) is None


@pytest.mark.parametrize(
    "content",
    [
        "a: 1\n---\nb: 2\n",
        "!!python/object/apply:os.getcwd []\n",
        "x: !!python/name:os.system\n",
        "key: [unclosed\n",
        None,
    ],
)
def test_yaml_parse_failures(tmp_path, content):
    path = tmp_path / "in.yaml"
    if content is not None:
        path.write_text(content)
    with pytest.raises(exceptions.YAMLFileParseError) as e:
        operations.get_data_from_yaml_file(path)
    assert str(e.value) == "couldn't parse yaml data from " + str(path)


def test_yaml_writer_uses_the_general_dumper(tmp_path):
    # Not plain data, still written (tagged); the safe loader refuses it back.
    path = tmp_path / "t.yaml"
    operations.save_data_to_yaml_file(path, {"t": (1, 2)})
    assert "!!python/tuple" in path.read_text()
    with pytest.raises(exceptions.YAMLFileParseError):
        operations.get_data_from_yaml_file(path)


def test_text_file(tmp_path):
    path = tmp_path / "notes.txt"
    operations.save_to_txt_file(path, "line one\nline two, no final break")
    assert path.read_text() == "line one\nline two, no final break"
    operations.save_to_txt_file(path=path, data="")
    assert path.read_text() == ""


@pytest.mark.parametrize("function", ["get_json_data_from_file", "get_data_from_yaml_file"])
def test_an_interrupt_inside_a_guarded_step_passes_through(interrupt_inside, function):
    with pytest.raises(KeyboardInterrupt):
        getattr(operations, function)(interrupt_inside)


def test_shelf_writes_back_in_place_changes(tmp_path):
    path = str(tmp_path / "shelf")
    shelf = operations.open_shelve(path)
    assert list(shelf.keys()) == []
    shelf["field"] = {}
    shelf["field"]["subfield"] = {"count": 0}
    shelf["field"]["subfield"]["count"] += 1
    shelf.close()
    reopened = operations.open_shelve(path=path)
    assert reopened["field"] == {"subfield": {"count": 1}}
    assert "field" in reopened
    reopened.close()


def test_shelf_open_failure_passes_unchanged(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError) as e:
        operations.open_shelve(str(tmp_path / "file" / "shelf"))
    assert type(e.value).__module__ == "builtins"


def test_load_fails_without_its_dependencies(tmp_path, fresh_python):
    # A missing YAML library fails the whole load with the import's own
    # error, even for callers that only want the folder functions.
    (tmp_path / "yaml.py").write_text("raise ImportError('no yaml here')\n")
    out = fresh_python(
        """
        try:
            from vantu.__internal.utils.io import operations
        except ImportError as e:
            print("failed:", repr(e), e.__cause__)
    """,
        env={"PYTHONPATH": str(tmp_path)},
    )
    assert out == "failed: ImportError('no yaml here') None\n"
