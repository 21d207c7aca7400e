"""Yes-or-no questions about paths."""

import os


def file_exists(path):
    return os.path.isfile(path)


def folder_exists(path):
    return os.path.isdir(path)
