"""Errors of the computer-vision tools: each is raised with one message text
and told apart by class."""


class BadVideoFilename(Exception):
    pass


class OCRNotFound(Exception):
    pass


class GPUNotFound(Exception):
    pass


class MPSNotFound(Exception):
    pass


class BadImageURL(Exception):
    pass


class ImageNotReadable(Exception):
    pass
