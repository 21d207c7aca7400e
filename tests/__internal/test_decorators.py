"""The command decorators."""

import asyncio
import functools
import inspect

import pytest

from vantu.__internal import decorators
from vantu.__internal.data.persistance import accounts
from vantu.__internal.utils import asserts, log, system

WRAPPER_QUALNAMES = {
    "authenticated": "authenticated.<locals>.wrapper",
    "setup_completed": "setup_completed.<locals>.wrapper",
    "log_exceptions": "log_exceptions.<locals>.decorator.<locals>.wrapper",
}


def decorate(kind, func):
    return decorators.log_exceptions()(func) if kind == "log_exceptions" else getattr(decorators, kind)(func)


@pytest.fixture
def ready(store, tmp_path, monkeypatch):
    """Signed in, with the setup done: both guards pass."""
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    (tmp_path / "home" / "system").mkdir(parents=True)
    accounts.save("ann", "t")


@pytest.fixture
def logged(monkeypatch):
    """The errors handed to log.error (which still writes them)."""
    seen = []
    real = log.error

    def error(e):
        seen.append(e)
        real(e)

    monkeypatch.setattr(log, "error", error)
    return seen


def test_bindings():
    assert [n for n in vars(decorators) if not n.startswith("__")] == [
        "functools",
        "log",
        "asserts",
        "log_exceptions",
        "authenticated",
        "setup_completed",
    ]
    assert decorators.functools is functools and decorators.log is log and decorators.asserts is asserts


def command(a, b=2, *rest, key=None, **more):
    """A command."""


command.extra = 1


def as_functools_wraps_gives(func, qualname):
    """What a Python wrapper of that qualified name carries after
    ``functools.wraps(func)``: its names, docstring, attributes and signature."""

    def wrapper(*args, **kwargs):
        pass

    wrapper.__qualname__ = qualname
    wrapper = functools.wraps(func)(wrapper)
    return identity(wrapper)


def identity(f):
    attributes = {k: v for k, v in vars(f).items() if not k.startswith("__") or k == "__wrapped__"}
    return (f.__name__, f.__qualname__, f.__module__, f.__doc__, attributes, inspect.signature(f))


@pytest.mark.parametrize("kind", sorted(WRAPPER_QUALNAMES))
@pytest.mark.parametrize(
    "func",
    [
        command,
        system.join_paths,  # a C++ function of the package
        functools.partial(command, 1, key=3),  # no name of its own: the wrapper keeps its own
        decorators.authenticated(command),  # a wrapper in turn: its signature is the command's
    ],
    ids=["function", "C++ function", "partial", "wrapper"],
)
def test_wrappers_carry_what_functools_wraps_gives(kind, func):
    wrapper = decorate(kind, func)
    assert identity(wrapper) == as_functools_wraps_gives(func, WRAPPER_QUALNAMES[kind])
    assert wrapper.__wrapped__ is func and inspect.unwrap(wrapper) is inspect.unwrap(func)
    assert inspect.signature(wrapper) == inspect.signature(func)


def test_the_intermediate_decorator():
    decorator = decorators.log_exceptions(spacing=1, raise_=True)
    assert (decorator.__name__, decorator.__qualname__) == ("decorator", "log_exceptions.<locals>.decorator")
    assert decorator(len) is not decorator(len)


@pytest.mark.parametrize("kind", sorted(WRAPPER_QUALNAMES))
@pytest.mark.parametrize("result", [None, 0, "text"])
def test_a_normal_call_passes_arguments_and_result(ready, capsys, kind, result):
    def command(a, b, *rest, key=None, **more):
        return result, (a, b, rest, key, more)

    assert decorate(kind, command)(1, 2, 3, key=4, x=5) == (result, (1, 2, (3,), 4, {"x": 5}))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "spacing, out", [(0, "ERROR: boom\n"), (2, "\n\nERROR: boom\n"), (-1, "ERROR: boom\n"), (True, "\nERROR: boom\n")]
)
def test_log_exceptions_logs_and_swallows(logged, capsys, spacing, out):
    error = ValueError("boom")

    def command():
        raise error

    assert decorators.log_exceptions(spacing)(command)() is None
    assert logged == [error] and logged[0] is error
    assert capsys.readouterr().out == out


def test_log_exceptions_can_raise_again(logged, capsys):
    error = KeyError("gone")

    def command():
        raise error

    with pytest.raises(KeyError) as e:
        decorators.log_exceptions(1, raise_="yes")(command)()
    assert e.value is error and logged == [error]
    assert capsys.readouterr().out == "\nERROR: 'gone'\n"


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_non_ordinary_errors_pass_untouched(logged, capsys, error):
    def command():
        raise error

    with pytest.raises(BaseException) as e:
        decorators.log_exceptions(3)(command)()
    assert e.value is error and logged == []
    assert capsys.readouterr().out == ""


def test_a_failure_while_handling_replaces_the_error(logged, monkeypatch, capsys):
    def command():
        raise ValueError("original")

    with pytest.raises(TypeError):
        decorators.log_exceptions(2.5, raise_=True)(command)()
    assert logged == []

    def broken(e):
        raise RuntimeError("log is down")

    monkeypatch.setattr(log, "error", broken)
    with pytest.raises(RuntimeError, match="log is down"):
        decorators.log_exceptions(1)(command)()
    assert capsys.readouterr().out == "\n"


def test_guards_refuse_before_the_command_runs(store, tmp_path, monkeypatch):
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    ran = []
    for guard, hint in (("authenticated", "Usage: vantu login\n"), ("setup_completed", "Usage: vantu setup\n")):
        with pytest.raises(AssertionError) as e:
            getattr(decorators, guard)(ran.append)("x")
        assert e.value.args[0].endswith(hint)
    assert ran == []


def test_each_guard_checks_only_its_own_condition(store, tmp_path, monkeypatch):
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    accounts.save("ann", "t")
    assert decorators.authenticated(lambda: "ran")() == "ran"
    accounts.remove("ann")
    (tmp_path / "home" / "system").mkdir(parents=True)
    assert decorators.setup_completed(lambda: "ran")() == "ran"


def test_the_assertion_is_looked_up_at_each_call(monkeypatch):
    wrapper = decorators.authenticated(lambda: "ran")
    calls = []
    monkeypatch.setattr(asserts, "is_authenticated", lambda: calls.append("checked"))
    assert wrapper() == "ran" and wrapper() == "ran"
    assert calls == ["checked", "checked"]


def test_a_logged_guard_failure_makes_the_command_return_none(store, logged, capsys):
    command = decorators.log_exceptions(1)(decorators.authenticated(lambda: "ran"))
    assert command() is None
    assert len(logged) == 1 and isinstance(logged[0], AssertionError)
    assert capsys.readouterr().out.startswith("\nERROR: authentication credentials were not provided.")


def test_coroutine_functions_are_not_awaited(store, logged):
    async def command(x):
        raise ValueError(x)

    with pytest.raises(AssertionError):  # the guard runs at the call, before the coroutine
        decorators.authenticated(command)(1)
    accounts.save("ann", "t")
    coroutine = decorators.log_exceptions()(decorators.authenticated(command))(2)
    assert asyncio.iscoroutine(coroutine) and logged == []
    with pytest.raises(ValueError, match="2"):  # raised while it runs: not seen by the wrapper
        asyncio.run(coroutine)
    assert logged == []


def test_disabled_assertions_let_guarded_commands_run(fresh_python):
    out = fresh_python(
        """
        from vantu.__internal import decorators

        @decorators.setup_completed
        @decorators.authenticated
        def command(x):
            return x * 2

        print(command(21))
    """,
        "-O",
    )
    assert out == "42\n"
