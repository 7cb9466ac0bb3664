"""Stand-in for the companion package of the introspection binding.

It holds only what the native module ``gi._gi`` and this repository's tests and
demo need: the GError class, the enum and flags bases, the documentation and
signature generators, the class machinery that registers Python subclasses of
GObject types (``gi.types``) and a small ``gi.repository`` that builds
namespace modules from the introspection repository.
"""

# Native modules reach the foreign-struct table by the capsule's name,
# "gi._API", which names this package.
from ._gi import _API  # noqa: E402,F401

# Python subclasses of GObject types are registered as they are defined.
from . import types  # noqa: E402,F401
