import pytest

pytest.importorskip("torch")
pytest.importorskip("pytesseract")

import vantu.__internal.utils.system as system  # noqa: E402
from vantu.computer_vision import (  # noqa: E402
    api,
    exceptions,
    ocr,  # noqa: E402
)
from vantu.computer_vision.object_detection import utils  # noqa: E402


def test_binds_its_neighbours_and_dependencies():
    import abc
    import warnings

    import numpy
    import pytesseract
    import torch

    import vantu.exceptions
    from vantu.__internal.data import config
    from vantu.__internal.utils import log
    from vantu.__internal.utils.io import info

    expected = {
        "warnings": warnings,
        "OCRNotFound": exceptions.OCRNotFound,
        "GPUNotFound": exceptions.GPUNotFound,
        "MPSNotFound": exceptions.MPSNotFound,
        "crop": utils.crop,
        "ComputerVisionAPI": api.ComputerVisionAPI,
        "io_info": info,
        "system": system,
        "config": config,
        "log": log,
        "abstractmethod": abc.abstractmethod,
        "exceptions": vantu.exceptions,
        "np": numpy,
        "pytesseract": pytesseract,
        "torch": torch,
    }
    names = [n for n in vars(ocr) if not n.startswith("__")]
    assert names == list(expected) + ["on_same_line", "segment_lines", "Small", "Medium", "Large", "load", "OCRAPI"]
    for name, value in expected.items():
        assert getattr(ocr, name) is value, name


def test_loading_silences_every_warning_once(fresh_python):
    out = fresh_python(
        """
        import importlib, io, sys, warnings
        import vantu.computer_vision.ocr as ocr
        filters = list(warnings.filters)
        print(("ignore", None, Warning, None, 0) in filters)
        importlib.import_module("vantu.computer_vision.ocr")
        print(warnings.filters == filters)
        sys.stderr = io.StringIO()
        for category in (UserWarning, DeprecationWarning, RuntimeWarning):
            warnings.warn("shown?", category)
        print(repr(sys.stderr.getvalue()))
        """
    )
    assert out.splitlines() == ["True", "True", "''"]


def test_loads_and_reads_without_keras_ocr_or_transformers(fresh_python, tmp_path):
    out = fresh_python(
        """
        import sys
        sys.modules["keras_ocr"] = None  # as if not installed
        sys.modules["transformers"] = None
        import numpy as np
        from vantu.computer_vision import ocr
        print(ocr.Small().read(np.full((40, 40, 3), 255, np.uint8)).strip() == "")
        for reader in (ocr.Medium, ocr.Large):
            try:
                reader()
            except ImportError as e:
                print(type(e).__name__)
        """
    )
    assert out.splitlines() == [
        "loading the small OCR model...",
        "small OCR model loaded successfully",
        "True",
        "ModuleNotFoundError",
        "ModuleNotFoundError",
    ]


def test_a_missing_neighbour_fails_the_load_with_its_own_error(fresh_python):
    out = fresh_python(
        """
        import sys
        sys.modules["vantu.__internal.utils.system"] = None
        try:
            import vantu.computer_vision.ocr
        except ImportError as e:
            print(type(e).__name__, e.name)
        """
    )
    assert out.strip() == "ModuleNotFoundError vantu.__internal.utils.system"
