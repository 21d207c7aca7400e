"""Every C++ function of every extension module of the package meets the
conventions a user inspecting a Python package relies on: a signature, the
interpreter's own argument errors, and coroutine functions that say so."""

import asyncio
import importlib
import importlib.machinery
import inspect
import pathlib
import re

import pytest

import vantu

# The coroutine functions of each module (qualified names); every other
# function of a module listed here is a plain one.
COROUTINE_FUNCTIONS = {
    "vantu.__internal.connectors.machines": {
        "MachineClient." + name
        for name in (
            "__on_message",
            "__handle_session",
            "__start_session",
            "__stop_session",
            "__session_started_callback",
            "__session_stopped_callback",
            "__session_report",
            "__send_status",
            "__send_conflict",
            "__send_download_progress",
            "__send_metrics_update",
            "__send_response",
            "__send_error",
            "__send_warning",
            "__send_success",
        )
    }
    | {
        "ObjectDetectionInferenceSession." + name
        for name in (
            "detect_image",
            "download_image",
            "execute",
            "execute_commands",
            "connected",
            "stop",
            "__update_session_status",
            "send_status",
            "send_download_progress",
            "send_response",
            "start",
        )
    }
    | {
        cls + "." + name
        for cls, extra in (
            ("ObjectDetectionTrainingSession", ("send_logger_metrics", "handle_training_metrics")),
            ("PoseEstimationTrainingSession", ("send_logger_metrics", "handle_training_metrics")),
            ("OCRTrainingSession", ("train",)),
        )
        for name in (
            "connected",
            "stop",
            "send_status",
            "send_download_progress",
            "send_metrics_update",
            "post_metrics_update",
            "send_response",
            "__notify_started",
            "__notify_stopped",
            "__notify_experiment_finished",
            "start_training",
            "start",
        )
        + extra
    },
    "vantu.__internal.utils.websocket": {
        "AsyncWebsocketClient." + name
        for name in (
            "add_connected_callback",
            "connect",
            "on_disconnect",
            "send_json",
            "recieve",
            "decode_json",
            "encode_json",
        )
    },
    "vantu.__internal.utils.system": {"install_packages", "install_package_list"},
    "vantu.__internal.utils.io.operations": set(),
    "vantu.__internal.data.persistance.accounts": set(),
    "vantu.__internal.data.persistance.algorithms": set(),
    "vantu.__internal.data.algorithm.usage": set(),
    "vantu.__internal.data.environment": set(),
    "vantu.__internal.controllers.user.authentication": set(),
    "vantu.__internal.controllers.user.profile": set(),
    "vantu.__internal.utils.asserts": set(),
    "vantu.__internal.decorators": set(),
    "vantu.computer_vision.pose_estimation.algorithm": set(),
    "vantu.computer_vision.ocr": set(),
    "vantu.__internal.utils.docker.image": {"load"},
    "vantu.__internal.utils.docker.container": set(),
}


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


def functions_of(module):
    for value in vars(module).values():
        if is_cpp_function(value):
            yield value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            yield from filter(is_cpp_function, vars(value).values())


def load(name):
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as e:  # a module whose dependencies this interpreter lacks
        pytest.skip("%s needs %s" % (name, e.name))


def test_every_module_of_the_table_is_built():
    assert set(COROUTINE_FUNCTIONS) <= set(extension_modules())


@pytest.mark.parametrize("name", extension_modules())
def test_functions_have_signatures_and_python_argument_errors(name):
    module = load(name)
    functions = list(functions_of(module))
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


@pytest.mark.parametrize("name", sorted(COROUTINE_FUNCTIONS))
def test_coroutine_functions_say_so(name):
    module = load(name)
    found = {f.__qualname__: f for f in functions_of(module)}
    assert COROUTINE_FUNCTIONS[name] <= set(found)
    for qualname, f in found.items():
        expected = qualname in COROUTINE_FUNCTIONS[name]
        assert asyncio.iscoroutinefunction(f) is expected, qualname
        if hasattr(inspect, "markcoroutinefunction"):
            assert inspect.iscoroutinefunction(f) is expected, qualname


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
