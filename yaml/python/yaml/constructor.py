"""constructor errors."""

from .error import MarkedYAMLError


class ConstructorError(MarkedYAMLError):
    pass
