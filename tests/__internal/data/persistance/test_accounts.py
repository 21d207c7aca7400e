import os
import stat

import pytest
from sqlalchemy.exc import StatementError

from vantu.__internal.data.persistance import accounts, exceptions
from vantu.__internal.data.persistance.models import Account


class CommitCounter:
    def __init__(self, session, monkeypatch):
        self.count = 0
        real = session.commit

        def counted():
            self.count += 1
            real()

        monkeypatch.setattr(session, "commit", counted)


@pytest.fixture
def commits(store, monkeypatch):
    return CommitCounter(store, monkeypatch)


def all_accounts(store):
    return sorted((a.username, a.token, a.is_main, a.project_key) for a in store.query(Account).all())


def test_is_an_extension_module():
    assert accounts.__file__.endswith(".so")
    assert [
        n
        for n in (
            "session",
            "Account",
            "exceptions",
            "get",
            "save",
            "update",
            "update_project",
            "remove",
            "at_least_one_exists",
        )
        if not hasattr(accounts, n)
    ] == []


def test_empty_store(store, commits):
    assert accounts.get() is None
    assert accounts.at_least_one_exists() is False
    assert accounts.update_project("p") is None
    with pytest.raises(exceptions.AccountDoesNotExist) as e:
        accounts.remove()
    assert str(e.value) == "the account None does not exist"
    assert commits.count == 0


@pytest.mark.parametrize("lookup", [(), (None,), ("",)], ids=["no-name", "none", "empty"])
def test_lookup_without_a_name_gives_the_main_account(store, lookup):
    accounts.save("side", "t0", is_main=False)
    accounts.save("ann", "t1")
    assert accounts.get(*lookup).username == "ann"
    assert accounts.get("nobody") is None
    assert accounts.get("side").token == "t0"


def test_save_refuses_an_existing_user(store, commits):
    assert accounts.save("ann", "t1") is None
    assert commits.count == 1
    with pytest.raises(exceptions.AlgorithmAlreadyExists, match="^the account ann already exists$"):
        accounts.save("ann", "t2")
    assert commits.count == 1
    assert all_accounts(store) == [("ann", "t1", True, None)]


def test_save_with_an_empty_name_looks_up_the_main_account(store):
    accounts.save("", "t0", is_main=False)  # no main account yet: stored
    assert all_accounts(store) == [("", "t0", False, None)]
    accounts.save("ann", "t1")
    with pytest.raises(exceptions.AlgorithmAlreadyExists) as e:
        accounts.save("", "t2")
    assert str(e.value) == "the account  already exists"


def test_two_main_accounts_are_not_prevented(store):
    accounts.save("ann", "t1")
    accounts.save("bob", "t2")
    assert [a[2] for a in all_accounts(store)] == [True, True]


def test_update(store, commits):
    accounts.save("ann", "t1")
    accounts.save("bob", "t2", is_main=False)
    accounts.update("t1b")  # the main account, kept main
    accounts.update("t2b", "bob")  # default is_main marks bob main too
    assert all_accounts(store) == [("ann", "t1b", True, None), ("bob", "t2b", True, None)]
    accounts.update(token="t2c", username="bob", is_main=False)
    assert all_accounts(store)[1] == ("bob", "t2c", False, None)
    assert commits.count == 5
    with pytest.raises(exceptions.AccountDoesNotExist, match="^the account carl does not exist$"):
        accounts.update("x", "carl")


def test_update_project_changes_only_the_main_account(store):
    accounts.save("ann", "t1")
    accounts.save("bob", "t2", is_main=False)
    accounts.update_project("proj-1")
    assert all_accounts(store) == [("ann", "t1", True, "proj-1"), ("bob", "t2", False, None)]


def test_remove(store):
    accounts.save("ann", "t1")
    accounts.remove("ann")
    assert accounts.at_least_one_exists() is False
    with pytest.raises(exceptions.AccountDoesNotExist):
        accounts.remove("ann")


def test_changes_reach_the_file(store, tmp_path):
    from vantu.__internal.data.persistance import config

    accounts.save("ann", "t1")
    other = config.make_session(tmp_path / "store" / "vantu.db")
    assert [(a.username, a.token) for a in other.query(Account).all()] == [("ann", "t1")]
    other.close()


def test_bad_arguments_fail_before_the_store_is_touched(store, commits):
    for call in (lambda: accounts.save("ann"), lambda: accounts.get("a", "b"), lambda: accounts.remove(user="a")):
        with pytest.raises(TypeError):
            call()
    assert commits.count == 0 and accounts.at_least_one_exists() is False


def test_a_failed_commit_does_not_poison_later_calls(store):
    accounts.save("ann", "t1")
    # A token SQLite cannot store: the commit fails.
    with pytest.raises(StatementError):
        accounts.save("bob", ["not", "text"], is_main=False)
    # The session was rolled back: the store still works and holds what it held.
    accounts.save("bob", "t3", is_main=False)
    assert all_accounts(store) == [("ann", "t1", True, None), ("bob", "t3", False, None)]


def test_store_file_and_folder_are_private(tmp_path):
    from vantu.__internal.data.persistance import config

    session = config.make_session(tmp_path / "private" / "vantu.db")
    session.query(Account).count()
    assert stat.S_IMODE(os.stat(tmp_path / "private").st_mode) == 0o700
    assert stat.S_IMODE(os.stat(tmp_path / "private" / "vantu.db").st_mode) == 0o600
    session.close()
