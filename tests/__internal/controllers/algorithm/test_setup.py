"""The algorithm installer against the recording HTTP peer: what it fetches
from the platform, where it puts it, what it reports, and how a failure or a
cancel leaves the per-user folder."""

import asyncio
import os
import time

import pytest
from peers.platform import Platform, Remote, zip_bytes
from peers.waiting import StalledPort

from vantu.__internal.connectors import config
from vantu.__internal.controllers.algorithm.setup import AlgorithmInstaller
from vantu.__internal.data import layout
from vantu.__internal.data.persistance import algorithms
from vantu.__internal.utils import http

FIELD, SUBFIELD = "computer-vision", "object-detection"
CODE = {"algorithm.py": b"class Algorithm:\n    pass\n", "nets/net.py": b"LAYERS = 3\n"}


@pytest.fixture
def platform(http_peer, store, monkeypatch, tmp_path):
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(config, "API_BASE_URL", http_peer.url)
    platform = Platform(http_peer)
    return platform


def serve(platform, version="v1", code=CODE, weights=None, label_format="coco"):
    return platform.algorithm("det", version, label_format, weights=weights, code=code)


def args(version="v1", weights=None, name="det"):
    return {
        "algorithm_name": name,
        "version": version,
        "project_id": "p1",
        "dataset": "birds",
        "dataset_id": None,
        "classes": None,
        "weights": [weights],
        "field_path_name": FIELD,
        "subfield_path_name": SUBFIELD,
    }


async def install(installer):
    await installer.install()
    assert installer.installing  # install returns while the work goes on
    while installer.installing:
        await asyncio.sleep(0.01)


def code_folder(name="det"):
    return layout.code_folder(FIELD, SUBFIELD, name)


def files(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)


@pytest.mark.parametrize("zipped", [False, True], ids=["file", "zipped"])
def test_an_installation_fetches_code_and_weights_and_saves_the_record(platform, zipped):
    weights = zip_bytes({"model.bin": b"w"}) if zipped else b"plain weights"
    serve(platform, weights={"best": weights})
    remote = Remote("c9")
    installer = AlgorithmInstaller(args(weights="best"), remote=remote, retry=True, zip_weights=zipped)
    asyncio.run(install(installer))

    assert files(code_folder()) == ["algorithm.py", "nets/net.py"]
    installed = layout.weights_path(FIELD, SUBFIELD, "det", "v1", "best")
    if zipped:
        assert os.listdir(installed) == ["model.bin"]
    else:
        with open(installed, "rb") as f:
            assert f.read() == b"plain weights"
    record = algorithms.get("det")
    assert (record.field_name, record.subfield_name, record.label_format) == (FIELD, SUBFIELD, "coco")
    assert remote.of("status") == ["INSTALLING_ALGORITHM", "ALGORITHM_INSTALLED"] and remote.of("error") == []
    assert [p["file"] for p in remote.of("progress")] == ["det", "best"]
    assert all(channel == "c9" for _, _, channel in remote.sent)
    assert os.listdir(layout.algorithm_folder(FIELD, SUBFIELD, "det")) == ["code", "versions"]  # no staging left
    assert installer.error is None


def test_progress_is_told_as_the_body_comes_in(platform):
    serve(platform, code={"algorithm.py": b"x", "big.bin": os.urandom(400_000)})
    remote = Remote()
    asyncio.run(install(AlgorithmInstaller(args(), remote=remote)))
    told = remote.of("progress")
    assert len(told) > 3 and told[-1]["downloaded"] == told[-1]["total"]
    assert [p["downloaded"] for p in told] == sorted(p["downloaded"] for p in told)


def test_a_failed_installation_is_reported_and_keeps_the_installed_version(platform):
    serve(platform)
    asyncio.run(install(AlgorithmInstaller(args(), remote=Remote())))
    # The next version's archive is missing on the platform.
    base = serve(platform, version="v2", code={"algorithm.py": b"new"})
    del platform.answers["GET", base + "download/"]
    remote = Remote()
    installer = AlgorithmInstaller(args(version="v2"), remote=remote, retry=True)
    asyncio.run(install(installer))
    assert remote.of("error") == ["not found"] and remote.of("status") == ["INSTALLING_ALGORITHM"]
    # The caller that waits for the flag tells the failure by the error kept.
    assert not installer.installing and str(installer.error) == "not found"
    assert files(code_folder()) == ["algorithm.py", "nets/net.py"]
    assert algorithms.get("det").label_format == "coco"


@pytest.mark.parametrize(
    "changes, text",
    [
        ({"algorithm_name": "../det"}, "algorithm name '../det' is not a single path segment"),
        ({"version": ""}, "algorithm version '' is not a single path segment"),
        ({"weights": ["a\\b"]}, "weights 'a\\\\b' is not a single path segment"),
    ],
)
def test_names_that_are_not_one_path_segment_are_refused(platform, changes, text):
    remote = Remote()
    asyncio.run(install(AlgorithmInstaller(dict(args(), **changes), remote=remote)))
    assert remote.of("error") == [text] and platform.requests() == []


def test_a_cancel_stops_the_download_and_removes_what_it_fetched(platform):
    base = serve(platform, code={"algorithm.py": b"x", "big.bin": os.urandom(300_000)})
    held = platform.hold(base + "download/")
    remote = Remote()
    installer = AlgorithmInstaller(args(), remote=remote)

    async def run():
        await installer.install()
        while not remote.of("progress"):
            await asyncio.sleep(0.01)
        folder = layout.algorithm_folder(FIELD, SUBFIELD, "det")
        assert [n for n in os.listdir(folder) if n.startswith(".installing-")]
        await installer.cancel()
        return os.listdir(folder)

    try:
        assert asyncio.run(run()) == []
    finally:
        held.release()
    assert not installer.installing and remote.of("status") == ["INSTALLING_ALGORITHM"] and remote.of("error") == []
    assert algorithms.get("det") is None


@pytest.mark.parametrize("request_to", ["version", "archive"])
def test_a_cancel_while_a_connection_is_being_made_ends_the_installation_at_once(platform, monkeypatch, request_to):
    monkeypatch.setattr(http, "TIMEOUT", 5)  # what a request that goes on would wait for
    remote = Remote()
    installer = AlgorithmInstaller(args(), remote=remote, retry=True)

    async def run():
        await installer.install()
        await asyncio.sleep(0.3)
        began = time.monotonic()
        await installer.cancel()
        return time.monotonic() - began

    with StalledPort() as stalled:
        stalled_url = "http://127.0.0.1:%d" % stalled.port
        if request_to == "version":
            monkeypatch.setattr(config, "API_BASE_URL", stalled_url)
        else:
            base = serve(platform)
            platform.answers["GET", base + "download/"] = (302, None, {"Location": stalled_url + "/code.zip"})
        assert asyncio.run(run()) < 1
    assert not installer.installing and installer.error is None and remote.of("error") == []
    assert not os.path.exists(code_folder()) and algorithms.get("det") is None
