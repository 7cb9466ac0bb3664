"""Event classes: the parser passes every argument by position, users building
events for the emitter may leave the marks and optional fields out."""


class Event:
    __slots__ = ("start_mark", "end_mark")

    def __init__(self, start_mark=None, end_mark=None):
        self.start_mark = start_mark
        self.end_mark = end_mark

    def __repr__(self):
        fields = [f"{name}={getattr(self, name)!r}" for name in type(self).fields]
        return f"{type(self).__name__}({', '.join(fields)})"

    fields = ()


class NodeEvent(Event):
    __slots__ = ("anchor",)
    fields = ("anchor",)

    def __init__(self, anchor, start_mark=None, end_mark=None):
        super().__init__(start_mark, end_mark)
        self.anchor = anchor


class CollectionStartEvent(NodeEvent):
    __slots__ = ("tag", "implicit", "flow_style")
    fields = ("anchor", "tag", "implicit", "flow_style")

    def __init__(self, anchor, tag, implicit, start_mark=None, end_mark=None, flow_style=None):
        super().__init__(anchor, start_mark, end_mark)
        self.tag = tag
        self.implicit = implicit
        self.flow_style = flow_style


class CollectionEndEvent(Event):
    __slots__ = ()


class StreamStartEvent(Event):
    __slots__ = ("encoding",)
    fields = ("encoding",)

    def __init__(self, start_mark=None, end_mark=None, encoding=None):
        super().__init__(start_mark, end_mark)
        self.encoding = encoding


class StreamEndEvent(Event):
    __slots__ = ()


class DocumentStartEvent(Event):
    __slots__ = ("explicit", "version", "tags")
    fields = ("explicit", "version", "tags")

    def __init__(self, start_mark=None, end_mark=None, explicit=None, version=None, tags=None):
        super().__init__(start_mark, end_mark)
        self.explicit = explicit
        self.version = version
        self.tags = tags


class DocumentEndEvent(Event):
    __slots__ = ("explicit",)
    fields = ("explicit",)

    def __init__(self, start_mark=None, end_mark=None, explicit=None):
        super().__init__(start_mark, end_mark)
        self.explicit = explicit


class AliasEvent(NodeEvent):
    __slots__ = ()


class ScalarEvent(NodeEvent):
    __slots__ = ("tag", "implicit", "value", "style")
    fields = ("anchor", "tag", "implicit", "value", "style")

    def __init__(self, anchor, tag, implicit, value, start_mark=None, end_mark=None, style=None):
        super().__init__(anchor, start_mark, end_mark)
        self.tag = tag
        self.implicit = implicit
        self.value = value
        self.style = style


class SequenceStartEvent(CollectionStartEvent):
    __slots__ = ()


class SequenceEndEvent(CollectionEndEvent):
    __slots__ = ()


class MappingStartEvent(CollectionStartEvent):
    __slots__ = ()


class MappingEndEvent(CollectionEndEvent):
    __slots__ = ()
