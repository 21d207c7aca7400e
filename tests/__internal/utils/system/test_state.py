"""Loading, the raw-code flag, the environment tests, the cloud-VM deletion
and the small host queries."""

import getpass
import json
import os
import platform
import subprocess
import sys
import types

import distro
import pytest

from vantu.__internal.utils import system

FUNCTIONS = [
    "is_inside_google_colab",
    "chown",
    "get_os_name",
    "get_os_user_name",
    "get_os_information",
    "get_cpu_information",
    "get_gpu_information",
    "get_memory_information",
    "get_boot_information",
    "get_all_information",
    "program_exists",
    "get_public_ip",
    "get_private_ip",
    "pip_install",
    "run_commands",
    "run_command",
    "is_inside_gcloud_vm",
    "delete_gcloud_vm",
    "is_64bits",
    "get_linux_distribution_info",
    "hide_folder",
    "join_paths",
    "create_file_symlink",
    "create_folder_symlink",
    "delete_file",
    "get_home_path",
    "get_absolute_path",
    "run_executable_file",
    "get_free_tcp_port",
    "is_inside_container",
    "is_using_raw_code",
    "set_using_raw_code",
    "get_filename_from_url",
    "get_machine_specifications",
    "install_packages",
    "install_package_list",
    "uninstall_packages",
    "load_code_path",
    "unload_code_path",
    "import_class",
]

# Run in a fresh interpreter: the dependencies are imported first (what they
# do at import is their own business), then everything the module's loading
# does is recorded.
LOAD_PROBE = r"""
import json, os, sys
import GPUtil, distro, platform, psutil, requests, pkgutil, ipaddress, getpass, shutil, socket, subprocess
import asyncio, datetime, importlib, importlib.util, urllib.parse
import vantu.__internal.utils.io.info, vantu.__internal.utils.log

events, env_reads = [], []
def hook(event, args):
    if event.startswith(("subprocess.", "os.posix_spawn", "os.exec", "os.system", "socket.", "open")):
        if event != "open" or not str(args[0]).endswith((".py", ".pyc", ".so")):
            events.append(event)
sys.addaudithook(hook)
real_getitem = os._Environ.__getitem__
def recording_getitem(self, key):
    if not key.startswith("SKBUILD_"):  # the editable install's import hook
        env_reads.append(key)
    return real_getitem(self, key)
os._Environ.__getitem__ = recording_getitem
path_before, sys_path_before = os.environ.get("PATH"), list(sys.path)
env_reads.clear()

from vantu.__internal.utils import system

os._Environ.__getitem__ = real_getitem
print(json.dumps({
    "events": events, "env_reads": env_reads,
    "path_same": os.environ.get("PATH") == path_before, "sys_path_same": sys.path == sys_path_before,
    "vars": [system.using_raw_code, system.public_ip, system.PUBLIC_IP_CHECK_URL],
    "names": [n for n in vars(system) if not n.startswith("__")],
}))
"""


def test_loading_reads_runs_and_fetches_nothing(tools):
    env = dict(os.environ, GCLOUD_VM_NAME="vm", GCLOUD_VM_ZONE="zone")
    out = subprocess.run([sys.executable, "-c", LOAD_PROBE], env=env, capture_output=True, text=True, check=True)
    seen = json.loads(out.stdout)
    assert seen["events"] == [] and seen["env_reads"] == []
    assert seen["path_same"] and seen["sys_path_same"]
    assert tools.calls() == []
    raw, cached, url = seen["vars"]
    assert raw is True and cached is None and url.startswith("https://")
    functions = [n for n in seen["names"] if n in FUNCTIONS]
    assert functions == FUNCTIONS
    assert (
        seen["names"].index("is_inside_google_colab")
        < seen["names"].index("using_raw_code")
        < seen["names"].index("chown")
    )


def test_loading_fails_without_a_dependency(tmp_path):
    # A package of that name that cannot be imported stands for a missing one.
    (tmp_path / "GPUtil.py").write_text("raise ImportError('no GPU library here')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    out = subprocess.run(
        [sys.executable, "-c", "import vantu.__internal.utils.system"], env=env, capture_output=True, text=True
    )
    assert out.returncode != 0 and "ImportError: no GPU library here" in out.stderr


def test_raw_code_flag():
    assert system.is_using_raw_code() is True
    assert system.set_using_raw_code(False) is None
    assert system.is_using_raw_code() is False and system.using_raw_code is False
    system.set_using_raw_code(value="yes")
    assert system.is_using_raw_code() == "yes"
    system.using_raw_code = True
    assert system.is_using_raw_code() is True


@pytest.mark.parametrize(
    "test, variable",
    [
        (system.is_inside_container, "VANTU_ALGORITHM_CONTAINER"),
        (system.is_inside_google_colab, "COLAB_GPU"),
        (system.is_inside_gcloud_vm, "GCLOUD_VM_NAME"),
    ],
)
def test_environment_tests_look_at_presence_only(monkeypatch, test, variable):
    monkeypatch.delenv(variable, raising=False)
    assert test() is False
    monkeypatch.setenv(variable, "")
    assert test() is True
    monkeypatch.setenv(variable, "0")
    assert test() is True
    monkeypatch.delenv(variable)
    assert test() is False


@pytest.mark.parametrize(
    "maxsize, expected", [(2**31 - 1, False), (2**32, False), (2**32 + 1, True), (2**63 - 1, True)]
)
def test_is_64bits_compares_the_largest_index(monkeypatch, maxsize, expected):
    assert system.is_64bits() is (sys.maxsize > 2**32)
    monkeypatch.setattr(system, "sys", types.SimpleNamespace(maxsize=maxsize))
    assert system.is_64bits() is expected


class TestDeleteCloudVM:
    def test_name_and_zone_reach_the_tool_unchanged(self, tools, monkeypatch, tmp_path, capsys):
        name = "vm 'one'; touch %s/pwned" % tmp_path
        zone = 'europe-west4-a" && echo $HOME'
        monkeypatch.setenv("GCLOUD_VM_NAME", name)
        monkeypatch.setenv("GCLOUD_VM_ZONE", zone)
        assert system.delete_gcloud_vm() is None
        assert tools.calls() == [["gcloud", "--quiet", "compute", "instances", "delete", name, "--zone=" + zone]]
        assert not (tmp_path / "pwned").exists()
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize(
        "present, missing",
        [((), "GCLOUD_VM_NAME"), (("GCLOUD_VM_ZONE",), "GCLOUD_VM_NAME"), (("GCLOUD_VM_NAME",), "GCLOUD_VM_ZONE")],
    )
    def test_a_missing_variable_fails_before_anything_runs(self, tools, monkeypatch, present, missing):
        for variable in present:
            monkeypatch.setenv(variable, "x")
        with pytest.raises(KeyError) as e:
            system.delete_gcloud_vm()
        assert e.value.args == (missing,)
        assert tools.calls() == []

    def test_a_failing_tool_is_logged(self, tools, monkeypatch, capsys):
        monkeypatch.setenv("GCLOUD_VM_NAME", "vm-1")
        monkeypatch.setenv("GCLOUD_VM_ZONE", "z")
        monkeypatch.setenv("VANTU_TEST_TOOL_STATUS", "2")
        assert system.delete_gcloud_vm() is None
        assert len(tools.calls()) == 1
        out = capsys.readouterr().out
        assert "ERROR: couldn't delete the cloud VM vm-1: gcloud exited with status 2" in out

    def test_a_missing_tool_is_logged(self, tmp_path, monkeypatch, capsys):
        monkeypatch.setenv("PATH", str(tmp_path))
        monkeypatch.setenv("GCLOUD_VM_NAME", "vm-1")
        monkeypatch.setenv("GCLOUD_VM_ZONE", "z")
        assert system.delete_gcloud_vm() is None
        assert "ERROR: couldn't delete the cloud VM vm-1: the gcloud tool was not found" in capsys.readouterr().out


def test_small_host_queries(monkeypatch, tmp_path):
    assert system.get_os_name() == platform.system() == "Linux"
    assert system.get_os_user_name() == getpass.getuser()
    monkeypatch.setenv("HOME", str(tmp_path))
    assert system.get_home_path() == str(tmp_path)


def os_release(tmp_path, name, version):
    release = tmp_path / "os-release"
    release.write_text('NAME="%s"\nVERSION_ID="%s"\n' % (name, version))
    return distro.LinuxDistribution(
        include_lsb=False,
        include_uname=False,
        include_oslevel=False,
        os_release_file=str(release),
        distro_release_file=os.devnull,
    )


def test_linux_distribution_of_this_host():
    name, version = system.get_linux_distribution_info()
    assert version == distro.version()
    lowered = distro.name().lower()
    assert name == ("debian" if "debian" in lowered else "ubuntu" if "ubuntu" in lowered else lowered)


@pytest.mark.parametrize(
    "name, version, expected",
    [
        ("Debian GNU/Linux", "12", ("debian", "12")),
        ("Ubuntu", "22.04", ("ubuntu", "22.04")),
        ("Ubuntu on Debian Remix", "1", ("debian", "1")),
        ("Fedora Linux", "39 beta", ("fedora linux", "39 beta")),
    ],
)
def test_linux_distribution_names(tmp_path, monkeypatch, name, version, expected):
    monkeypatch.setattr(system, "distro", os_release(tmp_path, name, version))
    assert system.get_linux_distribution_info() == expected
