"""Requests to the platform's REST API."""

import time

import requests

from ..data.user import authentication as user_auth

# A retried request is tried this many times in all; the pause between tries
# doubles from RETRY_PAUSE seconds.
RETRY_ATTEMPTS = 3
RETRY_PAUSE = 0.5
TIMEOUT = 60


class HttpRequest:
    """One request: ``post()`` or ``get()`` return (status code, response data).

    The data is the decoded JSON answer, the body text when it is not JSON,
    or None for an empty body. With ``with_auth`` the stored token goes in
    the Authorization header; with ``retry`` connection errors, time-outs
    and 5xx answers are tried again a bounded number of times (the last
    connection error is raised, the last 5xx answer returned).
    """

    def __init__(self, url, with_auth=False, retry=False, data=None):
        self.url = url
        self.with_auth = with_auth
        self.retry = retry
        self.data = data

    def post(self):
        return self._send("POST")

    def get(self):
        return self._send("GET")

    def _send(self, method):
        headers = auth_headers("application/json") if self.with_auth else {"Accept": "application/json"}
        response = retried(
            lambda: requests.request(method, self.url, json=self.data, headers=headers, timeout=TIMEOUT),
            self.retry,
        )
        return response.status_code, _decode(response)


def auth_headers(accept):
    """Headers that accept ``accept`` and carry the stored token, if any."""
    headers = {"Accept": accept}
    token = user_auth.get_authorization_token()
    if token:
        headers["Authorization"] = "Token " + token
    return headers


def retried(send, retry, pause=time.sleep):
    """The answer of ``send()``, tried again after connection errors,
    time-outs and 5xx answers, RETRY_ATTEMPTS times in all when ``retry``.

    The last connection error is raised and the last 5xx answer returned;
    an answer tried again is closed. ``pause(seconds)`` waits between tries
    (the pause doubles from RETRY_PAUSE); when it returns true the tries end
    and None is returned.
    """
    attempts = RETRY_ATTEMPTS if retry else 1
    delay = RETRY_PAUSE
    for attempt in range(1, attempts + 1):
        last = attempt == attempts
        try:
            response = send()
        except (requests.ConnectionError, requests.Timeout):
            if last:
                raise
        else:
            if response.status_code < 500 or last:
                return response
            response.close()
        if pause(delay):
            return None
        delay *= 2


def _decode(response):
    if not response.content:
        return None
    try:
        return response.json()
    except ValueError:
        return response.text
