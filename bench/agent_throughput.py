"""The machine agent's hot path against fair baselines, on one server and the
same stream of frames.

One server process (the `websockets` library's own server) sends each client
a START, waits for one answer, then pushes a stream of session-command frames
as fast as the client takes them and reads one reply per frame. Every client
runs in a process of its own:

- `bare`: `recv`, `json.loads`, `json.dumps` of a reply of the agent's shape,
  `send`; nothing else;
- `bare+wait_for`: the same with each `recv` under `asyncio.wait_for`, with
  `nest_asyncio` applied (as loading the agent does);
- `python agent`: the agent's hot path written plainly in Python (receive
  loop with a time-out, dispatch, session, sender), for this benchmark only;
- `agent`: a `MachineClient` with a running command-taking session; every
  frame goes through the receive loop, the dispatch and the session's
  `execute`, whose reply goes back through the agent's sender. `--agent
  LABEL=PYTHON` adds a row for the agent installed for that interpreter (an
  older build, say), so that several builds are measured in one run;
  `--fast-paths-off` adds a row for each agent run with VANTU_FAST_PATHS=0
  (its link waits with `asyncio.wait_for` and encodes with `json` as it is).

Two measures:

- wall clock (default): frames per second, timed by the server from the first
  frame of the stream to the last reply; the clients take turns, round after
  round, and the median of the rounds is shown. Each client's RSS is read at
  the START, half-way through the stream and after its last frame.
- `--callgrind`: instructions per frame of the client process under
  `valgrind --tool=callgrind`, from the difference of the totals of two
  stream lengths (start-up and shut-down cancel out). Independent of the
  machine's load, so all clients run at once.

    python bench/agent_throughput.py [--frames N] [--rounds R] [--agent LABEL=PYTHON ...]
    python bench/agent_throughput.py --callgrind [--lengths N1,N2] [--agent LABEL=PYTHON ...]
    python bench/agent_throughput.py --callgrind --fast-paths-off
"""

import argparse
import asyncio
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import callgrind as instructions

PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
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
    texts = []
    for i in range(n):
        COMMAND["content"]["args"]["id"] = i
        texts.append(json.dumps(COMMAND))
    return texts


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def report(**figures):
    print("result " + json.dumps(figures), flush=True)


# ---------------------------------------------------------------- the server process


async def serve():
    from websockets.asyncio.server import serve as ws_serve

    async def handler(ws):
        parts = ws.request.path.split("?")[0].split("/")  # /TAG/nFRAMES/...
        tag, n = parts[1], int(parts[2][1:])
        texts = frames(n)
        await ws.send(json.dumps(START))
        await ws.recv()  # the session reports itself ready
        begin = time.perf_counter()

        async def push():
            for text in texts:
                await ws.send(text)

        pushing = asyncio.ensure_future(push())
        for _ in range(n):
            await ws.recv()
        elapsed = time.perf_counter() - begin
        await pushing
        print("elapsed %s %f" % (tag, elapsed), flush=True)
        await ws.wait_closed()

    async with ws_serve(handler, "127.0.0.1", 0, ping_interval=None, max_queue=None) as server:
        print("port %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


# ---------------------------------------------------------------- bare loops


def reply_to(message):
    """A reply of the agent's shape, made of the message."""
    return {
        "subfield": "OBJECT_DETECTION",
        "namespace": message["namespace"],
        "data": {
            "type": PREFIX + "RESPONSE",
            "response": {"type": "OD_IS_IMAGE_DETECTED", "content": {"id": message["content"]["args"].get("id")}},
        },
        "channel_name": message["channel_name"],
    }


def bare(url, n, with_wait_for):
    import websockets

    if with_wait_for:
        import nest_asyncio

        nest_asyncio.apply()

    async def main():
        ws = await websockets.connect(url, ping_interval=None, open_timeout=None)
        for i in range(n + 1):
            if with_wait_for:
                data = await asyncio.wait_for(ws.recv(), 300)
            else:
                data = await ws.recv()
            await ws.send(json.dumps(reply_to(json.loads(data))))
            if i == 0:
                before = rss_kib()
            elif i == n // 2:
                half = rss_kib()
        after = rss_kib()
        await ws.close()
        return before, half, after

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    before, half, after = loop.run_until_complete(main())
    report(rss_before=before, rss_half=half, rss_after=after)


# ---------------------------------------------------------------- the agent


class BenchSession:
    """A command-taking session that answers every command at once; after the
    last one it ends the receive loop (`finish`)."""

    frames = 0
    finish = None
    rss_before = rss_half = None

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
        self.seen = 0

    async def start(self, channel_name=""):
        await self.started("OBJECT_DETECTION", "INFERENCE_SESSION", channel_name=channel_name)
        await self.send_status("OBJECT_DETECTION", "INFERENCE_SESSION", "READY", channel_name=channel_name)
        BenchSession.rss_before = rss_kib()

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
        self.seen += 1
        if self.seen == BenchSession.frames // 2:
            BenchSession.rss_half = rss_kib()
        if self.seen == BenchSession.frames:
            BenchSession.finish()


def drive(loop, link):
    """Run the receive loop until the session has answered the last frame."""
    receiving = loop.create_task(link.recieve())
    BenchSession.finish = receiving.cancel
    try:
        loop.run_until_complete(receiving)
    except asyncio.CancelledError:
        pass
    after = rss_kib()
    loop.run_until_complete(link.ws.close())
    report(rss_before=BenchSession.rss_before, rss_half=BenchSession.rss_half, rss_after=after)


def agent(url, n):
    os.environ["VANTU_HOME"] = tempfile.mkdtemp(prefix="vantu-bench-")
    from vantu.__internal.connectors import config, machines
    from vantu.__internal.data.persistance import accounts

    accounts.save("bench", "token")
    config.WS_API_BASE_URL = url
    client = machines.MachineClient("bench-machine")
    client.session_classes = {"OBJECT_DETECTION": {"INFERENCE_SESSION": BenchSession}}
    BenchSession.frames = n
    client.connect()
    drive(client.loop, client.ws)


# ---------------------------------------------------------------- the same hot path in plain Python


class constants:
    TRAINING_SESSION = "TRAINING_SESSION"
    INFERENCE_SESSION = "INFERENCE_SESSION"
    START = "START"
    STOP = "STOP"
    RESPONSE = "RESPONSE"
    STATUS = "STATUS"
    READY = "READY"


class PythonLink:
    """The link's receive loop and sender, written plainly."""

    def __init__(self, uri, on_message, timeout=300):
        self.uri = uri
        self.on_message = on_message
        self.timeout = timeout
        self.connecting = False
        self.ws = None

    async def connect(self):
        import websockets

        self.ws = await asyncio.wait_for(
            websockets.connect(self.uri, ping_interval=None, open_timeout=None), self.timeout
        )

    async def recieve(self):
        import websockets

        while True:
            try:
                data = await asyncio.wait_for(self.ws.recv(), self.timeout)
                message = await self.decode_json(data)
                await self.on_message(message)
            except (asyncio.TimeoutError, concurrent.futures.TimeoutError, websockets.ConnectionClosed, OSError):
                try:
                    pong = await self.ws.ping()
                    await asyncio.wait_for(pong, self.timeout)
                except Exception:
                    if not self.connecting:
                        raise
            except Exception:
                if not self.connecting:
                    raise

    async def send_json(self, content):
        text = await self.encode_json(content)
        while True:
            try:
                await self.ws.send(text)
                return
            except Exception:
                await asyncio.sleep(1)

    async def decode_json(self, text_data):
        return json.loads(text_data)

    async def encode_json(self, content):
        return json.dumps(content)


class PythonAgent:
    """The agent's dispatch and senders, written plainly."""

    def __init__(self, uri):
        self.loop = asyncio.get_event_loop()
        self.ws = PythonLink(uri, self.__on_message)
        self.session = None
        self.session_starting = False
        self.session_started = False
        self.session_classes = {"OBJECT_DETECTION": {"INFERENCE_SESSION": BenchSession}}
        self.session_args = {}

    async def __on_message(self, data):
        namespace = data["namespace"]
        if namespace != constants.INFERENCE_SESSION and namespace != constants.TRAINING_SESSION:
            return
        await self.__handle_session(namespace, data["content"], data["channel_name"])

    async def __handle_session(self, namespace, content, channel_name):
        command = content["command"]
        args = content["args"]
        if command == constants.START:
            subfield = content["subfield"]
            if self.session_started or self.session_starting:
                await self.__send_status(subfield, namespace, self.get_prefixed_command(subfield, namespace, "READY"))
                return
            self.session_starting = True
            cls = self.session_classes[subfield][namespace]
            session = cls(
                args["project_id"],
                args["key"],
                self.loop.run_until_complete,
                self.loop.create_task,
                self.__session_started_callback,
                None,
                self.__send_status,
                None,
                None,
                self.__send_response,
                None,
                args["args"],
            )
            self.session = session
            self.loop.create_task(session.start(channel_name))
            self.session_args = args
        elif command == constants.STOP:
            await self.session.stop(channel_name)
        elif self.session_started:
            await self.session.execute(command, args, channel_name)

    async def __session_started_callback(self, subfield, namespace, channel_name=""):
        self.session_starting = False
        self.session_started = True

    def get_prefixed_command(self, subfield, namespace, command):
        return PREFIX + command

    async def __send_status(self, subfield, namespace, content, experiment_id=None, channel_name=""):
        data = {"type": self.get_prefixed_command(subfield, namespace, constants.STATUS), "content": content}
        if experiment_id is not None:
            data["experiment_id"] = experiment_id
        message = {"subfield": subfield, "namespace": namespace, "data": data, "channel_name": channel_name}
        await self.ws.send_json(message)

    async def __send_response(self, subfield, namespace, response_type, content, channel_name=""):
        data = {
            "type": self.get_prefixed_command(subfield, namespace, constants.RESPONSE),
            "response": {"type": response_type, "content": content},
        }
        message = {"subfield": subfield, "namespace": namespace, "data": data, "channel_name": channel_name}
        await self.ws.send_json(message)


def python_agent(url, n):
    import nest_asyncio

    nest_asyncio.apply()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    client = PythonAgent(url + "/machines/bench-machine/?token=token")
    BenchSession.frames = n
    loop.run_until_complete(client.ws.connect())
    drive(loop, client.ws)


# ---------------------------------------------------------------- the driver

CLIENTS = {
    "bare": lambda url, n: bare(url, n, False),
    "bare+wait_for": lambda url, n: bare(url, n, True),
    "python agent": python_agent,
    "agent": agent,
}


class Server:
    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        self.port = int(self.process.stdout.readline().split()[1])
        self.lines = {}

    def url(self, tag, n):
        return "ws://127.0.0.1:%d/%s/n%d" % (self.port, tag, n)

    def elapsed(self, tag):
        while tag not in self.lines:
            _, got, seconds = self.process.stdout.readline().split()
            self.lines[got] = float(seconds)
        return self.lines.pop(tag)

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


def client_command(python, kind, url, n):
    return [python, __file__, "--client", kind, url, str(n)]


def result_of(output):
    lines = [line for line in output.splitlines() if line.startswith("result ")]
    return json.loads(lines[-1][len("result ") :])


def client_env(name=""):
    # A fixed hash seed: the same dict layouts, the same instruction counts.
    env = dict(os.environ, PYTHONHASHSEED="0")
    env.pop("VANTU_FAST_PATHS", None)
    if name.endswith(PLAIN):
        env["VANTU_FAST_PATHS"] = "0"
    return env


PLAIN = ", fast paths off"


def rows_of(agents, fast_paths_off=False):
    rows = [(kind, sys.executable, kind) for kind in ("bare", "bare+wait_for", "python agent")]
    for label, python in agents:
        name = "agent" if label == "agent" else "agent " + label
        rows.append((name, python, "agent"))
        if fast_paths_off:
            rows.append((name + PLAIN, python, "agent"))
    return rows


def wall(server, rows, n, rounds):
    seconds = {name: [] for name, _, _ in rows}
    rss = {}
    for r in range(rounds):
        for i, (name, python, kind) in enumerate(rows):
            tag = "w%d_%d" % (r, i)
            out = subprocess.run(
                client_command(python, kind, server.url(tag, n), n),
                check=True,
                capture_output=True,
                text=True,
                env=client_env(name),
            ).stdout
            seconds[name].append(server.elapsed(tag))
            rss[name] = result_of(out)
    print("frames %d, median of %d alternating rounds" % (n, rounds))
    print("RSS of the last round: at the START, half-way through the stream, at its end")
    print("%-32s %10s %8s %14s %14s %14s" % ("client", "frames/s", "vs bare", "START", "half-way", "end"))
    base = n / statistics.median(seconds["bare"])
    for name, _, _ in rows:
        fps = n / statistics.median(seconds[name])
        before, half, after = rss[name]["rss_before"], rss[name]["rss_half"], rss[name]["rss_after"]
        print(
            "%-32s %10.0f %8.2f %10d KiB %10d KiB %10d KiB (%+d KiB in the second half)"
            % (name, fps, fps / base, before, half, after, after - half)
        )


def callgrind(server, rows, lengths, jobs):
    runs = [
        ((name, n), client_command(python, kind, server.url("c%d_%d" % (i, n), n), n), client_env(name))
        for i, (name, python, kind) in enumerate(rows)
        for n in lengths
    ]
    totals = instructions.count(runs, jobs)
    short, long = lengths
    per_frame = {name: (totals[name, long] - totals[name, short]) / (long - short) for name, _, _ in rows}
    print("instructions per frame of the client process, (I(%d) - I(%d)) / %d" % (long, short, long - short))
    print("%-32s %12s %10s %14s %14s" % ("client", "instr/frame", "vs bare", "vs wait_for", "vs python"))
    for name, _, _ in rows:
        v = per_frame[name]
        print(
            "%-32s %12.0f %10.2f %14.2f %14.2f"
            % (name, v, v / per_frame["bare"], v / per_frame["bare+wait_for"], v / per_frame["python agent"])
        )


def main():
    if sys.argv[1:2] == ["--serve"]:
        asyncio.run(serve())
        return
    if sys.argv[1:2] == ["--client"]:
        CLIENTS[sys.argv[2]](sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--lengths", default="2000,10000")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--agent", action="append", default=[], metavar="LABEL=PYTHON")
    parser.add_argument("--fast-paths-off", action="store_true")
    options = parser.parse_args()
    agents = [tuple(a.split("=", 1)) for a in options.agent] or [("agent", sys.executable)]
    rows = rows_of(agents, options.fast_paths_off)
    server = Server()
    try:
        if options.callgrind:
            callgrind(server, rows, [int(x) for x in options.lengths.split(",")], options.jobs)
        else:
            wall(server, rows, options.frames, options.rounds)
    finally:
        server.close()


if __name__ == "__main__":
    main()
