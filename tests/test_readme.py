"""The README's quick start, run as a newcomer runs it: its shell block, with
the settings pointed at the platform's peers (the recording HTTP peer for the
REST API, the WebSocket peer for the link), runs its Python block."""

import os
import pathlib
import re
import signal
import subprocess
import sys

from peers.platform import Platform, path

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"

# The machine description asks a public service for this machine's address:
# here the HTTP peer answers instead.
PUBLIC_ADDRESS = "203.0.113.7"
KEEP_OFF_THE_INTERNET = "from vantu.__internal.utils import system as _s\n_s.PUBLIC_IP_CHECK_URL = %r\n"


def quick_start():
    """{language: code} of the blocks of the README's quick start."""
    section = README.read_text().split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    return dict(re.findall(r"```(\w+)\n(.*?)```", section, re.S))


def pointed_at(shell, urls):
    """The shell block with each setting it exports set to the peer's URL."""

    def setting(match):
        name = match.group(1)
        assert name in urls, "the quick start sets %s, which this test has no peer for" % name
        return "export %s=%s" % (name, urls[name])

    text, count = re.subn(r"^export (\w+)=\S+$", setting, shell, flags=re.M)
    assert count == len(urls), shell
    return text


def test_the_quick_start_registers_the_machine_and_runs_the_agent(http_peer, ws_peer, tmp_path):
    platform = Platform(http_peer)
    register = path("projects", "PROJECT_KEY", "machines", "register")
    platform.answers["POST", register] = (200, {"uuid": "m-1"})
    platform.answers["GET", "/ip"] = (200, PUBLIC_ADDRESS)

    blocks = quick_start()
    (tmp_path / "agent.py").write_text(KEEP_OFF_THE_INTERNET % (http_peer.url + "/ip") + blocks["python"])
    shell = pointed_at(blocks["sh"], {"VANTU_API_BASE_URL": http_peer.url, "VANTU_WS_API_BASE_URL": ws_peer.url})
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    (bin_folder / "python3").write_text('#!/bin/sh\nexec "%s" "$@"\n' % sys.executable)
    (bin_folder / "python3").chmod(0o755)
    env = dict(os.environ, VANTU_HOME=str(tmp_path / "home"), PATH=str(bin_folder) + os.pathsep + os.environ["PATH"])
    for name in ("VANTU_API_BASE_URL", "VANTU_WS_API_BASE_URL"):
        env.pop(name, None)

    # A session of its own, so that Ctrl-C reaches the shell and the agent as a
    # terminal's would.
    agent = subprocess.Popen(
        ["bash", "-c", shell],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        ws_peer.wait(lambda: ws_peer.connections, timeout=60)
        link = ws_peer.last
        assert (link.path, link.query) == ("/machines/m-1/", {"token": "TOKEN"})
        (registered,) = platform.requests("POST", register)
        assert registered.headers["Authorization"] == "Token TOKEN"
        specifications = registered.json()["specifications"]
        assert list(specifications) == ["name", "os", "private_ip", "public_ip", "cpu", "gpus", "disk"]
        assert specifications["public_ip"] == PUBLIC_ADDRESS

        # The agent takes the platform's commands: a STOP without a session is answered.
        link.send_json(
            {"namespace": "TRAINING_SESSION", "content": {"command": "STOP", "args": {}}, "channel_name": "c"}
        )
        ws_peer.wait(lambda: link.frames, timeout=30)
        assert link.json_frames() == [
            {
                "namespace": "NOTIFICATION",
                "data": {"type": "ERROR", "message": "no session is running currently."},
                "channel_name": "c",
            }
        ]
        os.killpg(agent.pid, signal.SIGINT)
        out, err = agent.communicate(timeout=60)
    finally:
        if agent.poll() is None:
            os.killpg(agent.pid, signal.SIGKILL)
            agent.communicate()
    assert agent.returncode == 0, err
    assert out.splitlines()[-1].endswith("] disconnected") and "Traceback" not in err
