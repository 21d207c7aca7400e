"""The sign-in and setup assertions."""

import pytest

from vantu.__internal.data import config as data_config
from vantu.__internal.data.persistance import accounts
from vantu.__internal.data.persistance import config as store_config
from vantu.__internal.utils import asserts

LOGIN_HINT = (
    "authentication credentials were not provided. Please login first. (if you don't have an account, "
    "create one at https://web.example.test)\n\n    Usage: vantu login\n"
)
SETUP_HINT = "please run the vantu setup before running this command.\n\n    Usage: vantu setup\n"


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A per-user folder without the system folder, and a web address setting."""
    monkeypatch.setenv("VANTU_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(data_config, "WEB_URL", "https://web.example.test")
    return tmp_path / "home"


def test_bindings():
    assert [n for n in vars(asserts) if not n.startswith("__")] == [
        "accounts_persistance",
        "config",
        "is_authenticated",
        "setup_completed",
    ]
    assert asserts.accounts_persistance is accounts and asserts.config is data_config


def test_is_authenticated(store, home):
    with pytest.raises(AssertionError) as e:
        asserts.is_authenticated()
    assert e.value.args == (LOGIN_HINT,)
    accounts.save("side", "t", is_main=False)  # any account will do; no system folder needed
    assert asserts.is_authenticated() is None


def test_setup_completed(store, home):
    with pytest.raises(AssertionError) as e:
        asserts.setup_completed()
    assert e.value.args == (SETUP_HINT,)
    (home / "system").mkdir(parents=True)
    assert asserts.setup_completed() is None  # no account needed


def test_a_failing_check_is_not_turned_into_the_assertion(tmp_path, monkeypatch):
    (tmp_path / "file").write_text("not a folder")
    broken = store_config.make_session(tmp_path / "file" / "vantu.db")
    monkeypatch.setattr(accounts, "session", broken)
    with pytest.raises(Exception) as e:
        asserts.is_authenticated()
    assert not isinstance(e.value, AssertionError)


def test_disabled_assertions_check_nothing(fresh_python):
    out = fresh_python(
        """
        from vantu.__internal.utils import asserts

        class Untouchable:
            def __getattr__(self, name):
                raise RuntimeError("looked at " + name)

        print(asserts.is_authenticated(), asserts.setup_completed())
        asserts.accounts_persistance = asserts.config = Untouchable()
        print(asserts.is_authenticated(), asserts.setup_completed())
    """,
        "-O",
    )
    assert out == "None None\nNone None\n"
