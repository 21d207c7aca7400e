"""The styled console prompt, visible and without echo."""

import io
import os
import select
import subprocess
import sys
import textwrap
import time

import pytest

from vantu.__internal.utils.io import operations

PROMPT = "\x1b[1m\x1b[36m[*]\x1b[0m Username: \x1b[1m\x1b[36m"


def test_text_prompt(monkeypatch, capsys):
    monkeypatch.setattr(sys, "stdin", io.StringIO("ann\nrest\n"))
    assert operations.get_console_input("Username") == "ann"
    assert capsys.readouterr().out == PROMPT
    assert operations.get_console_input(label="Username", type_="text") == "rest"
    with pytest.raises(EOFError):
        operations.get_console_input("Username")


@pytest.mark.parametrize("type_", ["Text", "PASSWORD", "", None, 0])
def test_other_types_ask_nothing(monkeypatch, capsys, type_):
    stdin = io.StringIO("typed\n")
    monkeypatch.setattr(sys, "stdin", stdin)
    assert operations.get_console_input("Username", type_) is None
    assert capsys.readouterr().out == "" and stdin.tell() == 0


def test_a_label_without_text_form_fails_first(monkeypatch, capsys):
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    for type_ in ("text", "other"):
        with pytest.raises(RuntimeError, match="no text"):
            operations.get_console_input(NoText(), type_)
    assert capsys.readouterr().out == ""


def run_on_terminal(script, typed):
    """Runs `script` in a new interpreter whose controlling terminal is a
    pseudo-terminal; types `typed` once the prompt's last byte is shown and
    returns everything the terminal displayed."""
    # Started by subprocess rather than pty.fork: forking this process, which
    # runs threads, could deadlock the child before it execs.
    master, terminal = os.openpty()
    take_terminal = "import fcntl, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
    child = subprocess.Popen(
        [sys.executable, "-c", take_terminal + script],
        stdin=terminal,
        stdout=terminal,
        stderr=terminal,
        start_new_session=True,
    )
    os.close(terminal)
    shown, sent = b"", False
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                continue
            try:
                data = os.read(master, 4096)
            except OSError:  # the child closed the terminal
                break
            if not data:
                break
            shown += data
            if not sent and shown.endswith(b"\x1b[36m"):
                os.write(master, typed)
                sent = True
    finally:
        os.close(master)
        child.wait(60)
    return shown


def test_password_prompt_does_not_echo():
    script = textwrap.dedent("""
        from vantu.__internal.utils.io import operations
        answer = operations.get_console_input("Password", type_="password")
        print("ANSWER", answer[::-1])
    """)
    shown = run_on_terminal(script, b"s3cret-word\r")
    assert shown.startswith(b"\x1b[1m\x1b[36m[*]\x1b[0m Password: \x1b[1m\x1b[36m")
    assert b"s3cret-word" not in shown
    assert b"ANSWER drow-terc3s" in shown


def test_password_prompt_refuses_a_console_that_would_echo():
    # No controlling terminal and a pipe for input: echo cannot be switched
    # off, so nothing is read and the call fails.
    script = textwrap.dedent("""
        import sys
        from vantu.__internal.utils.io import operations
        try:
            operations.get_console_input("Password", "password")
        except Exception as e:
            print(type(e).__name__, e)
        print("left unread:", sys.stdin.read())
    """)
    done = subprocess.run(
        [sys.executable, "-c", script],
        input="s3cret\n",
        capture_output=True,
        text=True,
        start_new_session=True,
        timeout=60,
    )
    assert done.stdout == "GetPassWarning Can not control echo on the terminal.\nleft unread: s3cret\n\n"
    assert "s3cret" not in done.stderr
