"""HTTP calls of the algorithm clients to a served algorithm."""

import requests

# Seconds to wait for a served algorithm's answer: loading weights or moving
# a model between devices can take minutes.
TIMEOUT = 600


class DeepLearningAPI:
    """Makes and judges a client's HTTP calls.

    Both operations are called on the class with the client as the first
    argument, so any client object can use them.
    """

    def call_api(self, url, data=None):
        """POST to ``url``, with ``data`` as a JSON body when given.

        Returns (response data, status code). The data is always a map: the
        decoded JSON object of a 2xx answer ({} for an empty one); for any
        other answer {"error": ...}, which the client raises as its call
        error: a JSON object that holds "error" keeps its own, any other
        answer of a status outside 2xx gives the status and the answer's
        text, and a 2xx answer that is not a JSON object says so. Transport
        failures of requests are raised as they are.
        """
        # requests sends no body for json=None.
        response = requests.post(url, json=data, timeout=getattr(self, "timeout", TIMEOUT))
        return _decode(response), response.status_code

    def raise_call_error(self, data, error_class):
        """Raise ``error_class`` built from the answer's error message."""
        message = data.get("error") if isinstance(data, dict) else data
        raise error_class(str(message))


def _decode(response):
    text = response.text.strip()
    try:
        data = response.json()
    except ValueError:
        data = _NOT_JSON
    if isinstance(data, dict) and "error" in data:
        return data
    if not 200 <= response.status_code < 300:
        reason = "%d %s" % (response.status_code, response.reason or "")
        return {"error": reason.rstrip() + (": " + text if text else "")}
    if isinstance(data, dict):
        return data
    if data is _NOT_JSON and not text:
        return {}
    return {"error": "the answer is not a JSON object: " + text}


_NOT_JSON = object()
