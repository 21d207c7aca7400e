"""Messages on the worker's queue that are not well-formed task messages,
published raw to a real worker: each is refused, and the worker answers the
next task. Well-formed ones published the same way still run."""

import json
import uuid

import pytest
from kombu import Producer

PREFIX = "vantu.computer_vision.object_detection.tasks."
EMBED = {"callbacks": None, "errbacks": None, "chain": None, "chord": None}

# (content type, content encoding, body): kombu lets raw bytes and text
# through whatever the accepted content says.
RAW = [
    ("application/data", "binary", b"\x80\x00raw bytes"),
    ("application/text", "utf-8", b"a line of text"),
    ("", "binary", b"no content type"),
]

# JSON bodies of a task message that are not (args, kwargs, embed).
MALFORMED = {
    "int": 5,
    "null": None,
    "true": True,
    "text": "not a task",
    "mapping": {"a": 1, "b": 2, "c": 3},
    "empty": [],
    "two": [[], {}],
    "four": [[], {}, EMBED, {}],
    "args int": [5, {}, EMBED],
    "args text": ["ab", {}, EMBED],
    "args mapping": [{"a": 1}, {}, EMBED],
    "kwargs list": [[], [], EMBED],
    "kwargs text": [[], "ab", EMBED],
    "embed int": [[], {}, 5],
    "embed list": [[], {}, []],
}

# (task, JSON body, answer): task messages as Celery's senders write them,
# one whose embed is empty or null, and the hybrid form of older senders.
WELL_FORMED = {
    "alive": ("alive", [[], {}, EMBED], {"status": "alive"}),
    "empty embed": ("alive", [[], {}, {}], {"status": "alive"}),
    "null embed": ("alive", [[], {}, None], {"status": "alive"}),
    "hybrid": ("alive", {"args": [], "kwargs": {}}, {"status": "alive"}),
    "args": ("set_version_task", [["v1"], {}, EMBED], {"status": "ok"}),
    "kwargs": ("set_version_task", [[], {"version": "v1"}, EMBED], {"status": "ok"}),
}


# Header values of another type than Celery reads there, each in a message
# that is well-formed otherwise. Most of them ended the worker inside
# Celery's request handling; an id that is no text stored the result where
# no sender looks.
BAD_HEADERS = {
    "timelimit int": {"timelimit": 5},
    "timelimit one": {"timelimit": [1]},
    "timelimit three": {"timelimit": [1, 2, 3]},
    "timelimit texts": {"timelimit": ["a", "b"]},
    "eta list": {"eta": []},
    "eta zero": {"eta": 0},
    "eta empty": {"eta": ""},
    "expires list": {"expires": []},
    "stamped_headers int": {"stamped_headers": 5},
    "stamped_headers nested": {"stamped_headers": [[1]]},
    "stamps list": {"stamped_headers": ["s"], "stamps": [1]},
    "id list": {"id": [1]},
    "id int": {"id": 5},
    "id missing": {"id": None},
    "shadow list": {"shadow": [1]},
    "retries text": {"retries": "1"},
    # Celery looks the task up by this name before any strategy sees the message.
    "task list": {"task": [1]},
    "task mapping": {"task": {"a": 1}},
    # Celery stores a failure under the id of a message of an unknown task.
    "unknown task, id list": {"task": PREFIX + "nope", "id": [1]},
    "unknown task, id missing": {"task": PREFIX + "nope", "id": None},
}

# The same faults where Celery takes the headers from the body: (whether the
# message has headers of its own, body). The hybrid form of older senders
# names its task in the headers; a message of protocol 1 has none, its body
# names the task and the id.
BAD_BODY_HEADERS = {
    "hybrid timelimit": (True, {"args": [], "kwargs": {}, "timelimit": 5}),
    "hybrid eta": (True, {"args": [], "kwargs": {}, "eta": []}),
    "protocol 1 timelimit": (False, {"task": PREFIX + "alive", "id": "p1", "args": [], "kwargs": {}, "timelimit": [1]}),
    "protocol 1 no id": (False, {"task": PREFIX + "alive", "args": [], "kwargs": {}}),
}


def headed(task, task_id, extra):
    """Headers of a task message, with `extra` over them (None: left out)."""
    headers = {"task": PREFIX + task, "id": task_id, "lang": "py", **extra}
    return {k: v for k, v in headers.items() if v is not None}


def publish(client, content_type, encoding, body, task, headers=None):
    """Publishes `body` as a task message for `task`; returns its id."""
    task_id = str(uuid.uuid4())
    with client.connection_for_write() as connection:
        Producer(connection).publish(
            body,
            exchange="",
            routing_key="celery",
            content_type=content_type,
            content_encoding=encoding,
            headers=headed(task, task_id, {}) if headers is None else headers,
        )
    return task_id


def publish_json(client, body, task, headers=None):
    return publish(client, "application/json", "utf-8", json.dumps(body).encode(), task, headers)


def assert_refused(worker, client, task_ids):
    """The messages of `task_ids` (an id that is no text is not looked up)
    were refused."""
    import redis

    assert worker.process.poll() is None
    store = redis.Redis.from_url(client.conf.broker_url)
    # Dropped, not put back for the next worker, and never run.
    assert store.llen("celery") == 0
    known = [i for i in task_ids if isinstance(i, str)]
    assert [store.exists("celery-task-meta-" + i) for i in known] == [0] * len(known)
    assert worker.log().count("Received invalid task message") == len(task_ids)


@pytest.mark.parametrize("content_type, encoding, body", RAW, ids=["data", "text", "none"])
def test_a_raw_message_is_refused_and_the_worker_lives_on(start_worker, client, content_type, encoding, body):
    worker = start_worker(deploy=False)
    sent = []
    for task in ("alive", "set"):
        sent.append(publish(client, content_type, encoding, body, task))
        assert worker.call("alive") == {"status": "alive"}
    assert_refused(worker, client, sent)


@pytest.mark.parametrize("body", MALFORMED.values(), ids=MALFORMED.keys())
def test_a_malformed_task_body_is_refused_and_the_worker_lives_on(start_worker, client, body):
    worker = start_worker(deploy=False)
    sent = []
    for task in ("alive", "set"):
        sent.append(publish_json(client, body, task))
        assert worker.call("alive") == {"status": "alive"}
    assert_refused(worker, client, sent)


@pytest.mark.parametrize("task, body, answer", WELL_FORMED.values(), ids=WELL_FORMED.keys())
def test_a_well_formed_task_message_published_raw_runs(start_worker, client, task, body, answer):
    worker = start_worker()
    task_id = publish_json(client, body, task)
    assert client.AsyncResult(task_id).get(timeout=20) == answer
    assert worker.journal("set_version") == ([["set_version", "v1"]] if task == "set_version_task" else [])
    assert "Received invalid task message" not in worker.log()


@pytest.mark.parametrize("extra", BAD_HEADERS.values(), ids=BAD_HEADERS.keys())
def test_a_task_message_with_a_bad_header_is_refused_and_the_worker_lives_on(start_worker, client, extra):
    worker = start_worker()
    sent = []
    for task in ("alive", "set_version_task"):
        headers = headed(task, str(uuid.uuid4()), extra)
        publish_json(client, [["v1"] if task == "set_version_task" else [], {}, EMBED], task, headers)
        sent.append(headers.get("id"))
        assert worker.call("alive") == {"status": "alive"}
    assert_refused(worker, client, sent)
    assert worker.journal("set_version") == []


@pytest.mark.parametrize("own_headers, body", BAD_BODY_HEADERS.values(), ids=BAD_BODY_HEADERS.keys())
def test_a_bad_header_in_a_body_that_celery_reads_headers_from_is_refused(start_worker, client, own_headers, body):
    worker = start_worker(deploy=False)
    headers = headed("alive", str(uuid.uuid4()), {}) if own_headers else {"lang": "py"}
    publish_json(client, body, "alive", headers)
    assert worker.call("alive") == {"status": "alive"}
    assert_refused(worker, client, [headers.get("id", body.get("id"))])


def test_every_header_celery_itself_writes_is_taken(worker, client):
    """Time limits, an ETA, an expiry, a shadow name and stamps, as Celery's
    own sender writes them, and a message of protocol 1."""
    import datetime

    now = datetime.datetime.now(datetime.timezone.utc)
    result = client.send_task(
        PREFIX + "set_version_task",
        args=["v1"],
        eta=now,
        expires=now + datetime.timedelta(minutes=5),
        time_limit=30,
        soft_time_limit=20,
        shadow="a shadow name",
        stamped_headers=["tag"],
        tag="a stamp",
        retries=2,
        ignore_result=False,
    )
    assert result.get(timeout=20) == {"status": "ok"}
    task_id = str(uuid.uuid4())
    body = {"task": PREFIX + "set_version_task", "id": task_id, "args": ["v2"], "kwargs": {}, "timelimit": [30, None]}
    publish_json(client, body, "set_version_task", {"lang": "py"})
    assert client.AsyncResult(task_id).get(timeout=20) == {"status": "ok"}
    assert worker.journal("set_version") == [["set_version", "v1"], ["set_version", "v2"]]
    assert "Received invalid task message" not in worker.log()
