"""Frames per second the machine agent handles end to end, against a plain
Python loop on the `websockets` library alone, and the agent's memory after
the run.

One server process (the `websockets` library's own server) pushes the same
stream of session-command frames to each client as fast as they take them:

- the agent: a `MachineClient` with a running command-taking session; every
  frame goes through the receive loop, the dispatch and the session's
  `execute`, whose reply goes back through the agent's sender;
- the plain loop, in a process of its own: `recv` and `json.loads`, nothing
  else.

The server times each stream from its first frame to the client's last
answer (every reply of the agent; one final frame of the plain loop).

    python bench/agent_throughput.py [frames]      (default 100000)
"""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

COMMAND = {
    "namespace": "INFERENCE_SESSION",
    "content": {"command": "DETECT_IMAGE", "args": {"url": "https://example.invalid/images/0001.jpg", "id": 0}},
    "channel_name": "bench-channel",
}
START = {
    "namespace": "INFERENCE_SESSION",
    "content": {
        "command": "START",
        "subfield": "OBJECT_DETECTION",
        "args": {"args": {"algorithm": "bench"}, "key": "k", "project_id": "p"},
    },
    "channel_name": "bench-channel",
}


def frames(n):
    for i in range(n):
        COMMAND["content"]["args"]["id"] = i
        yield json.dumps(COMMAND)


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


# ---------------------------------------------------------------- the server process


async def serve(n):
    from websockets.asyncio.server import serve as ws_serve

    async def handler(ws):
        if ws.request.path.startswith("/plain"):
            begin = time.perf_counter()
            for text in frames(n):
                await ws.send(text)
            await ws.recv()  # the loop's "done"
            print("plain %f" % (time.perf_counter() - begin), flush=True)
            return
        await ws.send(json.dumps(START))
        await ws.recv()  # the session reports itself ready
        replies = 0
        begin = time.perf_counter()

        async def push():
            for text in frames(n):
                await ws.send(text)

        pushing = asyncio.ensure_future(push())
        while replies < n:
            await ws.recv()
            replies += 1
        await pushing
        print("agent %f" % (time.perf_counter() - begin), flush=True)
        await ws.wait_closed()

    async with ws_serve(handler, "127.0.0.1", 0, ping_interval=None) as server:
        print("port %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


# ---------------------------------------------------------------- the plain loop


async def plain(url, n):
    import websockets

    async with websockets.connect(url, ping_interval=None) as ws:
        for _ in range(n):
            json.loads(await ws.recv())
        await ws.send("done")


# ---------------------------------------------------------------- the agent


class BenchSession:
    """A command-taking session that answers every command at once."""

    def __init__(
        self,
        project_id,
        key,
        run_until_complete,
        create_task,
        session_started_callback,
        session_stopped_callback,
        session_send_status,
        send_download_progress,
        send_metrics_update,
        send_response,
        send_error,
        session_args,
    ):
        self.started = session_started_callback
        self.send_status = session_send_status
        self.send_response = send_response
        self.status = None

    async def start(self, channel_name=""):
        await self.started("OBJECT_DETECTION", "INFERENCE_SESSION", channel_name=channel_name)
        await self.send_status("OBJECT_DETECTION", "INFERENCE_SESSION", "READY", channel_name=channel_name)

    async def stop(self, channel_name=""):
        pass

    async def connected(self):
        pass

    async def execute(self, command, args, channel_name):
        await self.send_response(
            "OBJECT_DETECTION",
            "INFERENCE_SESSION",
            "OD_IS_IMAGE_DETECTED",
            {"id": args["id"]},
            channel_name=channel_name,
        )


def agent(url, server, n):
    os.environ["VANTU_HOME"] = tempfile.mkdtemp(prefix="vantu-bench-")
    from vantu.__internal.connectors import config, machines
    from vantu.__internal.data.persistance import accounts

    accounts.save("bench", "token")
    config.WS_API_BASE_URL = url
    client = machines.MachineClient("bench-machine")
    client.session_classes = {"OBJECT_DETECTION": {"INFERENCE_SESSION": BenchSession}}
    client.connect()
    receiving = client.loop.create_task(client.ws.recieve())

    async def until_done():
        while not done:
            await asyncio.sleep(0.05)

    done = False
    before = None
    line = ""

    def watch():
        nonlocal done, line
        line = server.stdout.readline()
        done = True

    import threading

    threading.Thread(target=watch, daemon=True).start()
    client.loop.run_until_complete(asyncio.sleep(0.2))
    before = rss_kib()
    client.loop.run_until_complete(until_done())
    after = rss_kib()
    receiving.cancel()
    client.loop.run_until_complete(asyncio.wait([receiving]))
    client.loop.run_until_complete(client.ws.ws.close())
    return float(line.split()[1]), before, after


def main():
    if sys.argv[1:2] == ["--serve"]:
        asyncio.run(serve(int(sys.argv[2])))
        return
    if sys.argv[1:2] == ["--plain"]:
        asyncio.run(plain(sys.argv[2], int(sys.argv[3])))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    server = subprocess.Popen(
        [sys.executable, __file__, "--serve", str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        port = int(server.stdout.readline().split()[1])
        url = "ws://127.0.0.1:%d" % port
        subprocess.run([sys.executable, __file__, "--plain", url + "/plain", str(n)], check=True)
        plain_seconds = float(server.stdout.readline().split()[1])
        agent_seconds, before, after = agent(url, server, n)
    finally:
        server.stdin.close()
        server.wait(10)
    plain_fps, agent_fps = n / plain_seconds, n / agent_seconds
    print("frames                      %d" % n)
    print("plain websockets loop       %10.0f frames/s  (recv + json.loads)" % plain_fps)
    print("agent end to end            %10.0f frames/s  (dispatch + execute + reply)" % agent_fps)
    print("ratio agent / plain         %10.2f" % (agent_fps / plain_fps))
    print("agent RSS before the stream %10d KiB" % before)
    print("agent RSS after the stream  %10d KiB  (%+d KiB)" % (after, after - before))


if __name__ == "__main__":
    main()
