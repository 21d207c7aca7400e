"""Weights, device, unload, settings and version tasks through a real worker."""

import pytest

OK = {"status": "ok"}
NO_WEIGHTS_CPU = {"error": "you have to load weights before sending the algorithm to the cpu."}
NO_WEIGHTS_GPU = {"error": "you have to load weights before sending the algorithm to the gpu."}
PLACED_CPU = {"error": "you have to unload the algorithm before sending it to cpu."}
PLACED_GPU = {"error": "you have to unload the algorithm before sending it to gpu."}
WEIGHTS_AGAIN = {"error": "you have to unload the algorithm before loading weights to it again."}
NOT_LOADED = {"error": "you have to load the algorithm before unloading it."}
NOT_READY = {"error": "you have to send the algorithm to the cpu or gpu before calling detect()."}

# (task, arguments, answer, the algorithm call it makes, or None for a refusal)
SEQUENCE = [
    # empty
    ("to_cpu", (), NO_WEIGHTS_CPU, None),
    ("to_gpu", (), NO_WEIGHTS_GPU, None),
    ("unload", (), NOT_LOADED, None),
    ("detect", ("missing.png",), NOT_READY, None),
    ("set", ({"threshold": 0.5},), OK, ["set", {"threshold": 0.5}]),
    ("set_version_task", ("v2",), OK, ["set_version", "v2"]),
    # the device goes to the algorithm as it came
    ("load_weights", ("best.pt", "cuda"), OK, ["load_weights", "best.pt", "cuda"]),
    # weights loaded
    ("load_weights", ("other.pt", "cpu"), WEIGHTS_AGAIN, None),
    ("unload", (), NOT_LOADED, None),
    ("detect", ("missing.png",), NOT_READY, None),
    ("set_version_task", ("v3",), OK, ["set_version", "v3"]),
    ("to_gpu", (), OK, ["to_gpu"]),
    # ready, on the gpu
    ("to_cpu", (), PLACED_CPU, None),
    ("to_gpu", (), PLACED_GPU, None),
    ("load_weights", ("other.pt", "gpu"), WEIGHTS_AGAIN, None),
    ("set", ({},), OK, ["set", {}]),
    ("unload", (), OK, ["unload"]),
    # empty again: a device move takes unload, weights and the other device
    ("to_cpu", (), NO_WEIGHTS_CPU, None),
    ("load_weights", ("best.pt", "gpu"), OK, ["load_weights", "best.pt", "gpu"]),
    ("to_cpu", (), OK, ["to_cpu"]),
]


def test_configuration_sequence_follows_the_state_machine(worker):
    expected_calls = [["set_logger", "ObjectDetectionWebsocketLogger"]]
    for task, args, answer, call in SEQUENCE:
        assert worker.call(task, *args) == answer, (task, args)
        if call:
            expected_calls.append(call)
        # A refusal never reaches the algorithm.
        assert worker.journal() == expected_calls, (task, args)


def test_parameters_may_be_named_and_are_all_required(worker):
    assert worker.call("load_weights", weights="w", device="mps") == OK
    assert worker.journal("load_weights") == [["load_weights", "w", "mps"]]
    with pytest.raises(TypeError):
        worker.call("set_version_task")
    with pytest.raises(TypeError):
        worker.call("set", {}, {})


@pytest.mark.parametrize(
    "steps, failing, answer, after",
    [
        # A failed load changes no flag: loading again is not refused.
        ([], ("load_weights", "broken", "cpu"), {"error": "weights file is damaged"}, ("load_weights", "w", "cpu")),
        ([], ("set_version_task", "missing"), {"error": "no version missing"}, ("set_version_task", "v1")),
        # A failed unload keeps both flags: the algorithm is still placed.
        ([("load_weights", "stuck", "cpu"), ("to_cpu",)], ("unload",), {"error": "couldn't unload algorithm."}, None),
    ],
)
def test_a_failed_call_answers_its_text_and_keeps_the_flags(worker, steps, failing, answer, after):
    for step in steps:
        assert worker.call(*step) == OK
    assert worker.call(*failing) == answer
    if after:
        assert worker.call(*after) == OK
    else:
        assert worker.call("to_cpu") == PLACED_CPU
        assert worker.call("detect", "missing.png") == {"error": "file missing.png not found."}


def test_a_failed_unload_logs_its_cause(worker):
    worker.call("load_weights", "stuck", "cpu")
    worker.call("to_gpu")
    assert worker.call("unload") == {"error": "couldn't unload algorithm."}
    worker.wait_log("couldn't unload algorithm: RuntimeError: device is busy")


def test_before_deploy(start_worker):
    bare = start_worker(deploy=False)
    assert bare.call("alive") == {"status": "alive"}
    missing = "'NoneType' object has no attribute "
    assert bare.call("set_version_task", "v1") == {"error": missing + "'set_version'"}
    assert bare.call("set", {}) == {"error": missing + "'set'"}
    assert bare.call("load_weights", "w", "cpu") == {"error": missing + "'load_weights'"}
    assert bare.call("to_cpu") == NO_WEIGHTS_CPU
    assert bare.call("unload") == NOT_LOADED
    with pytest.raises(AttributeError, match="'train'"):
        bare.call("train_task", "d", "e", {}, "w", {})
    assert bare.journal() == []


@pytest.mark.parametrize(
    "steps, pair, answers",
    [
        ([], ("load_weights", "load_weights"), [OK, WEIGHTS_AGAIN]),
        ([("load_weights", "w", "cpu")], ("to_cpu", "to_gpu"), [OK, PLACED_CPU, PLACED_GPU]),
        ([("load_weights", "w", "cpu"), ("to_cpu",)], ("unload", "unload"), [OK, NOT_LOADED]),
    ],
)
def test_two_configuration_tasks_at_once_pass_one_gate_once(worker, steps, pair, answers):
    for step in steps:
        assert worker.call(*step) == OK
    # Each call of the algorithm takes a while, so both tasks are in the
    # worker together.
    assert worker.call("set", {"config_delay": 0.5}) == OK
    arguments = {"load_weights": ("w", "cpu")}
    results = [worker.send(task, *arguments.get(task, ())) for task in pair]
    got = [r.get(timeout=20) for r in results]
    assert OK in got and len([g for g in got if g == OK]) == 1
    assert all(g in answers for g in got)
    made = worker.journal(*pair)
    assert len(made) == 1 + len([s for s in steps if s[0] in pair])


def test_pickled_tasks_are_refused_whatever_the_configuration_module_says(start_worker, tmp_path):
    # A configuration module read from the environment that would let pickle in.
    (tmp_path / "lenient_config.py").write_text('accept_content = ["json", "pickle"]\n')
    # C_FORCE_ROOT: as root, a worker that let pickle in would otherwise refuse to start at all.
    env = {"CELERY_CONFIG_MODULE": "lenient_config", "PYTHONPATH": str(tmp_path), "C_FORCE_ROOT": "1"}
    worker = start_worker(env=env)
    worker.client.send_task(
        "vantu.computer_vision.object_detection.tasks.set_version_task", args=("pickled",), serializer="pickle"
    )
    worker.wait_log("Refusing to deserialize untrusted content of type pickle")
    assert worker.call("set_version_task", "json") == OK
    assert worker.journal("set_version") == [["set_version", "json"]]
