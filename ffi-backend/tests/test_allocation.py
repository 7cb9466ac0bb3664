"""newp, cast, from_buffer, memmove, string, unpack and rawaddressof."""

import os
import platform

import pytest


def test_newp_arrays(backend, t):
    a = backend.newp(t.arr(t.int), 3)
    assert (len(a), list(a)) == (3, [0, 0, 0])
    assert len(backend.newp(t.arr(t.int), [1, 2, 3])) == 3
    assert len(backend.newp(t.arr(t.char), b"ab")) == 3
    assert len(backend.newp(t.arr(t.wchar_t), "ab")) == 3
    with pytest.raises(ValueError, match="^negative array length$"):
        backend.newp(t.arr(t.int), -1)
    with pytest.raises(TypeError, match=r"^expected new array length or list/tuple/str, not float$"):
        backend.newp(t.arr(t.int), 2.5)
    with pytest.raises(OverflowError, match="^array size would overflow a Py_ssize_t$"):
        backend.newp(t.arr(t.int), 2**62)
    if os.environ.get("NATIVE_SANITIZED") != "1":  # the sanitizer's allocator aborts instead
        with pytest.raises(MemoryError):
            backend.newp(t.arr(t.char), 2**62)


def test_newp_pointers(backend, t):
    assert backend.sizeof(backend.newp(t.charp)) == 8
    assert repr(backend.newp(t.charp)) == "<cdata 'char *' owning 1 bytes>"
    with pytest.raises(TypeError, match=r"^cannot instantiate ctype 'struct inc' of unknown size$"):
        backend.newp(t.ptr(backend.new_struct_type("struct inc")))
    with pytest.raises(TypeError, match=r"^expected a pointer or array ctype, got 'int'$"):
        backend.newp(t.int)
    with pytest.raises(TypeError, match=r"^cannot instantiate ctype 'void' of unknown size$"):
        backend.newp(t.voidp)
    with pytest.raises(TypeError):
        backend.newp(3)
    with pytest.raises(OverflowError):
        backend.newp(t.ptr(t.signed_char), 128)


@pytest.mark.parametrize("ctype, value, expected", [
    ("int", 2**64 + 5, 5), ("unsigned char", 257, 1), ("_Bool", 2, 1), ("int", -1.9, -1),
    ("int", "A", 65), ("unsigned int", -1, 2**32 - 1), ("char", b"z", 122),
])
def test_cast_to_integers(backend, t, ctype, value, expected):
    assert int(backend.cast(t.prim(ctype), value)) == expected


def test_cast_other_kinds(backend, t):
    with pytest.raises(TypeError, match=r"^cannot cast unicode string of length 2 to ctype 'int'$"):
        backend.cast(t.int, "ab")
    assert float(backend.cast(t.double, "x")) == 120.0
    assert float(backend.cast(t.double, backend.cast(t.int, 3))) == 3.0
    with pytest.raises(TypeError, match=r"^cannot cast ctype 'int \*' to ctype 'double'$"):
        backend.cast(t.double, backend.cast(t.intp, 0))
    with pytest.raises(TypeError, match=r"^cannot cast str object to ctype 'double'$"):
        backend.cast(t.double, "xy")
    null = backend.cast(t.intp, 0)
    assert repr(null) == "<cdata 'int *' NULL>"
    s = t.struct("struct c", [("x", t.int)])
    with pytest.raises(TypeError, match=r"^cannot cast to ctype 'struct c'$"):
        backend.cast(s, 0)
    with pytest.raises(TypeError, match=r"^cannot cast to ctype 'int\[\]'$"):
        backend.cast(t.arr(t.int), 0)
    assert int(backend.cast(t.prim("uintptr_t"), backend.cast(t.intp, 12))) == 12
    assert float(backend.cast(t.float, 0.1)) == pytest.approx(0.1, rel=1e-6)
    assert complex(backend.cast(t.prim("_ligo_double_complex_t"), "a")) == 97
    with pytest.raises(TypeError):
        backend.cast(t.int, None)


@pytest.mark.skipif(platform.machine() != "x86_64", reason="written for the x87 extended format")
def test_cast_long_double_keeps_every_bit(backend, t):
    holder = backend.newp(t.ptr(t.long_double))
    raw = backend.buffer(holder)
    raw[0:10] = (2**63 + 2**3).to_bytes(8, "little") + (16383).to_bytes(2, "little")
    copied = backend.cast(t.long_double, holder[0])
    assert bytes(backend.buffer(backend.newp(t.ptr(t.long_double), copied)))[:10] == bytes(raw)[:10]
    assert float(backend.cast(t.long_double, backend.cast(t.int, 3))) == 3.0


def test_cast_python_file_to_FILE(backend, t, tmp_path):
    file_ptr = t.ptr(backend.new_struct_type("FILE"))
    with open(tmp_path / "f.txt", "w") as f:
        p1 = backend.cast(file_ptr, f)
        p2 = backend.cast(file_ptr, f)
        assert p1 == p2
        assert bool(p1)


def test_from_buffer(backend, t):
    ba = bytearray(10)
    x = backend.from_buffer(t.arr(t.int), ba)
    assert len(x) == 2
    x[1] = 7
    assert ba[4] == 7
    assert repr(x) == "<cdata 'int[]' buffer len 2 from 'bytearray' object>"
    with pytest.raises(ValueError, match=r"^buffer is too small \(8 bytes\) for 'int\[4\]' \(16 bytes\)$"):
        backend.from_buffer(t.arr(t.int, 4), bytearray(8))
    with pytest.raises(TypeError, match="^from_buffer\\(\\) cannot return the address of a unicode object$"):
        backend.from_buffer(t.charp, "abc")
    with pytest.raises(TypeError, match=r"^expected a pointer or array ctype, got 'int'$"):
        backend.from_buffer(t.int, ba)
    with pytest.raises(BufferError):
        backend.from_buffer(t.charp, b"abc", 1)
    ro = backend.from_buffer(t.charp, b"abc")
    assert repr(ro) == "<cdata 'char *' buffer from 'bytes' object>"
    assert ro[0] == b"a"
    noncontig = memoryview(bytearray(8))[::2]
    with pytest.raises(TypeError, match="^contiguous buffer expected$"):
        backend.from_buffer(t.charp, noncontig)
    backend.release(x)
    assert repr(x) == "<cdata 'int[]' buffer RELEASED>"
    ba.append(1)  # the exporter is no longer pinned
    with x:
        pass
    del x


def test_from_buffer_pins_the_exporter(backend, t):
    ba = bytearray(4)
    x = backend.from_buffer(t.charp, ba)
    with pytest.raises(BufferError):
        ba.append(1)
    with x:
        pass
    ba.append(1)


def test_memmove(backend, t):
    a = backend.newp(t.arr(t.int), [1, 2, 3, 4, 5])
    backend.memmove(a + 1, a, 12)
    assert list(a) == [1, 1, 2, 3, 5]
    ba = bytearray(b"xxxx")
    backend.memmove(ba, a, 4)
    assert ba == b"\x01\x00\x00\x00"
    backend.memmove(dest=a, src=b"\x09\x00\x00\x00", n=4)
    assert a[0] == 9
    with pytest.raises(ValueError, match="^negative size$"):
        backend.memmove(a, a, -1)
    with pytest.raises(ValueError, match="exceeds the 4 bytes of a buffer argument"):
        backend.memmove(a, b"abcd", 8)
    with pytest.raises(ValueError, match="exceeds the 2 bytes of a buffer argument"):
        backend.memmove(bytearray(2), a, 4)
    with pytest.raises(BufferError):
        backend.memmove(b"immutable", a, 1)
    with pytest.raises(TypeError, match=r"^expected a pointer or array ctype, got 'int'$"):
        backend.memmove(a, backend.cast(t.int, 0), 1)
    with pytest.raises(RuntimeError):
        backend.memmove(backend.cast(t.intp, 0), a, 4)
    backend.memmove(backend.cast(t.intp, 0), a, 0)
    ro = memoryview(bytearray(8))[::2]
    with pytest.raises(TypeError, match="^contiguous buffer expected$"):
        backend.memmove(a, ro, 1)


def test_string(backend, t):
    a = backend.newp(t.arr(t.char, 5), b"ab")
    assert backend.string(a) == b"ab"
    assert backend.string(a, 1) == b"a"
    full = backend.newp(t.arr(t.char, 3), b"xyz")
    assert backend.string(full) == b"xyz"
    assert backend.string(full, 100) == b"xyz"
    assert backend.string(backend.cast(t.char, b"q")) == b"q"
    assert backend.string(backend.cast(t.char32_t, "\u20ac")) == "\u20ac"
    assert backend.string(backend.newp(t.arr(t.char32_t), "h\u00e9")) == "h\u00e9"
    assert backend.string(backend.newp(t.arr(t.unsigned_char), [104, 105, 0])) == b"hi"
    with pytest.raises(TypeError, match=r"^string\(\): unexpected cdata 'int \*' argument$"):
        backend.string(backend.newp(t.intp))
    with pytest.raises(TypeError, match=r"^string\(\): unexpected cdata 'double' argument$"):
        backend.string(backend.cast(t.double, 1))
    with pytest.raises(RuntimeError, match=r"^cannot use string\(\) on <cdata 'char \*' NULL>$"):
        backend.string(backend.cast(t.charp, 0))


def test_unpack(backend, t):
    a = backend.newp(t.arr(t.char), b"a\x00b\x00")
    assert backend.unpack(backend.cast(t.charp, a), 4) == b"a\x00b\x00"
    ints = backend.newp(t.arr(t.int), [1, -2, 3])
    assert backend.unpack(ints, 3) == [1, -2, 3]
    bools = backend.newp(t.arr(t._Bool), [True, False])
    assert backend.unpack(bools, 2) == [True, False]
    doubles = backend.newp(t.arr(t.double), [0.5])
    assert backend.unpack(doubles, 1) == [0.5]
    ptrs = backend.newp(t.arr(t.intp), [ints, ints + 1])
    out = backend.unpack(ptrs, 2)
    assert out[0] == ints
    assert out[1] == ints + 1
    s = t.struct("struct up", [("x", t.int)])
    structs = backend.newp(t.arr(s), [[1], [2]])
    assert [x.x for x in backend.unpack(structs, 2)] == [1, 2]
    assert [float(v) for v in backend.unpack(backend.newp(t.arr(t.long_double), [1.0, 2.0]), 2)] == [1.0, 2.0]
    with pytest.raises(ValueError, match=r"^'void \*' points to items of unknown size$"):
        backend.unpack(backend.cast(t.voidp, ints), 1)
    with pytest.raises(ValueError, match="^'length' cannot be negative$"):
        backend.unpack(ints, -1)
    with pytest.raises(TypeError, match=r"^expected a pointer or array, got 'int'$"):
        backend.unpack(backend.cast(t.int, 0), 1)
    with pytest.raises(RuntimeError, match=r"^cannot use unpack\(\) on <cdata 'int \*' NULL>$"):
        backend.unpack(backend.cast(t.intp, 0), 1)
    with pytest.raises(ValueError, match="got a _Bool of value 5"):
        bad = backend.newp(t.arr(t.unsigned_char), [5])
        backend.unpack(backend.cast(t.ptr(t._Bool), bad), 1)


def test_rawaddressof(backend, t):
    s = t.struct("struct ra", [("a", t.int), ("b", t.int)])
    p = backend.newp(t.ptr(s), [1, 2])
    q = backend.rawaddressof(t.intp, p, 4)
    assert q[0] == 2
    with pytest.raises(TypeError, match="^expected a cdata struct/union/array/pointer object$"):
        backend.rawaddressof(t.intp, backend.cast(t.int, 0), 0)
    with pytest.raises(TypeError, match="^expected a pointer ctype$"):
        backend.rawaddressof(t.int, p, 0)


def test_release_rule_of_owning_arrays(backend, t):
    a = backend.newp(t.arr(t.int), [1])
    backend.release(a)
    assert a[0] == 1
    with pytest.raises(TypeError, match="^expected a 'cdata' object$"):
        backend.release(3)
    h = backend.newp_handle(t.voidp, 1)
    with pytest.raises(ValueError):
        backend.release(h)
