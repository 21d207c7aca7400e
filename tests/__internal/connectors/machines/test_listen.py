"""`connect` and `listen` as the command-line front end runs them: in a
process of their own, ended by the console's interrupt signal."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

TESTS = pathlib.Path(__file__).resolve().parents[3]

MACHINE = textwrap.dedent(
    """
    import sys
    from vantu.__internal.data.persistance import accounts
    from vantu.__internal.connectors import config, machines
    from peers.sessions import table, RecordingTraining

    accounts.save("ann", "tok")
    config.WS_API_BASE_URL = sys.argv[1]
    client = machines.MachineClient("m-1")
    client.session_classes = table()
    client.connect()
    print("listening", flush=True)
    print("listen returned", client.listen(), flush=True)
    print("state", client.session, client.session_starting, client.session_started, client.session_args)
    print("events", [s.events for s in RecordingTraining.made])
    """
)


def message(command, args=None, subfield=None):
    content = {"command": command, "args": args or {}}
    if subfield:
        content["subfield"] = subfield
    return {"namespace": "TRAINING_SESSION", "content": content, "channel_name": "c1"}


@pytest.mark.parametrize("with_session", [True, False], ids=["session", "no-session"])
def test_a_keyboard_interrupt_ends_listen(ws_peer, tmp_path, with_session):
    env = dict(
        os.environ,
        VANTU_HOME=str(tmp_path),
        PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])),
    )
    child = subprocess.Popen(
        [sys.executable, "-c", MACHINE, ws_peer.url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    )
    try:
        ws_peer.wait(lambda: ws_peer.connections, timeout=60)
        # An answer proves the receive loop runs.
        if with_session:
            ws_peer.last.send_json(message("START", {"args": {}, "key": "k", "project_id": "p"}, "OBJECT_DETECTION"))
        else:
            ws_peer.last.send_json(message("PING"))
        ws_peer.wait(lambda: ws_peer.last.frames, timeout=30)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert "Traceback" not in err and "Task was destroyed" not in err and "never retrieved" not in err
    lines = out.splitlines()
    assert lines[-3] == "listen returned None"
    assert lines[-4].endswith("] disconnected")
    assert lines[-2] == "state None False False {}"
    sent = ws_peer.last.json_frames()
    if with_session:
        assert lines[-1] == "events [[('start', 'c1'), ('stop', '')]]"
        assert sent[-1] == {
            "subfield": "OBJECT_DETECTION",
            "namespace": "TRAINING_SESSION",
            "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_STATUS", "content": "STOPPED"},
            "channel_name": "",
        }
    else:
        assert lines[-1] == "events []"
        assert [f["data"]["type"] for f in sent] == ["ERROR"]
