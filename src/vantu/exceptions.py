"""Errors of algorithms and their code: each is raised with one message text
and told apart by class."""


class AlgorithmVersionNotFound(Exception):
    pass


class AlgorithmWeightsLoadError(Exception):
    pass


class AlgorithmToCPUError(Exception):
    pass


class AlgorithmToGPUError(Exception):
    pass


class AlgorithmUnloadError(Exception):
    pass


class AlgorithmConfigError(Exception):
    pass


class BadAlgorithmInput(Exception):
    pass


class TrainingError(Exception):
    pass


class BadWeightsTagFormat(Exception):
    pass


class WeightsNotFound(Exception):
    pass


class DatasetNotFound(Exception):
    pass


class AlgorithmNotFound(Exception):
    pass
