"""The stored sign-in: the main account's token in the record store."""

from ..persistance import accounts
from ..persistance.models import Account


def get_authorization_token():
    """The main account's token, or None when nobody is signed in."""
    account = accounts.get()
    return account.token if account is not None else None


def save_authorization_token(username, token):
    """Store ``token`` for ``username`` as the main account."""
    if accounts.get(username) is not None and username:
        accounts.update(token, username)
    else:
        accounts.save(username, token)


def remove_authorization_token():
    """Sign out: no account remains afterwards."""
    session = accounts.session
    for account in session.query(Account).all():
        session.delete(account)
    session.commit()
