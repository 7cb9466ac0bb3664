"""Array, Dictionary and Struct: signatures, levels and their checks."""

import pytest

import _relaycore as r


def test_array_defaults_and_repr():
    a = r.Array()
    assert a == []
    assert a.signature is None
    assert a.variant_level == 0
    b = r.Array([1, 2], signature="i")
    assert b.signature == r.Signature("i")
    assert type(b.signature) is r.Signature
    assert repr(b) == "dbus.Array([1, 2], signature=dbus.Signature('i'))"
    c = r.Array([1], variant_level=2)
    assert repr(c) == "dbus.Array([1], signature=None, variant_level=2)"
    assert r.Array([], None, 3).variant_level == 0


@pytest.mark.parametrize("signature, message", [
    ("ii", "There must be exactly one complete type in an Array's signature parameter"),
    ("", "There must be exactly one complete type in an Array's signature parameter"),
    ("a", "Corrupt type signature"),
])
def test_array_signature_checks(signature, message):
    with pytest.raises(ValueError) as info:
        r.Array([], signature=signature)
    assert str(info.value) == message


def test_array_reinit_failure_keeps_contents_and_signature():
    a = r.Array([1, 2], signature="i")
    with pytest.raises(ValueError):
        a.__init__([3], signature="ii")
    assert a == [1, 2]
    assert a.signature == "i"
    a.__init__(["x"], signature="s")
    assert a == ["x"]
    assert a.signature == "s"


@pytest.mark.parametrize("type_", [r.Array, r.Dictionary])
def test_container_level_checks(type_):
    with pytest.raises(ValueError, match="^variant_level must be non-negative$"):
        type_(variant_level=-1)
    with pytest.raises(AttributeError):
        type_().signature = "i"


@pytest.mark.parametrize("signature, message", [
    ("sv", None), ("hs", None), ("ya{sv}", None),
    ("vs", "The key type in a Dictionary's signature must be a primitive type"),
    ("", "The key type in a Dictionary's signature must be a primitive type"),
    ("s", "There must be exactly two complete types in a Dictionary's signature parameter"),
    ("sii", "There must be exactly two complete types in a Dictionary's signature parameter"),
])
def test_dictionary_signatures(signature, message):
    if message is None:
        d = r.Dictionary({"a": 1}, signature=signature)
        assert d == {"a": 1}
        assert d.signature == signature
    else:
        with pytest.raises(ValueError) as info:
            r.Dictionary(signature=signature)
        assert str(info.value) == message


def test_dictionary_repr():
    d = r.Dictionary({"a": 1}, signature="si", variant_level=1)
    assert repr(d) == ("dbus.Dictionary({'a': 1}, signature=dbus.Signature('si'), "
                       "variant_level=1)")


def test_signature_must_be_str():
    with pytest.raises(TypeError):
        r.Array([], signature=5)


def test_struct():
    for args in [(), ((1,), (2,))]:
        with pytest.raises(TypeError, match="^__new__ takes exactly one positional parameter$"):
            r.Struct(*args)
    with pytest.raises(ValueError, match="^D-Bus structs may not be empty$"):
        r.Struct([])
    s = r.Struct([1, 2])
    assert s == (1, 2)
    assert s.signature is None
    assert s.variant_level == 0
    t = r.Struct((1, 2), signature="x", variant_level=2)
    assert t.signature == r.Signature("x")
    assert t.variant_level == 2
    assert repr(r.Struct((1, "x"))) == "dbus.Struct((1, 'x'), signature=None)"
    assert repr(t) == "dbus.Struct((1, 2), signature=dbus.Signature('x'), variant_level=2)"
    with pytest.raises(AttributeError, match="^Object is immutable$"):
        s.signature = None
    with pytest.raises(ValueError):
        r.Struct((1,), signature="a")


def test_struct_registry_entries_follow_the_object():
    for _ in range(200):
        r.Struct((1,), signature="i", variant_level=3)
    assert all(r.Struct((i,)).signature is None for i in range(200))
    assert all(r.Struct((i,)).variant_level == 0 for i in range(200))
