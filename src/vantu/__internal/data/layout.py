"""Where installed algorithms and datasets live in the per-user system folder
(``config.get_system_folder_path()``, asked anew at every call)::

    <field>/<subfield>/algorithms/<algorithm>/<code folder>                the algorithm's code
    <field>/<subfield>/algorithms/<algorithm>/versions/<version>           one of its versions
    <field>/<subfield>/algorithms/<algorithm>/versions/<version>/weights/  weights installed with it
    <field>/<subfield>/datasets/<dataset>/formats/<label format>           a dataset in one label format

The field and subfield are folder names such as "computer-vision" and
"object-detection"; the code folder's name is ``config.algorithm_code_folder_name``.
Every other name comes from the platform and must be one path segment
(``check_name``), so that no path leaves its folder.
"""

import os

from . import config


def check_name(value, what):
    """The text naming one folder or file that ``value`` is (a number names
    one by its text); ValueError otherwise."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        value = str(value)
    if not isinstance(value, str) or value in ("", ".", "..") or any(c in value for c in "/\\\0"):
        raise ValueError("%s %r is not a single path segment" % (what, value))
    return value


def algorithm_folder(field, subfield, algorithm):
    return os.path.join(config.get_system_folder_path(), field, subfield, "algorithms", algorithm)


def code_folder(field, subfield, algorithm):
    return os.path.join(algorithm_folder(field, subfield, algorithm), config.algorithm_code_folder_name)


def version_folder(field, subfield, algorithm, version):
    return os.path.join(algorithm_folder(field, subfield, algorithm), "versions", version)


def weights_path(field, subfield, algorithm, version, weights):
    return os.path.join(version_folder(field, subfield, algorithm, version), "weights", weights)


def dataset_format_folder(field, subfield, dataset, label_format):
    return os.path.join(config.get_system_folder_path(), field, subfield, "datasets", dataset, "formats", label_format)
