"""representer errors."""

from .error import YAMLError


class RepresenterError(YAMLError):
    pass
