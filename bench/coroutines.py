"""C++ coroutines against Python coroutines, as ratios from one run.

    python bench/coroutines.py [N]
    python bench/coroutines.py --callgrind [--lengths N1,N2] [--jobs J]

Needs the test modules (scripts/setup builds them). A ratio below 1.0 means
the C++ side took less time than the Python side. `--callgrind` gives
instructions per iteration of each case instead, from the difference of two
runs of lengths N1 and N2 under `valgrind --tool=callgrind` (start-up cancels
out; independent of the machine's load).
"""

import argparse
import asyncio
import os
import sys
import time

import callgrind as instructions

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


def cases():
    return [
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


def run_once(index, side):
    """One run of one side of one case, for callgrind to count."""
    name, cpp, py = cases()[index]
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete((cpp if side == "cpp" else py)())
    finally:
        loop.close()


def callgrind(lengths, jobs):
    env = dict(os.environ, PYTHONHASHSEED="0")
    short, long = lengths
    rows = cases()
    runs = [
        ((i, side, n), [sys.executable, __file__, "--run", str(i), side, str(n)], env)
        for i in range(len(rows))
        for side in ("cpp", "py")
        for n in lengths
    ]
    totals = instructions.count(runs, jobs)
    print("instructions per iteration, (I(%d) - I(%d)) / %d" % (long, short, long - short))
    print("%-62s %10s %10s %8s" % ("case", "C++", "Python", "ratio"))
    for i, (name, _, _) in enumerate(rows):
        # The concurrent queue case runs N // 10 items.
        per = (long - short) // (10 if "producer running" in name else 1)
        cpp = (totals[i, "cpp", long] - totals[i, "cpp", short]) / per
        py = (totals[i, "py", long] - totals[i, "py", short]) / per
        print("%-62s %10.0f %10.0f %8.2f" % (name, cpp, py, cpp / py))


def main():
    global N
    if sys.argv[1:2] == ["--run"]:
        N = int(sys.argv[4])
        run_once(int(sys.argv[2]), sys.argv[3])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("n", nargs="?", type=int, default=N)
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--lengths", default="20000,100000")
    parser.add_argument("--jobs", type=int, default=4)
    options = parser.parse_args()
    if options.callgrind:
        callgrind([int(x) for x in options.lengths.split(",")], options.jobs)
        return
    N = options.n
    print("N = %d" % N)
    print("%-62s %10s %10s %8s" % ("case", "C++ (s)", "Python (s)", "ratio"))
    for name, cpp, py in cases():
        t_cpp, t_py = timed(cpp), timed(py)
        print("%-62s %10.4f %10.4f %8.2f" % (name, t_cpp, t_py, t_cpp / t_py))


if __name__ == "__main__":
    main()
