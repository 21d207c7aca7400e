"""The C++ coroutine type, seen from asyncio."""

import asyncio
import collections.abc
import gc
import subprocess
import sys
import textwrap

import pytest

probe = pytest.importorskip("vantu._probe", reason="needs the test-only vantu._probe, which scripts/setup builds")


async def later(value, delay=0.001):
    await asyncio.sleep(delay)
    return value


async def fail_later(exc, delay=0.001):
    await asyncio.sleep(delay)
    raise exc


async def guarded(log, delay=10):
    try:
        await asyncio.sleep(delay)
    finally:
        log.append("closed")


def run(coro):
    return asyncio.run(coro)


def test_is_a_coroutine_to_asyncio():
    coro = probe.immediate(1)
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert coro.__name__ == "immediate" and coro.__qualname__ == "immediate"
    assert "immediate" in repr(coro)
    coro.close()


def test_finishes_on_first_send_without_an_await_point():
    coro = probe.immediate("x")
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "x"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_tuple_result_is_not_unpacked():
    assert run(probe.returns_tuple()) == (1, 2)
    with pytest.raises(StopIteration) as stop:
        probe.returns_tuple().send(None)
    assert stop.value.value == (1, 2)


def test_results_both_ways():
    assert run(probe.add_after(later(2), 3)) == 5
    assert run(probe.chain(6, later("deep"))) == "deep"
    assert probe.live_frames() == 0


def test_python_exception_reaches_cpp_and_comes_back_as_the_same_object():
    error = KeyError("k")
    seen = []
    with pytest.raises(KeyError) as caught:
        run(probe.reraise(fail_later(error), seen))
    assert seen == [error]
    assert caught.value is error
    # The traceback still shows where the error was raised in Python.
    assert "fail_later" in "".join(__import__("traceback").format_tb(caught.value.__traceback__))


def test_cpp_errors_reach_python():
    with pytest.raises(ValueError, match="^bad$"):
        run(probe.raise_value_error("bad"))
    with pytest.raises(RuntimeError, match="plain C\\+\\+ failure"):
        run(probe.throws_cpp())
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as caught:
        run(probe.raises_stop_iteration())
    assert isinstance(caught.value.__cause__, StopIteration)


def test_ordinary_errors_are_caught_but_cancellation_is_not():
    assert run(probe.catch_ordinary(fail_later(OSError("disk")))) == "caught: disk"

    async def main():
        task = asyncio.ensure_future(probe.catch_ordinary(later(1, delay=10)))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert run(main()) is True


def test_cancellation_reaches_a_frame_several_calls_deep():
    async def main():
        task = asyncio.ensure_future(probe.chain(5, later(1, delay=10)))
        await asyncio.sleep(0.01)
        assert probe.live_frames() == 6
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert probe.live_frames() == 0

    run(main())


def test_wait_for_times_out():
    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe.chain(3, later(1, delay=10)), timeout=0.01)
        return probe.live_frames()

    assert run(main()) == 0


def test_create_task_gather_and_run_until_complete():
    loop = asyncio.new_event_loop()
    try:
        task = loop.create_task(probe.add_after(later(1), 1))
        assert loop.run_until_complete(task) == 2

        async def together():
            return await asyncio.gather(probe.immediate(0), probe.sleep_then(0.01, "a"), probe.add_after(later(4), 1))

        results = loop.run_until_complete(together())
        assert results == [0, "a", 5]
    finally:
        loop.close()


def test_awaiting_a_coroutine_of_the_same_module_runs_it_inline():
    assert run(probe.await_own("immediate", 9)) == 9
    assert run(probe.await_own("sleep_then", 0.001, "slept")) == "slept"
    assert probe.live_frames() == 0


def test_cancelling_a_coroutine_run_inline_by_another():
    async def main():
        task = asyncio.ensure_future(probe.await_own("sleep_then", 10, "x"))
        await asyncio.sleep(0.01)
        assert probe.live_frames() == 2
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert probe.live_frames() == 0

    run(main())


def test_many_cpp_awaits_in_one_frame():
    assert run(probe.await_cpp_n(10000)) == 10000


def test_throw_and_send_semantics():
    coro = probe.add_after(probe.immediate(1), 1)
    with pytest.raises(TypeError, match="non-None value"):
        coro.send(5)
    with pytest.raises(ZeroDivisionError):
        coro.throw(ZeroDivisionError)
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_running_coroutine_refuses_to_be_resumed_again():
    holder = {}

    async def reenter():
        try:
            holder["coro"].send(None)
        except ValueError as e:
            return str(e)

    holder["coro"] = probe.add_after(reenter(), "")
    assert run(holder["coro"]) == "coroutine already executing"


def test_unfinished_coroutines_are_destroyed_without_leaking_frames():
    async def main():
        log = []
        for _ in range(1000):
            coro = probe.chain(4, guarded(log))
            coro.send(None)  # suspended in asyncio.sleep
            assert probe.live_frames() == 5
            del coro
        assert probe.live_frames() == 0
        # Each delegate was closed: its finally ran, its timer was cancelled.
        assert log == ["closed"] * 1000
        assert all(handle.cancelled() for handle in asyncio.get_running_loop()._scheduled)

    run(main())
    never_started = [probe.chain(3, probe.immediate(1)) for _ in range(100)]
    del never_started
    gc.collect()
    assert probe.live_frames() == 0


def test_close_runs_destructors_and_closes_the_delegate():
    async def main():
        log = []
        coro = probe.chain(2, guarded(log))
        coro.send(None)
        coro.close()
        assert log == ["closed"]
        assert probe.live_frames() == 0
        with pytest.raises(RuntimeError):
            coro.send(None)

    run(main())


def test_nested_run_until_complete_from_inside_a_cpp_coroutine():
    code = textwrap.dedent(
        """
        import asyncio, nest_asyncio
        from vantu import _probe as probe
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        nest_asyncio.apply(loop)

        async def inner():
            await asyncio.sleep(0.01)
            return "inner"

        async def main():
            other = asyncio.ensure_future(probe.sleep_then(0.005, "other"))
            nested = await probe.nested_run(loop, probe.add_after(inner(), "!"), probe.sleep_then(0.001, "after"))
            return nested, await other, probe.live_frames()

        print(loop.run_until_complete(main()))
        print(loop.run_until_complete(asyncio.gather(probe.chain(3, inner()), probe.immediate(1))))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["(('inner!', 'after'), 'other', 0)", "['inner', 1]"]
