"""Addresses of the platform, read from the environment when this module loads."""

import os

API_BASE_URL = os.environ.get("VANTU_API_BASE_URL", "https://api.vantu.ai/v1")
WS_API_BASE_URL = os.environ.get("VANTU_WS_API_BASE_URL", "wss://api.vantu.ai/v1")
