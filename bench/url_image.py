"""`URLImage` downloads against plain `requests.get`, side by side in one run
against the same local peer.

The peer, in a process of its own, answers every GET with the same image
body (`--size` bytes): by default a small asyncio HTTP/1.1 server, which
spends little CPU of its own; with `--peer threads` the standard library's
threading HTTP server (a thread for each connection, as the tests' peer
has it). The two clients take turns in this process, round after round,
each round `--downloads` downloads at once:

- `requests`: `requests.get(url).content` for each download, on a
  `ThreadPoolExecutor` of the size of the event loop's default executor;
- `URLImage`: `URLImage(url).download()` for each download, gathered on an
  event loop (its default executor does the transfers), then `delete()`.

URLImage writes each image into a temporary file where `tempfile` puts it
(`TMPDIR`) and removes it; `requests` keeps the body in memory.

Figures, medians of the rounds: throughput (downloads per second, from the
first download's start to the last one's end) and CPU time per download, of
this process (all its threads) and of this process and the peer together.
Ratios are URLImage's over requests': a throughput ratio above 1.0 and a CPU
ratio below 1.0 mean URLImage did better.

    python bench/url_image.py [--downloads N] [--rounds R] [--size BYTES] [--peer asyncio|threads]
"""

import argparse
import asyncio
import concurrent.futures
import os
import statistics
import subprocess
import sys
import threading
import time

# ---------------------------------------------------------------- the peer process


def serve(size, kind):
    body = os.urandom(size)
    head = b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: %d\r\n\r\n" % size
    if kind == "threads":
        serve_with_threads(head, body)
        return

    async def answer(reader, writer):
        try:
            while True:
                request = await reader.readuntil(b"\r\n\r\n")
                if not request:
                    break
                writer.write(head)
                writer.write(body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(answer, "127.0.0.1", 0, backlog=1024)
        print("port %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        server.close()

    asyncio.run(main())


def serve_with_threads(head, body):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.wfile.write(head + body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.request_queue_size = 1024
    print("port %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


def cpu_of(pid):
    """User and system CPU seconds of process ``pid`` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- the clients


def executor_size():
    # What ThreadPoolExecutor() takes when no size is given, as the loop's
    # default executor is made.
    return min(32, (os.cpu_count() or 1) + 4)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--downloads", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--size", type=int, default=64 * 1024)
    parser.add_argument("--peer", choices=["asyncio", "threads"], default="asyncio")
    args = parser.parse_args()

    import requests

    from vantu.computer_vision.object_detection.utils import URLImage

    os.environ["VANTU_ALLOW_PRIVATE_IMAGE_URLS"] = "1"  # the peer is on this machine
    peer = subprocess.Popen(
        [sys.executable, __file__, "--serve", str(args.size), args.peer],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    loop = asyncio.new_event_loop()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=executor_size())
    loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=executor_size()))
    try:
        url = "http://127.0.0.1:%d/image.png" % int(peer.stdout.readline().split()[1])

        def plain():
            def one(_):
                data = requests.get(url).content
                assert len(data) == args.size

            list(pool.map(one, range(args.downloads)))

        async def images(check=False):
            fetched = [URLImage(url) for _ in range(args.downloads)]
            await asyncio.gather(*(image.download() for image in fetched))
            for image in fetched:
                assert not check or os.path.getsize(image.path) == args.size
                image.delete()

        clients = {"requests": plain, "URLImage": lambda: loop.run_until_complete(images())}
        loop.run_until_complete(images(check=True))  # warm-up, and the files are whole

        def measured(run):
            began, cpu, peer_cpu = time.perf_counter(), time.process_time(), cpu_of(peer.pid)
            run()
            elapsed = time.perf_counter() - began
            own = time.process_time() - cpu
            return args.downloads / elapsed, own / args.downloads, (own + cpu_of(peer.pid) - peer_cpu) / args.downloads

        plain()
        figures = {label: [] for label in clients}
        for _ in range(args.rounds):
            for label, run in clients.items():
                figures[label].append(measured(run))
    finally:
        peer.stdin.close()
        peer.wait(10)
        pool.shutdown()
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()

    medians = {label: [statistics.median(f[i] for f in rounds) for i in range(3)] for label, rounds in figures.items()}
    base = medians["requests"]
    print(
        "%d downloads of %d bytes at once, %d workers, %d rounds, %s peer"
        % (args.downloads, args.size, executor_size(), args.rounds, args.peer)
    )
    print(
        "%-10s %12s %7s %16s %7s %18s %7s"
        % ("", "downloads/s", "ratio", "CPU/download ms", "ratio", "with peer ms", "ratio")
    )
    for label, (rate, cpu, total) in medians.items():
        print(
            "%-10s %12.0f %7.2f %16.3f %7.2f %18.3f %7.2f"
            % (label, rate, rate / base[0], cpu * 1e3, cpu / base[1], total * 1e3, total / base[2])
        )


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(int(sys.argv[2]), sys.argv[3])
    else:
        main()
