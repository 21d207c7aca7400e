"""A real HTTP server on loopback that records every request.

Answers come from ``routes``: ``{("POST", "/path/"): (status, body)}`` (a third
item, a dict, adds headers), or a
callable ``(request) -> (status, body)`` under the key ``"*"``. A body is sent
as JSON, a text as plain text, bytes as they are, a ``Chunks`` piece by piece,
None as nothing. Unknown paths get 404 with ``{"detail": "not found"}``. With
``certificate=(cert, key)`` it speaks HTTPS.
"""

import json
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Request:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body) if self.body else None

    def __repr__(self):
        return "<Request %s %s>" % (self.method, self.path)


class Chunks:
    """A body sent piece by piece, each flushed at once: ``pieces`` is an
    iterable of bytes (a generator may wait between two), ``length`` the
    Content-Length announced."""

    def __init__(self, length, pieces):
        self.length = length
        self.pieces = pieces


class HTTPPeer:
    def __init__(self, certificate=None):
        self.routes = {}
        self.requests = []
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _serve(self):
                parts = urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                request = Request(self.command, parts.path, parse_qs(parts.query), dict(self.headers), body)
                peer.requests.append(request)
                answer = peer.routes.get((self.command, parts.path))
                if answer is None and "*" in peer.routes:
                    answer = peer.routes["*"](request)
                status, payload, *extra = answer if answer is not None else (404, {"detail": "not found"})
                headers = extra[0] if extra else {}
                if isinstance(payload, Chunks):
                    self.send_response(status)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(payload.length))
                    self.end_headers()
                    try:
                        for piece in payload.pieces:
                            self.wfile.write(piece)
                            self.wfile.flush()
                    except ConnectionError:
                        pass  # the client went away
                    return
                if isinstance(payload, bytes):
                    data, kind = payload, "application/octet-stream"
                elif isinstance(payload, str):
                    data, kind = payload.encode(), "text/plain"
                else:
                    data, kind = b"" if payload is None else json.dumps(payload).encode(), "application/json"
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except ConnectionError:
                    pass  # the client went away (a cancelled or stopped request)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        scheme = "http"
        if certificate is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
