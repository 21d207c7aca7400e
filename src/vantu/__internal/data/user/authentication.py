"""The stored sign-in: the main account's token in the record store."""

from ..persistance import accounts
from ..persistance.models import Account


def get_authorization_token():
    """The main account's token, or None when nobody is signed in."""
    account = accounts.get()
    return account.token if account is not None else None


def save_authorization_token(username, token):
    """Store ``token`` for ``username`` as the main account.

    Every other account loses its main flag in the same commit: main-account
    lookups expect exactly one match, and a second sign-in must not leave two.
    """
    session = accounts.session
    try:
        for other in session.query(Account).filter(Account.is_main, Account.username != username):
            other.is_main = False
        if username and accounts.get(username) is not None:
            accounts.update(token, username)
        else:
            accounts.save(username, token)
    except BaseException:
        session.rollback()
        raise


def remove_authorization_token():
    """Sign out: no account remains afterwards."""
    session = accounts.session
    for account in session.query(Account).all():
        session.delete(account)
    session.commit()
