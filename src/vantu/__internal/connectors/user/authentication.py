"""Sign-in on the platform."""

from ...utils.http import HttpRequest
from .. import config, errors


def login(username, password):
    """Sign in with the platform; returns the authorization token."""
    status_code, data = HttpRequest(
        config.API_BASE_URL + "/auth/login/",
        with_auth=False,
        retry=True,
        data={"username": username, "password": password},
    ).post()
    getattr(errors, "__raise_request_errors_if_present")(status_code, data)
    return data["token"]
