"""Folders and files: one guarded step per function, list forms, to-folder moves and copies."""

import os
import shutil
import stat

import pytest

from vantu.__internal.utils.io import exceptions, operations


def write(path, text="x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def test_is_an_extension_module_with_its_functions_in_order():
    assert operations.__file__.endswith(".so")
    functions = [n for n, v in vars(operations).items() if getattr(v, "__module__", None) == operations.__name__]
    assert functions == [
        "create_folder_if_it_doesnt_exist",
        "create_folders_if_they_dont_exist",
        "copy_folder",
        "copy_file",
        "rename_file",
        "rename_folder",
        "remove_file",
        "remove_files",
        "remove_folder",
        "remove_folder_if_it_exists",
        "save_json_to_new_file",
        "get_json_data_from_file",
        "get_data_from_yaml_file",
        "save_data_to_yaml_file",
        "save_to_txt_file",
        "open_shelve",
        "get_console_input",
        "read_file_in_chunks",
        "zip_folder",
        "unzip_file",
        "move_files_to_folder",
        "copy_files_to_folder",
    ]
    assert operations.exceptions is exceptions


def test_create_folder(tmp_path):
    deep = tmp_path / "a" / "b" / "c"
    assert operations.create_folder_if_it_doesnt_exist(deep) is None
    assert deep.is_dir()
    (deep / "keep").write_text("k")
    operations.create_folder_if_it_doesnt_exist(path=str(deep))  # existing: nothing changes
    assert os.listdir(deep) == ["keep"]


@pytest.mark.parametrize("where", ["file", "under-file", "empty"])
def test_create_folder_failures(tmp_path, where):
    write(tmp_path / "f")
    path = {"file": str(tmp_path / "f"), "under-file": str(tmp_path / "f" / "sub"), "empty": ""}[where]
    with pytest.raises(exceptions.FolderCreationError) as e:
        operations.create_folder_if_it_doesnt_exist(path)
    assert e.value.args == ("couldn't create " + path,)
    assert e.value.__context__ is None and e.value.__cause__ is None


def test_messages_show_relative_paths_as_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "f")
    with pytest.raises(exceptions.FolderCreationError, match=r"^couldn't create \./f$"):
        operations.create_folder_if_it_doesnt_exist("./f")
    with pytest.raises(exceptions.FileRenameError, match=r"^couldn't rename gone to \.\./there$"):
        operations.rename_folder("gone", "../there")


def test_create_folders_stops_at_the_first_failure(tmp_path):
    operations.create_folders_if_they_dont_exist([])
    write(tmp_path / "file")
    paths = [tmp_path / "one", tmp_path / "file", tmp_path / "three"]
    with pytest.raises(exceptions.FolderCreationError, match="file$"):
        operations.create_folders_if_they_dont_exist(iter(paths))
    assert (tmp_path / "one").is_dir() and not (tmp_path / "three").exists()


def test_copy_folder_copies_the_tree_following_links(tmp_path):
    src = tmp_path / "src"
    f = write(src / "sub" / "f.txt", "hello")
    os.chmod(f, 0o640)
    os.utime(f, (1_000_000, 1_000_000))
    outside = write(tmp_path / "outside.txt", "linked")
    os.symlink(outside, src / "link.txt")
    operations.copy_folder(src, tmp_path / "new" / "dst")  # missing parents are made
    dst = tmp_path / "new" / "dst"
    assert (dst / "sub" / "f.txt").read_text() == "hello"
    assert stat.S_IMODE(os.stat(dst / "sub" / "f.txt").st_mode) == 0o640
    assert os.stat(dst / "sub" / "f.txt").st_mtime == 1_000_000
    assert not os.path.islink(dst / "link.txt") and (dst / "link.txt").read_text() == "linked"


def test_copy_folder_failures(tmp_path):
    write(tmp_path / "src" / "f")
    (tmp_path / "empty").mkdir()
    with pytest.raises(exceptions.FolderCopyError) as e:
        operations.copy_folder(tmp_path / "src", tmp_path / "empty")
    assert str(e.value) == "couldn't copy folder from %s to %s" % (tmp_path / "src", tmp_path / "empty")
    assert os.listdir(tmp_path / "empty") == []
    with pytest.raises(exceptions.FolderCopyError):
        operations.copy_folder(tmp_path / "missing", tmp_path / "made")
    assert not (tmp_path / "made").exists()


def test_copy_folder_goes_on_past_a_bad_entry_then_fails(tmp_path):
    src = tmp_path / "src"
    write(src / "a.txt", "a")
    write(src / "z" / "b.txt", "b")
    os.symlink(tmp_path / "nowhere", src / "dangling")
    with pytest.raises(exceptions.FolderCopyError):
        operations.copy_folder(src, tmp_path / "dst")
    assert (tmp_path / "dst" / "a.txt").read_text() == "a"
    assert (tmp_path / "dst" / "z" / "b.txt").read_text() == "b"


def test_copy_file_overwrites_content_only(tmp_path):
    src = write(tmp_path / "src", "new content")
    os.chmod(src, 0o600)
    dst = write(tmp_path / "dst", "old")
    os.chmod(dst, 0o644)
    operations.copy_file(src, dst)
    assert dst.read_text() == "new content" and stat.S_IMODE(os.stat(dst).st_mode) == 0o644
    os.symlink(src, tmp_path / "link")
    operations.copy_file(source=tmp_path / "link", destination=tmp_path / "fresh")
    assert (tmp_path / "fresh").read_text() == "new content" and not os.path.islink(tmp_path / "fresh")


@pytest.mark.parametrize(
    "case", ["folder", "missing-parent", "same-file", "link-to-source", "fifo-source", "missing-source"]
)
def test_copy_file_failures(tmp_path, case):
    src = write(tmp_path / "src", "precious")
    (tmp_path / "folder").mkdir()
    os.symlink(src, tmp_path / "link")
    os.mkfifo(tmp_path / "fifo")
    source, destination = {
        "folder": (src, tmp_path / "folder"),
        "missing-parent": (src, tmp_path / "nope" / "dst"),
        "same-file": (src, src),
        "link-to-source": (src, tmp_path / "link"),
        "fifo-source": (tmp_path / "fifo", tmp_path / "dst"),
        "missing-source": (tmp_path / "gone", tmp_path / "dst"),
    }[case]
    with pytest.raises(exceptions.FileCopyError) as e:
        operations.copy_file(source, destination)
    assert str(e.value) == "couldn't copy file from %s to %s" % (source, destination)
    assert src.read_text() == "precious"
    assert not (tmp_path / "nope").exists()


def test_rename(tmp_path):
    a = write(tmp_path / "a", "A")
    write(tmp_path / "b", "B")
    operations.rename_file(a, tmp_path / "b")
    assert (tmp_path / "b").read_text() == "A" and not a.exists()
    (tmp_path / "dir").mkdir()
    operations.rename_folder(path=tmp_path / "dir", new_path=tmp_path / "moved")
    assert (tmp_path / "moved").is_dir()
    (tmp_path / "full").mkdir()
    write(tmp_path / "full" / "x")
    for path, new_path in [
        (tmp_path / "b", tmp_path / "moved"),
        (tmp_path / "moved", tmp_path / "full"),
        (tmp_path / "missing", tmp_path / "c"),
    ]:
        with pytest.raises(exceptions.FileRenameError) as e:
            operations.rename_file(path, new_path)
        assert str(e.value) == "couldn't rename %s to %s" % (path, new_path)


def test_remove_file(tmp_path):
    target = write(tmp_path / "target", "t")
    os.symlink(target, tmp_path / "link")
    operations.remove_file(tmp_path / "link")
    assert target.exists() and not os.path.lexists(tmp_path / "link")
    operations.remove_file(target)
    assert not target.exists()
    (tmp_path / "dir").mkdir()
    with pytest.raises(exceptions.FileRemovalError, match="^couldn't remove .*dir$"):
        operations.remove_file(tmp_path / "dir")
    assert (tmp_path / "dir").is_dir()


def test_remove_files_stops_at_the_first_failure(tmp_path):
    first, third = write(tmp_path / "1"), write(tmp_path / "3")
    with pytest.raises(exceptions.FileRemovalError) as e:
        operations.remove_files([first, tmp_path / "2", third])
    assert str(e.value) == "couldn't remove %s" % (tmp_path / "2")
    assert not first.exists() and third.exists()


def test_remove_folder_removes_links_not_their_targets(tmp_path):
    kept = write(tmp_path / "kept" / "file", "k")
    tree = tmp_path / "tree"
    write(tree / "a" / "b" / "c")
    os.symlink(tmp_path / "kept", tree / "a" / "dirlink")
    os.symlink(kept, tree / "filelink")
    operations.remove_folder(tree)
    assert not tree.exists() and kept.read_text() == "k"


@pytest.mark.parametrize("function", ["remove_folder", "remove_folder_if_it_exists"])
def test_remove_folder_refuses_files_and_links(tmp_path, function):
    f = write(tmp_path / "f")
    write(tmp_path / "real" / "inside")
    os.symlink(tmp_path / "real", tmp_path / "link")
    for path in (f, tmp_path / "link"):
        with pytest.raises(exceptions.FolderRemovalError, match="^couldn't remove "):
            getattr(operations, function)(path)
    assert f.exists() and (tmp_path / "real" / "inside").exists()


def test_remove_folder_if_it_exists(tmp_path):
    os.symlink(tmp_path / "nowhere", tmp_path / "dangling")
    assert operations.remove_folder_if_it_exists(tmp_path / "missing") is None
    assert operations.remove_folder_if_it_exists(tmp_path / "dangling") is None
    assert os.path.lexists(tmp_path / "dangling")
    write(tmp_path / "tree" / "x")
    operations.remove_folder_if_it_exists(str(tmp_path / "tree"))
    assert not (tmp_path / "tree").exists()
    with pytest.raises(TypeError):  # no path at all: the test itself fails, unguarded
        operations.remove_folder_if_it_exists(None)
    with pytest.raises(exceptions.FolderRemovalError):
        operations.remove_folder(tmp_path / "missing")


def test_move_files_to_folder(tmp_path):
    files = [write(tmp_path / "in" / n, n) for n in ("a", "b", "c")]
    (tmp_path / "sub").mkdir()
    files.append(tmp_path / "sub")
    (tmp_path / "out").mkdir()
    operations.move_files_to_folder(files, tmp_path / "out")
    assert sorted(os.listdir(tmp_path / "out")) == ["a", "b", "c", "sub"]
    assert os.listdir(tmp_path / "in") == []


def test_move_stops_at_an_existing_name_with_the_platform_error(tmp_path):
    files = [write(tmp_path / "in" / n, n) for n in ("a", "b", "c")]
    write(tmp_path / "out" / "b", "already")
    with pytest.raises(shutil.Error) as e:
        operations.move_files_to_folder(files, tmp_path / "out")
    assert type(e.value) is shutil.Error
    assert sorted(os.listdir(tmp_path / "out")) == ["a", "b"]
    assert sorted(os.listdir(tmp_path / "in")) == ["b", "c"]
    assert (tmp_path / "out" / "b").read_text() == "already"


def test_copy_files_to_folder(tmp_path):
    a = write(tmp_path / "in" / "a", "new")
    os.chmod(a, 0o751)
    os.utime(a, (1_000_000, 1_000_000))
    write(tmp_path / "out" / "a", "old")
    os.symlink(a, tmp_path / "in" / "link")
    operations.copy_files_to_folder([a, tmp_path / "in" / "link"], tmp_path / "out")
    copied = tmp_path / "out" / "a"
    assert copied.read_text() == "new" and stat.S_IMODE(os.stat(copied).st_mode) == 0o751
    assert os.stat(copied).st_mtime != 1_000_000
    assert not os.path.islink(tmp_path / "out" / "link") and (tmp_path / "out" / "link").read_text() == "new"
    (tmp_path / "in" / "dir").mkdir()
    with pytest.raises(OSError):
        operations.copy_files_to_folder([tmp_path / "in" / "dir"], tmp_path / "out")


def test_error_classes_are_looked_up_when_raised(tmp_path, monkeypatch):
    class Replaced(Exception):
        pass

    monkeypatch.setattr(exceptions, "FileRemovalError", Replaced)
    with pytest.raises(Replaced):
        operations.remove_file(tmp_path / "missing")
