"""The runtime's fast paths (`vrt::within` on a deadline of its own, JSON on
the json module's C steps) and what stands in for them: the json functions
themselves when the C steps are missing, and `asyncio.wait_for` and plain json
with the fast paths switched off (VANTU_FAST_PATHS=0)."""

import pytest

# The cases run the test-only module in fresh interpreters.
pytest.importorskip("vantu._probe", reason="needs the test-only vantu._probe, which scripts/setup builds")

# (function, argument) as Python expressions, for this process and a fresh one.
JSON_CASES = [
    ("dumps", '{"b": "é", "a": [1, 2.0, None, True], "c": {"d": []}}'),
    ("dumps", '"text with \\n and é"'),
    ("dumps", '[float("nan"), float("inf"), -float("inf")]'),
    ("dumps", '{1: "int key", True: "bool key", None: "none key", 2.5: "float key"}'),
    ("dumps", "{1, 2}"),
    ("dumps", '{(1, 2): "tuple key"}'),
    ("dumps", 'b"bytes"'),
    ("loads", '\'{"a": [1, 2.5, null, true], "b": "\\\\u00e9"}\''),
    ("loads", "'  [1, 2]  \\n'"),
    ("loads", "'NaN'"),
    ("loads", "b'{\"bytes\": 1}'"),
    ("loads", "'{\"a\": 1'"),
    ("loads", "'[1] x'"),
    ("loads", "''"),
    ("loads", "\"{'a': 1}\""),
]

COMPARE = """
import json, json.encoder, json.scanner
for module, name in {removed!r}:
    delattr(eval(module), name)
from vantu import _probe as probe

def outcome(fn, arg):
    try:
        return "value", repr(fn(arg))
    except Exception as e:
        return type(e).__name__, str(e)

for fn, expression in {cases!r}:
    ours, theirs = outcome(getattr(probe, fn), eval(expression)), outcome(getattr(json, fn), eval(expression))
    print(ours == theirs, fn, expression, ours, theirs)
"""


@pytest.mark.parametrize(
    "removed",
    [
        [],
        [("json.encoder", "c_make_encoder"), ("json.scanner", "c_make_scanner")],
        [("json", "_default_encoder"), ("json", "_default_decoder")],
    ],
    ids=["c-steps", "no-c-steps", "no-default-coders"],
)
def test_json_gives_the_json_modules_texts_and_errors(fresh_python, removed):
    lines = fresh_python(COMPARE.format(removed=removed, cases=JSON_CASES)).splitlines()
    assert len(lines) == len(JSON_CASES)
    assert [line for line in lines if not line.startswith("True")] == []


SWITCHED = """
import asyncio, json
from vantu import _probe as probe

# json.dumps with its defaults encodes through json._default_encoder.
json._default_encoder = json.JSONEncoder()
json._default_encoder.encode = lambda value: "json.dumps itself"

async def main():
    waiting = asyncio.ensure_future(probe.within(asyncio.sleep(0.05, "late"), 5))
    await asyncio.sleep(0)
    return type(waiting._fut_waiter).__name__, await waiting

print(asyncio.run(main()), probe.dumps([1]))
"""


@pytest.mark.parametrize(
    "switch, expected",
    [
        (None, "('deadline', 'late') [1]"),
        ("1", "('deadline', 'late') [1]"),
        ("0", "('Future', 'late') json.dumps itself"),
    ],
)
def test_the_fast_paths_can_be_switched_off(fresh_python, monkeypatch, switch, expected):
    monkeypatch.delenv("VANTU_FAST_PATHS", raising=False)
    env = {} if switch is None else {"VANTU_FAST_PATHS": switch}
    assert fresh_python(SWITCHED, env=env).strip() == expected
