"""Stands in for an included module that gives an ffi but no lib."""
import _ligo_backend

ffi = _ligo_backend.FFI()
