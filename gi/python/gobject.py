"""The module whose name the binding's C API capsule carries.

Native clients import the table with ``PyCapsule_Import("gobject._Tarsel_API")``,
which imports this module; it takes the capsule from ``gi._gi``.
"""

from gi._gi import _Tarsel_API  # noqa: F401
