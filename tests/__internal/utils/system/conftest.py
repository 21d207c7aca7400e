"""Fixtures of the host-utility tests.

Programs that cannot run here for real (sudo, macOS's open, attrib, chflags
and the cloud tool) are small recording scripts placed first on PATH.
"""

import json
import os
import sys

import pytest

from vantu.__internal.utils import system

RECORDER = """#!{python}
import json, os, sys
with open({log!r}, "a") as log:
    log.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\\n")
sys.exit(int(os.environ.get("VANTU_TEST_TOOL_STATUS", "0")))
"""


class Tools:
    names = ("sudo", "open", "attrib", "chflags", "gcloud")

    def __init__(self, folder):
        self.folder = folder
        self.log = folder / "calls.jsonl"
        self.bin = folder / "bin"
        self.bin.mkdir(parents=True)
        for name in self.names:
            tool = self.bin / name
            tool.write_text(RECORDER.format(python=sys.executable, log=str(self.log)))
            tool.chmod(0o755)

    def calls(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """Recording stand-ins, found before anything else on PATH."""
    found = Tools(tmp_path / "tools")
    monkeypatch.setenv("PATH", str(found.bin) + os.pathsep + os.environ.get("PATH", ""))
    return found


@pytest.fixture(autouse=True)
def quiet_host(monkeypatch):
    """No test reaches a public service or a real cloud VM: the address
    lookup points at a closed local port and no VM variables are set."""
    monkeypatch.setattr(system, "public_ip", None)
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", "https://127.0.0.1:9")
    monkeypatch.setattr(system, "using_raw_code", system.using_raw_code)
    for name in ("GCLOUD_VM_NAME", "GCLOUD_VM_ZONE"):
        monkeypatch.delenv(name, raising=False)
