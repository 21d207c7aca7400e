"""Errors of the algorithm images and containers: each is raised with one
message text and told apart by class. None of them is a kind of the Docker
SDK's own errors."""


class DockerImageNotFound(Exception):
    pass


class DockerImageRemovalError(Exception):
    pass


class DockerImageLoadError(Exception):
    pass


class DockerImageLoadCancelled(Exception):
    pass


class DockerContainerNotFound(Exception):
    pass


class DockerEngineUnreachable(Exception):
    """The engine could not be reached, or went away, during a launch."""
