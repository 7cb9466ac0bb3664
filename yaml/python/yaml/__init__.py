"""A small stand-in for the YAML package that yaml._yaml is the native half of.

It carries the twelve modules the binding reads (errors, tokens, events and
nodes) and simple loader and dumper classes for tests and the demo. Every
submodule is bound here, before anything imports yaml._yaml.
"""

from . import error, reader, scanner, parser, composer, constructor  # noqa: F401
from . import emitter, serializer, representer, tokens, events, nodes  # noqa: F401

from .error import YAMLError, MarkedYAMLError  # noqa: F401
