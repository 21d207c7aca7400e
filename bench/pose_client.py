"""The pose client's streamed video detection against a plain python-socketio
client doing the same exchange with the same peer.

The peer, in a process of its own, is python-socketio's `AsyncServer` on
aiohttp: it answers "/set_version" over HTTP and "start_video_detection" with
"video_loaded" and then one "detected" per frame of the video, as fast as it
can send them. Each client runs in a process of its own; they take turns,
round after round, on the same videos (a fresh `Video` object each call):

- `plain`: a `socketio.Client` without reconnection, as the library comes;
  connect, emit "start_video_detection", wait for "video_loaded" on a
  `threading.Event`, then take each "detected" payload from a `queue.Queue`
  and hand it to `Video.process`, as many as the video has frames; disconnect;
- `client`: `ObjectDetectionAlgorithm.detect(video)`, its sequence pulled to
  its end (the pull after the last frame closes the link). `--client
  LABEL=PYTHON` adds a row for the client installed for that interpreter (an
  older build in a venv of its own, say), so that builds are compared in one
  run.

Figures: a one-frame call, from the call to the end of the sequence, and the
time per frame, from an N-frame and a 2N-frame call ((long - short) / N);
medians of the rounds. N is large enough that the frames take longer to come
than any fixed pause of a client, so a pause cannot hide their arrival.
Ratios are each client's over the plain one's: below 1.0 means the client
took less time. The client process's CPU time per frame (all its threads) is
shown too: it is steadier than the wall clock on a busy machine. The clients'
log lines are silenced.

`--concurrent C` measures something else: rounds of C calls at once, each on
a thread of its own, against a peer that cuts the link right after a video's
last frame (the end a served algorithm may well choose). Each "detected"
payload carries the peer's monotonic clock (one clock for the whole machine).
Per round and client: "came", the longest time a call's last frame took from
the peer to its caller; "then", the longest time a call went on after
handing out its last frame; "> 1 s", the calls that ended more than a second
after their last frame was sent; and once the round is over (after a
collection), the client process's RSS, the C heap's blocks in use and its
free space over all of glibc's arenas (mallinfo2; "nan" elsewhere), threads
and descriptors. The plain client takes part as it is: it shows what the
library does by itself.

    python bench/pose_client.py [--frames N] [--rounds R] [--client LABEL=PYTHON ...]
    python bench/pose_client.py --concurrent C [--frames N] [--rounds R] [--client LABEL=PYTHON ...]
"""

import argparse
import asyncio
import ctypes
import gc
import logging
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy as np

# ---------------------------------------------------------------- the peer process


def serve(then):
    """Serve the videos; ``then`` is "stay" (the client closes the link) or
    "drop" (the link is cut after the last frame)."""
    import socketio
    from aiohttp import web

    sio = socketio.AsyncServer(async_mode="aiohttp")
    app = web.Application()
    sio.attach(app)

    async def http(request):
        return web.json_response({"message": "ok"})

    @sio.on("start_video_detection")
    async def start(sid, payload):
        capture = cv2.VideoCapture(payload["video"])
        frames = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
        capture.release()
        await sio.emit("video_loaded", to=sid)
        for i in range(frames):
            await sio.emit("detected", [{"class": "person", "frame": i, "sent": time.monotonic()}], to=sid)
        if then == "drop":
            await sio.eio.disconnect(sio.manager.eio_sid_from_sid(sid, "/"))

    app.router.add_route("POST", "/{path:.*}", http)

    async def main():
        runner = web.AppRunner(app, shutdown_timeout=0.5)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        print("port %d" % site._server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        await runner.cleanup()

    asyncio.run(main())


# ---------------------------------------------------------------- the client processes


def plain(url, path, Video):
    """The call's elements, as the pose client's sequence gives them."""
    import socketio

    video = Video(path)
    loaded = threading.Event()
    detections = queue.Queue()
    sio = socketio.Client(reconnection=False)

    @sio.event
    def connect():
        sio.emit("start_video_detection", {"video": path})

    @sio.event
    def video_loaded():
        loaded.set()

    @sio.event
    def detected(payload):
        detections.put(payload)

    sio.connect(url)
    loaded.wait()
    for _ in range(video.frames_count):
        yield video.process(detections.get(), 0.25, False)
    sio.disconnect()


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024


MALLINFO2 = ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in MALLINFO2]


def c_heap_mb():
    """The C heap's blocks in use and its free space, over all of glibc's
    arenas (mallinfo2, glibc 2.33+); NaN where there is no such call."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return float("nan"), float("nan")
    mallinfo2.restype = MallInfo
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20, info.fordblks / 2**20


def concurrently(detect, path, calls):
    """Run ``calls`` detections of ``path`` at once; the figures of the round."""
    ends, failures = [], []

    def one():
        try:
            for _, detections in detect(path):
                sent, got = detections[0]["sent"], time.monotonic()
            ends.append((sent, got, time.monotonic()))
        except Exception as e:
            failures.append(repr(e))

    threads = [threading.Thread(target=one) for _ in range(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    gc.collect()
    came = max((got - sent for sent, got, _ in ends), default=0)
    after = max((end - got for _, got, end in ends), default=0)
    late = sum(end - sent > 1 for sent, _, end in ends)
    used, free = c_heap_mb()
    fds = len(os.listdir("/proc/self/fd"))
    figures = (came, after, late, len(failures), rss_mb(), used, free, threading.active_count(), fds)
    return " ".join(str(x) for x in figures)


def work(kind, url):
    """Time one call for each video path read from standard input; a line
    "PATH C" runs a round of C calls at once instead."""
    from vantu.__internal.utils import log
    from vantu.computer_vision.pose_estimation.utils import Video

    log.info = lambda *a, **k: None
    log.error = lambda *a, **k: None
    logging.getLogger("engineio.client").setLevel(logging.CRITICAL)
    if kind == "plain":
        detect = lambda path: plain(url, path, Video)  # noqa: E731
    else:
        from vantu.computer_vision.pose_estimation.algorithm import ObjectDetectionAlgorithm

        client = ObjectDetectionAlgorithm("computer_vision", "pose_estimation", "bench", url, False, "c")
        detect = lambda path: client.detect(Video(path))  # noqa: E731
    for line in sys.stdin:
        path, _, calls = line.rstrip("\n").partition(" ")
        if calls:
            print("round " + concurrently(detect, path, int(calls)), flush=True)
            continue
        start, cpu = time.perf_counter(), time.process_time()
        for _ in detect(path):
            pass
        print("elapsed %f %f" % (time.perf_counter() - start, time.process_time() - cpu), flush=True)


# ---------------------------------------------------------------- the run


def write_video(path, frames):
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 25, (64, 48))
    for i in range(frames):
        writer.write(np.full((48, 64, 3), i % 250, np.uint8))
    writer.release()
    return path


def timing(workers, folder, frames, rounds):
    videos = (
        write_video(os.path.join(folder, "one.avi"), 1),
        write_video(os.path.join(folder, "short.avi"), frames),
        write_video(os.path.join(folder, "long.avi"), 2 * frames),
    )
    for worker in workers.values():  # warm-up
        for path in videos:
            ask(worker, path)
    times = {(label, path): [] for label in workers for path in videos}
    for _ in range(rounds):
        for label, worker in workers.items():
            for path in videos:
                times[(label, path)].append(ask(worker, path))

    one, short, long = videos
    figures = {}
    for label in workers:
        wall, cpu = ({path: statistics.median(t[i] for t in times[(label, path)]) for path in videos} for i in (0, 1))
        figures[label] = (wall[one], (wall[long] - wall[short]) / frames, (cpu[long] - cpu[short]) / frames)
    plain_one, plain_per, plain_cpu = figures["plain"]
    print("%-10s %14s %7s %16s %7s %15s" % ("", "one frame (ms)", "ratio", "per frame (us)", "ratio", "CPU/frame (us)"))
    for label, (one_frame, per_frame, cpu) in figures.items():
        print(
            "%-10s %14.1f %7.2f %16.1f %7.2f %15.1f"
            % (label, one_frame * 1e3, one_frame / plain_one, per_frame * 1e6, per_frame / plain_per, cpu * 1e6)
        )


def concurrent(workers, folder, frames, rounds, calls):
    path = write_video(os.path.join(folder, "clip.avi"), frames)
    print("%d calls at once of a %d-frame video, the link cut after its last frame" % (calls, frames))
    heads = ("", "round", "came (s)", "then (s)", "> 1 s", "failed", "RSS (MB)", "heap used", "free", "threads", "fds")
    print("%-10s %5s %8s %8s %5s %6s %8s %9s %5s %7s %4s" % heads)
    for label, worker in workers.items():
        for round_ in range(rounds):
            came, after, late, failed, rss, used, free, threads, fds = ask(worker, "%s %d" % (path, calls))
            print(
                "%-10s %5d %8.2f %8.2f %5d %6d %8.1f %9.1f %5.1f %7d %4d"
                % (label, round_ + 1, came, after, late, failed, rss, used, free, threads, fds)
            )


def ask(worker, line):
    worker.stdin.write(line + "\n")
    worker.stdin.flush()
    return [float(x) for x in worker.stdout.readline().split()[1:]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, help="frames of the short video (default 2000; 20 with --concurrent)")
    parser.add_argument("--rounds", type=int, help="rounds (default 15; 4 with --concurrent)")
    parser.add_argument("--concurrent", type=int, metavar="C", help="rounds of C calls at once instead")
    parser.add_argument("--client", action="append", default=[], metavar="LABEL=PYTHON")
    args = parser.parse_args()
    frames = args.frames or (20 if args.concurrent else 2000)
    rounds = args.rounds or (4 if args.concurrent else 15)

    pythons = {"plain": ("plain", sys.executable), "client": ("client", sys.executable)}
    for entry in args.client:
        label, python = entry.split("=", 1)
        pythons[label] = ("client", python)

    processes = []

    def start(*command):
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(process)
        return process

    try:
        peer = start(sys.executable, __file__, "--serve", "drop" if args.concurrent else "stay")
        url = "http://127.0.0.1:%d" % int(peer.stdout.readline().split()[1])
        workers = {label: start(python, __file__, "--work", kind, url) for label, (kind, python) in pythons.items()}
        with tempfile.TemporaryDirectory() as folder:
            if args.concurrent:
                concurrent(workers, folder, frames, rounds, args.concurrent)
            else:
                timing(workers, folder, frames, rounds)
    finally:
        for process in processes:
            process.stdin.close()
        for process in processes:
            process.wait(10)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2])
    elif sys.argv[1:2] == ["--work"]:
        work(*sys.argv[2:4])
    else:
        main()
