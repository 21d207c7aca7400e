"""Every C++ function of every extension module of the package meets the
conventions a user inspecting a Python package relies on: a signature, the
interpreter's own argument errors, and coroutine functions that say so."""

import ast
import asyncio
import importlib
import importlib.machinery
import inspect
import pathlib
import re
import subprocess
import sys

import pytest

import vantu


def extension_modules():
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for folder in vantu.__path__:  # an editable install spreads the package over two folders
        root = pathlib.Path(folder)
        for path in root.rglob("*"):
            suffix = next((x for x in suffixes if path.name.endswith(x)), None)
            if suffix:
                parts = path.relative_to(root).parts
                names.add(".".join(("vantu",) + parts[:-1] + (parts[-1][: -len(suffix)],)))
    return sorted(names - {"vantu._probe"})


def is_cpp_function(value):
    return type(value).__name__ == "function" and type(value).__module__ == "vantu"


def demangle(cls, name):
    """`_Cls__x` of class `Cls` is `__x` in its body (and in its stub)."""
    prefix = "_" + cls.__name__.lstrip("_") + "__"
    return name[len(prefix) - 2 :] if name.startswith(prefix) and not name.endswith("__") else name


def functions_of(module):
    """The module's C++ functions and those of its classes, by the path a stub
    gives them: `name` or `Class.name`."""
    for key, value in vars(module).items():
        if is_cpp_function(value) and value.__module__ == module.__name__ and value.__name__ == key:
            yield key, value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in vars(value).items():
                if is_cpp_function(member):
                    yield key + "." + demangle(value, attr), member


def stub_of(name):
    """The stub installed next to the extension module."""
    parts = name.split(".")[1:]
    for folder in vantu.__path__:
        path = pathlib.Path(folder).joinpath(*parts[:-1], parts[-1] + ".pyi")
        if path.is_file():
            return path
    return None


def stub_functions(name):
    """{path: definition} of the functions a module's stub declares."""
    path = stub_of(name)
    assert path, "%s ships no stub" % name
    found = {}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    found[node.name + "." + item.name] = item
    return found


def stub_parameters(node):
    """(name, kind, has a default) of each parameter a stub declares."""
    a, kind = node.args, inspect.Parameter
    positional = a.posonlyargs + a.args
    first_default = len(positional) - len(a.defaults)
    params = [
        (p.arg, kind.POSITIONAL_ONLY if i < len(a.posonlyargs) else kind.POSITIONAL_OR_KEYWORD, i >= first_default)
        for i, p in enumerate(positional)
    ]
    if a.vararg:
        params.append((a.vararg.arg, kind.VAR_POSITIONAL, False))
    params += [(p.arg, kind.KEYWORD_ONLY, d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults, strict=True)]
    if a.kwarg:
        params.append((a.kwarg.arg, kind.VAR_KEYWORD, False))
    return params


def load(name):
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as e:  # a module whose dependencies this interpreter lacks
        pytest.skip("%s needs %s" % (name, e.name))


def test_every_extension_module_ships_its_stub_and_the_package_says_it_is_typed():
    assert [name for name in extension_modules() if stub_of(name) is None] == []
    assert any((pathlib.Path(folder) / "py.typed").is_file() for folder in vantu.__path__)


@pytest.mark.parametrize("name", extension_modules())
def test_functions_have_signatures_and_python_argument_errors(name):
    module = load(name)
    functions = [f for _, f in functions_of(module)]
    if not functions:
        pytest.skip("%s defines values only" % name)
    for f in functions:
        sig = inspect.signature(f)
        params = list(sig.parameters.values())
        kinds = {p.kind for p in params}
        qual = re.escape(f.__qualname__)
        if inspect.Parameter.VAR_KEYWORD not in kinds:
            with pytest.raises(TypeError, match=r"^%s\(\) got an unexpected keyword argument 'no_such_arg'$" % qual):
                f(no_such_arg=1)
        if inspect.Parameter.VAR_POSITIONAL not in kinds:
            too_many = r"^%s\(\) takes .*positional arguments? but \d+ (was|were) given$" % qual
            with pytest.raises(TypeError, match=too_many):
                f(*[None] * (len(params) + 1))
            required = [p.name for p in params if p.default is p.empty and p.kind is not p.VAR_KEYWORD]
            if required:
                with pytest.raises(TypeError, match=r"^%s\(\) missing %d required positional" % (qual, len(required))):
                    f()


@pytest.mark.parametrize("name", extension_modules())
def test_the_stub_declares_each_function_with_its_parameters_and_coroutine_functions_say_so(name):
    # The stub is where a signature is written down: each function of the
    # module is declared there with the same parameters, as `async def` when
    # it is a coroutine function, and the function's marks agree.
    module = load(name)
    declared = stub_functions(name)
    found = dict(functions_of(module))
    # Classes get a __getattr__ in their stub for their instance attributes.
    assert {p for p in set(declared) - set(found) if not p.endswith(".__getattr__")} == set()
    assert set(found) - set(declared) == set()
    for path, f in found.items():
        node = declared[path]
        expected = isinstance(node, ast.AsyncFunctionDef)
        assert asyncio.iscoroutinefunction(f) is expected, path
        if hasattr(inspect, "markcoroutinefunction"):
            assert inspect.iscoroutinefunction(f) is expected, path
        parameters = [(p.name, p.kind, p.default is not p.empty) for p in inspect.signature(f).parameters.values()]
        assert stub_parameters(node) == parameters, path


def test_bound_methods_and_classes_show_their_parameters():
    from vantu.__internal.utils.websocket import AsyncWebsocketClient

    assert str(inspect.signature(AsyncWebsocketClient)) == (
        "(uri, on_message, timeout=300, reconnection_interval=5, with_auth=False, query_params={})"
    )
    from vantu.__internal.utils import system

    assert str(inspect.signature(system.join_paths)) == "(*paths)"
    client = AsyncWebsocketClient("ws://127.0.0.1:9/", on_message=print)
    assert str(inspect.signature(client.send_json)) == "(content)"
    assert asyncio.iscoroutinefunction(client.send_json)
    with pytest.raises(TypeError, match=r"^AsyncWebsocketClient.send_json\(\) takes 2 positional arguments but 3"):
        client.send_json(1, 2)
    with pytest.raises(TypeError, match=r"got multiple values for argument 'content'$"):
        client.send_json(1, content=2)
    with pytest.raises(TypeError, match=r"missing 3 required positional arguments: 'self', 'uri', and 'on_message'$"):
        AsyncWebsocketClient.__init__()


def test_a_module_imported_anew_leaves_the_old_functions_their_own_globals(fresh_python):
    out = fresh_python(
        """
        import gc, importlib, sys
        from vantu.__internal.utils import system as s1
        del sys.modules["vantu.__internal.utils.system"]
        s2 = importlib.import_module("vantu.__internal.utils.system")
        assert s1 is not s2
        s2.set_using_raw_code(False)
        print(s1.is_using_raw_code(), s2.is_using_raw_code())
        old = s1.is_using_raw_code
        del s1, s2, sys.modules["vantu.__internal.utils.system"]
        import vantu.__internal.utils
        del vantu.__internal.utils.system
        gc.collect()
        print(old())
        """
    )
    assert out.split() == ["True", "False", "True"]


@pytest.mark.parametrize("edit", [None, ("production", "staging")], ids=["as built", "edited"])
def test_the_stub_check_fails_when_a_stub_differs_from_the_build(tmp_path, edit):
    # scripts/stubs runs nanobind's stub generator.
    pytest.importorskip("nanobind.stubgen", reason="needs nanobind, which scripts/setup installs")
    name = "vantu.__internal.data.environment"
    copy = tmp_path.joinpath("vantu", "__internal", "data", "environment.pyi")
    copy.parent.mkdir(parents=True)
    text = stub_of(name).read_text()
    copy.write_text(text.replace(*edit) if edit else text)
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "stubs"
    done = subprocess.run(
        [sys.executable, str(script), "--check", "--into", str(tmp_path), name],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == (1 if edit else 0), done.stderr
    if edit:
        assert '-NAME: str = "staging"\n+NAME: str = "production"' in done.stdout
        assert "run scripts/stubs" in done.stderr


# A caller of the stubs as mypy sees it: each line marked `# E: code` is a
# misuse that mypy reports with that error code; every other line passes.
CALLER = """
import asyncio

from vantu.__internal import decorators
from vantu.__internal.connectors import machines
from vantu.__internal.data.persistance import accounts
from vantu.__internal.utils import asserts, system
from vantu.__internal.utils.io import operations


@decorators.log_exceptions(spacing=1)
@decorators.setup_completed
@decorators.authenticated
def command(times: int, *, name: str = "") -> str:
    return name * times


@decorators.authenticated
async def installed(requirements: str) -> bytes:
    out, err = await system.install_packages(requirements)
    return out + err


if asserts.is_authenticated():  # E: func-returns-value
    pass
if accounts.at_least_one_exists() and system.is_inside_gcloud_vm():
    system.delete_gcloud_vm()
print(accounts.get().token)  # E: union-attr
account = accounts.get("ann")
if account is not None:
    print(account.token)
operations.remove_file(3)  # E: arg-type
operations.remove_file(system.join_paths(system.get_home_path(), "a.txt"))
system.set_using_raw_code("yes")  # E: arg-type
name, version = system.get_linux_distribution_info()
name, version, codename = system.get_linux_distribution_info()  # E: misc
system.install_packages("requirements.txt")[0]  # E: index
print(asyncio.run(installed("requirements.txt")).decode())
text: str = command(2, name="a")  # E: assignment
command("2")  # E: arg-type
command(2, nme="a")  # E: call-arg
print((command(2) or "").upper())
client = machines.MachineClient(machines.register("PROJECT_KEY", system.get_machine_specifications()))
client.connect()
client.listen()
"""


def test_mypy_reads_the_stubs_types_and_flags_misuse(tmp_path):
    pytest.importorskip("mypy", reason="mypy is a test dependency: scripts/setup installs it")
    (tmp_path / "caller.py").write_text(CALLER)
    # Only the package's stubs are under test: other packages' types count as Any.
    (tmp_path / "mypy.ini").write_text(
        "[mypy]\n[mypy-sqlalchemy.*,requests.*,urllib3.*,cryptography.*,docker.*]\nfollow_imports = skip\n"
    )
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            "mypy.ini",
            "--cache-dir",
            str(tmp_path / "cache"),
            "caller.py",
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    found = re.findall(r"^caller\.py:(\d+): error: .*\[([\w-]+)\]$", done.stdout, re.M)
    expected = [
        (str(number), mark.group(1))
        for number, line in enumerate(CALLER.splitlines(), 1)
        if (mark := re.search(r"# E: ([\w-]+)$", line))
    ]
    assert found == expected, done.stdout + done.stderr


@pytest.mark.parametrize(
    "name, entry, complaint",
    [
        ("asserts", '"gone": "() -> None"', "vantu.__internal.utils.asserts has no function gone"),
        ("asserts", '"is_authenticated": "(strict: bool) -> None"', "parameter 'strict' is not one of the function's"),
        ("asserts", '"is_authenticated": "() -> Any"', "write 'Any' with its module"),
        (
            "decorators",
            '"log_exceptions": "(*spacing: int) -> None"',
            "parameter 'spacing' is not one of the function's",
        ),
        ("decorators", '"log_exceptions": "(raise_: bool, spacing: int) -> None"', "parameter 'spacing' is not"),
    ],
    ids=["no such function", "no such parameter", "a name without its module", "another kind", "another order"],
)
def test_the_stubs_refuse_a_type_table_that_does_not_fit_the_build(tmp_path, name, entry, complaint):
    pytest.importorskip("nanobind", reason="the stubs are made by nanobind's generator: scripts/setup installs it")
    module = {"asserts": "vantu.__internal.utils.asserts", "decorators": "vantu.__internal.decorators"}[name]
    table = tmp_path / "types.py"
    table.write_text("TYPE_VARIABLES = {}\nTYPES = {%r: {%s}}\n" % (module, entry))
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "stubs"
    done = subprocess.run(
        [sys.executable, str(script), "--check", "--into", str(tmp_path), "--types", str(table), module],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 1 and complaint in done.stderr, done.stderr
