"""The signed-in user's profile on the platform."""

from ...utils.http import HttpRequest
from .. import config, errors


def get():
    """(user id, plan name, error-logging setting) of the signed-in user."""
    status_code, data = HttpRequest(config.API_BASE_URL + "/users/profile/", with_auth=True, retry=True).get()
    getattr(errors, "__raise_request_errors_if_present")(status_code, data)
    return data["id"], data["plan_name"], data["error_logging"]
