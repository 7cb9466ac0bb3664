"""serializer errors."""

from .error import YAMLError


class SerializerError(YAMLError):
    pass
