"""What loading the module makes, deploy, and the errors no guard catches,
checked in the test's own process (tasks called directly run here)."""

import asyncio

import pytest

from vantu.computer_vision.object_detection import tasks

PREFIX = "vantu.computer_vision.object_detection.tasks."
TASKS = [
    "set_version_task",
    "train_task",
    "detect_video_task",
    "start_video_detection_task",
    "resume_video_detection_task",
    "pause_video_detection_task",
    "detect",
    "to_cpu",
    "to_gpu",
    "load_weights",
    "set",
    "unload",
    "alive",
]


def test_the_queue_knows_the_thirteen_tasks_by_their_default_names():
    known = {name for name in tasks.celery.tasks if name.startswith(PREFIX)}
    assert known == {PREFIX + t for t in TASKS}
    for t in TASKS:
        assert getattr(tasks, t).name == PREFIX + t
    assert PREFIX + "deploy" not in tasks.celery.tasks
    assert tasks.celery.main == "celery-instance"
    assert tasks.celery.conf.broker_url == tasks.celery.conf.result_backend == tasks.REDIS_URL
    assert tasks.REDIS_URL == "redis://127.0.0.1:6379/0"


def test_loading_opens_no_connection_and_starts_no_thread(fresh_python):
    out = fresh_python(
        """
        import socket, threading
        connections = []
        connect = socket.socket.connect
        socket.socket.connect = lambda s, address: connections.append(address) or connect(s, address)
        before = threading.active_count()
        from vantu.computer_vision.object_detection import tasks
        print(connections, threading.active_count() - before, tasks.alive())
        """
    )
    assert out.split("\n")[0] == "[] 0 {'status': 'alive'}"


class Recorder:
    def __init__(self):
        self.loggers = []

    def set_logger(self, logger):
        self.loggers.append(logger)

    def load_weights(self, weights, device):
        pass


@pytest.fixture
def state(monkeypatch):
    """The module state, put back as it was after the test."""
    for name in ("algorithm", "loaded_weights", "loaded", "iterator_video", "detecting"):
        monkeypatch.setattr(tasks, name, getattr(tasks, name))
    return tasks


def test_deploy_hands_the_reporter_over_and_keeps_the_flags(state):
    first, second = Recorder(), Recorder()
    assert state.deploy(first) is None
    assert state.algorithm is first and first.loggers == [state.logger]
    assert state.load_weights("w", "cpu") == {"status": "ok"}
    state.deploy(second)
    assert state.algorithm is second and second.loggers == [state.logger] and first.loggers == [state.logger]
    # The flags describe the tasks so far, not the algorithm.
    assert state.load_weights("w", "cpu") == {
        "error": "you have to unload the algorithm before loading weights to it again."
    }


def test_a_failing_set_logger_reaches_the_caller_with_the_algorithm_installed(state):
    class Refusing:
        def set_logger(self, logger):
            raise RuntimeError("no reporter wanted")

    algorithm = Refusing()
    with pytest.raises(RuntimeError, match="no reporter wanted"):
        state.deploy(algorithm)
    assert state.algorithm is algorithm


class Raising:
    """Every call raises the error it was built with."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        def call(*args, **kwargs):
            raise self.error

        return call


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
@pytest.mark.parametrize(
    "task, args, flags",
    [
        ("set_version_task", ("v",), {}),
        ("set", ({},), {}),
        ("load_weights", ("w", "cpu"), {}),
        ("to_cpu", (), {"loaded_weights": True}),
        ("to_gpu", (), {"loaded_weights": True}),
        ("unload", (), {"loaded_weights": True, "loaded": True}),
        ("detect", ("image.png",), {"loaded_weights": True, "loaded": True}),
    ],
)
def test_only_ordinary_errors_are_answered(state, inputs, error, task, args, flags):
    state.algorithm = Raising(error)
    for name, value in flags.items():
        setattr(state, name, value)
    if task == "detect":
        args = (inputs.image("image.png", 3),)
    with pytest.raises(type(error)):
        getattr(state, task)(*args)
    # Nothing changed, and the lock is free for the next task.
    assert {name: getattr(state, name) for name in flags} == flags
    state.algorithm = Raising(RuntimeError("ordinary"))
    answer = getattr(state, task)(*args)
    assert answer == {"error": "couldn't unload algorithm." if task == "unload" else "ordinary"}


class Halt(BaseException):
    """An error outside Exception that is neither an interrupt nor an exit."""


@pytest.mark.parametrize("error", [Halt("stop"), GeneratorExit(), asyncio.CancelledError()], ids=type)
def test_unload_answers_every_other_error(state, error):
    state.algorithm = Raising(error)
    state.loaded_weights = state.loaded = True
    assert state.unload() == {"error": "couldn't unload algorithm."}
    assert state.loaded_weights is True and state.loaded is True
