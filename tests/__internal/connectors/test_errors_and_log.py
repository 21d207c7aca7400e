import pytest

from vantu.__internal.connectors import errors
from vantu.__internal.utils import log

raise_errors = getattr(errors, "__raise_request_errors_if_present")


@pytest.mark.parametrize("status", [200, 201, 204, 302, None])
def test_success_answers_pass(status):
    assert raise_errors(status, {"x": 1}) is None


@pytest.mark.parametrize(
    "status, data, cls, text",
    [
        (400, {"detail": "bad project"}, errors.RequestError, "bad project"),
        (401, {"message": "no token"}, errors.AuthenticationError, "no token"),
        (404, None, errors.NotFoundError, "the platform answered with status 404"),
        (500, "oops", errors.ServerError, "oops"),
    ],
)
def test_error_answers_raise(status, data, cls, text):
    with pytest.raises(cls, match="^%s$" % text) as e:
        raise_errors(status, data)
    assert e.value.status_code == status


class Unprintable:
    def __str__(self):
        raise RuntimeError("no")

    def __repr__(self):
        raise RuntimeError("no")


@pytest.mark.parametrize("fn", [log.dated, log.dated_error, log.info, log.error])
@pytest.mark.parametrize("value", ["text", ValueError("boom"), Unprintable(), None])
def test_log_functions_write_one_line_and_never_raise(fn, value, capsys):
    assert fn(value) is None
    out = capsys.readouterr().out
    assert out.count("\n") == 1


def test_log_line_contents(capsys):
    log.dated("connected")
    log.dated_error(ValueError("machine connection error."))
    log.info("hello", start="\n")
    log.error(KeyError("k"))
    lines = capsys.readouterr().out.split("\n")
    assert lines[0].endswith("] connected") and lines[0].startswith("[")
    assert lines[1].endswith("ERROR: machine connection error.")
    assert lines[2:4] == ["", "hello"]
    assert lines[4] == "ERROR: 'k'"
