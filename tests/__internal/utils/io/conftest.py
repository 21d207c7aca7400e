import os
import signal
import threading

import pytest


@pytest.fixture
def interrupt_inside(tmp_path):
    """A FIFO whose reader gets a real Ctrl-C while it is inside the call.

    Returns the FIFO's path. A helper thread opens the write end, which
    returns only once the code under test has opened the read end, and then
    sends SIGINT to the main thread, which is by then inside that code
    (waiting in the read, as nothing is ever written).
    """
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    main = threading.main_thread().ident
    finished = threading.Event()

    def writer():
        fd = os.open(fifo, os.O_WRONLY)
        if not finished.is_set():
            signal.pthread_kill(main, signal.SIGINT)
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
