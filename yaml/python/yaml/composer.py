"""composer errors."""

from .error import MarkedYAMLError


class ComposerError(MarkedYAMLError):
    pass
