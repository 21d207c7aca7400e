"""Base of the computer-vision algorithm classes.

An algorithm class derives from ``ComputerVisionAPI`` (through a task base
such as the OCR module's ``OCRAPI``) and supplies the abstract operations its
task base marks; the base gives it its field folder and its name.
"""

import abc


# Abstract through its task bases: the metaclass makes their abstract
# operations binding on the algorithm classes.
class ComputerVisionAPI(metaclass=abc.ABCMeta):  # noqa: B024
    """The field folder of every computer-vision algorithm below the
    per-user system folder is ``field_name``: the folder the sessions'
    installers put the field's algorithms and datasets in (see
    ``vantu.__internal.data.layout``)."""

    def __init__(self, algorithm_name):
        self.algorithm_name = algorithm_name
        self.field_name = "computer-vision"
