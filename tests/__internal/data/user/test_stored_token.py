import pytest

from vantu.__internal.data.persistance import accounts
from vantu.__internal.data.persistance.models import Account
from vantu.__internal.data.user import authentication as user_auth


def test_saving_signs_in_and_removing_signs_everybody_out(store):
    assert user_auth.get_authorization_token() is None
    user_auth.save_authorization_token("ann", "tok-1")
    assert accounts.at_least_one_exists() is True
    assert user_auth.get_authorization_token() == "tok-1"
    user_auth.save_authorization_token("ann", "tok-2")  # signing in again replaces the token
    assert user_auth.get_authorization_token() == "tok-2"
    accounts.save("bob", "tok-3", is_main=False)
    user_auth.remove_authorization_token()
    assert accounts.at_least_one_exists() is False
    assert user_auth.get_authorization_token() is None


def test_a_record_never_shows_its_token(store):
    user_auth.save_authorization_token("ann", "very-secret")
    assert "very-secret" not in repr(accounts.get())


def main_accounts(store):
    return sorted(a.username for a in store.query(Account).filter_by(is_main=True))


@pytest.mark.parametrize(
    "sign_ins",
    [
        ["ann", "bob"],  # a new user
        ["ann", "bob", "ann"],  # a stored user who is not main
        ["ann", "ann", "bob", "bob", "cid", "ann"],
    ],
)
def test_exactly_one_account_is_main_after_any_sign_ins(store, sign_ins):
    for i, name in enumerate(sign_ins):
        user_auth.save_authorization_token(name, "tok-%d" % i)
        assert main_accounts(store) == [name]
        assert user_auth.get_authorization_token() == "tok-%d" % i
        assert accounts.get().username == name


def test_a_failed_sign_in_keeps_the_previous_main_account(store, monkeypatch):
    user_auth.save_authorization_token("ann", "tok-1")

    def broken(*args, **kwargs):
        raise RuntimeError("store is read-only")

    monkeypatch.setattr(accounts, "save", broken)
    with pytest.raises(RuntimeError):
        user_auth.save_authorization_token("bob", "tok-2")
    assert main_accounts(store) == ["ann"] and user_auth.get_authorization_token() == "tok-1"
