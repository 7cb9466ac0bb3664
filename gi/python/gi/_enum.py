"""Bases of the Python classes made for introspected enums and flags."""

import enum


class GEnum(enum.IntEnum):
    pass


class GFlags(enum.IntFlag):
    pass
