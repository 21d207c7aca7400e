"""The pose client's streamed video detection against a plain python-socketio
client doing the same exchange with the same peer.

The peer, in a process of its own, is python-socketio's `AsyncServer` on
aiohttp: it answers "/set_version" over HTTP and "start_video_detection" with
"video_loaded" and then one "detected" per frame of the video, as fast as it
can send them. Both clients run in this process and take turns, round after
round, on the same video (a fresh `Video` object each call):

- `plain`: a `socketio.Client` without reconnection, as the library comes;
  connect, emit "start_video_detection", wait for "video_loaded" on a
  `threading.Event`, then take each "detected" payload from a `queue.Queue`
  and hand it to `Video.process`, as many as the video has frames; disconnect;
- `client`: `ObjectDetectionAlgorithm.detect(video)`, its sequence pulled to
  its end (the pull after the last frame closes the link).

Figures: a one-frame call, from the call to the end of the sequence (median of
the rounds), and the time per frame, from the medians of a one-frame and an
N-frame call ((long - short) / (N - 1)). Ratios are the client's over the
plain one's: below 1.0 means the client took less time. The client's log
lines are silenced.

    python bench/pose_client.py [--frames N] [--rounds R]
"""

import argparse
import asyncio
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


def serve():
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
            await sio.emit("detected", [{"class": "person", "frame": i}], to=sid)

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


# ---------------------------------------------------------------- the two clients


def plain(url, path, Video):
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
        video.process(detections.get(), 0.25, False)
    sio.disconnect()


def client_call(client, path, Video):
    for _ in client.detect(Video(path)):
        pass


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def write_video(path, frames):
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 25, (64, 48))
    for i in range(frames):
        writer.write(np.full((48, 64, 3), i % 250, np.uint8))
    writer.release()
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    from vantu.__internal.utils import log
    from vantu.computer_vision.pose_estimation.algorithm import ObjectDetectionAlgorithm
    from vantu.computer_vision.pose_estimation.utils import Video

    log.info = lambda *a, **k: None
    log.error = lambda *a, **k: None

    peer = subprocess.Popen(
        [sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        url = "http://127.0.0.1:%d" % int(peer.stdout.readline().split()[1])
        with tempfile.TemporaryDirectory() as folder:
            short = write_video(os.path.join(folder, "one.avi"), 1)
            long = write_video(os.path.join(folder, "many.avi"), args.frames)
            client = ObjectDetectionAlgorithm("computer_vision", "pose_estimation", "bench", url, False, "c")
            runs = {
                "plain": lambda p: plain(url, p, Video),
                "client": lambda p: client_call(client, p, Video),
            }
            for run in runs.values():  # warm-up
                run(short)
                run(long)
            times = {(name, p): [] for name in runs for p in (short, long)}
            for _ in range(args.rounds):
                for name, run in runs.items():
                    for p in (short, long):
                        times[(name, p)].append(timed(lambda: run(p)))
    finally:
        peer.stdin.close()
        peer.wait(10)

    figures = {}
    for name in runs:
        one = statistics.median(times[(name, short)])
        many = statistics.median(times[(name, long)])
        figures[name] = (one, (many - one) / (args.frames - 1))
    print("%-8s %14s %16s" % ("", "one frame (ms)", "per frame (us)"))
    for name, (one, per) in figures.items():
        print("%-8s %14.1f %16.1f" % (name, one * 1e3, per * 1e6))
    (p_one, p_per), (c_one, c_per) = figures["plain"], figures["client"]
    print("%-8s %14.2f %16.2f" % ("ratio", c_one / p_one, c_per / p_per))


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        main()
