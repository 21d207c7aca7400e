"""Paths, links, hidden folders and ownership, on real files."""

import grp
import os
import pwd
import sys

import pytest

from vantu.__internal.utils import system

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="changing owners needs root")


@pytest.mark.parametrize(
    "parts, joined",
    [
        (("a", "/b", "c"), "/b/c"),
        (("a", ""), "a" + os.sep),
        (("a/", "b"), "a/b"),
        (("", "b"), "b"),
        (("a", "..", "./b"), "a/.././b"),
        (("/x",), "/x"),
    ],
)
def test_join_paths(parts, joined):
    assert system.join_paths(*parts) == joined


def test_join_paths_refuses_keywords_and_no_parts():
    with pytest.raises(TypeError, match="join_paths"):
        system.join_paths(paths="a")
    with pytest.raises(TypeError):
        system.join_paths()
    with pytest.raises(TypeError):
        system.join_paths("a", 3)


def test_absolute_path_is_lexical(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.symlink("/", tmp_path / "link")
    assert system.get_absolute_path("a/./b//../c/") == str(tmp_path / "a" / "c")
    assert system.get_absolute_path(relative_path="link/..") == str(tmp_path)
    assert system.get_absolute_path("/x/../y") == "/y"


@pytest.mark.parametrize(
    "url, name",
    [
        ("https://host/models/weights.pt?v=2#top", "weights.pt"),
        ("https://host/models/", ""),
        ("https://host", ""),
        ("https://host/a/my%20file.zip", "my%20file.zip"),
        ("https://host/a/file.tar;type=a", "file.tar"),
        ("plain-name.bin", "plain-name.bin"),
        ("folder/file.txt;v=1", "file.txt"),
    ],
)
def test_filename_from_url(url, name):
    assert system.get_filename_from_url(url) == name


def test_delete_file(tmp_path):
    target = tmp_path / "target"
    target.write_text("x")
    link = tmp_path / "link"
    link.symlink_to(target)
    system.delete_file(str(link))
    assert not link.is_symlink() and target.exists()
    system.delete_file(path=target)
    assert not target.exists()
    with pytest.raises(FileNotFoundError):
        system.delete_file(str(target))
    with pytest.raises(IsADirectoryError):
        system.delete_file(str(tmp_path))


def test_symbolic_links(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "f.txt").write_text("hello")
    (tmp_path / "links").mkdir()
    assert system.create_file_symlink("../data/f.txt", str(tmp_path / "links" / "f")) is None
    assert os.readlink(tmp_path / "links" / "f") == "../data/f.txt"
    assert (tmp_path / "links" / "f").read_text() == "hello"
    system.create_folder_symlink(source=str(tmp_path / "data"), destination=str(tmp_path / "links" / "d"))
    assert (tmp_path / "links" / "d" / "f.txt").read_text() == "hello"
    system.create_file_symlink("missing", str(tmp_path / "links" / "dangling"))
    assert os.readlink(tmp_path / "links" / "dangling") == "missing"
    with pytest.raises(FileExistsError):
        system.create_file_symlink("x", str(tmp_path / "links" / "f"))
    with pytest.raises(FileNotFoundError):
        system.create_folder_symlink("x", str(tmp_path / "nowhere" / "d"))


@pytest.mark.parametrize(
    "os_name, call",
    [("Windows", ["attrib", "+H"]), ("Darwin", ["chflags", "hidden"]), ("Linux", None), ("FreeBSD", None)],
)
def test_hide_folder(tools, monkeypatch, tmp_path, os_name, call):
    folder = tmp_path / "my models; touch pwned 'x'"
    folder.mkdir()
    monkeypatch.setattr(system, "get_os_name", lambda: os_name)
    assert system.hide_folder(str(folder)) is None
    assert tools.calls() == ([call + [str(folder)]] if call else [])
    assert not (tmp_path / "pwned").exists()


def test_hide_folder_without_the_program(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(system, "get_os_name", lambda: "Darwin")
    assert system.hide_folder(str(tmp_path)) is None


class Owners:
    """A tree A/{B/g, f} in tmp_path, and an outside file and folder."""

    def __init__(self, root):
        self.top = root / "A"
        (self.top / "B").mkdir(parents=True)
        (self.top / "B" / "g").write_text("g")
        (self.top / "f").write_text("f")
        self.outside = root / "outside"
        self.outside.mkdir()
        (self.outside / "secret").write_text("s")

    def owners(self, *paths):
        return [(os.lstat(p).st_uid, os.lstat(p).st_gid) for p in paths]

    def all_entries(self):
        found = [self.top]
        for folder, dirs, files in os.walk(self.top):
            found += [os.path.join(folder, n) for n in dirs + files]
        return found


@pytest.fixture
def tree(tmp_path):
    return Owners(tmp_path)


@pytest.fixture
def changes():
    """The paths whose owner the interpreter was asked to change, in order."""
    seen = []
    recording = [False]

    def hook(event, args):
        if recording[0] and event == "os.chown":
            seen.append(os.fspath(args[0]))

    sys.addaudithook(hook)
    recording[0] = True
    yield seen
    recording[0] = False


@as_root
def test_recursive_chown_order(tree, changes):
    system.chown(str(tree.top), 4321, recursive=True)
    top = str(tree.top)
    assert changes == [top, top + "/B", top + "/f", top + "/B", top + "/B/g"]
    assert set(tree.owners(*tree.all_entries())) == {(4321, 4321)}


@as_root
def test_recursive_chown_does_not_follow_links_in_the_tree(tree):
    os.symlink(tree.outside / "secret", tree.top / "to-secret")
    os.symlink(tree.outside, tree.top / "B" / "to-outside")
    os.symlink(tree.top / "gone", tree.top / "dangling")
    before = tree.owners(tree.outside, tree.outside / "secret")
    system.chown(str(tree.top), 4321, 5432, recursive=True)
    assert tree.owners(tree.outside, tree.outside / "secret") == before
    assert set(tree.owners(*tree.all_entries())) == {(4321, 5432)}
    assert len(tree.all_entries()) == 7


@as_root
def test_chown_of_one_path_follows_a_link(tree):
    link = tree.top / "to-secret"
    os.symlink(tree.outside / "secret", link)
    system.chown(str(link), 4321, 0)
    assert tree.owners(tree.outside / "secret") == [(4321, 0)]
    system.chown(str(link), 0, recursive=True)
    assert tree.owners(tree.outside / "secret") == [(0, 0)]


@as_root
def test_chown_by_name(tree):
    user = pwd.getpwuid(65534)
    group = grp.getgrgid(65534)
    system.chown(str(tree.top), user.pw_name, group.gr_name, recursive=True)
    assert set(tree.owners(*tree.all_entries())) == {(65534, 65534)}


@as_root
@pytest.mark.parametrize(
    "user, group, message",
    [
        ("no-such-user-xyz", "root", "no such user: 'no-such-user-xyz'"),
        ("root", "no-such-group-xyz", "no such group: 'no-such-group-xyz'"),
    ],
)
def test_chown_with_unknown_names_changes_nothing(tree, user, group, message):
    before = tree.owners(*tree.all_entries())
    for recursive in (False, True):
        with pytest.raises(LookupError) as e:
            system.chown(str(tree.top), user, group, recursive=recursive)
        assert str(e.value) == message
    assert tree.owners(*tree.all_entries()) == before


@as_root
def test_group_defaults_to_the_user(tree):
    names = {g.gr_name for g in grp.getgrall()}
    user = next((u.pw_name for u in pwd.getpwall() if u.pw_name not in names), None)
    if user is None:
        pytest.skip("every user here has a group of the same name")
    with pytest.raises(LookupError, match="no such group"):
        system.chown(str(tree.top), user)


@as_root
def test_chown_of_a_file_or_a_missing_path(tree, changes):
    system.chown(str(tree.top / "f"), 4321, recursive=True)
    assert changes == [str(tree.top / "f")]
    assert system.chown(str(tree.top / "missing"), 4321, recursive=True) is None
    assert changes == [str(tree.top / "f")]
    with pytest.raises(FileNotFoundError):
        system.chown(str(tree.top / "missing"), 4321)
    with pytest.raises(ValueError):
        system.chown(str(tree.top), None, None)
