"""An OCR algorithm installed by a real OCR training session (a START over
the agent's link, its installers against the platform's REST side) finds
its own folders through OCRAPI: the version it was installed as, its code
folder and the dataset installed with it."""

import json
import os
import textwrap

import pytest

pytest.importorskip("torch")
pytest.importorskip("pytesseract")

from peers.harness import run  # noqa: E402
from peers.platform import Platform, start_message, zip_bytes  # noqa: E402

from vantu.__internal.data import layout  # noqa: E402

# The algorithm's code, as the platform serves it: it reports the paths
# OCRAPI gives it while it "trains".
ALGORITHM = textwrap.dedent(
    """
    import json
    import os

    from vantu.computer_vision.ocr import OCRAPI


    def attempt(step):
        try:
            return step()
        except Exception as error:
            return "%s: %s" % (type(error).__name__, error)


    class Algorithm(OCRAPI):
        def read(self, image):
            return ""

        def set_logger(self, logger):
            self.logger = logger

        def train(self, dataset, experiment, hyperparameters, weights, kwargs):
            report = {
                "module": os.path.dirname(os.path.abspath(__file__)),
                "code_path": self.get_code_path(),
                "given_code_path": kwargs["code_path"],
                "version_path": attempt(lambda: self.set_version(self.version) or self.version_path),
                "dataset_path": attempt(lambda: self.get_dataset_path(dataset, "yolo")),
                "training_path": self.get_training_path(dataset),
            }
            with open(hyperparameters["report"], "w") as f:
                json.dump(report, f)

        def unload(self):
            pass
    """
)


@pytest.fixture
def agent(store, loop, ws_peer, http_peer, monkeypatch, tmp_path):
    """A connected agent that takes OCR training STARTs, with the platform's
    REST side on the recording HTTP peer; returns the platform."""
    from vantu.__internal.connectors import config, machines
    from vantu.__internal.data.persistance import accounts

    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(config, "API_BASE_URL", http_peer.url)
    monkeypatch.setattr(config, "WS_API_BASE_URL", ws_peer.url)
    accounts.save("ann", "tok")
    client = machines.MachineClient("m-1")
    client.session_classes = {"OCR": {"TRAINING_SESSION": machines.OCRTrainingSession}}
    client.ws.reconnection_interval = 0.01
    loop.links.append(client.ws)
    client.connect()
    run(loop, ws_peer.connected(1))
    loop.create_task(client.ws.recieve())
    return Platform(http_peer)


def test_an_ocr_algorithm_installed_by_a_training_finds_its_folders(agent, loop, ws_peer, tmp_path):
    agent.algorithm(
        "reader", "v1", "yolo", weights={"best": zip_bytes({"model.bin": b"weights"})}, code={"algorithm.py": ALGORITHM}
    )
    agent.dataset("p1", "cards", "yolo", {"part-1.zip": {"labels/a.txt": b"0 1 1"}})
    report = tmp_path / "report.json"
    args = {
        "update_interval": 0,
        "download_parallel_files_count": 1,
        "algorithm": {"path_name": "reader", "version_path_name": "v1"},
        "dataset": "cards",
        "dataset_id": 11,
        "classes": ["word"],
        "experiment": "exp-a",
        "experiment_id": 7,
        "weights": "best",
        "setup": [],
        "hyperparameters": [{"key": "report", "value": str(report)}],
    }
    ws_peer.last.send_json(start_message(args, "OCR"))
    run(loop, ws_peer.until(report.exists, 30))

    found = json.loads(report.read_text())
    code = layout.code_folder("computer-vision", "ocr", "reader")
    assert found["module"] == code
    assert found["code_path"] == found["given_code_path"] == code
    assert found["version_path"] == layout.version_folder("computer-vision", "ocr", "reader", "v1")
    assert found["dataset_path"] == layout.dataset_format_folder("computer-vision", "ocr", "cards", "yolo")
    assert os.listdir(found["dataset_path"]) == ["labels"]
    assert found["training_path"] == os.path.join(found["version_path"], "training", "cards")
