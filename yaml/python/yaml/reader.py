"""Reader errors: input that cannot be decoded."""

from .error import YAMLError


class ReaderError(YAMLError):
    def __init__(self, name, position, character, encoding, reason):
        super().__init__(name, position, character, encoding, reason)
        self.name = name
        self.position = position
        self.character = character
        self.encoding = encoding
        self.reason = reason

    def __str__(self):
        return (f"'{self.encoding}' codec can't decode byte #x{self.character & 0xff:02x}: "
                f"{self.reason}\n  in \"{self.name}\", position {self.position}")
