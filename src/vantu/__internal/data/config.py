"""Where the package keeps its files on this machine.

VANTU_HOME (default ~/.vantu) is the per-user folder; it holds the record
store and the system folder that the setup creates.
"""

import os

WEB_URL = os.environ.get("VANTU_WEB_URL", "https://vantu.ai")

dataset_format_path_name = "default"
algorithm_code_folder_name = "code"


def get_home_folder_path():
    return os.path.abspath(os.path.expanduser(os.environ.get("VANTU_HOME") or os.path.join("~", ".vantu")))


def get_system_folder_path():
    return os.path.join(get_home_folder_path(), "system")


def get_database_path():
    return os.path.join(get_home_folder_path(), "vantu.db")


def system_folder_exists():
    return os.path.isdir(get_system_folder_path())


def ensure_private_folder(path):
    """Create ``path`` (and parents) readable by this user only.

    A folder that exists already is left as it is.
    """
    if not os.path.isdir(path):
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chmod(path, 0o700)
    return path


algorithms_usage_shelve_path = os.path.join(get_system_folder_path(), "algorithms_usage")
