import os
import subprocess
import sys

import pytest

CODE = """
import os
from vantu.__internal.data import environment
first = environment.NAME
os.environ["VANTU_ENVIRONMENT"] = "changed later"
print(repr(first), repr(environment.NAME), environment.__file__.endswith(".so"))
"""


@pytest.mark.parametrize(
    "value, expected",
    [(None, "production"), ("staging", "staging"), ("  Mixed Case ", "  Mixed Case "), ("", "")],
)
def test_name_is_read_once_at_load(value, expected):
    env = {k: v for k, v in os.environ.items() if k != "VANTU_ENVIRONMENT"}
    if value is not None:
        env["VANTU_ENVIRONMENT"] = value
    out = subprocess.run([sys.executable, "-c", CODE], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "%r %r True" % (expected, expected)
