"""Waits with a time-out (`vrt::within`, seen through `probe.within`) under
asyncio's C Task and under the pure-Python Task that nest_asyncio installs."""

import _asyncio
import asyncio

import pytest

probe = pytest.importorskip("vantu._probe", reason="needs the test-only vantu._probe, which scripts/setup builds")


@pytest.fixture(params=[_asyncio.Task, asyncio.tasks._PyTask], ids=["c-task", "python-task"])
def loop(request):
    task_class = request.param
    loop = asyncio.new_event_loop()
    loop.set_task_factory(lambda loop, coro, **options: task_class(coro, loop=loop, **options))
    loop.timers = []  # those of the deadlines
    call_later = loop.call_later

    def counted(delay, callback, *args, **kwargs):
        handle = call_later(delay, callback, *args, **kwargs)
        if getattr(callback, "__name__", "") == "on_timer":
            loop.timers.append(handle)
        return handle

    loop.call_later = counted
    yield loop
    loop.close()
    assert probe.live_frames() == 0


async def later(value, delay):
    await asyncio.sleep(delay)
    return value


async def ready(value):
    return value


@pytest.mark.parametrize("seconds", [0, 5, None])
def test_a_step_that_finishes_at_once_needs_no_timer(loop, seconds):
    async def main():
        done = loop.create_future()
        done.set_result("future")
        return [await probe.within(ready("coroutine"), seconds), await probe.within(done, seconds)]

    assert loop.run_until_complete(main()) == ["coroutine", "future"]
    assert loop.timers == []


def test_a_step_that_waits_has_one_timer_until_it_ends(loop):
    async def fragments():
        # Several waits in one step: the limit holds for the whole step.
        return [await later(n, 0.01) for n in range(3)]

    assert loop.run_until_complete(probe.within(fragments(), 5)) == [0, 1, 2]
    assert len(loop.timers) == 1 and loop.timers[0].cancelled()
    assert loop.run_until_complete(probe.within(later("untimed", 0.01), None)) == "untimed"
    assert len(loop.timers) == 1


def never(loop, log):
    future = loop.create_future()

    async def waits_on_a_future():
        try:
            await future
        finally:
            log.append(future.cancelled())

    async def bare_yields():
        try:
            while True:
                await asyncio.sleep(0)
        finally:
            log.append(True)

    return future, waits_on_a_future, bare_yields


@pytest.mark.parametrize("kind", ["future", "coroutine", "bare-yields"])
@pytest.mark.parametrize("seconds", [0, 0.05])
def test_at_the_time_out_the_step_is_cancelled_and_the_wait_fails(loop, kind, seconds):
    log = []
    future, waits, bare = never(loop, log)
    step = {"future": lambda: future, "coroutine": waits, "bare-yields": bare}[kind]()

    async def main():
        begin = loop.time()
        with pytest.raises(asyncio.TimeoutError) as failure:
            await probe.within(step, seconds)
        assert isinstance(failure.value.__cause__, asyncio.CancelledError)
        return loop.time() - begin

    assert loop.run_until_complete(main()) >= seconds
    assert log == ([] if kind == "future" else [True])
    if kind != "bare-yields":
        assert future.cancelled()


def test_a_step_that_answers_its_cancellation_keeps_its_result(loop):
    async def stubborn():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            return "kept"

    assert loop.run_until_complete(probe.within(stubborn(), 0.01)) == "kept"


@pytest.mark.parametrize("delay", [None, 0.01], ids=["returns-at-once", "waits-again"])
def test_a_step_that_answers_the_tasks_cancellation_keeps_its_result(loop, delay):
    async def stubborn():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            if delay is not None:
                await asyncio.sleep(delay)
            return "kept"

    async def main():
        waiting = loop.create_task(probe.within(stubborn(), 10))
        await asyncio.sleep(0.01)
        waiting.cancel()
        return await waiting

    assert loop.run_until_complete(main()) == "kept"


def test_a_result_that_comes_in_the_turn_of_the_deadline_is_taken(loop):
    async def main():
        future = loop.create_future()
        waiting = loop.create_task(probe.within(future, 0))
        await asyncio.sleep(0)  # the wait has begun; its deadline passes in the next turn
        loop.call_soon(future.set_result, "frame")
        return await waiting

    assert loop.run_until_complete(main()) == "frame"


@pytest.mark.parametrize("order", ["cancel-first", "deadline-first"])
def test_a_cancellation_is_never_taken_for_the_time_out(loop, order):
    log = []
    future, waits, _ = never(loop, log)

    async def main():
        waiting = loop.create_task(probe.within(waits(), 0 if order == "deadline-first" else 10))
        if order == "cancel-first":
            loop.call_later(0, waiting.cancel)  # in the turn the wait begins
            await asyncio.sleep(0)
        else:
            await asyncio.sleep(0)
            # The deadline fires in the next turn and wakes the task; the
            # cancellation comes before the task has resumed.
            loop.call_soon(loop.call_soon, waiting.cancel)
        await asyncio.wait([waiting])
        return waiting

    waiting = loop.run_until_complete(main())
    assert waiting.cancelled()
    assert log == [True] and future.cancelled()
    if order == "cancel-first":
        assert [timer.cancelled() for timer in loop.timers] == [True]


def test_a_limit_that_is_not_a_number_fails_before_the_wait(loop):
    step = ready(1)
    with pytest.raises(TypeError):
        loop.run_until_complete(probe.within(step, "5"))
    step.close()
