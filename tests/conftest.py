"""Shared fixtures. The package's per-user folder points at a temporary
folder for the whole run, so no test reads or writes the real one."""

import os
import signal
import tempfile

os.environ["VANTU_HOME"] = tempfile.mkdtemp(prefix="vantu-home-")

# A run started in the background of a shell without job control inherits an
# ignored Ctrl-C, and so would every child: the interrupt tests need the real one.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

import pytest  # noqa: E402

# The loop, WebSocket-peer and console fixtures of the link and agent tests.
pytest_plugins = ["peers.harness"]


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A fresh record store on an SQLite file of its own, used by every
    module that reaches the store through its `session` binding."""
    from vantu.__internal.data.persistance import accounts, algorithms
    from vantu.__internal.data.persistance import config as store_config

    session = store_config.make_session(tmp_path / "store" / "vantu.db")
    for module in (store_config, accounts, algorithms):
        monkeypatch.setattr(module, "session", session)
    yield session
    session.close()
    session.get_bind().dispose()


@pytest.fixture
def http_peer():
    """A recording HTTP server on loopback (see tests/peers/http.py)."""
    from peers.http import HTTPPeer

    with HTTPPeer() as peer:
        yield peer


@pytest.fixture
def fresh_python(tmp_path):
    """Runs a script in a new interpreter whose per-user folder is a
    temporary one (``fresh_python.home``); interpreter options such as "-O"
    go first. Returns the script's standard output; a failing script fails
    the test with its error output."""
    import subprocess
    import sys
    import textwrap

    home = tmp_path / "fresh-home"

    def run(script, *options, env=None):
        environment = dict(os.environ, VANTU_HOME=str(home), **(env or {}))
        done = subprocess.run(
            [sys.executable, *options, "-c", textwrap.dedent(script)],
            env=environment,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert done.returncode == 0, done.stderr
        return done.stdout

    run.home = home
    return run


@pytest.fixture
def interrupt_inside(tmp_path):
    """A FIFO whose reader gets a real Ctrl-C while it is inside the call.

    Returns the FIFO's path. A helper thread opens the write end, which
    returns only once the code under test has opened the read end, and then
    sends SIGINT to the main thread, which is by then inside that code
    (waiting in the read, as nothing is ever written).
    """
    import signal
    import threading

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    main = threading.main_thread()
    finished = threading.Event()
    wchan = "/proc/self/task/%d/wchan" % main.native_id

    def blocked_in_read():
        try:
            with open(wchan) as f:
                return "pipe_read" in f.read()
        except OSError:
            return True

    def writer():
        fd = os.open(fifo, os.O_WRONLY)
        # Wait until the reader really sits in its read: a signal that lands
        # between its open and its read could be taken by unrelated code.
        while not finished.is_set() and not blocked_in_read():
            finished.wait(0.005)
        if not finished.is_set():
            signal.pthread_kill(main.ident, signal.SIGINT)
        finished.wait()
        os.close(fd)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    yield fifo
    finished.set()
    if thread.is_alive():
        # Never opened by the code under test: let the writer's open return.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        thread.join()
        os.close(fd)
