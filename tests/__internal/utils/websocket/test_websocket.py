"""The WebSocket transport against a real websockets server on loopback."""

import asyncio
import concurrent.futures
import json
import os

import pytest
import websockets
from peers.harness import run
from peers.proxy import FreezableProxy
from peers.waiting import closed_port
from peers.websocket import WebSocketPeer

from vantu.__internal.data.persistance import accounts
from vantu.__internal.data.user import authentication as stored_token
from vantu.__internal.utils import websocket

Client = websocket.AsyncWebsocketClient
OPEN, CLOSED = websockets.State.OPEN, websockets.State.CLOSED
CONNECTED = [("dated", "connecting machine..."), ("dated", "connected")]
RECONNECTED = [("dated", "disconnected")] + CONNECTED


class Inbox:
    """A message handler recording what it is handed; ``then`` runs after."""

    def __init__(self):
        self.messages = []
        self.then = None

    async def __call__(self, message):
        self.messages.append(message)
        if self.then is not None:
            await self.then(message)


@pytest.fixture
def make_client(loop):
    def make(uri, on_message=None, **options):
        options.setdefault("timeout", 5)
        options.setdefault("reconnection_interval", 0.01)
        client = Client(uri, on_message if on_message is not None else Inbox(), **options)
        loop.links.append(client)
        return client

    return make


def query_string(client):
    return client._AsyncWebsocketClient__get_query_string()


def connect(loop, client, peer):
    count = len(peer.connections)
    run(loop, client.connect())
    run(loop, peer.connected(count + 1))


def connected(loop, client, peer, console=None):
    connect(loop, client, peer)
    if console is not None:
        console.lines.clear()
    return loop.create_task(client.recieve())


# ---------------------------------------------------------------- module and construction


def test_module_binds_its_neighbours_in_order():
    assert websocket.__file__.endswith(".so")
    assert [n for n in vars(websocket) if not n.startswith("__")] == [
        "asyncio",
        "websockets",
        "json",
        "FuturesTimeoutError",
        "accounts_persistance",
        "user_auth",
        "log",
        "AsyncWebsocketClient",
    ]
    assert websocket.FuturesTimeoutError is concurrent.futures.TimeoutError
    assert websocket.accounts_persistance is accounts and websocket.user_auth is stored_token


def test_construction_sets_the_state_and_opens_nothing():
    a = Client("ws://h/p/", print)
    b = Client(uri="ws://h/q/", on_message=print, timeout=1, reconnection_interval=2)
    assert list(a.__dict__.items())[:8] == [
        ("uri", "ws://h/p/"),
        ("on_message", print),
        ("timeout", 300),
        ("reconnection_interval", 5),
        ("query_params", {}),
        ("connecting", False),
        ("connected_callbacks", []),
        ("ws", None),
    ]
    assert (b.timeout, b.reconnection_interval) == (1, 2)
    # One shared default map, which nothing changes in place.
    assert a.query_params is b.query_params


SAFE = "AZaz09-._~"


@pytest.mark.parametrize(
    "params, with_auth, token, expected",
    [
        (None, False, SAFE, ""),
        ({"a": "1"}, False, SAFE, "?a=1"),
        (None, True, SAFE, "?token=" + SAFE),
        ({"a": "1"}, True, SAFE, "?a=1&token=" + SAFE),
        ({"token": "old", "a": "1"}, True, SAFE, "?token=%s&a=1" % SAFE),
        ({"a b": "c/d"}, True, "t+k n&=?é", "?a%20b=c%2Fd&token=t%2Bk%20n%26%3D%3F%C3%A9"),
    ],
)
def test_query_string(store, params, with_auth, token, expected):
    accounts.save("ann", token)
    before = dict(params or {})
    client = Client("ws://h/p/", print, with_auth=with_auth, **({} if params is None else {"query_params": params}))
    assert query_string(client) == expected
    assert (params or {}) == before


def test_authentication_needs_a_stored_account(store, monkeypatch):
    reads = []
    monkeypatch.setattr(stored_token, "get_authorization_token", lambda: reads.append(1))
    with pytest.raises(AssertionError) as failure:
        Client("ws://h/", print, with_auth=True)
    assert failure.value.args == ("you are not logged in",)
    assert reads == []


def test_with_assertions_disabled_the_token_is_read_unchecked(fresh_python):
    out = fresh_python(
        """
        from vantu.__internal.utils import websocket
        client = websocket.AsyncWebsocketClient("ws://h/", print, with_auth=True)
        print(client._AsyncWebsocketClient__get_query_string())
        """,
        "-O",
    )
    assert out == "?token=None\n"


# ---------------------------------------------------------------- connecting


def test_connects_with_the_stored_token_in_the_query(store, loop, ws_peer, console, make_client):
    accounts.save("ann", "s3cret/+ é")
    client = make_client(ws_peer.url + "/machines/m1/", with_auth=True, query_params={"a": "1"})
    connect(loop, client, ws_peer)
    link = ws_peer.last
    assert link.path == "/machines/m1/" and link.query == {"a": "1", "token": "s3cret/+ é"}
    assert link.raw_query == "a=1&token=s3cret%2F%2B%20%C3%A9"
    assert console.lines == CONNECTED  # the address, token and all, is never logged
    assert client.connecting is False and client.ws.state is OPEN

    plain = make_client(ws_peer.url + "/p/")
    connect(loop, plain, ws_peer)
    assert ws_peer.last.raw_path == "/p/"


@pytest.mark.parametrize("failure", ["closed port", "handshake never completes"])
def test_connect_retries_until_a_handshake_succeeds(loop, ws_peer, console, make_client, failure):
    with FreezableProxy(ws_peer.port) as proxy:
        proxy.hold_new = True
        uri = "ws://127.0.0.1:%d/p/" % closed_port() if failure == "closed port" else proxy.url + "/p/"
        client = make_client(uri, timeout=0.1, reconnection_interval=0.2)
        calls = []

        async def callback():
            calls.append("called")

        async def scenario():
            await client.add_connected_callback(callback)
            connecting = asyncio.ensure_future(client.connect())
            await ws_peer.until(lambda: console.count("machine connection error.") == 2)
            assert client.connecting is False and calls == []  # pausing
            client.uri = ws_peer.url + "/p/"
            await connecting

        run(loop, scenario())
    assert calls == ["called"]
    attempt = [("dated", "connecting machine..."), ("dated_error", "machine connection error.")]
    assert console.lines == attempt * 2 + CONNECTED


def test_connected_callbacks_are_awaited_in_order_after_every_connection(loop, ws_peer, make_client):
    client = make_client(ws_peer.url)
    seen = []

    def named(name):
        async def callback():
            seen.append(name)

        return callback

    a, b = named("A"), named("B")
    for callback in (a, b, a):
        run(loop, client.add_connected_callback(callback))
    connect(loop, client, ws_peer)
    first = client.ws
    connect(loop, client, ws_peer)
    run(loop, first.close())
    assert seen == ["A", "B", "A"] * 2 and len(ws_peer.connections) == 2

    async def adds():
        seen.append("adds")
        await client.add_connected_callback(named("late"))

    seen.clear()
    client.connected_callbacks = [adds]
    run(loop, client.connect())
    assert seen == ["adds", "late"]


async def raises():
    raise RuntimeError("callback failed")


@pytest.mark.parametrize("bad", [raises, "not callable", lambda: 1], ids=["raises", "not-callable", "not-awaitable"])
def test_a_failing_callback_ends_the_walk_and_connect_returns(loop, ws_peer, console, make_client, bad):
    client = make_client(ws_peer.url)
    seen = []

    async def first():
        seen.append(1)

    async def third():
        seen.append(3)

    client.connected_callbacks = [first, bad, third]
    connect(loop, client, ws_peer)
    assert seen == [1]
    assert console.lines == CONNECTED + [("dated_error", "machine connection error.")]
    assert client.ws.state is OPEN and client.connecting is False and len(ws_peer.connections) == 1


# ---------------------------------------------------------------- receiving


def test_a_silent_link_gets_a_ping_and_stays(loop, ws_peer, console, make_client):
    inbox = Inbox()
    client = make_client(ws_peer.url, inbox, timeout=0.1)
    connected(loop, client, ws_peer, console)

    async def scenario():
        await ws_peer.until(lambda: ws_peer.last.pings >= 2)
        ws_peer.last.send_json({"still": "here"})
        await ws_peer.until(lambda: inbox.messages)

    run(loop, scenario())
    assert inbox.messages == [{"still": "here"}]
    assert len(ws_peer.connections) == 1 and console.lines == []


def test_a_changed_timeout_applies_from_the_next_wait_on(loop, ws_peer, console, make_client):
    inbox = Inbox()
    client = make_client(ws_peer.url, inbox, timeout=30)
    connected(loop, client, ws_peer, console)

    async def scenario():
        await asyncio.sleep(0.05)  # waiting, with 30 seconds to go
        client.timeout = 0.1
        await asyncio.sleep(0.3)
        assert ws_peer.last.pings == 0
        ws_peer.last.send('"one"')
        await ws_peer.until(lambda: ws_peer.last.pings >= 1)
        client.timeout = 30
        ws_peer.last.send('"two"')
        await ws_peer.until(lambda: "two" in inbox.messages)
        pings = ws_peer.last.pings
        await asyncio.sleep(0.3)
        assert ws_peer.last.pings == pings

    run(loop, scenario())
    assert inbox.messages == ["one", "two"]
    assert len(ws_peer.connections) == 1 and console.lines == []


def test_a_peer_that_stops_answering_pings_is_given_up(loop, ws_peer, console, make_client):
    inbox = Inbox()
    with FreezableProxy(ws_peer.port) as proxy:
        client = make_client(proxy.url + "/p/", inbox, timeout=0.1)
        connected(loop, client, ws_peer, console)

        async def scenario():
            proxy.freeze()
            await ws_peer.until(lambda: console.count("disconnected") == 1)
            # Its closing handshake cannot pass the frozen link either: the
            # network gives up on it.
            proxy.drop()
            await ws_peer.until(lambda: len(ws_peer.connections) == 2)
            ws_peer.last.send_json("again")
            await ws_peer.until(lambda: inbox.messages)

        run(loop, scenario())
    assert inbox.messages == ["again"]
    assert console.lines == RECONNECTED


def test_the_peer_closing_the_link_makes_the_client_reconnect(store, loop, ws_peer, console, make_client):
    accounts.save("ann", "tok")
    inbox = Inbox()
    client = make_client(ws_peer.url + "/machines/m/", inbox, with_auth=True, query_params={"a": "1"})
    seen = []

    async def callback():
        seen.append("called")

    run(loop, client.add_connected_callback(callback))
    connected(loop, client, ws_peer, console)
    closes = []

    async def close():
        closes.append(1)

    client.ws.close = close  # a link that is closed already is not closed again

    async def scenario():
        ws_peer.last.close()
        await ws_peer.until(lambda: len(ws_peer.connections) == 2)
        ws_peer.last.send_json("on the new link")
        await ws_peer.until(lambda: inbox.messages)

    run(loop, scenario())
    assert inbox.messages == ["on the new link"] and closes == [] and seen == ["called"] * 2
    assert console.lines == RECONNECTED
    assert [c.raw_path for c in ws_peer.connections] == ["/machines/m/?a=1&token=tok"] * 2


def test_every_json_value_reaches_the_handler(loop, ws_peer, console, make_client):
    inbox = Inbox()
    client = make_client(ws_peer.url, inbox)
    connected(loop, client, ws_peer, console)
    frames = ['[1, "two"]', "3.5", '"text"', '{"k": 1, "k": 2}', "null", '{"é": 1}'.encode("utf-16")]

    async def scenario():
        for frame in frames:
            ws_peer.last.send(frame)
        await ws_peer.until(lambda: len(inbox.messages) == len(frames))

    run(loop, scenario())
    assert inbox.messages == [[1, "two"], 3.5, "text", {"k": 2}, None, {"é": 1}]
    assert len(ws_peer.connections) == 1 and console.lines == []


@pytest.mark.parametrize(
    "failure, logged",
    [
        ("not json", "Expecting value: line 1 column 1 (char 0)"),
        (ValueError("bad handler"), "bad handler"),
        (OSError("disk"), None),
        (asyncio.TimeoutError(), None),
        (concurrent.futures.TimeoutError(), None),
        (websockets.ConnectionClosed(None, None), None),
    ],
    ids=["not-json", "handler-error", "io-error", "asyncio-timeout", "futures-timeout", "connection-closed"],
)
def test_errors_of_a_frame(loop, ws_peer, console, make_client, failure, logged):
    """Link-check kinds cost one ping; any other error reopens the link and
    is logged first."""
    inbox = Inbox()

    async def fail(message):
        if message == "fail":
            raise failure

    inbox.then = fail
    client = make_client(ws_peer.url, inbox)
    connected(loop, client, ws_peer, console)

    async def scenario():
        ws_peer.last.send("not json" if failure == "not json" else '"fail"')
        if logged:
            await ws_peer.until(lambda: len(ws_peer.connections) == 2)
        else:
            await ws_peer.until(lambda: ws_peer.last.pings == 1)
        ws_peer.last.send('"next"')
        await ws_peer.until(lambda: "next" in inbox.messages)

    run(loop, scenario())
    assert inbox.messages == ([] if failure == "not json" else ["fail"]) + ["next"]
    assert console.lines == ([("dated_error", logged)] + RECONNECTED if logged else [])
    assert len(ws_peer.connections) == (2 if logged else 1)


def test_a_slow_handler_is_not_a_silent_link(loop, ws_peer, console, make_client):
    inbox = Inbox()
    release = asyncio.Event()

    async def slow(message):
        if message == "slow":
            await asyncio.sleep(0.3)
            await release.wait()

    inbox.then = slow
    client = make_client(ws_peer.url, inbox, timeout=0.1)
    connected(loop, client, ws_peer, console)

    async def scenario():
        ws_peer.last.send('"slow"')
        await ws_peer.until(lambda: inbox.messages)
        ws_peer.last.send('"next"')  # waits in the client's buffer
        await asyncio.sleep(0.05)
        release.set()
        await ws_peer.until(lambda: "next" in inbox.messages)

    run(loop, scenario())
    assert ws_peer.last.pings == 0 and len(ws_peer.connections) == 1 and console.lines == []


def test_no_reconnection_while_a_connection_attempt_is_in_flight(loop, ws_peer, console, make_client):
    inbox = Inbox()
    client = make_client(ws_peer.url, inbox)
    connected(loop, client, ws_peer, console)
    client.connecting = True

    async def scenario():
        ws_peer.last.send("not json")
        ws_peer.last.send('"next"')
        await ws_peer.until(lambda: inbox.messages)

    run(loop, scenario())
    assert inbox.messages == ["next"] and len(ws_peer.connections) == 1
    assert console.lines == [("dated_error", "Expecting value: line 1 column 1 (char 0)")]


def test_a_failing_close_is_logged_and_the_reconnection_goes_on(loop, ws_peer, console, make_client):
    client = make_client(ws_peer.url)
    connected(loop, client, ws_peer, console)

    async def close():
        raise RuntimeError("cannot close")

    client.ws.close = close

    async def scenario():
        ws_peer.last.send("not json")
        await ws_peer.until(lambda: console.count("connected") == 1)

    run(loop, scenario())
    assert (
        console.lines[1:]
        == [("dated", "disconnected"), ("dated_error", "error when closing websocket: cannot close")] + CONNECTED
    )


@pytest.mark.parametrize("how", ["cancel-waiting", "cancel-in-handler", KeyboardInterrupt, SystemExit])
def test_cancellation_and_interrupts_end_the_receive_loop(loop, ws_peer, console, make_client, how):
    inbox = Inbox()
    entered = asyncio.Event()

    async def handler(message):
        entered.set()
        if isinstance(how, type):
            raise how()
        await asyncio.sleep(10)

    inbox.then = handler
    client = make_client(ws_peer.url, inbox)
    receiving = connected(loop, client, ws_peer, console)

    async def scenario():
        if how != "cancel-waiting":
            ws_peer.last.send('"go"')
            await entered.wait()
        else:
            await asyncio.sleep(0.05)
        receiving.cancel()
        await asyncio.wait([receiving])

    if isinstance(how, type):
        ws_peer.last.send('"go"')
        with pytest.raises(how):
            loop.run_until_complete(receiving)
        assert isinstance(receiving.exception(), how)
    else:
        run(loop, scenario())
        assert receiving.cancelled()
    assert console.lines == [] and len(ws_peer.connections) == 1


def test_recieve_without_a_connection_ends_at_the_closed_test(loop, console, make_client):
    client = make_client("ws://127.0.0.1:1/")
    with pytest.raises(AttributeError, match="state"):
        run(loop, client.recieve())
    assert console.lines == [("dated_error", "'NoneType' object has no attribute 'recv'"), ("dated", "disconnected")]


# ---------------------------------------------------------------- sending


def test_send_json_writes_pythons_default_json(loop, ws_peer, make_client):
    client = make_client(ws_peer.url)
    run(loop, client.connect())
    run(loop, client.send_json({"z": 1, "a": ["é", "😀", None, True, 1.5, float("inf")], "n": {"k": "v"}}))
    run(loop, client.send_json(content=[1]))
    with pytest.raises(TypeError, match="not JSON serializable"):
        run(loop, client.send_json({"x": object()}))
    run(loop, client.send_json("after"))
    run(loop, ws_peer.until(lambda: len(ws_peer.frames()) == 3))
    assert ws_peer.frames() == [
        '{"z": 1, "a": ["\\u00e9", "\\ud83d\\ude00", null, true, 1.5, Infinity], "n": {"k": "v"}}',
        "[1]",
        '"after"',
    ]


def test_a_send_before_the_first_connection_leaves_once_connected(loop, ws_peer, make_client):
    client = make_client(ws_peer.url)

    async def scenario():
        sending = asyncio.ensure_future(client.send_json({"early": True}))
        await asyncio.sleep(0.05)
        assert not sending.done()
        await client.connect()
        await sending

    run(loop, scenario())
    run(loop, ws_peer.until(lambda: ws_peer.frames()))
    assert ws_peer.frames() == ['{"early": true}']


def test_a_reply_from_the_handler_completes_after_the_link_broke(loop, ws_peer, console, make_client):
    inbox = Inbox()
    client = make_client(ws_peer.url, inbox)

    async def reply(message):
        if message == "question":
            await ws_peer.until(lambda: client.ws.state is CLOSED)  # the link broke meanwhile
            await client.send_json({"reply-to": message})

    inbox.then = reply
    connected(loop, client, ws_peer, console)

    async def scenario():
        ws_peer.last.send('"question"')
        ws_peer.last.close()
        await ws_peer.until(lambda: len(ws_peer.connections) == 2 and ws_peer.last.frames)
        ws_peer.last.send('"next"')
        await ws_peer.until(lambda: "next" in inbox.messages)

    run(loop, scenario())
    assert [c.frames for c in ws_peer.connections] == [[], ['{"reply-to": "question"}']]
    assert console.lines == RECONNECTED


def test_frames_received_before_the_peer_closed_are_all_handled_in_order(loop, ws_peer, console, make_client):
    # Every reply is sent from inside the handler: the first one finds the
    # link closed and reopens it, while two frames still wait on the old one.
    inbox = Inbox()
    client = make_client(ws_peer.url, inbox)

    async def reply(message):
        await client.send_json({"reply-to": message})

    inbox.then = reply
    connected(loop, client, ws_peer, console)

    async def scenario():
        first, count = ws_peer.last, len(ws_peer.connections)
        for text in ('"a"', '"b"', '"c"'):
            first.send(text)
        first.close()
        await ws_peer.until(lambda: len(ws_peer.connections) == count + 1)
        ws_peer.last.send('"d"')
        await ws_peer.until(lambda: "d" in inbox.messages)

    for _ in range(3):
        inbox.messages.clear()
        run(loop, scenario())
        assert inbox.messages == ["a", "b", "c", "d"]


@pytest.mark.parametrize("first, logged", [('"fail"', "bad handler"), ("not json", "Expecting value")])
def test_frames_received_before_an_error_reopened_the_link_are_all_handled_in_order(
    loop, ws_peer, console, make_client, first, logged
):
    inbox = Inbox()

    async def fail(message):
        if message == "fail":
            raise ValueError("bad handler")

    inbox.then = fail
    client = make_client(ws_peer.url, inbox)
    connected(loop, client, ws_peer, console)

    async def scenario():
        ws_peer.last.send_all(first, '"b"', '"c"')
        await ws_peer.until(lambda: len(ws_peer.connections) == 2)
        ws_peer.last.send('"d"')
        await ws_peer.until(lambda: "d" in inbox.messages)

    run(loop, scenario())
    assert inbox.messages == (["fail"] if first == '"fail"' else []) + ["b", "c", "d"]
    assert console.lines[0][0] == "dated_error" and console.lines[0][1].startswith(logged)
    assert console.lines[1:] == RECONNECTED


def test_cancelling_the_receive_loop_leaves_the_reconnection_to_the_waiting_sends(loop, ws_peer, console, make_client):
    with FreezableProxy(ws_peer.port) as proxy:
        client = make_client(proxy.url, timeout=0.3)
        receiving = connected(loop, client, ws_peer, console)

        async def scenario():
            proxy.hold_new = True
            ws_peer.last.close()
            await ws_peer.until(lambda: client.connecting)  # reconnecting, in the handshake
            sending = asyncio.ensure_future(client.send_json("waited"))
            receiving.cancel()
            await asyncio.wait([receiving])
            proxy.hold_new = False
            await sending

        run(loop, scenario())
        run(loop, ws_peer.until(lambda: ws_peer.frames()))
    assert receiving.cancelled()
    # Sent once, on a later connection (a loaded machine may need more than
    # one try to get through the short time-out).
    first, *later = [c.frames for c in ws_peer.connections]
    assert first == [] and later and sum(later, []) == ['"waited"']


def test_a_cancelled_send_is_not_retried(loop, make_client):
    # No compression, so that a large frame really fills the frozen link.
    with WebSocketPeer(compression=None) as peer, FreezableProxy(peer.port) as proxy:
        client = make_client(proxy.url)
        run(loop, client.connect())
        proxy.freeze()

        async def scenario():
            sending = asyncio.ensure_future(client.send_json(os.urandom(4 << 20).hex()))
            await asyncio.sleep(0.2)
            assert not sending.done()  # stuck in the library's send
            sending.cancel()
            await asyncio.wait([sending], timeout=5)
            return sending.cancelled()

        assert run(loop, scenario())


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-16-le", "utf-32"])
def test_decode_json_reads_text_and_bytes(loop, encoding):
    client = Client("ws://h/", print)
    text = '{"é": [1, 2.5, null, NaN]}'
    for data in (text, text.encode(encoding)):
        value = run(loop, client.decode_json(text_data=data))
        assert list(value) == ["é"] and value["é"][:3] == [1, 2.5, None] and value["é"][3] != value["é"][3]
    with pytest.raises(ValueError):
        run(loop, client.decode_json("{"))
    assert run(loop, client.encode_json(content={"b": 1, "a": "ü"})) == '{"b": 1, "a": "\\u00fc"}'


class Mapping(dict):
    pass


ENCODED = [
    {"z": 1, "a": ["é", "😀", None, True, 1.5, float("inf"), float("nan"), -0.0, 10**30], "n": {"k": "v"}},
    'top-level \u2028 é \x00 "quoted" \\',
    3,
    2.5,
    None,
    [],
    {},
    {1: "int", False: "bool", None: "none", 1.5: "float"},
    Mapping(a=[1]),
    ("tu", "ple"),
    [[[{}]]],
]


def circular():
    a = []
    a.append(a)
    return a


def assert_fails_alike(ours, theirs, value):
    """``ours(value)`` raises what ``theirs(value)`` raises: the same type and text."""
    with pytest.raises(Exception) as our_error:
        ours(value)
    with pytest.raises(Exception) as their_error:
        theirs(value)
    assert (type(our_error.value), str(our_error.value)) == (type(their_error.value), str(their_error.value))


def test_encode_json_writes_exactly_what_json_dumps_writes(loop):
    client = Client("ws://h/", print)
    for bad in ({"x": object()}, circular(), {(1, 2): "tuple key"}):
        assert_fails_alike(lambda value: run(loop, client.encode_json(value)), json.dumps, bad)
    # Failed encodings leave nothing behind for the next ones.
    assert [run(loop, client.encode_json(value)) for value in ENCODED] == [json.dumps(value) for value in ENCODED]


DECODED = [
    '{"k": 1, "k": 2}',
    ' \t\n [1, 2.5e3, -0, "\\ud83d\\ude00", NaN, -Infinity] \r\n',
    '"x"',
    "12345678901234567890",
    "null",
    '{"a": {"b": [true, false]}}',
]
NOT_JSON = ["", " ", "{", "[1,]", '{"a": 1} x', "1 2", "\ufeff1", "NaN!", '"\\x"', b"\xff"]


def test_decode_json_reads_exactly_what_json_loads_reads(loop):
    client = Client("ws://h/", print)
    for text in DECODED + [t.encode() for t in DECODED]:
        assert repr(run(loop, client.decode_json(text))) == repr(json.loads(text))
    for text in NOT_JSON:
        assert_fails_alike(lambda value: run(loop, client.decode_json(value)), json.loads, text)


@pytest.mark.parametrize("replaced", ["neighbour", "its functions"])
def test_a_replaced_json_is_used(loop, monkeypatch, replaced):
    class Coder:
        dumps = staticmethod(lambda content: "dumped %r" % (content,))
        loads = staticmethod(lambda text: ("loaded", text))

    if replaced == "neighbour":
        monkeypatch.setattr(websocket, "json", Coder)
    else:
        monkeypatch.setattr(json, "dumps", Coder.dumps)
        monkeypatch.setattr(json, "loads", Coder.loads)
    client = Client("ws://h/", print)
    assert run(loop, client.encode_json({"a": 1})) == "dumped {'a': 1}"
    assert run(loop, client.decode_json("[1]")) == ("loaded", "[1]")


@pytest.mark.parametrize("where", ["instance", "class"])
def test_replaced_coding_methods_are_used_for_every_frame(loop, ws_peer, console, make_client, monkeypatch, where):
    async def decode(text_data):
        return {"decoded": text_data}

    async def encode(content):
        return "encoded " + json.dumps(content)

    inbox = Inbox()
    client = make_client(ws_peer.url, inbox)
    if where == "instance":
        client.decode_json, client.encode_json = decode, encode
    else:
        monkeypatch.setattr(Client, "decode_json", lambda self, text_data: decode(text_data))
        monkeypatch.setattr(Client, "encode_json", lambda self, content: encode(content))
    connected(loop, client, ws_peer, console)

    async def scenario():
        ws_peer.last.send("[1]")
        await ws_peer.until(lambda: inbox.messages)
        await client.send_json({"b": 2})
        await ws_peer.until(lambda: ws_peer.last.frames)

    run(loop, scenario())
    assert inbox.messages == [{"decoded": "[1]"}]
    assert ws_peer.last.frames == ['encoded {"b": 2}']
