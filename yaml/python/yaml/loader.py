"""Loaders: the native parser with the resolver hooks the composer calls."""

from ._yaml import CParser
from .resolver import RecordingResolver, Resolver


class Loader(CParser, Resolver):
    __slots__ = ()


class RecordingLoader(RecordingResolver, CParser):
    pass


def compose(stream, loader=Loader):
    """The single document of `stream` as a node tree (None for no document)."""
    return loader(stream).get_single_node()


def compose_all(stream, loader=Loader):
    parser = loader(stream)
    while parser.check_node():
        yield parser.get_node()
