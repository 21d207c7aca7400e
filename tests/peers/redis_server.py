"""A redis-server of the tests' own: loopback only, protected mode on, no
persistence (its working folder is a temporary one), stopped by its pid
with ``stop_process`` (which the task worker's tests use for their workers)."""

import socket
import subprocess
import time


def stop_process(process, grace):
    """Terminate ``process`` if it still runs, and kill it when it is still
    there ``grace`` seconds later."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class RedisServer:
    def __init__(self, folder, port=6379):
        self.folder = folder
        self.port = port
        self.process = None

    def __enter__(self):
        if self._answers():
            raise RuntimeError("port %d is taken: stop what listens there first" % self.port)
        self.folder.mkdir(parents=True, exist_ok=True)
        command = [
            "redis-server",
            "--bind", "127.0.0.1",
            "--port", str(self.port),
            "--protected-mode", "yes",
            "--save", "",
            "--appendonly", "no",
            "--dir", str(self.folder),
            "--logfile", str(self.folder / "redis.log"),
            "--daemonize", "no",
        ]  # fmt: skip
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self._answers():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("redis-server did not start; see %s" % (self.folder / "redis.log"))
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.process:
            stop_process(self.process, 10)

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                return s.recv(16).startswith(b"+PONG")
        except OSError:
            return False
