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

        Returns (response data, status code). The data is the decoded JSON
        answer; an answer that is not JSON gives {"error": ...} for an
        error status, else its text; an empty answer gives {}. Transport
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
    try:
        return response.json()
    except ValueError:
        pass
    text = response.text
    if response.status_code >= 400:
        return {"error": "%d %s%s" % (response.status_code, response.reason or "", ": " + text if text else "")}
    return text if text else {}
