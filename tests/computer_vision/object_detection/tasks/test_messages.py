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


def publish(client, content_type, encoding, body, task):
    """Publishes `body` as a task message for `task`; returns its id."""
    task_id = str(uuid.uuid4())
    with client.connection_for_write() as connection:
        Producer(connection).publish(
            body,
            exchange="",
            routing_key="celery",
            content_type=content_type,
            content_encoding=encoding,
            headers={"task": PREFIX + task, "id": task_id, "lang": "py"},
        )
    return task_id


def publish_json(client, body, task):
    return publish(client, "application/json", "utf-8", json.dumps(body).encode(), task)


def assert_refused(worker, client, task_ids):
    import redis

    assert worker.process.poll() is None
    store = redis.Redis.from_url(client.conf.broker_url)
    # Dropped, not put back for the next worker, and never run.
    assert store.llen("celery") == 0
    assert [store.exists("celery-task-meta-" + i) for i in task_ids] == [0] * len(task_ids)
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
