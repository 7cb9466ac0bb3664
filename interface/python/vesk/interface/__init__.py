"""A small stand-in of the vesk.interface package over its native speed-ups.

It holds just what the native bases call by name and what the tests and the
demo need: specifications and interfaces, class and object declarations, and
adapter registries whose uncached look-ups record their calls. Its names are
loaded on first use, so that the native module can be imported on its own.
"""

import importlib

_EXPORTS = {
    "Interface": "interface", "InterfaceClass": "interface", "Specification": "interface",
    "adapter_hooks": "interface", "alsoProvides": "declarations",
    "directlyProvides": "declarations", "implementedBy": "declarations",
    "implementer": "declarations", "providedBy": "declarations",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name):
    if name not in _EXPORTS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(f"{__name__}.{_EXPORTS[name]}"), name)
