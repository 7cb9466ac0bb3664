"""The buffer type over C memory."""

import pytest


@pytest.fixture
def arr4(backend, t):
    return backend.newp(t.arr(t.int, 4), [1, 2, 3, 4])


def test_sizes(backend, t, arr4):
    b = backend.buffer(arr4)
    assert len(b) == 16
    assert b[-1] == b"\x00"
    assert b[0] == b"\x01"
    assert b[0:100] == bytes(b)
    assert len(b[0:100]) == 16
    with pytest.raises(IndexError, match="^buffer index out of range$"):
        b[16]
    view = backend.cast(t.intp, arr4)
    assert len(backend.buffer(view)) == 4
    with pytest.raises(TypeError, match=r"^don't know the size pointed to by 'void \*'$"):
        backend.buffer(backend.cast(t.voidp, arr4))
    with pytest.raises(TypeError, match=r"^expected a pointer or array cdata, got 'int'$"):
        backend.buffer(backend.cast(t.int, 1))
    assert len(backend.buffer(cdata=arr4, size=3)) == 3
    s = t.struct("struct vb", [("n", t.int), ("x", t.arr(t.short))])
    assert len(backend.buffer(backend.newp(t.ptr(s), [1, [1, 2, 3]]))) == 10


def test_oversized_request_warns_only_for_owning_cdata(backend, t, arr4):
    with pytest.warns(UserWarning, match="creating a buffer of 100 bytes over a cdata that owns only 16 bytes"):
        b = backend.buffer(arr4, 100)
    assert len(b) == 100
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(backend.buffer(backend.cast(t.intp, arr4), 100)) == 100
        with pytest.raises(UserWarning):
            backend.buffer(arr4, 17)


def test_buffer_over_null_is_refused(backend, t):
    with pytest.raises(RuntimeError):
        backend.buffer(backend.cast(t.intp, 0))
    assert len(backend.buffer(backend.cast(t.intp, 0), 0)) == 0


def test_writes(backend, t, arr4):
    b = backend.buffer(arr4)
    b[0] = b"\x05"
    assert arr4[0] == 5
    with pytest.raises(TypeError, match="^must assign a bytes of length 1, not int$"):
        b[0] = 120
    b[1:3] = b"\x01\x02"
    assert arr4[0] == 0x020105
    with pytest.raises(ValueError, match="^right operand length must match slice length$"):
        b[1:3] = b"\x01"
    with pytest.raises(TypeError, match=r"^buffer doesn't support slicing with step != 1$"):
        b[::2]
    with pytest.raises(TypeError, match=r"^'del x\[n\]' not supported for buffer objects$"):
        del b[0]
    with pytest.raises(IndexError, match="^buffer assignment index out of range$"):
        b[16] = b"x"
    with pytest.raises(TypeError, match="^buffer indices must be integers, not str$"):
        b["a"]
    src = backend.newp(t.arr(t.char, 4), b"abcd")
    b[0:4] = src
    assert bytes(b[0:4]) == b"abcd"
    with pytest.raises(ValueError):
        b[0:3] = src
    b[12:16] = memoryview(b"wxyz")


def test_comparison_and_protocol(backend, t):
    data = backend.newp(t.arr(t.char, 3), b"abc")
    b = backend.buffer(data)
    assert b == b"abc"
    assert b < b"abcd"
    assert b > b"abb"
    assert b != b"ab"
    assert (b == "abc") is False
    m = memoryview(b)
    assert not m.readonly
    assert m.nbytes == 3
    m[0] = ord("z")
    assert data[0] == b"z"
    assert list(b) == [b"z", b"b", b"c"]
    assert b"b" in b
    assert backend.buffer(data) == backend.buffer(data)


def test_buffer_keeps_its_cdata_alive(backend, t):
    import gc
    import weakref
    a = backend.newp(t.arr(t.int, 2), [7, 8])
    ref = weakref.ref(a)
    b = backend.buffer(a)
    del a
    gc.collect()
    assert ref() is not None
    assert b[0] == b"\x07"
