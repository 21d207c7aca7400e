"""Shell commands, program files, program lookup and the package installer,
the last against a throw-away virtual environment and a wheel made here."""

import asyncio
import base64
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from vantu.__internal.utils import system


def test_run_command_discards_output_and_returns_the_result(capfd):
    result = system.run_command("echo visible; echo also >&2; exit 3")
    assert result.returncode == 3 and result.args == "echo visible; echo also >&2; exit 3"
    assert result.stdout is None and result.stderr is None
    assert capfd.readouterr() == ("", "")


def test_run_commands_goes_on_after_a_failure(capfd):
    print("before")
    assert system.run_commands(["exit 1", "echo hello | tr a-z A-Z", "echo to-err >&2"]) is None
    out, err = capfd.readouterr()
    assert out == "before\nHELLO\n" and err == "to-err\n"
    assert system.run_commands([]) is None
    assert system.run_commands(commands=("true",)) is None


def test_program_exists(tmp_path, monkeypatch):
    assert system.program_exists("sh") is True
    assert system.program_exists("no-such-program-xyz") is False
    tool = tmp_path / "code" / "only-here"
    tool.parent.mkdir()
    tool.write_text("#!/bin/sh\n")
    tool.chmod(0o755)
    assert system.program_exists(str(tool)) is True
    assert system.program_exists(program_name="only-here") is False
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setenv("PATH", os.environ["PATH"])
    system.load_code_path(str(tool.parent))
    assert system.program_exists("only-here") is True


@pytest.fixture
def program(tmp_path):
    """An executable at a path full of shell syntax, leaving a mark when run."""
    folder = tmp_path / "my apps; touch pwned"
    folder.mkdir()
    path = folder / "run 'me' $(id).sh"
    path.write_text('#!/bin/sh\necho ran > "%s"\n' % (tmp_path / "mark"))
    path.chmod(0o755)
    return str(path)


@pytest.mark.parametrize(
    "os_name, priviliged, recorded, runs_itself",
    [
        ("Linux", True, ["sudo"], False),
        ("Linux", False, None, True),
        ("Windows", True, None, True),
        ("Darwin", False, ["open"], False),
        ("Darwin", True, ["sudo", "open"], False),
        ("SunOS", True, None, False),
    ],
)
def test_run_executable_file(tools, monkeypatch, tmp_path, program, os_name, priviliged, recorded, runs_itself):
    monkeypatch.setattr(system, "get_os_name", lambda: os_name)
    assert system.run_executable_file(program, priviliged=priviliged) is None
    assert tools.calls() == ([recorded + [program]] if recorded else [])
    assert (tmp_path / "mark").exists() is runs_itself
    assert not (tmp_path / "pwned").exists()


def test_run_executable_file_that_cannot_start(tmp_path, monkeypatch):
    monkeypatch.setattr(system, "get_os_name", lambda: "Linux")
    assert system.run_executable_file(str(tmp_path / "missing")) is None
    plain = tmp_path / "not-executable"
    plain.write_text("x")
    assert system.run_executable_file(str(plain)) is None


# ------------------------------------------------------------ the package installer


def make_wheel(folder):
    """A one-module wheel: installing it needs no index and no build."""
    name, version = "vantu_probe_pkg", "0.1"
    info = "%s-%s.dist-info" % (name, version)
    files = {
        name + "/__init__.py": "VALUE = 42\n",
        info + "/METADATA": "Metadata-Version: 2.1\nName: vantu-probe-pkg\nVersion: %s\n" % version,
        info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (path, digest, len(text.encode())))
    files[info + "/RECORD"] = "\n".join(record + [info + "/RECORD,,"]) + "\n"
    wheel = folder / ("%s-%s-py3-none-any.whl" % (name, version))
    with zipfile.ZipFile(wheel, "w") as z:
        for path, text in files.items():
            z.writestr(path, text)
    return wheel


@pytest.fixture(scope="module")
def environment(tmp_path_factory):
    folder = tmp_path_factory.mktemp("installer")
    subprocess.run([sys.executable, "-m", "venv", str(folder / "venv")], check=True)
    wheels = folder / "wheels"
    wheels.mkdir()
    make_wheel(wheels)
    return folder / "venv" / "bin" / "python", wheels


class Target:
    def __init__(self, python, wheels):
        self.python = str(python)
        self.wheels = wheels

    def installed(self):
        out = subprocess.run(
            [self.python, "-c", "import vantu_probe_pkg; print(vantu_probe_pkg.VALUE)"], capture_output=True, text=True
        )
        return out.stdout.strip() == "42"

    def reset(self):
        # Faster than another installer run: drop the installed files.
        venv = os.path.dirname(os.path.dirname(self.python))
        for found in glob.glob(os.path.join(venv, "lib", "*", "site-packages", "vantu_probe_pkg*")):
            shutil.rmtree(found)


@pytest.fixture
def target(environment, monkeypatch):
    """The running interpreter is, for the installer, the throw-away one; the
    installer finds packages only in the local wheel folder."""
    python, wheels = environment
    monkeypatch.setattr(sys, "executable", str(python))
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(wheels))
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    found = Target(python, wheels)
    yield found
    found.reset()


def test_pip_install_prints_an_empty_line_around_the_installer(target, capfd):
    assert system.pip_install("  vantu-probe-pkg\n") is None
    out, _ = capfd.readouterr()
    assert out.startswith("\n") and out.endswith("\n\n") and "Successfully installed vantu-probe-pkg-0.1" in out
    assert target.installed()

    assert system.pip_install(packages="vantu-probe-pkg no-such-package-xyz") is None
    out, err = capfd.readouterr()
    assert out.startswith("\n") and out.endswith("\n") and "no-such-package-xyz" in err


@pytest.fixture
def recorded_installer(tools, monkeypatch):
    """An interpreter path that only records that it was started."""
    monkeypatch.setattr(sys, "executable", str(tools.bin / "sudo"))
    return tools


@pytest.mark.parametrize("words", ["-r requirements.txt", "ok --index-url http://127.0.0.1:9/", "-e ."])
def test_installers_refuse_option_words(recorded_installer, capfd, words):
    with pytest.raises(ValueError, match='cannot begin with "-"'):
        system.pip_install(words)
    with pytest.raises(ValueError, match='cannot begin with "-"'):
        asyncio.run(system.install_package_list(words.split()))
    assert capfd.readouterr() == ("", "")
    assert recorded_installer.calls() == []


def test_install_and_uninstall_from_a_requirements_file(target, tmp_path, capfd):
    requirements = tmp_path / "requirements.txt"
    requirements.write_text("vantu-probe-pkg >= 0.1\n")
    out, err = asyncio.run(system.install_packages(str(requirements)))
    assert isinstance(out, bytes) and isinstance(err, bytes)
    assert b"Successfully installed vantu-probe-pkg-0.1" in out
    assert target.installed()
    assert capfd.readouterr() == ("", "")

    assert system.uninstall_packages(requirements_path=str(requirements)) is None
    assert "Successfully uninstalled vantu-probe-pkg-0.1" in capfd.readouterr().out
    assert not target.installed()


def test_a_missing_requirements_file(target, tmp_path):
    missing = str(tmp_path / "missing.txt")
    out, err = asyncio.run(system.install_packages(missing))
    assert b"missing.txt" in err
    with pytest.raises(subprocess.CalledProcessError) as e:
        system.uninstall_packages(missing)
    assert e.value.returncode != 0
    assert e.value.cmd == [target.python, "-m", "pip", "uninstall", "-r", missing, "-y"]


def test_install_package_list(target):
    out, err = asyncio.run(system.install_package_list(["vantu-probe-pkg == 0.1"]))
    assert b"Successfully installed vantu-probe-pkg-0.1" in out
    assert target.installed()
    out, err = asyncio.run(system.install_package_list([]))
    assert b"at least one requirement" in err


async def two_at_once():
    return await asyncio.gather(
        system.install_package_list(["vantu-probe-pkg"]), system.install_package_list(packages=["no-such-package-xyz"])
    )


def test_installations_run_on_the_loop(target):
    (out, _), (_, err) = asyncio.run(two_at_once())
    assert b"vantu-probe-pkg" in out and b"no-such-package-xyz" in err


def test_install_package_list_checks_the_items_before_starting(recorded_installer):
    with pytest.raises(TypeError, match="must be str, not int"):
        asyncio.run(system.install_package_list(["vantu-probe-pkg", 1]))
    pending = system.install_package_list(["vantu-probe-pkg"])
    pending.close()
    assert recorded_installer.calls() == []
    asyncio.run(system.install_packages("requirements.txt"))
    assert recorded_installer.calls() == [["sudo", "-m", "pip", "install", "-r", "requirements.txt"]]


@pytest.fixture
def full_console(monkeypatch):
    """stdout and stderr on a full disk: every flush fails with ENOSPC."""
    streams = [open("/dev/full", "w") for _ in range(2)]
    monkeypatch.setattr(sys, "stdout", streams[0])
    monkeypatch.setattr(sys, "stderr", streams[1])
    yield
    for stream in streams:
        try:
            stream.close()
        except OSError:
            pass


@pytest.mark.parametrize(
    "call, ran",
    [
        (lambda p, tmp: system.delete_gcloud_vm(), ["gcloud"]),
        (lambda p, tmp: system.run_commands(["touch %s/mark" % tmp]), []),
        (lambda p, tmp: system.run_executable_file(p, priviliged=False), []),
        (lambda p, tmp: system.hide_folder(str(tmp)), ["chflags"]),
    ],
    ids=["delete_gcloud_vm", "run_commands", "run_executable_file", "hide_folder"],
)
def test_a_console_that_cannot_be_flushed_does_not_stop_the_child(
    tools, monkeypatch, tmp_path, program, full_console, call, ran
):
    monkeypatch.setenv("GCLOUD_VM_NAME", "vm-1")
    monkeypatch.setenv("GCLOUD_VM_ZONE", "z-1")
    monkeypatch.setattr(system, "get_os_name", lambda: "Darwin" if ran == ["chflags"] else "Linux")
    assert call(program, tmp_path) is None
    assert [c[0] for c in tools.calls()] == ran
    if not ran:
        assert (tmp_path / "mark").exists()
