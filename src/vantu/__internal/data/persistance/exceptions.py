"""Errors of the local record store."""


class AccountDoesNotExist(Exception):
    pass


class AlgorithmAlreadyExists(Exception):
    pass
