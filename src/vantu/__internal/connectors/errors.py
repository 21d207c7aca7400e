"""Errors of platform requests."""


class RequestError(Exception):
    """The platform answered a request with an error status."""

    def __init__(self, message, status_code=None):
        super().__init__(message)
        self.status_code = status_code


class AuthenticationError(RequestError):
    pass


class NotFoundError(RequestError):
    pass


class ServerError(RequestError):
    pass


def _message(status_code, data):
    if isinstance(data, dict):
        for key in ("detail", "message", "error"):
            if data.get(key):
                return str(data[key])
    if data:
        return str(data)
    return "the platform answered with status %s" % status_code


def __raise_request_errors_if_present(status_code, data):
    """Raise for an error answer (status 400 and above); return otherwise."""
    if status_code is None or status_code < 400:
        return
    message = _message(status_code, data)
    if status_code in (401, 403):
        raise AuthenticationError(message, status_code)
    if status_code == 404:
        raise NotFoundError(message, status_code)
    if status_code >= 500:
        raise ServerError(message, status_code)
    raise RequestError(message, status_code)
