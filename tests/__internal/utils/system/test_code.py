"""Loading and forgetting code folders made of real module files."""

import importlib
import os
import string
import sys

import pytest

from vantu.__internal.utils import system


@pytest.fixture(autouse=True)
def import_state(monkeypatch):
    """Search path, PATH and loaded modules come back as they were."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setenv("PATH", os.environ["PATH"])
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        del sys.modules[name]
    importlib.invalidate_caches()


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


# Each module counts its loads in a file next to it.
COUNTING = """
import os
_count = os.path.join(os.path.dirname(__file__), "loads-" + __name__)
with open(_count, "a") as f:
    f.write("x")
"""


@pytest.fixture
def code(tmp_path):
    """A code folder with a module, a package with a module, and a package
    whose import fails."""
    folder = tmp_path / "code"
    write(folder / "vt_alpha.py", COUNTING + "class Model:\n    kind = 'alpha'\nVALUE = 1\n")
    write(folder / "vt_pkg" / "__init__.py", COUNTING)
    write(folder / "vt_pkg" / "inner.py", COUNTING + "class Inner:\n    pass\n")
    return folder


def loads(folder, name):
    path = folder / ("loads-" + name)
    if not path.exists():
        path = folder / name.split(".")[0] / ("loads-" + name)
    return len(path.read_text()) if path.exists() else 0


def test_load_inserts_behind_the_first_entry_and_extends_path(code):
    first, second = sys.path[0], sys.path[1]
    path_before = os.environ["PATH"]
    assert system.load_code_path(str(code)) is None
    assert sys.path[:3] == [first, str(code), second]
    assert os.environ["PATH"] == path_before + os.pathsep + str(code)
    assert "vt_alpha" not in sys.modules
    model = system.import_class("vt_alpha", "Model")
    assert model.kind == "alpha"
    assert system.import_class(module="vt_pkg.inner", class_name="Inner").__module__ == "vt_pkg.inner"


def test_load_of_a_missing_folder_and_twice(tmp_path):
    missing = str(tmp_path / "missing")
    path_before = os.environ["PATH"]
    system.load_code_path(missing)
    system.load_code_path(code_path=missing)
    assert sys.path[1:3] == [missing, missing]
    assert os.environ["PATH"] == path_before + (os.pathsep + missing) * 2
    system.unload_code_path(missing)
    assert sys.path.count(missing) == 1
    assert os.environ["PATH"] == path_before + (os.pathsep + missing) * 2


def test_load_without_path_fails_after_inserting(tmp_path, monkeypatch):
    monkeypatch.delenv("PATH")
    with pytest.raises(KeyError) as e:
        system.load_code_path(str(tmp_path))
    assert e.value.args == ("PATH",)
    assert sys.path[1] == str(tmp_path)
    with pytest.raises(TypeError, match="can only concatenate str"):
        monkeypatch.setenv("PATH", "/bin")
        system.load_code_path(tmp_path)
    assert sys.path[1] == tmp_path and os.environ["PATH"] == "/bin"


def test_import_class_uses_the_loaded_module_until_unloaded(code):
    system.load_code_path(str(code))
    first = system.import_class("vt_alpha", "Model")
    assert system.import_class("vt_alpha", "Model") is first
    assert loads(code, "vt_alpha") == 1
    system.unload_code_path(str(code))
    system.load_code_path(str(code))
    again = system.import_class("vt_alpha", "Model")
    assert again is not first and loads(code, "vt_alpha") == 2


def test_import_class_errors(code):
    system.load_code_path(str(code))
    with pytest.raises(AttributeError, match="Missing"):
        system.import_class("vt_alpha", "Missing")
    with pytest.raises(ModuleNotFoundError):
        system.import_class("vt_nowhere", "Model")
    write(code / "vt_broken.py", "raise RuntimeError('broken at load')\n")
    with pytest.raises(RuntimeError, match="broken at load"):
        system.import_class("vt_broken", "Model")


def test_unload_forgets_every_module_of_the_folder(code):
    system.load_code_path(str(code))
    alpha = importlib.import_module("vt_alpha")
    inner = importlib.import_module("vt_pkg.inner")
    model = alpha.Model
    assert system.unload_code_path(str(code)) is None
    for name in ("vt_alpha", "vt_pkg", "vt_pkg.inner"):
        assert name not in sys.modules
    assert vars(alpha) == {} and vars(inner) == {}
    assert model.kind == "alpha"
    assert str(code) not in sys.path


def test_unload_imports_a_package_to_list_it_and_forgets_it(code):
    system.load_code_path(str(code))
    system.unload_code_path(str(code))
    assert loads(code, "vt_pkg") == 1
    assert "vt_pkg" not in sys.modules and "vt_pkg.inner" not in sys.modules
    assert loads(code, "vt_pkg.inner") == 0


def test_unload_leaves_same_named_modules_from_elsewhere(code, tmp_path):
    # The folder holds files named like a standard module and like a module
    # that was loaded from another folder.
    write(code / "string.py", "HIJACKED = True\n")
    elsewhere = tmp_path / "elsewhere"
    write(elsewhere / "vt_alpha.py", "ORIGIN = 'elsewhere'\n")
    sys.path.insert(0, str(elsewhere))
    other = importlib.import_module("vt_alpha")
    system.load_code_path(str(code))
    system.unload_code_path(str(code))
    assert sys.modules["vt_alpha"] is other and other.ORIGIN == "elsewhere"
    assert sys.modules["string"] is string and string.ascii_letters


def test_unload_of_a_folder_not_on_the_path(tmp_path):
    path_before = list(sys.path)
    system.unload_code_path(str(tmp_path / "nothing-here"))
    assert sys.path == path_before


def test_unload_and_packages_that_fail_to_import(code):
    write(code / "vt_nodeps" / "__init__.py", "import vt_not_installed_anywhere\n")
    write(code / "vt_nodeps" / "sub.py", "")
    system.load_code_path(str(code))
    importlib.import_module("vt_alpha")
    system.unload_code_path(str(code))
    assert "vt_alpha" not in sys.modules

    write(code / "vt_crash" / "__init__.py", "raise RuntimeError('crash while listing')\n")
    system.load_code_path(str(code))
    alpha = importlib.import_module("vt_alpha")
    with pytest.raises(RuntimeError, match="crash while listing"):
        system.unload_code_path(str(code))
    assert sys.modules["vt_alpha"] is alpha and alpha.VALUE == 1
    assert str(code) in sys.path
