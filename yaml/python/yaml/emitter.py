"""emitter errors."""

from .error import YAMLError


class EmitterError(YAMLError):
    pass
