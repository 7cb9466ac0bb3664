"""A small deterministic tag resolver for the loader and dumper classes.

Plain scalars that look like null, booleans, integers or floats get those
tags, every other scalar is a string; collections get the sequence and
mapping tags. The recording variant keeps a log of every call.
"""

import re

from .nodes import ScalarNode, SequenceNode

TAG_PREFIX = "tag:yaml.org,2002:"
STR = TAG_PREFIX + "str"
INT = TAG_PREFIX + "int"
FLOAT = TAG_PREFIX + "float"
BOOL = TAG_PREFIX + "bool"
NULL = TAG_PREFIX + "null"
SEQ = TAG_PREFIX + "seq"
MAP = TAG_PREFIX + "map"

_LITERALS = {"": NULL, "~": NULL, "null": NULL, "Null": NULL, "NULL": NULL,
             "true": BOOL, "True": BOOL, "TRUE": BOOL,
             "false": BOOL, "False": BOOL, "FALSE": BOOL}
_NUMBER_START = frozenset("0123456789-+.")
_NUMBER = re.compile(r"[-+]?(?:(?P<int>[0-9]+)|[0-9]*\.[0-9]+(?:[eE][-+]?[0-9]+)?)\Z")


class Resolver:
    __slots__ = ()

    def descend_resolver(self, current_node, current_index):
        pass

    def ascend_resolver(self):
        pass

    def resolve(self, kind, value, implicit):
        if kind is ScalarNode:
            if implicit[0] and value.__class__ is str:
                tag = _LITERALS.get(value)
                if tag is not None:
                    return tag
                if value[0] in _NUMBER_START:
                    if value.isdigit() and value.isascii():
                        return INT
                    match = _NUMBER.match(value)
                    if match:
                        return INT if match.group("int") else FLOAT
            return STR
        if kind is SequenceNode:
            return SEQ
        return MAP


class RecordingResolver(Resolver):
    """Logs ("descend", parent, index), ("ascend",) and ("resolve", kind, value,
    implicit, result) in `calls`."""

    def __init__(self, *args, **kwargs):
        self.calls = []
        super().__init__(*args, **kwargs)

    def descend_resolver(self, current_node, current_index):
        self.calls.append(("descend", current_node, current_index))

    def ascend_resolver(self):
        self.calls.append(("ascend",))

    def resolve(self, kind, value, implicit):
        result = super().resolve(kind, value, implicit)
        self.calls.append(("resolve", kind, value, implicit, result))
        return result
