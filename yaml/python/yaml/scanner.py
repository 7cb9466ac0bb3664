"""scanner errors."""

from .error import MarkedYAMLError


class ScannerError(MarkedYAMLError):
    pass
