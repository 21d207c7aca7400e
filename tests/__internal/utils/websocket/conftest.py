from peers.harness import console, loop, ws_peer  # noqa: F401
