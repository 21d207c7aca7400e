from vantu.__internal.data.persistance import accounts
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
