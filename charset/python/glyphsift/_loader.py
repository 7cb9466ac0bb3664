"""Calls one of siftcore's init capsules, which creates, registers and runs the
native module and leaves it in sys.modules under its dotted name."""

import ctypes

import siftcore

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_INIT = ctypes.PYFUNCTYPE(ctypes.py_object)


def load(short_name):
    attribute = f"init_glyphsift___{short_name}"
    capsule = getattr(siftcore, attribute)
    address = _get_pointer(capsule, f"siftcore.{attribute}".encode())
    return _INIT(address)()
