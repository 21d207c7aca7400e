"""Writes that replace a file: through a temporary file beside it, so that a
failed write (a full disk, for real: a small tmpfs in a mount namespace of
its own) leaves the old file whole and nothing else behind; and what a
write in place did to modes, owners and links stays as it was."""

import json
import os
import shutil
import stat
import subprocess
import sys
import threading
import zipfile

import pytest

from vantu.__internal.utils.io import exceptions, operations

# Run in a new interpreter inside `unshare -m`: `disk` becomes a 256 KiB
# tmpfs seen by that process only. Each case makes the good file, fills the
# disk, tries to overwrite the file and reports what is left.
FULL_DISK = r"""
import hashlib, json, os, shutil, subprocess, sys, zipfile
from vantu.__internal.utils.io import operations

disk, outside, case = sys.argv[1:]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk], check=True)


# Fills the disk, then frees 16 KiB: room for a small file, not a large one.
def fill():
    with open(os.path.join(disk, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 1024)
        except OSError:
            pass
        f.truncate(f.tell() - 16 * 1024)


def noise(size):
    return hashlib.shake_256(b"seed").digest(size)  # does not compress


def fails(step):
    try:
        step()
    except Exception as error:
        return [type(error).__name__, getattr(error, "errno", None)]
    return None


def at(*parts):
    return os.path.join(disk, *parts)


def data_file(save, read):
    save(at("data"), {"kept": [1, 2]})
    fill()
    error = fails(lambda: save(at("data"), {"big": ["x" * 100] * 1000}))
    return error, read(at("data"))


def copy(copier):
    big = os.path.join(outside, "data.bin")
    with open(big, "wb") as f:
        f.write(noise(100_000))
    with open(at("data.bin"), "w") as f:
        f.write("kept")
    fill()
    error = fails(lambda: copier(big))
    with open(at("data.bin")) as f:
        return error, f.read()


def zip_again():
    os.mkdir(at("pack"))
    with open(at("pack", "noise.bin"), "wb") as f:
        f.write(noise(60_000))
    operations.zip_folder(at("pack"))
    os.remove(at("pack", "noise.bin"))
    with open(at("pack", "other.bin"), "wb") as f:
        f.write(noise(100_000)[::-1])
    fill()
    error = fails(lambda: operations.zip_folder(at("pack")))
    with zipfile.ZipFile(at("pack.zip")) as archive:
        return error, archive.namelist()


def unzip_over():
    archive = os.path.join(outside, "a.zip")
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("small.txt", "new")
        zf.writestr("data.bin", noise(100_000))
    os.mkdir(at("dest"))
    with open(at("dest", "data.bin"), "w") as f:
        f.write("kept")
    fill()
    error = fails(lambda: operations.unzip_file(archive, at("dest")))
    with open(at("dest", "data.bin")) as f:
        return error, f.read()


cases = {
    "json": lambda: data_file(operations.save_json_to_new_file, operations.get_json_data_from_file),
    "yaml": lambda: data_file(operations.save_data_to_yaml_file, operations.get_data_from_yaml_file),
    "txt": lambda: data_file(
        lambda path, data: operations.save_to_txt_file(path, json.dumps(data)),
        lambda path: json.loads(open(path).read()),
    ),
    "copy_file": lambda: copy(lambda big: operations.copy_file(big, at("data.bin"))),
    "copy_files_to_folder": lambda: copy(lambda big: operations.copy_files_to_folder([big], disk)),
    "zip_folder": zip_again,
    "unzip_file": unzip_over,
}
error, kept = cases[case]()
files = sorted(os.path.relpath(os.path.join(d, n), disk) for d, _, names in os.walk(disk) for n in names)
print(json.dumps({"error": error, "kept": kept, "files": files}))
"""


@pytest.fixture
def full_disk(tmp_path):
    """full_disk(case): the report of one case of FULL_DISK."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("a tmpfs of the test's own needs root and unshare")
    disk, outside = tmp_path / "disk", tmp_path / "outside"
    disk.mkdir()
    outside.mkdir()

    def run(case):
        done = subprocess.run(
            ["unshare", "-m", sys.executable, "-c", FULL_DISK, str(disk), str(outside), case],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


NO_SPACE = ["OSError", 28]


@pytest.mark.parametrize(
    "case, error, kept, files",
    [
        ("json", ["JSONFileCreationError", None], {"kept": [1, 2]}, ["data"]),
        ("yaml", ["YAMLFileCreationError", None], {"kept": [1, 2]}, ["data"]),
        ("txt", ["TXTFileCreationError", None], {"kept": [1, 2]}, ["data"]),
        ("copy_file", ["FileCopyError", None], "kept", ["data.bin"]),
        ("copy_files_to_folder", NO_SPACE, "kept", ["data.bin"]),
        ("zip_folder", NO_SPACE, ["noise.bin"], ["pack.zip", "pack/other.bin"]),
        # The members written before the failure stay.
        ("unzip_file", NO_SPACE, "kept", ["dest/data.bin", "dest/small.txt"]),
    ],
)
def test_a_failed_overwrite_on_a_full_disk_leaves_the_old_file(full_disk, case, error, kept, files):
    report = full_disk(case)
    assert report["error"] == error
    assert report["kept"] == kept
    assert report["files"] == sorted(files + ["filler"])


# ---------------------------------------------------------------- what stays as it was


WRITERS = {
    "save_json_to_new_file": (["new"], '[\n    "new"\n]'),
    "save_data_to_yaml_file": (["new"], "- new\n"),
    "save_to_txt_file": ("new", "new"),
}
KINDS = [*WRITERS, "copy_file"]


def copy_onto(tmp_path):
    source = tmp_path / "source"
    source.write_text("new")
    os.chmod(source, 0o600)
    return source


def overwrite(kind, tmp_path, destination):
    """Overwrite `destination` by one of the writes; the content it gets."""
    if kind == "copy_file":
        operations.copy_file(copy_onto(tmp_path), destination)
        return "new"
    data, text = WRITERS[kind]
    getattr(operations, kind)(destination, data)
    return text


@pytest.mark.parametrize("kind", KINDS)
def test_an_existing_file_keeps_its_mode_and_owner_and_a_new_one_gets_the_default(tmp_path, kind):
    old = tmp_path / "old"
    old.write_text("old")
    os.chown(old, 1234, 4321)
    os.chmod(old, 0o640)  # after chown, which clears set-id bits
    text = overwrite(kind, tmp_path, old)
    after = os.stat(old)
    assert old.read_text() == text
    assert (stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid) == (0o640, 1234, 4321)

    umask = os.umask(0o027)
    try:
        overwrite(kind, tmp_path, tmp_path / "fresh")
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "fresh").st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == sorted(["old", "fresh"] + (["source"] if kind == "copy_file" else []))


@pytest.mark.parametrize("kind", KINDS)
def test_links_at_the_destination(tmp_path, kind):
    target = tmp_path / "folder" / "target"
    target.parent.mkdir()
    target.write_text("old")
    link = tmp_path / "link"
    link.symlink_to(os.path.join("folder", "target"))  # relative, to the link's folder
    text = overwrite(kind, tmp_path, link)
    assert link.is_symlink() and target.read_text() == text  # written through the link
    assert os.listdir(target.parent) == ["target"]

    dangling = tmp_path / "dangling"
    dangling.symlink_to(tmp_path / "folder" / "made")
    overwrite(kind, tmp_path, dangling)
    assert dangling.is_symlink() and (tmp_path / "folder" / "made").read_text() == text

    # A file of several names is replaced under the name written; its other
    # names keep the old content.
    second = tmp_path / "second"
    os.link(target, second)
    target.write_text("before")
    overwrite(kind, tmp_path, target)
    assert (target.read_text(), second.read_text()) == (text, "before")


def test_a_link_loop_at_the_destination_fails_and_stays(tmp_path):
    (tmp_path / "a").symlink_to(tmp_path / "b")
    (tmp_path / "b").symlink_to(tmp_path / "a")
    with pytest.raises(exceptions.TXTFileCreationError):
        operations.save_to_txt_file(tmp_path / "a", "new")
    assert sorted(os.listdir(tmp_path)) == ["a", "b"] and (tmp_path / "a").is_symlink()


@pytest.mark.parametrize("kind", KINDS)
def test_a_fifo_is_written_in_place_not_replaced(tmp_path, kind):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    read = []
    reader = threading.Thread(target=lambda: read.append(fifo.read_text()), daemon=True)
    reader.start()
    if kind == "copy_file":
        # shutil refuses a FIFO as the destination of a copy, as before.
        with pytest.raises(exceptions.FileCopyError):
            operations.copy_file(copy_onto(tmp_path), fifo)
        with open(fifo, "w"):
            pass  # lets the reader go
        text = ""
    else:
        text = overwrite(kind, tmp_path, fifo)
    reader.join(10)
    assert read == [text] and stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_copy_files_to_folder_gives_the_copy_the_source_mode_through_links(tmp_path):
    source = tmp_path / "data"
    source.write_text("new")
    os.chmod(source, 0o751)
    (tmp_path / "out").mkdir()
    (tmp_path / "elsewhere").write_text("old")
    os.chmod(tmp_path / "elsewhere", 0o600)
    (tmp_path / "out" / "data").symlink_to(tmp_path / "elsewhere")
    operations.copy_files_to_folder([source], tmp_path / "out")
    assert (tmp_path / "out" / "data").is_symlink()
    assert (tmp_path / "elsewhere").read_text() == "new"
    assert stat.S_IMODE(os.stat(tmp_path / "elsewhere").st_mode) == 0o751
    with pytest.raises(shutil.SameFileError):
        operations.copy_files_to_folder([tmp_path / "elsewhere"], tmp_path)
    assert (tmp_path / "elsewhere").read_text() == "new"


def test_an_archive_over_a_link_and_an_extraction_over_one(tmp_path):
    (tmp_path / "pack").mkdir()
    (tmp_path / "pack" / "a.txt").write_text("a")
    (tmp_path / "real.zip").write_text("old")
    (tmp_path / "pack.zip").symlink_to(tmp_path / "real.zip")
    operations.zip_folder(tmp_path / "pack")
    assert (tmp_path / "pack.zip").is_symlink()
    with zipfile.ZipFile(tmp_path / "real.zip") as archive:
        assert archive.namelist() == ["a.txt"]

    # An extracted member replaces a link in its place (it is not written
    # through) and an existing member keeps its mode.
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "a.txt").symlink_to(tmp_path / "real.zip")
    operations.unzip_file(tmp_path / "real.zip", dest)
    assert not (dest / "a.txt").is_symlink() and (dest / "a.txt").read_text() == "a"
    os.chmod(dest / "a.txt", 0o604)
    operations.unzip_file(tmp_path / "real.zip", dest)
    assert stat.S_IMODE(os.stat(dest / "a.txt").st_mode) == 0o604
    assert os.listdir(dest) == ["a.txt"]
