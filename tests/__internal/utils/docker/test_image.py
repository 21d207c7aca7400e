"""Algorithm images on a real Docker Engine: existence, listings, names and
removal."""

import pytest

docker = pytest.importorskip("docker")

from docker.models.images import Image  # noqa: E402

from vantu.__internal.utils.docker import client, exceptions, image  # noqa: E402


def test_an_empty_engine(engine):
    assert image.get_all_installed() == []
    assert image.get_all_algorithms_installed() == []
    assert image.exists("vantu/detector") is False


def test_client_reads_the_environment_at_each_call(engine, monkeypatch):
    assert client.get().ping() is True
    low_level = client.get(low_level=True)
    assert isinstance(low_level, docker.APIClient) and low_level.ping() is True
    monkeypatch.setenv("DOCKER_HOST", "unix://" + engine.folder + "/nothing-here.sock")
    for low in (False, True):
        with pytest.raises(docker.errors.DockerException):
            client.get(low_level=low)


@pytest.mark.parametrize(
    "images",
    [
        # Each image: its tags, and the algorithm name it is listed as (None: not listed).
        [(("vantu/detector:1",), "detector"), (("vantu/detector:2",), "detector")],
        [(("vantu/base:1",), None), (("vantu/basement:1",), "basement"), (("vantu/tracker",), "tracker")],
        # The engine lists an image's tags in lexical order; only the first counts.
        [(("other/tool:1", "vantu/detector:1"), None)],
        [(("vantu/detector:1", "zeta/tool:1"), "detector")],
        [((), None), (("myvantu/db:1",), None), (("mirror/vantu/detector:1",), "vantu")],
    ],
    ids=["two-versions", "base", "first-tag-other", "first-tag-algorithm", "untagged-and-paths"],
)
def test_installed_algorithms(engine, images):
    names = {engine.make_image(*tags): name for tags, name in images}
    assert sorted(i.id for i in image.get_all_installed()) == sorted(names)
    # The engine breaks ties in its order (images made in the same second) anew at each listing.
    listed = image.get_all_algorithms_installed()
    assert sorted(listed) == sorted(name for name in names.values() if name is not None)


def test_exists_counts_the_images_of_a_name(engine):
    engine.make_image("vantu/detector:1", "vantu/detector:2")
    cases = {"vantu/detector": True, "vantu/detector:2": True, "vantu/detector:3": False, "vantu/det": False}
    assert {name: image.exists(image_name=name) for name in cases} == cases


def test_get_and_get_name(engine):
    tagged = engine.make_image("zeta/tool:1", "vantu/detector:1")
    untagged = engine.make_image()
    assert image.get("zeta/tool:1").id == tagged
    assert image.get_name(image.get(image_name="zeta/tool:1")) == "vantu/detector:1"
    assert image.get_name(image.get(untagged)) == ""
    # An engine that gives null for no tags.
    assert image.get_name(Image(attrs={"Id": untagged, "RepoTags": None})) == ""
    with pytest.raises(docker.errors.ImageNotFound):
        image.get("vantu/detector")


def test_an_unreachable_engine_fails_the_queries(engine, monkeypatch):
    monkeypatch.setenv("DOCKER_HOST", "unix://" + engine.folder + "/nothing-here.sock")
    for query in (lambda: image.exists("vantu/x"), image.get_all_installed, image.get_all_algorithms_installed):
        with pytest.raises(docker.errors.DockerException):
            query()


@pytest.mark.parametrize(
    "name, algorithm",
    [
        ("vantu/detector:1", True),
        ("vantu/detector", True),
        ("mirror/vantu/detector:1", True),
        ("registry.local:5000/vantu/detector:1", True),
        # Not a whole path component: not ours.
        ("myvantu/db:1", False),
        ("mirror/myvantu/db:1", False),
        ("other/vantu:1", False),
        ("vantu", False),
        ("", False),
    ],
)
def test_is_an_algorithm(name, algorithm):
    assert image.is_an_algorithm(name) is algorithm


def test_is_an_algorithm_reads_the_prefix_at_each_call(monkeypatch):
    monkeypatch.setattr(image, "ALGORITHM_IMAGE_PREFIX", "acme/")
    assert image.is_an_algorithm("acme/detector:1") is True
    assert image.is_an_algorithm(image_name="vantu/detector:1") is False


@pytest.mark.parametrize(
    "name, algorithm",
    [
        ("vantu/detector:2.1", "detector"),
        ("vantu/detector", "detector"),
        ("mirror/vantu/detector:1", "vantu"),
    ],
)
def test_get_algorithm_name(name, algorithm):
    assert image.get_algorithm_name(name) == algorithm


def test_get_algorithm_name_needs_a_slash():
    with pytest.raises(IndexError, match="list index out of range"):
        image.get_algorithm_name("detector:1")


def test_remove_algorithm(engine, capsys):
    engine.make_image("vantu/detector", "vantu/detector:1")
    kept = engine.make_image("vantu/tracker")
    assert image.remove_algorithm("detector") is None
    assert capsys.readouterr().out == "detector removed from your system\n"
    assert [i.id for i in engine.client.images.list()] == [kept]


@pytest.mark.parametrize(
    "tags, left",
    [
        # Other repositories keep their names, and so the image.
        (("vantu/shared", "other/tool:1"), ["other/tool:1"]),
        (("other/tool:1", "vantu/shared", "vantu/shared:2", "zeta/x:3"), ["other/tool:1", "zeta/x:3"]),
        # A tag of another algorithm is another repository too.
        (("vantu/shared", "vantu/sharedx:1"), ["vantu/sharedx:1"]),
    ],
)
def test_remove_algorithm_keeps_the_names_of_other_repositories(engine, capsys, tags, left):
    shared = engine.make_image(*tags)
    assert image.remove_algorithm("shared") is None
    assert capsys.readouterr().out == "shared removed from your system\n"
    (kept,) = engine.client.images.list()
    assert kept.id == shared and sorted(kept.tags) == left


def test_remove_algorithm_of_an_image_that_another_name_runs(engine):
    shared = engine.make_image("vantu/shared", "other/tool:1")
    running = engine.client.containers.run("other/tool:1", detach=True)
    image.remove_algorithm("shared")
    assert engine.client.images.get(shared).tags == ["other/tool:1"]
    running.reload()
    assert running.status == "running"


def error_text(step):
    """The text of the engine error that `step` raises."""
    with pytest.raises(docker.errors.DockerException) as raised:
        step()
    return str(raised.value)


@pytest.mark.parametrize("case", ["not-installed", "tagged-only", "in-use", "unreachable"])
def test_remove_algorithm_failures(engine, capsys, monkeypatch, case):
    removal = "couldn't remove detector (%s)"
    if case == "not-installed":
        engine.make_image("myvantu/detector")
        kind, text = exceptions.DockerImageNotFound, "detector is not installed in your system"
    elif case == "tagged-only":
        # The repository exists, but its untagged name means ":latest".
        engine.make_image("vantu/detector:1")
        kind, text = exceptions.DockerImageRemovalError, removal % error_text(lambda: image.get("vantu/detector"))
    elif case == "in-use":
        held = engine.make_image("vantu/detector")
        engine.client.containers.run("vantu/detector", detach=True)
        refusal = error_text(lambda: engine.client.images.remove(held, force=True))
        kind, text = exceptions.DockerImageRemovalError, removal % refusal
    else:
        engine.make_image("vantu/detector")
        monkeypatch.setenv("DOCKER_HOST", "unix://" + engine.folder + "/nothing-here.sock")
        kind, text = exceptions.DockerImageRemovalError, removal % error_text(client.get)
    before = sorted(i.id for i in engine.client.images.list())

    with pytest.raises(kind) as raised:
        image.remove_algorithm(algorithm_name="detector")

    assert type(raised.value) is kind and raised.value.args == (text,)
    assert capsys.readouterr().out == ""
    assert sorted(i.id for i in engine.client.images.list()) == before
