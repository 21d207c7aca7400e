"""C++ coroutines against Python coroutines, as ratios from one run.

    python bench/coroutines.py [N]

Needs the test modules (scripts/setup builds them). A ratio below 1.0 means
the C++ side took less time than the Python side.
"""

import asyncio
import sys
import time

from vantu import _probe as probe

N = 200_000


async def py_immediate(value):
    return value


async def py_sum_queue(queue, n):
    total = 0
    for _ in range(n):
        total += await queue.get()
    return total


async def await_each(fn, n):
    for i in range(n):
        await fn(i)


def timed(make):
    best = None
    for _ in range(3):
        loop = asyncio.new_event_loop()
        try:
            start = time.perf_counter()
            loop.run_until_complete(make())
            elapsed = time.perf_counter() - start
        finally:
            loop.close()
        best = elapsed if best is None else min(best, elapsed)
    return best


def queue_run(consumer):
    async def main():
        queue = asyncio.Queue()
        for i in range(N):
            queue.put_nowait(i)
        assert await consumer(queue, N) == N * (N - 1) // 2

    return main


def concurrent_queue_run(consumer):
    # Producer and consumer take turns: every get() waits on a future.
    async def main():
        queue = asyncio.Queue(maxsize=1)

        async def produce():
            for i in range(N // 10):
                await queue.put(i)

        n = N // 10
        results = await asyncio.gather(produce(), consumer(queue, n))
        assert results[1] == n * (n - 1) // 2

    return main


def main():
    global N
    if len(sys.argv) > 1:
        N = int(sys.argv[1])
    rows = [
        (
            "await a coroutine (Python awaits it)",
            lambda: await_each(probe.immediate, N),
            lambda: await_each(py_immediate, N),
        ),
        (
            "await in a loop (C++ awaiting C++ / Python awaiting Python)",
            lambda: probe.await_cpp_n(N),
            lambda: await_each(py_immediate, N),
        ),
        (
            "C++ awaits Python coroutines / Python awaits them",
            lambda: probe.await_n(lambda: py_immediate(0), N),
            lambda: await_each(lambda i: py_immediate(0), N),
        ),
        ("asyncio.Queue consumer, items ready", queue_run(probe.sum_queue), queue_run(py_sum_queue)),
        (
            "asyncio.Queue consumer, producer running",
            concurrent_queue_run(probe.sum_queue),
            concurrent_queue_run(py_sum_queue),
        ),
    ]
    print("N = %d" % N)
    print("%-62s %10s %10s %8s" % ("case", "C++ (s)", "Python (s)", "ratio"))
    for name, cpp, py in rows:
        t_cpp, t_py = timed(cpp), timed(py)
        print("%-62s %10.4f %10.4f %8.2f" % (name, t_cpp, t_py, t_cpp / t_py))


if __name__ == "__main__":
    main()
