"""Stands in for an included module whose lib is not a Lib."""
import _ligo_backend

ffi = _ligo_backend.FFI()
lib = object()
