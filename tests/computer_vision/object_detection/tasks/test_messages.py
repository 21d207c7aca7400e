"""Messages on the worker's queue that are not JSON task messages, published
raw to a real worker: each is refused, and the worker answers the next task."""

import uuid

import pytest
from kombu import Producer

PREFIX = "vantu.computer_vision.object_detection.tasks."

# (content type, content encoding, body): kombu lets raw bytes and text
# through whatever the accepted content says.
RAW = [
    ("application/data", "binary", b"\x80\x00raw bytes"),
    ("application/text", "utf-8", b"a line of text"),
    ("", "binary", b"no content type"),
]


def publish(client, content_type, encoding, body, task):
    with client.connection_for_write() as connection:
        Producer(connection).publish(
            body,
            exchange="",
            routing_key="celery",
            content_type=content_type,
            content_encoding=encoding,
            headers={"task": PREFIX + task, "id": str(uuid.uuid4()), "lang": "py"},
        )


@pytest.mark.parametrize("content_type, encoding, body", RAW, ids=["data", "text", "none"])
def test_a_raw_message_is_refused_and_the_worker_lives_on(start_worker, client, content_type, encoding, body):
    import redis

    worker = start_worker(deploy=False)
    for task in ("alive", "set"):
        publish(client, content_type, encoding, body, task)
        assert worker.call("alive") == {"status": "alive"}
    assert worker.process.poll() is None
    # Dropped, not put back for the next worker.
    assert redis.Redis.from_url(client.conf.broker_url).llen("celery") == 0
