"""The local record store: one SQLAlchemy session on an SQLite file.

The file is made on first use, private to the user (0600, in a 0700
folder), and its tables are created then. A commit that fails rolls the
session back before the error goes on, so one failure does not leave the
session unusable for every later call.
"""

import os
import sqlite3

from sqlalchemy import create_engine
from sqlalchemy.dialects import sqlite
from sqlalchemy.orm import Session
from sqlalchemy.schema import CreateTable

from .. import config as data_config
from .models import Base


class StoreSession(Session):
    def commit(self):
        try:
            super().commit()
        except BaseException:
            self.rollback()
            raise


_dialect = sqlite.dialect()


def _connector(path):
    def connect():
        data_config.ensure_private_folder(os.path.dirname(path))
        # Made with its final mode before SQLite opens it: no window in
        # which another user could read it.
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        os.close(fd)
        os.chmod(path, 0o600)
        connection = sqlite3.connect(path, check_same_thread=False)
        for table in Base.metadata.sorted_tables:
            ddl = str(CreateTable(table, if_not_exists=True).compile(dialect=_dialect))
            connection.execute(ddl)
        connection.commit()
        return connection

    return connect


def make_session(path):
    """A new store session on the SQLite file at ``path``."""
    path = os.path.abspath(path)
    engine = create_engine("sqlite:///" + path, creator=_connector(path))
    return StoreSession(bind=engine)


session = make_session(data_config.get_database_path())
