"""The basic value types: construction, ranges, variant levels, text forms."""

import os

import pytest

import _relaycore as r


@pytest.mark.parametrize("type_, good, bad, message", [
    (r.Int16, [-32768, 32767], [32768, -32769], "Value {} out of range for Int16"),
    (r.UInt16, [0, 65535], [-1, 65536], "Value {} out of range for UInt16"),
    (r.Int32, [-2**31, 2**31 - 1], [2**31, -2**31 - 1], "Value {} out of range for Int32"),
    (r.UInt32, [0, 2**32 - 1], [2**32], "Value {} out of range for UInt32"),
    (r.Int64, [-2**63, 2**63 - 1], [2**63, -2**63 - 1], None),
    (r.UInt64, [0, 2**64 - 1], [2**64, -1], None),
])
def test_integer_ranges(type_, good, bad, message):
    for value in good:
        assert type_(value) == value
        assert type(type_(value)) is type_
    for value in bad:
        with pytest.raises(OverflowError) as info:
            type_(value)
        if message:
            assert str(info.value) == message.format(value)


def test_integers_convert_like_int():
    assert r.Int32("12") == 12
    assert r.Int16() == 0
    with pytest.raises(OverflowError):
        r.Int16(2**70)  # beyond 64 bits: the interpreter's own error
    with pytest.raises(OverflowError):
        r.UInt32(-1)


@pytest.mark.parametrize("make", [
    lambda: r.Int32(1, 2), lambda: r.String("a", 2), lambda: r.Double(1.0, 2),
    lambda: r.ByteArray(b"a", 1), lambda: r.ObjectPath("/", 1), lambda: r.Signature("i", 1),
])
def test_at_most_one_positional_parameter(make):
    with pytest.raises(TypeError, match="^__new__ takes at most one positional parameter$"):
        make()


@pytest.mark.parametrize("type_, value", [
    (r.Int32, 5), (r.Byte, 5), (r.Double, 1.5), (r.String, "a"), (r.ObjectPath, "/a"),
    (r.Signature, "ai"), (r.ByteArray, b"ab"), (r.UInt64, 7), (r.Boolean, True),
])
def test_variant_levels(type_, value):
    with pytest.raises(ValueError, match="^variant_level must be non-negative$"):
        type_(value, variant_level=-1)
    plain = type_(value)
    assert plain.variant_level == 0
    wrapped = type_(value, variant_level=3)
    assert wrapped.variant_level == 3
    assert wrapped == plain
    with pytest.raises(AttributeError):
        wrapped.variant_level = 1


def test_registry_entries_live_as_long_as_their_objects():
    values = [r.Int32(i, variant_level=2) for i in range(100)]
    del values
    # A new object at a recycled address must not inherit a level.
    fresh = [r.Int32(i) for i in range(100)]
    assert all(v.variant_level == 0 for v in fresh)
    assert r.Int32(5, variant_level=0).variant_level == 0


@pytest.mark.parametrize("obj", [r.Int32(1), r.String("a"), r.ObjectPath("/"), r.Struct((1,))])
def test_immutable(obj):
    with pytest.raises(AttributeError, match="^Object is immutable$"):
        obj.anything = 1


@pytest.mark.parametrize("value, expected", [
    (r.Int32(5, variant_level=2), "dbus.Int32(5, variant_level=2)"),
    (r.String("a"), "dbus.String('a')"),
    (r.String("a", variant_level=1), "dbus.String('a', variant_level=1)"),
    (r.Double(1.5), "dbus.Double(1.5)"),
    (r.ObjectPath("/x"), "dbus.ObjectPath('/x')"),
    (r.ByteArray(b"x"), "dbus.ByteArray(b'x')"),
    (r.Byte(65), "dbus.Byte(65)"),
    (r.Boolean(True, variant_level=1), "dbus.Boolean(True, variant_level=1)"),
    (r.Boolean(0), "dbus.Boolean(False)"),
])
def test_repr(value, expected):
    assert repr(value) == expected


def test_str_forms():
    assert str(r.Double(1.5)) == "1.5"
    assert str(r.Int32(-3, variant_level=1)) == "-3"
    assert str(r.Byte(65)) == "A"
    assert str(r.Boolean(7)) == "1"
    assert str(r.Boolean([])) == "0"
    assert str(r.String("x", variant_level=2)) == "x"


def test_subclass_repr_uses_class_name():
    class Mine(r.Int32):
        pass
    assert repr(Mine(3)) == "Mine(3)"


def test_arithmetic_gives_plain_values():
    assert type(r.Int32(1) + 1) is int
    assert type(r.String("a") + "b") is str


@pytest.mark.parametrize("arg", [b"ab", "A", 2**70, 1.5, None])
def test_byte_refuses(arg):
    with pytest.raises(TypeError,
                       match="^Expected a bytes or str of length 1, or an int in the range 0-255$"):
        r.Byte(arg)


def test_byte():
    assert r.Byte(b"A") == 65
    for value in (256, -1):
        with pytest.raises(ValueError, match="^Integer outside range 0-255$"):
            r.Byte(value)
    b = r.Byte(7)
    assert r.Byte(b) is b
    assert r.Byte(b, variant_level=1) is not b
    with pytest.raises(TypeError):
        r.Byte()
    with pytest.raises(TypeError, match="no more than one positional"):
        r.Byte(1, 2)


def test_boolean():
    assert r.Boolean() == 0
    assert r.Boolean([]) == 0
    assert r.Boolean("x") == 1
    assert r.Boolean(1, 5).variant_level == 0  # a positional level is not applied

    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")
    with pytest.raises(RuntimeError, match="no truth"):
        r.Boolean(Bad())


def test_object_path_and_signature():
    assert r.ObjectPath("/") == "/"
    with pytest.raises(ValueError, match="ends with '/' and is not just '/'"):
        r.ObjectPath("/a/")
    assert r.ObjectPath("/a", variant_level=2).variant_level == 2
    with pytest.raises(ValueError, match="^Corrupt type signature$"):
        r.Signature("a")
    assert list(r.Signature("")) == []
    assert list(r.Signature("ii")) == ["i", "i"]
    parts = list(r.Signature("a{sv}i(xy)"))
    assert parts == ["a{sv}", "i", "(xy)"]
    assert all(type(p) is r.Signature for p in parts)


def test_unix_fd(tmp_path):
    path = tmp_path / "f"
    path.write_text("x")
    with open(path) as f:
        fd = r.UnixFd(f)
        taken = fd.take()
        assert taken != f.fileno()
        os.close(taken)
        with pytest.raises(ValueError, match="^File descriptor already taken$"):
            fd.take()
        u = r.UnixFd(f.fileno(), variant_level=1)
        assert u.variant_level == 1
        del u
        os.fstat(f.fileno())  # the caller's descriptor stays open


@pytest.mark.parametrize("arg, message", [
    (-1, "int is outside fd range"),
    (2**31, "int is outside fd range"),
    (object(), "Argument is not int and does not implement fileno() method"),
    (type("F", (), {"fileno": lambda self: "3"})(), "Argument's fileno() method returned a "
                                                    "non-int value"),
])
def test_unix_fd_refuses(arg, message):
    with pytest.raises(ValueError) as info:
        r.UnixFd(arg)
    assert str(info.value) == message


def test_unix_fd_of_closed_descriptor():
    read_end, write_end = os.pipe()
    os.close(read_end)
    os.close(write_end)
    with pytest.raises(ValueError, match="^Invalid file descriptor$"):
        r.UnixFd(read_end)
    with pytest.raises(ValueError, match="^variant_level cannot be less than 0$"):
        r.UnixFd(0, variant_level=-1)
