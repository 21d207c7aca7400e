"""The dataset installer and translator against the recording HTTP peer: the
archives fetched a few at a time, the format folder they make, what is
reported, and a cancel."""

import asyncio
import os
import threading
import time

import pytest
from peers.http import Chunks
from peers.platform import Platform, Remote, path

from vantu.__internal.connectors import config
from vantu.__internal.controllers.dataset.setup import DatasetInstaller, DatasetTranslator
from vantu.__internal.data import layout
from vantu.__internal.utils import http
from vantu.exceptions import DatasetNotFound

FIELD, SUBFIELD = "computer-vision", "pose-estimation"
BASE = path("projects", "p 1", "datasets", "birds", "formats", "coco")


@pytest.fixture
def platform(http_peer, monkeypatch, tmp_path):
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(config, "API_BASE_URL", http_peer.url)
    return Platform(http_peer)


def args(**changes):
    values = {
        "algorithm_name": "det",
        "version": "v1",
        "project_id": "p 1",
        "dataset": "birds",
        "dataset_id": 3,
        "classes": None,
        "weights": [None],
        "field_path_name": FIELD,
        "subfield_path_name": SUBFIELD,
        "label_format": "coco",
    }
    values.update(changes)
    return values


def folder():
    return layout.dataset_format_folder(FIELD, SUBFIELD, "birds", "coco")


async def install(installer):
    await installer.install()
    assert installer.installing
    while installer.installing:
        await asyncio.sleep(0.01)


def test_archives_are_fetched_a_few_at_a_time_and_unpacked_into_the_format_folder(platform):
    archives = {"part-%d.zip" % i: {"labels/%d.txt" % i: b"%d" % i} for i in range(5)}
    platform.dataset("p 1", "birds", "coco", archives)
    # Each archive's answer lingers a little; count how many are under way at once.
    busy = {"now": 0, "most": 0}
    lock = threading.Lock()
    for name in archives:
        route = BASE + "files/" + name + "/"
        body = platform.answers["GET", route][1]

        def answer(body=body):
            def pieces():
                with lock:
                    busy["now"] += 1
                    busy["most"] = max(busy["most"], busy["now"])
                time.sleep(0.05)
                with lock:
                    busy["now"] -= 1
                yield body

            return 200, Chunks(len(body), pieces())

        platform.answers["GET", route] = answer
    os.makedirs(folder())
    with open(os.path.join(folder(), "stale.txt"), "w") as f:
        f.write("from an older installation")

    remote = Remote()
    asyncio.run(install(DatasetInstaller(args(), remote=remote, retry=True, parallel_files_count=2)))
    assert busy["most"] == 2
    assert sorted(os.listdir(os.path.join(folder(), "labels"))) == ["%d.txt" % i for i in range(5)]
    assert not os.path.exists(os.path.join(folder(), "stale.txt"))  # replaced whole
    assert remote.of("status") == ["INSTALLING_DATASET", "DATASET_INSTALLED"] and remote.of("error") == []
    assert sorted(p["file"] for p in remote.of("progress")) == sorted(archives)
    assert os.listdir(os.path.dirname(folder())) == ["coco"]


@pytest.mark.parametrize(
    "listing, text",
    [
        (["../up.zip"], "dataset file '../up.zip' is not a single path segment"),
        (["labels.tar"], "dataset files must be zip archives: ['labels.tar']"),
    ],
)
def test_file_names_from_the_platform_are_checked(platform, listing, text):
    platform.answers["GET", BASE] = (200, {"files": listing})
    remote = Remote()
    installer = DatasetInstaller(args(), remote=remote, parallel_files_count=1)
    asyncio.run(install(installer))
    assert remote.of("error") == [text] and not os.path.exists(folder())
    assert [r.path for r in platform.requests()] == [BASE]


def test_a_failed_download_is_reported_and_leaves_nothing(platform):
    platform.dataset("p 1", "birds", "coco", {"a.zip": {"a": b"1"}, "b.zip": {"b": b"2"}})
    del platform.answers["GET", BASE + "files/b.zip/"]
    remote = Remote()
    asyncio.run(install(DatasetInstaller(args(), remote=remote, parallel_files_count=1)))
    assert remote.of("error") == ["not found"] and remote.of("status") == ["INSTALLING_DATASET"]
    assert os.listdir(os.path.dirname(folder())) == []


@pytest.mark.parametrize("retry", [True, False])
def test_an_archive_cut_short_mid_body_is_fetched_again_when_retrying(platform, monkeypatch, retry):
    monkeypatch.setattr(http, "RETRY_PAUSE", 0.05)
    platform.dataset("p 1", "birds", "coco", {"a.zip": {"a.bin": os.urandom(200_000)}})
    route = BASE + "files/a.zip/"
    body = platform.answers["GET", route][1]
    asked = []

    def answer():
        # The first answer breaks off halfway: the platform's file side went away.
        asked.append(route)
        pieces = [body[: len(body) // 2]] if len(asked) == 1 else [body]
        return 200, Chunks(len(body), pieces)

    platform.answers["GET", route] = answer
    remote = Remote()
    installer = DatasetInstaller(args(), remote=remote, retry=retry)
    asyncio.run(install(installer))
    told = [p["downloaded"] for p in remote.of("progress")]
    assert told == sorted(set(told))  # never backwards, nothing told twice
    if retry:
        assert len(asked) == 2 and installer.error is None and remote.of("error") == []
        assert remote.of("status") == ["INSTALLING_DATASET", "DATASET_INSTALLED"]
        assert os.path.getsize(os.path.join(folder(), "a.bin")) == 200_000
    else:
        assert len(asked) == 1 and remote.of("error") == [str(installer.error)]
        assert "IncompleteRead" in str(installer.error) and os.listdir(os.path.dirname(folder())) == []


def test_a_cancel_stops_the_downloads_and_removes_them(platform):
    platform.dataset("p 1", "birds", "coco", {"a.zip": {"a.bin": os.urandom(200_000)}})
    held = platform.hold(BASE + "files/a.zip/")
    remote = Remote()
    installer = DatasetInstaller(args(), remote=remote, parallel_files_count=3)

    async def run():
        await installer.install()
        while not remote.of("progress"):
            await asyncio.sleep(0.01)
        await installer.cancel()

    try:
        asyncio.run(run())
    finally:
        held.release()
    assert not installer.installing and os.listdir(os.path.dirname(folder())) == []
    assert remote.of("status") == ["INSTALLING_DATASET"] and remote.of("error") == []


def test_the_translator_checks_that_the_dataset_holds_the_label_format(platform):
    remote = Remote("c2")
    translator = DatasetTranslator(args(), remote=remote, retry=True)
    with pytest.raises(DatasetNotFound, match="^no folder found for birds dataset in the coco format$"):
        asyncio.run(translator.translate())
    assert not translator.translating and remote.of("status") == ["TRANSLATING_DATASET"]
    os.makedirs(folder())
    asyncio.run(translator.translate())
    assert remote.of("status")[1:] == ["TRANSLATING_DATASET", "DATASET_TRANSLATED"]
    assert all(channel == "c2" for _, _, channel in remote.sent)
    asyncio.run(translator.cancel())
    assert not translator.translating
