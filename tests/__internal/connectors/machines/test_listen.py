"""`connect` and `listen` as the command-line front end runs them: in a
process of their own, ended by the console's interrupt signal, or by SIGTERM
as supervisors stop a process (the process then ends with SIGTERM's status)."""

import contextlib
import glob
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from peers.http import Chunks
from peers.platform import Platform, png, start_message
from peers.waiting import wait_until

TESTS = pathlib.Path(__file__).resolve().parents[3]

MACHINE = textwrap.dedent(
    """
    import signal, sys
    from vantu.__internal.data.persistance import accounts
    from vantu.__internal.connectors import config, machines
    from peers.sessions import table, RecordingTraining

    accounts.save("ann", "tok")
    config.WS_API_BASE_URL = sys.argv[1]
    client = machines.MachineClient("m-1")
    client.session_classes = table()
    RecordingTraining.stop_fails = sys.argv[2:] == ["stop-fails"]
    client.connect()
    handlers = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
    print("listening", flush=True)
    print("listen returned", client.listen(), flush=True)
    print("handlers restored", (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == handlers)
    print("state", client.session, client.session_starting, client.session_started, client.session_args)
    print("events", [s.events for s in RecordingTraining.made])
    """
)

SIGNALS = [signal.SIGINT, signal.SIGTERM]


def ended_as(signum):
    """The exit status of a process that `signum` ended: Ctrl-C lets it
    finish its script, SIGTERM ends it by SIGTERM's own default action."""
    return 0 if signum == signal.SIGINT else -signal.SIGTERM


@contextlib.contextmanager
def child(script, *argv, env):
    """`script` run by this interpreter in a process of its own, killed if it
    is still running when the block ends."""
    process = subprocess.Popen(
        [sys.executable, "-c", script, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    )
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


def message(command, args=None, subfield=None):
    content = {"command": command, "args": args or {}}
    if subfield:
        content["subfield"] = subfield
    return {"namespace": "TRAINING_SESSION", "content": content, "channel_name": "c1"}


@pytest.mark.parametrize("signum", SIGNALS, ids=[s.name for s in SIGNALS])
@pytest.mark.parametrize("with_session", [True, False], ids=["session", "no-session"])
def test_an_interrupt_or_sigterm_ends_listen(ws_peer, tmp_path, with_session, signum):
    env = dict(
        os.environ,
        VANTU_HOME=str(tmp_path),
        PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])),
    )
    with child(MACHINE, ws_peer.url, env=env) as machine:
        ws_peer.wait(lambda: ws_peer.connections, timeout=60)
        # An answer proves the receive loop runs.
        if with_session:
            ws_peer.last.send_json(message("START", {"args": {}, "key": "k", "project_id": "p"}, "OBJECT_DETECTION"))
        else:
            ws_peer.last.send_json(message("PING"))
        ws_peer.wait(lambda: ws_peer.last.frames, timeout=30)
        machine.send_signal(signum)
        out, err = machine.communicate(timeout=60)
    assert machine.returncode == ended_as(signum), err
    assert "Traceback" not in err and "Task was destroyed" not in err and "never retrieved" not in err
    lines = out.splitlines()
    if signum == signal.SIGINT:
        assert lines[-5].endswith("] disconnected")
        assert lines[-4:-1] == ["listen returned None", "handlers restored True", "state None False False {}"]
    else:
        assert lines[-1].endswith("] disconnected") and "listen returned" not in out
    sent = ws_peer.last.json_frames()
    if with_session:
        if signum == signal.SIGINT:
            assert lines[-1] == "events [[('start', 'c1'), ('stop', '')]]"
        assert sent[-1] == {
            "subfield": "OBJECT_DETECTION",
            "namespace": "TRAINING_SESSION",
            "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_STATUS", "content": "STOPPED"},
            "channel_name": "",
        }
    else:
        assert signum == signal.SIGTERM or lines[-1] == "events []"
        assert [f["data"]["type"] for f in sent] == ["ERROR"]


def test_sigterm_ends_the_process_also_when_the_stop_fails(ws_peer, tmp_path):
    env = dict(
        os.environ,
        VANTU_HOME=str(tmp_path),
        PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])),
    )
    with child(MACHINE, ws_peer.url, "stop-fails", env=env) as machine:
        ws_peer.wait(lambda: ws_peer.connections, timeout=60)
        ws_peer.last.send_json(message("START", {"args": {}, "key": "k", "project_id": "p"}, "OBJECT_DETECTION"))
        ws_peer.wait(lambda: ws_peer.last.frames, timeout=30)
        machine.send_signal(signal.SIGTERM)
        out, err = machine.communicate(timeout=60)
    assert machine.returncode == -signal.SIGTERM, err
    assert out.splitlines()[-1].endswith("] ERROR: the stop failed") and "Traceback" not in err
    assert ws_peer.last.json_frames()[-1]["data"]["content"] == "STOPPED"


REPORTER = textwrap.dedent(
    """
    import asyncio, signal, sys
    from vantu.__internal.data.persistance import accounts
    from vantu.__internal.connectors import config, machines

    class Reporter:
        # Reports 1, 2, 3, ... until it is stopped.
        def __init__(self, *args):
            self.started, self.stopped_callback, self.send_status = args[4], args[5], args[6]
            self.status, self.stopping = None, False

        async def start(self, channel_name=""):
            await self.started("OBJECT_DETECTION", "TRAINING_SESSION", channel_name)
            n = 0
            while not self.stopping:
                n += 1
                text = " ".join(str(n * k) for k in range(200 + n))  # no two alike
                await self.send_status("OBJECT_DETECTION", "TRAINING_SESSION", {"n": n, "text": text})
                await asyncio.sleep(0)

        async def stop(self, channel_name=""):
            self.stopping = True
            await self.send_status("OBJECT_DETECTION", "TRAINING_SESSION", "STOPPED")
            await self.stopped_callback("OBJECT_DETECTION", "TRAINING_SESSION", channel_name)

        async def connected(self):
            pass

    # Ctrl-C as the link library finishes compressing an outgoing frame: the
    # compression context holds the frame's data, the frame is not sent yet.
    calls = 0
    def interrupt_inside_compression(frame, event, arg):
        global calls
        if event == "return" and frame.f_code.co_name == "encode" and "permessage_deflate" in frame.f_code.co_filename:
            calls += 1
            if calls == int(sys.argv[2]):
                signal.raise_signal(signal.SIGINT)

    accounts.save("ann", "tok")
    config.WS_API_BASE_URL = sys.argv[1]
    client = machines.MachineClient("m-1")
    client.session_classes = {"OBJECT_DETECTION": {"TRAINING_SESSION": Reporter}}
    client.connect()
    sys.setprofile(interrupt_inside_compression)
    client.listen()
    sys.setprofile(None)
    print("stopped", client.session is None, flush=True)
    """
)


@pytest.mark.parametrize("at", [3, 4, 7])
def test_an_interrupt_never_alters_what_the_platform_receives(ws_peer, tmp_path, at):
    env = dict(os.environ, VANTU_HOME=str(tmp_path))
    with child(REPORTER, ws_peer.url, str(at), env=env) as machine:
        ws_peer.wait(lambda: ws_peer.connections, timeout=60)
        ws_peer.last.send_json(message("START", {"args": {}, "key": "k", "project_id": "p"}, "OBJECT_DETECTION"))
        out, err = machine.communicate(timeout=60)
    assert machine.returncode == 0, err
    assert out.splitlines()[-1] == "stopped True"
    ws_peer.wait(lambda: ws_peer.last.frames and "STOPPED" in ws_peer.last.frames[-1], timeout=30)
    assert len(ws_peer.connections) == 1
    contents = [f["data"]["content"] for f in ws_peer.last.json_frames()]
    assert contents[-1] == "STOPPED"
    reports = contents[:-1]
    assert [r["n"] for r in reports] == list(range(1, len(reports) + 1))
    assert all(r["text"] == " ".join(str(r["n"] * k) for k in range(200 + r["n"])) for r in reports)


AGENT = textwrap.dedent(
    """
    from vantu.__internal.data.persistance import accounts
    from vantu.__internal.connectors import machines

    accounts.save("ann", "tok")
    client = machines.MachineClient("m-1")
    client.connect()
    client.listen()
    print("listen returned", flush=True)
    """
)


def training_start(platform):
    """A training whose dataset download stalls halfway; the files a stop
    must not leave are its staging folders."""
    platform.algorithm("detector", "v1", weights={"best": b"weights"})
    base = platform.dataset("p1", "birds", "yolo", {"part-1.zip": {"a.bin": os.urandom(300_000)}})
    held = platform.hold(base + "files/part-1.zip/")
    args = {
        "update_interval": 1,
        "download_parallel_files_count": 1,
        "algorithm": {"path_name": "detector", "version_path_name": "v1"},
        "dataset": "birds",
        "experiment": "e",
        "experiment_id": 7,
        "weights": "best",
        "setup": [],
        "hyperparameters": [],
    }
    return start_message(args), held, ".installing-*"


def inference_start(platform):
    """An inference session that holds a downloaded image."""
    platform.algorithm("detector", "v1", weights={"best": b"weights"})
    platform.answers["GET", "/images/a.png"] = (200, png(3, 2))
    args = {"algorithm": {"path_name": "detector", "version_path_name": "v1"}, "weights": "best", "device": "cpu"}
    message = start_message(args)
    message["namespace"] = "INFERENCE_SESSION"
    return message, None, "vantu-image-*"


class Trickle:
    """An answer that sends its body a byte every 0.02 s (20 s at most);
    ``started`` is set once the first byte is out."""

    def __init__(self, body):
        self.body = body
        self.started = threading.Event()

    def __call__(self):
        def pieces():
            end = time.monotonic() + 20
            for i in range(len(self.body)):
                if time.monotonic() > end:
                    return
                yield self.body[i : i + 1]
                self.started.set()
                time.sleep(0.02)

        return 200, Chunks(len(self.body), pieces())


def said(peer, status):
    return any(str(f.get("data", {}).get("content")).endswith(status) for f in peer.last.json_frames())


def until_line(process, line):
    """The lines ``process`` printed up to ``line``, which must come."""
    lines = []
    while not lines or lines[-1] != line:
        lines.append(process.stdout.readline().rstrip("\n"))
        assert lines[-1] or process.poll() is None, lines
    return lines


@pytest.mark.parametrize("signum", SIGNALS, ids=[s.name for s in SIGNALS])
@pytest.mark.parametrize("kind", ["training", "inference", "inference-downloading"])
def test_an_interrupt_leaves_no_file_behind(ws_peer, http_peer, tmp_path, kind, signum):
    platform = Platform(http_peer)
    start, held, pattern = (training_start if kind == "training" else inference_start)(platform)
    trickle = platform.answers["GET", "/images/slow.png"] = Trickle(png(200, 200))
    (tmp_path / "tmp").mkdir()
    env = dict(
        os.environ,
        VANTU_HOME=str(tmp_path / "home"),
        VANTU_API_BASE_URL=http_peer.url,
        VANTU_WS_API_BASE_URL=ws_peer.url,
        VANTU_ALLOW_PRIVATE_IMAGE_URLS="1",  # the image comes from this machine
        TMPDIR=str(tmp_path / "tmp"),
    )

    def left():
        return glob.glob(str(tmp_path / "**" / pattern), recursive=True)

    with child(AGENT, env=env) as machine:
        ws_peer.wait(lambda: ws_peer.connections, timeout=60)
        ws_peer.last.send_json(start)
        if held is not None:
            ws_peer.wait(lambda: held.started.is_set() and left(), timeout=30)
        else:
            ws_peer.wait(lambda: said(ws_peer, "READY"), timeout=30)
            name = "slow.png" if kind == "inference-downloading" else "a.png"
            image = {"image_url": http_peer.url + "/images/" + name}
            ws_peer.last.send_json(dict(start, content={"command": "DOWNLOAD_IMAGE", "args": image}))
            if kind == "inference-downloading":
                ws_peer.wait(lambda: trickle.started.is_set() and left(), timeout=30)
            else:
                ws_peer.wait(lambda: said(ws_peer, "IMAGE_DOWNLOADED"), timeout=30)
        assert left()
        machine.send_signal(signum)
        if signum == signal.SIGINT:
            until_line(machine, "listen returned")
            if kind == "inference-downloading":
                # The download's own thread removes its file as it ends.
                wait_until(lambda: left() == [], timeout=5, what="the image's file to go")
        else:
            machine.wait(timeout=60)  # SIGTERM ends the process once the stop is done
        assert left() == []
        if held is not None:
            held.release()
        out, err = machine.communicate(timeout=60)
    assert machine.returncode == ended_as(signum), err
    assert "Traceback" not in err and "never retrieved" not in err
    assert left() == []
    # The platform heard of the stop.
    posts = [r.path for r in platform.requests("POST")]
    if kind == "training":
        assert posts[-1].endswith("/experiments/7/stopped/")
    else:
        assert [r.json()["status"] for r in platform.requests("POST")][-2:] == ["STOPPING", "OFF"]
    assert said(ws_peer, "ENDED") == (kind != "training")
