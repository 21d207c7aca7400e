"""Record classes of the local record store."""

from sqlalchemy import Boolean, Column, Integer, String
from sqlalchemy.orm import declarative_base

Base = declarative_base()


class Account(Base):
    __tablename__ = "accounts"

    id = Column(Integer, primary_key=True)
    username = Column(String, nullable=False)
    token = Column(String)
    is_main = Column(Boolean, nullable=False, default=False)
    project_key = Column(String)

    def __repr__(self):
        # The token is a secret: never part of a printed record.
        return "<Account %r main=%r project=%r>" % (self.username, self.is_main, self.project_key)


class Algorithm(Base):
    __tablename__ = "algorithms"

    name = Column(String, primary_key=True)
    field_name = Column(String)
    subfield_name = Column(String)
    label_format = Column(String)

    def __repr__(self):
        return "<Algorithm %r %r/%r %r>" % (self.name, self.field_name, self.subfield_name, self.label_format)
