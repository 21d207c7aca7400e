"""The algorithm client: algorithms installed in the per-user folder are
loaded with the host utilities' code loading and forgotten on close."""

import os
import pathlib
import sys
import threading

import pytest

from vantu.__internal.data import layout
from vantu.__internal.data.persistance import algorithms
from vantu.client import Client
from vantu.exceptions import AlgorithmNotFound, AlgorithmVersionNotFound

SOURCE = """
import helper


class Algorithm:
    def __init__(self, algorithm_name, version):
        self.made_with = (algorithm_name, version)
        self.kind = helper.KIND
"""


def install(name, kind, subfield="object-detection", version="v1"):
    """An installed algorithm, as the installer leaves it."""
    code = layout.code_folder("computer-vision", subfield, name)
    folder = pathlib.Path(code)
    folder.mkdir(parents=True)
    (folder / "algorithm.py").write_text(SOURCE)
    (folder / "helper.py").write_text("KIND = %r\n" % kind)
    os.makedirs(layout.version_folder("computer-vision", subfield, name, version))
    algorithms.save(name, "computer-vision", subfield, "yolo")
    return code


@pytest.fixture
def home(store, monkeypatch, tmp_path):
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    yield
    for name in ("algorithm", "helper"):
        sys.modules.pop(name, None)


def test_get_loads_the_installed_code_and_close_forgets_it(home):
    code = install("det", "first")
    client = Client(remote=True)
    assert client.remote is True
    algorithm = client.get("det", version="v1")
    assert type(algorithm).__name__ == "Algorithm" and algorithm.made_with == ("det", "v1")
    assert algorithm.kind == "first" and sys.modules["algorithm"].__file__.startswith(code)
    assert code in sys.path
    client.close()
    assert "algorithm" not in sys.modules and "helper" not in sys.modules and code not in sys.path
    client.close()  # nothing left to forget


def test_close_from_two_threads_forgets_once(home):
    install("det", "first")
    client = Client()
    client.get("det", "v1")
    closing = [threading.Thread(target=client.close) for _ in range(4)]
    for thread in closing:
        thread.start()
    for thread in closing:
        thread.join()
    assert "algorithm" not in sys.modules


def test_an_algorithm_loaded_earlier_from_elsewhere_is_not_reused(home):
    install("det", "first")
    install("pose", "second", subfield="pose-estimation")
    Client().get("det", "v1")  # never closed
    sys.modules.pop("helper")
    assert Client().get("pose", "v1").kind == "second"


@pytest.mark.parametrize(
    "name, version, error, text",
    [
        ("missing", "v1", AlgorithmNotFound, "algorithm missing is not installed"),
        ("det", "v9", AlgorithmVersionNotFound, "no version named v9 found for det"),
    ],
)
def test_what_is_not_installed_is_refused(home, name, version, error, text):
    install("det", "first")
    with pytest.raises(error, match="^%s$" % text):
        Client().get(name, version=version)
    assert "algorithm" not in sys.modules
