"""The helper set each module exports under its C names, called through ctypes
on both modules' own copies."""

import ctypes
import errno
import time

import pytest


@pytest.fixture(params=["_reader", "login"])
def helpers(request):
    import importlib
    module = importlib.import_module(f"systemd.{request.param}")
    lib = ctypes.PyDLL(module.__file__)
    lib.set_error.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
    lib.set_error.restype = ctypes.c_int
    lib.absolute_timeout.argtypes = [ctypes.c_uint64]
    lib.absolute_timeout.restype = ctypes.py_object
    lib.strv_free.argtypes = [ctypes.c_void_p]
    lib.strv_free.restype = ctypes.c_void_p
    lib.strv_clear.argtypes = [ctypes.c_void_p]
    lib.strv_clear.restype = ctypes.c_void_p
    return lib


@pytest.mark.parametrize("r", [0, 3])
def test_set_error_passes_results_through(helpers, r):
    assert helpers.set_error(r, None, b"unused") == r


@pytest.mark.parametrize("r, path, message, exc, text, err, filename", [
    (-errno.EINVAL, None, b"Invalid match", ValueError, "Invalid match", None, None),
    (-errno.EINVAL, None, None, OSError, None, errno.EINVAL, None),
    (-errno.ENOMEM, b"/p", b"Invalid match", MemoryError, "Not enough memory", None, None),
    (-errno.ENOENT, None, None, FileNotFoundError, None, errno.ENOENT, None),
    (-errno.EACCES, b"/some/path", b"x", PermissionError, None, errno.EACCES, "/some/path"),
])
def test_set_error_translation(helpers, r, path, message, exc, text, err, filename):
    with pytest.raises(exc) as info:
        helpers.set_error(r, path, message)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    if err is not None:
        assert info.value.errno == err
        assert info.value.filename == filename


def now_usec():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def test_absolute_timeout(helpers):
    assert helpers.absolute_timeout(2 ** 64 - 1) == -1
    assert helpers.absolute_timeout(0) == 0
    assert helpers.absolute_timeout(now_usec()) == 0
    assert helpers.absolute_timeout(now_usec() + 10_000_000) in range(9990, 10001)
    # Rounded up to whole milliseconds.
    assert helpers.absolute_timeout(now_usec() + 1500) in (1, 2)
    # Beyond what poll() takes (24.8 days): clamped, never wrapped negative.
    assert helpers.absolute_timeout(now_usec() + 30 * 86400 * 10 ** 6) == 2 ** 31 - 1
    assert helpers.absolute_timeout(2 ** 64 - 2) == 2 ** 31 - 1


def test_strv_free_frees_the_strings_and_the_vector(helpers):
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.strdup.restype = ctypes.c_void_p
    libc.strdup.argtypes = [ctypes.c_char_p]
    vector = libc.malloc(3 * ctypes.sizeof(ctypes.c_void_p))
    slots = (ctypes.c_void_p * 3).from_address(vector)
    slots[0], slots[1], slots[2] = libc.strdup(b"one"), libc.strdup(b"two"), None
    assert helpers.strv_free(vector) is None
    assert helpers.strv_free(None) is None
    assert helpers.strv_clear(None) is None
