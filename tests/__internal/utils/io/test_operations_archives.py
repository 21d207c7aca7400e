"""Zip archives and chunked reading."""

import io
import os
import shutil
import stat
import zipfile

import pytest

from vantu.__internal.utils.io import operations


def test_zip_folder_writes_the_archive_beside_the_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("data/sub")
    with open("data/sub/f.txt", "w") as f:
        f.write("hello")
    assert operations.zip_folder("data") == "data.zip"
    with zipfile.ZipFile(tmp_path / "data.zip") as zf:
        assert sorted(zf.namelist()) == ["sub/", "sub/f.txt"]
        assert zf.read("sub/f.txt") == b"hello"
    assert os.listdir("data") == ["sub"]
    # Replaced, not appended to.
    os.remove("data/sub/f.txt")
    operations.zip_folder(source=tmp_path / "data")
    with zipfile.ZipFile(tmp_path / "data.zip") as zf:
        assert zf.namelist() == ["sub/"]


@pytest.mark.parametrize("name", ["data/", "data//", "./data/", "phone/"])
def test_zip_folder_with_a_trailing_separator_archives_beside_the_folder(tmp_path, monkeypatch, name):
    # "phone": only separators are stripped, not the letters of "None".
    folder = name.strip("./")
    monkeypatch.chdir(tmp_path)
    os.makedirs(folder)
    (tmp_path / folder / "f.txt").write_text("hello")
    archive = operations.zip_folder(name)
    assert archive == name.rstrip("/") + ".zip"
    assert os.listdir(folder) == ["f.txt"]
    with zipfile.ZipFile(tmp_path / (folder + ".zip")) as zf:
        assert zf.namelist() == ["f.txt"]


def test_zip_folder_of_an_empty_or_missing_folder(tmp_path):
    (tmp_path / "empty").mkdir()
    assert operations.zip_folder(str(tmp_path / "empty")) == str(tmp_path / "empty") + ".zip"
    with zipfile.ZipFile(tmp_path / "empty.zip") as zf:
        assert zf.namelist() == []
    with pytest.raises(FileNotFoundError):
        operations.zip_folder(tmp_path / "missing")
    assert not (tmp_path / "missing.zip").exists()


def test_unzip_restores_what_zip_folder_packed(tmp_path):
    src = tmp_path / "src"
    (src / "a" / "b").mkdir(parents=True)
    (src / "a" / "b" / "deep.bin").write_bytes(bytes(range(256)) * 100)
    (src / "top.txt").write_text("top")
    (src / "emptydir").mkdir()
    archive = operations.zip_folder(src)
    (tmp_path / "dst").mkdir()
    (tmp_path / "dst" / "top.txt").write_text("old")
    assert operations.unzip_file(archive, tmp_path / "dst" / "..." / "new") is None  # created as needed
    out = tmp_path / "dst" / "..." / "new"
    assert (out / "a" / "b" / "deep.bin").read_bytes() == bytes(range(256)) * 100
    assert (out / "emptydir").is_dir()
    operations.unzip_file(source=archive, destination=tmp_path / "dst")
    assert (tmp_path / "dst" / "top.txt").read_text() == "top"


def symlink_entry(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info, target


def test_unzip_never_writes_outside_the_destination(tmp_path):
    archive = tmp_path / "evil.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("../escaped.txt", "x")
        zf.writestr("inside/../../escaped2.txt", "x")
        zf.writestr(str(tmp_path / "absolute.txt"), "x")
        zf.writestr("C:/drive.txt", "x")
        zf.writestr("c:drive2.txt", "x")
        zf.writestr("..\\backslash.txt", "x")
        zf.writestr("sub\\name.txt", "x")
        zf.writestr(*symlink_entry("link", str(tmp_path)))
        zf.writestr("link/through.txt", "x")
        zf.writestr(*symlink_entry("filelink", str(tmp_path / "victim.txt")))
        zf.writestr("ok/fine..name.txt", "kept")
        zf.writestr("./ok/dot.txt", "kept")
    (tmp_path / "victim.txt").write_text("untouched")
    dest = tmp_path / "x" / "dest"
    operations.unzip_file(archive, dest)
    assert sorted(p for p in os.listdir(tmp_path)) == ["evil.zip", "victim.txt", "x"]
    assert (tmp_path / "victim.txt").read_text() == "untouched"
    found = sorted(os.path.relpath(os.path.join(d, f), dest) for d, _, fs in os.walk(dest) for f in fs)
    assert found == ["link/through.txt", "ok/dot.txt", "ok/fine..name.txt"]
    assert not any(os.path.islink(os.path.join(d, n)) for d, ds, fs in os.walk(dest) for n in ds + fs)


@pytest.mark.parametrize("case", ["no-extension", "tar-name", "missing", "corrupt"])
def test_unzip_failures_are_the_platforms(tmp_path, case):
    good = tmp_path / "good.zip"
    with zipfile.ZipFile(good, "w") as zf:
        zf.writestr("a.txt", "a")
    source, error = {
        "no-extension": (shutil.copy(good, tmp_path / "archive"), shutil.ReadError),
        "tar-name": (shutil.copy(good, tmp_path / "archive.tar"), shutil.ReadError),
        "missing": (tmp_path / "missing.zip", FileNotFoundError),
        "corrupt": (tmp_path / "corrupt.zip", zipfile.BadZipFile),
    }[case]
    (tmp_path / "corrupt.zip").write_bytes(b"PK\x03\x04 not really")
    with pytest.raises(error):
        operations.unzip_file(source, tmp_path / "dest")
    assert not (tmp_path / "dest").exists()


def test_chunks_are_read_lazily(tmp_path):
    path = tmp_path / "ten"
    path.write_bytes(b"0123456789")
    with open(path, "rb") as f:
        chunks = operations.read_file_in_chunks(f, 4)
        assert f.tell() == 0
        assert iter(chunks) is chunks
        assert next(chunks) == b"0123" and f.tell() == 4
        assert list(chunks) == [b"4567", b"89"]
        assert list(chunks) == [] and not f.closed
    with open(path) as f:
        assert list(operations.read_file_in_chunks(file_object=f, chunk_size=-1)) == ["0123456789"]


@pytest.mark.parametrize("content, size", [(b"", 4), (b"abc", 0)])
def test_no_chunks(tmp_path, content, size):
    path = tmp_path / "f"
    path.write_bytes(content)
    with open(path, "rb") as f:
        assert list(operations.read_file_in_chunks(f, size)) == []


def test_a_failed_read_ends_the_sequence():
    class Flaky(io.BytesIO):
        calls = 0

        def read(self, size):
            self.calls += 1
            if self.calls == 2:
                raise OSError("device went away")
            return super().read(size)

    source = Flaky(b"abcdefgh")
    chunks = operations.read_file_in_chunks(source, 3)
    assert next(chunks) == b"abc"
    with pytest.raises(OSError, match="device went away"):
        next(chunks)
    assert list(chunks) == [] and source.calls == 2


def test_closing_the_sequence_ends_it(tmp_path):
    source = io.BytesIO(b"abcdef")
    chunks = operations.read_file_in_chunks(source, 2)
    assert next(chunks) == b"ab"
    chunks.close()
    assert list(chunks) == [] and source.tell() == 2


def test_unzip_does_not_follow_links_already_in_the_destination(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "target.txt").write_text("untouched")
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "link").symlink_to(outside)  # a folder link pointing out
    (dest / "ok.txt").symlink_to(outside / "target.txt")  # a file link pointing out
    (dest / "inner").mkdir()
    (dest / "alias").symlink_to(dest / "inner")  # a link that stays inside
    archive = tmp_path / "a.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("link/pwn.txt", "x")
        zf.writestr("link/deeper/pwn.txt", "x")
        zf.writestr("ok.txt", "new")
        zf.writestr("alias/kept.txt", "kept")
    operations.unzip_file(archive, dest)
    assert sorted(os.listdir(outside)) == ["target.txt"]
    assert (outside / "target.txt").read_text() == "untouched"
    assert not (dest / "ok.txt").is_symlink() and (dest / "ok.txt").read_text() == "new"
    assert (dest / "inner" / "kept.txt").read_text() == "kept"
