"""Dumpers: the native emitter with the resolver hooks the serializer calls."""

import io

from ._yaml import CEmitter
from .resolver import RecordingResolver, Resolver


class Dumper(CEmitter, Resolver):
    __slots__ = ()


class RecordingDumper(RecordingResolver, CEmitter):
    pass


def serialize_all(nodes, stream=None, dumper=Dumper, **settings):
    """Writes each node tree as one document; returns the text when no stream
    is given."""
    output = stream if stream is not None else io.StringIO()
    emitter = dumper(output, **settings)
    emitter.open()
    for node in nodes:
        emitter.serialize(node)
    emitter.close()
    return output.getvalue() if stream is None else None


def emit(events, stream=None, dumper=Dumper, **settings):
    output = stream if stream is not None else io.StringIO()
    emitter = dumper(output, **settings)
    for event in events:
        emitter.emit(event)
    return output.getvalue() if stream is None else None
