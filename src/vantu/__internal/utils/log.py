"""Console lines of the package.

Every function writes one line to ``sys.stdout`` (looked up at the call, so
captured output works) and never raises, whatever it is given.
"""

import datetime
import sys


def _text(message):
    try:
        return str(message)
    except Exception:
        try:
            return repr(message)
        except Exception:
            return "<unprintable %s>" % type(message).__name__


def _write(line):
    try:
        out = sys.stdout
        out.write(line + "\n")
        out.flush()
    except Exception:
        pass


def _stamp():
    return datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")


def dated(message):
    _write("[%s] %s" % (_stamp(), _text(message)))


def dated_error(error):
    _write("[%s] ERROR: %s" % (_stamp(), _text(error)))


def info(message, start=""):
    _write("%s%s" % (_text(start), _text(message)))


def error(error):
    _write("ERROR: %s" % _text(error))
