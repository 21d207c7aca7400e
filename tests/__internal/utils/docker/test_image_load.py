"""Installing an image from an archive with the docker tool, against a real
engine, and cancelling the installation."""

import asyncio
import os
import signal

import psutil
import pytest
from peers.waiting import wait_until

docker = pytest.importorskip("docker")

from vantu.__internal.utils.docker import exceptions, image  # noqa: E402


def test_load_installs_the_images_of_an_archive(engine, tmp_path):
    engine.make_image("vantu/detector:1")
    engine.make_image("vantu/tracker:2")
    # One argument for the tool, whatever the shell would make of it.
    folder = tmp_path / "my images; touch pwned"
    folder.mkdir()
    archive = folder / "$(touch pwned) 'both'.tar"
    engine.save(archive, "vantu/detector:1", "vantu/tracker:2")
    engine.clear(engine.client)

    assert asyncio.run(image.load(str(archive))) is None
    assert image.exists("vantu/detector:1") and image.exists("vantu/tracker:2")
    assert not (tmp_path / "pwned").exists() and not os.path.exists("pwned")


@pytest.mark.parametrize(
    "content, message",
    [(b"not an image archive\n", " unexpected EOF"), (None, " no such file or directory")],
    ids=["garbage", "missing"],
)
def test_load_failure_carries_the_tools_last_message(engine, tmp_path, content, message):
    archive = tmp_path / "image.tar"
    if content is not None:
        archive.write_bytes(content)
    with pytest.raises(exceptions.DockerImageLoadError) as raised:
        asyncio.run(image.load(image_path=str(archive)))
    assert raised.value.args == (message,)
    assert image.get_all_installed() == []


@pytest.fixture
def tool(tmp_path, monkeypatch):
    """A docker program of the test's own first on the search path, for error
    outputs the real tool never gives: it records its arguments, writes the
    given bytes to its error output and exits with the given code."""
    folder = tmp_path / "bin"
    folder.mkdir()
    program = folder / "docker"
    record = tmp_path / "arguments"

    def make(code, error_output):
        (tmp_path / "stderr").write_bytes(error_output)
        program.write_text(
            '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\necho ignored\ncat "%s" >&2\nexit %d\n'
            % (record, tmp_path / "stderr", code)
        )
        program.chmod(0o755)
        monkeypatch.setenv("PATH", "%s:%s" % (folder, os.environ["PATH"]))
        return record

    return make


@pytest.mark.parametrize(
    "code, error_output, message",
    [
        (0, b"warning: something\n", None),
        (1, b"", ""),
        (1, b"no colon at all\n", "no colon at all"),
        (1, b"first: second: third\n", " third"),
        (3, b"first: second\nline two\nline three\n", " secondline twoline three"),
    ],
)
def test_load_error_text(tool, code, error_output, message):
    record = tool(code, error_output)
    coroutine = image.load("some archive.tar")
    assert not record.exists()  # nothing runs before it is awaited
    if message is None:
        assert asyncio.run(coroutine) is None
    else:
        with pytest.raises(exceptions.DockerImageLoadError) as raised:
            asyncio.run(coroutine)
        assert raised.value.args == (message,)
    assert record.read_text() == "load\n-i\nsome archive.tar\n"


def test_load_error_output_must_be_utf8(tool):
    tool(1, b"bad: \xff\xfe\n")
    with pytest.raises(UnicodeDecodeError):
        asyncio.run(image.load("x.tar"))


def test_load_without_the_tool(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        asyncio.run(image.load("x.tar"))


# ------------------------------------------------------------ cancellation


def load_child(path):
    """The running `docker load` child of this process for `path`, or None."""
    for child in psutil.Process().children():
        try:
            if child.cmdline() == ["docker", "load", "-i", path]:
                return child
        except psutil.NoSuchProcess:
            pass
    return None


def gone(child):
    try:
        return child.status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


@pytest.fixture
def stalled_archive(tmp_path):
    """An archive path the tool blocks on: a FIFO that no one writes."""
    path = tmp_path / "stalled.tar"
    os.mkfifo(path)
    return str(path)


def test_cancelled_load_kills_the_tool(engine, stalled_archive, monkeypatch):
    started = []

    async def recorded(*args, **kwargs):
        started.append(await create_subprocess_exec(*args, **kwargs))
        return started[-1]

    create_subprocess_exec = asyncio.create_subprocess_exec
    monkeypatch.setattr(asyncio, "create_subprocess_exec", recorded)

    async def main():
        task = asyncio.ensure_future(image.load(stalled_archive))
        while load_child(stalled_archive) is None:
            await asyncio.sleep(0.01)
        child = load_child(stalled_archive)
        task.cancel()
        with pytest.raises(exceptions.DockerImageLoadCancelled) as raised:
            await task
        assert not task.cancelled()
        # The load does not wait for the killed tool; the loop sees it end
        # here, so that no pipe of it is left to a closed loop.
        (process,) = started
        assert await process.stdout.read() == b"" and await process.stderr.read() == b""
        assert await process.wait() == -signal.SIGKILL
        return child, raised.value

    child, error = asyncio.run(main())
    assert error.args == ("algorithm installation cancelled",)
    assert isinstance(error.__context__, asyncio.CancelledError)
    wait_until(lambda: gone(child), 30, "the tool to end")


def test_cancelled_after_the_tool_ended(engine, stalled_archive):
    """The task is cancelled when the child has already ended and been
    reaped, before the task resumed: killing it finds no process."""

    async def main():
        # Step the coroutine by hand, as a task does, up to its wait for the tool.
        coroutine = image.load(stalled_archive)
        waiting = coroutine.send(None)
        while getattr(coroutine.cr_await, "__name__", None) != "communicate":
            await asyncio.wait([waiting])
            waiting = coroutine.send(None)
        process = coroutine.cr_await.cr_frame.f_locals["self"]
        os.kill(process.pid, signal.SIGKILL)
        await asyncio.wait([waiting])
        while process.returncode is None:
            await asyncio.sleep(0.01)
        for _ in range(3):
            await asyncio.sleep(0)
        with pytest.raises(ProcessLookupError):
            process.kill()
        with pytest.raises(exceptions.DockerImageLoadCancelled) as raised:
            coroutine.throw(asyncio.CancelledError())
        return raised.value

    assert asyncio.run(main()).args == ("algorithm installation cancelled",)
