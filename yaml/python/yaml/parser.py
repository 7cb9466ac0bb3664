"""parser errors."""

from .error import MarkedYAMLError


class ParserError(MarkedYAMLError):
    pass
