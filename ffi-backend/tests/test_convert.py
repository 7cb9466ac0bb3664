"""Conversion between Python values and C values in memory."""

import platform

import pytest

INT_RANGES = [
    ("signed char", -2**7, 2**7 - 1), ("short", -2**15, 2**15 - 1), ("int", -2**31, 2**31 - 1),
    ("long", -2**63, 2**63 - 1), ("long long", -2**63, 2**63 - 1), ("int8_t", -128, 127),
    ("unsigned char", 0, 2**8 - 1), ("unsigned short", 0, 2**16 - 1), ("unsigned int", 0, 2**32 - 1),
    ("unsigned long", 0, 2**64 - 1), ("uint64_t", 0, 2**64 - 1), ("size_t", 0, 2**64 - 1),
    ("ssize_t", -2**63, 2**63 - 1), ("uint16_t", 0, 2**16 - 1),
]


@pytest.mark.parametrize("name, lo, hi", INT_RANGES)
def test_integer_ranges(backend, t, name, lo, hi):
    p = backend.newp(t.ptr(t.prim(name)))
    for v in (lo, hi):
        p[0] = v
        assert p[0] == v
    p[0] = hi
    too_big = hi + 1
    with pytest.raises(OverflowError) as info:
        p[0] = too_big
    if too_big < 2**63 or (lo == 0 and too_big < 2**64):
        assert str(info.value) == f"integer {too_big} does not fit '{name}'"
    assert p[0] == hi
    if lo == 0:
        with pytest.raises(OverflowError, match="^can't convert negative number to unsigned$"):
            p[0] = -1
    else:
        with pytest.raises(OverflowError) as info:
            p[0] = lo - 1
        if lo > -2**63:
            assert str(info.value) == f"integer {lo - 1} does not fit '{name}'"
    assert p[0] == hi


def test_integer_coercion(backend, t):
    p = backend.newp(t.intp)

    class Seven:
        def __int__(self):
            return 7

    class Bad:
        def __int__(self):
            return "x"

    p[0] = Seven()
    assert p[0] == 7
    p[0] = backend.cast(t.short, 9)
    assert p[0] == 9
    for bad, message in [(1.5, "an integer is required"), (Bad(), "integer conversion failed"),
                         ("3", "an integer is required"), (backend.cast(t.double, 1.0), "an integer is required")]:
        with pytest.raises(TypeError, match=f"^{message}$"):
            p[0] = bad
    u = backend.newp(t.ptr(t.unsigned_int))
    with pytest.raises(TypeError, match="^an integer is required$"):
        u[0] = 2.0
    p[0] = True
    assert p[0] == 1


def test_bool(backend, t):
    p = backend.newp(t.ptr(t._Bool))
    p[0] = True
    assert p[0] is True
    with pytest.raises(OverflowError, match="^integer 2 does not fit '_Bool'$"):
        p[0] = 2
    backend.cast(t.ptr(t.unsigned_char), p)[0] = 2
    with pytest.raises(ValueError, match="^got a _Bool of value 2, expected 0 or 1$"):
        p[0]
    assert int(backend.cast(t._Bool, 2)) == 1
    assert int(backend.cast(t._Bool, 0.5)) == 1


def test_characters(backend, t):
    c = backend.newp(t.charp, b"A")
    assert c[0] == b"A"
    with pytest.raises(TypeError, match="^initializer for ctype 'char' must be a bytes of length 1, not int$"):
        c[0] = 65
    c16 = backend.newp(t.ptr(t.char16_t))
    c16[0] = "\u1234"
    assert c16[0] == "\u1234"
    c16[0] = backend.cast(t.char16_t, 0xD800)
    assert c16[0] == "\ud800"
    with pytest.raises(TypeError, match=r"^initializer for ctype 'char16_t' must be a unicode string of length 1, not larger-than-0xFFFF character$"):
        c16[0] = "\U0001F600"
    with pytest.raises(TypeError, match=r"^initializer for ctype 'char16_t' must be a unicode string of length 1, not unicode string of length 2$"):
        c16[0] = "ab"
    c32 = backend.newp(t.ptr(t.char32_t))
    c32[0] = "\U0001F600"
    assert c32[0] == "\U0001F600"
    with pytest.raises(TypeError, match=r"^initializer for ctype 'char32_t' must be a unicode string of length 1, not int$"):
        c32[0] = 5
    w = backend.newp(t.ptr(t.wchar_t))
    with pytest.raises(TypeError, match="ctype 'char32_t'"):
        w[0] = 5
    backend.cast(t.ptr(t.unsigned_int), c32)[0] = 0x110000
    with pytest.raises(ValueError):
        c32[0]


def test_floats_and_long_double(backend, t):
    f = backend.newp(t.ptr(t.float), 0.1)
    assert f[0] == pytest.approx(0.1)
    assert f[0] != 0.1
    d = backend.newp(t.ptr(t.double))

    class F:
        def __float__(self):
            return 2.5

    d[0] = F()
    assert d[0] == 2.5
    with pytest.raises(TypeError):
        d[0] = "1.0"
    ld = backend.newp(t.ptr(t.long_double), 1.25)
    v = ld[0]
    assert backend.typeof(v) is t.long_double
    assert float(v) == 1.25
    third = backend.cast(t.long_double, backend.cast(t.long_double, 1.0))
    ld2 = backend.newp(t.ptr(t.long_double), v)
    assert float(ld2[0]) == 1.25
    assert float(third) == 1.0
    c = backend.newp(t.ptr(t.prim("_ligo_double_complex_t")), 1 - 1j)
    assert c[0] == 1 - 1j


@pytest.mark.skipif(platform.machine() != "x86_64", reason="written for the x87 extended format")
def test_long_double_reads_and_writes_copy_every_bit(backend, t):
    # 1 + 2**-60 needs the extended format: going through a double would lose it.
    a = backend.newp(t.arr(t.long_double, 2))
    raw = backend.buffer(a)
    raw[0:10] = (2**63 + 2**3).to_bytes(8, "little") + (16383).to_bytes(2, "little")
    value = a[0]
    assert float(value) == 1.0
    a[1] = value
    assert bytes(raw[16:26]) == bytes(raw[0:10])
    holder = backend.newp(t.ptr(t.long_double), value)
    assert bytes(backend.buffer(holder))[:10] == bytes(raw[0:10])


def test_struct_and_array_initialisation(backend, t):
    s = t.struct("struct ini", [("a", t.int), ("b", t.arr(t.char, 4)), ("c", t.double)])
    p = backend.newp(t.ptr(s), [1, b"xyz", 2.5])
    assert (p.a, backend.string(p.b), p.c) == (1, b"xyz", 2.5)
    q = backend.newp(t.ptr(s), (5,))
    assert (q.a, q.c) == (5, 0.0)
    r = backend.newp(t.ptr(s), {"c": 1.0, "a": 2})
    assert (r.a, r.c) == (2, 1.0)
    with pytest.raises(ValueError, match=r"^too many initializers for 'struct ini' \(got 4\)$"):
        backend.newp(t.ptr(s), [1, b"", 2.0, 3])
    with pytest.raises(KeyError, match="nope"):
        backend.newp(t.ptr(s), {"a": 1, "nope": 2})
    with pytest.raises(TypeError, match=r"^initializer for ctype 'struct ini' must be a list or tuple or dict or struct-cdata, not int$"):
        backend.newp(t.ptr(s), 5)
    copy = backend.newp(t.ptr(s), p[0])
    assert copy.a == 1
    assert copy.c == 2.5
    # a struct field assigned from a dict writes the fields it names
    outer = t.struct("struct outer_ini", [("inner", s), ("z", t.int)])
    o = backend.newp(t.ptr(outer), {"inner": {"a": 9}, "z": 3})
    assert (o.inner.a, o.z) == (9, 3)
    o.inner = p[0]
    assert o.inner.c == 2.5


def test_same_named_struct_types_do_not_mix(backend, t):
    s1 = t.struct("struct twin", [("a", t.int)])
    s2 = t.struct("struct twin", [("a", t.int)])
    with pytest.raises(TypeError, match="appears indeed to be 'struct twin', but the types are different"):
        backend.newp(t.ptr(s1), backend.newp(t.ptr(s2))[0])


def test_union_initialisation_uses_the_first_member(backend, t):
    u = t.struct("union ui", [("i", t.int), ("c", t.char)], union=True)
    p = backend.newp(t.ptr(u), [65])
    assert (p.i, p.c) == (65, b"A")
    with pytest.raises(ValueError):
        backend.newp(t.ptr(u), [1, b"x"])


def test_arrays_from_bytes_and_str(backend, t):
    four = t.arr(t.char, 4)
    a = backend.newp(four, b"abcd")
    assert bytes(backend.buffer(a)) == b"abcd"
    b = backend.newp(four, b"abc")
    assert bytes(backend.buffer(b)) == b"abc\x00"
    with pytest.raises(IndexError, match=r"^initializer bytes is too long for 'char\[4\]' \(got 5 characters\)$"):
        backend.newp(four, b"abcde")
    with pytest.raises(IndexError, match=r"^too many initializers for 'char\[4\]' \(got 5\)$"):
        backend.newp(four, [b"a"] * 5)
    bools = t.arr(t._Bool, 3)
    assert list(backend.newp(bools, b"\x01\x00")) == [True, False, False]
    with pytest.raises(ValueError, match=r"^an array of _Bool can only contain \\x00 or \\x01$"):
        backend.newp(bools, b"\x02")
    c16 = backend.newp(t.arr(t.char16_t), "a\U0001F600")
    assert len(c16) == 4
    assert backend.string(c16) == "a\U0001F600"
    assert backend.unpack(c16, 3) == "a\U0001F600"
    w = backend.newp(t.arr(t.wchar_t), "xy")
    assert len(w) == 3
    assert backend.string(w) == "xy"
    with pytest.raises(IndexError, match="initializer unicode is too long"):
        backend.newp(t.arr(t.char32_t, 1), "ab")
    with pytest.raises(TypeError, match=r"must be a list or tuple, not str$"):
        backend.newp(t.arr(t.int, 2), "ab")
    with pytest.raises(TypeError, match=r"must be a bytes or list or tuple, not str$"):
        backend.newp(t.arr(t.char, 2), "ab")
    arr = backend.newp(t.arr(t.int, 3), [1, 2, 3])
    assert list(backend.newp(t.arr(t.int, 3), arr)) == [1, 2, 3]


def test_pointer_assignment_rules(backend, t):
    holder = backend.newp(t.ptr(t.intp))
    a = backend.newp(t.arr(t.int, 2))
    holder[0] = a
    holder[0] = backend.cast(t.voidp, 0)
    with pytest.raises(TypeError, match=r"^initializer for ctype 'int \*' must be a cdata pointer, not int$"):
        holder[0] = 0
    with pytest.raises(TypeError, match=r"^initializer for ctype 'int \*' must be a pointer to same type, not cdata 'double \*'$"):
        holder[0] = backend.cast(t.ptr(t.double), 0)
    with pytest.raises(TypeError, match=r"^initializer for ctype 'int \*' must be a pointer or array, not cdata 'int'$"):
        holder[0] = backend.cast(t.int, 0)
    cp = backend.newp(t.ptr(t.ptr(t.unsigned_char)))
    with pytest.raises(TypeError, match="^implicit cast from 'char \\*' to a different pointer type"):
        holder[0] = backend.cast(t.charp, 0)
    cp[0] = backend.cast(t.charp, 0)


@pytest.mark.parametrize("width, signed, good, bad", [
    (1, True, [-1, 0], [2, -2]),
    (3, False, [0, 7], [8, -1]),
    (3, True, [-4, 3], [4, -5]),
    (64, False, [0, 2**63 - 1, 2**63, 2**64 - 1], [-1, 2**64, 2**70]),
    (64, True, [-2**63, 2**63 - 1], [2**63, -2**63 - 1]),
])
def test_bit_field_ranges(backend, t, width, signed, good, bad):
    ft = t.prim(("long long" if signed else "unsigned long long") if width == 64 else ("int" if signed else "unsigned int"))
    s = t.struct(f"struct bf{width}{signed}", [("pad", t.char, 1), ("f", ft, width), ("end", t.char)])
    p = backend.newp(t.ptr(s))
    for v in good:
        p.f = v
        assert p.f == v
        assert p.end == b"\x00"
    for v in bad:
        with pytest.raises(OverflowError, match="outside the range allowed by the bit field width"):
            p.f = v
    if width == 1:
        p.f = 1  # accepted, and reads back as its one bit sign-extended
        assert p.f == -1
        with pytest.raises(OverflowError, match=r"^value 2 outside the range allowed by the bit field width: -1 <= x <= 1$"):
            p.f = 2
