"""Algorithm containers on a real Docker Engine: listing, killing and the
launch with its fallback to no runtime."""

import signal
import socket
import threading
import time
import urllib.request

import pytest

docker = pytest.importorskip("docker")
requests = pytest.importorskip("requests")

from vantu.__internal.utils.docker import container, exceptions, image  # noqa: E402


def start(engine, name):
    return engine.client.containers.run(name, detach=True)


def running(engine):
    return sorted(c.id for c in engine.client.containers.list())


def test_an_engine_without_containers(engine, capsys):
    assert container.get_all() == []
    assert container.get_all_algorithms_running() == []
    assert container.kill_all_algorithms() is None
    assert capsys.readouterr().out == ""


def test_running_algorithms(engine):
    names = {}
    for tags, name in [
        (("vantu/detector:1",), "detector"),
        # Left out of the installed list, but running like any other.
        (("vantu/base:1",), "base"),
        (("mirror/vantu/tracker:2",), "vantu"),
        (("myvantu/db:1",), None),
        ((), None),
    ]:
        image_id = engine.make_image(*tags)
        names[start(engine, image_id).id] = name
    start(engine, "vantu/detector:1").stop()  # not running: not listed

    everything = container.get_all()
    assert [c.id for c in everything] == [c.id for c in engine.client.containers.list()]
    assert sorted(c.id for c in everything) == sorted(names)
    records = container.get_all_algorithms_running()
    assert records == [{"id": c.short_id, "name": names[c.id]} for c in everything if names[c.id]]
    assert all(list(record) == ["id", "name"] for record in records)


def test_get(engine):
    engine.make_image("vantu/detector:1")
    started = start(engine, "vantu/detector:1")
    for key in (started.id, started.short_id, started.name):
        assert container.get(image_id_or_name=key).id == started.id
    with pytest.raises(docker.errors.NotFound):
        container.get("no-such-container")


def test_kill_algorithm(engine, capsys):
    engine.make_image("vantu/detector:1")
    started = start(engine, "vantu/detector:1")
    other = start(engine, "vantu/detector:1")
    assert container.kill_algorithm(started.short_id) is None
    assert capsys.readouterr().out == "killing detector with ID %s...\n" % started.short_id
    assert [c.id for c in engine.client.containers.list(all=True)] == [other.id]


@pytest.mark.parametrize("case", ["not-an-algorithm", "untagged", "unknown-id", "vanishing"])
def test_kill_algorithm_failures(engine, capsys, monkeypatch, case):
    logged = ""
    if case in ("not-an-algorithm", "untagged"):
        made = engine.make_image(*(["myvantu/db:1"] if case == "not-an-algorithm" else []))
        key = start(engine, made).short_id
        kind = exceptions.DockerImageNotFound
    elif case == "unknown-id":
        engine.make_image("vantu/detector:1")
        start(engine, "vantu/detector:1")
        key, kind = "0123456789ab", exceptions.DockerContainerNotFound
    else:
        # Another client removes the container between the lookup and the stop.
        engine.make_image("vantu/detector:1")
        key = start(engine, "vantu/detector:1").short_id
        get_algorithm_name = image.get_algorithm_name

        def racing(name):
            engine.client.containers.get(key).remove(force=True)
            return get_algorithm_name(name)

        monkeypatch.setattr(image, "get_algorithm_name", racing)
        kind = exceptions.DockerContainerNotFound
        logged = "killing detector with ID %s...\n" % key
    before = running(engine)

    with pytest.raises(kind) as raised:
        container.kill_algorithm(algorithm_id=key)

    assert type(raised.value) is kind and raised.value.args == ("no algorithm with ID %s was found" % key,)
    assert not isinstance(raised.value, docker.errors.NotFound)
    assert capsys.readouterr().out == logged
    if case != "vanishing":
        assert running(engine) == before


def test_kill_algorithm_hands_the_id_to_the_lookup_unchanged(engine, capsys):
    # The SDK wants a text id and says so; that error is not translated.
    with pytest.raises(ValueError, match="Expected a string but found 404"):
        container.kill_algorithm(404)
    assert capsys.readouterr().out == ""


def exited(engine, name):
    made = start(engine, name)
    made.stop()
    return made


def test_kill_all_algorithms_kills_only_algorithm_containers(engine, capsys):
    detector, tracker = engine.make_image("vantu/detector:1"), engine.make_image("mirror/vantu/tracker:1")
    db, untagged = engine.make_image("myvantu/db:1"), engine.make_image()
    others = [start(engine, db), start(engine, untagged), exited(engine, db), engine.client.containers.create(db)]
    algorithms = [(start(engine, detector), "detector"), (start(engine, tracker), "vantu")]
    # Made but never started (as a launch that lost the engine leaves them), or ended.
    stopped = [(engine.client.containers.create(detector), "detector"), (exited(engine, tracker), "vantu")]

    assert container.kill_all_algorithms() is None
    lines = capsys.readouterr().out.splitlines()
    killed = ["killing %s with ID %s..." % (name, c.short_id) for c, name in algorithms + stopped]
    # The running ones first.
    assert sorted(lines[:2]) == sorted(killed[:2]) and sorted(lines[2:]) == sorted(killed[2:])
    assert sorted(c.id for c in engine.client.containers.list(all=True)) == sorted(c.id for c in others)
    assert running(engine) == sorted(c.id for c in others[:2])


def test_kill_all_algorithms_stops_at_the_first_failed_kill(engine, monkeypatch):
    engine.make_image("vantu/detector:1")
    for _ in range(3):
        start(engine, "vantu/detector:1")
    listing, records = container.get_all_algorithms_running, []

    def listed_then_one_vanishes():
        records.extend(listing())
        engine.client.containers.get(records[1]["id"]).remove(force=True)
        return records

    monkeypatch.setattr(container, "get_all_algorithms_running", listed_then_one_vanishes)
    with pytest.raises(exceptions.DockerContainerNotFound) as raised:
        container.kill_all_algorithms()
    assert raised.value.args == ("no algorithm with ID %s was found" % records[1]["id"],)
    left = engine.client.containers.list(all=True)
    assert [(c.short_id, c.status) for c in left] == [(records[2]["id"], "running")]


# ------------------------------------------------------------ launch


@pytest.fixture
def runner(engine):
    """The algorithm "runner": its image serves /www on port 8080."""
    engine.make_image("vantu/runner")
    return "runner"


def fetch(port, path="/index.html", seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%s%s" % (port, path), timeout=5) as answer:
                return answer.read()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


@pytest.mark.parametrize("name, image_name", [("ghost", "vantu/ghost"), (404, "vantu/404")])
def test_run_algorithm_without_its_image(engine, name, image_name):
    engine.make_image("vantu/other")
    with pytest.raises(exceptions.DockerImageNotFound) as raised:
        container.run_algorithm(name, {}, "runc", {})
    assert raised.value.args == ("docker image %s not found" % image_name,)
    assert engine.client.containers.list(all=True) == []


@pytest.mark.parametrize(
    "runtime, cuda_available",
    [
        ("runc", True),
        # Refused by the engine when the container is made: nothing is left.
        ("nvidia", False),
        # Accepted when made, fails when started: the container stays unless removed.
        ("broken", False),
    ],
)
def test_run_algorithm(engine, runner, tmp_path, runtime, cuda_available):
    (tmp_path / "index.html").write_text("served with %s\n" % runtime)
    ports = {"8080/tcp": ("127.0.0.1", None)}
    volumes = {str(tmp_path): {"bind": "/www", "mode": "ro"}}

    launched, cuda = container.run_algorithm(runner, ports, runtime, volumes)

    assert cuda is cuda_available
    assert isinstance(launched, docker.models.containers.Container)
    assert [c.id for c in engine.client.containers.list(all=True)] == [launched.id]
    launched.reload()
    assert launched.status == "running"
    assert launched.attrs["HostConfig"]["IpcMode"] == "host"
    assert launched.attrs["HostConfig"]["Runtime"] == "runc"
    (binding,) = launched.ports["8080/tcp"]
    assert binding["HostIp"] == "127.0.0.1"
    assert fetch(binding["HostPort"]) == ("served with %s\n" % runtime).encode()


def test_run_algorithm_arguments(engine, runner):
    launched, cuda = container.run_algorithm(algorithm_name=runner, ports={}, runtime="runc", volumes={}, detach=True)
    assert cuda is True and launched.status in ("created", "running")
    for arguments in [(runner, {}, "runc"), (runner, {}, "runc", {}, True, None)]:
        with pytest.raises(TypeError):
            container.run_algorithm(*arguments)
    assert len(engine.client.containers.list(all=True)) == 1


@pytest.mark.parametrize("runtime", ["nvidia", "broken"])
def test_run_algorithm_when_both_runs_fail(engine, runner, runtime):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(docker.errors.APIError) as raised:
            container.run_algorithm(runner, {"8080/tcp": ("127.0.0.1", port)}, runtime, {})
    # The second run's error, not the first's.
    assert "address already in use" in str(raised.value)
    assert runtime not in str(raised.value) and "no such device" not in str(raised.value)
    # Neither run leaves a container behind.
    assert engine.client.containers.list(all=True) == []


def test_run_algorithm_lets_an_interrupt_of_the_first_run_through(engine, runner):
    """A real Ctrl-C while the engine starts the first container: no second run."""
    engine.hold()
    main, done = threading.main_thread(), threading.Event()

    def interrupt_once_created():
        while not done.is_set():
            if engine.held():
                if not done.is_set():
                    signal.pthread_kill(main.ident, signal.SIGINT)
                return
            time.sleep(0.01)

    helper = threading.Thread(target=interrupt_once_created, daemon=True)
    helper.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            container.run_algorithm(runner, {}, "held", {})
    finally:
        done.set()
        helper.join()
        engine.release_held()
    (left,) = engine.client.containers.list(all=True)
    assert left.attrs["HostConfig"]["Runtime"] == "held"


def test_run_algorithm_when_the_engine_goes_away_mid_launch(engine, runner):
    """dockerd stopped (SIGTERM) while the engine starts the first container:
    the module's error, and what the launch left is removed by
    kill_all_algorithms once the engine is back."""
    engine.hold()
    failed = []

    def launch():
        try:
            container.run_algorithm(runner, {}, "held", {})
        except Exception as error:
            failed.append(error)

    launching = threading.Thread(target=launch)
    launching.start()
    try:
        deadline = time.monotonic() + 30
        while not engine.held() and time.monotonic() < deadline:
            time.sleep(0.01)
        halting = threading.Thread(target=engine.halt)
        halting.start()
        while engine.answers() and time.monotonic() < deadline:
            time.sleep(0.01)
        engine.release_held()  # the held start fails, so dockerd can end
        halting.join()
        launching.join(60)
    finally:
        if engine.process.poll() is not None:
            engine.restart()

    (error,) = failed
    assert type(error) is exceptions.DockerEngineUnreachable
    assert str(error).startswith("couldn't reach the docker engine to run vantu/runner (")
    assert isinstance(error.__context__, requests.exceptions.ConnectionError)
    left = engine.client.containers.list(all=True)
    assert left and {c.status for c in left} == {"created"}
    container.kill_all_algorithms()
    assert engine.client.containers.list(all=True) == []


def test_run_algorithm_without_an_engine(engine, runner, monkeypatch, tmp_path):
    monkeypatch.setenv("DOCKER_HOST", "unix://" + str(tmp_path / "no-engine.sock"))
    with pytest.raises(exceptions.DockerEngineUnreachable):
        container.run_algorithm(runner, {}, "runc", {})
