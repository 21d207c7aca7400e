"""The training loggers: the object-detection logger's buffer and its lock,
and the OCR logger, which posts through the session's poster while the
training holds the event loop."""

import asyncio
import threading

import nest_asyncio
import pytest

from vantu.computer_vision.object_detection.utils import ObjectDetectionLogger, OCRLogger


def test_appends_wait_for_the_lock_the_take_holds():
    logger = ObjectDetectionLogger("create", "tok", "p1", "k1", 7, upload_tfjs=True)
    assert (logger.token, logger.project_id, logger.key, logger.experiment_id, logger.upload_tfjs) == (
        "tok",
        "p1",
        "k1",
        7,
        True,
    )
    assert "tok" not in repr(logger)
    with logger.lock:
        appending = threading.Thread(target=logger.log_metrics, args=({"loss": 1},))
        appending.start()
        appending.join(0.1)
        assert appending.is_alive() and logger.buffer == []
    appending.join()
    assert logger.buffer == [{"loss": 1}]
    logger.close()
    assert logger.closed


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    nest_asyncio.apply(loop)
    yield loop
    loop.close()


def test_the_ocr_logger_posts_on_the_held_loop_every_interval_and_at_close(loop, monkeypatch):
    posted = []

    async def post_metrics_update(metrics):
        await asyncio.sleep(0)  # a post that yields to the loop
        posted.append(metrics)

    clock = [100.0]
    monkeypatch.setattr("time.monotonic", lambda: clock[0])
    logger = OCRLogger(loop.run_until_complete, post_metrics_update, "tok", "p1", "k1", 7, update_interval=10)

    async def training():
        # A training that holds the loop: no await while it reports.
        logger.log_metrics({"loss": 3, "summary": "epoch 0"})
        clock[0] += 5
        logger.log_metrics({"loss": 2})
        assert posted == []
        clock[0] += 5
        logger.log_metrics({"loss": 1})
        assert posted == [[{"loss": 3}, {"loss": 2}, {"loss": 1}]]
        logger.log_metrics({"loss": 0.5})
        logger.close()

    loop.run_until_complete(training())
    assert posted[1:] == [[{"loss": 0.5}]] and logger.closed and logger.buffer == []


def test_a_post_that_fails_is_logged_and_its_maps_dropped(loop, capsys):
    async def failing(metrics):
        raise ConnectionError("the platform is away")

    logger = OCRLogger(loop.run_until_complete, failing, "tok", "p1", "k1", 7, update_interval=0)

    async def training():
        logger.log_metrics({"loss": 1})

    loop.run_until_complete(training())
    assert logger.buffer == [] and "ERROR: the platform is away" in capsys.readouterr().out
