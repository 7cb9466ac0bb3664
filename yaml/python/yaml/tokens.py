"""Token classes, taking the positional arguments the scanner passes."""


class Token:
    __slots__ = ("start_mark", "end_mark")

    def __init__(self, start_mark, end_mark):
        self.start_mark = start_mark
        self.end_mark = end_mark

    def __repr__(self):
        fields = [f"{name}={getattr(self, name)!r}" for name in self.__slots__
                  if not name.endswith("_mark")]
        return f"{type(self).__name__}({', '.join(fields)})"


class DirectiveToken(Token):
    __slots__ = ("name", "value")
    id = "<directive>"

    def __init__(self, name, value, start_mark, end_mark):
        super().__init__(start_mark, end_mark)
        self.name = name
        self.value = value


class DocumentStartToken(Token):
    __slots__ = ()
    id = "<document start>"


class DocumentEndToken(Token):
    __slots__ = ()
    id = "<document end>"


class StreamStartToken(Token):
    __slots__ = ("encoding",)
    id = "<stream start>"

    def __init__(self, start_mark=None, end_mark=None, encoding=None):
        super().__init__(start_mark, end_mark)
        self.encoding = encoding


class StreamEndToken(Token):
    __slots__ = ()
    id = "<stream end>"


class BlockSequenceStartToken(Token):
    __slots__ = ()
    id = "<block sequence start>"


class BlockMappingStartToken(Token):
    __slots__ = ()
    id = "<block mapping start>"


class BlockEndToken(Token):
    __slots__ = ()
    id = "<block end>"


class FlowSequenceStartToken(Token):
    __slots__ = ()
    id = "["


class FlowMappingStartToken(Token):
    __slots__ = ()
    id = "{"


class FlowSequenceEndToken(Token):
    __slots__ = ()
    id = "]"


class FlowMappingEndToken(Token):
    __slots__ = ()
    id = "}"


class KeyToken(Token):
    __slots__ = ()
    id = "?"


class ValueToken(Token):
    __slots__ = ()
    id = ":"


class BlockEntryToken(Token):
    __slots__ = ()
    id = "-"


class FlowEntryToken(Token):
    __slots__ = ()
    id = ","


class AliasToken(Token):
    __slots__ = ("value",)
    id = "<alias>"

    def __init__(self, value, start_mark, end_mark):
        super().__init__(start_mark, end_mark)
        self.value = value


class AnchorToken(Token):
    __slots__ = ("value",)
    id = "<anchor>"

    def __init__(self, value, start_mark, end_mark):
        super().__init__(start_mark, end_mark)
        self.value = value


class TagToken(Token):
    __slots__ = ("value",)
    id = "<tag>"

    def __init__(self, value, start_mark, end_mark):
        super().__init__(start_mark, end_mark)
        self.value = value


class ScalarToken(Token):
    __slots__ = ("value", "plain", "style")
    id = "<scalar>"

    def __init__(self, value, plain, start_mark, end_mark, style=None):
        super().__init__(start_mark, end_mark)
        self.value = value
        self.plain = plain
        self.style = style
