"""Host information maps and the machine description, from this host.

GPUtil finds no GPU here; the non-empty branches get GPUtil's own GPU
objects, the one piece of hardware the tests stand in for.
"""

import datetime
import json
import platform
import shutil
import time

import cpuinfo
import GPUtil
import psutil
import pytest

from vantu.__internal.utils import system

OS_KEYS = ["OS", "System Name", "System Release", "System Version", "System Machine"]
CPU_KEYS = [
    "System Processor",
    "System CPU Physical Cores",
    "System CPU Total Cores",
    "System CPU Max Frequency (Mhz)",
    "System CPU Min Frequency (Mhz)",
    "System CPU Current Frequency (Mhz)",
    "System Total CPU Usage (%)",
]
MEMORY_KEYS = [
    "System Total Virtual Memory (B)",
    "System Available Virtual Memory (B)",
    "System Used Virtual Memory (B)",
    "System Used Virtual Memory (%)",
    "System Total Swap Memory (B)",
    "System Available Swap Memory (B)",
    "System Used Swap Memory (B)",
    "System Used Swap Memory (%)",
]
BOOT_KEYS = ["System Boot Timestamp", "System Boot Time (UTC)"]
GPU_SUFFIXES = [
    " | Name",
    " | Usage (MB)",
    " | Usage (%)",
    " | Free (MB)",
    " | Total (MB)",
    " | Temperature (C)",
    " | UUID",
]


def gpu(id, name="Tesla T4", load=0.5, temperature=40.0):
    return GPUtil.GPU(
        id, "GPU-%d" % id, load, 15360.0, 1024.0, 14336.0, "535.1", name, "serial", "Disabled", "Disabled", temperature
    )


class HotGPU(GPUtil.GPU):
    """A GPU whose temperature cannot be read."""

    @property
    def temperature(self):
        raise RuntimeError("temperature sensor unreadable")

    @temperature.setter
    def temperature(self, value):
        pass


class Nameless(GPUtil.GPU):
    """A GPU whose model name cannot be read."""

    @property
    def name(self):
        raise RuntimeError("unreadable")

    @name.setter
    def name(self, value):
        pass


@pytest.fixture
def gpus(monkeypatch):
    def install(*found):
        monkeypatch.setattr(GPUtil, "getGPUs", lambda: list(found))

    return install


def test_os_map_of_this_host():
    info = system.get_os_information()
    u = platform.uname()
    assert list(info) == OS_KEYS
    assert list(info.values()) == ["Linux", u.node, u.release, u.version, u.machine]


@pytest.mark.parametrize(
    "name, shown", [("Darwin", "Mac OS X"), ("Windows", "Windows"), ("darwin", "darwin"), ("", "")]
)
def test_os_map_names_the_system(monkeypatch, name, shown):
    monkeypatch.setattr(system, "get_os_name", lambda: name)
    assert system.get_os_information()["OS"] == shown


def test_cpu_map_of_this_host():
    info = system.get_cpu_information()
    assert list(info) == CPU_KEYS
    freq = psutil.cpu_freq()
    assert info["System Processor"] == platform.uname().processor
    assert info["System CPU Physical Cores"] == psutil.cpu_count(logical=False)
    assert info["System CPU Total Cores"] == psutil.cpu_count(logical=True)
    assert (info["System CPU Max Frequency (Mhz)"], info["System CPU Min Frequency (Mhz)"]) == (freq.max, freq.min)
    assert 0 <= info["System Total CPU Usage (%)"] <= 100


def test_cpu_map_without_a_frequency_record_is_empty(monkeypatch):
    # A host whose frequency psutil cannot tell.
    monkeypatch.setattr(psutil, "cpu_freq", lambda percpu=False: None)
    assert system.get_cpu_information() == {}


def test_memory_and_boot_maps_of_this_host():
    memory = system.get_memory_information()
    assert list(memory) == MEMORY_KEYS
    assert memory["System Total Virtual Memory (B)"] == psutil.virtual_memory().total
    assert memory["System Total Swap Memory (B)"] == psutil.swap_memory().total
    boot = system.get_boot_information()
    assert list(boot) == BOOT_KEYS
    assert boot["System Boot Timestamp"] == psutil.boot_time()
    stamp = datetime.datetime.fromisoformat(boot["System Boot Time (UTC)"])
    assert abs(stamp.replace(tzinfo=datetime.timezone.utc).timestamp() - psutil.boot_time()) < 1


def test_boot_time_text_is_utc_whatever_the_local_zone(monkeypatch):
    monkeypatch.setenv("TZ", "Asia/Kolkata")
    time.tzset()
    try:
        boot = psutil.boot_time()
        expected = datetime.datetime.fromtimestamp(boot, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
        assert system.get_boot_information()["System Boot Time (UTC)"] == expected
        assert time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(boot)) != expected
    finally:
        monkeypatch.undo()
        time.tzset()


def test_gpu_map_of_this_host():
    found = GPUtil.getGPUs()
    info = system.get_gpu_information()
    assert info["System GPU Count"] == len(found)
    assert len(info) == 1 + 7 * len(found)


def test_gpu_map_of_two_gpus(gpus):
    gpus(gpu(0, load=0.12345), gpu(3, name="A100", load=0.07))
    info = system.get_gpu_information()
    assert list(info) == ["System GPU Count"] + ["System GPU %d%s" % (i, s) for i in (0, 3) for s in GPU_SUFFIXES]
    assert info["System GPU Count"] == 2
    assert info["System GPU 0 | Usage (%)"] == 12.35
    assert info["System GPU 3 | Usage (%)"] == 7.0
    assert [info["System GPU 3" + s] for s in GPU_SUFFIXES] == ["A100", 1024.0, 7.0, 14336.0, 15360.0, 40.0, "GPU-3"]
    json.dumps(info)


def test_gpu_map_keeps_what_was_read_before_a_failure(gpus):
    broken = HotGPU(1, "GPU-1", 0.5, 10.0, 1.0, 9.0, "d", "Broken", "s", "m", "a", 0)
    gpus(gpu(0), broken, gpu(2))
    info = system.get_gpu_information()
    assert list(info) == ["System GPU Count"] + ["System GPU 0" + s for s in GPU_SUFFIXES] + [
        "System GPU 1" + s for s in GPU_SUFFIXES[:5]
    ]


def test_gpu_map_when_the_query_fails(monkeypatch):
    def fail():
        raise OSError("no driver")

    monkeypatch.setattr(GPUtil, "getGPUs", fail)
    assert system.get_gpu_information() == {}


def test_combined_map_of_this_host():
    info = system.get_all_information()
    keys = list(info)
    assert keys[:5] == OS_KEYS and keys[5:12] == CPU_KEYS and keys[-10:] == MEMORY_KEYS + BOOT_KEYS
    assert keys[12] == "System GPU Count"


def test_combined_map_is_empty_when_a_part_fails(monkeypatch):
    def fail():
        raise OSError("swap unreadable")

    monkeypatch.setattr(system, "get_memory_information", fail)
    assert system.get_all_information() == {}


@pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit])
def test_guards_let_interrupts_through(monkeypatch, gpus, signal):
    def interrupt(*args, **kwargs):
        raise signal()

    monkeypatch.setattr(system, "get_os_name", interrupt)
    for getter in (system.get_os_information, system.get_all_information):
        with pytest.raises(signal):
            getter()
    monkeypatch.setattr(psutil, "cpu_freq", interrupt)
    with pytest.raises(signal):
        system.get_cpu_information()
    monkeypatch.setattr(GPUtil, "getGPUs", interrupt)
    with pytest.raises(signal):
        system.get_gpu_information()


class TestMachineSpecifications:
    def test_description_of_this_host(self):
        spec = system.get_machine_specifications()
        assert list(spec) == ["name", "os", "private_ip", "public_ip", "cpu", "gpus", "disk"]
        assert spec["name"] == platform.uname().node
        assert spec["os"] == "linux"
        assert spec["private_ip"] == system.get_private_ip()
        assert spec["public_ip"] is None
        assert spec["cpu"] == cpuinfo.get_cpu_info()["brand_raw"]
        models = [g.name for g in GPUtil.getGPUs()]
        assert spec["gpus"] == {m: models.count(m) for m in models}
        assert list(spec["disk"]) == ["total", "used", "free"]
        assert spec["disk"]["total"] == shutil.disk_usage("/").total
        assert all(isinstance(v, int) for v in spec["disk"].values())
        json.dumps(spec)

    # Each call asks the processor library, which takes a second: one call per case.
    @pytest.mark.parametrize(
        "os_name, models, shown, counted",
        [
            ("Darwin", ["A", "B", "A"], "macos", [("A", 2), ("B", 1)]),
            ("Windows", ["A", "B", None, "A"], "windows", [("A", 1), ("B", 1)]),
        ],
        ids=["counted", "failing-third-gpu"],
    )
    def test_os_value_and_gpu_counts(self, monkeypatch, gpus, os_name, models, shown, counted):
        monkeypatch.setattr(system, "get_os_name", lambda: os_name)
        gpus(
            *[
                gpu(i, name=m) if m else Nameless(i, "u", 0, 1.0, 0, 1, "d", "C", "s", "m", "a", 0)
                for i, m in enumerate(models)
            ]
        )
        spec = system.get_machine_specifications()
        assert spec["os"] == shown
        assert list(spec["gpus"].items()) == counted
        assert list(spec["disk"]) == ["total", "used", "free"]
