"""The training task through a real worker."""

import pytest

OK = {"status": "ok"}
ARGS = ("dataset-1", {"id": 7}, {"epochs": 3, "seconds": 0.5}, "start.pt", {"upload": True, "tags": ["a"]})

# The steps to a state, and what to_cpu answers in it.
STATES = {
    "empty": ([], {"error": "you have to load weights before sending the algorithm to the cpu."}),
    "weights loaded": ([("load_weights", "w", "cpu")], OK),
    "ready": (
        [("load_weights", "w", "cpu"), ("to_gpu",)],
        {"error": "you have to unload the algorithm before sending it to cpu."},
    ),
}


@pytest.mark.parametrize("state", STATES)
def test_training_reports_its_end_after_train_returns(worker, events, state):
    steps, to_cpu = STATES[state]
    for step in steps:
        assert worker.call(*step) == OK
    result = worker.send("train_task", *ARGS)
    # While the algorithm trains, nothing is reported.
    assert events.wait(lambda e: e, timeout=0.3, quiet=True) == []
    assert result.get(timeout=20) == OK
    assert events.wait(lambda e: e) == [("finished_training", ())]
    # The five values reach train in order; kwargs stays one map.
    assert worker.journal("train") == [["train", *ARGS]]
    # The flags are as they were.
    assert worker.call("to_cpu") == to_cpu


def test_parameters_may_be_named(worker, events):
    names = ("dataset", "experiment", "hyperparameters", "weights", "kwargs")
    assert worker.call("train_task", **dict(zip(names, ARGS, strict=True))) == OK
    assert worker.journal("train") == [["train", *ARGS]]


def test_a_failed_training_reports_an_error_and_fails_the_task(worker, events):
    result = worker.send("train_task", "d", "e", {"fail": True}, "w", {})
    with pytest.raises(RuntimeError, match="training diverged"):
        result.get(timeout=20)
    assert result.state == "FAILURE"
    assert events.wait(lambda e: e) == [("error_ocurred", ("training diverged",))]
    assert events.wait(lambda e: len(e) > 1, timeout=0.5, quiet=True) == [("error_ocurred", ("training diverged",))]


@pytest.mark.parametrize("args", [ARGS[:4], ARGS + ("more",)])
def test_training_takes_exactly_five_values(worker, events, args):
    with pytest.raises(TypeError):
        worker.call("train_task", *args)
    assert worker.journal("train") == []
    assert events.events() == []
