"""Functions, classes and Python-semantics helpers of the C++ runtime."""

import asyncio
import inspect
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

probe = pytest.importorskip("vantu._probe", reason="needs the test-only vantu._probe, which scripts/setup builds")


def test_functions_look_like_python_functions():
    assert probe.immediate.__name__ == "immediate"
    assert probe.immediate.__module__ == "vantu._probe"
    probe.immediate.__doc__ = "patched"
    probe.immediate.extra = 1
    assert probe.immediate.__doc__ == "patched" and probe.immediate.extra == 1


def test_arguments_are_checked_by_name_and_count():
    with pytest.raises(TypeError):
        probe.sleep_then(1)
    with pytest.raises(TypeError):
        probe.sleep_then(1, 2, 3)
    with pytest.raises(TypeError):
        probe.sleep_then(1, nope=2)
    coro = probe.sleep_then(value=2, delay=0)
    assert asyncio.run(coro) == 2


def test_class_made_of_cpp_functions():
    Counter = probe.Counter
    assert Counter.__module__ == "vantu._probe" and Counter.__qualname__ == "Counter"
    assert Counter.incr.__qualname__ == "Counter.incr"
    secret = Counter.__dict__["_Counter__secret"]
    assert secret.__name__ == "__secret" and secret.__qualname__ == "Counter.__secret"
    c = Counter(5)
    assert c.__dict__ == {"value": 5, "history": []}
    assert c.incr() == 6 and c.incr(by=4) == 10 and c.history == [6, 10]
    assert c.incr == c.incr and inspect.ismethod(c.incr)
    assert c.kind == "counter"
    assert asyncio.run(c.reveal()) == 10

    # Methods are looked up on the instance when called, so replacing one works.
    async def fake(delay):
        return "replaced"

    c._Counter__secret = fake
    assert asyncio.run(c.reveal()) == "replaced"


@pytest.mark.parametrize("where", ["nowhere", "instance", "class", "subclass"])
def test_own_methods_are_called_directly_until_replaced(monkeypatch, where):
    # peek and bump call the class's own __secret and incr without a Python
    # call while they are the module's own; a replacement is called instead.
    async def secret(self, delay):
        return where

    def incr(self, by=1):
        return (where, by)

    cls = probe.Counter
    if where == "subclass":
        cls = type("Sub", (probe.Counter,), {"_Counter__secret": secret, "incr": incr})
    elif where == "class":
        monkeypatch.setattr(probe.Counter, "_Counter__secret", secret)
        monkeypatch.setattr(probe.Counter, "incr", incr)
    c = cls(5)
    if where == "instance":
        c._Counter__secret = secret.__get__(c)
        c.incr = incr.__get__(c)
    if where == "nowhere":
        assert (asyncio.run(c.peek()), c.bump(), c.history) == (5, 15, [15])
    else:
        assert (asyncio.run(c.peek()), c.bump(), c.history) == (where, (where, 10), [])


def test_module_names_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(probe, "immediate", lambda value: asyncio.sleep(0, "patched"), raising=True)
    assert asyncio.run(probe.await_own("immediate", 1)) == "patched"
    with pytest.raises(NameError, match="name 'missing' is not defined"):
        probe.lookup("missing")
    assert probe.lookup("len") is len


def test_python_semantics_helpers(capsys):
    assert probe.str_of(True) == "True" and probe.str_of(None) == "None" and probe.str_of(1.5) == "1.5"
    assert probe.dumps({"b": "é", "a": [1, 2.0, None]}) == '{"b": "\\u00e9", "a": [1, 2.0, null]}'
    probe.say("hello")
    assert capsys.readouterr().out == "hello\n"


@pytest.mark.parametrize(
    "error, kind",
    [
        (ValueError("x"), "ordinary"),
        (TimeoutError(), "timeout"),
        (asyncio.TimeoutError(), "timeout"),
        (__import__("concurrent.futures").futures.TimeoutError(), "timeout"),
        (KeyboardInterrupt(), None),
        (SystemExit(1), None),
        (asyncio.CancelledError(), None),
    ],
)
def test_error_kinds(error, kind):
    def fail():
        raise error

    if kind is None:
        with pytest.raises(type(error)):
            probe.kinds(fail)
    else:
        assert probe.kinds(fail) == kind


@pytest.mark.parametrize("flags, expected", [([], "False"), (["-O"], "True")])
def test_assertion_guards_follow_the_interpreter_flag(flags, expected):
    out = subprocess.run(
        [sys.executable, *flags, "-c", "from vantu import _probe; print(_probe.assertions_disabled())"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout.strip() == expected


@pytest.mark.parametrize("keep", [True, False], ids=["result", "no-result"])
@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_holding_runs_the_body_under_the_lock(keep, fails):
    lock = threading.Lock()
    seen = []

    def body():
        seen.append(lock.locked())
        if fails:
            raise ValueError("inside")
        return "value"

    if fails:
        with pytest.raises(ValueError, match="inside"):
            probe.holding(lock, body, keep)
    else:
        assert probe.holding(lock, body, keep) == ("value" if keep else None)
    assert seen == [True] and not lock.locked()


def test_blocking_wait_lets_ctrl_c_through():
    code = textwrap.dedent(
        """
        import sys
        from vantu import _probe
        print("ready", flush=True)
        try:
            _probe.blocking_sleep(30)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    # Only once the child sleeps is it inside the wait: right after "ready" it
    # may still be in print, outside the try. A child that died instead never
    # sleeps: its failure shows in the assertion below.
    stat = pathlib.Path("/proc/%d/stat" % proc.pid)
    while proc.poll() is None and stat.read_text().rsplit(")", 1)[1].split()[0] != "S":
        pass
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=20)
    assert out.strip() == "interrupted"
