"""Errors of the file operations.

Each is raised with one message text that names the path (or paths)
concerned; they are told apart by class only.
"""


class FolderCreationError(Exception):
    pass


class FolderCopyError(Exception):
    pass


class FileCopyError(Exception):
    pass


class FileRenameError(Exception):
    pass


class FileRemovalError(Exception):
    pass


class FolderRemovalError(Exception):
    pass


class JSONFileCreationError(Exception):
    pass


class JSONFileParseError(Exception):
    pass


class YAMLFileCreationError(Exception):
    pass


class YAMLFileParseError(Exception):
    pass


class TXTFileCreationError(Exception):
    pass
