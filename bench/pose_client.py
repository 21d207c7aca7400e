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

    python bench/pose_client.py [--frames N] [--rounds R] [--client LABEL=PYTHON ...]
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


# ---------------------------------------------------------------- the client processes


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


def work(kind, url):
    """Time one call for each video path read from standard input."""
    from vantu.__internal.utils import log
    from vantu.computer_vision.pose_estimation.utils import Video

    log.info = lambda *a, **k: None
    log.error = lambda *a, **k: None
    if kind == "plain":
        run = lambda path: plain(url, path, Video)  # noqa: E731
    else:
        from vantu.computer_vision.pose_estimation.algorithm import ObjectDetectionAlgorithm

        client = ObjectDetectionAlgorithm("computer_vision", "pose_estimation", "bench", url, False, "c")
        run = lambda path: [None for _ in client.detect(Video(path))]  # noqa: E731
    for line in sys.stdin:
        start, cpu = time.perf_counter(), time.process_time()
        run(line.rstrip("\n"))
        print("elapsed %f %f" % (time.perf_counter() - start, time.process_time() - cpu), flush=True)


# ---------------------------------------------------------------- the run


def write_video(path, frames):
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 25, (64, 48))
    for i in range(frames):
        writer.write(np.full((48, 64, 3), i % 250, np.uint8))
    writer.release()
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--client", action="append", default=[], metavar="LABEL=PYTHON")
    args = parser.parse_args()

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
        peer = start(sys.executable, __file__, "--serve")
        url = "http://127.0.0.1:%d" % int(peer.stdout.readline().split()[1])
        workers = {label: start(python, __file__, "--work", kind, url) for label, (kind, python) in pythons.items()}
        with tempfile.TemporaryDirectory() as folder:
            videos = (
                write_video(os.path.join(folder, "one.avi"), 1),
                write_video(os.path.join(folder, "short.avi"), args.frames),
                write_video(os.path.join(folder, "long.avi"), 2 * args.frames),
            )

            def timed(worker, path):
                worker.stdin.write(path + "\n")
                worker.stdin.flush()
                return [float(x) for x in worker.stdout.readline().split()[1:]]

            for worker in workers.values():  # warm-up
                for path in videos:
                    timed(worker, path)
            times = {(label, path): [] for label in workers for path in videos}
            for _ in range(args.rounds):
                for label, worker in workers.items():
                    for path in videos:
                        times[(label, path)].append(timed(worker, path))
    finally:
        for process in processes:
            process.stdin.close()
        for process in processes:
            process.wait(10)

    one, short, long = videos
    figures = {}
    for label in workers:
        wall, cpu = ({path: statistics.median(t[i] for t in times[(label, path)]) for path in videos} for i in (0, 1))
        figures[label] = (wall[one], (wall[long] - wall[short]) / args.frames, (cpu[long] - cpu[short]) / args.frames)
    plain_one, plain_per, plain_cpu = figures["plain"]
    print("%-10s %14s %7s %16s %7s %15s" % ("", "one frame (ms)", "ratio", "per frame (us)", "ratio", "CPU/frame (us)"))
    for label, (one_frame, per_frame, cpu) in figures.items():
        print(
            "%-10s %14.1f %7.2f %16.1f %7.2f %15.1f"
            % (label, one_frame * 1e3, one_frame / plain_one, per_frame * 1e6, per_frame / plain_per, cpu * 1e6)
        )


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve()
    elif sys.argv[1:2] == ["--work"]:
        work(*sys.argv[2:4])
    else:
        main()
