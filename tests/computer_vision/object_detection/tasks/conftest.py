"""Fixtures of the task worker's tests: the input folder with real images
and .avi videos written by OpenCV, a Celery client on the worker's Redis, and
real Celery workers (tests/.../tasks/worker.py) started and stopped by pid."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
import uuid

import pytest
from peers.redis_server import stop_process

pytest.importorskip("celery")
pytest.importorskip("flask_socketio")
cv2 = pytest.importorskip("cv2")
np = pytest.importorskip("numpy")

REDIS_URL = "redis://127.0.0.1:6379/0"
PREFIX = "vantu.computer_vision.object_detection.tasks."
WORKER = pathlib.Path(__file__).with_name("worker.py")
INPUTS = pathlib.Path("/inputs")


class Inputs:
    """A folder of its own inside /inputs/; paths are given to the tasks
    relative to /inputs/. A picture of "frame n" is filled with 10 * n."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return str((self.folder / name).relative_to(INPUTS))

    @staticmethod
    def write_image(file, frame, size=(24, 32)):
        assert cv2.imwrite(str(file), np.full((*size, 3), 10 * frame, np.uint8))

    @staticmethod
    def write_video(file, frames, size=(24, 32)):
        writer = cv2.VideoWriter(str(file), cv2.VideoWriter_fourcc(*"MJPG"), 10, size[::-1])
        assert writer.isOpened()
        for frame in frames:
            writer.write(np.full((*size, 3), 10 * frame, np.uint8))
        writer.release()

    def image(self, name, frame, size=(24, 32)):
        self.write_image(self.folder / name, frame, size)
        return self.path(name)

    def video(self, name, frames, size=(24, 32)):
        self.write_video(self.folder / name, frames, size)
        return self.path(name)

    def file(self, name, data):
        (self.folder / name).write_bytes(data)
        return self.path(name)


@pytest.fixture(scope="session")
def inputs():
    made = not INPUTS.exists()
    INPUTS.mkdir(exist_ok=True)
    folder = INPUTS / ("vantu-tests-" + uuid.uuid4().hex[:8])
    folder.mkdir()
    yield Inputs(folder)
    shutil.rmtree(folder, ignore_errors=True)
    if made:
        shutil.rmtree(INPUTS, ignore_errors=True)


@pytest.fixture(scope="session")
def client(redis_server):
    from celery import Celery

    app = Celery("vantu-tests", broker=REDIS_URL, backend=REDIS_URL)
    app.conf.update(accept_content=["json"], task_serializer="json", result_serializer="json")
    return app


class Worker:
    def __init__(self, client, folder, deploy, env=None):
        self.client = client
        self.env = env or {}
        self.journal_file = folder / "journal.jsonl"
        self.log_file = folder / "worker.log"
        self.deploy = deploy
        self.process = None

    def start(self):
        import redis

        # Nothing left by an earlier worker: no queued task, no result.
        redis.Redis.from_url(REDIS_URL).flushdb()
        with open(self.log_file, "wb") as log:
            self.process = subprocess.Popen(
                [sys.executable, str(WORKER), str(self.journal_file), "deploy" if self.deploy else "bare"],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                env=dict(os.environ, PYTHONUNBUFFERED="1", **self.env),
            )
        deadline = time.monotonic() + 90
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("the worker ended:\n" + self.log())
            try:
                assert self.call("alive", timeout=1) == {"status": "alive"}
                return self
            except Exception:
                if time.monotonic() > deadline:
                    raise

    def stop(self):
        # Killed after 2 s: a stream past its last frame never ends by itself.
        stop_process(self.process, 2)

    def send(self, task, *args, **kwargs):
        return self.client.send_task(PREFIX + task, args=args, kwargs=kwargs)

    def call(self, task, *args, timeout=20, **kwargs):
        return self.send(task, *args, **kwargs).get(timeout=timeout)

    def journal(self, *names):
        """The algorithm's calls so far, only those named if any are."""
        if not self.journal_file.exists():
            return []
        calls = [json.loads(line) for line in self.journal_file.read_text().splitlines()]
        return [c for c in calls if not names or c[0] in names]

    def log(self):
        return self.log_file.read_text(errors="replace")

    def wait_log(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while text not in self.log():
            assert time.monotonic() < deadline, "the worker's log never said %r:\n%s" % (text, self.log())
            time.sleep(0.05)


@pytest.fixture
def start_worker(client, relay, tmp_path):
    """Starts a fresh worker (``deploy=False``: one that deploys nothing;
    ``env``: more environment variables)."""
    started = []

    def start(deploy=True, env=None):
        worker = Worker(client, tmp_path, deploy, env)
        started.append(worker)
        return worker.start()

    yield start
    for worker in started:
        worker.stop()


@pytest.fixture
def worker(start_worker, events):
    """A fresh worker with the tests' algorithm deployed; the relay's events
    start empty once it is up."""
    w = start_worker()
    events.clear()
    return w


def make_ready(worker):
    assert worker.call("load_weights", "w", "cpu") == {"status": "ok"}
    assert worker.call("to_cpu") == {"status": "ok"}
    return worker


@pytest.fixture
def ready(worker):
    """A worker in the state ready: weights loaded, placed on the cpu."""
    return make_ready(worker)


@pytest.fixture
def start_ready(start_worker, events):
    """Starts a fresh worker (``env``: more environment variables) and makes
    it ready; the relay's events start empty once it is."""

    def start(env=None):
        worker = make_ready(start_worker(env=env))
        events.clear()
        return worker

    return start


@pytest.fixture(scope="module")
def shared_ready(client, relay, tmp_path_factory):
    """One ready worker for a whole test module whose tests only read (a
    module that uses it starts no other worker)."""
    worker = Worker(client, tmp_path_factory.mktemp("worker"), True).start()
    yield make_ready(worker)
    worker.stop()


class Outage:
    """The tests' redis-server killed, as a crash ends it (`begin`), and
    started again on the same port, empty (`end`)."""

    def __init__(self, server):
        self.server = server
        self.down = False

    def begin(self):
        self.server.process.kill()
        self.server.process.wait()
        self.down = True

    def end(self):
        self.server.__enter__()
        self.down = False


@pytest.fixture
def outage(redis_server, relay):
    o = Outage(redis_server)
    yield o
    if o.down:
        o.end()
    # The relay subscribes again in its own time; later tests need it.
    relay.wait_listening(timeout=90)
